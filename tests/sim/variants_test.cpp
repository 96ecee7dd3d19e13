// SPDX-License-Identifier: GPL-3.0-or-later
// Every operation against every variant of the loader's answers that its documents leave open:
// what stands between a display request's echo and its first dump line, how dump lines end, the
// case of hex digits, and the line end of the other answers. On the virtual clock, in-process.
//
// The fast way and tarvisp-cli take every variant. The described way reads fixed counts, so it
// takes the variants whose answers keep the described lengths (CR LF), and its dumps, read
// whatever their length, in every variant. A dump damaged inside a line is a failure in every
// variant, never data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "firmware/hex.h"
#include "ops/session.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/support/chip_data.h"
#include "tests/support/temp_dir.h"

namespace tarvisp::ops {
namespace {

using sim::Chip;
using testing::Pattern;

constexpr char kDevice[] = "sim:variants";

struct Choice {
  const char* name;
  const char* chars;
};
constexpr Choice kDumpLeads[] = {
    {"NoLead", ""}, {"CrLead", "\r"}, {"LfLead", "\n"}, {"CrLfLead", "\r\n"}};
constexpr Choice kDumpLineEnds[] = {
    {"CrLfLines", "\r\n"}, {"LfLines", "\n"}, {"LfCrLines", "\n\r"}};
constexpr Choice kAnswerEnds[] = {{"CrLfAnswers", "\r\n"}, {"LfAnswers", "\n"}};

void PrintTo(const Choice& choice, std::ostream* os) {
  *os << choice.name;
}

// Dump lead, dump line end, lower-case digits, answer end.
using Variant = std::tuple<Choice, Choice, bool, Choice>;

std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
  const auto& [lead, lineEnd, lower, answerEnd] = info.param;
  return std::string(lead.name) + "_" + lineEnd.name + (lower ? "_Lower_" : "_Upper_") +
         answerEnd.name;
}

// Data in the first window, one in the middle and the last, holding every byte value: digits of
// both kinds in every dump.
FlashImage Reference() {
  FlashImage image;
  image.fill(chip::kErasedByte);
  for (const std::uint32_t at : {0x0000u, 0xA800u, 0xFC00u}) {
    const auto data = Pattern(kWindowBytes, at >> 8);
    std::copy(data.begin(), data.end(), image.begin() + at);
  }
  return image;
}

// A file of 300 bytes at 1234H, across two windows.
const std::string kFirmwareText = WriteHex(Pattern(300, 3), 0x1234);

FlashImage FirmwareImage() {
  FlashImage image;
  EXPECT_TRUE(LoadHex(AsBytes(kFirmwareText), image).ok());
  return image;
}

// The value of two hex digits of either case; nothing for anything else.
std::optional<unsigned> TwoDigits(const unsigned char chars[2]) {
  unsigned value = 0;
  for (int i = 0; i < 2; ++i) {
    if (!std::isxdigit(chars[i])) return std::nullopt;
    const int c = std::toupper(chars[i]);
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  return value;
}

std::string Shown(const Result& r) {
  std::ostringstream s;
  s << "outcome " << static_cast<int>(r.outcome) << ", stage " << static_cast<int>(r.stage)
    << ", cause " << static_cast<int>(r.cause) << ", block " << r.block << ", address " << std::hex
    << std::uppercase << r.address;
  return s.str();
}

bool SameFlash(const Chip& chip, const FlashImage& image) {
  return std::equal(image.begin(), image.end(), chip.Flash().begin());
}

// The display request of the last window, as the loader reads it.
bool IsLastWindowDump(const std::string& record) {
  return record.size() == 21 && record.substr(7, 2) == "04" && record.substr(9, 8) == "FC00FFFF" &&
         record.substr(17, 2) == "00";
}

class VariantTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    sim::InstallSimulatedPorts();
    const auto& [lead, lineEnd, lower, answerEnd] = GetParam();
    sim::ChipSettings& s = chip().Settings();
    s.dumpLead = lead.chars;
    s.dumpLineEnd = lineEnd.chars;
    s.lowerCaseHex = lower;
    s.replyEnd = answerEnd.chars;
  }
  void TearDown() override {
    session.Close();
    sim::ForgetSimulatedChips();
  }

