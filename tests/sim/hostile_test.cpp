// SPDX-License-Identifier: GPL-3.0-or-later
// The chip family's variants, a noisy line and a network server, tried as a user would: each case
// shows a fault that is still open, so each is DISABLED_ until its fix lands (run them with
// --gtest_also_run_disabled_tests). On the virtual clock, in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/line.h"
#include "device/net_line.h"
#include "firmware/hex.h"
#include "ops/loaded_firmware.h"
#include "ops/session.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/support/chip_data.h"

namespace tarvisp::ops {
namespace {

using sim::Chip;
using sim::ChipSettings;
using testing::Pattern;

constexpr char kDevice[] = "sim:hostile";

// The same chip behind a line that allows for a network server's latency, as rfc2217:// does.
class ServerLike final : public ForwardingLine {
 public:
  using ForwardingLine::ForwardingLine;
  Micros LatencyAllowance() const override { return kNetLatencyAllowance; }
};

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    sim::InstallSimulatedPorts();
    RegisterLineFactory("server", [](const std::string&, Clock& on) -> std::unique_ptr<Line> {
      std::unique_ptr<Line> chipEnd = sim::OpenSimulatedLine(kDevice, on);
      if (!chipEnd) return nullptr;
      return std::make_unique<ServerLike>(std::move(chipEnd));
    });
  }
  void TearDown() override {
    session.Close();
    UnregisterLineFactory("server");
    sim::ForgetSimulatedChips();
  }
  Chip& chip() { return sim::SimulatedChip(kDevice); }
  Result Connect(Way way, const char* device = kDevice, unsigned baud = 19200) {
    session.SetWay(way);
    if (!session.OpenDevice(device, baud)) return session.CannotOpen(Stage::kOpen);
    return session.Connect(18);
  }
  static std::unique_ptr<Firmware> FileOf(const std::vector<std::uint8_t>& bytes,
                                          std::uint16_t at, std::size_t recordBytes) {
    const std::string text = WriteHex(bytes, at, recordBytes);
    return Firmware::FromText(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  bool ChipHolds(const Firmware& file) {
    return std::equal(file.image.begin(), file.image.end(), chip().Flash().begin());
  }

  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, Way::kFast};
};

// No checksum guards a dump line: a digit the line turns into another digit reads as data. The
// fast Read takes one reading of each window and reports it as the chip's flash.
TEST_F(HostileTest, ReadNeverReportsBytesTheChipDoesNotHold) {
  chip().LoadFlash(std::vector<std::uint8_t>(1024, 0x00), 0x0000);
  ASSERT_TRUE(Connect(Way::kFast).ok());
  sim::ChipFaults f;
  // The blank check of window 0 (21 echoed, "0000" CR LF), the dump's echo (21), "0000=": the
  // first digit of the first line, '0', arrives as '1'.
  f.garbleSent = 21 + 6 + 21 + 5;
  chip().SetFaults(f);
  FlashImage image{};
  const Result r = session.Read(image);
  if (r.ok()) {
    EXPECT_EQ(image[0], 0x00) << "Read reported success with a byte the chip lacks";
  }
}

// The same on the line the noise test plays, one character in 3000 garbled each way: a third of
// the reads of a chip holding 4 KB report success with wrong bytes.
TEST_F(HostileTest, ReadOnANoisyLineNeverReportsWrongBytes) {
  int wrong = 0;
  for (int run = 0; run < 40; ++run) {
    sim::ForgetSimulatedChips();
    ChipSettings& s = chip().Settings();
    s.noiseToChip = s.noiseToHost = 1.0 / 3000;
    s.noiseSeed = static_cast<std::uint64_t>(run) + 1;
    chip().Replug();
    chip().LoadFlash(Pattern(4096, 5), 0x1234);
    Result r = Connect(Way::kFast);
    FlashImage image{};
    if (r.ok()) r = session.Read(image);
    if (r.ok() && !std::equal(image.begin(), image.end(), chip().Flash().begin())) ++wrong;
    session.Close();
  }
  EXPECT_EQ(wrong, 0) << "reads that reported success with wrong bytes, of 40";
}

// A character lost on the way to the chip, or turned into ':' (which starts a new record in the
// loader), leaves the loader waiting for the rest of a record. The echo came back damaged, so the
// line spoiled the record and a resend (whose ':' starts the record afresh) would take; instead
// the reader waits out the pause bound and the program ends "cut short".
TEST_F(HostileTest, ADamagedEchoIsSentAgainEvenWhenTheLoaderWaits) {
  const std::unique_ptr<Firmware> file = FileOf(Pattern(64, 9), 0x8000, 16);
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "a character lost" : "a character turned into ':'");
    sim::ForgetSimulatedChips();
    ASSERT_TRUE(Connect(Way::kFast).ok());
    sim::ChipFaults f;
    if (lost) {
      f.dropReceived = 20;  // inside the first data record
    } else {
      f.garbleReceived = 20;
      f.garbleWith = ':';
    }
    chip().SetFaults(f);
    const Result r = session.Program(*file);
    EXPECT_TRUE(r.ok()) << Describe(r.reply);
    EXPECT_TRUE(ChipHolds(*file));
  }
}

