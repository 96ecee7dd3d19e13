// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/board.h"
#include "cli/output.h"
#include "cli/report.h"
#include "device/line.h"

namespace tarvisp::cli {
namespace {

// Runs command lines through ParseArguments and checks either a part of the error text or the
// options and ordered steps that come back. An empty error means success, so the parsing tests
// look at that before they read the steps. Further tests call Usage, OutputPath and Printable
// directly, or drive a Reporter whose two string streams stand for standard output and standard
// error. Each test builds its own input and shares no state with the others. Parse takes its
// vector by value so that a braced list of literals can be handed over directly.
ParsedArguments Parse(std::vector<std::string> args) {
  return ParseArguments(args);
}

// Mixes both spellings of an option's value, the next word and the part after =, with options
// before and after the commands. The steps must hold the four commands alone, in the order typed.
TEST(Options, ReadsCommandsInOrderWithTheirArguments) {
  const ParsedArguments p =
      Parse({"--port", "/dev/ttyUSB0", "erase", "0,2", "program", "fw.hex", "verify", "fw.hex",
             "run", "--xtal", "11.0592", "--baud=115200"});
  ASSERT_EQ(p.error, "");
  const Options& o = p.options;
  EXPECT_EQ(o.ports, std::vector<std::string>{"/dev/ttyUSB0"});
  EXPECT_EQ(o.osc, 11);
  EXPECT_EQ(o.baud, 115200u);
  // ASSERT rather than EXPECT: it leaves the test on a wrong count, so the indexing below cannot
  // run past the end of the steps.
  ASSERT_EQ(o.steps.size(), 4u);
  EXPECT_EQ(o.steps[0].kind, StepKind::kErase);
  EXPECT_EQ(o.steps[0].blocks, (std::vector<int>{0, 2}));
  EXPECT_EQ(o.steps[1].kind, StepKind::kProgram);
  EXPECT_EQ(o.steps[1].path, "fw.hex");
  EXPECT_EQ(o.steps[2].kind, StepKind::kVerify);
  EXPECT_EQ(o.steps[3].kind, StepKind::kRun);
  // No option here speaks of verifying or erasing, so these two lines pin the defaults: a program
  // is verified afterwards and nothing is erased first.
  EXPECT_TRUE(o.verifyAfter);
  EXPECT_FALSE(o.eraseFirst);
}

TEST(Options, BlockListsSecurityBitsAndDefaults) {
  // The word after security decides what it is. The first one is followed by another command, so
  // it has no operand and reads the bits; the second takes 3,1 and writes them.
  ParsedArguments p = Parse({"-p", "sim", "-p", "sim:2", "erase", "3-4,1", "blank", "all", "erase",
                             "chip", "security", "security", "3,1", "vector"});
  ASSERT_EQ(p.error, "");
  const auto& s = p.options.steps;
  ASSERT_EQ(s.size(), 6u);
  // Ranges are expanded and the result is in ascending order, whatever order was typed: 3-4,1
  // gives 1, 3, 4. The word all gives the five blocks 0 to 4, while chip sets wholeChip instead.
  EXPECT_EQ(s[0].blocks, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(s[1].blocks, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(s[2].wholeChip);
  EXPECT_EQ(s[3].kind, StepKind::kSecurityRead);
  EXPECT_EQ(s[4].kind, StepKind::kSecurityWrite);
  EXPECT_EQ(s[4].bits, (std::vector<int>{1, 3}));
  EXPECT_EQ(s[5].kind, StepKind::kVector);
  // sim and sim:2 count as two different ports. The same name given twice is an error, as
  // RefusesBadArgumentsWithAClearMessage shows.
  EXPECT_EQ(p.options.ports.size(), 2u);
  EXPECT_EQ(p.options.osc, 18);
  EXPECT_EQ(p.options.baud, 19200u);
  EXPECT_EQ(p.options.retries, 1) << "one stray character at reset time ends no run";
  EXPECT_EQ(p.options.recordRetries, 3);
  EXPECT_EQ(p.options.resetMs, std::nullopt) << "no length given: the connect searches";

  // Assigning to p also changes what s refers to, because s is a reference into p. Checks on the
  // first command line must therefore stay above this point.
  p = Parse({"--port", "sim", "program", "a.hex", "--erase", "--no-verify", "--run", "--progress",
             "json", "--trace", "--retries", "3", "--swap-lines", "--invert-dtr", "--reset-ms",
             "800"});
  ASSERT_EQ(p.error, "");
  EXPECT_TRUE(p.options.eraseFirst);
  EXPECT_FALSE(p.options.verifyAfter);
  // The --run option is kept as a flag in the options; the command run, by contrast, becomes a
  // kRun step of its own.
  EXPECT_TRUE(p.options.runAfter);
  EXPECT_EQ(p.options.progress, ProgressMode::kJson);
  EXPECT_TRUE(p.options.trace);
  EXPECT_EQ(p.options.retries, 3);
  EXPECT_TRUE(p.options.swapLines);
  EXPECT_TRUE(p.options.invertDtr);
  // Only --invert-dtr was given. This catches a parser that ties the two inversions together.
  EXPECT_FALSE(p.options.invertRts);
  EXPECT_EQ(p.options.resetMs, 800u) << "even the described length pins";
}

TEST(Options, MonitorAfterRunWithItsOptions) {
  const ParsedArguments p =
      Parse({"--port", "sim", "program", "fw.hex", "run", "monitor", "--expect", "Hello there",
             "--monitor-seconds", "1.5", "--monitor-baud", "31250", "--monitor-log", "m.log"});
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.options.steps.size(), 3u);
  EXPECT_EQ(p.options.steps[2].kind, StepKind::kMonitor);
  EXPECT_EQ(p.options.expect, "Hello there");
  // 1.5 has an exact binary form, so comparing with == is sound here. A value such as 0.1 would
  // depend on the floating type and on how the text was converted.
  EXPECT_EQ(p.options.monitorSeconds, 1.5);
  // Unlike --baud, which refuses 14400 further down, --monitor-baud is not held to a list of usual
  // rates.
  EXPECT_EQ(p.options.monitorBaud, 31250u) << "any rate: the line decides";
  EXPECT_EQ(p.options.monitorLog, "m.log");
  // Without --monitor-baud the monitor gets 9600, a default separate from the 19200 that --baud
  // falls back to.
  EXPECT_EQ(Parse({"--port", "sim", "monitor"}).options.monitorBaud, 9600u);
}

TEST(Options, CrystalIsTruncatedTowardZero) {
  // 255.9 is the telling case: cut off it is 255 and still fits, while rounding would make it 256,
  // which is refused. 1e1 shows that exponent notation is understood and means 10.
  for (auto [text, osc] : std::vector<std::pair<std::string, int>>{
           {"18", 18}, {"11.0592", 11}, {"6.0", 6}, {"1", 1}, {"255.9", 255}, {"1e1", 10}}) {
    const ParsedArguments p = Parse({"--port", "sim", "--xtal", text, "vector"});
    ASSERT_EQ(p.error, "") << text;
    EXPECT_EQ(p.options.osc, osc) << text;
  }
}

// The oscillator record carries the whole MHz in one byte: anything else would go out as its low
// byte, or as 0.
TEST(Options, CrystalWhoseWholePartTheRecordCannotCarryIsRefused) {
  // Examples of what the limit prevents: 256 has the low byte 0, and 1e5 is 100000, whose low byte
  // is 160. 0.5 is above zero but its whole part is 0. Hex, nan, inf and leading blanks are forms
  // strtod would accept, so a bare call to it is not enough to refuse them.
  for (const std::string text : {"0", "0.5", "-0.5", "-1", "256", "256.0", "1e5", "1e300", "nan",
                                 "inf", "-inf", "0x10", " 12", "12 ", "12MHz", ""}) {
    const ParsedArguments p = Parse({"--port", "sim", "--xtal", text, "vector"});
    // The offending text is matched together with its quotes, so the message has to repeat it
    // unchanged, blanks included.
    EXPECT_NE(p.error.find("--xtal: '" + text +
                           "' is not a crystal frequency in MHz whose whole "
                           "part is 1 to 255"),
              std::string::npos)
        << text << ": " << p.error;
  }
}

// Commands take turns and repeat; each keeps its own operand, options stand anywhere, and a file
// may be named like a command.
TEST(Options, CommandsRepeatInTheOrderGiven) {
  // The word read occurs both as a command and as a file: straight after program it is the file,
  // and the run behind it ends the file list. Likewise the last word, program, is the output file
  // of the last read. The options in between take their own values and do not become operands.
  const ParsedArguments p = Parse(
      {"read",  "a.hex", "--xtal",   "12",     "verify",   "f.hex",       "read",  "b.bin",
       "-p",    "sim",   "security", "vector", "security", "2",           "erase", "1",
       "erase", "chip",  "program",  "read",   "run",      "--no-verify", "read",  "program"});
  ASSERT_EQ(p.error, "");
  const auto& s = p.options.steps;
  const std::vector<StepKind> kinds = {
      StepKind::kRead,    StepKind::kVerify,        StepKind::kRead,  StepKind::kSecurityRead,
      StepKind::kVector,  StepKind::kSecurityWrite, StepKind::kErase, StepKind::kErase,
      StepKind::kProgram, StepKind::kRun,           StepKind::kRead};
  // The loop below indexes both lists with one counter, so their lengths have to agree before it
  // starts.
  ASSERT_EQ(s.size(), kinds.size());
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].kind, kinds[i]) << i;
  EXPECT_EQ(s[0].path, "a.hex");
  EXPECT_EQ(s[1].path, "f.hex");
  EXPECT_EQ(s[2].path, "b.bin");
  EXPECT_EQ(s[5].bits, std::vector<int>{2});
  EXPECT_EQ(s[6].blocks, std::vector<int>{1});
  EXPECT_TRUE(s[7].wholeChip);
  EXPECT_EQ(s[8].path, "read");
  EXPECT_EQ(s[10].path, "program");
  EXPECT_EQ(p.options.osc, 12);
  EXPECT_EQ(p.options.ports, std::vector<std::string>{"sim"});
  EXPECT_FALSE(p.options.verifyAfter);
}

// Serves two tables. In RefusesBadArgumentsWithAClearMessage args is a complete command line; in
// MalformedNetworkPortsAreUsageErrors it holds just the port name, and the test builds the command
// line around it.
struct BadCase {
  std::vector<std::string> args;
  std::string error;  // a part of the message
};

// A range belongs to the read or verify whose words it stands among, wherever it stands there.
TEST(Options, ARangeLimitsTheCommandItFollows) {
  // The first range stands before its file and the last one after it. The verify between them has
  // none, which shows that a range neither carries over to the next command nor reaches back from
  // a later one.
  const ParsedArguments p = Parse({"--port", "sim", "read", "--range", "F000:16", "a.hex", "verify",
                                   "f.hex", "read", "b.hex", "--range=0-F", "--whole"});
  ASSERT_EQ(p.error, "");
  const std::vector<Step>& steps = p.options.steps;
  ASSERT_EQ(steps.size(), 3u);
  // After the colon comes a decimal length, and the stored end is inclusive: F000 + 16 - 1 = F00F.
  // Read as hex, 16 would be 22 bytes and end at F015. With a dash both ends are addresses, so 0-F
  // also covers 16 bytes.
  EXPECT_EQ(steps[0].range, (AddressRange{0xF000, 0xF00F}));
  EXPECT_EQ(steps[1].range, std::nullopt);
  EXPECT_EQ(steps[2].range, (AddressRange{0x0000, 0x000F}));
  // --whole is held once for the whole command line, not in the step it stands beside.
  EXPECT_TRUE(p.options.whole);
}

TEST(Options, RefusesBadArgumentsWithAClearMessage) {
  // A value that starts with a dash, as in --xtal -1, is still taken as the value, so the message
  // is about the number and not about an unknown option. An option never fills in for a missing
  // operand: program --erase still lacks its file. Several numbers sit just past a limit, such as
  // 3601 where up to 3600 is allowed.
  const std::vector<BadCase> cases = {
      {{"--port", "sim"}, "no command given"},
      {{"vector"}, "no port given"},
      {{"--port", "sim", "--bogus", "vector"}, "unknown option --bogus"},
      {{"--port", "sim", "flash", "x"}, "unknown command 'flash'"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "sim", "--port", "sim", "vector"}, "port sim given twice"},
      {{"--port", "sim", "--baud", "14400", "vector"}, "--baud: '14400'"},
      {{"--port", "sim", "--baud", "19200x", "vector"}, "--baud: '19200x'"},
      {{"--port", "sim", "--xtal", "fast", "vector"}, "--xtal: 'fast'"},
      {{"--port", "sim", "--xtal", "-1", "vector"}, "--xtal: '-1'"},
      {{"--port", "sim", "--xtal", "nan", "vector"}, "--xtal: 'nan'"},
      {{"--port", "sim", "--xtal", "1e9", "vector"}, "--xtal: '1e9'"},
      {{"--port", "sim", "--retries", "-2", "vector"}, "--retries: '-2'"},
      {{"--port", "sim", "--record-retries", "11", "vector"}, "--record-retries: '11'"},
      {{"--port", "sim", "--progress", "fancy", "vector"}, "--progress: 'fancy'"},
      {{"--port", "sim", "--trace=yes", "vector"}, "--trace takes no value"},
      {{"--port", "sim", "erase"}, "erase needs a list of blocks (0-4), all, or chip"},
      {{"--port", "sim", "erase", "5"}, "erase: '5' is not a list of blocks"},
      {{"--port", "sim", "erase", "0,"}, "erase: '0,' is not a list of blocks"},
      {{"--port", "sim", "erase", "3-1"}, "erase: '3-1'"},
      {{"--port", "sim", "blank", "chip"}, "blank: 'chip'"},
      {{"--port", "sim", "security", "4"}, "security: '4'"},
      {{"--port", "sim", "security", "1,x"}, "security: '1,x'"},
      {{"--port", "sim", "program"}, "program needs a file"},
      {{"--port", "sim", "program", "--erase"}, "program needs a file"},
      {{"--port", "sim", "read"}, "read needs an output file"},
      {{"--port", "sim", "vector", "--erase"}, "--erase applies to program"},
      {{"--port", "sim", "vector", "--no-verify"}, "--no-verify applies to program"},
      {{"--port", "sim", "read", "a", "verify", "f", "read"}, "read needs an output file"},
      {{"--port", "sim", "security", "1", "verify"}, "verify needs a file"},
      {{"--port", "sim", "verify", "-"},
       "verify: - would be standard input, which is not read: name the file (./- for a "
       "file named -)"},
      {{"--port", "sim", "program", "--", "-"}, "program: - would be standard input"},
      {{"--port", "sim", "vector", "-p"}, "option -p needs a value"},
      {{"--port", "", "vector"}, "--port needs a device"},
      {{"--port", "sim", "vector", "foo"}, "unknown command 'foo'"},
      {{"--port", "sim", "program", "f", "--erase=1"}, "option --erase takes no value"},
      {{"--port", "sim", "--xtal", "256", "vector"}, "--xtal: '256'"},
      {{"--port", "sim", "--xtal=", "vector"}, "option --xtal needs a value"},
      {{"--port", "sim", "run", "--expect", "hi"}, "--expect applies to monitor"},
      {{"--port", "sim", "run", "--monitor-seconds", "2"}, "--monitor-seconds applies to monitor"},
      {{"--port", "sim", "run", "--monitor-log", "l"}, "--monitor-log applies to monitor"},
      {{"--port", "sim", "run", "--monitor-baud", "4800"}, "--monitor-baud applies to monitor"},
      {{"--port", "sim", "monitor", "--expect", ""}, "--expect needs a text"},
      {{"--port", "sim", "monitor", "--monitor-seconds", "0"}, "--monitor-seconds: '0'"},
      {{"--port", "sim", "monitor", "--monitor-seconds", "-1"}, "--monitor-seconds: '-1'"},
      {{"--port", "sim", "monitor", "--monitor-seconds", "inf"}, "--monitor-seconds: 'inf'"},
      {{"--port", "sim", "monitor", "--monitor-seconds", "2s"}, "--monitor-seconds: '2s'"},
      {{"--port", "sim", "monitor", "--monitor-seconds", "86401"}, "--monitor-seconds: '86401'"},
      {{"--port", "sim", "monitor", "--monitor-baud", "0"}, "--monitor-baud: '0'"},
      {{"--port", "sim", "monitor", "--monitor-baud", "fast"}, "--monitor-baud: 'fast'"},
      {{"--port", "sim", "vector", "--reset-timeout", "2"},
       "--reset-timeout applies to --reset-command, and none is given"},
      {{"--port", "sim", "vector", "--reset-command", ""}, "--reset-command needs a command"},
      {{"--port", "sim", "vector", "--reset-command", "x", "--no-reset"},
       "--reset-command and --no-reset exclude each other"},
      {{"--port", "sim", "probe", "--reset-command", "x"},
       "probe tries the modem-line resets, which --reset-command replaces"},
      {{"--port", "sim", "probe", "--no-reset"},
       "probe tries the modem-line resets, which --no-reset leaves alone"},
      {{"--port", "sim", "vector", "--no-reset", "--reset-ms", "100"},
       "--reset-ms sets the modem-line steps, which --no-reset leaves alone"},
      {{"--port", "sim", "vector", "--reset-command", "x", "--reset-timeout", "0"},
       "--reset-timeout: '0' is not a number of seconds above 0, up to 3600"},
      {{"--port", "sim", "vector", "--reset-command", "x", "--reset-timeout", "nan"},
       "--reset-timeout: 'nan'"},
      {{"--port", "sim", "vector", "--reset-command", "x", "--reset-timeout", "3601"},
       "--reset-timeout: '3601'"},
  };
  for (const BadCase& c : cases) {
    const ParsedArguments p = ParseArguments(c.args);
    // Looks for a part of the message, so wording around it may change freely. Give each entry a
    // text that is not empty: find matches an empty one in whatever the parser says, even in no
    // error at all.
    EXPECT_NE(p.error.find(c.error), std::string::npos)
        << "args: " << testing::PrintToString(c.args) << "\nerror: " << p.error;
  }
}

