// SPDX-License-Identifier: GPL-3.0-or-later
// The chip operations in both ways against the simulated chip on the virtual clock: the records
// on the wire, the outcomes of faults, and what each way leaves in the image.
#include "ops/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/device/script_line.h"
#include "tests/support/chip_data.h"

namespace tarvisp::ops {
namespace {

using Records = std::vector<std::string>;
using sim::ChipFaults;

constexpr char kDevice[] = "sim:ops";
using testing::kOsc18;
using testing::Pattern;

std::unique_ptr<Firmware> Hex(const std::string& text) {
  return Firmware::FromText(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The display requests among the records: one per dumped window.
std::size_t Dumps(const Records& records) {
  std::size_t n = 0;
  for (const std::string& r : records)
    if (r.size() == 21 && r.substr(7, 2) == "04" && r.substr(17, 2) == "00") ++n;
  return n;
}

// The result falls on an ending of its own in the operation's row (not the one that words what
// the others do not), which declares every member the result fills.
void ExpectRowed(Operation op, const Result& r) {
  if (r.ok()) {
    EXPECT_EQ(Filled(r) & ~Row(op).doneFills, 0u) << "fills " << Filled(r);
    return;
  }
  const Ending& ending = EndingOf(op, r);
  EXPECT_NE(&ending, &Row(op).endings.back()) << "outcome " << static_cast<int>(r.outcome)
                                              << " at stage " << static_cast<int>(r.stage);
  EXPECT_EQ(Filled(r) & ~ending.fills, 0u) << "fills " << Filled(r) << ", declared " << ending.fills;
}

class SessionTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    sim::InstallSimulatedPorts();
    ASSERT_TRUE(session.OpenDevice(kDevice));
    ASSERT_TRUE(session.Connect(18).ok());
    chip().ClearRecords();
  }
  void TearDown() override {
    session.Close();
    sim::ForgetSimulatedChips();
  }
  sim::Chip& chip() { return sim::SimulatedChip(kDevice); }
  void Fault(const std::function<void(ChipFaults&)>& set) {
    ChipFaults faults;
    set(faults);
    chip().SetFaults(faults);
  }

  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(BothWays, SessionTest, ::testing::Values(Way::kDescribed, Way::kFast),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           return way.param == Way::kFast ? "Fast" : "Described";
                         });

TEST_P(SessionTest, ProgramSendsTheRecordsUnchangedAndOnlyFfIsLeftOutInTheFastWay) {
  const std::string text = ":0300300002337a1e\n:04004000FFFFFFFFC0\n:00000001FF\n";
  const auto fw = Hex(text);
  session.SetRecordBytes(std::nullopt);  // the file's own records (RecutRecords: the others)
  std::vector<std::uint64_t> done;
  const Result r = session.Program(*fw, [&](const Progress& p) { done.push_back(p.done); });
  ASSERT_TRUE(r.ok());
  ExpectRowed(Operation::kProgram, r);
  const Records all{":0300300002337a1e", ":04004000FFFFFFFFC0", ":00000001FF"};
  const Records fast{":0300300002337a1e", ":00000001FF"};
  EXPECT_EQ(chip().Records(), GetParam() == Way::kFast ? fast : all);
  EXPECT_EQ(done, (std::vector<std::uint64_t>{3, 7, 7})) << "data bytes, sent or passed over";
  EXPECT_EQ(r.passedOver, GetParam() == Way::kFast ? 1u : 0u);
  EXPECT_EQ(chip().Flash()[0x32], 0x7A);
}

TEST_P(SessionTest, ReadDumpsEveryWindowDescribedButOnlyThoseHoldingDataFast) {
  chip().EraseFlash();
  chip().LoadFlash(Pattern(0x400, 3), 0x2000);
  chip().LoadFlash(Pattern(1, 9), 0xFFFF);
  FlashImage image;
  image.fill(0x00);
  int windows = 0;
  int steps = 0;
  const Result r = session.Read(
      image, [&](const Progress& p) { steps += static_cast<int>(p.step); }, &windows);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(steps, kWindows);
  // The fast way reads each window holding data twice: no checksum guards a dump line.
  EXPECT_EQ(Dumps(chip().Records()), GetParam() == Way::kFast ? 2u * 2u : 64u);
  EXPECT_EQ(chip().Records().size(), GetParam() == Way::kFast ? 64u + 2u * 2u : 64u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), chip().Flash().begin()))
      << "windows the chip reports blank become FF";
}

