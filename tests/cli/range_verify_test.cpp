// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli on a production line's boards: verify of the file's own bytes beside data the board
// holds itself, ranges, the differences of a failed verify and the checksums, on the in-process
// simulated chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "firmware/digest.h"
#include "firmware/hex.h"
#include "firmware/laid_out.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/support/chip_data.h"
#include "tests/support/temp_dir.h"
#include "tests/cli/cli_run.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;
using testing::Pattern;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The display requests ("F000-F00F") among the chip's records.
std::vector<std::string> Dumps(const sim::Chip& chip) {
  std::vector<std::string> out;
  for (const std::string& r : chip.Records())
    if (r.size() == 21 && r.substr(7, 2) == "04" && r.substr(17, 2) == "00")
      out.push_back(r.substr(9, 4) + "-" + r.substr(13, 4));
  return out;
}

class RangeVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    app = File("app.hex", WriteHex(Pattern(0x1000, 3), 0x0000));
    serial =
        File("serial.hex", WriteHex(std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}, 0xF000));
  }
  void TearDown() override { sim::ForgetSimulatedChips(); }

  CliRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", "sim", "--progress", "none"});
    std::ostringstream out, err;
    const int code = RunCli(args, out, err, {});
    return {code, out.str(), err.str()};
  }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  sim::Chip& chip() { return sim::SimulatedChip("sim"); }

  tarvisp::testing::TempDir temp_{"production"};
  const fs::path dir_ = temp_.path();
  std::string app;
  std::string serial;
};

// An application, then a serial number of the board's own: each program's verify passes, verify
// of the application afterwards passes, and only --whole wants FF beside it.
TEST_F(RangeVerifyTest, ABoardHoldingItsOwnDataVerifiesAgainstEachFile) {
  CliRun r = Run({"--erase", "program", app, "program", serial, "verify", app});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "verify: Verify Flash OK. (the 4 bytes " + serial + " sets match"))
      << r;
  EXPECT_TRUE(Contains(r.out, "verify: Verify Flash OK. (the 4096 bytes " + app + " sets match"))
      << r;
  chip().ClearRecords();
  r = Run({"verify", app});
  ASSERT_EQ(r.code, 0) << r;
  // The application's four windows alone; the serial number's is not read.
  EXPECT_EQ(Dumps(chip()),
            (std::vector<std::string>{"0000-03FF", "0400-07FF", "0800-0BFF", "0C00-0FFF"}));

  r = Run({"verify", app, "--whole"});
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "Verify Flash Error at F000H: chip DE, file FF")) << r;
  EXPECT_TRUE(Contains(r.err,
                       "4 bytes differ: F000H chip DE file FF, F001H chip AD file FF, "
                       "F002H chip BE file FF, F003H chip EF file FF"))
      << r;
  r = Run({"program", serial, "--whole"});
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "Verify Flash Error at 0000H")) << r;

  // A range limits the compare: within it the file's bytes, with --whole every byte.
  r = Run({"verify", app, "--range", "0FF0-F003", "--whole"});
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "Verify Flash Error at F000H")) << r;
  r = Run({"verify", app, "--range", "0FF0-F003"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "the 16 bytes " + app + " sets within 0FF0H-F003H match")) << r;
}

