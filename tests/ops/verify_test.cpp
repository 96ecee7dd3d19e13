// SPDX-License-Identifier: GPL-3.0-or-later
// Verify over the bytes a file sets, range reads, and the report of a failed verify, against the
// simulated chip on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <string>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "ops/mismatch.h"
#include "ops/session.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/support/chip_data.h"

namespace tarvisp::ops {
namespace {

constexpr char kDevice[] = "sim:verify";
using testing::Pattern;

// "F000-F00F" for each display request among the chip's records, "F000-F00F?" for a blank check.
std::vector<std::string> Requests(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  for (const std::string& r : records) {
    if (r.size() != 21 || r.substr(7, 2) != "04") continue;
    out.push_back(r.substr(9, 4) + "-" + r.substr(13, 4) + (r.substr(17, 2) == "00" ? "" : "?"));
  }
  return out;
}

std::bitset<kFlashSize> Span(std::uint32_t first, std::uint32_t count) {
  std::bitset<kFlashSize> sets;
  for (std::uint32_t a = first; a < first + count; ++a) sets.set(a);
  return sets;
}

class VerifyTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    sim::InstallSimulatedPorts();
    ASSERT_TRUE(session.OpenDevice(kDevice));
    ASSERT_TRUE(session.Connect(18).ok());
    // An application in the first 4 KB and a board's own serial number at F000H.
    chip().EraseFlash();
    chip().LoadFlash(app, 0x0000);
    chip().LoadFlash(serial, 0xF000);
    reference.fill(chip::kErasedByte);
    std::copy(app.begin(), app.end(), reference.begin());
    chip().ClearRecords();
  }
  void TearDown() override {
    session.Close();
    sim::ForgetSimulatedChips();
  }
  sim::Chip& chip() { return sim::SimulatedChip(kDevice); }
  bool fast() const { return GetParam() == Way::kFast; }

  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, GetParam()};
  const std::vector<std::uint8_t> app = Pattern(0x1000, 3);
  const std::vector<std::uint8_t> serial{0xDE, 0xAD, 0xBE, 0xEF};
  FlashImage reference{};
  FlashImage chipImage{};
};

INSTANTIATE_TEST_SUITE_P(BothWays, VerifyTest, ::testing::Values(Way::kDescribed, Way::kFast),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           return way.param == Way::kFast ? "Fast" : "Described";
                         });

// A board holding data of its own beside the file verifies against the file's bytes; the fast
// way reads only the windows the file sets bytes in, and only the lines that hold them.
TEST_P(VerifyTest, TheFileOwnBytesPassWhateverElseTheChipHolds) {
  int dumped = 0;
  ASSERT_TRUE(session.Verify(reference, {.compare = Span(0, 0x1000)}, chipImage, {}, &dumped).ok());
  if (fast()) {
    EXPECT_EQ(Requests(chip().Records()),
              (std::vector<std::string>{"0000-03FF", "0400-07FF", "0800-0BFF", "0C00-0FFF"}));
    EXPECT_EQ(dumped, 4);
  }
  // The serial number's own file: one line, one request.
  FlashImage numbered;
  numbered.fill(chip::kErasedByte);
  std::copy(serial.begin(), serial.end(), numbered.begin() + 0xF000);
  chip().ClearRecords();
  ASSERT_TRUE(session.Verify(numbered, {.compare = Span(0xF000, 4)}, chipImage).ok());
  if (fast()) {
    EXPECT_EQ(Requests(chip().Records()), std::vector<std::string>{"F000-F00F"});
  }

  // The whole-flash check still wants FF where the file sets nothing.
  VerifyScope whole;
  whole.compare.set();
  const Result r = session.Verify(reference, whole, chipImage);
  EXPECT_EQ(r.outcome, Outcome::kMismatch);
  EXPECT_EQ(r.address, 0xF000u);
  EXPECT_EQ(r.chipByte, 0xDE);
  EXPECT_EQ(r.expectedByte, 0xFF);
}