TEST_P(SessionTest, VerifyComparesAllOfTheFlashAndNamesTheFirstDifference) {
  chip().EraseFlash();
  FlashImage reference;
  reference.fill(chip::kErasedByte);
  const auto data = Pattern(0x800, 5);
  std::copy(data.begin(), data.end(), reference.begin() + 0x1000);
  chip().LoadFlash(data, 0x1000);
  FlashImage read;
  ASSERT_TRUE(session.Verify(reference, read).ok());
  EXPECT_EQ(Dumps(chip().Records()), GetParam() == Way::kFast ? 2u : 64u);

  // A byte where the reference expects nothing: found by the blank check in the fast way.
  chip().LoadFlash(std::vector<std::uint8_t>{0x42}, 0xC123);
  Result r = session.Verify(reference, read);
  EXPECT_EQ(r.outcome, Outcome::kMismatch);
  ExpectRowed(Operation::kVerify, r);
  EXPECT_EQ(r.address, 0xC123u);
  EXPECT_EQ(r.chipByte, 0x42);
  EXPECT_EQ(r.expectedByte, 0xFF);
}

// Every operation on a chip that has fallen silent after the connect fails, in both ways.
TEST_P(SessionTest, NothingThatFailedReadsAsDone) {
  const auto fw = Hex(":0300300002337A1E\n:00000001FF\n");
  FlashImage image{};
  unsigned char two[2];
  std::uint8_t bits = 0;
  const int blocks[] = {0, 2};
  const int lockBits[] = {1};
  struct Run {
    const char* name;
    Operation op;
    std::function<Result()> run;
  };
  const Run operations[] = {
      {"erase", Operation::kErase, [&] { return session.EraseBlocks(blocks); }},
      {"full erase", Operation::kFullChipErase, [&] { return session.FullChipErase(); }},
      {"blank", Operation::kBlank, [&] { return session.BlankCheck(blocks); }},
      {"program", Operation::kProgram, [&] { return session.Program(*fw); }},
      {"read", Operation::kRead, [&] { return session.Read(image); }},
      {"verify", Operation::kVerify, [&] { return session.Verify(image, image); }},
      {"vector", Operation::kReadVector, [&] { return session.ReadVectorAndStatus(two, two); }},
      {"status 00", Operation::kStatusByte00, [&] { return session.StatusByte00(); }},
      {"write security", Operation::kWriteSecurity, [&] { return session.WriteSecurity(lockBits); }},
      {"read security", Operation::kReadSecurity, [&] { return session.ReadSecurity(bits); }},
  };
  struct FaultCase {
    const char* name;
    std::function<void(ChipFaults&)> set;
  };
  const FaultCase faults[] = {
      {"silent", [](ChipFaults& f) { f.silent = true; }},
      {"X", [](ChipFaults& f) { f.answerWith = 'X'; }},
      {"R", [](ChipFaults& f) { f.answerWith = 'R'; }},
      {"line dies", [](ChipFaults& f) { f.lineDiesAfter = 5; }},
  };
  for (const FaultCase& fault : faults) {
    for (const auto& [name, op, operation] : operations) {
      SCOPED_TRACE(std::string(fault.name) + ": " + name);
      chip().Replug();
      ASSERT_TRUE(session.Reopen());
      ASSERT_TRUE(session.Connect(18).ok());
      Fault(fault.set);
      const Micros before = clock.Now();
      const Result r = operation();
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.outcome, Outcome::kMismatch) << "a line fault is not the chip's contents";
      ExpectRowed(op, r);
      if (std::string(fault.name) == "X") {
        EXPECT_EQ(r.outcome, Outcome::kChecksumError);
      }
      if (std::string(fault.name) == "R") {
        EXPECT_EQ(r.outcome, Outcome::kRefused);
      }
      // The described read goes on through its 64 windows; everything else stops soon.
      EXPECT_LE(clock.Now() - before, 64 * (2'100'000 + kBegunReadBound));
    }
  }
}