// Two blank lines after every answer: the loader is still sending them when the next record
// arrives, its UART keeps one character and loses the next, and the next command fails in both
// ways (the fast way after waiting out the pause bound). One blank line passes.
TEST_F(HostileTest, TwoBlankLinesAfterEachAnswerPassInBothWays) {
  for (const Way way : {Way::kDescribed, Way::kFast}) {
    SCOPED_TRACE(way == Way::kFast ? "fast" : "described");
    sim::ForgetSimulatedChips();
    chip().Settings().extraAfterAnswer = "\r\n\r\n";
    chip().LoadFlash(Pattern(16, 3), 0x2000);
    ASSERT_TRUE(Connect(way).ok());
    const int blocks[] = {0, 1};
    const Result erased = session.EraseBlocks(blocks);
    EXPECT_TRUE(erased.ok()) << Describe(erased.reply);
    EXPECT_EQ(chip().Flash()[0x2000], 0xFF);
    unsigned char vector[2] = {}, status[2] = {};
    const Result read = session.ReadVectorAndStatus(vector, status);
    EXPECT_TRUE(read.ok()) << Describe(read.reply);
  }
}

// A loader that ends its answers with CR alone, behind a network server: each answer waits the
// LF bound plus the network allowance (2 s) for an LF that never comes, so programming 16 records
// takes over 30 s instead of well under one.
TEST_F(HostileTest, ACrAloneLoaderBehindAServerWaitsForNoLf) {
  const std::unique_ptr<Firmware> file = FileOf(Pattern(256, 4), 0x0000, 16);
  Micros took[2] = {};
  for (const bool crAlone : {false, true}) {
    sim::ForgetSimulatedChips();
    if (crAlone) chip().Settings().replyEnd = chip().Settings().dumpLineEnd = "\r";
    ASSERT_TRUE(Connect(Way::kFast, "server").ok());
    const Micros start = clock.Now();
    ASSERT_TRUE(session.Program(*file).ok());
    took[crAlone] = clock.Now() - start;
    session.Close();
  }
  EXPECT_LE(took[1], 2 * took[0]) << "CR LF: " << took[0] << " us, CR alone: " << took[1] << " us";
}

// A loader whose security bit forbids reading and that answers a dump by silence: the words say
// the answer stopped short, and nothing points at the security bit or the full chip erase.
TEST_F(HostileTest, ASilentReadRefusalNamesTheSecurityBit) {
  for (const Way way : {Way::kDescribed, Way::kFast}) {
    SCOPED_TRACE(way == Way::kFast ? "fast" : "described");
    sim::ForgetSimulatedChips();
    chip().Settings().readRefusal = '\0';
    chip().LoadFlash(Pattern(1024, 2), 0x0000);
    chip().SetSecurityBits(0x04);  // bit 2: no dumps
    ASSERT_TRUE(Connect(way).ok());
    FlashImage image{};
    const Result r = session.Read(image);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(Describe(r.reply).find("security bit"), std::string::npos) << Describe(r.reply);
  }
}

// A dead chip is reported within 10 s by each connect attempt (the short and the described reset
// and their syncs); tarvisp-cli makes two attempts by default, so one stray character at reset
// time ends no run. A chip that stays silent at 110 baud, and one that echoes the 'U' and then
// hears nothing more (a loader that hangs after its sync).
TEST_F(HostileTest, ADeadChipFailsEachConnectAttemptWithinTenSeconds) {
  const struct {
    const char* name;
    unsigned baud;
    bool answersSync;
  } cases[] = {{"silent at 110 baud", 110, false}, {"deaf after its sync", 19200, true}};
  for (const auto& c : cases) {
    for (const int attempts : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(attempts) + " attempts");
      sim::ForgetSimulatedChips();
      if (c.answersSync) {
        chip().Settings().deafAfterSyncUs = 60'000'000;
      } else {
        sim::ChipFaults dead;
        dead.silent = true;
        chip().SetFaults(dead);
      }
      session.SetWay(Way::kFast);
      ASSERT_TRUE(session.OpenDevice(kDevice, c.baud));
      const Micros start = clock.Now();
      const Result r = session.Connect(18, attempts);
      EXPECT_EQ(r.outcome, Outcome::kConnectFailed);
      EXPECT_LE(clock.Now() - start,
                Micros{10'000'000} * attempts + Micros{Session::RetryPauseMs(attempts)} * 1000);
      session.Close();
    }
  }
}

}  // namespace
}  // namespace tarvisp::ops
