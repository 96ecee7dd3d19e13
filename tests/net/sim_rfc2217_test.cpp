// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-sim's own RFC 2217 port, with tarvisp-cli given its URL, on the real clock. The
// simulated chips here have status byte 00: powered up, or reset with RTS low, they run their
// program and ignore the line, so only a reset with RTS high that reaches the model through the
// port lets tarvisp-cli in. Every wait is bounded, and the bounds are wide, so a loaded machine
// slows the tests down without failing them.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "firmware/hex.h"
#include "sim/program_runner.h"
#include "tests/net/net_support.h"
#include "tests/support/sim_process.h"

namespace tarvisp {
namespace {

using std::chrono::seconds;
using testing::Child;
using testing::kNoHang;
using testing::SimProcess;
using testing::TempDir;
using testing::TestName;
namespace fs = std::filesystem;

// Longer than the short connect's reset pulse, even on a busy machine, shorter than the
// described one (two 800 ms steps).
constexpr char kSlowBoardMs[] = "1000";

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// tarvisp-sim with `args`, serving its RFC 2217 port beside its pseudo-terminal.
class Simulator {
 public:
  Simulator(const TempDir& dir, std::vector<std::string> args) : dir_(dir) {
    args.insert(args.end(), {"--rfc2217", "0", "--dump", (dir / "dump.hex").string()});
    sim_ = std::make_unique<SimProcess>(args);
    pty_ = sim_->Path();
    url_ = sim_->NextLine();
  }

  // The pty's path on the first line, the port's URL on the second.
  ::testing::AssertionResult Ready() const {
    if (!pty_.starts_with("/dev/")) return ::testing::AssertionFailure() << "path '" << pty_ << "'";
    if (!std::regex_match(url_, std::regex(R"(rfc2217://127\.0\.0\.1:[1-9][0-9]*)"))) {
      return ::testing::AssertionFailure() << "URL '" << url_ << "'";
    }
    return ::testing::AssertionSuccess();
  }
  const std::string& pty() const { return pty_; }
  const std::string& url() const { return url_; }
  int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

  // tarvisp-cli with `args` on `port`, run to its end.
  Outcome Cli(const std::string& port, const std::vector<std::string>& args) const {
    auto cli = Start(port, args);
    const int code = cli->Wait(kNoHang);
    return {code, cli->Out(), cli->Err()};
  }
  std::unique_ptr<Child> Start(const std::string& port,
                               const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {TARVISP_CLI_EXE, "--port", port};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, dir_ / "cli.out", dir_ / "cli.err");
  }

  // What tarvisp-sim said on standard error, once stopped.
  std::string Said() {
    sim_->Stop();
    return sim_->Stderr();
  }

  // The flash tarvisp-sim holds, once stopped.
  FlashImage Flash() {
    EXPECT_EQ(sim_->Stop(), 0) << sim_->Stderr();
    FlashImage chip;
    const std::string dumped = testing::ReadText(dir_ / "dump.hex");
    EXPECT_TRUE(LoadHex(AsBytes(dumped), chip).ok()) << dumped;
    return chip;
  }