// A file programmed over old data leaves the AND of both: every difference counted, the first
// eight shown, and the hint that the chip was not erased; in JSON the same as fields.
TEST_F(RangeVerifyTest, AFailedVerifyCountsTheDifferencesAndTellsANotErasedChip) {
  chip().LoadFlash(std::vector<std::uint8_t>(0x1000, 0x0F));
  CliRun r = Run({"program", app});
  EXPECT_EQ(r.code, 4) << r;
  const std::vector<std::uint8_t> data = Pattern(0x1000, 3);
  std::size_t differ = 0;
  for (std::uint8_t b : data) differ += (b & 0x0F) != b ? 1 : 0;
  EXPECT_TRUE(Contains(r.err, "verify: " + std::to_string(differ) + " bytes differ; the first 8: "))
      << r;
  EXPECT_TRUE(Contains(r.err, "the chip was probably not erased first")) << r;

  r = Run({"--progress", "json", "verify", app});
  EXPECT_EQ(r.code, 4) << r;
  nlohmann::json mismatch;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j["event"] == "mismatch") mismatch = j;
  }
  ASSERT_FALSE(mismatch.is_null()) << r;
  EXPECT_EQ(mismatch["count"], differ);
  EXPECT_EQ(mismatch["notErased"], true);
  ASSERT_EQ(mismatch["first"].size(), 8u);
  const auto& first = mismatch["first"][0];
  const auto at = static_cast<std::size_t>(
      std::find_if(data.begin(), data.end(), [](std::uint8_t b) { return (b & 0x0F) != b; }) -
      data.begin());
  std::ostringstream address;
  address << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << at;
  EXPECT_EQ(first["address"], address.str());

  // A byte the chip holds at 1 where the file has 0 is something else: no hint.
  chip().LoadFlash(data);
  chip().LoadFlash(std::vector<std::uint8_t>{0xFF}, 0x0001);
  r = Run({"verify", app});
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "verify: 1 byte differs: 0001H chip FF file")) << r;
  EXPECT_FALSE(Contains(r.err, "not erased")) << r;
}

// After program, verify and read: the CRC-32 and SHA-256 of the bytes from the lowest address
// set to the highest, FF in the gaps, as a build's binary has them.
TEST_F(RangeVerifyTest, ChecksumsOfTheBytesConcerned) {
  std::string text = WriteHex(std::vector<std::uint8_t>{0x02, 0x33, 0x7A}, 0x0030);
  text.resize(text.size() - std::string_view(":00000001FF\n").size());
  const std::string both =
      File("both.hex", text + WriteHex(std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}, 0x0040));
  std::vector<std::uint8_t> laid(0x44 - 0x30, 0xFF);
  for (const auto& [at, b] : std::vector<std::pair<std::size_t, std::uint8_t>>{{0x30, 0x02},
                                                                               {0x31, 0x33},
                                                                               {0x32, 0x7A},
                                                                               {0x40, 0xDE},
                                                                               {0x41, 0xAD},
                                                                               {0x42, 0xBE},
                                                                               {0x43, 0xEF}})
    laid[at - 0x30] = b;
  const Digests d = Digest(laid);
  const std::string line = "0030H-0043H (20 bytes, 13 of them gaps taken as FF): CRC-32 " +
                           d.crc32Hex() + ", SHA-256 " + d.sha256Hex();
  CliRun r = Run({"program", both, "read", Path("back.hex"), "--range", "0030:20"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "program: " + line)) << r;
  EXPECT_TRUE(Contains(r.out, "verify: " + line)) << r;
  EXPECT_TRUE(Contains(r.out, "read: 0030H-0043H (20 bytes): CRC-32 " + d.crc32Hex())) << r;

  r = Run({"--progress", "json", "read", Path("all.bin")});
  ASSERT_EQ(r.code, 0) << r;
  const Digests whole = Digest(ReadAll(Path("all.bin")));
  bool found = false;
  std::istringstream lines(r.out);
  for (std::string json; std::getline(lines, json);) {
    const nlohmann::json j = nlohmann::json::parse(json);
    if (j["event"] != "checksum") continue;
    found = true;
    EXPECT_EQ(j["operation"], "read");
    EXPECT_EQ(j["first"], "0000");
    EXPECT_EQ(j["last"], "FFFF");
    EXPECT_EQ(j["bytes"], kFlashSize);
    EXPECT_EQ(j["crc32"], whole.crc32Hex());
    EXPECT_EQ(j["sha256"], whole.sha256Hex());
  }
  EXPECT_TRUE(found) << r;
}

