// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/config.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/options.h"
#include "tests/support/temp_dir.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

// Follows settings from their text to the parsed options: first the text reader alone, then files,
// variables and command line together, and last the rule on who may change a file that names a
// program to run. A map stands in for the process's variables, so the caller's shell has no say in
// the results. The fixture writes a settings file, passes its path as --config and looks at the
// options or the error that come back. Errors are mostly matched by a part or by their start, so
// the rest of a message may change without breaking a test.
Variables Environment(std::map<std::string, std::string> values) {
  // The map is captured by copy because the parameter is gone once this function returns. A name
  // not in the map gives nullopt, which differs from a variable set to an empty text.
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

void Write(const fs::path& path, const std::string& text) {
  // Binary mode keeps every byte as given, on Windows too, where text mode would turn \n into
  // \r\n. The file is closed when the statement ends, so it can be read at once.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SettingsText, ReadsTomlAndIniLines) {
  const SettingsText t = ParseSettings(
      "\xEF\xBB\xBF# a station\r\n"
      "; INI's comment\n"
      "\n"
      "  xtal = 11.0592   # the board's crystal\n"
      "port = [\"sim\", 'sim:2',\n"
      "        # a third one on its own line\n"
      "        sim:3, ]\n"
      "trace\n"
      "expect = \"Hello \\\"you\\\" #1\\u00e9\\t\"\n"
      "\"monitor-log\" = 'C:\\logs\\m.log'\n"
      "record_retries=5\n");
  ASSERT_EQ(t.error, "");
  ASSERT_EQ(t.settings.size(), 6u);
  const SettingLine& xtal = t.settings[0];
  EXPECT_EQ(xtal.key, "xtal");
  EXPECT_EQ(xtal.values, std::vector<std::string>{"11.0592"});
  EXPECT_EQ(xtal.line, 4);
  EXPECT_TRUE(xtal.bare);
  // Double quotes, single quotes and no quotes give the same kind of item, and the comma before
  // the closing bracket adds no fourth one.
  EXPECT_EQ(t.settings[1].values, (std::vector<std::string>{"sim", "sim:2", "sim:3"}));
  EXPECT_EQ(t.settings[1].line, 5);
  EXPECT_FALSE(t.settings[1].bare);
  EXPECT_EQ(t.settings[2].key, "trace");
  // A name alone is a setting without a value. That is not the same as a name with = and nothing
  // after it, which is an error in the next test.
  EXPECT_FALSE(t.settings[2].hasValue);
  EXPECT_EQ(t.settings[2].line, 8) << "lines of a list count";
  EXPECT_EQ(t.settings[3].values, std::vector<std::string>{"Hello \"you\" #1\xC3\xA9\t"});
  EXPECT_EQ(t.settings[4].key, "monitor-log");
  // Single quotes take the text as it is, so the backslashes of a Windows path need no doubling.
  EXPECT_EQ(t.settings[4].values, std::vector<std::string>{"C:\\logs\\m.log"});
  // The reader hands on the underscore as written.
  EXPECT_EQ(t.settings[5].key, "record_retries");

  // What --show-config writes reads back as it was.
  for (const std::string value : {"plain", "a \"b\" \\c", "tab\there\nnext", "\x1b[31m", "ไทย"}) {
    // The writer has to escape a quote, a newline or the byte 1B: raw, they would end the text or
    // the line, or be refused as a control character.
    const SettingsText back = ParseSettings("expect = " + QuotedSetting(value) + "\n");
    ASSERT_EQ(back.error, "") << value;
    EXPECT_EQ(back.settings.at(0).values, std::vector<std::string>{value});
  }
}

TEST(SettingsText, RefusesWhatDoesNotParseWithItsLine) {
  const struct {
    std::string text;
    int line;
    std::string error;
  } cases[] = {
      {"[tarvisp]\nport = sim\n", 1, "sections are not used"},
      {"xtal = 12\n= 5\n", 2, "a setting needs its name before ="},
      {"x tal = 12\n", 1, "'x tal' is no setting's name"},
      {std::string(100000, 'x') + " = 1\n", 1, "'" + std::string(40, 'x') + "...' is no setting's"},
      {"expect = \"a\" " + std::string(100000, 'y'), 1,
       "'" + std::string(40, 'y') + "...' follows"},
      {"\n\nxtal =\n", 3, "xtal has no value after ="},
      {"xtal = # none\n", 1, "xtal has no value after ="},
      {"expect = \"open\n", 1, "the text has no closing \""},
      {"expect = 'open\n", 1, "the text has no closing '"},
      {"expect = \"a\" b\n", 1, "'b' follows the value of expect"},
      {"expect = \"\\q\"\n", 1, "a backslash and q make no escape"},
      {"expect = \"\\u12\"\n", 1, "the escape u needs 4 hexadecimal digits"},
      {"expect = \"\\uD800\"\n", 1, "the escape u names no character"},
      // A file name or a command would end at it, unseen.
      {"log = \"a.log\\u0000.txt\"\n", 1, "a setting holds no NUL character"},
      {"log = \"a\\U00000000\"\n", 1, "a setting holds no NUL character"},
      {"port = [\"a\",\n\"b\"\n", 1, "the list of port has no closing ]"},
      {"port = [a b, c]\n", 1, ""},  // one item "a b": not this reader's to judge
      {"port = [\"a\" \"b\"]\n", 1, "the list of port needs a comma or ] here"},
      {"port = [\"a\",\n \"b\"\nxtal = 12\n", 3,
       "the list of port, opened on line 1, needs a comma"},
      {"xtal  12\n", 1, "'xtal  12' is no setting's name (a setting is NAME = VALUE)"},
      {"port = [a,,b]\n", 1, "an empty item in the list of port"},
      {"port = [[a]]\n", 1, "a list holds no lists"},
      {"xtal = 12\nport = s\x01m\n", 2, "a control character (byte 01 hexadecimal)"},
      {"xtal = 1\r2\n", 1, "a control character (byte 0D hexadecimal)"},
  };
  for (const auto& c : cases) {
    const SettingsText t = ParseSettings(c.text);
    // An empty error marks a text that has to parse, so the checks for a failure below must be
    // skipped.
    if (c.error.empty()) {
      EXPECT_EQ(t.error, "") << c.text;
      continue;
    }
    EXPECT_EQ(t.errorLine, c.line) << c.text << ": " << t.error;
    EXPECT_NE(t.error.find(c.error), std::string::npos) << c.text << ": " << t.error;
    // One bad line empties the whole result: in "xtal = 12\n= 5\n" the good first line is not
    // handed over either.
    EXPECT_TRUE(t.settings.empty());
  }
  // The length is given because a plain C string would end at the NUL and leave just "trace". It
  // counts five letters, the NUL and the newline: 7.
  const SettingsText nul = ParseSettings(std::string("trace\0\n", 7));
  EXPECT_EQ(nul.errorLine, 1);
  EXPECT_EQ(nul.error, "the line holds a control character (byte 00 hexadecimal)");
}

// GoogleTest builds a new fixture for each test, so files written by one test are not found in the
// directory member of another.
class SettingsTest : public ::testing::Test {
 protected:
  // Without `env` the lookup finds no variable at all, not even HOME, so no default settings file
  // comes into play unless a test asks for it.
  ParsedArguments Parse(std::vector<std::string> args,
                        std::map<std::string, std::string> env = {}) {
    return ParseArguments(args, Environment(std::move(env)));
  }
  // Writes the file and returns its path, ready to stand after --config. A second call with the
  // same name replaces the first text, so a test that needs two files at once has to name one of
  // them.
  std::string Conf(const std::string& text, const std::string& name = "t.conf") {
    Write(dir_ / name, text);
    return (dir_ / name).string();
  }
  testing::TempDir dir_{"settings"};
};

TEST_F(SettingsTest, CommandLineWinsOverEnvironmentOverFile) {
  const std::string conf = Conf(
      "port = [\"sim\", \"sim:2\"]\nxtal = 11.0592\nbaud = 9600\nretries = 4\ntrace = true\n"
      "swap-lines = yes\ninvert-dtr = True\n");
  // Each option meets a different mix of sources: xtal is in the file and a variable, baud in the
  // file and on the command line. TARVISP_TRACE=0 has to turn off what the file turned on, which
  // shows that false counts as a value.
  ParsedArguments p =
      Parse({"--config", conf, "--baud", "38400", "vector"},
            {{"TARVISP_XTAL", "12"}, {"TARVISP_TRACE", "0"}, {"TARVISP_RETRIES", ""}});
  ASSERT_EQ(p.error, "");
  const Options& o = p.options;
  EXPECT_EQ(o.ports, (std::vector<std::string>{"sim", "sim:2"}));
  // The variable's 12 replaces the file's 11.0592.
  EXPECT_EQ(o.osc, 12);
  EXPECT_EQ(o.baud, 38400u);
  EXPECT_EQ(o.retries, 4) << "an empty variable is an unset one";
  EXPECT_FALSE(o.trace);
  // yes and True are taken for true just as the plain word is.
  EXPECT_TRUE(o.swapLines);
  EXPECT_TRUE(o.invertDtr);

  // A list is replaced whole: the environment's for the file's, the command line's for both.
  p = Parse({"--config", conf, "vector"}, {{"TARVISP_PORT", "sim:a, sim:b,sim:c"}});
  ASSERT_EQ(p.error, "");
  // The variable is split at its commas and the blank after a comma is dropped, so the second item
  // is "sim:b".
  EXPECT_EQ(p.options.ports, (std::vector<std::string>{"sim:a", "sim:b", "sim:c"}));
  p = Parse({"--config", conf, "-p", "sim:x", "vector"}, {{"TARVISP_PORT", "sim:a"}});
  EXPECT_EQ(p.options.ports, std::vector<std::string>{"sim:x"});
  // Lines of a list add up; a bare value takes commas as the environment does.
  p = Parse({"--config", Conf("port = sim\nxtal = 12\nport = sim:2, sim:3\n"), "vector"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.ports, (std::vector<std::string>{"sim", "sim:2", "sim:3"}));

  // The first station: a port from the environment alone.
  p = Parse({"vector"}, {{"TARVISP_PORT", "sim"}});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.ports, std::vector<std::string>{"sim"});
  // Without an environment (the old entry point) nothing is read.
  EXPECT_NE(ParseArguments(std::vector<std::string>{"vector"}).error.find("no port given"),
            std::string::npos);
}

// A setting for a command waits for that command; given on the command line without it, it is
// still a mistake.
TEST_F(SettingsTest, CommandOptionsInSettingsWaitForTheirCommand) {
  const std::string conf =
      Conf("port = sim\nerase = true\nrun = true\nmonitor-baud = 4800\nexpect = \"hi\"\n");
  ParsedArguments p = Parse({"--config", conf, "vector"}, {{"TARVISP_MONITOR_SECONDS", "3"}});
  ASSERT_EQ(p.error, "");
  // vector does not erase, yet the file's erase stays in the options without an error.
  EXPECT_TRUE(p.options.eraseFirst);
  EXPECT_EQ(p.options.monitorBaud, 4800u);
  EXPECT_EQ(p.options.monitorSeconds, 3.0);
  // The same file passes with vector above, so the error can come from the added option alone.
  p = Parse({"--config", conf, "vector", "--no-verify"});
  EXPECT_NE(p.error.find("--no-verify applies to program"), std::string::npos) << p.error;
  p = Parse({"--config", conf, "vector", "--monitor-log", "m"});
  EXPECT_NE(p.error.find("--monitor-log applies to monitor"), std::string::npos) << p.error;

  // A station's production settings: no number is taken by a run that does not program.
  const std::string station = Conf(
      "port = sim\nrecord-bytes = 32\nserial = F000:4\nserial-file = next\npatch = F010=AA\n");
  p = Parse({"--config", station, "vector"});
  ASSERT_EQ(p.error, "");
  // Unlike erase above, these settings are taken out of the options when the command is not
  // program, so a later step finds no serial number, number file or patch to act on.
  EXPECT_FALSE(p.options.serial);
  EXPECT_EQ(p.options.serialFile, "");
  EXPECT_TRUE(p.options.patches.empty());
  // The same file with program keeps them, which shows that the command makes the difference and
  // not the file.
  p = Parse({"--config", station, "program", "fw.hex"});
  ASSERT_EQ(p.error, "");
  EXPECT_TRUE(p.options.serial);
  EXPECT_EQ(p.options.serialFile, "next");
  // The file's record-bytes = 32 passed with vector, but the same option typed by the user is
  // refused.
  p = Parse({"--config", station, "vector", "--record-bytes", "16"});
  EXPECT_NE(p.error.find("--record-bytes applies to program"), std::string::npos) << p.error;
}

TEST_F(SettingsTest, TheDefaultFileFollowsXdg) {
  const fs::path xdg = dir_ / "xdg";
  const fs::path home = dir_ / "home";
  fs::create_directories(xdg / "tarvisp");
  fs::create_directories(home / ".config" / "tarvisp");
  // Each file names a port of its own, so the port in the result tells which file was read.
  Write(xdg / "tarvisp" / "tarvisp-cli.conf", "port = sim:xdg\n");
  Write(home / ".config" / "tarvisp" / "tarvisp-cli.conf", "port = sim:home\n");
#ifdef _WIN32
  // On Windows APPDATA takes the place of XDG_CONFIG_HOME.
  const std::map<std::string, std::string> env = {{"APPDATA", xdg.string()}};
  EXPECT_EQ(Parse({"vector"}, env).options.ports, std::vector<std::string>{"sim:xdg"});
#else
  const std::string h = home.string();
  // An empty or a relative XDG_CONFIG_HOME counts as unset, and the file under HOME is taken.
  // TARVISP_CONFIG goes before the default file: its row sets both, and the port comes from the
  // named one.
  const struct {
    std::map<std::string, std::string> env;
    std::string port;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", xdg.string()}, {"HOME", h}}, "sim:xdg"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", h}}, "sim:home"},
      {{{"HOME", h}}, "sim:home"},
      {{{"XDG_CONFIG_HOME", "relative/dir"}, {"HOME", h}}, "sim:home"},
      {{{"XDG_CONFIG_HOME", xdg.string()}, {"TARVISP_CONFIG", (dir_ / "c.conf").string()}},
       "sim:named"},
  };
  Write(dir_ / "c.conf", "port = sim:named\n");
  for (const auto& c : cases) {
    const ParsedArguments p = Parse({"vector"}, c.env);
    ASSERT_EQ(p.error, "") << c.port;
    EXPECT_EQ(p.options.ports, std::vector<std::string>{c.port});
  }
  // An absent default file is nothing; an absent named one, an error.
  const ParsedArguments none = Parse({"vector"}, {{"HOME", (dir_ / "nobody").string()}});
  EXPECT_NE(none.error.find("no port given"), std::string::npos) << none.error;
  const ParsedArguments missing = Parse({"vector"}, {{"TARVISP_CONFIG", "/nonexistent/x.conf"}});
  EXPECT_EQ(missing.error, "TARVISP_CONFIG=/nonexistent/x.conf: no such file");
  // The default file that is a directory is said, with its name.
  fs::remove(xdg / "tarvisp" / "tarvisp-cli.conf");
  // A directory can take this name only once the file is removed, and the cases above still needed
  // that file, so this check comes last.
  fs::create_directory(xdg / "tarvisp" / "tarvisp-cli.conf");
  const ParsedArguments folder = Parse({"vector"}, {{"XDG_CONFIG_HOME", xdg.string()}});
  EXPECT_EQ(folder.error, "the settings file " + (xdg / "tarvisp" / "tarvisp-cli.conf").string() +
                              ": is a directory, not a settings file");