// A dump that lost or gained a character on the line is never taken for the flash: sent once, it
// fails; the fast way asks again for the lines that did not decode and reads them right.
TEST_P(SessionTest, ADamagedDumpIsALineFaultNotData) {
  chip().LoadFlash(Pattern(0x10000, 1));
  for (const auto& [name, set] :
       std::vector<std::pair<const char*, std::function<void(ChipFaults&)>>>{
           {"lost", [](ChipFaults& f) { f.dropSent = 60; }}, {"added", [](ChipFaults& f) {
                                                                f.extraAfter = 60;
                                                                f.extra = 'A';
                                                              }}}) {
    SCOPED_TRACE(name);
    chip().Replug();
    ASSERT_TRUE(session.Reopen());
    ASSERT_TRUE(session.Connect(18).ok());
    Fault(set);
    session.SetRecordRetries(0);
    FlashImage image{};
    const Result r = session.Read(image);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.stage, Stage::kDump);
    ExpectRowed(Operation::kRead, r);
    EXPECT_EQ(r.address, 0u);
    if (GetParam() == Way::kDescribed) continue;
    session.SetRecordRetries(kDefaultRecordRetries);
    ASSERT_TRUE(session.Connect(18).ok());
    Fault(set);
    image.fill(0);
    ASSERT_TRUE(session.Read(image).ok());
    EXPECT_TRUE(std::ranges::equal(image, chip().Flash()));
  }
}

TEST_P(SessionTest, AFileProgramWouldRefuseSendsNothing) {
  const std::string tooLong = WriteHex(Pattern(121, 5), 0x100, 121);
  const std::string pastTop = ":02FFFF001234BA\n:00000001FF\n";
  const std::string overlap = ":0300300002337A1E\n:0100320011BC\n:00000001FF\n";
  for (const std::string& text : {tooLong, pastTop, overlap}) {
    const auto fw = Hex(text);
    ASSERT_FALSE(fw->Undecodable());
    const Result r = session.Program(*fw);
    EXPECT_EQ(r.outcome, Outcome::kFileRefused);
    ExpectRowed(Operation::kProgram, r);
    EXPECT_EQ(r.file.status, fw->Refused()->status);
    EXPECT_TRUE(chip().Records().empty());
  }
}

TEST_P(SessionTest, ConnectWantsTheSyncEchoAndACrystalTheRecordCarries) {
  // A stray byte in place of the 'U' is no sync.
  ASSERT_TRUE(session.Reopen());
  chip().SetFaults({});
  ChipFaults faults;
  faults.noEcho = true;
  chip().SetFaults(faults);
  Result r = session.Connect(18);
  EXPECT_EQ(r.outcome, Outcome::kConnectFailed);
  EXPECT_EQ(r.stage, Stage::kSync);
  ExpectRowed(Operation::kConnect, r);

  chip().Replug();
  chip().ClearRecords();
  for (const int mhz : {0, 256, -1}) {
    ASSERT_TRUE(session.Reopen());
    r = session.Connect(mhz);
    EXPECT_EQ(r.outcome, Outcome::kConnectFailed) << mhz;
    ExpectRowed(Operation::kConnect, r);
    EXPECT_TRUE(chip().Records().empty()) << mhz;
  }
  EXPECT_EQ(WholeMHz(11.0592), 11);
  EXPECT_EQ(WholeMHz(255.99), 255);
  EXPECT_EQ(WholeMHz(0.999), std::nullopt);
  EXPECT_EQ(WholeMHz(256.0), std::nullopt);
  EXPECT_EQ(WholeMHz(std::nan("")), std::nullopt);
  // What the window's settings keep of any crystal the user typed.
  const std::pair<float, int> truncated[] = {{18.0f, 18},       {11.0592f, 11},    {18.9f, 18},
                                             {0.5f, 0},         {-2.7f, -2},       {3e38f, INT_MAX},
                                             {-3e38f, INT_MIN}, {std::nanf(""), 0}};
  for (const auto& [mhz, whole] : truncated) EXPECT_EQ(TruncatedMHz(mhz), whole) << mhz;
}

