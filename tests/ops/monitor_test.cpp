// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor on the simulated chip's program, on the virtual clock: what it finds in the
// stream, what it leaves alone (the modem lines, a program that runs), and how it ends.
#include "ops/monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/clock.h"
#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "ops/session.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "sim/program_runner.h"

namespace tarvisp::ops {
namespace {

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> chunks;
  int metAt;  // the chunk that completes it; -1: never
};

class ExpectationTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ExpectationTest, IsMetByTheChunkThatCompletesIt) {
  const SplitCase& c = GetParam();
  Expectation e(c.text);
  int metAt = -1;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    const bool before = e.Met();
    if (e.Feed(c.chunks[i]) && !before) metAt = static_cast<int>(i);
  }
  EXPECT_EQ(metAt, c.metAt);
  EXPECT_EQ(e.Met(), c.metAt >= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Splits, ExpectationTest,
    ::testing::Values(SplitCase{"Whole", "hello", {"> hello <"}, 0},
                      SplitCase{"Halves", "hello", {"hel", "lo"}, 1},
                      SplitCase{"ByteByByte", "hello", {"h", "e", "l", "l", "o", "!"}, 4},
                      SplitCase{"FalseStartAcrossChunks", "hello", {"hel", "hel", "lo"}, 2},
                      SplitCase{"OverlappingPrefix", "aab", {"aa", "ab"}, 1},
                      SplitCase{"RepeatedPattern", "abab", {"aba", "bab"}, 1},
                      SplitCase{"SplitAfterAGap", "ok", {"o", "", "", "k"}, 3},
                      SplitCase{"BrokenByAnotherByte", "hello", {"hel", "Xlo", "hell"}, -1},
                      SplitCase{"BytesOfAnyValue",
                                std::string("\0\xFF\r\n", 4),
                                {std::string("x\0", 2), std::string("\xFF\r\nx", 4)},
                                1},
                      SplitCase{"CaseMatters", "Hello", {"hello"}, -1}),
    [](const ::testing::TestParamInfo<SplitCase>& split) { return split.param.name; });

constexpr char kDevice[] = "sim:monitor";
constexpr char kGreeting[] = "Hello from the program\r\n";

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    sim::InstallSimulatedPorts();
    auto program = std::make_unique<sim::ScriptedProgram>(kGreeting, 9600);
    program_ = program.get();
    chip().SetProgramRunner(std::move(program));
    chip().SetStatusByte(0x00);
    isp.com().SetTrace([this](const TraceEvent& e) {
      if (e.kind == TraceKind::kDtr || e.kind == TraceKind::kRts) ++lineChanges;
    });
  }
  void TearDown() override {
    session.Close();
    sim::ForgetSimulatedChips();
  }
  static sim::Chip& chip() { return sim::SimulatedChip(kDevice); }

  // Polls until `wanted` has come in all or 2 s have passed on the clock.
  std::string Gather(Monitor& monitor, std::size_t wanted) {
    std::string got;
    const Micros until = clock.Now() + 2'000'000;
    while (got.size() < wanted && clock.Now() < until) {
      const MonitorChunk c = monitor.Poll(20'000);
      got += c.bytes;
      if (c.lost) break;
    }
    return got;
  }

  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, Way::kFast};
  sim::ScriptedProgram* program_ = nullptr;
  int lineChanges = 0;
};