#endif
}

TEST_F(SettingsTest, BadSettingsNameTheFileAndLineOrTheVariable) {
  // A second xtal line is an error although port lines add up, because xtal holds one value.
  // Variables are taken to the letter: the blank in " 9600" makes it a bad rate, while blanks
  // after the commas of a list are dropped. Ranges are tried just past their end, as with 11 where
  // 0 to 10 is allowed.
  const struct {
    std::string text;  // of the file
    std::map<std::string, std::string> env;
    std::string error;  // after "FILE:"; "" when the environment is at fault
  } cases[] = {
      {"port = sim\nxtral = 12\n", {}, "2: unknown setting 'xtral'"},
      {"--xtal = 12\n", {}, "1: unknown setting '--xtal' (write the option's name without dashes)"},
      {"port = sim\nprogram = fw.hex\n", {}, "2: program is a command, and commands stay"},
      {"show-config = true\n", {}, "1: show-config is no setting: it stands on the command line"},
      {"config = other.conf\n", {}, "1: config is no setting"},
      {"help\n", {}, "1: help is no setting"},
      {"\nxtal = 300\n", {}, "2: xtal: '300' is not a crystal frequency in MHz"},
      {"baud = \"14400\"\n", {}, "1: baud: '14400' is not auto or one of"},
      {"record-retries = 11\n", {}, "1: record-retries: '11' is not a number from 0 to 10"},
      {"xtal = 12\nxtal = 14\n", {}, "2: xtal is set already on line 1"},
      {"xtal = [12, 14]\n", {}, "1: xtal takes one value, not a list"},
      {"trace = maybe\n", {}, "1: trace is true or false"},
      {"retries\n", {}, "1: retries needs a value: retries = VALUE"},
      {"port = []\n", {}, "1: the list of port is empty"},
      {"port = sim,,sim:2\n", {}, "1: an empty item in the list of port"},
      {"port = [sim, sim]\n", {}, "1: port sim given twice"},
      {"port = \"\"\n", {}, "1: --port needs a device"},
      {"reset-ms = 0\n", {}, "1: reset-ms: '0' is not a number of milliseconds"},
      {"monitor-seconds = inf\n", {}, "1: monitor-seconds: 'inf'"},
      // The environment's: named by the variable.
      {"", {{"TARVISP_XTAL", "300"}}, "TARVISP_XTAL: '300' is not a crystal frequency"},
      {"", {{"TARVISP_BAUD", " 9600"}}, "TARVISP_BAUD: ' 9600' is not auto or one of"},
      {"", {{"TARVISP_PORT", "sim,"}}, "TARVISP_PORT: 'sim,' holds an empty item"},
      {"", {{"TARVISP_PORT", "sim,sim"}}, "TARVISP_PORT: port sim given twice"},
      {"", {{"TARVISP_TRACE", "maybe"}}, "TARVISP_TRACE: 'maybe' is not true or false"},
      {"", {{"TARVISP_PROGRESS", "fancy"}}, "TARVISP_PROGRESS: 'fancy' is not auto, bar"},
      // A bad variable is said even when the file would also set the option well.
      {"xtal = 12\n", {{"TARVISP_XTAL", "x"}}, "TARVISP_XTAL: 'x'"},
  };
  for (const auto& c : cases) {
    const std::string conf = Conf(c.text);
    const ParsedArguments p = Parse({"--config", conf, "vector"}, c.env);
    // With no variables the file is at fault, and the message starts with its path and line, as in
    // "t.conf:2: unknown setting" behind the directory. Otherwise it starts with the variable's
    // name.
    const std::string expected = c.env.empty() ? conf + ":" + c.error : c.error;
    // rfind from position 0 can match at the very start only, so this asks whether the error
    // begins with the expected text.
    EXPECT_EQ(p.error.rfind(expected, 0), 0u) << c.text << "\nerror: " << p.error;
  }
  // The command line's own value is never blamed on a setting.
  const ParsedArguments p =
      Parse({"--port", "sim", "--xtal", "300", "vector"}, {{"TARVISP_XTAL", "1"}});
  EXPECT_EQ(p.error.rfind("--xtal: '300'", 0), 0u) << p.error;
}