// read --range: exactly the range's bytes, at their addresses, from the lines that hold them.
TEST_F(RangeVerifyTest, ARangeReadWritesItsBytesAlone) {
  chip().LoadFlash(Pattern(0x40, 9), 0xF3F0);
  CliRun r = Run({"read", Path("s.hex"), "--range", "F3F8:16"});
  ASSERT_EQ(r.code, 0) << r;
  // One request across the window boundary, made twice: no checksum guards a dump line.
  EXPECT_EQ(Dumps(chip()), std::vector<std::string>(2, "F3F0-F40F"));
  const std::vector<std::uint8_t> text = ReadAll(Path("s.hex"));
  FlashImage image;
  ASSERT_TRUE(LoadHex(text, image).ok());
  const ProgramWalk walk = WalkProgramRecords(text);
  ASSERT_TRUE(walk.Sendable());
  EXPECT_EQ(walk.flashBytes, 16u) << "nothing but the range";
  EXPECT_TRUE(
      std::equal(image.begin() + 0xF3F8, image.begin() + 0xF408, chip().Flash().begin() + 0xF3F8));
  // Each read its own range, or none.
  chip().ClearRecords();
  r = Run({"read", Path("s.bin"), "--range", "F3F8-F407", "read", Path("one.hex"), "--range",
           "F3F0:1", "read", Path("all.bin")});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(ReadAll(Path("all.bin")).size(), kFlashSize);
  EXPECT_EQ(WalkProgramRecords(ReadAll(Path("one.hex"))).flashBytes, 1u);
  EXPECT_TRUE(Contains(r.out, "(1 byte, F3F0H-F3F0H, written to")) << r;
  const std::vector<std::uint8_t> raw = ReadAll(Path("s.bin"));
  EXPECT_EQ(raw, std::vector<std::uint8_t>(chip().Flash().begin() + 0xF3F8,
                                           chip().Flash().begin() + 0xF408));
  EXPECT_TRUE(
      Contains(r.out, "16 bytes, F3F8H-F407H, written to " + Path("s.bin") + ", binary from F3F8H"))
      << r;
}

// Ranges and scopes that cannot be meant are usage errors before the chip is touched.
TEST_F(RangeVerifyTest, BadRangesAndScopesAreRefusedBeforeTheConnect) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"read", "x.hex", "--range", "F000:0"}, "'F000:0' is not a range inside 0000H-FFFFH"},
      {{"read", "x.hex", "--range", "FFF0:17"}, "'FFF0:17' is not a range"},
      {{"read", "x.hex", "--range", "10000:1"}, "'10000:1' is not a range"},
      {{"read", "x.hex", "--range", "F00F-F000"}, "'F00F-F000' is not a range"},
      {{"read", "x.hex", "--range", ""}, "'' is not a range"},
      {{"read", "x.hex", "--range", "F000:16", "--range", "F000:16"},
       "--range given twice for one command"},
      {{"--range", "F000:16", "read", "x.hex"},
       "--range F000:16 must follow the read or verify it limits"},
      {{"vector", "--range", "F000:16"}, "--range applies to read and verify, not to vector"},
      {{"program", app, "--range", "F000:16", "read", "x.hex"},
       "--range applies to read and verify, not to program"},
      {{"read", "x.hex", "--whole"}, "--whole applies to verify and to program's verify"},
      {{"program", "a.hex", "--no-verify", "--whole"}, "--whole applies to verify"},
      {{"verify", app, "--range", "F000:16"}, "sets no byte in F000H-F00FH: nothing to compare"},
      {{"verify", File("empty.hex", ":00000001FF\n")}, "sets no byte: nothing to compare"},
  };
  for (const auto& [args, words] : cases) {
    SCOPED_TRACE(words);
    const CliRun r = Run(args);
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(Contains(r.err, words)) << r;
    EXPECT_FALSE(chip().Attached()) << r;
  }
}

}  // namespace
}  // namespace tarvisp::cli
