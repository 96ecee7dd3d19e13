// SPDX-License-Identifier: GPL-3.0-or-later
// Files of every format and several files in one image, end to end on the in-process simulated
// chip; info on files without a port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "firmware/digest.h"
#include "firmware/hex.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/support/temp_dir.h"
#include "tests/cli/cli_run.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// 3 bytes at 0000H, 2 at 0100H.
const char kApp[] = ":03000000020100FA\n:02010000758008\n:00000001FF\n";
// 4 bytes at 0200H, from srec_cat (no S9: it knew no start address).
const char kCal[] = "S00600004844521B\nS1070200112233444C\nS5030001FB\n";

// Runs with --port sim and Chip() reach one simulated chip held in this process, so its contents
// last from one Run to the next within a test. It is forgotten before and after each test, so that
// none starts with another's flash or records.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::ForgetSimulatedChips(); }
  void TearDown() override { sim::ForgetSimulatedChips(); }

  CliRun Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = RunCli(args, out, err, {});
    return {code, out.str(), err.str()};
  }
  // The unnamed stream closes at the end of its statement, so the bytes are in the file before the
  // path is returned. A literal passed as bytes ends at its first NUL; contents with zeros need a
  // sized string, as big.bin has below.
  std::string File(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return Path(name);
  }
  // Only joins the name to the folder: the file need not exist, and the name may carry an @ADDR
  // suffix.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // A file that cannot be opened reads as empty, so comparing two missing files would pass; a test
  // also needs a check on the contents.
  std::string ReadAll(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  sim::Chip& Chip() { return sim::SimulatedChip("sim"); }

  // Must stay declared before dir_, which is initialized from it.
  tarvisp::testing::TempDir temp_{"files"};
  const fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, WhatReadWritesProgramAndVerifyTake) {
  const std::string app = File("app.hex", kApp);
  CliRun r =
      Run({"--port", "sim", "program", app, "read", Path("back.bin"), "read", Path("back.s19")});
  ASSERT_EQ(r.code, 0) << r;
  // --format holds for every file of the run, over the names.
  ASSERT_EQ(Run({"--port", "sim", "--format", "srec", "read", Path("back.txt")}).code, 0);
  EXPECT_TRUE(Contains(r.out, "back.s19, Motorola S-record;")) << r;
  EXPECT_EQ(ReadAll("back.bin").size(), kFlashSize);
  // S0 with count 03: two address bytes and the checksum, so a header without text.
  EXPECT_EQ(ReadAll("back.s19").substr(0, 4), "S003");
  EXPECT_EQ(ReadAll("back.txt"), ReadAll("back.s19"));  // --format over the name
  for (const char* back : {"back.bin", "back.s19", "back.txt"}) {
    SCOPED_TRACE(back);
    // Without this, the flash left by the pass before would hide a file that programs nothing.
    Chip().EraseFlash();
    r = Run({"--port", "sim", "program", Path(back), "verify", Path(back)});
    ASSERT_EQ(r.code, 0) << r;
    // The second byte of app.hex's record at 0100H (75 80).
    EXPECT_EQ(Chip().Flash()[0x0101], 0x80);
  }
}

TEST_F(FilesTest, SeveralFilesGoAsOneImage) {
  const std::string app = File("app.hex", kApp);
  const std::string cal = File("cal.s19", kCal);
  File("serial", "\x12\x34");
  File("verify", kCal);  // a file named like a command, given as ./verify
  // The working folder belongs to the whole process. It is put back before the first ASSERT, which
  // could otherwise return with later tests still in the temporary folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const CliRun r = Run({"--port", "sim", "program", "app.hex", "cal.s19", "serial@F000", "./verify",
                        "verify", "app.hex", "cal.s19", "serial@F000"});
  fs::current_path(before);
  ASSERT_EQ(r.code, 0) << r;
  // 3 + 2 bytes of app.hex, 4 of cal.s19 and 2 of serial make 11; ./verify sets the same four
  // addresses to the same values, so it adds none.
  EXPECT_TRUE(Contains(r.out,
                       "Program Flash OK (11 bytes from app.hex + cal.s19 + serial@F000 + "
                       "./verify)"))
      << r;
  const auto flash = Chip().Flash();
  EXPECT_EQ(flash[0x0000], 0x02);
  EXPECT_EQ(flash[0x0203], 0x44);
  EXPECT_EQ(flash[0xF001], 0x34);
  // The byte after serial's two is still erased.
  EXPECT_EQ(flash[0xF002], 0xFF);
  // One image, sent in 16-byte records of its own, once.
  std::vector<std::string> data;
  for (const std::string& rec : Chip().Records()) {
    // In ":02010000758008" characters 7 and 8, after the colon, length and address, are the record
    // type, 00 for data. The size test comes first because substr throws when its start is past
    // the end.
    if (rec.size() > 9 && rec.substr(7, 2) == "00") data.push_back(rec);
  }
  // The S-record's bytes come back as an Intel HEX record with its own checksum:
  // 04+02+00+00+11+22+33+44 is B0H, and its two's complement is 50H.
  EXPECT_EQ(data, (std::vector<std::string>{":03000000020100FA", ":02010000758008",
                                            ":040200001122334450", ":02F000001234C8"}));
}