TEST_F(SettingsTest, FilesThatAreNoSettingsFileAreRefusedWithoutWaiting) {
  const std::string folder = (dir_ / "folder").string();
  fs::create_directory(folder);
  const std::string huge = (dir_ / "huge.conf").string();
  Write(huge, "");
  // resize_file needs an existing file, hence the empty write before it. It then grows the file to
  // one byte over the limit without the test having to write a megabyte.
  fs::resize_file(huge, kMaxSettingsBytes + 1);
  std::vector<std::pair<std::string, std::string>> cases = {
      {folder, "is a directory, not a settings file"},
      {huge, "is larger than 1 MiB"},
      {(dir_ / "absent.conf").string(), "no such file"},
  };
#ifndef _WIN32
  const std::string fifo = (dir_ / "fifo.conf").string();
  // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
  // here, so a reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, "is a named pipe, not a settings file"});
  cases.push_back({"/dev/null", "is a device, not a settings file"});
  // A regular file whose reading fails, even for the superuser.
  if (fs::exists("/proc/self/mem")) cases.push_back({"/proc/self/mem", "cannot be read: "});
#endif
  for (const auto& [path, error] : cases) {
    // The port comes from the command line, so the settings file is the one thing left to complain
    // about.
    const ParsedArguments p = Parse({"--config", path, "-p", "sim", "vector"});
    EXPECT_EQ(p.error.rfind("--config " + path + ": " + error, 0), 0u) << p.error;
  }
  // An empty name is refused as a missing argument and not looked up as a path.
  EXPECT_EQ(Parse({"--config", "", "-p", "sim", "vector"}).error, "--config needs a file");
  // --help needs no settings file, good or bad.
  EXPECT_TRUE(Parse({"--config", folder, "--help"}).options.help);
}

