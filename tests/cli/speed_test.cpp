// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli's records and rates against the simulated chip: --record-bytes and its fallback,
// --baud auto, the warning for a rate the crystal makes too far off, and probe's list.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
#include "firmware/hex.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/support/temp_dir.h"

namespace tarvisp::cli {
namespace {

struct Ran {
  int code;
  std::string out;
  std::string err;
};
std::ostream& operator<<(std::ostream& os, const Ran& r) {
  return os << "exit " << r.code << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    // 2 KB from 0x0100 in the file's 16-byte records, each byte unlike its neighbours.
    for (std::size_t i = 0; i < 0x800; ++i) data_[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    const std::string text = WriteHex(std::span(data_), 0x0100, 16);
    path_ = (temp_.path() / "fw.hex").string();
    std::ofstream(path_, std::ios::binary) << text;
  }
  void TearDown() override { sim::ForgetSimulatedChips(); }
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", "sim"});
    std::ostringstream out, err;
    const int code = RunCli(args, out, err, {});
    return {code, out.str(), err.str()};
  }
  bool ChipHoldsFile() const {
    const sim::Chip& chip = sim::SimulatedChip("sim");
    return std::equal(data_.begin(), data_.end(), chip.Flash().begin() + 0x0100);
  }
  std::size_t LongestRecord() const {
    std::size_t longest = 0;
    for (const std::string& r : sim::SimulatedChip("sim").Records())
      if (r.size() > 9 && r.substr(7, 2) == "00") longest = std::max(longest, (r.size() - 11) / 2);
    return longest;
  }
  std::array<std::uint8_t, 0x800> data_{};
  std::string path_;
  tarvisp::testing::TempDir temp_{"speed"};
};

TEST(RecordBytesOption, TakesSixteenToOneHundredTwentyOrFileAndFollowsTheVerify) {
  const auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", "sim", "program", "fw.hex"});
    return ParseArguments(args);
  };
  EXPECT_EQ(parse({}).options.recordBytes, std::optional<std::size_t>{64});
  EXPECT_EQ(parse({"--record-bytes", "16"}).options.recordBytes, std::optional<std::size_t>{16});
  EXPECT_EQ(parse({"--record-bytes", "120"}).options.recordBytes, std::optional<std::size_t>{120});
  EXPECT_EQ(parse({"--record-bytes", "file"}).options.recordBytes, std::nullopt);
  EXPECT_EQ(parse({"--no-verify"}).options.recordBytes, std::nullopt) << "nothing would catch it";
  EXPECT_EQ(parse({"--no-verify", "--record-bytes", "32"}).options.recordBytes,
            std::optional<std::size_t>{32});
  for (const std::string bad : {"15", "121", "0", "-64", "64k", "", "FILE"}) {
    EXPECT_TRUE(Has(parse({"--record-bytes", bad}).error,
                    "--record-bytes: '" + bad + "' is not file or a number from 16 to 120"))
        << bad << ": " << parse({"--record-bytes", bad}).error;
  }
  EXPECT_EQ(ParseArguments(std::vector<std::string>{"--port", "sim", "--record-bytes", "32",
                                                    "vector"})
                .error,
            "--record-bytes applies to program, and no program command is given");
}

TEST(BaudAuto, TheFastestRateTheCrystalMakesWithinTwoPercent) {
  const std::pair<std::string, unsigned> cases[] = {
      {"11.0592", 115200}, {"14.7456", 115200}, {"16", 38400}, {"20", 57600},
      {"24", 57600},       {"12", 19200},       {"18", 19200}, {"22.1184", 115200},
  };
  for (const auto& [xtal, rate] : cases) {
    const ParsedArguments p =
        ParseArguments(std::vector<std::string>{"--port", "sim", "--xtal", xtal, "--baud", "auto",
                                                "vector"});
    ASSERT_EQ(p.error, "") << xtal;
    EXPECT_EQ(p.options.baud, rate) << xtal;
  }
  // The order of the options does not matter; a crystal outside the range is a usage error.
  EXPECT_EQ(ParseArguments(std::vector<std::string>{"--baud", "auto", "--port", "sim", "--xtal",
                                                    "11.0592", "vector"})
                .options.baud,
            115200u);
  for (const std::string xtal : {"3", "41", "255"}) {
    EXPECT_TRUE(Has(ParseArguments(std::vector<std::string>{"--port", "sim", "--xtal", xtal,
                                                            "--baud", "auto", "vector"})
                        .error,
                    "--baud auto: the crystal must be 3.5 to 40 MHz"))
        << xtal;
  }
}

// The summary says what auto chose, the run goes at that rate, and the flash is right.
TEST_F(SpeedTest, BaudAutoSaysWhichRateAndRunsAtIt) {
  const Ran r = Run({"--xtal", "11.0592", "--baud", "auto", "program", path_});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Has(r.err + r.out,
                  "at 115200 baud (--baud auto: the fastest rate a crystal of 11.0592 MHz makes "
                  "within 2 %: 115200 baud, 0.00 % fast)"))
      << r;
  EXPECT_EQ(sim::SimulatedChip("sim").SyncedBaud(), 115200u);
  EXPECT_TRUE(ChipHoldsFile());
  const Ran slow = Run({"--xtal", "18", "--baud", "auto", "vector"});
  EXPECT_TRUE(Has(slow.err + slow.out,
                  "at 19200 baud (--baud auto: a crystal of 18 MHz makes no faster rate within 2 %)"))
      << slow;
}