TEST_F(FilesTest, RefusedFilesStopTheRunBeforeTheConnect) {
  const std::string app = File("app.hex", kApp);
  File("other.bin", "\x99");
  File("cut.s19", "S1070200112233444C\n");
  File("text.txt", "hello\n");
  // From FFF8H only 8 of the 16 bytes fit below 10000H.
  File("big.bin", std::string(16, '\0'));
  const struct {
    std::vector<std::string> files;
    std::string words;
  } cases[] = {
      {{app, Path("other.bin@0001")},
       app + " and " + Path("other.bin@0001") +
           " both set 0001H, to 01 and to 99: two files may give one address only the same value"},
      {{Path("cut.s19")},
       Path("cut.s19") + ": line 2, column 1: File not S-record format (the text ended before an "
                         "end record"},
      {{Path("app.hex@F000")}, "@ADDR places a binary file, and " + app + " is named as Intel HEX"},
      {{Path("big.bin@FFF8")}, "16 bytes at FFF8H run past FFFFH"},
      {{Path("text.txt")},
       Path("text.txt") +
           ": line 1, column 1: File not intel hex format (only blanks may stand outside a "
           "record: 'h' stands there); neither Intel HEX nor S-records (a binary file is named "
           "FILE@ADDR or FILE.bin, or given with --format bin)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::vector<std::string> args = {"--port", "sim", "program"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const CliRun r = Run(args);
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(Contains(r.err, c.words)) << r;
    EXPECT_FALSE(Contains(r.err, "connecting")) << r;
    // The chip is shared by all the cases, so this holds for the earlier ones too.
    EXPECT_TRUE(Chip().Records().empty());
    // info refuses the same files in the same words, without a port.
    std::vector<std::string> info = {"info"};
    info.insert(info.end(), c.files.begin(), c.files.end());
    const CliRun i = Run(info);
    EXPECT_EQ(i.code, 1) << i;
    EXPECT_TRUE(Contains(i.err, c.words)) << i;
  }
}

TEST_F(FilesTest, InfoTellsEachFileAndTheMergedImage) {
  const std::string app = File("app.hex", kApp);
  const std::string cal = File("cal.s19", kCal);
  File("sn.bin", "\x12\x34");
  const CliRun r = Run({"info", app, cal, Path("sn.bin@F000")});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, app + ": Intel HEX\n  records  2\n  ranges   0000-0002, 0100-0101\n"
                                    "  bytes    5\n  blocks   0\n  start    none\n  CRC-32   "))
      << r;
  // HDR is the text of the S0 record, bytes 48 44 52.
  EXPECT_TRUE(Contains(r.out, cal + ": Motorola S-record\n  header   HDR\n  records  1\n"
                                    "  ranges   0200-0203\n"))
      << r;
  EXPECT_TRUE(Contains(r.out, "sn.bin@F000: binary\n  ranges   F000-F001\n")) << r;
  EXPECT_TRUE(Contains(r.out,
                       "merged image of 3 files:\n  records  4, of up to 16 bytes, as "
                       "program sends them\n  ranges   0000-0002, 0100-0101, 0200-0203, "
                       "F000-F001\n  bytes    11\n  blocks   0,4\n"))
      << r;

  const CliRun j = Run({"--progress", "json", "info", app, Path("sn.bin@F000")});
  ASSERT_EQ(j.code, 0) << j;
  std::istringstream lines(j.out);
  std::vector<nlohmann::json> infos;
  // parse throws on a line that is not JSON, so stray text on stdout fails the test as well.
  for (std::string line; std::getline(lines, line);) infos.push_back(nlohmann::json::parse(line));
  // One object for each of the two files, then one for the merged image. An ASSERT, since the
  // lines below index up to 2.
  ASSERT_EQ(infos.size(), 3u) << j;
  EXPECT_EQ(infos[0]["event"], "info");
  EXPECT_EQ(infos[0]["format"], "hex");
  EXPECT_EQ(infos[0]["ranges"][1],
            (nlohmann::json{{"first", "0100"}, {"last", "0101"}, {"bytes", 2}}));
  // A binary file has no records to count, which is told as null, not 0.
  EXPECT_TRUE(infos[1]["records"].is_null());
  EXPECT_EQ(infos[2]["merged"].size(), 2u);
  EXPECT_EQ(infos[2]["blocks"], (nlohmann::json{0, 4}));
  // The digests of 0000H to F001H laid out with FF between, as objcopy --gap-fill 0xff does.
  std::string laid(0xF002, '\xFF');
  // The length is given because the third byte is NUL: without it two bytes would replace three,
  // and all that follows would move down by one.
  laid.replace(0, 3, "\x02\x01\x00", 3);
  laid.replace(0x100, 2, "\x75\x80");
  laid.replace(0xF000, 2, "\x12\x34");
  EXPECT_EQ(infos[2]["sha256"], Digest(AsBytes(laid)).sha256Hex());
}

}  // namespace
}  // namespace tarvisp::cli