TEST_P(SessionTest, RunNeedsAnOpenPort) {
  session.Close();
  const Result closed = session.Run();
  EXPECT_EQ(closed.outcome, Outcome::kCannotOpen);
  ExpectRowed(Operation::kRun, closed);
  ASSERT_TRUE(session.Reopen());
  EXPECT_TRUE(session.Run().ok());
}

// --- The connect's resets -------------------------------------------------------------------

// A connect's notes and what crossed the port, in one log: modem-line changes in ms since the
// reset began, what was sent, and how each reset went.
class Connector {
 public:
  Connector(Way way, unsigned baud, std::optional<std::uint32_t> pinnedStepMs = std::nullopt,
            const std::string& device = kDevice)
      : session(isp, way, pinnedStepMs) {
    isp.com().SetTrace([this](const TraceEvent& e) {
      const auto ms = std::to_string((e.at - resetStart_) / 1000);
      if (e.kind == TraceKind::kDtr) log.push_back((e.high ? "DTR+ " : "DTR- ") + ms);
      if (e.kind == TraceKind::kRts) log.push_back((e.high ? "RTS+ " : "RTS- ") + ms);
      if (e.kind == TraceKind::kSent)
        log.push_back("-> " + std::string(e.bytes.begin(), e.bytes.end()));
    });
    session.SetConnectNotes([this](const ConnectNote& n) {
      const std::string steps = std::to_string(n.reset.stepMs);
      switch (n.kind) {
        case ConnectNote::Kind::kAttempt:
          log.push_back("attempt " + std::to_string(n.attempt) + " of " +
                        std::to_string(n.attempts));
          break;
        case ConnectNote::Kind::kNoModemLines:
          log.push_back("no modem lines");
          break;
        case ConnectNote::Kind::kReset:
          resetStart_ = clock.Now();
          log.push_back("reset " + steps);
          break;
        case ConnectNote::Kind::kAnswered:
          log.push_back("answered " + steps + Dropped(n));
          break;
        case ConnectNote::Kind::kNoAnswer:
          log.push_back("no answer " + steps + Dropped(n));
          break;
      }
    });
    EXPECT_TRUE(session.OpenDevice(device, baud));
  }
  Result Connect(int attempts = 1) {
    log.clear();
    const Micros start = clock.Now();
    const Result r = session.Connect(18, attempts);
    took = clock.Now() - start;
    return r;
  }
  // RunMode's line changes, in ms since it began.
  Records Run() {
    log.clear();
    resetStart_ = clock.Now();
    EXPECT_TRUE(session.Run().ok());
    return log;
  }

  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session;
  Records log;
  Micros took = 0;

 private:
  static std::string Dropped(const ConnectNote& n) {
    if (n.discarded == 0) return "";
    return " after dropping " + std::to_string(n.discarded) + (n.quiet ? "" : ", never quiet");
  }

  Micros resetStart_ = 0;
};

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    sim::InstallSimulatedPorts();
  }
  void TearDown() override { sim::ForgetSimulatedChips(); }
  // A fresh board running its own program (status byte 00), whose reset circuit needs RESET held
  // for `resetMinUs` before it takes.
  static sim::Chip& Board(Micros resetMinUs) {
    sim::ForgetSimulatedChips();
    sim::Chip& chip = sim::SimulatedChip(kDevice);
    chip.Settings().resetMinUs = resetMinUs;
    chip.SetStatusByte(0x00);
    // A reset long enough for it, released with the boot select low: the program runs.
    VirtualClock clock;
    Com32 com(clock);
    const HANDLE h = com.OpenDevice(kDevice, 19200);
    clock.PauseMicros(resetMinUs + 1);
    com.Close(h);
    EXPECT_EQ(chip.Mode(), sim::ChipMode::kUserProgram);
    return chip;
  }
};

const Records kShortAnswers = {"attempt 1 of 1", "reset 50",     "DTR+ 0",
                               "RTS+ 50",        "DTR- 100",     "RTS- 150",
                               "-> U",           "-> " + kOsc18, "answered 50"};
