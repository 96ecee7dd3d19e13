// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli's monitor end to end, in-process on the simulated chip. The monitor keeps the
// simulated time in step with the real one, so these run on the real clock: bounds are wide and
// only the missed expectation waits its (short) --monitor-seconds out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "cli/cli.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "sim/program_runner.h"
#include "tests/support/temp_dir.h"

namespace tarvisp::cli {
namespace {

using Seconds = std::chrono::duration<double>;

// Run fills this by position, so the order of the fields must match its return statement.
struct CliRun {
  int code;
  std::string out;
  std::string err;
  double seconds;  // real time it took
};

// Lets a failed assertion that ends in `<< r` show the exit code, the time and both streams.
std::ostream& operator<<(std::ostream& os, const CliRun& r) {
  return os << "exit " << r.code << " after " << r.seconds << " s\n--- stdout\n"
            << r.out << "--- stderr\n"
            << r.err;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Serves both as the default greeting and as the text that output and log are compared with, so
// its CR LF counts.
constexpr char kGreeting[] = "Hello from Tarvisp\r\n";

class MonitorCliTest : public ::testing::Test {
 protected:
  // Simulated chips are found by port name and last from one Run to the next, which
  // AMonitorAloneChangesNoModemLine relies on. They are therefore dropped before and after a test,
  // so that none inherits another's flash or program.
  void SetUp() override {
    sim::ForgetSimulatedChips();
    sim::InstallSimulatedPorts();
  }
  void TearDown() override { sim::ForgetSimulatedChips(); }

  // The chip behind `port` runs a scripted program that greets with `greeting` and echoes.
  sim::ScriptedProgram* Scripted(const std::string& port, const std::string& greeting = kGreeting) {
    auto program = std::make_unique<sim::ScriptedProgram>(greeting, 9600);
    // Taken before the move, because `program` is null afterwards. The pointer owns nothing: it
    // may be used while the chip keeps this runner, not after ForgetSimulatedChips.
    sim::ScriptedProgram* p = program.get();
    sim::SimulatedChip(port).SetProgramRunner(std::move(program));
    return p;
  }

  CliRun Run(const std::vector<std::string>& args, CliEnvironment environment = {}) {
    std::ostringstream out, err;
    // The steady clock, because the tests put bounds on the elapsed time and a change of the
    // system's clock must not shift it.
    const auto start = std::chrono::steady_clock::now();
    const int code = RunCli(args, out, err, environment);
    return {code, out.str(), err.str(), Seconds(std::chrono::steady_clock::now() - start).count()};
  }

  // The program written, the status byte 00, the target run: the usual way into the monitor.
  std::vector<std::string> ProgramAndRun(std::vector<std::string> ports) {
    // Ends with "run", so that a caller can append "monitor" and its options. For {"sim", "sim:2"}
    // the list starts --port sim --port sim:2, and the steps after it are for both boards.
    std::vector<std::string> args;
    for (const std::string& port : ports) args.insert(args.end(), {"--port", port});
    args.insert(args.end(), {"--xtal", "11", "--erase", "program", Sample(), "status00", "run"});
    return args;
  }
  static std::string Sample() { return std::string(TARVISP_TEST_DATA) + "/sample.hex"; }

  tarvisp::testing::TempDir temp_{"monitor"};
};

// The trace lines that change a modem line, after the first line holding `from`.
int LineChangesAfter(const std::string& err, const std::string& from) {
  // Gives -1 when `from` is missing, so that a test expecting 0 changes fails instead of passing
  // on a trace that never got that far. The text kept begins at `from` itself: with "trace " the
  // first trace line is counted too, if it changes a line.
  const std::size_t start = err.find(from);
  if (start == std::string::npos) return -1;
  std::istringstream lines(err.substr(start));
  int changes = 0;
  for (std::string line; std::getline(lines, line);) {
    changes += std::regex_search(line, std::regex(R"(trace [0-9.]+ (DTR|RTS) )")) ? 1 : 0;
  }
  return changes;
}

TEST_F(MonitorCliTest, AfterRunTheGreetingMeetsTheExpectationWithoutAnotherReset) {
  sim::ScriptedProgram* program = Scripted("sim");
  const std::string log = (temp_.path() / "monitor.log").string();
  std::vector<std::string> args = ProgramAndRun({"sim"});
  args.insert(args.end(), {"monitor", "--expect", "from Tarvisp", "--monitor-seconds", "30",
                           "--monitor-log", log, "--trace", "--progress", "plain"});
  const CliRun r = Run(args);
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, kGreeting)) << r;
  // Well under the 30 s given as the bound, so passing means that the expectation ended the
  // monitor and not the timeout.
  EXPECT_LT(r.seconds, 20) << "it ends as soon as the text has come";
  EXPECT_TRUE(Contains(r.err, "monitor: sim at 9600 baud, waiting for 'from Tarvisp'")) << r;
  EXPECT_TRUE(Contains(r.err, "monitor ended (expectation met)")) << r;
  // Shows that the trace does record line changes; without this the 0 expected next could come
  // from an empty trace.
  EXPECT_GT(LineChangesAfter(r.err, "trace "), 0) << "run reset the target\n" << r;
  EXPECT_EQ(LineChangesAfter(r.err, "monitor: sim at"), 0) << r;
  EXPECT_EQ(program->Starts(), 1) << "no further reset reached the chip";
  // Binary, so that the CR LF arrives untranslated on any system. The whole file is compared: the
  // log holds what the target sent and nothing else.
  std::ifstream in(log, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kGreeting);
}

TEST_F(MonitorCliTest, AMissedExpectationIsExitFiveWithinItsBound) {
  Scripted("sim");
  std::vector<std::string> args = ProgramAndRun({"sim"});
  args.insert(args.end(), {"monitor", "--expect", "Goodbye", "--monitor-seconds", "1.5"});
  const CliRun r = Run(args);
  // Status 5 is kept for a target that did not print the text, apart from the 1 of a usage error.
  EXPECT_EQ(r.code, 5) << r;
  EXPECT_TRUE(Contains(r.err, "the target did not print 'Goodbye' within 1.5 s")) << r;
  EXPECT_TRUE(Contains(r.out, kGreeting)) << "what came is shown all the same\n" << r;
  // A little under the 1.5 s asked for, to leave room for rounding between the clocks; simulated
  // time running ahead of the real one would end far sooner.
  EXPECT_GE(r.seconds, 1.4) << "seconds the user waits, not simulated ones";
  EXPECT_LT(r.seconds, 15) << r;

  // Without an expectation the bound ends it well.
  const CliRun plain = Run({"--port", "sim", "monitor", "--monitor-seconds", "0.5"});
  EXPECT_EQ(plain.code, 0) << plain;
}

// A monitor alone on a board whose program runs: the open puts the lines into the run state at
// once, nothing else changes them, and the program goes on (its reset needs a held pulse).
TEST_F(MonitorCliTest, AMonitorAloneChangesNoModemLine) {
  sim::ScriptedProgram* program = Scripted("sim");
  sim::SimulatedChip("sim").Settings().resetMinUs = 50'000;
  ASSERT_EQ(Run(ProgramAndRun({"sim"})).code, 0);
  // Pins the count before the monitor runs, so that the same 1 at the end proves that opening the
  // port started nothing anew.
  ASSERT_EQ(program->Starts(), 1);
  const CliRun r = Run(
      {"--port", "sim", "--trace", "--progress", "plain", "monitor", "--monitor-seconds", "0.5"});
  EXPECT_EQ(r.code, 0) << r;
  // Also fails when no "monitor:" line was printed, since the helper then returns -1.
  EXPECT_EQ(LineChangesAfter(r.err, "monitor:"), 0) << r;
  // Searches the whole trace, including what comes before the monitor's first line, where the port
  // is opened.
  EXPECT_FALSE(std::regex_search(r.err, std::regex(R"(trace [0-9.]+ (DTR|RTS) )"))) << r;
  EXPECT_EQ(program->Starts(), 1);
  EXPECT_EQ(sim::SimulatedChip("sim").Mode(), sim::ChipMode::kUserProgram);
}

TEST_F(MonitorCliTest, AGangIsWatchedAtOnceLinePrefixedAndEveryBoardMustMeetTheExpectation) {
  Scripted("sim");
  Scripted("sim:2");
  std::vector<std::string> args = ProgramAndRun({"sim", "sim:2"});
  args.insert(args.end(), {"monitor", "--expect", "Tarvisp", "--monitor-seconds", "30"});
  CliRun r = Run(args);
  ASSERT_EQ(r.code, 0) << r;
  // The prefix is the board's number, counted from 1 in the order of the --port options, and then
  // its port.
  EXPECT_TRUE(Contains(r.out, "[1 sim] Hello from Tarvisp\r\n")) << r;
  EXPECT_TRUE(Contains(r.out, "[2 sim:2] Hello from Tarvisp\r\n")) << r;

  // Board 2's program says something else: it alone misses, and the summary names it.
  sim::ForgetSimulatedChips();
  // Both boards need a new script, as the chips that held the first ones are gone.
  Scripted("sim");
  Scripted("sim:2", "Segmentation fault\r\n");
  args = ProgramAndRun({"sim", "sim:2"});
  args.insert(args.end(),
              {"monitor", "--expect", "Tarvisp", "--monitor-seconds", "1", "--progress", "json"});
  r = Run(args);
  EXPECT_EQ(r.code, 5) << r;
  std::vector<nlohmann::json> expects, outputs, ends;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    // The parse throws on a line that is not JSON, which fails the test; so a plain message
    // slipping into standard error is caught here.
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j["event"] == "expect") expects.push_back(j);
    if (j["event"] == "monitor-end") ends.push_back(j);
    if (j["event"] == "monitor") {
      EXPECT_EQ(j["baud"], 9600) << line;
    }
  }
  std::istringstream out(r.out);
  // Stays empty if board 2 gets no summary, and the check at the end then fails.
  std::string summary2;
  for (std::string line; std::getline(out, line);) {
    const nlohmann::json j = nlohmann::json::parse(line);  // stdout stays JSON throughout
    if (j["event"] == "output") outputs.push_back(j);
    if (j["event"] == "summary" && j["board"] == 2) summary2 = j["outcome"];
  }
  ASSERT_EQ(expects.size(), 2u) << r;
  ASSERT_EQ(ends.size(), 2u) << r;
  for (const nlohmann::json& e : expects) {
    // Compares two truth values: board 1 must have met the expectation and board 2 must not have.
    EXPECT_EQ(e["met"], e["board"] == 1) << e;
    EXPECT_EQ(e["text"], "Tarvisp") << e;
  }
  // Two events for two boards: a greeting comes as one piece with its CR LF, not split over
  // several events.
  ASSERT_EQ(outputs.size(), 2u) << r;
  for (const nlohmann::json& o : outputs) {
    EXPECT_EQ(o["text"], o["board"] == 1 ? kGreeting : "Segmentation fault\r\n") << o;
  }
  EXPECT_TRUE(Contains(summary2, "did not print 'Tarvisp' within 1 s")) << r;
}

