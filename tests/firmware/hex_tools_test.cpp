// SPDX-License-Identifier: GPL-3.0-or-later
// HEX files written by real tools (srec_cat, objcopy), decoded and held against the same tools'
// own binary output of those files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "firmware/hex.h"
#include "firmware/srec.h"
#include "firmware/laid_out.h"
#include "tests/support/temp_dir.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

// A tool path counts as present unless it contains NOTFOUND, so a build without the tool skips the
// tests instead of failing them.
bool Found(const std::string& tool) {
  return tool.find("NOTFOUND") == std::string::npos;
}

// A file that can't be opened yields an empty vector, not an error, so callers compare the size or
// check for emptiness before they index.
std::vector<std::uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's old content. The stream closes on return, so a tool started afterwards reads
// the complete file.
void WriteAll(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// gtest builds a new fixture for each test, so each one starts with its own payload.bin and tool
// outputs from one test can't reach the next.
class ToolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives the same payload on every run, so a failure can be repeated.
    std::mt19937 random(42);
    // 3000 is 187 * 16 + 8, so 16-byte records can't divide the payload evenly and a short record
    // gets decoded too.
    payload_.resize(3000);
    for (auto& b : payload_) b = static_cast<std::uint8_t>(random());
    WriteAll(dir_ / "payload.bin", payload_);
  }

  // Returns void because ASSERT_EQ needs that. The assertion leaves only this function, not the
  // test that called it. The tool's stderr goes to a file so that a failure can show it.
  void Run(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>" + (dir_ / "stderr").string()).c_str()), 0)
        << command << "\n"
        << std::string(reinterpret_cast<const char*>(ReadAll(dir_ / "stderr").data()),
                       ReadAll(dir_ / "stderr").size());
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // Decodes the file and checks it against the tool's binary image of it (64 KB, FF between).
  void ExpectSameImage(const fs::path& hexFile, const fs::path& toolImage,
                       std::size_t expectRecords) {
    const std::vector<std::uint8_t> text = ReadAll(hexFile);
    FlashImage ours;
    const HexLoadResult r = LoadHex(text, ours);
    ASSERT_TRUE(r.ok()) << DescribeHex(r);
    const std::vector<std::uint8_t> theirs = ReadAll(toolImage);
    // Must come before the loop, which indexes the tool's image up to kFlashSize.
    ASSERT_EQ(theirs.size(), kFlashSize);
    // ASSERT stops at the first differing byte; EXPECT could report up to 65536 failures.
    for (std::size_t a = 0; a < kFlashSize; ++a) ASSERT_EQ(ours[a], theirs[a]) << "at " << a;

    // Walks the same text a second time, record by record. The expected count covers the data
    // records plus the end-of-file record; base and start address records must not appear in the
    // list.
    const ProgramWalk walk = WalkProgramRecords(text);
    ASSERT_EQ(walk.status, HexStatus::kEndOfFile);
    EXPECT_EQ(walk.records.size(), expectRecords);
    for (const HexRecord& rec : walk.records) {
      EXPECT_TRUE(rec.type == kRecordData || rec.type == kRecordEndOfFile) << rec.text;
    }
  }

  // Must stay declared before dir_, which is initialised from it: members are built in declaration
  // order.
  tarvisp::testing::TempDir temp_{"hex"};
  const fs::path dir_ = temp_.path();
  std::vector<std::uint8_t> payload_;
};

struct SrecCase {
  // Becomes part of the gtest test name, so it has to be unique and hold only letters, digits or
  // underscores.
  const char* name;
  const char* options;      // srec_cat output options
  // The offset plus 3000 bytes must stay within 64 KB: 0xF000 puts the last byte at 0xFBB7.
  unsigned offset;          // where the payload goes
  std::size_t recordBytes;  // data bytes a record
};

class SrecCat : public ToolFiles, public ::testing::WithParamInterface<SrecCase> {};