// A network port's name that cannot name a port is the user's mistake, refused before any
// connect; in a build without network ports every such name is.
TEST(Options, MalformedNetworkPortsAreUsageErrors) {
  // The colons inside [::1] belong to the address, so that name counts as having no port number.
  // In 000000000001x the leading zeros do no harm and the complaint is about the x. Text with no
  // leading digits, like port, gets a different message from digits with something behind them.
  const std::vector<BadCase> cases = {
      {{"rfc2217://host:0"}, "'rfc2217://host:0' is malformed: the port 0 is not from 1 to 65535"},
      {{"socket://host:70000"}, "the port 70000 is not from 1 to 65535"},
      {{"socket://host:000000000001x"}, "nothing may follow the port number ('x')"},
      {{"rfc2217://host"}, "the port number is missing"},
      {{"socket://host:"}, "the port number is missing"},
      {{"socket://[::1]"}, "the port number is missing"},
      {{"socket://[::1:2000"}, "lacks its closing ]"},
      {{"rfc2217://host:2000/ttyS0"}, "nothing may follow the port number ('/ttyS0')"},
      {{"socket://host:port"}, "the port 'port' is not a number"},
      {{"rfc2217://:2000"}, "the host is not a name"},
      {{"socket://ho st:2000"}, "the host is not a name"},
  };
  for (const BadCase& c : cases) {
    const ParsedArguments p =
        ParseArguments(std::vector<std::string>{"--port", c.args[0], "vector"});
    // Only the reason depends on the build. The check that the message quotes the option and the
    // name holds either way, so the table runs in full in both.
    const std::string expected =
        NetworkPortsBuiltIn() ? c.error : "names a network port, and this build has none";
    EXPECT_NE(p.error.find("--port: '" + c.args[0] + "'"), std::string::npos) << p.error;
    EXPECT_NE(p.error.find(expected), std::string::npos) << c.args[0] << "\nerror: " << p.error;
  }
  for (const char* other : {"tcp://host:2000", "SOCKET://host:2000", "telnet://host:23"}) {
    const ParsedArguments p = ParseArguments(std::vector<std::string>{"--port", other, "vector"});
    EXPECT_NE(
        p.error.find("--port: '" + std::string(other) + "' is no kind of port this program knows"),
        std::string::npos)
        << p.error;
  }
  // Takes the port numbers 1 and 65535, the two ends of the range whose outside is tested above
  // with 0 and 70000.
  for (const char* good :
       {"rfc2217://localhost:2000", "socket://[::1]:65535", "socket://10.0.0.1:1"}) {
    const ParsedArguments p = ParseArguments(std::vector<std::string>{"--port", good, "vector"});
    // Compares two truth values: the error must be empty exactly when the build has network ports.
    EXPECT_EQ(p.error.empty(), NetworkPortsBuiltIn()) << good << ": " << p.error;
    if (!NetworkPortsBuiltIn()) {
      // Not a refusal of the system's: the build's own.
      EXPECT_EQ(p.error.find("the system refused"), std::string::npos) << p.error;
    }
  }
}