TEST_F(MonitorCliTest, AnyRateTheLineTakesButNoOutputThatCannotBeShared) {
  Scripted("sim");
  CliRun r = Run(
      {"--port", "sim", "run", "monitor", "--monitor-baud", "250000", "--monitor-seconds", "0.2"});
  EXPECT_EQ(r.code, 0) << "the simulated line takes any rate\n" << r;
  r = Run({"--port", "sim", "read", "-", "monitor"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "standard output")) << r;
  r = Run({"--port", "sim", "monitor", "--monitor-log", temp_.path().string()});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "--monitor-log: " + temp_.path().string() + " is a directory")) << r;
}

#ifndef _WIN32
// The log follows the rule of a read's OUT and is none of the run's own files however it is
// named: refused before anything is touched, every file as it was.
TEST_F(MonitorCliTest, ALogThatWouldWriteOverTheRunsOwnFilesIsRefusedFirst) {
  namespace fs = std::filesystem;
  const fs::path dir = temp_.path();
  const std::string fw = (dir / "fw.hex").string();
  fs::copy_file(Sample(), fw);
  fs::create_symlink(fw, dir / "fw.lnk");
  fs::create_hard_link(fw, dir / "fw.hard");
  fs::create_directory(dir / "sub");
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string pts = ::ptsname(master);
  fs::create_symlink(pts, dir / "board");
  const struct {
    std::vector<std::string> args;  // before the monitor
    std::string log;
    std::string said;
  } cases[] = {
      {{"--port", "sim", "program", fw, "run"}, fw, fw + " is the file program reads; "},
      {{"--port", "sim", "program", fw, "run"}, (dir / "fw.lnk").string(),
       "fw.lnk is " + fw + ", the file program reads; "},
      {{"--port", "sim", "verify", fw, "run"}, (dir / "fw.hard").string(),
       "fw.hard is " + fw + ", the file verify reads; "},
      {{"--port", "sim", "read", (dir / "back.hex").string()}, (dir / "sub/../back.hex").string(),
       "back.hex is " + (dir / "back.hex").string() + ", the file read writes; "},
      {{"--port", "sim", "--port", "sim:2", "read", (dir / "gang.hex").string()},
       (dir / "gang-2.hex").string(), "gang-2.hex is the file read writes; "},
      {{"--port", pts}, (dir / "board").string(),
       "board is " + pts + ", the port the monitor watches; "},
      {{"--port", "sim"}, "-", "--monitor-log: - is this run's standard output; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    sim::ForgetSimulatedChips();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"monitor", "--monitor-seconds", "0.2", "--monitor-log", c.log});
    const CliRun r = Run(args);
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(Contains(r.err, c.said)) << r;
    EXPECT_TRUE(Contains(r.err, "the log would write over it\n")) << r;
    EXPECT_FALSE(sim::SimulatedChip("sim").Attached()) << "refused before the port is touched";
    EXPECT_TRUE(sim::SimulatedChip("sim").Records().empty()) << r;
    std::ifstream in(fw, std::ios::binary);
    std::ifstream sample(Sample(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              std::string(std::istreambuf_iterator<char>(sample), {}));
    EXPECT_FALSE(fs::exists(dir / "back.hex"));
  }
  ::close(master);

  // In a folder that everyone writes into, another user's link is not followed.
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path planted = shared / "evil.log";
  fs::create_symlink(fw, planted);
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == kNobody || ::lchown(planted.c_str(), kNobody, kNobody) != 0) {
    GTEST_SKIP() << "needs to make a link owned by another user";
  }
  sim::ForgetSimulatedChips();
  const CliRun r =
      Run({"--port", "sim", "monitor", "--monitor-seconds", "0.2", "--monitor-log", planted});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "--monitor-log: cannot write " + planted.string() + ": " +
                                  planted.string() +
                                  " belongs to another user in a directory everyone may write into"))
      << r;
  EXPECT_FALSE(sim::SimulatedChip("sim").Attached());
  EXPECT_EQ(fs::file_size(fw), fs::file_size(Sample()));
}