// Started before Run, the monitor hears the program from its first character; after Run it
// touches no modem line, and what is typed comes back from the program's echo.
TEST_F(MonitorTest, AfterRunItHearsTheGreetingSendsTypedTextAndLeavesTheLinesAlone) {
  ASSERT_TRUE(session.OpenDevice(kDevice, 19200));
  Monitor monitor(session);
  ASSERT_TRUE(monitor.Start(9600).ok());
  EXPECT_EQ(chip().HostBaud(), 9600u);
  ASSERT_TRUE(session.Run().ok());
  const int afterRun = lineChanges;
  EXPECT_GT(afterRun, 0);

  monitor.Expect("from the");
  std::string got;
  bool met = false;
  const Micros until = clock.Now() + 2'000'000;
  while (got.size() < std::string(kGreeting).size() && clock.Now() < until) {
    const MonitorChunk c = monitor.Poll(1'000);  // a few characters at a time
    got += c.bytes;
    met = met || c.expectationMet;
  }
  EXPECT_EQ(got, kGreeting);
  EXPECT_TRUE(met);
  EXPECT_TRUE(monitor.ExpectationMet());

  ASSERT_TRUE(monitor.Send("ping"));
  EXPECT_EQ(Gather(monitor, 4), "ping");
  EXPECT_EQ(lineChanges, afterRun) << "no modem-line change after run";
  EXPECT_EQ(program_->Starts(), 1);

  monitor.Stop();
  EXPECT_TRUE(session.IsOpen()) << "a port Start took stays the session's";
  EXPECT_EQ(chip().HostBaud(), 19200u);
  EXPECT_TRUE(monitor.Poll(0).bytes.empty());
  EXPECT_FALSE(monitor.Send("x"));
}

// Opened alone on a board whose reset needs a held pulse, the monitor leaves the program that
// runs running: the lines go straight to the run state. The usual open holds RESET and restarts it.
TEST_F(MonitorTest, OpenedAloneItDoesNotResetARunningProgram) {
  chip().Settings().resetMinUs = 50'000;
  ASSERT_TRUE(session.OpenDevice(kDevice, 9600));
  ASSERT_TRUE(session.Run().ok());
  session.Close();
  ASSERT_EQ(program_->Starts(), 1);
  lineChanges = 0;

  Monitor monitor(session);
  ASSERT_TRUE(monitor.Open(kDevice, 9600).ok());
  clock.Pause(500);
  ASSERT_TRUE(monitor.Send("echo"));
  EXPECT_EQ(Gather(monitor, 4), "echo");
  EXPECT_EQ(program_->Starts(), 1);
  EXPECT_EQ(chip().Mode(), sim::ChipMode::kUserProgram);
  EXPECT_EQ(lineChanges, 0);
  monitor.Stop();
  EXPECT_FALSE(session.IsOpen()) << "a port Open opened is closed";

  // The contrast: the usual open holds RESET, and the program starts again.
  ASSERT_TRUE(session.OpenDevice(kDevice, 9600));
  clock.Pause(500);
  std::uint32_t got = 0;
  unsigned char none[8];
  isp.com().ReadMore(session.handle(), &got, none, sizeof none, 0);  // the chip catches up
  EXPECT_EQ(chip().Mode(), sim::ChipMode::kReset);
}

TEST_F(MonitorTest, WithoutAPortOrAtARateTheLineRefusesItDoesNotStart) {
  Monitor monitor(session);
  Result r = monitor.Start(9600);
  EXPECT_EQ(r.outcome, Outcome::kCannotOpen);
  EXPECT_EQ(r.stage, Stage::kMonitor);
  EXPECT_FALSE(monitor.Running());

  ASSERT_TRUE(session.OpenDevice(kDevice, 19200));
  r = monitor.Start(0);
  EXPECT_EQ(r.outcome, Outcome::kCannotOpen);
  EXPECT_EQ(r.openError, OpenError::kSettingsRefused);
  EXPECT_EQ(r.openFailure, "this port refuses 0 baud");
  EXPECT_EQ(chip().HostBaud(), 19200u) << "the old rate stays";
  EXPECT_FALSE(monitor.Running());
  session.Close();

  r = monitor.Open(kDevice, 0);
  EXPECT_EQ(r.outcome, Outcome::kCannotOpen);
  EXPECT_FALSE(session.IsOpen());
  r = monitor.Open("sim:other", 250000);  // any rate the line takes, not only the loader's
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(sim::SimulatedChip("sim:other").HostBaud(), 250000u);
}

TEST_F(MonitorTest, ALineThatDiesEndsItAndSaysSo) {
  ASSERT_TRUE(session.OpenDevice(kDevice, 9600));
  Monitor monitor(session);
  ASSERT_TRUE(monitor.Start(9600).ok());
  ASSERT_TRUE(session.Run().ok());
  sim::ChipFaults faults;
  faults.lineDiesAfter = 5;
  chip().SetFaults(faults);
  bool lost = false;
  std::string got;
  const Micros until = clock.Now() + 2'000'000;
  while (!lost && clock.Now() < until) {
    const MonitorChunk c = monitor.Poll(20'000);
    got += c.bytes;
    lost = c.lost;
  }
  EXPECT_TRUE(lost);
  EXPECT_LE(got.size(), 5u);
  EXPECT_TRUE(monitor.Poll(20'000).lost) << "and stays lost";
  EXPECT_FALSE(monitor.Send("x"));
}

}  // namespace
}  // namespace tarvisp::ops