TEST_F(SettingsTest, ShowConfigTellsWhereEachValueComesFromAndReadsBack) {
  const std::string conf =
      Conf("# station\nport = [\"sim\", \"sim:2\"]\nxtal = 11.0592\nexpect = \"a \\\"b\\\"\"\n");
  const ParsedArguments p =
      Parse({"--show-config", "--config", conf, "--baud", "9600"}, {{"TARVISP_TRACE", "yes"}});
  ASSERT_EQ(p.error, "") << "no command and no port needed";
  EXPECT_TRUE(p.options.showConfig);
  const std::string& shown = p.shownConfig;
  // Value and source are searched for separately because blanks pad the space between them. An
  // option without a value appears as a comment, so reading the output back leaves it unset.
  for (const std::string& line : std::vector<std::string>{
           "# Settings file: " + conf + " (from --config)\n", "port = [\"sim\", \"sim:2\"]",
           "# " + conf + ":2\n", "xtal = 11.0592 ", "# " + conf + ":3\n", "baud = 9600 ",
           "# command line\n", "trace = true ", "# TARVISP_TRACE\n", "retries = 1 ", "# default\n",
           "# reset-ms is not set\n", "expect = \"a \\\"b\\\"\"", "progress = \"auto\""}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\nin:\n" << shown;
  }
  // As a settings file of its own, it sets what was in force.
  const ParsedArguments again = Parse({"--config", Conf(shown, "shown.conf"), "vector"});
  ASSERT_EQ(again.error, "") << shown;
  EXPECT_EQ(again.options.ports, p.options.ports);
  // The option holds 11 for a setting of 11.0592, while the output above keeps the number as the
  // file had it.
  EXPECT_EQ(again.options.osc, 11);
  EXPECT_EQ(again.options.baud, 9600u);
  EXPECT_TRUE(again.options.trace);
  EXPECT_EQ(again.options.expect, "a \"b\"");
  EXPECT_EQ(again.options.recordRetries, Options{}.recordRetries);

  // Defaults alone read back as the defaults.
  const ParsedArguments bare = Parse({"--show-config"});
  ASSERT_EQ(bare.error, "");
  EXPECT_NE(bare.shownConfig.find("# Settings file: none"), std::string::npos);
  // The defaults name no port, so vector needs one from the command line.
  const ParsedArguments defaults =
      Parse({"--config", Conf(bare.shownConfig, "defaults.conf"), "--port", "sim", "vector"});
  ASSERT_EQ(defaults.error, "") << bare.shownConfig;
  const Options d;
  EXPECT_EQ(defaults.options.osc, d.osc);
  EXPECT_EQ(defaults.options.baud, d.baud);
  EXPECT_EQ(defaults.options.retries, d.retries);
  EXPECT_EQ(defaults.options.monitorBaud, d.monitorBaud);
  EXPECT_EQ(defaults.options.progress, d.progress);
}

