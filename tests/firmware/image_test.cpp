// SPDX-License-Identifier: GPL-3.0-or-later
// Images from files of every format: how a named file is told apart, the writers, the merge of
// several files and the summary info gives.
#include "firmware/image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "firmware/image_file.h"
#include "firmware/srec.h"
#include "tests/support/temp_dir.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

Image Bytes(std::uint16_t at, std::initializer_list<std::uint8_t> bytes) {
  Image image;
  for (std::uint8_t b : bytes) {
    image.bytes[at] = b;
    image.sets.set(at++);
  }
  return image;
}

TEST(ImageNames, FormatsByNameAndWord) {
  EXPECT_EQ(FormatOfName("fw.HEX"), FileFormat::kIntelHex);
  EXPECT_EQ(FormatOfName("dir.s19/fw.ihx"), FileFormat::kIntelHex);
  EXPECT_EQ(FormatOfName("fw.s19"), FileFormat::kSrecord);
  EXPECT_EQ(FormatOfName("fw.SREC"), FileFormat::kSrecord);
  EXPECT_EQ(FormatOfName("fw.mot"), FileFormat::kSrecord);
  EXPECT_EQ(FormatOfName("back.bin"), FileFormat::kBinary);
  EXPECT_EQ(FormatOfName("dir.bin/fw"), std::nullopt);
  EXPECT_EQ(FormatOfName("fw.txt"), std::nullopt);
  EXPECT_EQ(ParseFormat("srec"), FileFormat::kSrecord);
  EXPECT_EQ(ParseFormat("HEX"), std::nullopt);

  const struct {
    const char* word;
    const char* path;
    std::optional<std::uint16_t> at;
  } names[] = {
      {"c.bin@F000", "c.bin", 0xF000}, {"c@0xF000", "c", 0xF000},
      {"c@F000H", "c", 0xF000},        {"x@1@0", "x@1", 0},
      {"c@10000", "c@10000", {}},      {"me@home.bin", "me@home.bin", {}},
      {"@F000", "@F000", {}},          {"c@", "c@", {}},
  };
  for (const auto& n : names) {
    const FileName f = SplitFileName(n.word);
    EXPECT_EQ(f.path, n.path) << n.word;
    EXPECT_EQ(f.at, n.at) << n.word;
  }
  EXPECT_EQ(ContentFormat(AsBytes("\xEF\xBB\xBF \r\nS1030000FC")), FileFormat::kSrecord);
  EXPECT_EQ(ContentFormat(AsBytes(":00000001FF")), FileFormat::kIntelHex);
  EXPECT_EQ(ContentFormat(AsBytes("Something else")), FileFormat::kIntelHex);
}

TEST(ImageWriters, EachFormatHoldsExactlyTheBytesSet) {
  FlashImage image;
  std::mt19937 random(5);
  for (auto& b : image) b = static_cast<std::uint8_t>(random());
  std::bitset<kFlashSize> all;
  all.set();
  // The whole flash writes as read always wrote it.
  EXPECT_EQ(WriteImage(FileFormat::kIntelHex, image, all), WriteHex(image));
  EXPECT_EQ(WriteImage(FileFormat::kBinary, image, all), std::string(image.begin(), image.end()));

  std::bitset<kFlashSize> some;
  for (std::size_t a = 0x0FF8; a < 0x1009; ++a) some.set(a);
  some.set(0x2000);
  const std::string bin = WriteImage(FileFormat::kBinary, image, some);
  ASSERT_EQ(bin.size(), 0x2000u - 0x0FF8 + 1);
  EXPECT_EQ(static_cast<std::uint8_t>(bin[0]), image[0x0FF8]);
  EXPECT_EQ(static_cast<std::uint8_t>(bin[0x1009 - 0x0FF8]), kErasedByte);
  EXPECT_EQ(static_cast<std::uint8_t>(bin.back()), image[0x2000]);
  EXPECT_EQ(WriteImage(FileFormat::kBinary, image, {}), "");

  // HEX and S-records hold the same bytes, in records that keep to 16-byte lines.
  for (FileFormat format : {FileFormat::kIntelHex, FileFormat::kSrecord}) {
    const std::string text = WriteImage(format, image, some);
    const DecodedFile back = DecodeFile(AsBytes(text), format, 0);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back.image.sets, some);
    EXPECT_EQ(back.records, 3u);  // 0FF8-0FFF, 1000-1008, 2000
    for (std::size_t a = 0; a < kFlashSize; ++a) {
      if (some.test(a)) {
        ASSERT_EQ(back.image.bytes[a], image[a]);
      }
    }
  }
}

TEST(ImageMerge, SameBytesJoinAndDifferentOnesAreTheLowestConflict) {
  Image merged;
  std::vector<std::uint32_t> owners;
  EXPECT_FALSE(Merge(merged, owners, Bytes(0x0000, {1, 2, 3}), 1));
  EXPECT_FALSE(Merge(merged, owners, Bytes(0xF000, {9}), 2));
  EXPECT_FALSE(Merge(merged, owners, Bytes(0x0002, {3, 4}), 3));  // 0002H again, the same 03
  EXPECT_EQ(merged.sets.count(), 5u);
  const Image before = merged;
  const auto conflict = Merge(merged, owners, Bytes(0x0001, {2, 7, 5}), 4);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->first, 1u);  // 0002H is file 1's
  EXPECT_EQ(conflict->second, 4u);
  EXPECT_EQ(conflict->address, 0x0002);
  EXPECT_EQ(conflict->firstByte, 3);
  EXPECT_EQ(conflict->secondByte, 7);
  EXPECT_EQ(merged.sets, before.sets);
  EXPECT_EQ(merged.bytes, before.bytes);
  EXPECT_EQ(Merge(merged, owners, Bytes(0x0003, {0}), 5)->first, 3u);  // 0003H is file 3's
}