 private:
  const TempDir& dir_;
  std::unique_ptr<SimProcess> sim_;
  std::string pty_;
  std::string url_;
};

FlashImage Image(const fs::path& hex) {
  FlashImage image;
  EXPECT_TRUE(LoadHex(AsBytes(testing::ReadText(hex)), image).ok()) << hex;
  return image;
}

TEST(SimRfc2217, ResetsAChipRunningItsProgramIntoItsBootLoader) {
  TempDir dir(TestName());
  Simulator sim(dir, {"--status", "00"});
  ASSERT_TRUE(sim.Ready());
  const std::string sample = std::string(TARVISP_TEST_DATA) + "/sample.hex";
  const fs::path back = dir / "back.hex";

  const Outcome run = sim.Cli(sim.url(), {"program", sample, "read", back.string(), "vector"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("boot vector FC, status byte 00"), std::string::npos) << run.out;
  EXPECT_EQ(Image(back), Image(sample));
  EXPECT_EQ(sim.Flash(), Image(sample));
}

// Which reset the chip takes decides the connect: the board's reset circuit (--reset-min-ms), the
// steps tarvisp-cli takes, and each modem line reaching the chip as the cable wires it.
TEST(SimRfc2217, TheResetThatReachesTheChipDecidesTheConnect) {
  struct Case {
    const char* what;
    std::vector<std::string> sim;
    std::vector<std::string> cli;
    int code;                          // 0: and the chip's status byte was read
    std::vector<std::string> said;     // on tarvisp-cli's stderr, in this order
    std::vector<std::string> notSaid;  // nowhere on it
  };
  const std::string shortAnswered = "reset with 50 ms steps (short): the boot loader answered";
  const std::string shortFailed = "reset with 50 ms steps (short): no answer";
  const std::string describedAnswered =
      "reset with 800 ms steps (described): the boot loader answered";
  const std::string failed = "Connect Fail: the boot loader on";
  const Case cases[] = {
      {"a fast board: the short steps", {}, {"--trace"}, 0, {shortAnswered}, {"800 ms"}},
      {"a slow board: the described steps after the short ones",
       {"--reset-min-ms", kSlowBoardMs},
       {"--trace"},
       0,
       {shortFailed, describedAnswered},
       {}},
      {"a slow board, described steps pinned",
       {"--reset-min-ms", kSlowBoardMs},
       {"--reset-ms", "800"},
       0,
       {},
       {}},
      {"a slow board, too short steps pinned",
       {"--reset-min-ms", kSlowBoardMs},
       {"--reset-ms", "20"},
       2,
       {failed},
       {}},
      {"RTS inverted: released into its program",
       {},
       {"--reset-ms", "50", "--invert-rts"},
       2,
       {failed},
       {}},
      {"DTR inverted: held in reset", {}, {"--reset-ms", "50", "--invert-dtr"}, 2, {failed}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir(TestName());
    std::vector<std::string> args = {"--status", "00"};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    Simulator sim(dir, args);
    ASSERT_TRUE(sim.Ready());
    std::vector<std::string> cli = c.cli;
    cli.push_back("vector");
    const Outcome run = sim.Cli(sim.url(), cli);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    if (c.code == 0) {
      EXPECT_NE(run.out.find("boot vector FC, status byte 00"), std::string::npos) << run.out;
    }
    std::size_t at = 0;
    for (const std::string& text : c.said) {
      at = run.err.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << " in\n" << run.err;
      if (at == std::string::npos) break;
    }
    for (const std::string& text : c.notSaid) {
      EXPECT_EQ(run.err.find(text), std::string::npos) << text << " in\n" << run.err;
    }
  }
}

// While a client holds the chip, the pty's host and a second client get nothing; once it has
// gone, the next client and then the pty have the chip.
TEST(SimRfc2217, TheChipHasOneHostAtATime) {
  TempDir dir(TestName());
  Simulator sim(dir, {"--status", "00"});
  ASSERT_TRUE(sim.Ready());
  const std::vector<std::string> vector = {"--reset-ms", "50", "vector"};

  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(sim.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The server opens the Telnet negotiation once it has taken the connection.
  pollfd taken{.fd = holder, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&taken, 1, 60'000), 1) << "the port never took the first client";

  const Outcome pty = sim.Cli(sim.pty(), vector);
  EXPECT_EQ(pty.code, 2) << pty.out << pty.err;
  const Outcome second = sim.Cli(sim.url(), vector);
  EXPECT_EQ(second.code, 2) << second.out << second.err;

  ::close(holder);
  const Outcome next = sim.Cli(sim.url(), vector);
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  const Outcome ptyAgain = sim.Cli(sim.pty(), vector);
  EXPECT_EQ(ptyAgain.code, 0) << ptyAgain.out << ptyAgain.err;
}

// A client killed while it programs lets the chip go as a closed port does: the next connects.
TEST(SimRfc2217, AClientKilledMidProgramLeavesThePortToTheNext) {
  TempDir dir(TestName());
  Simulator sim(dir, {"--status", "00"});
  ASSERT_TRUE(sim.Ready());
  std::mt19937 random(7);
  std::vector<std::uint8_t> firmware(8192);
  for (auto& b : firmware) b = static_cast<std::uint8_t>(random());
  const fs::path hex = dir / "fw.hex";
  std::ofstream(hex, std::ios::binary) << WriteHex(firmware, 0, 16);

  auto killed = sim.Start(sim.url(), {"--progress", "plain", "program", hex.string()});
  // Programming has begun, and goes on for about 12 s more.
  ASSERT_TRUE(killed->AwaitErr("program 10%", seconds(60))) << killed->Err();
  killed->Signal(SIGKILL);
  ASSERT_NE(killed->Wait(kNoHang), -1);

  const Outcome next = sim.Cli(sim.url(), {"vector"});
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("status byte 00"), std::string::npos) << next.out;
}

TEST(SimRfc2217, APortInUseIsAnError) {
  TempDir dir(TestName());
  Simulator first(dir, {});
  ASSERT_TRUE(first.Ready());
  const std::string port = std::to_string(first.port());
  SimProcess second({"--rfc2217", port});
  EXPECT_EQ(second.Path(), "") << "no device was served";
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("cannot listen on 127.0.0.1:" + port), std::string::npos)
      << second.Stderr();
}

// The firmware runs on s51 behind the port: program, status byte 00, run and monitor in one
// command line hear its greeting; a text it never prints is exit 5 once the bound has passed.
TEST(SimRfc2217, RunThenMonitorHearsTheProgram) {
  if (!sim::S51Available()) GTEST_SKIP() << "s51 (sdcc-ucsim) is not installed";
  TempDir dir(TestName());
  Simulator sim(dir, {});
  ASSERT_TRUE(sim.Ready());
  const std::string hello = std::string(TARVISP_TEST_DATA) + "/hello.hex";
  const std::string greeting = "Hello from Tarvisp";

  Outcome run = sim.Cli(sim.url(), {"--xtal", "11", "--erase", "program", hello, "status00", "run",
                                    "monitor", "--expect", greeting, "--monitor-seconds", "60"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(greeting + "\r\n"), std::string::npos) << run.out;

  const auto start = std::chrono::steady_clock::now();
  run = sim.Cli(sim.url(), {"--xtal", "11", "run", "monitor", "--expect", "Goodbye",
                            "--monitor-seconds", "2"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.code, 5) << run.out << run.err;
  EXPECT_NE(run.err.find("did not print 'Goodbye' within 2 s"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find(greeting), std::string::npos) << "run restarted it\n" << run.out;
  EXPECT_GE(took, seconds(2));
  EXPECT_LT(took, seconds(60));
}

// Without an s51 that works, Run says once, on the simulator's standard error, why no program
// runs and what Run does instead.
TEST(SimRfc2217, WithoutAWorkingS51TheSimulatorSaysOnceWhyNoProgramRuns) {
  const struct {
    const char* s51;
    std::string why;
  } cases[] = {
      {"/nonexistent/s51", "s51 is not installed (apt install sdcc-ucsim)"},
      {"/bin/false", "s51 did not start the program (/bin/false)"},
  };
  const std::string hello = std::string(TARVISP_TEST_DATA) + "/hello.hex";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s51);
    TempDir dir(TestName());
    ::setenv("TARVISP_S51", c.s51, 1);
    Simulator sim(dir, {"--status", "00", "--hex", hello});
    ::unsetenv("TARVISP_S51");
    ASSERT_TRUE(sim.Ready());
    for (int run = 0; run < 2; ++run) {
      const Outcome out = sim.Cli(sim.url(), {"run"});
      EXPECT_EQ(out.code, 0) << out.out << out.err;
    }
    const std::string said = sim.Said();
    const std::string word = "tarvisp-sim: the program cannot run: " + c.why +
                             "; after Run the chip stays silent until it is reset into its boot "
                             "loader\n";
    EXPECT_NE(said.find(word), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot run"), said.rfind("cannot run")) << "once: " << said;
  }
}

// Alone, the monitor sends no modem-line change through the port, and SIGTERM ends it with
// exit 0 when nothing was expected.
TEST(SimRfc2217, AMonitorAloneChangesNoLineAndEndsAtSigterm) {
  TempDir dir(TestName());
  Simulator sim(dir, {"--status", "00"});
  ASSERT_TRUE(sim.Ready());
  auto cli = sim.Start(sim.url(), {"--trace", "--progress", "plain", "monitor"});
  ASSERT_TRUE(cli->AwaitErr("monitor: ", seconds(60))) << cli->Err();
  cli->Signal(SIGTERM);
  EXPECT_EQ(cli->Wait(kNoHang), 0) << cli->Err();
  EXPECT_NE(cli->Err().find("monitor ended (signal)"), std::string::npos) << cli->Err();
  EXPECT_FALSE(std::regex_search(cli->Err(), std::regex(R"(trace [0-9.]+ (DTR|RTS) )")))
      << cli->Err();
}

}  // namespace
}  // namespace tarvisp