const Records kFallsBack = {"attempt 1 of 1", "reset 50", "DTR+ 0",       "RTS+ 50",
                            "DTR- 100",       "RTS- 150", "-> U",         "no answer 50",
                            "reset 800",      "DTR+ 0",   "RTS+ 800",     "DTR- 1600",
                            "RTS- 2400",      "-> U",     "-> " + kOsc18, "answered 800"};

// A board that comes out of reset quickly connects on the short steps in well under 0.4 s; one
// that needs a long pulse is reached by the described steps, at most 1.3 s later than the
// described connect alone takes.
TEST_F(ConnectTest, ShortStepsFirstAndTheDescribedOnesForABoardThatNeedsThem) {
  struct Case {
    Micros resetMinUs;
    unsigned baud;
    const Records* log;
  } cases[] = {
      {0, 19200, &kShortAnswers},       {20'000, 19200, &kShortAnswers},
      {20'000, 115200, &kShortAnswers}, {500'000, 19200, &kFallsBack},
      {500'000, 115200, &kFallsBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.resetMinUs / 1000) + " ms reset at " + std::to_string(c.baud));
    Board(c.resetMinUs);
    Connector described(Way::kFast, c.baud, kDescribedStepMs);
    ASSERT_TRUE(described.Connect().ok());
    described.session.Close();

    sim::Chip& chip = Board(c.resetMinUs);
    Connector fast(Way::kFast, c.baud);
    ASSERT_TRUE(fast.Connect().ok()) << ::testing::PrintToString(fast.log);
    EXPECT_EQ(fast.log, *c.log);
    EXPECT_EQ(chip.Mode(), sim::ChipMode::kBootLoader);
    EXPECT_EQ(chip.CrystalMhz(), 18);
    if (c.log == &kShortAnswers) {
      EXPECT_LE(fast.took, 400'000);
    } else {
      EXPECT_LE(fast.took, described.took + 1'300'000);
    }
  }
}

// The search is paid once: a later connect of the session starts with the steps that worked.
TEST_F(ConnectTest, LaterConnectsStartWithTheStepsThatReachedTheBoard) {
  sim::Chip& chip = Board(500'000);
  Connector c(Way::kFast, 19200);
  ASSERT_TRUE(c.Connect().ok());
  EXPECT_EQ(c.session.FoundStepMs(), kDescribedStepMs);
  chip.ClearRecords();
  ASSERT_TRUE(c.session.Reopen());
  ASSERT_TRUE(c.Connect().ok());
  ASSERT_GE(c.log.size(), 2u);
  EXPECT_EQ(c.log[1], "reset 800");
  EXPECT_EQ(c.log.back(), "answered 800");
  EXPECT_EQ(chip.Records(), Records{kOsc18});
}

// A pinned length is the only reset, for the connect and for run; without one run keeps the
// described steps, since nothing answers a run to tell a reset that did not take.
TEST_F(ConnectTest, APinnedLengthIsTheOnlyResetOfConnectAndRun) {
  Board(500'000);
  Connector pinned(Way::kFast, 19200, 100);
  const Result r = pinned.Connect();
  EXPECT_EQ(r.outcome, Outcome::kConnectFailed);
  EXPECT_EQ(r.stage, Stage::kSync);
  EXPECT_EQ(pinned.log, (Records{"attempt 1 of 1", "reset 100", "DTR+ 0", "RTS+ 100", "DTR- 200",
                                 "RTS- 300", "-> U", "no answer 100"}));
  EXPECT_EQ(pinned.Run(), (Records{"DTR+ 0", "DTR- 100"}));
  pinned.session.Close();

  Board(20'000);
  Connector searched(Way::kFast, 19200);
  ASSERT_TRUE(searched.Connect().ok());
  EXPECT_EQ(searched.Run(), (Records{"DTR+ 0", "DTR- 800"}));
}

// The described way resets once with the described steps, and nothing else goes on the wire,
// whether the board answers or not.
TEST_F(ConnectTest, TheDescribedWayResetsOnceAsDescribed) {
  const Records described = {"attempt 1 of 1", "reset 800", "DTR+ 0", "RTS+ 800",
                             "DTR- 1600",      "RTS- 2400", "-> U"};
  Board(500'000);
  Connector c(Way::kDescribed, 19200);
  ASSERT_TRUE(c.Connect().ok());
  Records answered = described;
  answered.insert(answered.end(), {"-> " + kOsc18, "answered 800"});
  EXPECT_EQ(c.log, answered);

  ChipFaults faults;
  faults.silent = true;
  sim::SimulatedChip(kDevice).SetFaults(faults);
  ASSERT_TRUE(c.session.Reopen());
  EXPECT_EQ(c.Connect().outcome, Outcome::kConnectFailed);
  Records silent = described;
  silent.push_back("no answer 800");
  EXPECT_EQ(c.log, silent);
}

// The window's cable pins a length for the fast way and for run; the described connect keeps
// the described steps all the same.
TEST_F(ConnectTest, APinnedLengthLeavesTheDescribedConnectButNotRun) {
  Board(20'000);
  Connector c(Way::kDescribed, 19200);
  c.session.SetPinnedStepMs(100);
  ASSERT_TRUE(c.Connect().ok());
  ASSERT_GE(c.log.size(), 3u);
  EXPECT_EQ(c.log[1], "reset 800");
  EXPECT_EQ(c.log[3], "RTS+ 800");
  EXPECT_EQ(c.Run(), (Records{"DTR+ 0", "DTR- 100"}));
  c.session.SetPinnedStepMs(std::nullopt);
  EXPECT_EQ(c.Run(), (Records{"DTR+ 0", "DTR- 800"}));
}

// Every attempt tries both resets; a silent board costs each attempt the short try's brief wait,
// the described reset, the quiet line before each sync and one silence bound, and the second
// attempt its pause.
TEST_F(ConnectTest, EveryAttemptTriesBothResets) {
  sim::Chip& chip = Board(0);
  ChipFaults faults;
  faults.silent = true;
  chip.SetFaults(faults);
  Connector c(Way::kFast, 19200);
  const Result r = c.Connect(2);
  EXPECT_EQ(r.outcome, Outcome::kConnectFailed);
  EXPECT_EQ(r.cause, IspOutcome::kSilent);
  Records resets;
  for (const std::string& line : c.log) {
    if (line.find("attempt") == 0 || line.find("reset") == 0 || line.find("no answer") == 0)
      resets.push_back(line);
  }
  EXPECT_EQ(resets,
            (Records{"attempt 1 of 2", "reset 50", "no answer 50", "reset 800", "no answer 800",
                     "attempt 2 of 2", "reset 50", "no answer 50", "reset 800", "no answer 800"}));
  const Micros silence = Micros{WaitPolicy::ReplyDriven().silentMs} * 1000;
  const Micros attempt = 3 * 50'000 + 3 * 800'000 + 2 * Micros{kQuietMs} * 1000 + silence;
  const Micros pause = Micros{Session::RetryPauseMs(2)} * 1000;
  EXPECT_GE(c.took, 2 * attempt + pause);
  EXPECT_LE(c.took, 2 * (attempt + 200'000) + pause);
}

// Once the loader has answered the sync, the reset reached it: a crystal record it does not answer
// fails that attempt within the pause bound, without the long reset after it.
TEST_F(ConnectTest, ALoaderThatAnsweredTheSyncIsNotResetAgain) {
  sim::Chip& chip = Board(0);
  ChipFaults faults;
  faults.answerCut = 0;  // echoes, never answers
  chip.SetFaults(faults);
  Connector c(Way::kFast, 19200);
  const Result r = c.Connect();
  EXPECT_EQ(r.outcome, Outcome::kConnectFailed);
  EXPECT_EQ(r.stage, Stage::kOscillator);
  EXPECT_EQ(c.log.back(), "no answer 50");
  EXPECT_EQ(std::count(c.log.begin(), c.log.end(), "reset 800"), 0);
  EXPECT_LE(c.took, 3 * 50'000 + Micros{WaitPolicy::ReplyDriven().pauseMs} * 1000 + 100'000);
}

// A chip stalled through the short try echoes its 'U' late, while the long reset runs: that echo
// is not the long reset's, and does not spoil its sync.
TEST(ConnectStall, ALateEchoOfTheShortTryIsNotTheNextSync) {
  testing::Script script;
  testing::ScriptRegistration registration{script};
  int syncs = 0;
  script.onWrite = [&](const std::string& w, Micros at) {
    if (w == "U") script.Arrive(at + (++syncs == 1 ? 1'000'000 : 1000), "U");
    if (w == kOsc18) script.Arrive(at + 1000, w + ".\r\n");
  };
  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, Way::kFast};
  ASSERT_TRUE(session.OpenDevice("script", 19200));
  const Result r = session.Connect(18);
  EXPECT_TRUE(r.ok()) << Describe(r.cause);
  EXPECT_EQ(syncs, 2);
  EXPECT_EQ(session.FoundStepMs(), kDescribedStepMs);
}

// --- Lines without modem lines, left-over input, retries ------------------------------------

// A scripted loader that echoes the sync and answers the crystal record, and nothing else.
// `busyUntil`: the chip still sends other text until then, and echoes the 'U' only after it.
void AnswerConnect(testing::Script& script, Micros busyUntil = 0) {
  script.onWrite = [&script, busyUntil](const std::string& w, Micros at) {
    if (w == "U") script.Arrive(std::max(at + 1000, busyUntil + 1000), "U");
    if (w == kOsc18) script.Arrive(at + 1000, w + ".\r\n");
  };
}

// No reset reaches a board through a line without modem lines (a pseudo-terminal, socket://): the
// fast way goes straight to the sync, pinned steps or not, and says so once a session. The
// described way keeps its sequence.
TEST(ConnectWithoutModemLines, TheFastWayGoesStraightToTheSync) {
  testing::Script script;
  testing::ScriptRegistration registration{script};
  script.modemLines = false;
  AnswerConnect(script);
  for (const std::optional<std::uint32_t> pinned : {std::optional<std::uint32_t>{}, {100u}}) {
    SCOPED_TRACE(pinned ? "pinned" : "searching");
    Connector fast(Way::kFast, 19200, pinned, "script");
    ASSERT_TRUE(fast.Connect().ok()) << ::testing::PrintToString(fast.log);
    EXPECT_EQ(fast.log, (Records{"attempt 1 of 1", "no modem lines", "reset 0", "-> U",
                                 "-> " + kOsc18, "answered 0"}));
    EXPECT_LE(fast.took, 100'000);
    ASSERT_TRUE(fast.session.Reopen());
    ASSERT_TRUE(fast.Connect(2).ok());
    EXPECT_EQ(fast.log,
              (Records{"attempt 1 of 2", "reset 0", "-> U", "-> " + kOsc18, "answered 0"}));
  }
  Connector described(Way::kDescribed, 19200, std::nullopt, "script");
  ASSERT_TRUE(described.Connect().ok());
  EXPECT_EQ(described.log,
            (Records{"attempt 1 of 1", "reset 800", "DTR+ 0", "RTS+ 800", "DTR- 1600", "RTS- 2400",
                     "-> U", "-> " + kOsc18, "answered 800"}));
}

// Nothing answers a run: on a line without modem lines it must not look done. The described way
// still sets its lines as described; the fast way does not spend 1.6 s on lines that are not there.
TEST(RunWithoutModemLines, SaysNoResetReachedTheBoard) {
  for (const bool modemLines : {true, false}) {
    testing::Script script;
    testing::ScriptRegistration registration{script};
    script.modemLines = modemLines;
    for (const Way way : {Way::kFast, Way::kDescribed}) {
      SCOPED_TRACE(std::string(modemLines ? "modem lines, " : "none, ") +
                   (way == Way::kFast ? "fast" : "described"));
      Connector c(way, 19200, std::nullopt, "script");
      c.log.clear();
      const Micros start = c.clock.Now();
      const Result r = c.session.Run();
      if (modemLines) {
        EXPECT_TRUE(r.ok());
      } else {
        EXPECT_EQ(r.outcome, Outcome::kNoReset);
        EXPECT_EQ(r.stage, Stage::kRun);
        ExpectRowed(Operation::kRun, r);
      }
      const bool steps = modemLines || way == Way::kDescribed;
      EXPECT_EQ(c.log.empty(), !steps) << ::testing::PrintToString(c.log);
      EXPECT_EQ(c.clock.Now() - start, steps ? Micros{1'600'000} : Micros{0});
    }
  }
}

// An operation cut off leaves the chip sending the rest of its reply. The next connect drops it
// until the line falls quiet and connects at the first try; a line that keeps talking holds the
// sync back no longer than kQuietBoundMs.
TEST(ConnectAfterAnInterruption, WhatTheLineStillCarriesIsDroppedWithinABound) {
  // A quarter of a dump line every 5 ms: a dump at 19200 baud, as a USB adapter hands it over.
  const std::string piece = "0400=012345";
  const Micros quietBound = Micros{kQuietBoundMs} * 1000;
  struct Case {
    const char* name;
    bool modemLines;
    Micros talksUntil;  // the line delivers dump text until then
    Records resets;     // how the connect's resets went
    Micros pause = 0;   // from 40 ms on, the line pauses this long within the dump
  } cases[] = {
      {"the rest of a dump, pty", false, 250'000, {"answered 0 after dropping 550"}},
      // The line falls quiet, the 'U' goes out, and the rest of the dump comes before its echo.
      {"the rest of a dump after a pause, pty",
       false,
       250'000,
       {"answered 0 after dropping 88"},
       80'000},
      {"the rest of a dump, cable", true, 250'000, {"answered 50 after dropping 550"}},
      // Longer than the drain may wait: the 'U' goes out into the dump, its echo follows the dump.
      {"the rest of a long dump, pty",
       false,
       1'200'000,
       {"answered 0 after dropping 660, never quiet"}},
      {"a program that keeps printing, pty",
       false,
       10'000'000,
       {"no answer 0 after dropping 660, never quiet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Script script;
    testing::ScriptRegistration registration{script};
    script.modemLines = c.modemLines;
    AnswerConnect(script, c.talksUntil);
    for (Micros at = 1000; at < c.talksUntil; at += 5000) {
      if (at < 40'000 || at >= 40'000 + c.pause) script.Arrive(at, piece);
    }
    Connector connector(Way::kFast, 19200, std::nullopt, "script");
    const Result r = connector.Connect();
    Records resets;
    for (const std::string& line : connector.log) {
      if (line.starts_with("answered") || line.starts_with("no answer")) resets.push_back(line);
    }
    EXPECT_EQ(resets, c.resets);
    const std::vector<std::string> writes = script.Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), "U");
    const Micros steps = c.modemLines ? 3 * kShortStepMs * 1000 : 0;
    const Micros syncAt = script.Only(testing::Script::Act::kWrite).front().at;
    if (c.talksUntil < quietBound) {
      EXPECT_TRUE(r.ok()) << ::testing::PrintToString(connector.log);
      EXPECT_GE(syncAt, c.pause != 0 ? 40'000 : c.talksUntil);
    } else if (c.talksUntil < quietBound + Micros{2000} * 1000) {
      EXPECT_TRUE(r.ok()) << ::testing::PrintToString(connector.log);
    } else {
      // Not a board that does not answer: a line that would not fall quiet.
      EXPECT_EQ(r.outcome, Outcome::kConnectFailed);
      EXPECT_EQ(r.talking, 660u);
      ExpectRowed(Operation::kConnect, r);
    }
    EXPECT_LE(syncAt, steps + quietBound + 1000);
  }
}

// Attempts after the first wait 0.25 s, then twice as long each time, up to 2 s: a server that
// refuses the connection is not asked again within milliseconds.
TEST(ConnectRetries, EachAttemptAfterTheFirstWaitsLongerUpToTwoSeconds) {
  RegisterLineFactory("refused", [](const std::string&, Clock&) { return nullptr; });
  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, Way::kFast};
  std::vector<Micros> starts;
  session.SetConnectNotes([&](const ConnectNote& n) {
    if (n.kind == ConnectNote::Kind::kAttempt) starts.push_back(clock.Now());
  });
  EXPECT_FALSE(session.OpenDevice("refused"));
  const Result r = session.Connect(18, 6);
  UnregisterLineFactory("refused");
  EXPECT_EQ(r.outcome, Outcome::kCannotOpen);
  EXPECT_EQ(starts, (std::vector<Micros>{0, 250'000, 750'000, 1'750'000, 3'750'000, 5'750'000}));
}

}  // namespace
}  // namespace tarvisp::ops
