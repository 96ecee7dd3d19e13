// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli on a production line, end to end on the in-process simulated chip: a number per
// board, fixed bytes, the station log.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/digest.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/cli/cli_run.h"
#include "tests/support/temp_dir.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// The simulated chips live in this process and are found by port name, so a test can run the
// command line on sim:a and then look into the same chip, or run again on what the first run left
// there.
class ProductionTest : public ::testing::Test {
 protected:
  // Chips outlast a single run, so they are dropped before and after each test; otherwise flash
  // contents and records from one test would show up in the next.
  void SetUp() override { sim::ForgetSimulatedChips(); }
  void TearDown() override { sim::ForgetSimulatedChips(); }

  CliRun Run(const std::vector<std::string>& args) { return RunCaptured(args); }
  std::string Path(const std::string& name) const { return (temp_ / name).string(); }
  // Replaces a file that is already there. The stream is a temporary, closed at the end of its
  // statement, so the text is on disk before the path is handed to a run. Binary mode keeps line
  // ends as written, which the exact comparisons of the counter need.
  std::string File(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }
  // A file that cannot be opened reads as empty text, not as an error.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string Sample() { return std::string(TARVISP_TEST_DATA) + "/sample.hex"; }
  // Copies the bytes from address up to, but not including, address + length. There is no bounds
  // check: the range has to lie inside the chip's flash.
  static Bytes FlashAt(const std::string& port, std::size_t address, std::size_t length) {
    const auto flash = sim::SimulatedChip(port).Flash();
    return Bytes(flash.begin() + static_cast<std::ptrdiff_t>(address),
                 flash.begin() + static_cast<std::ptrdiff_t>(address + length));
  }
  // A line that is cut off or not JSON makes parse throw, so reading the log also checks that each
  // line was written whole.
  static std::vector<Json> LogLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  static bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  // gtest builds a new fixture for every test, so each has its own folder and no counter or log
  // passes from one to another.
  tarvisp::testing::TempDir temp_{"production"};
};

TEST_F(ProductionTest, EachBoardOfAGangGetsTheNextNumberInTheOrderOfThePorts) {
  const std::string counter = File("next", "1000\n");
  // The number takes four bytes from F000H, high byte first, and the patch two bytes from F010H.
  // The verify has to pass although the chip then holds both besides the file's own data.
  const CliRun r = Run({"--port", "sim:a", "--port", "sim:b", "--port", "sim:c", "--serial",
                        "F000:4:be", "--serial-file", counter, "--patch", "F010=CAFE", "program",
                        Sample(), "verify", Sample()});
  ASSERT_EQ(r.code, 0) << r;
  const char* ports[] = {"sim:a", "sim:b", "sim:c"};
  for (std::uint8_t i = 0; i < 3; ++i) {
    // 1000 is 03E8H, so the boards end in E8, E9 and EA, in the order of the --port options.
    EXPECT_EQ(FlashAt(ports[i], 0xF000, 4), (Bytes{0x00, 0x00, 0x03, std::uint8_t(0xE8 + i)}))
        << ports[i];
    EXPECT_EQ(FlashAt(ports[i], 0xF010, 2), (Bytes{0xCA, 0xFE})) << ports[i];
  }
  // The file holds the next number to give out, not the last one used: 1000 plus three boards is
  // 1003.
  EXPECT_EQ(Slurp(counter), "1003\n");
  EXPECT_TRUE(Contains(r.out, "[2 sim:b] serial: 1001 written at F000H-F003H (be: 00 00 03 E9)"))
      << r;
  EXPECT_TRUE(Contains(r.out, "board 3 sim:c: serial 1002, ok")) << r;
  // The next run goes on from there.
  ASSERT_EQ(Run({"--port", "sim:a", "--serial", "F000:4:be", "--serial-file", counter, "--erase",
                 "program", Sample()})
                .code,
            0);
  // The counter stood at 1003, which is 03EBH. The chip still had 1000 at this address from the
  // first run, and --erase cleared it before the new number went in.
  EXPECT_EQ(FlashAt("sim:a", 0xF000, 4), (Bytes{0x00, 0x00, 0x03, 0xEB}));
  EXPECT_EQ(Slurp(counter), "1004\n");
}

