// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/config.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/text.h"

namespace tarvisp::cli {
namespace {

// Both names also serve as the text of fileFrom_, which messages print and ApplyOrThrow compares
// to choose between "--config FILE" and "TARVISP_CONFIG=FILE".
constexpr char kConfigOption[] = "--config";
constexpr char kConfigVariable[] = "TARVISP_CONFIG";

// Options that do something instead of setting something: the command line's alone.
bool IsAction(std::string_view name) {
  // Names stand without their dashes, as CLI11 returns them. SettingOptions leaves these out, so
  // they are neither applied from elsewhere nor printed by --show-config, and a file that names
  // one gets a message of its own.
  return name == "help" || name == "version" || name == "show-config" || name == "config";
}

// The first serial number belongs to one run: kept in a file or a variable, every run would give
// its boards the same numbers.
bool OneRunOnly(std::string_view name) {
  // ApplyOrThrow refuses such a name in the file or the environment even when the command line
  // sets it too.
  return name == "serial-start";
}
constexpr std::string_view kOneRunWords =
    " gives one run's first serial number, so it stands on the command line alone: as a setting "
    "every run would give its boards the same numbers (--serial-file F hands out new ones each "
    "run)";

// Options in this list are refused from the environment altogether, and from a settings file
// unless WhyNotPrivate found nothing against it. An option that starts a command has to be in
// kProgramOptions for these checks to see it.
bool RunsAProgram(std::string_view name) {
  return std::find(std::begin(kProgramOptions), std::end(kProgramOptions), name) !=
         std::end(kProgramOptions);
}

// "12", "-2", "11.0592": written without quotes.
bool IsNumber(std::string_view text) {
  // A lone "-" becomes empty and is no number; neither are ".5", "5.", "1.2.3" or "1e6". Those are
  // written in quotes.
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.front() != '.' && text.back() != '.' &&
         text.find_first_not_of("0123456789.") == std::string_view::npos &&
         std::count(text.begin(), text.end(), '.') <= 1;
}

bool IsFlag(const CLI::Option& option) {
  // CLI11 gives a flag no items to expect, so a maximum of 0 tells it from an option with a value.
  return option.get_items_expected_max() == 0;
}

// An option that may be given several times (--port) takes a list.
bool TakesList(const CLI::Option& option) {
  return option.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
}

// The first long name identifies an option throughout: it is the key in sources_, the name in the
// file and the base of the variable's name. An option with only a short name yields "" and can't
// be a setting.
std::string LongName(const CLI::Option& option) {
  return option.get_lnames().empty() ? "" : option.get_lnames().front();
}

// The settings an option can be: every long option but the actions.
std::vector<CLI::Option*> SettingOptions(const CLI::App& app) {
  // A const App hands out const pointers, but ApplyOrThrow has to add results to the options,
  // hence the cast. It passes in an App that is not const itself; to_config uses the same list for
  // reading alone. The App owns the options.
  std::vector<CLI::Option*> options;
  for (const CLI::Option* option : app.get_options()) {
    const std::string name = LongName(*option);
    if (!name.empty() && !IsAction(name)) options.push_back(const_cast<CLI::Option*>(option));
  }
  return options;
}

// A flag's value in a file or a variable (in any case: INI files write True), as CLI11 passes
// it on.
std::optional<std::string> FlagValue(std::string_view text) {
  // Lower case is made by hand for A to Z, so the locale has no say: "Yes" becomes "yes" and gives
  // "true". Anything outside the two lists, the empty text included, gives nothing, and the caller
  // words the error.
  std::string lower(text);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  for (const char* yes : {"true", "yes", "on", "1"}) {
    if (lower == yes) return "true";
  }
  for (const char* no : {"false", "no", "off", "0"}) {
    if (lower == no) return "false";
  }
  return std::nullopt;
}

// "a,b,c": the items of a list in a variable or a bare value; nothing for an empty item.
std::optional<std::vector<std::string>> CommaList(const std::string& text) {
  // "sim, sim:2" gives "sim" and "sim:2", since blanks and tabs around an item are cut. The last
  // item ends at npos, so "a," leaves an empty one and is refused like "a,,b" or an empty text. An
  // item that holds a comma itself can't be written this way.
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    const auto first = item.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    items.push_back(item);
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// An option's own refusal ("--xtal: '300' is not ...") said of where the value came from:
// "FILE:3: xtal: '300' ...", "TARVISP_XTAL: '300' ...".
std::string Attributed(const std::string& where, const std::string& option, bool named,
                       std::string what) {
  // The option's name is kept for a file, whose FILE:LINE doesn't tell it, and dropped for a
  // variable, whose name does. A message that doesn't start with the option's own prefix is passed
  // on whole.
  const std::string own = "--" + option + ": ";
  if (what.starts_with(own)) what.replace(0, own.size(), named ? option + ": " : "");
  return where + ": " + what;
}

// The value in force when nothing sets the option.
std::string DefaultValue(const CLI::Option& option) {
  // A default CLI11 knows comes first. The names below take theirs from a fresh Options, so the
  // numbers follow that struct; any other option without a default string is shown as not set.
  if (!option.get_default_str().empty()) return option.get_default_str();
  if (IsFlag(option)) return "false";
  const Options d;
  const std::string name = LongName(option);
  if (name == "xtal") return std::to_string(d.osc);
  if (name == "baud") return std::to_string(d.baud);
  if (name == "retries") return std::to_string(d.retries);
  if (name == "record-retries") return std::to_string(d.recordRetries);
  if (name == "monitor-baud") return std::to_string(d.monitorBaud);
  if (name == "progress") return "auto";
  return "";
}

// Being a CLI::Error by descent, it is caught in Apply together with CLI11's own refusals, and
// both end up as one text.
struct SettingsError : CLI::ConfigError {
  explicit SettingsError(const std::string& text) : CLI::ConfigError(text) {}
};

}  // namespace

// CLI11's side of the settings file: ParseSettings as its reader, --show-config as its writer.
class SettingsFormat final : public CLI::Config {
 public:
  // Keeps a reference, and the App holds this object as its formatter, so the Settings must
  // outlive the App's use of it.
  explicit SettingsFormat(const Settings& settings) : settings_(settings) {}

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    std::string text;
    char block[4096];
    // The last, short block makes read fail though bytes have arrived, so gcount decides whether
    // there is something to add. The next read on the failed stream counts 0 and ends the loop.
    while (input.read(block, sizeof block) || input.gcount() > 0) {
      text.append(block, static_cast<std::size_t>(input.gcount()));
      // Checked after each block, so an endless input is given up at most 4096 bytes past the
      // limit.
      if (text.size() > kMaxSettingsBytes) throw CLI::ConfigError("the settings are too long");
    }
    const SettingsText parsed = ParseSettings(text);
    // Lines count from 1; 0 means that the text was parsed without an error.
    if (parsed.errorLine != 0) {
      throw CLI::ConfigError("line " + std::to_string(parsed.errorLine) + ": " + parsed.error);
    }
    std::vector<CLI::ConfigItem> read;
    for (const SettingLine& s : parsed.settings) {
      CLI::ConfigItem item;
      item.name = s.key;
      item.inputs = s.hasValue ? s.values : std::vector<std::string>{"true"};
      read.push_back(std::move(item));
    }
    return read;
  }