// The log is made when the monitor starts: a run that fails before leaves the old file as it was.
TEST_F(MonitorCliTest, TheLogIsMadeWhenTheMonitorStarts) {
  const std::string log = (temp_.path() / "monitor.log").string();
  std::ofstream(log) << "the last run's log";
  const CliRun failed = Run({"--port", (temp_.path() / "no-such-port").string(), "program",
                             Sample(), "run", "monitor", "--monitor-log", log});
  EXPECT_EQ(failed.code, 2) << failed;
  std::ifstream kept(log, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the last run's log");

  Scripted("sim");
  std::vector<std::string> args = ProgramAndRun({"sim"});
  args.insert(args.end(),
              {"monitor", "--expect", "Tarvisp", "--monitor-seconds", "30", "--monitor-log", log});
  const CliRun r = Run(args);
  ASSERT_EQ(r.code, 0) << r;
  std::ifstream made(log, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), kGreeting);
}

#endif

// Where standard output and standard error are one (a terminal, 2>&1), the monitor's last words
// stand on a line of their own: after a line the target left unfinished, and no blank line after
// one it ended. Apart, standard error gets no line of the target's.
TEST_F(MonitorCliTest, TheLastWordsStandOnALineOfTheirOwn) {
  for (const std::string greeting : {"Hello", "Hello\r\n", "Hello\r"}) {
    SCOPED_TRACE(greeting);
    sim::ForgetSimulatedChips();
    Scripted("sim", greeting);
    std::vector<std::string> args = ProgramAndRun({"sim"});
    args.insert(args.end(), {"monitor", "--expect", "Hello", "--monitor-seconds", "30",
                             "--progress", "plain"});
    std::ostringstream both;
    ASSERT_EQ(RunCli(args, both, both, {}), 0) << both.str();
    const std::string text = both.str();
    const std::string ended = greeting.back() == '\n' ? greeting : greeting + "\n";
    EXPECT_TRUE(Contains(text, ended + "monitor: 'Hello' arrived after")) << text;
    EXPECT_FALSE(Contains(text, "\n\n")) << text;

    sim::ForgetSimulatedChips();
    Scripted("sim", greeting);
    const CliRun apart = Run(args);
    EXPECT_EQ(apart.out.substr(apart.out.find("run: target reset into its program\n") + 35),
              greeting)
        << apart;
    EXPECT_FALSE(Contains(apart.err, "\n\n")) << apart;
  }
}