TEST_F(ProductionTest, JsonSaysWhichNumberWentToWhichBoard) {
  // With --serial-start the first number comes from the command line and no counter file takes
  // part.
  const CliRun r = Run({"--progress", "json", "--port", "sim:a", "--port", "sim:b", "--serial",
                        "F000:6:ascii", "--serial-start", "41", "program", Sample()});
  ASSERT_EQ(r.code, 0) << r;
  // The ascii form fills the field with leading zeros: the second board's 42 becomes 000042 in six
  // bytes.
  EXPECT_EQ(FlashAt("sim:b", 0xF000, 6), (Bytes{'0', '0', '0', '0', '4', '2'}));
  std::vector<Json> serials, summaries;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    // Each line of standard output has to be JSON in this mode; a stray line of plain text would
    // throw here.
    const Json event = Json::parse(line);
    if (event["event"] == "serial") serials.push_back(event);
    if (event["event"] == "summary") summaries.push_back(event);
  }
  ASSERT_EQ(serials.size(), 2u) << r;
  // Boards are counted from 1, so the event at index 1 is board 2. The serial is a JSON number,
  // the address hexadecimal text.
  EXPECT_EQ(serials[1]["board"], 2);
  EXPECT_EQ(serials[1]["port"], "sim:b");
  EXPECT_EQ(serials[1]["serial"], 42);
  EXPECT_EQ(serials[1]["address"], "F000");
  ASSERT_EQ(summaries.size(), 2u) << r;
  EXPECT_EQ(summaries[0]["serial"], 41);
  EXPECT_EQ(summaries[1]["serial"], 42);
}

// Nothing is programmed and the counter stays where it was when a number or a patch cannot go in.
TEST_F(ProductionTest, WhatCannotGoIntoTheImageStopsTheRunBeforeAnyBoard) {
  // sample.hex sets 0000H-0002H to 02 00 30.
  struct Case {
    // COUNTER, BAD and MISSING stand for paths in the test's folder and are replaced when the
    // arguments are built. Empty words mark a row that has to succeed.
    std::vector<std::string> options;
    const char* words;
  };
  // Bytes that equal the image are no conflict, so the message names the first one that differs.
  // The number 7 in two bytes is 00 07: 0001H already holds 00, while 0002H would go from 30 to
  // 07. In the same way 02 fits at 0000H and 01 does not at 0001H. The range is checked for the
  // whole gang: four boards from 7 reach 10, which needs a second digit.
  const std::vector<Case> cases = {
      {{"--serial", "0001:2:be", "--serial-file", "COUNTER"},
       "the serial number 7 at 0001H-0002H would change 0002H from 30, which"},
      {{"--serial", "F000:1", "--serial-file", "COUNTER", "--port", "sim:2"}, ""},
      {{"--serial", "F000:1:ascii", "--serial-file", "COUNTER", "--port", "sim:2", "--port",
        "sim:3", "--port", "sim:4"},
       "the serial number 7 to 10 does not fit --serial's 1 digit (ascii; at most 9)"},
      {{"--serial", "F000:1", "--serial-file", "BAD"}, "does not hold a serial number"},
      {{"--serial", "F000:1", "--serial-file", "MISSING"}, "does not exist"},
      {{"--patch", "0000=0201"}, "--patch 02 01 at 0000H-0001H would change 0001H from 00"},
      {{"--patch", "F000=01", "--serial", "F000:1", "--serial-file", "COUNTER"},
       "would change F000H from 01 (by --patch) to 07"},
  };
  for (const Case& c : cases) {
    // The row that succeeds leaves records on the chip and moves the counter, so both are set back
    // before each row; without that the rows after it would fail.
    sim::ForgetSimulatedChips();
    const std::string counter = File("counter", "7\n");
    File("bad", "seven\n");
    std::vector<std::string> args = {"--port", "sim"};
    for (const std::string& option : c.options) {
      args.push_back(option == "COUNTER"   ? counter
                     : option == "BAD"     ? Path("bad")
                     : option == "MISSING" ? Path("missing")
                                           : option);
    }
    args.insert(args.end(), {"program", Sample()});
    const CliRun r = Run(args);
    if (std::string(c.words).empty()) {
      // F000:1 holds 7 and 8: a gang of two that fits.
      EXPECT_EQ(r.code, 0) << r;
      // Two boards, sim and sim:2, took 7 and 8.
      EXPECT_EQ(Slurp(counter), "9\n");
      continue;
    }
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(Contains(r.err, c.words)) << c.words << "\n" << r;
    EXPECT_TRUE(sim::SimulatedChip("sim").Records().empty()) << r;
    // A refused run gives its numbers back, or rather never takes them, so no number is lost to a
    // mistake in the options.
    EXPECT_EQ(Slurp(counter), "7\n") << r;
  }
}