// A compared byte that must read FF (a record of FF, --whole, a range) is blank-checked over the
// compared addresses alone: the data beside them costs no dump.
TEST_P(VerifyTest, ComparedBytesThatMustBeErasedAreBlankCheckedAlone) {
  if (!fast()) GTEST_SKIP() << "the described way reads the whole flash";
  ASSERT_TRUE(session.Verify(reference, {.compare = Span(0xF004, 12)}, chipImage).ok());
  EXPECT_EQ(Requests(chip().Records()), std::vector<std::string>{"F004-F00F?"});
  chip().ClearRecords();
  // One compared byte of the serial number's: not blank, so its line is read and compared, and
  // read once more, since a difference stands only once two readings agree.
  const Result r = session.Verify(reference, {.compare = Span(0xF002, 12)}, chipImage);
  EXPECT_EQ(r.outcome, Outcome::kMismatch);
  EXPECT_EQ(r.address, 0xF002u);
  EXPECT_EQ(Requests(chip().Records()),
            (std::vector<std::string>{"F002-F00D?", "F000-F00F", "F000-F00F"}));
}

// A chip programmed over old data holds the AND of the two: every difference is a bit at 0 where
// the file has 1. All differences are counted, the lowest eight kept, the result names the first.
TEST_P(VerifyTest, AFailedVerifyCountsEveryDifferenceAndTellsANotErasedChip) {
  // The file programmed over 0F in 0800H-081FH.
  const std::vector<std::uint8_t> old(0x20, 0x0F);
  std::vector<std::uint8_t> anded(old.size());
  for (std::size_t i = 0; i < old.size(); ++i) anded[i] = app[0x800 + i] & old[i];
  chip().LoadFlash(anded, 0x0800);
  MismatchReport report;
  const Result r =
      session.Verify(reference, {.compare = Span(0, 0x1000), .report = &report}, chipImage);
  ASSERT_EQ(r.outcome, Outcome::kMismatch);
  std::size_t differing = 0;
  std::vector<Mismatch> first;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (anded[i] == app[0x800 + i]) continue;
    ++differing;
    if (first.size() < kMismatchesKept)
      first.push_back({static_cast<std::uint32_t>(0x800 + i), anded[i], app[0x800 + i]});
  }
  EXPECT_EQ(report.count, differing);
  EXPECT_EQ(report.first, first);
  EXPECT_TRUE(report.NotErased());
  EXPECT_EQ(r.address, first.front().address);
  EXPECT_EQ(r.chipByte, first.front().chip);

  // One bit the chip holds at 1 where the file has 0 is no unerased chip.
  chip().LoadFlash(std::vector<std::uint8_t>{0xFF}, 0x0FFF);
  MismatchReport other;
  session.Verify(reference, {.compare = Span(0, 0x1000), .report = &other}, chipImage);
  EXPECT_EQ(other.count, differing + (app[0xFFF] == 0xFF ? 0 : 1));
  EXPECT_FALSE(other.NotErased());
}

// Counting every difference of the whole-flash check costs a dump only of the windows that hold
// one: after a window the chip named, the windows each side are blank-checked anew.
TEST_P(VerifyTest, TheWholeCheckCountsStrayBytesWithoutReadingBlankWindows) {
  if (!fast()) GTEST_SKIP() << "the described way reads the whole flash";
  chip().LoadFlash(std::vector<std::uint8_t>{0x42}, 0x8123);
  MismatchReport report;
  VerifyScope whole;
  whole.compare.set();
  whole.report = &report;
  int dumped = 0;
  const Result r = session.Verify(reference, whole, chipImage, {}, &dumped);
  EXPECT_EQ(r.outcome, Outcome::kMismatch);
  EXPECT_EQ(r.address, 0x8123u) << "the lowest difference";
  EXPECT_EQ(report.count, 5u);
  EXPECT_EQ(dumped, 4 + 2);
  std::vector<std::string> dumps;
  for (const std::string& request : Requests(chip().Records()))
    if (request.back() != '?') dumps.push_back(request);
  // The file's four windows, then each stray byte's window twice: a difference is read again.
  EXPECT_EQ(dumps, (std::vector<std::string>{"0000-03FF", "0400-07FF", "0800-0BFF", "0C00-0FFF",
                                             "8000-83FF", "8120-812F", "F000-F3FF", "F000-F00F"}));
}