#ifndef _WIN32
// Standard input as a terminal: the test's pseudo-terminal, put in place of fd 0 for one run.
class TypedInputTest : public MonitorCliTest {
 protected:
  void SetUp() override {
    MonitorCliTest::SetUp();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
    savedStdin_ = ::dup(STDIN_FILENO);
    ::dup2(slave_, STDIN_FILENO);
  }
  void TearDown() override {
    if (savedStdin_ >= 0) {
      ::dup2(savedStdin_, STDIN_FILENO);
      ::close(savedStdin_);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    MonitorCliTest::TearDown();
  }
  // Runs tarvisp-cli while `keys` are typed every 200 ms, until it ends.
  CliRun Typing(const std::vector<std::string>& args, const std::string& keys) {
    std::atomic<bool> done{false};
    std::thread typist([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (::write(master_, keys.data(), keys.size()) < 0) break;
      }
    });
    CliEnvironment environment;
    environment.stdinIsTerminal = true;
    CliRun r = Run(args, environment);
    done = true;
    typist.join();
    return r;
  }
  // The terminal's mode is back as it was.
  void ExpectTerminalRestored() {
    termios after{};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
  }

  int master_ = -1;
  int slave_ = -1;
  int savedStdin_ = -1;
  termios before_{};
};

TEST_F(TypedInputTest, WhatIsTypedReachesTheTargetAndComesBackEchoed) {
  Scripted("sim");
  std::vector<std::string> args = ProgramAndRun({"sim"});
  args.insert(args.end(), {"monitor", "--expect", "ping", "--monitor-seconds", "30"});
  const CliRun r = Typing(args, "ping");
  EXPECT_EQ(r.code, 0) << r;
  // The greeting does not contain "ping", so it can come only from the target's echo; the
  // terminal's own echo would go to the master side and not into r.out.
  EXPECT_TRUE(Contains(r.out, std::string(kGreeting) + "ping")) << r;
  EXPECT_TRUE(Contains(r.err, "Ctrl-] ends")) << r;
  ExpectTerminalRestored();
}

