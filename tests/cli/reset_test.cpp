// SPDX-License-Identifier: GPL-3.0-or-later
// How tarvisp-cli resets the board across the commands of a run: one connect for the commands of
// the boot loader, run's word on the status byte, --no-reset, and the outside reset command.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/board.h"
#include "cli/cli.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/reset_command.h"
#include "device/clock.h"
#include "device/line.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/support/temp_dir.h"
#include "tests/cli/cli_run.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Sample() {
  return std::string(TARVISP_TEST_DATA) + "/sample.hex";
}

class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::ForgetSimulatedChips(); }
  void TearDown() override {
    UnregisterLineFactory("pressed");
    sim::ForgetSimulatedChips();
  }

  static CliRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", "sim", "--progress", "plain"});
    std::ostringstream out, err;
    const int code = RunCli(args, out, err, {});
    return {code, out.str(), err.str()};
  }
  // A board behind a port of the test's own, on simulated time.
  static CliRun RunVirtual(const std::string& port, std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", port, "--progress", "plain"});
    const ParsedArguments parsed = ParseArguments(args);
    EXPECT_EQ(parsed.error, "");
    std::ostringstream out, err;
    Reporter reporter(out, err, ProgressMode::kPlain, parsed.options.ports);
    VirtualClock clock;
    Board board(1, port, {}, parsed.options, reporter, clock, "");
    const int code = board.Run(parsed.options.steps, {});
    return {code, out.str(), err.str()};
  }

  tarvisp::testing::TempDir temp_{"reset"};
  const fs::path dir_ = temp_.path();
};