// "--" ends the options: what follows is commands and their operands, whatever they look like.
TEST(Options, DoubleDashEndsTheOptions) {
  // Only the first -- ends the options; a later one is an ordinary word, so read -- writes to a
  // file of that name. read also accepts -, which program, verify and info refuse. In the
  // literals, \x01 ends before o and before - because neither is a hex digit; a letter from a to f
  // there would be drawn into the escape.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> paths;  // of the steps, in order
    std::string error;               // a part of it, or "" for none
  } cases[] = {
      {{"--port", "sim", "--", "program", "x.hex"}, {"x.hex"}, ""},
      {{"--port", "sim", "--", "read", "-b.hex", "verify", "--no-verify"},
       {"-b.hex", "--no-verify"},
       ""},
      {{"--port", "sim", "program", "--", "--erase"}, {"--erase"}, ""},
      {{"--port", "sim", "read", "-", "--", "read", "--"}, {"-", "--"}, ""},
      {{"--port", "sim", "read", "\x01odd", "--", "read", "\x01-odd"}, {"\x01odd", "\x01-odd"}, ""},
      {{"--port", "sim", "--", "vector", "--trace"}, {}, "unknown command '--trace'"},
      {{"--port", "sim", "--", "--help"}, {}, "unknown command '--help'"},
      {{"--", "--port", "sim", "vector"}, {}, "unknown command '--port'"},
      {{"--port", "sim", "--", "erase", "-1"}, {}, "erase: '-1' is not a list of blocks"},
  };
  for (const auto& c : cases) {
    const ParsedArguments p = ParseArguments(c.args);
    const std::string shown = testing::PrintToString(c.args);
    if (!c.error.empty()) {
      EXPECT_NE(p.error.find(c.error), std::string::npos) << shown << "\nerror: " << p.error;
      // After -- even --help is just a word. It has to fail as an unknown command without also
      // switching the help on.
      EXPECT_FALSE(p.options.help) << shown;
      continue;
    }
    ASSERT_EQ(p.error, "") << shown;
    std::vector<std::string> paths;
    for (const Step& step : p.options.steps) {
      if (step.kind != StepKind::kVector) paths.push_back(step.path);
    }
    EXPECT_EQ(paths, c.paths) << shown;
    // Some file names in the table are spelled --no-verify and --erase. These two checks make sure
    // that such a word, once taken as a file, does not act as the option too.
    EXPECT_TRUE(p.options.verifyAfter) << shown;
    EXPECT_FALSE(p.options.eraseFirst) << shown;
  }
}