  Chip& chip() { return sim::SimulatedChip(kDevice); }
  // The described way reads "." CR LF and the byte answers by their described length.
  bool AnswersOfDescribedLength() const {
    return std::string(std::get<3>(GetParam()).chars) == "\r\n";
  }
  // Factory state: erased, no security bit, status byte FF, boot vector FC.
  void FreshChip() {
    chip().SetFaults({});
    chip().EraseFlash();
    chip().SetSecurityBits(0);
    chip().SetStatusByte(chip::kErasedByte);
    chip().SetBootVector(chip::kDefaultBootVector);
  }
  // A fresh port and connect, then `way` for what follows. The connect goes in `way` where that
  // takes the variant's answers; in the fast way otherwise.
  void Connect(Way way, bool connectInWay) {
    ASSERT_TRUE(session.OpenDevice(kDevice));
    session.SetWay(connectInWay ? way : Way::kFast);
    const Result r = session.Connect(18);
    ASSERT_TRUE(r.ok()) << Shown(r);
    ASSERT_EQ(chip().CrystalMhz(), 18);
    session.SetWay(way);
  }

  void EveryOperation(Way way);

  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, Way::kFast};
};

INSTANTIATE_TEST_SUITE_P(Loaders, VariantTest,
                         ::testing::Combine(::testing::ValuesIn(kDumpLeads),
                                            ::testing::ValuesIn(kDumpLineEnds), ::testing::Bool(),
                                            ::testing::ValuesIn(kAnswerEnds)),
                         VariantName);

struct Operation {
  const char* name;
  bool dumpsOnly;  // after the connect, flash dumps are all it reads (Read, Verify)
  Outcome outcome;
  std::function<void(Chip&)> before;
  std::function<Result(Session&)> run;
  std::function<void(const Result&, const Chip&)> check;  // what that outcome must carry
};

