// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli against tarvisp-sim over a real pseudo-terminal: both programs as a user runs them,
// the termios path and the real clock. Kept short: one connect of 2.4 s of modem-line steps, one
// of 0.3 s, and about 3 s of characters paced at 19200 baud.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "firmware/hex.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Simulator = testing::SimProcess;

struct Timed {
  int code = -1;     // -1: ended by a signal
  double wall = 0;   // seconds the process ran
  double board = 0;  // seconds the board reports ("done after ...")
  std::string out, err;
};

Timed RunCli(const std::string& args, const fs::path& dir) {
  const std::string command = std::string(TARVISP_CLI_EXE) + " " + args + " > " +
                              (dir / "out").string() + " 2> " + (dir / "err").string();
  const auto start = std::chrono::steady_clock::now();
  const int raw = std::system(command.c_str());
  const auto end = std::chrono::steady_clock::now();
  Timed t;
  t.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  t.wall = std::chrono::duration<double>(end - start).count();
  t.out = ReadText(dir / "out");
  t.err = ReadText(dir / "err");
  std::smatch m;
  if (std::regex_search(t.err, m, std::regex(R"(done after ([0-9.]+) s)"))) {
    t.board = std::stod(m[1].str());
  }
  return t;
}

TEST(CliOverPty, ProgramsAndReadsTheVectorOfTarvispSim) {
  const testing::TempDir temp("cli-pty");
  const fs::path& dir = temp.path();
  const fs::path dump = dir / "dump.hex";
  Simulator sim({"--dump", dump.string(), "--vector", "A5"});
  const std::string port = sim.Path();
  ASSERT_FALSE(port.empty());

  const std::string sample = std::string(TARVISP_TEST_DATA) + "/sample.hex";
  const Timed r =
      RunCli("--port " + port + " --progress plain program " + sample + " --no-verify vector", dir);
  ASSERT_NE(r.code, -1) << "killed by a signal";
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("program: Program Flash OK (68 bytes"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("boot vector A5, status byte FF"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("program done: 68 bytes"), std::string::npos) << r.err;

  ASSERT_EQ(sim.Stop(), 0);
  const std::string dumped = ReadText(dump);
  FlashImage chip, file;
  ASSERT_TRUE(LoadHex(AsBytes(dumped), chip).ok()) << dumped;
  const std::string text = ReadText(sample);
  ASSERT_TRUE(LoadHex(AsBytes(text), file).ok());
  EXPECT_EQ(chip, file);
}

// The monitor takes rates termios has no name for, which stty refuses on a pty (12345) and a
// pty takes through termios2.
TEST(CliOverPty, TheMonitorTakesAnyRateThePortTakes) {
  const testing::TempDir temp("cli-rate");
  Simulator sim({});
  const std::string port = sim.Path();
  ASSERT_FALSE(port.empty());
  for (const char* rate : {"12345", "230400"}) {
    SCOPED_TRACE(rate);
    const Timed r = RunCli("--port " + port + " monitor --monitor-baud " + rate +
                               " --monitor-seconds 0.1",
                           temp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("monitor: " + port + " at " + rate + " baud"), std::string::npos)
        << r.err;
  }
}

// The virtual clock predicts the real line: the same run on the built-in simulated chip (virtual
// time) and over a pseudo-terminal to tarvisp-sim pacing 19200 baud (real time). Measured by hand
// the two agree within 2 % (README, Performance). Here only what a loaded machine cannot disturb is
// asserted: the paced line is never faster than the prediction allows, and nothing stalls. A busy
// machine only makes the run slower (on 2 cores shared with 4 busy loops at a higher priority,
// 6 times the prediction), so a stall is judged with a wide margin: one wait that ends on a bound
// (the command line's second of silence) on every record would take 10 times the prediction.
TEST(CliOverPty, WallTimeFollowsTheVirtualClockPrediction) {
  const testing::TempDir temp("cli-time");
  const fs::path& dir = temp.path();
  std::mt19937 random(7);
  std::vector<std::uint8_t> firmware(512);
  for (auto& b : firmware) b = static_cast<std::uint8_t>(random());
  const fs::path hex = dir / "fw.hex";
  std::ofstream(hex, std::ios::binary) << WriteHex(firmware, 0, 16);
  const std::string run = "--baud 19200 --reset-ms 100 --progress plain program " + hex.string();

  const Timed predicted = RunCli("--port sim " + run, dir);
  ASSERT_EQ(predicted.code, 0) << predicted.out << predicted.err;
  ASSERT_GT(predicted.board, 1.0) << predicted.err;

  Simulator sim({});
  const std::string port = sim.Path();
  ASSERT_FALSE(port.empty());
  const Timed real = RunCli("--port " + port + " " + run, dir);
  ASSERT_EQ(real.code, 0) << real.out << real.err;
  EXPECT_NE(real.out.find("Verify Flash OK."), std::string::npos) << real.out;

  std::printf(
      "virtual-clock prediction %.3f s; over the pseudo-terminal %.3f s (board), %.3f s "
      "(process)\n",
      predicted.board, real.board, real.wall);
  EXPECT_GE(real.board, 0.8 * predicted.board);
  EXPECT_GE(real.wall, 0.8 * predicted.board);
  EXPECT_LT(real.board, 10.0 * predicted.board) << "a stall, not load";
}

// The reset command's output reaches tarvisp-cli's standard error, never its standard output; a
// tarvisp-cli ended by a signal ends the command and what it started with it.
TEST(CliResetCommand, OutputGoesToStandardErrorAndASignalEndsTheCommand) {
  testing::TempDir dir("cli-reset");
  const Timed t =
      RunCli("--port sim --reset-command 'echo on-stdout; echo on-stderr >&2' vector", dir.path());
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "boot vector FC, status byte FF\n");
  EXPECT_NE(t.err.find("reset: on-stdout\nreset: on-stderr\n"), std::string::npos) << t.err;

  const fs::path pidFile = dir.path() / "child.pid";
  const std::string command = "sleep 30 & echo $! > " + pidFile.string() + ".new; mv " +
                              pidFile.string() + ".new " + pidFile.string() + "; sleep 30";
  const pid_t cli = ::fork();
  if (cli == 0) {
    ::execl(TARVISP_CLI_EXE, TARVISP_CLI_EXE, "--port", "sim", "--progress", "none",
            "--reset-command", command.c_str(), "vector", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(cli, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(cli, SIGTERM);
  int status = 0;
  ::waitpid(cli, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  ASSERT_TRUE(fs::exists(pidFile));
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  // Gone, or a zombie its new parent has not reaped yet, once the kill has taken effect.
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    const std::string stat = ReadText("/proc/" + std::to_string(child) + "/stat");
    const std::size_t paren = stat.rfind(')');
    ended = stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the reset command's child " << child << " still runs";
}

}  // namespace
}  // namespace tarvisp