TEST_F(TypedInputTest, CtrlRightBracketEndsTheMonitor) {
  Scripted("sim");
  // 0x1D is what a terminal sends for Ctrl-]: the code of ], 0x5D, with its upper three bits
  // cleared.
  const CliRun r =
      Typing({"--port", "sim", "monitor", "--monitor-seconds", "30"}, std::string(1, '\x1d'));
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_LT(r.seconds, 20) << r;
  EXPECT_TRUE(Contains(r.err, "monitor ended (Ctrl-])")) << r;
  ExpectTerminalRestored();
}
#endif

// The firmware itself on ucsim's s51: the greeting its UART sends at 9600 baud on 11.0592 MHz.
TEST_F(MonitorCliTest, TheHelloFirmwareGreetsOnS51) {
  // A missing simulator or firmware file skips the test instead of failing it, as neither has to
  // be present on a machine that builds this.
  if (!sim::S51Available()) GTEST_SKIP() << "s51 (sdcc-ucsim) is not installed";
  const std::string hello = std::string(TARVISP_TEST_DATA) + "/hello.hex";
  if (!std::ifstream(hello)) GTEST_SKIP() << hello << " is not there";
  const CliRun r =
      Run({"--port", "sim", "--xtal", "11", "--erase", "program", hello, "status00", "run",
           "monitor", "--expect", "Hello from Tarvisp", "--monitor-seconds", "60"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "Hello from Tarvisp")) << r;
}

