// SPDX-License-Identifier: GPL-3.0-or-later
// Settings beneath the command line: a settings file and TARVISP_<OPTION> variables. The command
// line wins over the environment, the environment over the file.
//
//   Settings settings(ProcessVariables());
//   settings.Attach(app, options.showConfig);        // --config FILE, --show-config
//   app.parse(words);                                 // the command line first
//   std::string error = settings.Apply(app);          // then what it left unset
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tarvisp::cli {

// A variable of the environment; nothing when it is unset. An empty function: no environment at all
// (no variables and no default settings file), as the tests run the parser.
using Variables = std::function<std::optional<std::string>(const std::string& name)>;
Variables ProcessVariables();

// "TARVISP_RECORD_RETRIES" for the option "record-retries".
std::string VariableName(std::string_view option);

// Where the settings file is looked for when --config and TARVISP_CONFIG name none:
// $XDG_CONFIG_HOME/tarvisp/tarvisp-cli.conf, ~/.config/... when XDG_CONFIG_HOME is unset, empty or
// relative; %APPDATA%\tarvisp\tarvisp-cli.conf on Windows. Empty when the environment names no
// place.
std::string DefaultSettingsFile(const Variables& variables);

// Options that run a program: taken from the command line, or from a settings file that belongs to
// the user and that nobody else may write, nor its folder; never from the environment.
inline constexpr std::string_view kProgramOptions[] = {"reset-command"};

// One "key = value" of a settings file.
struct SettingLine {
  std::string key;                  // as written, without quotes
  std::vector<std::string> values;  // one, or the items of a [list]
  int line = 0;                     // 1 for the first line
  bool hasValue = true;             // false: the key alone ("trace"), a flag that is set
  bool bare = true;                 // a value without quotes or brackets
};

struct SettingsText {
  std::vector<SettingLine> settings;
  int errorLine = 0;  // 0: the text is good
  std::string error;
};

// The text of a settings file, TOML's and INI's common ground: comments (# or ;), key = value with
// values bare, "quoted" (TOML's escapes), 'literal' or a [list] of them, which may run over lines.
SettingsText ParseSettings(std::string_view text);

// A value written back as ParseSettings reads it: "text" with TOML's escapes.
std::string QuotedSetting(std::string_view value);

// Who may change a file or a folder, as the rule for options that run a program asks it.
struct FileOwner {
  std::string name;   // for the message
  unsigned uid = 0;   // its owner
  unsigned mode = 0;  // its permission bits (POSIX)
};

// Why options that run a program may not be taken from `file` in `folders` (the folder the path
// names and, for a link, the folder of what it links to) for the user `user`; empty when they may.
std::string WhyNotPrivate(const FileOwner& file, std::span<const FileOwner> folders, unsigned user);

// A settings file as read, without waiting on anything: a pipe, a device, a directory or a file
// larger than kMaxSettingsBytes is refused.
inline constexpr std::size_t kMaxSettingsBytes = 1 << 20;
struct SettingsFile {
  bool absent = false;     // no file of that name
  std::string error;       // why it cannot be read
  std::string text;        // what it holds
  std::string notPrivate;  // why options that run a program are not taken from it; empty: they are
};
SettingsFile ReadSettingsFile(const std::string& path);  // one per system

// The paragraph of --help on settings, wrapped as the help's other paragraphs are.
std::string SettingsUsage();

class Settings {
 public:
  explicit Settings(Variables variables) : variables_(std::move(variables)) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Adds --config FILE (through CLI11's set_config, with our reader) and --show-config to `app`.
  void Attach(CLI::App& app, bool& show);

  // After `app` has parsed the command line: each option it left unset takes its value from the
  // environment, else from the settings file. The error names the file and line, or the variable.
  std::string Apply(CLI::App& app);

  // Whether the command line gave `option` ("erase"), rather than a setting or the default.
  bool FromCommandLine(std::string_view option) const;

  // --show-config: every setting in force with where it comes from, as a settings file.
  std::string Shown(const CLI::App& app) const;

 private:
  friend class SettingsFormat;
  struct Source {
    enum Kind { kDefault, kFile, kVariable, kCommandLine } kind = kDefault;
    int line = 0;
    std::vector<std::string> values;
  };
  void ApplyOrThrow(CLI::App& app);
  std::optional<std::string> Variable(const std::string& name) const;
  std::string Where(const std::string& option, const Source& source) const;

  Variables variables_;
  std::optional<std::string> given_;  // --config's FILE, as the command line gave it
  std::string file_;                  // the settings file looked at, or empty
  std::string fileFrom_;              // "--config", "TARVISP_CONFIG" or empty for the default
  bool fileRead_ = false;
  std::map<std::string, Source, std::less<>> sources_;  // by option name
};

}  // namespace tarvisp::cli