TEST_P(SrecCat, DecodesAsSrecCatReadsIt) {
  if (!Found(TARVISP_SREC_CAT)) GTEST_SKIP() << "srec_cat not installed (Debian: srecord)";
  const SrecCase& c = GetParam();
  const std::string tool = TARVISP_SREC_CAT;
  Run(tool + " " + Path("payload.bin") + " -binary -offset " + std::to_string(c.offset) + " -o " +
      Path("out.hex") + " -intel " + c.options + " -obs=" + std::to_string(c.recordBytes));
  // The fill covers 0 up to but not including 0x10000, so the output has the full image size and
  // its gaps read as FF.
  Run(tool + " " + Path("out.hex") + " -intel -fill 0xFF 0 0x10000 -o " + Path("out.bin") +
      " -binary");
  // srec_cat aligns records to their size, so count its data records in its own text.
  const std::vector<std::uint8_t> text = ReadAll(Path("out.hex"));
  // Starts at 1 for the end-of-file record, whose type 01 the loop doesn't match.
  std::size_t records = 1;
  for (std::size_t i = 0; i + 8 < text.size(); ++i) {
    // A record is a colon, two length digits, four address digits, then two type digits at
    // positions 7 and 8. In ":10100000" those are "00", a data record.
    if (text[i] == ':' && text[i + 7] == '0' && text[i + 8] == '0') ++records;
  }
  // Keeps the count from being trivially small if the scan matches nothing. For 16-byte records
  // the floor is 3000 / 16 + 1 = 188.
  EXPECT_GE(records, payload_.size() / c.recordBytes + 1);
  ExpectSameImage(Path("out.hex"), Path("out.bin"), records);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SrecCat,
    ::testing::Values(SrecCase{"Linear16", "", 0x1000, 16},  // begins with a type 04 record
                      SrecCase{"Linear32", "", 0x1234, 32}, SrecCase{"Linear120", "", 0x0005, 120},
                      SrecCase{"Plain16Bit", "-address-length=2", 0xF000, 16},
                      SrecCase{"Segment", "-address-length=3", 0x8000, 16},  // type 02 of 0000
                      SrecCase{"StartAddress", "-execution-start-address=0x1234", 0x0100, 16}),
    [](const ::testing::TestParamInfo<SrecCase>& p) { return std::string(p.param.name); });

// Data beyond 64 KB would land at its address modulo 64 KB: such files are refused at the record
// that sets the base, by the decoder and by the walk alike.
TEST_F(ToolFiles, RefusesFilesBeyond64KB) {
  if (!Found(TARVISP_SREC_CAT)) GTEST_SKIP() << "srec_cat not installed (Debian: srecord)";
  const struct {
    const char* options;
    unsigned offset;
    // The part of the address above the low 16 bits: 0x2A000 splits into base 0x20000 and record
    // address 0xA000.
    std::uint32_t base;
  } files[] = {
      {"-address-length=3", 0x11000, 0x10000},  // type 02
      {"-address-length=4", 0x2A000, 0x20000},  // type 04
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.options);
    Run(std::string(TARVISP_SREC_CAT) + " " + Path("payload.bin") + " -binary -offset " +
        std::to_string(f.offset) + " -o " + Path("far.hex") + " -intel " + f.options);
    const std::vector<std::uint8_t> text = ReadAll(Path("far.hex"));
    FlashImage image;
    const HexLoadResult r = LoadHex(text, image);
    EXPECT_EQ(r.status, HexStatus::kBaseNotZero) << DescribeHex(r);
    EXPECT_EQ(r.address, f.base);
    // The file holds 3000 data bytes, yet none may have been stored before the refusal.
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](auto b) { return b == kErasedByte; }));
    const ProgramWalk walk = WalkProgramRecords(text);
    EXPECT_EQ(walk.status, HexStatus::kBaseNotZero);
    // Both must stop at the same place in the text, not merely with the same status.
    EXPECT_EQ(walk.where.offset, r.where.offset);
  }
}