// The commands of the boot loader go on over the first one's connect; run, monitor and probe
// leave it, and the command after them connects again.
TEST_F(ResetTest, TheCommandsOfARunShareOneConnect) {
  sim::Chip& chip = sim::SimulatedChip("sim");
  CliRun r = Run({"--trace", "vector", "vector", "security", "blank", "all", "vector"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(Count(r.err, "connecting to sim"), 1u) << r;
  EXPECT_EQ(Count(r.err, "DTR high"), 1u) << "one reset";
  EXPECT_EQ(Count(r.err, "the connect holds"), 4u) << r;
  EXPECT_EQ(Count(r.out, "boot vector FC, status byte FF\n"), 3u) << r;

  chip.SetStatusByte(0x00);
  r = Run({"vector", "run", "vector"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(Count(r.err, "connecting to sim"), 2u) << r;
  EXPECT_EQ(chip.Mode(), sim::ChipMode::kBootLoader) << "the last vector reset it again";
}

// A board reset by hand between two commands: the loader no longer answers over the shared
// connect, so the next command connects again, as each did before.
TEST_F(ResetTest, ABoardResetBetweenCommandsIsConnectedAgain) {
  class ResetPressed final : public ForwardingLine {
   public:
    ResetPressed(std::unique_ptr<Line> inner, std::string name, Clock& clock)
        : ForwardingLine(std::move(inner)), name_(std::move(name)), clock_(clock) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
      // The connect's crystal record and vector's two: the fourth record is the next command's.
      for (const std::uint8_t b : bytes) {
        if (b == ':' && ++records_ == 4) {
          sim::Chip& chip = sim::SimulatedChip(name_);
          chip.SetDtr(true, clock_.Now());
          chip.SetDtr(false, clock_.Now());
        }
      }
      return ForwardingLine::Write(bytes);
    }

   private:
    std::string name_;
    Clock& clock_;
    int records_ = 0;
  };
  RegisterLineFactory("pressed", [](const std::string& name, Clock& clock) {
    std::unique_ptr<Line> line = sim::OpenSimulatedLine(name, clock);
    if (!line) return std::unique_ptr<Line>();
    return std::unique_ptr<Line>(std::make_unique<ResetPressed>(std::move(line), name, clock));
  });
  const CliRun r = RunVirtual("pressed", {"vector", "vector"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(Count(r.out, "boot vector FC, status byte FF\n"), 2u) << r;
  EXPECT_EQ(Count(r.err, "connecting to pressed"), 2u) << r;
  EXPECT_TRUE(Contains(r.err,
                       "the boot loader stopped answering over the connect of the "
                       "commands before: connecting again"))
      << r;
}

// Run reads the status byte over the connect before it, and refuses a reset that would start the
// boot loader again; without a connect it says on what the program's start depends.
TEST_F(ResetTest, RunSaysWhatTheStatusByteWillDo) {
  const std::string refused =
      "run: the status byte is %s, so a reset starts the boot loader, not your program; status00 "
      "sets it to 00";
  const std::string unknown = "its program starts only if the status byte is 00";
  const struct {
    const char* name;
    int status;  // the chip's, before the run
    std::vector<std::string> args;
    int code;
    std::string byte;  // in the refusal; empty: none
    std::string out;   // a part of stdout
  } cases[] = {
      {"program, then run", 0xFF, {"--erase", "program", Sample(), "run"}, 3, "FF", ""},
      {"program --run", 0xFF, {"--erase", "program", Sample(), "--run"}, 3, "FF", ""},
      {"another byte", 0x5A, {"vector", "run"}, 3, "5A", ""},
      {"status00 first", 0xFF, {"status00", "run"}, 0, "", "run: target reset into its program\n"},
      {"nothing connected", 0xFF, {"run"}, 0, "", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ForgetSimulatedChips();
    sim::Chip& chip = sim::SimulatedChip("sim");
    chip.SetStatusByte(static_cast<std::uint8_t>(c.status));
    const CliRun r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r;
    if (!c.byte.empty()) {
      char words[200];
      std::snprintf(words, sizeof words, refused.c_str(), c.byte.c_str());
      EXPECT_TRUE(Contains(r.err, words)) << r;
      EXPECT_FALSE(Contains(r.out, "run:")) << r;
      EXPECT_EQ(chip.Mode(), sim::ChipMode::kBootLoader) << "nothing was reset";
    }
    EXPECT_TRUE(Contains(r.out, c.out)) << r;
  }
}

// A monitor after a run that brought nothing says on what the program's start depends.
TEST_F(ResetTest, AMonitorThatReceivedNothingAfterRunSaysWhy) {
  const CliRun r = Run({"run", "monitor", "--monitor-seconds", "0.1"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.err,
                       "monitor: nothing came from the target; after run its program "
                       "starts only if the status byte is 00"))
      << r;
}

// --no-reset: the connect goes straight to the 'U' with the lines as the open leaves them (RESET
// released), and run refuses, since nothing would start the program.
TEST_F(ResetTest, NoResetLeavesTheLinesAloneAndRunSaysNoResetWasMade) {
  sim::Chip& chip = sim::SimulatedChip("sim");
  const CliRun r = Run({"--no-reset", "--trace", "vector", "run"});
  EXPECT_EQ(r.code, 3) << r;
  EXPECT_TRUE(Contains(r.out, "boot vector FC, status byte FF")) << r;
  EXPECT_FALSE(Contains(r.err, "DTR high")) << r;
  EXPECT_FALSE(Contains(r.err, "RTS high")) << r;
  EXPECT_TRUE(Contains(r.err, "straight to 'U': --no-reset leaves the reset to you")) << r;
  EXPECT_TRUE(Contains(r.err, "run: no reset was made: --no-reset leaves the modem lines alone"))
      << r;
  EXPECT_EQ(chip.Mode(), sim::ChipMode::kBootLoader);

  // A board not in its loader: the failure says that nothing reset it.
  sim::ChipFaults silent;
  silent.silent = true;
  chip.SetFaults(silent);
  const CliRun left = Run({"--no-reset", "--retries", "0", "vector"});
  EXPECT_EQ(left.code, 2) << left;
  EXPECT_TRUE(Contains(left.err, "--no-reset made no reset: the board answers only once it has "
                                 "been put into its boot loader by hand"))
      << left;
}

#ifndef _WIN32

// Whether process `pid` has ended (gone, or a zombie its new parent has not reaped yet). A kill
// takes effect once the process is next scheduled: on a busy machine, give it a moment.
bool Ended(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z")) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t PidIn(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The reset command replaces the modem-line steps of the connect and of run, with what it is
// for in its environment, nothing to read, and its output on stderr only, line by line.
TEST_F(ResetTest, TheResetCommandResetsForTheConnectAndForRun) {
  // A descriptor this process holds open across an exec: the command must not get it.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const int high = ::dup2(stray, 57);
  ::close(stray);
  const fs::path seen = dir_ / "seen";
  const std::string command = "echo \"$TARVISP_RESET $TARVISP_PORT\" >> '" + seen.string() +
                              "'; echo out; echo err >&2; read x || echo stdin ended; "
                              "[ -e /proc/$$/fd/57 ] && echo fd 57 inherited; exit 0";
  sim::Chip& chip = sim::SimulatedChip("sim");
  const CliRun r = Run({"--reset-command", command, "--trace", "vector", "status00", "run"});
  ::close(high);
  ASSERT_EQ(r.code, 0) << r;
  std::ifstream in(seen);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "boot sim\nrun sim\n");
  EXPECT_EQ(Count(r.err, "reset: out\n"), 2u) << r;
  EXPECT_EQ(Count(r.err, "reset: err\n"), 2u) << r;
  EXPECT_EQ(Count(r.err, "reset: stdin ended\n"), 2u) << r;
  EXPECT_FALSE(Contains(r.err, "inherited")) << r;
  EXPECT_FALSE(Contains(r.out, "out\n" + std::string("err"))) << r;
  EXPECT_FALSE(Contains(r.out, "reset:")) << r;
  EXPECT_FALSE(Contains(r.err, "DTR high")) << "no modem-line step";
  EXPECT_TRUE(Contains(r.err, "reset with the reset command: the boot loader answered")) << r;
  EXPECT_TRUE(Contains(r.out, "run: target reset into its program")) << r;
  EXPECT_EQ(chip.StatusByte(), 0x00);
}

// A reset command that fails, hangs or is killed is a connect failure naming it and how it ended;
// nothing reaches the chip, and nothing it started outlives it.
TEST_F(ResetTest, AResetCommandThatFailsIsAConnectFailureInItsOwnWords) {
  const fs::path pidFile = dir_ / "child.pid";
  const std::string child = "sleep 30 & echo $! > '" + pidFile.string() + "'; ";
  const struct {
    std::string command;
    std::string words;
  } cases[] = {
      {"exit 3", "the reset command 'exit 3' exited with status 3"},
      {"kill -KILL $$", "the reset command 'kill -KILL $$' was ended by signal 9 (SIGKILL)"},
      {"no-such-reset-tool", "exited with status 127 (the shell found no such command)"},
      {child + "sleep 30", "did not end within 0.2 s (--reset-timeout): it was killed"},
      {child + "exec >&- 2>&-; sleep 30", "did not end within 0.2 s"},
      {"yes", "did not end within 0.2 s"},  // writes faster than it is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    sim::ForgetSimulatedChips();
    fs::remove(pidFile);
    const sim::Chip& chip = sim::SimulatedChip("sim");
    const auto began = std::chrono::steady_clock::now();
    const CliRun r = Run({"--reset-command", c.command, "--reset-timeout", "0.2", "vector"});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(r.code, 2) << r;
    EXPECT_TRUE(Contains(r.err, "tarvisp-cli: Connect Fail: the reset command '")) << r;
    EXPECT_TRUE(Contains(r.err, c.words)) << r;
    EXPECT_FALSE(Contains(r.err, "Check that")) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(chip.Stats().received, 0u) << "nothing was sent";
    if (fs::exists(pidFile)) {
      EXPECT_TRUE(Ended(PidIn(pidFile))) << "the command's child was ended";
    }
  }
}

// Megabytes of output hold neither the command nor the run, and are shown whole, in lines of at
// most kResetLineBytes; what the command left running in the background ends with it.
TEST_F(ResetTest, AResetCommandsOutputAndChildrenAreDealtWith) {
  const fs::path pidFile = dir_ / "child.pid";
  const std::string command =
      "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo last; "
      "sleep 30 & echo $! > '" +
      pidFile.string() + "'";
  const CliRun r = Run({"--reset-command", command, "vector"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(Count(r.err, "x"), 3000000u);
  EXPECT_TRUE(Contains(r.err, "reset: last\n")) << r.err.substr(r.err.size() - 200);
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), kResetLineBytes + 7) << line.substr(0, 40);
  }
  EXPECT_EQ(Count(r.out, "x"), 0u);
  EXPECT_TRUE(Ended(PidIn(pidFile)));
}

// A daemon of its own session, out of the command's group, that writes without end after the
// command has exited 0: the reset is done, and the run goes on.
TEST_F(ResetTest, AResetCommandsEndlessDaemonHoldsNothing) {
  const auto began = std::chrono::steady_clock::now();
  const CliRun r = Run({"--reset-command", "setsid yes & sleep 0.1", "vector"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "boot vector FC")) << r.out;
}

#else

// cmd.exe runs the command; how it ended, its output and its environment as on other systems.
TEST_F(ResetTest, TheResetCommandRunsThroughTheShell) {
  CliRun r = Run({"--reset-command", "echo %TARVISP_RESET% %TARVISP_PORT%", "vector"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.err, "reset: boot sim")) << r;
  EXPECT_FALSE(Contains(r.out, "reset:")) << r;
  r = Run({"--reset-command", "exit 3", "vector"});
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_TRUE(Contains(r.err, "Connect Fail: the reset command 'exit 3' exited with status 3"))
      << r;
  r = Run({"--reset-command", "for /l %i in (0,0,1) do @rem", "--reset-timeout", "0.2", "vector"});
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_TRUE(Contains(r.err, "did not end within 0.2 s")) << r;
}

#endif

}  // namespace
}  // namespace tarvisp::cli