TEST_F(ProductionTest, OptionsThatDoNotGoTogetherAreUsageErrors) {
  const std::string counter = File("counter", "1\n");
  // --serial needs one source for its numbers, a start or a file but not both, and a command that
  // programs. Two rows lie one past a limit: 18446744073709551616 is 2 to the 64th, too large for
  // an unsigned 64-bit number, and 65536 does not fit the two bytes of F000:2, which end at 65535.
  const std::vector<std::vector<std::string>> cases = {
      {"--serial", "F000:4", "program", Sample()},
      {"--serial", "F000:4", "--serial-start", "1", "--serial-file", counter, "program", Sample()},
      {"--serial-start", "1", "program", Sample()},
      {"--serial", "F000:4", "--serial-start", "1", "verify", Sample()},
      {"--patch", "F000=01", "vector"},
      {"--serial", "F000:4", "--serial-start", "-1", "program", Sample()},
      {"--serial", "F000:4", "--serial-start", "18446744073709551616", "program", Sample()},
      {"--serial", "F000:2", "--serial-start", "65536", "program", Sample()},
      {"--log", "-", "program", Sample()},
  };
  for (const auto& options : cases) {
    // A valid port is always given, so a missing port cannot be the reason for the refusal.
    std::vector<std::string> args = {"--port", "sim"};
    args.insert(args.end(), options.begin(), options.end());
    const CliRun r = Run(args);
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(sim::SimulatedChip("sim").Records().empty()) << r;
  }
  EXPECT_EQ(Slurp(counter), "1\n");
}

#ifndef _WIN32
// A run that a signal ends while it works on a board still leaves the board's line, with the
// number it was given and the signal's exit status.
TEST_F(ProductionTest, ABoardOfARunEndedByASignalIsLogged) {
  const std::string log = Path("station.jsonl");
  // The signal ends the whole process, so the run happens in a child. The child's simulated chip
  // is lost with it, which leaves the parent only the log and the wait status to judge by.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not go back into gtest. Should the signal fail to end it, _exit does so without
  // running the fixture's destructors, and the status check below then fails.
  if (child == 0) {
    // The outside reset's shell ends tarvisp-cli as a kill would, while it connects.
    Run({"--port", "sim:ended", "--log", log, "--serial", "F000:2", "--serial-start", "41",
         "--reset-command", "kill -TERM $PPID", "program", Sample()});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The process has to die of the signal itself. An ordinary exit with 143 would not pass,
  // although 143, which is 128 + 15, is what the log records.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::vector<Json> lines = LogLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["exit"], 128 + SIGTERM);
  EXPECT_EQ(lines[0]["serial"], 41);
  EXPECT_EQ(lines[0]["port"], "sim:ended");
  ASSERT_EQ(lines[0]["commands"].size(), 1u);
  EXPECT_EQ(lines[0]["commands"][0]["result"], "interrupted");
}
#endif

TEST_F(ProductionTest, TheLogKeepsALinePerBoardPerRun) {
  const std::string log = Path("station.jsonl");
  const std::string counter = File("counter", "20\n");
  // The counter starts at 20, so sim:a is given 20 and sim:b 21.
  CliRun r = Run({"--port", "sim:a", "--port", "sim:b", "--log", log, "--serial", "F000:2",
                  "--serial-file", counter, "--erase", "program", Sample(), "vector"});
  ASSERT_EQ(r.code, 0) << r;
  // A second run with a failing verify: the chip holds other data at one of the file's addresses.
  sim::SimulatedChip("sim:a").LoadFlash(Bytes{0x12}, 0x0040);
  r = Run({"--port", "sim:a", "--log", log, "verify", Sample(), "run"});
  ASSERT_EQ(r.code, 4) << r;

  const std::vector<Json> lines = LogLines(log);
  // Two boards in the first run and one in the second: the later run adds to the log and does not
  // replace it.
  ASSERT_EQ(lines.size(), 3u);
  // Both texts returned by Slurp are temporaries that live until the end of this statement, so the
  // span is valid while the digest is taken. A span kept in a variable of its own would point at
  // freed memory.
  const std::string sha = Digest(std::span<const std::uint8_t>(
                                     reinterpret_cast<const std::uint8_t*>(Slurp(Sample()).data()),
                                     Slurp(Sample()).size()))
                              .sha256Hex();
  // The lines of a gang may come in either order, so the ports are gathered in a set and the
  // expected serial number is picked by the line's port.
  std::set<std::string> ports;
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& line = lines[i];
    ports.insert(line["port"].get<std::string>());
    EXPECT_TRUE(Contains(line["time"], "T")) << line;
    EXPECT_EQ(line["version"], TARVISP_VERSION);
    EXPECT_TRUE(line["host"].is_string());
    EXPECT_EQ(line["files"], (Json::array({{{"name", Sample()}, {"sha256", sha}}})));
    EXPECT_EQ(line["serial"], line["port"] == "sim:a" ? 20 : 21) << line;
    ASSERT_EQ(line["commands"].size(), 2u);
    EXPECT_EQ(line["commands"][0]["command"], "program");
    EXPECT_EQ(line["commands"][0]["result"], "ok");
    EXPECT_TRUE(Contains(line["commands"][0]["results"].dump(), "Program Flash OK"));
    EXPECT_TRUE(Contains(line["commands"][1]["results"][0], "boot vector"));
    EXPECT_TRUE(line["mismatch"].is_null());
    EXPECT_GT(line["seconds"].get<double>(), 0);
    EXPECT_EQ(line["exit"], 0);
  }
  EXPECT_EQ(ports, (std::set<std::string>{"sim:a", "sim:b"}));
  const Json& failed = lines[2];
  EXPECT_TRUE(failed["serial"].is_null());
  EXPECT_EQ(failed["commands"][0]["result"], "failed");
  EXPECT_EQ(failed["commands"][0]["exit"], 4);
  EXPECT_TRUE(Contains(failed["commands"][0]["error"], "0040H")) << failed;
  // Commands after a failed one stay in the log, marked as not run. The whole object is compared,
  // so such an entry has no exit or error field. The extra parentheses keep the macro from
  // splitting its argument at the commas inside the braces.
  EXPECT_EQ(failed["commands"][1], (Json{{"command", "run"}, {"result", "not run"}}));
  EXPECT_EQ(failed["mismatch"]["address"], "0040");
  EXPECT_EQ(failed["mismatch"]["chip"], "12");
  EXPECT_EQ(failed["exit"], 4);
}