void VariantTest::EveryOperation(Way way) {
  const FlashImage reference = Reference();
  const FlashImage programmed = FirmwareImage();
  const auto firmware = Firmware::FromText({kFirmwareText.begin(), kFirmwareText.end()});
  const int allBlocks[] = {0, 1, 2, 3, 4};
  const int twoBlocks[] = {0, 2};
  const int twoBits[] = {1, 3};
  FlashImage image{};
  unsigned char vector[2] = {};
  unsigned char status[2] = {};
  std::uint8_t bits = 0;
  const std::uint8_t misfit[] = {0x3C};
  const std::uint8_t stray[] = {0x5A};

  const Operation operations[] = {
      {"erase", false, Outcome::kDone,
       [](Chip& c) { c.LoadFlash(std::vector<std::uint8_t>(chip::kFlashSize, 0x00)); },
       [&](Session& s) { return s.EraseBlocks(twoBlocks); },
       [](const Result&, const Chip& c) {
         const auto flash = c.Flash();
         EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x2000,
                                 [](std::uint8_t b) { return b == 0xFF; }));
         EXPECT_TRUE(std::all_of(flash.begin() + 0x4000, flash.begin() + 0x8000,
                                 [](std::uint8_t b) { return b == 0xFF; }));
         EXPECT_EQ(flash[0x2000], 0x00);
         EXPECT_EQ(flash[0x8000], 0x00);
       }},
      {"blank check of blank blocks", false, Outcome::kDone, nullptr,
       [&](Session& s) { return s.BlankCheck(allBlocks); }, nullptr},
      {"blank check of a block holding a byte", false, Outcome::kNotBlank,
       [&](Chip& c) { c.LoadFlash(stray, 0xBCDE); },
       [&](Session& s) { return s.BlankCheck(allBlocks); },
       [](const Result& r, const Chip&) {
         EXPECT_EQ(r.block, 3);
         EXPECT_EQ(r.address, 0xBCDEu);
       }},
      {"program", false, Outcome::kDone, nullptr, [&](Session& s) { return s.Program(*firmware); },
       [&](const Result&, const Chip& c) { EXPECT_TRUE(SameFlash(c, programmed)); }},
      {"verify", true, Outcome::kDone, [&](Chip& c) { c.LoadFlash(reference); },
       [&](Session& s) { return s.Verify(reference, image); },
       [&](const Result&, const Chip&) { EXPECT_EQ(image, reference); }},
      {"verify of a flash with one byte changed", true, Outcome::kMismatch,
       [&](Chip& c) {
         c.LoadFlash(reference);
         c.LoadFlash(misfit, 0xABCD);
       },
       [&](Session& s) { return s.Verify(reference, image); },
       [&](const Result& r, const Chip&) {
         EXPECT_EQ(r.address, 0xABCDu);
         EXPECT_EQ(r.chipByte, 0x3C);
         EXPECT_EQ(r.expectedByte, reference[0xABCD]);
       }},
      {"read", true, Outcome::kDone, [&](Chip& c) { c.LoadFlash(reference); },
       [&](Session& s) {
         image.fill(0x00);
         return s.Read(image);
       },
       [&](const Result&, const Chip&) { EXPECT_EQ(image, reference); }},
      {"boot vector and status byte", false, Outcome::kDone,
       [](Chip& c) {
         c.SetBootVector(0xEA);
         c.SetStatusByte(0xBF);
       },
       [&](Session& s) { return s.ReadVectorAndStatus(vector, status); },
       [&](const Result&, const Chip&) {
         EXPECT_EQ(TwoDigits(vector), 0xEAu);
         EXPECT_EQ(TwoDigits(status), 0xBFu);
       }},
      {"status byte 00", false, Outcome::kDone, nullptr,
       [](Session& s) { return s.StatusByte00(); },
       [](const Result&, const Chip& c) {
         EXPECT_EQ(c.StatusByte(), 0x00);
         EXPECT_EQ(c.BootVector(), chip::kDefaultBootVector);
       }},
      {"security bits written", false, Outcome::kDone, nullptr,
       [&](Session& s) { return s.WriteSecurity(twoBits); },
       [](const Result&, const Chip& c) { EXPECT_EQ(c.SecurityBits(), 0x0A); }},
      {"security bits read", false, Outcome::kDone, [](Chip& c) { c.SetSecurityBits(0x0C); },
       [&](Session& s) { return s.ReadSecurity(bits); },
       [&](const Result&, const Chip&) { EXPECT_EQ(bits, 0x0C); }},
  };

  const bool takesAnswers = way == Way::kFast || AnswersOfDescribedLength();
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    FreshChip();
    if (op.before) op.before(chip());
    Connect(way, takesAnswers);
    if (HasFatalFailure()) return;
    const Result r = op.run(session);
    if (takesAnswers || op.dumpsOnly) {
      EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(op.outcome)) << Shown(r);
      if (r.outcome == op.outcome && op.check) op.check(r, chip());
    } else if (r.outcome == op.outcome) {
      if (op.check) op.check(r, chip());  // what it reports must still be right
    } else {
      // A short answer may fail the exchange, but never reads as the chip's contents.
      EXPECT_FALSE(r.ok()) << Shown(r);
      EXPECT_NE(r.outcome, Outcome::kMismatch) << Shown(r);
      EXPECT_NE(r.outcome, Outcome::kNotBlank) << Shown(r);
    }
  }
}

TEST_P(VariantTest, TheFastWayTakesEveryOperation) {
  EveryOperation(Way::kFast);
}

TEST_P(VariantTest, TheDescribedWayTakesItsDumpsAndAnswersOfTheDescribedLength) {
  EveryOperation(Way::kDescribed);
}