  // The unnamed parameters are ignored, so the whole list is written whatever the caller asks of
  // CLI11. Remarks start with #, which leaves the output in the form of a settings file. It reads
  // what Apply recorded; before Apply, every option would look like a default.
  std::string to_config(const CLI::App* app, bool, bool, std::string) const override {
    std::ostringstream out;
    out << "# The settings of tarvisp-cli in force, each with where it comes from.\n";
    if (settings_.file_.empty()) {
      out << "# Settings file: none (the environment names no place for it)\n";
    } else {
      out << "# Settings file: " << Printable(settings_.file_)
          << (settings_.fileFrom_.empty() ? "" : " (from " + settings_.fileFrom_ + ")")
          << (settings_.fileRead_ ? "" : ", absent") << '\n';
    }
    for (const CLI::Option* option : SettingOptions(*app)) {
      const std::string name = LongName(*option);
      // ApplyOrThrow records only options that something set, so one that is missing here is at
      // its default, and Source{} has to stand for that kind.
      const auto found = settings_.sources_.find(name);
      const Settings::Source source =
          found != settings_.sources_.end() ? found->second : Settings::Source{};
      std::vector<std::string> values = source.values;
      if (source.kind == Settings::Source::kDefault) {
        if (const std::string d = DefaultValue(*option); !d.empty()) values = {d};
      }
      // Written as a remark, since a line with an empty value would set something when the output
      // is used as a settings file.
      if (values.empty()) {
        out << "# " << name << " is not set\n";
        continue;
      }
      std::string value;
      // Two ports become "sim", "sim:2", and the brackets follow for any option that takes a list,
      // even with one item. Flags and plain numbers go without quotes.
      for (const std::string& v : values) {
        value +=
            (value.empty() ? "" : ", ") + (IsFlag(*option) || IsNumber(v) ? v : QuotedSetting(v));
      }
      if (TakesList(*option)) value = "[" + value + "]";
      std::string line = name + " = " + value;
      // Pads to column 36 so that the remarks line up, but leaves at least two blanks: a line of
      // 11 characters grows to 36, one of 40 to 42.
      line.resize(std::max<std::size_t>(line.size() + 2, 36), ' ');
      out << line << "# " << Printable(settings_.Where(name, source)) << '\n';
    }
    return out.str();
  }