#ifndef _WIN32
// A log that cannot be written stops the run before any board is touched, and takes no number.
TEST_F(ProductionTest, ALogThatCannotBeWrittenStopsTheRunBeforeAnyBoard) {
  const std::string counter = File("counter", "5\n");
  const std::string fifo = Path("fifo");
  // Opening a named pipe for writing normally waits for a reader, and there is none here, so a run
  // that simply opened its log would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = File("target", "");
  const std::string link = Path("link");
  // The link leads to an ordinary file that can be written, so the link itself is the only ground
  // for refusal.
  fs::create_symlink(target, link);
  const std::string theirs = File("theirs", "");
  // Giving a file to another user takes root rights, so this case joins the table only when the
  // test runs as root and chown succeeds.
  const bool otherUser = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;
  // The last two rows name files the run itself uses: a log line written there would spoil the
  // firmware file or the counter.
  std::vector<std::pair<std::string, std::string>> cases = {
      {Path("no-folder/station.jsonl"), "does not exist"},
      {fifo, "is a named pipe"},
      {link, "is a symbolic link"},
      {Sample(), "a file the run programs or verifies"},
      {counter, "the serial counter"},
  };
  if (otherUser) cases.emplace_back(theirs, "belongs to another user");
  for (const auto& [log, words] : cases) {
    const CliRun r = Run({"--port", "sim", "--log", log, "--serial", "F000:1", "--serial-file",
                          counter, "program", Sample()});
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(Contains(r.err, words)) << words << "\n" << r;
    // Not attached says more than an empty record list: the run stopped before it connected, not
    // just before it programmed.
    EXPECT_FALSE(sim::SimulatedChip("sim").Attached()) << r;
    EXPECT_TRUE(sim::SimulatedChip("sim").Records().empty()) << r;
  }
  EXPECT_EQ(Slurp(counter), "5\n");
  // Nothing was written through the link to the file behind it.
  EXPECT_EQ(Slurp(target), "");
  // Intel HEX records begin with a colon, so this shows that the sample was not emptied or
  // overwritten from its start.
  EXPECT_EQ(Slurp(Sample()).substr(0, 1), ":");
}
#endif

}  // namespace
}  // namespace tarvisp::cli