TEST_P(VariantTest, TarvispCliTakesEveryCommand) {
  const tarvisp::testing::TempDir dir("variants");
  const std::string fw = (dir / "fw.hex").string();
  const std::string readBack = (dir / "out.hex").string();
  std::ofstream(fw, std::ios::binary) << kFirmwareText;
  auto run = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = cli::RunCli(args, out, err, {});
    return std::make_tuple(code, out.str(), err.str());
  };

  const std::uint8_t stray[] = {0x5A};
  chip().LoadFlash(stray, 0xBCDE);
  auto [code, text, errors] = run({"--port", kDevice, "blank", "all"});
  EXPECT_EQ(code, 4) << text << errors;
  EXPECT_NE(errors.find("Block3 not Blank (first byte other than FF at BCDEH)"), std::string::npos)
      << errors;

  FreshChip();
  chip().LoadFlash(std::vector<std::uint8_t>(0x8000, 0x00));  // blocks 0 to 2
  std::tie(code, text, errors) =
      run({"--port", kDevice, "erase", "0,1,2", "blank", "0,1,2", "program", fw, "verify", fw,
           "read", readBack, "vector", "status00", "vector", "security", "1,3", "security"});
  ASSERT_EQ(code, 0) << text << errors;
  const FlashImage programmed = FirmwareImage();
  EXPECT_TRUE(SameFlash(chip(), programmed));
  std::ifstream file(readBack, std::ios::binary);
  const std::vector<std::uint8_t> back{std::istreambuf_iterator<char>(file), {}};
  FlashImage read;
  ASSERT_TRUE(LoadHex(back, read).ok());
  EXPECT_EQ(read, programmed);
  // The two digits are shown as the chip sent them.
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(lower.find("boot vector fc, status byte ff\n"), std::string::npos) << text;
  EXPECT_NE(lower.find("boot vector fc, status byte 00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("security bits: 1 set, 2 clear, 3 set\n"), std::string::npos) << text;
  EXPECT_EQ(chip().SecurityBits(), 0x0A);
}

// A character lost, or replaced by one that has no place there, inside a dump line: the read
// fails at that window in either way and in every variant.
// Damaged once: the fast way asks again for the lines that did not decode and reads the right
// bytes; sending once (the described way, or no retries), it is a failure, never data.
TEST_P(VariantTest, ADumpDamagedInsideALineIsAFailureNotData) {
  struct Damage {
    const char* name;
    std::size_t line;
    std::size_t column;            // 0-3 the address, 4 '=', 5-36 the digits
    std::optional<char> replaced;  // lost when none
  };
  const Damage damages[] = {
      {"a digit lost", 0, 20, std::nullopt},         {"'=' lost", 1, 4, std::nullopt},
      {"an address digit lost", 2, 0, std::nullopt}, {"a digit replaced by 'G'", 1, 36, 'G'},
      {"a digit replaced by LF", 0, 12, '\n'},       {"a digit replaced by CR", 3, 30, '\r'},
  };
  const std::size_t lineLength = 37 + chip().Settings().dumpLineEnd.size();
  constexpr std::size_t kLines = kWindowBytes / chip::kDumpLineBytes;

  for (const auto& [way, retries] : {std::pair{Way::kDescribed, 0}, std::pair{Way::kFast, 0},
                                    std::pair{Way::kFast, kDefaultRecordRetries}}) {
    SCOPED_TRACE(way == Way::kFast ? "fast, " + std::to_string(retries) + " retries" : "described");
    // Only the last window holds data, so its dump is the last thing a read brings: a clean read
    // tells where its first line starts.
    FreshChip();
    chip().LoadFlash(Pattern(kWindowBytes, 9), 0xFC00);
    Connect(way, way == Way::kFast || AnswersOfDescribedLength());
    if (HasFatalFailure()) return;
    chip().SetFaults({});  // the chip counts what it sends from here
    chip().ResetStats();
    FlashImage image{};
    ASSERT_TRUE(session.Read(image).ok());
    ASSERT_FALSE(chip().Records().empty());
    ASSERT_TRUE(IsLastWindowDump(chip().Records().back())) << chip().Records().back();
    const std::uint64_t sent = chip().Stats().echoed + chip().Stats().answered;
    ASSERT_GT(sent, kLines * lineLength);
    const std::uint64_t firstLine = sent - kLines * lineLength;

    for (const Damage& damage : damages) {
      SCOPED_TRACE(damage.name);
      Connect(way, way == Way::kFast || AnswersOfDescribedLength());
      if (HasFatalFailure()) return;
      sim::ChipFaults faults;
      faults.dropSent = firstLine + damage.line * lineLength + damage.column;
      if (damage.replaced) {
        faults.extraAfter = faults.dropSent;
        faults.extra = static_cast<std::uint8_t>(*damage.replaced);
      }
      chip().SetFaults(faults);
      session.SetRecordRetries(retries);
      image.fill(0);
      const Result r = session.Read(image);
      if (retries > 0) {
        EXPECT_TRUE(r.ok()) << Shown(r);
        EXPECT_TRUE(SameFlash(chip(), image));
        continue;
      }
      EXPECT_FALSE(r.ok()) << Shown(r);
      EXPECT_EQ(static_cast<int>(r.stage), static_cast<int>(Stage::kDump)) << Shown(r);
      EXPECT_EQ(r.address, 0xFC00u) << Shown(r);
    }
  }
}

}  // namespace
}  // namespace tarvisp::ops