 private:
  const Settings& settings_;
};

std::string VariableName(std::string_view option) {
  // The name is made from the option, not the other way round, so Apply looks up the variables it
  // has options for and takes no notice of a TARVISP_ name that fits none.
  std::string name = "TARVISP_";
  for (const char c : option) {
    name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return name;
}

Variables ProcessVariables() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The value is copied at once, because a later change of the environment may invalidate what
    // getenv returned. A variable set to nothing comes back as an empty string here;
    // Settings::Variable treats it as unset.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Only works out the name and doesn't look whether the file exists. An empty result means there is
// no place for one, and Apply then reads no file.
std::string DefaultSettingsFile(const Variables& variables) {
  if (!variables) return "";
  const auto named = [&](const char* name) {
    const std::optional<std::string> value = variables(name);
    return value.value_or("");
  };
  std::filesystem::path folder;
#ifdef _WIN32
  if (named("APPDATA").empty()) return "";
  folder = std::filesystem::path(named("APPDATA"));
#else
  // A relative XDG_CONFIG_HOME is passed over, as it would depend on the current directory: with
  // "conf" there and HOME=/home/u the folder is /home/u/.config.
  if (const std::string xdg = named("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') {
    folder = xdg;
  } else if (const std::string home = named("HOME"); !home.empty()) {
    folder = std::filesystem::path(home) / ".config";
  } else {
    return "";
  }
#endif
  return (folder / "tarvisp" / "tarvisp-cli.conf").string();
}

std::string QuotedSetting(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // Where char is signed, a byte from 0x80 up would be negative and count as a control character
    // below. As unsigned it passes unchanged, so UTF-8 text stays readable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Gives the first reason found, the file's before its folders', or "" when there is none. Mode
// 0664 has the group bit 020 set and is refused, 0644 passes. The file itself must belong to the
// user, even where a folder may be the superuser's.
std::string WhyNotPrivate(const FileOwner& file, std::span<const FileOwner> folders,
                          unsigned user) {
  constexpr unsigned kGroupWrites = 020;
  constexpr unsigned kOthersWrite = 002;
  if (file.uid != user) return file.name + " belongs to user " + std::to_string(file.uid);
  if ((file.mode & kOthersWrite) != 0) return "everyone may write " + file.name;
  if ((file.mode & kGroupWrites) != 0) return "its group may write " + file.name;
  // Whoever can write a folder can put another file in the place of this one, so the file's own
  // mode is not enough.
  for (const FileOwner& folder : folders) {
    // The superuser may change anything anyway.
    if (folder.uid != user && folder.uid != 0) {
      return "its folder " + folder.name + " belongs to user " + std::to_string(folder.uid);
    }
    if ((folder.mode & kOthersWrite) != 0) return "everyone may write its folder " + folder.name;
    if ((folder.mode & kGroupWrites) != 0) return "its group may write its folder " + folder.name;
  }
  return "";
}

// The App keeps this object's address in the transform and in the formatter, so the Settings must
// neither move nor be destroyed while the App is in use. Call it before parsing, and Apply after.
void Settings::Attach(CLI::App& app, bool& show) {
  // CLI11 would open the file itself (a named pipe would hang it there) and apply it before the
  // environment, without its lines: the name comes to Apply instead, and CLI11 gets none.
  app.set_config(kConfigOption, "",
#ifdef _WIN32
                 "the settings file to read, instead of the one TARVISP_CONFIG names or else "
                 "%APPDATA%\\tarvisp\\tarvisp-cli.conf, which is read when it exists"
#else
                 "the settings file to read, instead of the one TARVISP_CONFIG names or else "
                 "$XDG_CONFIG_HOME/tarvisp/tarvisp-cli.conf (~/.config/tarvisp/tarvisp-cli.conf "
                 "when XDG_CONFIG_HOME is unset or empty), which is read when it exists"
#endif
                 )
      ->type_name("FILE")
      ->transform(CLI::Validator(
          [this](std::string& path) {
            // given_ becomes set even for an empty name, which lets Apply tell --config "" (an
            // error) from no --config at all. The empty string returned means that the validator
            // accepts the value.
            given_ = path;
            path.clear();
            return std::string();
          },
          ""));
  app.config_formatter(std::make_shared<SettingsFormat>(*this));
  app.add_flag("--show-config", show,
               "print the settings in force as a settings file, each with where it comes from "
               "(default, FILE:LINE, TARVISP_NAME, command line), and exit")
      ->disable_flag_override();
}

std::optional<std::string> Settings::Variable(const std::string& name) const {
  if (!variables_) return std::nullopt;
  std::optional<std::string> value = variables_(name);
  if (value && value->empty()) return std::nullopt;  // NAME= unsets it, as for most programs
  return value;
}

// The file's name is taken from file_, so the answer holds for the file of the last Apply. A kind
// the switch doesn't handle would read as "default".
std::string Settings::Where(const std::string& option, const Source& source) const {
  switch (source.kind) {
    case Source::kFile:
      return file_ + ":" + std::to_string(source.line);
    case Source::kVariable:
      return VariableName(option);
    case Source::kCommandLine:
      return "command line";
    case Source::kDefault:
      break;
  }
  return "default";
}

// Answers from what Apply recorded; before that it is false for every option.
bool Settings::FromCommandLine(std::string_view option) const {
  const auto found = sources_.find(option);
  return found != sources_.end() && found->second.kind == Source::kCommandLine;
}

std::string SettingsUsage() {
  return R"(Settings: every long option but --config, --show-config, --help and --version may also stand
in the settings file, one NAME = VALUE a line (port = ["sim", "sim:2"] for several ports,
trace = true for a flag), and in a variable TARVISP_NAME, upper case with dashes as underscores
(TARVISP_PORT=sim,sim:2 with commas between the ports, TARVISP_RECORD_RETRIES=5). The command
line wins over the environment, the environment over the file; --show-config shows what is in
force and where each value comes from. Commands stay on the command line. An option that runs a
command is never taken from the environment, and from a settings file only when the file is
yours and nobody else may write it or its folder.
)";
}

// Goes through CLI11 to SettingsFormat::to_config, so Attach and Apply must have run first.
std::string Settings::Shown(const CLI::App& app) const {
  return app.config_to_str(true, false);
}

// Returns "" on success, else the text of the first error. The options may then be partly set,
// since values are applied one after another, so a caller must not go on with them.
std::string Settings::Apply(CLI::App& app) {
  try {
    ApplyOrThrow(app);
  } catch (const CLI::Error& e) {
    return e.what();
  }
  return "";
}

void Settings::ApplyOrThrow(CLI::App& app) {
  const std::vector<CLI::Option*> options = SettingOptions(app);
  // Runs after CLI11 has parsed the command line and before anything is added below: at this point
  // a count above 0 can only come from the command line.
  for (const CLI::Option* option : options) {
    if (option->count() > 0) {
      sources_[LongName(*option)] = {Source::kCommandLine, 0, option->results()};
    }
  }

  // Which file, and what it holds.
  if (given_) {
    if (given_->empty()) throw SettingsError("--config needs a file");
    file_ = *given_;
    fileFrom_ = kConfigOption;
  } else if (const std::optional<std::string> named = Variable(kConfigVariable)) {
    file_ = *named;
    fileFrom_ = kConfigVariable;
  } else {
    // fileFrom_ stays empty for the default place, and that is what allows the file to be absent;
    // a file that was named must exist.
    file_ = DefaultSettingsFile(variables_);
  }
  SettingsText text;
  std::string notPrivate;
  if (!file_.empty()) {
    const SettingsFile read = ReadSettingsFile(file_);
    const std::string named = fileFrom_.empty()
                                  ? "the settings file " + file_
                                  : fileFrom_ + (fileFrom_ == kConfigOption ? " " : "=") + file_;
    if (read.absent && !fileFrom_.empty()) throw SettingsError(named + ": no such file");
    if (!read.error.empty()) throw SettingsError(named + ": " + read.error);
    fileRead_ = !read.absent;
    // Kept for later instead of refused at once: a file others may write is still accepted as long
    // as it sets no option that runs a command.
    notPrivate = read.notPrivate;
    text = ParseSettings(read.text);
    if (text.errorLine != 0) {
      throw SettingsError(file_ + ":" + std::to_string(text.errorLine) + ": " + text.error);
    }
  }

  // The file's lines, each checked against the options before any applies.
  std::map<std::string, Source, std::less<>> fromFile;
  for (SettingLine& s : text.settings) {
    const std::string at = file_ + ":" + std::to_string(s.line) + ": ";
    std::string key = s.key;
    // record_retries and record-retries are one setting, so writing both counts as setting it
    // twice.
    std::replace(key.begin(), key.end(), '_', '-');
    CLI::Option* option = nullptr;
    for (CLI::Option* o : options) {
      if (LongName(*o) == key) option = o;
    }
    if (option == nullptr) {
      if (IsAction(key)) {
        throw SettingsError(at + key + " is no setting: it stands on the command line alone");
      }
      const auto& commands = Commands();
      if (std::any_of(commands.begin(), commands.end(),
                      [&](const Command& c) { return c.name == key; })) {
        throw SettingsError(at + key + " is a command, and commands stay on the command line");
      }
      throw SettingsError(
          at + "unknown setting '" + s.key + "'" +
          (key.starts_with("-") ? " (write the option's name without dashes)" : ""));
    }
    if (OneRunOnly(key)) throw SettingsError(at + key + std::string(kOneRunWords));
    if (RunsAProgram(key) && !notPrivate.empty()) {
      throw SettingsError(at + key +
                          " runs a command, so it is taken only from a settings file that is "
                          "yours and that nobody else may write, nor its folder: " +
                          notPrivate);
    }
    std::vector<std::string> values = s.values;
    if (IsFlag(*option)) {
      // A name alone means true, and "trace = off" gives "false". A list or an unknown word leaves
      // this empty and is refused.
      const std::optional<std::string> flag =
          s.hasValue ? (values.size() == 1 ? FlagValue(values[0]) : std::nullopt) : "true";
      if (!flag) throw SettingsError(at + key + " is true or false");
      values = {*flag};
    } else if (!s.hasValue) {
      throw SettingsError(at + key + " needs a value: " + key + " = VALUE");
    } else if (TakesList(*option) && s.bare) {
      const std::optional<std::vector<std::string>> items = CommaList(values[0]);
      if (!items) throw SettingsError(at + "an empty item in the list of " + key);
      values = *items;
    } else if (values.size() != 1 && !TakesList(*option)) {
      throw SettingsError(at + key + " takes one value, not a list");
    } else if (values.empty()) {
      throw SettingsError(at + "the list of " + key + " is empty");
    }
    auto [entry, fresh] = fromFile.try_emplace(key, Source{Source::kFile, s.line, {}});
    if (!fresh && !TakesList(*option)) {
      throw SettingsError(at + key + " is set already on line " +
                          std::to_string(entry->second.line));
    }
    // A list's lines add up, as in CLI11's INI files.
    entry->second.values.insert(entry->second.values.end(), values.begin(), values.end());
  }

  // The environment, then the file, for each option the command line left unset.
  for (CLI::Option* option : options) {
    const std::string name = LongName(*option);
    const std::string variable = VariableName(name);
    const std::optional<std::string> value = Variable(variable);
    if (value && OneRunOnly(name)) {
      throw SettingsError(variable + ": " + name + std::string(kOneRunWords));
    }
    if (value && RunsAProgram(name)) {
      throw SettingsError(variable + ": " + name +
                          " runs a command, so it is never taken from the environment: give it "
                          "on the command line or in your settings file");
    }
    // Sources replace one another and are not merged: one --port on the command line drops the
    // ports of the variable and of the file. The checks above come first, so a forbidden variable
    // is an error even when it would have no effect.
    if (option->count() > 0) continue;
    Source source;
    std::string where;
    if (value) {
      source = {Source::kVariable, 0, {*value}};
      where = variable;
      if (IsFlag(*option)) {
        const std::optional<std::string> flag = FlagValue(*value);
        if (!flag) {
          throw SettingsError(variable + ": '" + *value +
                              "' is not true or false (nor yes, no, on, off, 1, 0)");
        }
        source.values = {*flag};
      } else if (TakesList(*option)) {
        const std::optional<std::vector<std::string>> items = CommaList(*value);
        if (!items) {
          throw SettingsError(variable + ": '" + *value +
                              "' holds an empty item: the list's items are separated by commas");
        }
        source.values = *items;
      }
    } else if (const auto found = fromFile.find(name); found != fromFile.end()) {
      source = found->second;
      where = file_ + ":" + std::to_string(source.line);
    } else {
      continue;
    }
    try {
      // CLI11 has finished parsing by now, so the callback, which checks and converts the value
      // and stores it in the bound variable, has to be run by hand.
      option->add_result(source.values);
      option->run_callback();
    } catch (const CLI::Error& e) {
      throw SettingsError(Attributed(where, name, source.kind == Source::kFile, e.what()));
    }
    // Recorded only once the option has accepted the value.
    sources_[name] = std::move(source);
  }
}

}  // namespace tarvisp::cli