// The rule for options that run a program, by who owns the file and its folder and who may write
// them.
TEST(ProgramOptions, TakenOnlyFromAFileOnlyTheUserMayChange) {
  // Owners and modes are passed in as plain numbers, so the cases with files of root or of another
  // user need no such files and no rights to make them.
  const unsigned me = 1000;
  const FileOwner folder{"/home/me/.config/tarvisp", me, 0700};
  // Root may own the folder but not the file. Who owns or may write a folder can swap the file in
  // it, so a file of mode 0600 is still refused in a folder of user 1001 or in /tmp, whose sticky
  // bit does not help. Mode 0777 lets both group and others write, and the message has to name
  // everyone.
  const struct {
    FileOwner file;
    std::vector<FileOwner> folders;
    std::string why;  // a part of it; "" when the file is taken
  } cases[] = {
      {{"f", me, 0600}, {folder}, ""},
      {{"f", me, 0644}, {folder}, ""},
      {{"f", me, 0400}, {{"/etc/tarvisp", 0, 0755}}, ""},
      {{"f", me, 0664}, {folder}, "its group may write f"},
      {{"f", me, 0646}, {folder}, "everyone may write f"},
      {{"f", 0, 0600}, {folder}, "f belongs to user 0"},
      {{"f", 1001, 0600}, {folder}, "f belongs to user 1001"},
      {{"f", me, 0600},
       {{"/srv/shared", 1001, 0755}},
       "its folder /srv/shared belongs to user 1001"},
      {{"f", me, 0600}, {{"/home/me", me, 0770}}, "its group may write its folder /home/me"},
      {{"f", me, 0600}, {{"/tmp", 0, 01777}}, "everyone may write its folder /tmp"},
      // A link: the folder of what it links to counts too.
      {{"f", me, 0600},
       {folder, {"/tmp/real", me, 0777}},
       "everyone may write its folder /tmp/real"},
  };
  for (const auto& c : cases) {
    const std::string why = WhyNotPrivate(c.file, c.folders, me);
    if (c.why.empty()) {
      EXPECT_EQ(why, "") << c.file.mode;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

// Through the table: an app with such an option, against real files.
TEST(ProgramOptions, NeverFromTheEnvironmentAndFromAFileOnlyWhenItIsPrivate) {
  testing::TempDir dir("program-option");
  // Each call builds a new app and new settings, so nothing carries over but `command`, which the
  // option writes through the pointer. Attach has to come before the parse, as --config is not
  // declared here, and Apply after it, when the command line is known. The result is the error,
  // empty when all went well.
  const auto parse = [](const std::string& conf, std::map<std::string, std::string> env,
                        std::string* command) {
    CLI::App app;
    app.add_option("--reset-command", *command);
    bool show = false;
    Settings settings(Environment(std::move(env)));
    settings.Attach(app, show);
    // CLI11 takes a vector of words in reverse order, so this reads as --config followed by the
    // path.
    const std::vector<std::string> args = {conf, "--config"};
    // The parse changes the vector it is given, so it gets a copy that is not const.
    std::vector<std::string> words = args;
    app.parse(words);
    return settings.Apply(app);
  };
  const fs::path conf = dir / "private" / "t.conf";
  fs::create_directory(dir / "private");
  Write(conf, "reset-command = \"relay off; relay on\"\n");
  std::string command;
  // An empty file sets nothing, which leaves the variable as the only cause of an error.
  Write(dir / "empty.conf", "");
  EXPECT_NE(parse((dir / "empty.conf").string(), {{"TARVISP_RESET_COMMAND", "x"}}, &command)
                .find("TARVISP_RESET_COMMAND: reset-command runs a command, so it is never taken "
                      "from the environment"),
            std::string::npos);
#ifdef _WIN32
  EXPECT_NE(parse(conf.string(), {}, &command).find("on Windows"), std::string::npos);
#else
  // Both modes are set outright, to 0700 and 0600, because the umask of whoever runs the tests
  // would otherwise decide them.
  fs::permissions(dir / "private", fs::perms::owner_all);
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(parse(conf.string(), {}, &command), "");
  EXPECT_EQ(command, "relay off; relay on");
  fs::permissions(conf, fs::perms::group_write, fs::perm_options::add);
  // The call before filled this in. Emptied here, it shows below that a refused setting does not
  // reach the option.
  command.clear();
  EXPECT_NE(parse(conf.string(), {}, &command)
                .find(":1: reset-command runs a command, so it is taken only from a settings file "
                      "that is yours and that nobody else may write, nor its folder: its group may "
                      "write"),
            std::string::npos);
  EXPECT_EQ(command, "");
  // The file goes back to 0600 before the folder is opened up, so that just one thing is wrong at
  // a time.
  fs::permissions(conf, fs::perms::group_write, fs::perm_options::remove);
  fs::permissions(dir / "private", fs::perms::others_write, fs::perm_options::add);
  EXPECT_NE(parse(conf.string(), {}, &command).find("everyone may write its folder"),
            std::string::npos);
  // Through a link in a private folder to a file in a folder everyone may write.
  fs::permissions(dir / "private", fs::perms::others_write, fs::perm_options::remove);
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  Write(dir / "open" / "t.conf", "reset-command = x\n");
  // The file behind the link is private by its own mode, so the open folder around it has to be
  // the reason for the refusal.
  fs::permissions(dir / "open" / "t.conf", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir / "open" / "t.conf", dir / "private" / "link.conf");
  EXPECT_NE(parse((dir / "private" / "link.conf").string(), {}, &command)
                .find("everyone may write its folder " + (dir / "open").string()),
            std::string::npos);
#endif
}

// tarvisp-cli's own --reset-command under the same rule.
TEST_F(SettingsTest, TheResetCommandComesFromThePrivateFileOrTheCommandLineOnly) {
  const std::string conf = Conf("port = sim\nreset-command = \"relay pulse\"\n");
  ParsedArguments p = Parse({"vector"}, {{"TARVISP_PORT", "sim"}, {"TARVISP_RESET_COMMAND", "x"}});
  EXPECT_NE(p.error.find("TARVISP_RESET_COMMAND: reset-command runs a command"), std::string::npos)
      << p.error;
  // On the command line the user gives the command directly, so no file's owner or mode comes into
  // it.
  p = Parse({"--reset-command", "relay pulse", "--port", "sim", "vector"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.resetCommand, "relay pulse");
#ifndef _WIN32
  // The settings file lies directly in the test's directory, so that directory is the folder the
  // rule looks at and has to be private too.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  p = Parse({"--config", conf, "vector"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.resetCommand, "relay pulse");
  fs::permissions(conf, fs::perms::others_write, fs::perm_options::add);
  p = Parse({"--config", conf, "vector"});
  EXPECT_NE(p.error.find(conf + ":2: reset-command runs a command"), std::string::npos) << p.error;
  // After the refusal the option is unset, so a caller finds no command to run.
  EXPECT_FALSE(p.options.resetCommand);
#endif
}

}  // namespace
// A first serial number kept as a setting would go to every run's first board.
TEST_F(SettingsTest, TheFirstSerialNumberComesFromTheCommandLineOnly) {
  const std::string conf = Conf("port = sim\nserial = F000:4\nserial-start = 1000\n");
  // program is the command that uses serial numbers, so the refusal is not one for a setting that
  // waits for another command.
  ParsedArguments p = Parse({"--config", conf, "program", "fw.hex"});
  EXPECT_NE(p.error.find(conf + ":3: serial-start gives one run's first serial number"),
            std::string::npos)
      << p.error;
  p = Parse({"program", "fw.hex"},
            {{"TARVISP_PORT", "sim"}, {"TARVISP_SERIAL", "F000:4"}, {"TARVISP_SERIAL_START", "7"}});
  EXPECT_NE(p.error.find("TARVISP_SERIAL_START: serial-start gives one run's first serial number"),
            std::string::npos)
      << p.error;
  // The field may stay in the file, as it is the same for each run, and the first number is then
  // given beside it on the command line.
  p = Parse({"--config", Conf("port = sim\nserial = F000:4\n", "field.conf"), "--serial-start",
             "7", "program", "fw.hex"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.serialStart, 7u);
  ASSERT_TRUE(p.options.serial);
  // The part before the colon in F000:4 is read as hexadecimal without a prefix.
  EXPECT_EQ(p.options.serial->address, 0xF000);
}

}  // namespace tarvisp::cli