// 115200 at 12 MHz comes out 8.5 % fast: the warning names what works, and the simulated chip,
// whose UART divides the same crystal, does not understand the line.
TEST_F(SpeedTest, ARateTheCrystalMakesTooFarOffIsWarnedOf) {
  const Ran r = Run({"--xtal", "12", "--baud", "115200", "vector"});
  EXPECT_TRUE(Has(r.err,
                  "warning: --baud 115200: a crystal of 12 MHz makes it only as 125000 baud, "
                  "8.51 % fast, more than a UART takes (3 %)"))
      << r;
  EXPECT_TRUE(Has(r.err, "the fastest rate it makes within 3 % is 38400 (--baud 38400)")) << r;
  EXPECT_EQ(r.code, 2) << r;
  const Ran near = Run({"--xtal", "18", "--baud", "115200", "vector"});
  EXPECT_EQ(near.code, 0) << "2.34 % slow still works: " << near;
  EXPECT_FALSE(Has(near.err, "warning")) << near;
}

TEST_F(SpeedTest, RecordsAreRecutUnlessTheFileIsAskedFor) {
  ASSERT_EQ(Run({"program", path_}).code, 0);
  EXPECT_EQ(LongestRecord(), 64u);
  EXPECT_TRUE(ChipHoldsFile());
  sim::ForgetSimulatedChips();
  ASSERT_EQ(Run({"--record-bytes", "120", "program", path_}).code, 0);
  EXPECT_EQ(LongestRecord(), 120u);
  sim::ForgetSimulatedChips();
  ASSERT_EQ(Run({"--record-bytes", "file", "program", path_}).code, 0);
  EXPECT_EQ(LongestRecord(), 16u);
  sim::ForgetSimulatedChips();
  ASSERT_EQ(Run({"--no-verify", "program", path_}).code, 0);
  EXPECT_EQ(LongestRecord(), 16u);
  EXPECT_TRUE(ChipHoldsFile());
}

// A chip whose buffer takes 32 bytes: the fallback is said once, and the flash is right. One that
// programs the longer records wrongly and says nothing is caught by the verify (exit 4); without
// a verify the file's own records go, and the flash is right.
TEST_F(SpeedTest, AChipThatGarblesLongRecordsEndsRightOrFailsTruthfully) {
  sim::SimulatedChip("sim").Settings().maxRecordData = 32;
  const Ran r = Run({"program", path_});
  ASSERT_EQ(r.code, 0) << r;
  const std::string note = "answered X to every try of a 64-byte record at 0100H";
  const std::string all = r.out + r.err;
  ASSERT_TRUE(Has(all, note)) << r;
  EXPECT_EQ(all.find(note), all.rfind(note)) << "said once";
  EXPECT_FALSE(Has(all, "sent again")) << "the line spoiled nothing: " << r;
  EXPECT_TRUE(ChipHoldsFile());

  sim::ForgetSimulatedChips();
  sim::SimulatedChip("sim").Settings().maxRecordData = 32;
  sim::SimulatedChip("sim").Settings().overlongWraps = true;
  const Ran wrong = Run({"program", path_});
  EXPECT_EQ(wrong.code, 4) << wrong;
  EXPECT_TRUE(Has(wrong.err, "Verify Flash Error")) << wrong;

  const Ran unverified = Run({"--erase", "--no-verify", "program", path_});
  ASSERT_EQ(unverified.code, 0) << unverified;
  EXPECT_TRUE(ChipHoldsFile());

  // Longer records asked for and no verify: the first of them is read back, and the wrong flash
  // is said rather than passed.
  const Ran asked = Run({"--erase", "--no-verify", "--record-bytes", "64", "program", path_});
  EXPECT_NE(asked.code, 0) << asked;
  EXPECT_FALSE(Has(asked.out, "Program Flash OK")) << asked;
}

TEST_F(SpeedTest, ProbeListsTheRatesTheCrystalMakes) {
  const Ran r = Run({"--xtal", "11.0592", "probe"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Has(r.out,
                  "probe: rates a crystal of 11.0592 MHz makes within 3 % (--baud): 115200 (+0.00 "
                  "%), 57600 (+0.00 %), 38400 (+0.00 %), 19200 (+0.00 %)"))
      << r;
  EXPECT_TRUE(Has(r.out, "; --baud auto takes 115200")) << r;
  const Ran twelve = Run({"--xtal", "12", "probe"});
  EXPECT_TRUE(Has(twelve.out, "makes within 3 % (--baud): 38400 (-2.34 %), 19200 (-2.34 %)"))
      << twelve;
}

}  // namespace
}  // namespace tarvisp::cli