TEST_F(ToolFiles, DecodesObjcopyOutput) {
  if (!Found(TARVISP_OBJCOPY)) GTEST_SKIP() << "objcopy not installed (Debian: binutils)";
  const std::string tool = TARVISP_OBJCOPY;
  // objcopy writes 16-byte records, CR LF line ends and a type 03 start address record here.
  Run(tool + " -I binary -O ihex --change-addresses 0x2345 --set-start 0x2345 " +
      Path("payload.bin") + " " + Path("out.hex"));
  // Its binary output starts at the lowest address; pad it to the full image around the payload.
  Run(tool + " -I ihex -O binary " + Path("out.hex") + " " + Path("raw.bin"));
  std::vector<std::uint8_t> image(kFlashSize, kErasedByte);
  const std::vector<std::uint8_t> raw = ReadAll(Path("raw.bin"));
  ASSERT_EQ(raw.size(), payload_.size());
  std::copy(raw.begin(), raw.end(), image.begin() + 0x2345);
  WriteAll(Path("out.bin"), image);
  ExpectSameImage(Path("out.hex"), Path("out.bin"), (payload_.size() + 15) / 16 + 1);
  FlashImage decoded;
  EXPECT_EQ(LoadHex(ReadAll(Path("out.hex")), decoded).startAddress,
            0x468Au);  // --change-addresses moves the start too
}

// The run a checksum is taken over is objcopy's binary of the same file with its gaps filled
// with FF, lowest to highest address set, so `crc32` and `sha256sum` of it compare.
TEST_F(ToolFiles, LaidOutIsObjcopysBinary) {
  if (!Found(TARVISP_OBJCOPY)) GTEST_SKIP() << "objcopy not installed (Debian: binutils)";
  FlashImage image;
  image.fill(kErasedByte);
  std::bitset<kFlashSize> sets;
  std::string text;
  for (const auto& [at, count] : {std::pair{0x0123u, 40u}, std::pair{0x0800u, 3u}}) {
    std::vector<std::uint8_t> part(payload_.begin(), payload_.begin() + count);
    part[1] = kErasedByte;  // an FF the file sets is no gap
    text += WriteHex(part, static_cast<std::uint16_t>(at));
    text.resize(text.size() - std::string_view(":00000001FF\n").size());
    for (unsigned i = 0; i < count; ++i) {
      image[at + i] = part[i];
      sets.set(at + i);
    }
  }
  WriteAll(Path("gaps.hex"), AsBytes(text + ":00000001FF\n"));
  Run(std::string(TARVISP_OBJCOPY) + " -I ihex -O binary --gap-fill 0xFF " + Path("gaps.hex") +
      " " + Path("gaps.bin"));
  const LaidOutBytes run = LaidOut(image, sets);
  EXPECT_EQ(run.first, 0x0123u);
  EXPECT_EQ(run.last(), 0x0802u);
  EXPECT_EQ(run.bytes, ReadAll(Path("gaps.bin")));
}

TEST_F(ToolFiles, RefusesObjcopySegmentRecordsBeyond64KB) {
  if (!Found(TARVISP_OBJCOPY)) GTEST_SKIP() << "objcopy not installed (Debian: binutils)";
  const std::string tool = TARVISP_OBJCOPY;
  Run(tool + " -I binary -O ihex --change-addresses 0x11000 " + Path("payload.bin") + " " +
      Path("out.hex"));
  const std::vector<std::uint8_t> text = ReadAll(Path("out.hex"));
  ASSERT_EQ(std::string(text.begin(), text.begin() + 9), ":02000002");
  FlashImage ours;
  const HexLoadResult r = LoadHex(text, ours);
  EXPECT_EQ(r.status, HexStatus::kBaseNotZero);
  EXPECT_EQ(r.where.line, 1u);
  EXPECT_EQ(r.address, 0x10000u);
  // 0x11000 modulo 64 KB is 0x1000, where the first payload byte would have landed.
  EXPECT_EQ(ours[0x1000], kErasedByte);
}