TEST(Options, UsageDocumentsEveryExitStatus) {
  const std::string usage = Usage();
  // The number, two spaces and the start of the text are matched as one string, so changing the
  // column spacing in the usage text fails this test as well.
  for (const char* line :
       {"0  success", "1  usage error", "2  connect failure", "3  a command failed",
        "4  verify mismatch", "5  monitor: the target did not print"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

TEST(Board, ReadOutputsOfSeveralBoardsGetTheBoardNumber) {
  EXPECT_EQ(OutputPath("out.hex", ""), "out.hex");
  // The suffix goes between the stem and the extension, so the file type stays recognisable; a
  // name without an extension gets it at the end.
  EXPECT_EQ(OutputPath("out.hex", "-2"), "out-2.hex");
  // In the system's own separators (a backslash on Windows).
  EXPECT_EQ(std::filesystem::path(OutputPath("dir/flash.bin", "-3")),
            std::filesystem::path("dir/flash-3.bin"));
  EXPECT_EQ(OutputPath("noext", "-1"), "noext-1");
}

TEST(Reporter, JsonLinesAreEscapedAndOnePerEvent) {
  std::ostringstream out, err;
  Reporter r(out, err, ProgressMode::kJson, {"sim"});
  // Holds what a JSON string must escape (quote, backslash, control characters) and what could
  // disturb a terminal: DEL, the C1 control U+009B and the right-to-left override U+202E. The Thai
  // letters are harmless but not ASCII.
  const std::string awkward = "a\"b\\c\r\n\x01\x7f\xc2\x9b \xe2\x80\xae ไทย";
  r.Note(1, awkward);
  // Has to come before the next event: parse accepts one JSON value and throws on anything after
  // it, so it works only while the stream holds this single line.
  EXPECT_EQ(nlohmann::json::parse(err.str())["text"], awkward);
  for (const char c : err.str()) {
    // Only printable ASCII and the line ends may appear raw, so the Thai text must go out escaped
    // too. Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they
    // are above 0x7F).
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "raw " << int(c) << " in " << err.str();
  }
  r.Begin(1, ops::Operation::kRead, 2048, "bytes", 0);
  // Makes 129 calls, from 0 to 2048 in steps of 16, which is more than the 101 whole percentages
  // from 0 to 100. A reporter that wrote a line for each call would exceed the bound below.
  for (std::uint64_t done = 0; done <= 2048; done += 16) r.Advance(1, done, 1000 * done);
  r.End(1, true, 3'000'000);
  r.Error(1, "bad \"thing\"");
  r.Result(1, "boot vector FC, status byte 00");
  std::istringstream lines(err.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.rfind("{\"event\":", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  // The terms stand for the note, the begin, the percentages 0 to 100, the end, and room for the
  // error and the result: 106 lines at most. One line for each Advance would give 129 for those
  // alone.
  EXPECT_LE(count, 1 + 1 + 101 + 1 + 2);  // a line a percent at most
  // Matches raw text, so the order of the keys is fixed as well. Board 1 is shown with the first
  // port name given to the constructor: boards count from 1.
  EXPECT_NE(
      err.str().find(
          "\"event\":\"end\",\"board\":1,\"port\":\"sim\",\"operation\":\"read\",\"ok\":true"),
      std::string::npos);
  EXPECT_NE(err.str().find("bad \\\"thing\\\""), std::string::npos);
  // Standard output carries the results alone, as JSON lines too.
  EXPECT_EQ(nlohmann::json::parse(out.str())["text"], "boot vector FC, status byte 00");
  // Parsing the whole of out also proves that it holds exactly one event; a note or progress line
  // written there would make parse throw.
  EXPECT_EQ(nlohmann::json::parse(out.str())["event"], "result");
}

TEST(Reporter, BarRedrawsInPlaceAndKeepsMessagesApart) {
  std::ostringstream out, err;
  Reporter r(out, err, ProgressMode::kBar, {"sim"});
  r.Begin(1, ops::Operation::kProgram, 100, "bytes", 0);
  // Times are in microseconds, as the final line shows: 2'000'000 at the end against 0 at the
  // beginning is printed as 2.0 s.
  r.Advance(1, 50, 1'000'000);
  r.Note(1, "a note");
  r.Advance(1, 100, 2'000'000);
  r.End(1, true, 2'000'000);
  const std::string text = err.str();
  // The carriage return goes back to the first column and ESC [K clears to the end of the line, so
  // a shorter text leaves nothing of the longer one behind.
  EXPECT_NE(text.find("\r\x1b[K"), std::string::npos);
  EXPECT_NE(text.find(" 50%"), std::string::npos);
  // The bar is cleared before the note is written, and the note ends its own line. The next
  // Advance can then draw a new bar below without overwriting the message.
  EXPECT_NE(text.find("\r\x1b[Ka note\n"), std::string::npos);
  EXPECT_NE(text.find("100%"), std::string::npos);
  // The rate is the total over the elapsed time: 100 bytes / 2.0 s = 50 B/s.
  EXPECT_NE(text.find("program done: 100 bytes in 2.0 s (50 B/s)"), std::string::npos);
}

// Two names that differ show differently, and nothing in a name can move the terminal's cursor,
// change its colours or reorder the line.
TEST(Reporter, PrintableNamesAreUnambiguousAndInert) {
  // Newline and tab get their short escapes, other unsafe characters one \xHH for each byte in
  // upper case. The test is the character, not the byte: valid UTF-8 letters pass unchanged, while
  // U+009B, U+202E and U+2066 are valid too and are still escaped. 0xFF can never occur in UTF-8.
  const struct {
    std::string_view name;
    std::string_view shown;
  } cases[] = {
      {"plain-ñame ไทย.hex", "plain-ñame ไทย.hex"},
      {"a\nb.hex", "a\\nb.hex"},
      {"tab\there", "tab\\there"},
      {"esc\x1b[31m", "esc\\x1B[31m"},
      {"c1 \xc2\x9b", "c1 \\xC2\\x9B"},
      {"bad \xff", "bad \\xFF"},
      {"rlo \xe2\x80\xae.hex", "rlo \\xE2\\x80\\xAE.hex"},
      {"isolate \xe2\x81\xa6", "isolate \\xE2\\x81\\xA6"},
#ifndef _WIN32
      {"back\\nslash", "back\\\\nslash"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.name), c.shown) << c.name;
#ifndef _WIN32
  // If backslashes were not doubled, a name with a real backslash and n would look just like one
  // with a newline. The check is left out on Windows, where the backslash separates directories.
  EXPECT_NE(Printable("a\\nb"), Printable("a\nb"));
#endif
}

// program, verify and info take every word up to the next command as a file; a file named like a
// command comes first, or as ./NAME.
TEST(Options, FilesRunToTheNextCommand) {
  // --erase in the middle of the files sets its flag without ending the list, and ./verify is a
  // file because only the bare word is a command. read takes a single file, so the verify after
  // out starts a new step.
  ParsedArguments p = Parse({"-p", "sim", "program", "read", "b.s19", "--erase", "c.bin@F000",
                             "./verify", "verify", "a.hex", "read", "out", "verify", "x", "y"});
  ASSERT_EQ(p.error, "");
  const auto& s = p.options.steps;
  ASSERT_EQ(s.size(), 4u);
  // c.bin@F000 stays in one piece here; the parser does not split off the part after the @.
  EXPECT_EQ(s[0].files, (std::vector<std::string>{"read", "b.s19", "c.bin@F000", "./verify"}));
  // path repeats the first entry of files, so code that looks only at path sees just that one.
  EXPECT_EQ(s[0].path, "read");
  EXPECT_EQ(s[1].files, std::vector<std::string>{"a.hex"});
  EXPECT_EQ(s[2].path, "out");
  EXPECT_EQ(s[3].files, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(p.options.eraseFirst);

  // info refuses - as program and verify do, even in the middle of its list. From here on s refers
  // to the steps of the new p.
  p = Parse({"--format", "srec", "info", "a", "-", "b"});
  EXPECT_EQ(p.error,
            "info: - would be standard input, which is not read: name the file (./- for a "
            "file named -)");
  p = Parse({"--format", "srec", "info", "a", "b"});  // no port needed
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.format, FileFormat::kSrecord);
  // The format names are matched literally: srec is the one for S-records, and s19 is refused
  // although files often end in it.
  EXPECT_EQ(Parse({"--format", "s19", "info", "a"}).error,
            "--format: 's19' is not hex, srec or bin");
  // Whole messages are compared from here on, not parts, so any change to their wording has to be
  // made here too.
  EXPECT_EQ(Parse({"-p", "sim", "info", "a", "program", "a"}).error,
            "info reads files without a port and stands alone: give it a command line of its own");
  EXPECT_EQ(Parse({"program", "a"}).error,
            "no port given: use --port DEVICE (or --port sim for the simulated chip)");
}

}  // namespace
}  // namespace tarvisp::cli