TEST(ImageSummary, RangesBlocksAndTheDigestOfTheLaidOutBytes) {
  Image image = Bytes(0x1FFF, {1, 2});
  image.sets.set(0xF000);
  const ImageSummary s = Summarize(image.bytes, image.sets);
  ASSERT_EQ(s.ranges.size(), 2u);
  EXPECT_EQ(s.ranges[0], (AddressRange{0x1FFF, 0x2000}));
  EXPECT_EQ(s.ranges[1], (AddressRange{0xF000, 0xF000}));
  EXPECT_EQ(s.bytes, 3u);
  EXPECT_EQ(s.blocks, (std::vector<int>{0, 1, 4}));
  std::string laid(0xF000 - 0x1FFF + 1, '\xFF');
  laid[0] = 1;
  laid[1] = 2;
  EXPECT_EQ(s.digests.sha256Hex(), Digest(AsBytes(laid)).sha256Hex());
  EXPECT_TRUE(Summarize(image.bytes, {}).ranges.empty());
}

class FileArguments : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  std::string At(const std::string& name) { return (dir_ / name).string(); }

  tarvisp::testing::TempDir temp_{"image"};
  const fs::path dir_ = temp_.path();
};

TEST_F(FileArguments, BinaryOnlyByItsNameOrTheFormat) {
  const std::string hex = ":03000000020030CB\n:00000001FF\n";
  Put("fw.hex", hex);
  Put("fw.dat", hex);
  Put("raw.bin", "\x01\x02");
  Put("raw", std::string(16, '\x5A'));
  Put("fw@2", hex);  // a file of that very name
  const struct {
    std::string word;
    std::optional<FileFormat> format;
    FileFormat expect;
    std::uint16_t at;
    std::size_t bytes;
  } files[] = {
      {At("fw.dat"), {}, FileFormat::kIntelHex, 0, 3},
      {At("raw.bin"), {}, FileFormat::kBinary, 0, 2},
      {At("raw@F000"), {}, FileFormat::kBinary, 0xF000, 16},
      {At("raw"), FileFormat::kBinary, FileFormat::kBinary, 0, 16},
      {At("raw.bin"), FileFormat::kIntelHex, FileFormat::kIntelHex, 0, 0},
      {At("fw.hex@8000"), FileFormat::kBinary, FileFormat::kBinary, 0x8000, hex.size()},
      {At("fw@2"), {}, FileFormat::kIntelHex, 0, 3},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.word);
    const FileArgument a = ReadFileArgument(f.word, f.format);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.format, f.expect);
    EXPECT_EQ(a.at, f.at);
    const DecodedFile d = DecodeFile(a);
    if (f.bytes == 0) {
      EXPECT_TRUE(d.hexRefusal);  // binary bytes read as HEX: refused, never taken
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.refusal;
    EXPECT_EQ(d.image.sets.count(), f.bytes);
    EXPECT_TRUE(d.image.sets.test(f.at));
  }
}

TEST_F(FileArguments, RefusalsNameTheFile) {
  Put("fw.hex", ":03000000020030CB\n:00000001FF\n");
  Put("fw.dat", ":03000000020030CB\n:00000001FF\n");
  Put("hex.bin", ":03000000020030CB\n:00000001FF\n");
  Put("fw.s19", "S10500000102F7\nS9030000FC\n");
  Put("damaged.hex", ":03000000020030CC\n:00000001FF\n");
  Put("big.bin", std::string(kFlashSize + 1, '\0'));
  Put("four.bin", "1234");
  Put("empty.bin", "");
  const struct {
    std::string word;
    std::optional<FileFormat> format;
    const char* error;
  } refused[] = {
      {At("fw.hex@F000"), {}, "@ADDR places a binary file, and "},
      {At("fw.s19@F000"), {}, "is named as Motorola S-record"},
      {At("fw.dat@F000"), {}, "is Intel HEX by its content"},
      {At("hex.bin"), {}, "named as binary, but it is Intel HEX by its content"},
      {At("four.bin@F000"), FileFormat::kSrecord, "--format srec says Motorola S-record"},
      {At("none.bin"), {}, "cannot read"},
      // The file is there, the place is not a flash address: said as such, not "no such file".
      {At("four.bin@10000"), {}, "four.bin@10000: '10000' after @ is not a flash address"},
      {At("four.bin@-1"), {}, "'-1' after @ is not a flash address 0000 to FFFF"},
  };
  for (const auto& r : refused) {
    const FileArgument a = ReadFileArgument(r.word, r.format);
    EXPECT_NE(a.error.find(r.error), std::string::npos) << r.word << ": " << a.error;
  }
  const struct {
    std::string word;
    const char* refusal;
  } undecodable[] = {
      {At("big.bin"), "more than 65536 bytes"},
      {At("four.bin@FFFE"),
       "4 bytes at FFFEH run past FFFFH, the top of the flash (the last would "
       "go to 10001H); 2 fit there"},
      {At("empty.bin"), "an empty binary file"},
  };
  for (const auto& u : undecodable) {
    const DecodedFile d = DecodeFile(ReadFileArgument(u.word, std::nullopt));
    EXPECT_NE(d.refusal.find(u.refusal), std::string::npos) << u.word << ": " << d.refusal;
  }
  // A damaged HEX file stays HEX, refused by the loader's own rule.
  const DecodedFile damaged = DecodeFile(ReadFileArgument(At("damaged.hex"), std::nullopt));
  ASSERT_TRUE(damaged.hexRefusal);
  EXPECT_EQ(damaged.hexRefusal->status, HexStatus::kChecksumError);
}

}  // namespace
}  // namespace tarvisp