TEST_F(ToolFiles, SrecCatAcceptsWhatWeWrite) {
  if (!Found(TARVISP_SREC_CAT)) GTEST_SKIP() << "srec_cat not installed (Debian: srecord)";
  FlashImage image;
  std::mt19937 random(3);
  for (auto& b : image) b = static_cast<std::uint8_t>(random());
  const std::string text = WriteHex(image);
  WriteAll(Path("ours.hex"), AsBytes(text));
  // srec_cat checks every checksum and refuses a malformed record.
  Run(std::string(TARVISP_SREC_CAT) + " " + Path("ours.hex") + " -intel -o " + Path("ours.bin") +
      " -binary");
  const std::vector<std::uint8_t> back = ReadAll(Path("ours.bin"));
  // The three-iterator std::equal below takes its length from back alone, so the sizes must match
  // first.
  ASSERT_EQ(back.size(), kFlashSize);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin()));
}

// S-records of every address width as srec_cat and objcopy write them decode to the image the
// tools themselves make of them, and srec_cat reads what we write.
TEST_F(ToolFiles, SrecordsAsTheToolsWriteThem) {
  const std::string cat = TARVISP_SREC_CAT;
  const std::string objcopy = TARVISP_OBJCOPY;
  const struct {
    const char* name;
    std::string make;  // writes out.s19
    bool srecCat;
    std::optional<std::uint32_t> start;
  } files[] = {
      {"srec_cat S1",
       cat + " " + Path("payload.bin") + " -binary -offset 0x1000 -o " + Path("out.s19") +
           " -motorola",
       true,
       {}},
      {"srec_cat S2, 32-byte records",
       cat + " " + Path("payload.bin") + " -binary -offset 0x8000 -o " + Path("out.s19") +
           " -motorola -address-length=3 -obs=32",
       true,
       {}},
      {"srec_cat S3 with a start",
       cat + " " + Path("payload.bin") +
           " -binary -offset 0x0123 -execution-start-address=0x0123 "
           "-o " +
           Path("out.s19") + " -motorola -address-length=4",
       true, 0x0123},
      {"objcopy",
       objcopy + " -I binary -O srec --change-addresses 0x2345 " + Path("payload.bin") + " " +
           Path("out.s19"),
       false, 0x2345},  // the start moves with the addresses
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    if (!Found(f.srecCat ? cat : objcopy)) GTEST_SKIP() << "srec_cat or objcopy not installed";
    Run(f.make);
    Run(cat + " " + Path("out.s19") + " -motorola -fill 0xFF 0 0x10000 -o " + Path("out.bin") +
        " -binary");
    FlashImage ours;
    std::bitset<kFlashSize> sets;
    const SrecResult r = LoadSrec(ReadAll(Path("out.s19")), ours, sets);
    ASSERT_TRUE(r.ok()) << DescribeSrec(r);
    EXPECT_EQ(r.start, f.start);
    EXPECT_EQ(sets.count(), payload_.size());
    const std::vector<std::uint8_t> theirs = ReadAll(Path("out.bin"));
    ASSERT_EQ(theirs.size(), kFlashSize);
    EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.begin()));
  }
  if (!Found(cat)) return;
  FlashImage image;
  std::mt19937 random(4);
  for (auto& b : image) b = static_cast<std::uint8_t>(random());
  std::bitset<kFlashSize> all;
  all.set();
  WriteAll(Path("ours.s19"), AsBytes(WriteSrec(image, all)));
  Run(cat + " " + Path("ours.s19") + " -motorola -o " + Path("ours.bin") + " -binary");
  const std::vector<std::uint8_t> back = ReadAll(Path("ours.bin"));
  ASSERT_EQ(back.size(), kFlashSize);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin()));
}

TEST(SampleFirmware, LoadsAndProgramsAsShipped) {
  const std::vector<std::uint8_t> text = ReadAll(fs::path(TARVISP_TEST_DATA) / "sample.hex");
  // Catches a missing sample file, which ReadAll returns as empty.
  ASSERT_FALSE(text.empty());
  FlashImage image;
  const HexLoadResult r = LoadHex(text, image);
  ASSERT_TRUE(r.ok()) << DescribeHex(r);
  EXPECT_EQ(image[0], 0x02);  // LJMP to the program
  EXPECT_TRUE(WalkProgramRecords(text).Sendable());
}

}  // namespace
}  // namespace tarvisp