// A range reads exactly the lines that hold it, in as few requests as the display command takes
// (up to 1 KB each), a window boundary no matter; the rest of the image is left as it was.
TEST_P(VerifyTest, ARangeReadsTheLinesThatHoldItAndNothingElse) {
  FlashImage image;
  image.fill(0x11);
  ASSERT_TRUE(session.ReadRange(image, {0xF001, 0xF003}).ok());
  // The fast way reads twice: no checksum guards a dump line.
  const std::vector<std::string> once{"F000-F00F"};
  const std::vector<std::string> twice{"F000-F00F", "F000-F00F"};
  EXPECT_EQ(Requests(chip().Records()), fast() ? twice : once);
  EXPECT_TRUE(std::equal(serial.begin(), serial.end(), image.begin() + 0xF000));
  EXPECT_EQ(image[0xEFFF], 0x11);
  EXPECT_EQ(image[0xF010], 0x11);

  chip().ClearRecords();
  ASSERT_TRUE(session.ReadRange(image, {0x03F8, 0x0417}).ok());
  EXPECT_EQ(Requests(chip().Records()).front(), "03F0-041F");
  EXPECT_TRUE(std::equal(image.begin() + 0x03F0, image.begin() + 0x0420, app.begin() + 0x03F0));

  // Larger ranges go in pieces of 1 KB; the fast way blank-checks each first.
  chip().ClearRecords();
  std::uint64_t lastDone = 0;
  ASSERT_TRUE(session
                  .ReadRange(image, {0x0C00, 0x1BFF},
                             [&](const Progress& p) {
                               EXPECT_EQ(p.kind, Progress::Kind::kBytesRead);
                               lastDone = p.done;
                             })
                  .ok());
  EXPECT_EQ(lastDone, 0x1000u);
  const std::vector<std::string> pieces =
      fast() ? std::vector<std::string>{"0C00-0FFF?", "0C00-0FFF",  "0C00-0FFF",
                                        "1000-13FF?", "1400-17FF?", "1800-1BFF?"}
             : std::vector<std::string>{"0C00-0FFF", "1000-13FF", "1400-17FF", "1800-1BFF"};
  EXPECT_EQ(Requests(chip().Records()), pieces);
  EXPECT_TRUE(std::all_of(image.begin() + 0x1000, image.begin() + 0x1C00,
                          [](std::uint8_t b) { return b == chip::kErasedByte; }));
}

// A dump line the line spoils in a range read is read again and the right bytes stand.
TEST(ReadRangeOnANoisyLine, ASpoiledLineIsReadAgain) {
  sim::ForgetSimulatedChips();
  sim::InstallSimulatedPorts();
  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, Way::kFast};
  ASSERT_TRUE(session.OpenDevice(kDevice));
  ASSERT_TRUE(session.Connect(18).ok());
  sim::Chip& chip = sim::SimulatedChip(kDevice);
  chip.LoadFlash(Pattern(0x40, 9), 0xF000);
  sim::ChipFaults faults;
  faults.dropSent = 40;  // a character of the first dump line
  chip.SetFaults(faults);
  FlashImage image{};
  ASSERT_TRUE(session.ReadRange(image, {0xF000, 0xF03F}).ok());
  EXPECT_TRUE(
      std::equal(image.begin() + 0xF000, image.begin() + 0xF040, chip.Flash().begin() + 0xF000));
  session.Close();
  sim::ForgetSimulatedChips();
}

// Differences found out of address order (the window the chip named goes first) keep the lowest
// eight; the hint needs every difference to clear bits only.
TEST(MismatchReport, KeepsTheLowestAndJudgesEveryDifference) {
  MismatchReport report;
  for (std::uint32_t a :
       {0x900u, 0x901u, 0x100u, 0x101u, 0x102u, 0x103u, 0x104u, 0x105u, 0x106u, 0x107u, 0x108u})
    report.Add(a, 0x00, 0x5A);
  report.Add(0x50, 0x12, 0x12);  // the same byte is no difference
  EXPECT_EQ(report.count, 11u);
  ASSERT_EQ(report.first.size(), kMismatchesKept);
  EXPECT_EQ(report.first.front().address, 0x100u);
  EXPECT_EQ(report.first.back().address, 0x107u);
  EXPECT_TRUE(report.NotErased());
  report.Add(0x50, 0x13, 0x12);  // bit 0 set where the file clears it
  EXPECT_EQ(report.first.front().address, 0x50u);
  EXPECT_FALSE(report.NotErased());
  EXPECT_FALSE(MismatchReport{}.NotErased()) << "no difference, no hint";
}

}  // namespace
}  // namespace tarvisp::ops
