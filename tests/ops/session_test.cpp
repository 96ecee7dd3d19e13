// The chip operations in both ways against the simulated chip on the virtual clock: the records
// on the wire, the outcomes of faults, and what each way leaves in the image.
#include "ops/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "device/chip.h"
#include "device/clock.h"
#include "firmware/hex.h"
#include "sim/chip.h"
#include "sim/ports.h"

namespace tarvisp::ops {
namespace {

using Records = std::vector<std::string>;
using sim::ChipFaults;

constexpr char kDevice[] = "sim:ops";
const std::string kOsc18 = ":0100000212EB";

std::vector<std::uint8_t> Pattern(std::size_t count, unsigned seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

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
  std::vector<std::uint64_t> done;
  const Result r = session.Program(*fw, [&](const Progress& p) { done.push_back(p.done); });
  ASSERT_TRUE(r.ok());
  const Records all{":0300300002337a1e", ":04004000FFFFFFFFC0", ":00000001FF"};
  const Records fast{":0300300002337a1e", ":00000001FF"};
  EXPECT_EQ(chip().Records(), GetParam() == Way::kFast ? fast : all);
  EXPECT_EQ(done, (std::vector<std::uint64_t>{3, 7, 7})) << "data bytes, sent or passed over";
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
  EXPECT_EQ(Dumps(chip().Records()), GetParam() == Way::kFast ? 2u : 64u);
  EXPECT_EQ(chip().Records().size(), GetParam() == Way::kFast ? 64u + 2u : 64u);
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
  const std::vector<std::pair<const char*, std::function<Result()>>> operations = {
      {"erase", [&] { return session.EraseBlocks(blocks); }},
      {"full erase", [&] { return session.FullChipErase(); }},
      {"blank", [&] { return session.BlankCheck(blocks); }},
      {"program", [&] { return session.Program(*fw); }},
      {"read", [&] { return session.Read(image); }},
      {"verify", [&] { return session.Verify(image, image); }},
      {"vector", [&] { return session.ReadVectorAndStatus(two, two); }},
      {"status 00", [&] { return session.StatusByte00(); }},
      {"write security", [&] { return session.WriteSecurity(lockBits); }},
      {"read security", [&] { return session.ReadSecurity(bits); }},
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
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(std::string(fault.name) + ": " + name);
      chip().Replug();
      ASSERT_TRUE(session.Reopen());
      ASSERT_TRUE(session.Connect(18).ok());
      Fault(fault.set);
      const Micros before = clock.Now();
      const Result r = operation();
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.outcome, Outcome::kMismatch) << "a line fault is not the chip's contents";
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

// A dump that lost or gained a character on the line is never taken for the flash.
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
    FlashImage image{};
    const Result r = session.Read(image);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.stage, Stage::kDump);
    EXPECT_EQ(r.address, 0u);
  }
}

TEST_P(SessionTest, AFileProgramWouldRefuseSendsNothing) {
  const std::string tooLong = WriteHex(Pattern(121, 5), 0x100, 121);
  const std::string pastTop = ":02FFFF001234BA\n:00000001FF\n";
  for (const std::string& text : {tooLong, pastTop}) {
    const auto fw = Hex(text);
    ASSERT_FALSE(fw->Undecodable());
    const Result r = session.Program(*fw);
    EXPECT_EQ(r.outcome, Outcome::kFileRefused);
    EXPECT_FALSE(r.file.text.empty());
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

  chip().Replug();
  chip().ClearRecords();
  for (const int mhz : {0, 256, -1}) {
    ASSERT_TRUE(session.Reopen());
    r = session.Connect(mhz);
    EXPECT_EQ(r.outcome, Outcome::kConnectFailed) << mhz;
    EXPECT_TRUE(chip().Records().empty()) << mhz;
  }
  EXPECT_EQ(WholeMHz(11.0592), 11);
  EXPECT_EQ(WholeMHz(255.99), 255);
  EXPECT_EQ(WholeMHz(0.999), std::nullopt);
  EXPECT_EQ(WholeMHz(256.0), std::nullopt);
  EXPECT_EQ(WholeMHz(std::nan("")), std::nullopt);
}

TEST_P(SessionTest, RunNeedsAnOpenPort) {
  session.Close();
  EXPECT_EQ(session.Run().outcome, Outcome::kCannotOpen);
  ASSERT_TRUE(session.Reopen());
  EXPECT_TRUE(session.Run().ok());
}

}  // namespace
}  // namespace tarvisp::ops