// A program on s51 that prints one line without pause at 9600 baud, as fast as the monitor's
// 9600 baud carry it: every line shown is that line, no character lost, doubled or moved.
// Fails today (characters the line could carry are dropped); run it with
// --gtest_also_run_disabled_tests until the simulator keeps them.
TEST_F(MonitorCliTest, AProgramThatPrintsWithoutPauseIsShownAsItPrints) {
  if (!sim::S51Available()) GTEST_SKIP() << "s51 (sdcc-ucsim) is not installed";
  constexpr std::string_view kLine = "flood line 0123456789 abcdefghijklmnopqrstuvwxyz\r";
  // Prints the text at 0100H for ever: SCON, TMOD, TH1 = FD, TR1, then each byte until the NUL.
  const std::string code =
      "759850758920758DFDD28E"  // 9600 baud on 11.0592 MHz, 11 MHz near enough
      "900100E49360F9F5993099FDC299A380F2";
  auto hex = [](unsigned value, int digits) {
    char text[8];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return std::string(text);
  };
  std::string text;
  for (const char c : kLine) text += hex(static_cast<unsigned char>(c), 2);
  text += "0A00";
  auto record = [&](unsigned address, const std::string& data) {
    unsigned sum = static_cast<unsigned>(data.size() / 2) + (address >> 8) + (address & 0xFF);
    for (std::size_t i = 0; i < data.size(); i += 2) {
      sum += static_cast<unsigned>(std::stoul(data.substr(i, 2), nullptr, 16));
    }
    return ":" + hex(static_cast<unsigned>(data.size() / 2), 2) + hex(address, 4) + "00" + data +
           hex((0x100 - sum % 0x100) % 0x100, 2) + "\n";
  };
  const std::string flood = (temp_.path() / "flood.hex").string();
  std::ofstream(flood) << record(0, code) << record(0x100, text) << ":00000001FF\n";
  const CliRun r = Run({"--port", "sim", "--xtal", "11", "--erase", "program", flood, "status00",
                        "run", "monitor", "--monitor-seconds", "6"});
  ASSERT_EQ(r.code, 0) << r;
  // The lines after the first whole one; the last may be cut by the monitor's end.
  const std::size_t from = r.out.find(std::string(kLine) + '\n');
  ASSERT_NE(from, std::string::npos) << r;
  std::istringstream lines(r.out.substr(from));
  int good = 0;
  std::vector<std::string> changed;
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof()) break;
    if (line == kLine) {
      ++good;
    } else {
      changed.push_back(line);
    }
  }
  EXPECT_GE(good, 50) << r;
  EXPECT_TRUE(changed.empty()) << changed.size() << " of " << good + changed.size()
                               << " lines came changed, the first: '" << changed.front() << "'";
}

}  // namespace
}  // namespace tarvisp::cli
