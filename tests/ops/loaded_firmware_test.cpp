// SPDX-License-Identifier: GPL-3.0-or-later
// The one verdict on a HEX file that Program and Verify share, in both front ends: what is
// refused, at which line, in which words.
#include "ops/loaded_firmware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvisp::ops {
namespace {

std::unique_ptr<Firmware> Hex(const std::string& text, std::size_t limit = kHexTextLimit) {
  return Firmware::FromText(std::vector<std::uint8_t>(text.begin(), text.end()), limit);
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::vector<std::uint8_t> FullImage() {
  std::vector<std::uint8_t> bytes(kFlashSize);
  for (std::size_t a = 0; a < bytes.size(); ++a) bytes[a] = static_cast<std::uint8_t>(a * 5 + 3);
  return bytes;
}

TEST(FirmwareVerdict, RefusesAtTheLineWhatNeitherProgramNorVerifyMayUse) {
  const struct {
    const char* name;
    std::string text;
    std::string refusal;  // empty: taken
    std::size_t limit = kHexTextLimit;
  } rows[] = {
      {"sound", ":0300300002337A1E\n:00000001FF\n", ""},
      {"same bytes twice", ":0300300002337A1E\n:0300300002337A1E\n:00000001FF\n", ""},
      {"trailing text after the end record", ":0300300002337A1E\n:00000001FF\nsigned-off\n", ""},
      {"checksum", ":0300300002337A1F\n:00000001FF\n",
       "line 1, column 1: Check sum error (checksum does not match the record's bytes: record "
       "says 1F, its bytes give 1E)"},
      {"32 bytes at FFF0H",
       ":20FFF0001111111111111111111111111111111111111111111111111111111111111111D1\n"
       ":00000001FF\n",
       "line 1: a record of 32 data bytes at FFF0H runs past FFFFH, the top of the flash"},
      {"too long for the loader", WriteHex(std::vector<std::uint8_t>(121, 0x11), 0x100, 121),
       "line 1: a record of 121 data bytes is longer than the boot loader takes (120)"},
      {"overlap with different data",
       ":0300300002337A1E\n:01004000556A\n\n:0100320011BC\n:00000001FF\n",
       "line 4 overlaps line 1 at address 0032H with different data"},
      {"record after the end record", ":00000001FF\n:0300300002337A1E\n:00000001FF\n",
       "line 2, column 1: Record after the end of file record (the end-of-file record before it "
       "ends the file; were two files joined?)"},
      {"larger than the window's buffer", WithCrLf(WriteHex(FullImage(), 0, 8)),
       "File too large: more than 196608 bytes"},
      {"a full image in 8-byte records, large limit", WithCrLf(WriteHex(FullImage(), 0, 8)), "",
       kLargeHexTextLimit},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto fw = Hex(row.text, row.limit);
    const FileProblem* refused = fw->Refused();
    if (row.refusal.empty()) {
      EXPECT_EQ(refused, nullptr) << DescribeHex(*refused);
      EXPECT_FALSE(fw->walk.records.empty());
      continue;
    }
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(DescribeHex(*refused), row.refusal);
    EXPECT_TRUE(fw->walk.records.empty()) << "nothing to send";
  }
}

// What Program sends and what the file sets: a byte repeated by a later record is sent again but
// is one byte of the file; an empty data record holds no byte, of FF or any other.
TEST(FirmwareVerdict, CountsEachFlashByteOnceAndAnEmptyRecordIsNotOnlyFf) {
  const struct {
    const char* name;
    std::string text;
    std::uint64_t dataBytes;
    std::size_t flashBytes;
    std::vector<bool> onlyFf;  // each record the walk keeps, the end record last
  } rows[] = {
      {"one record", ":0300300002337A1E\n:00000001FF\n", 3, 3, {false, false}},
      {"the same record twice", ":0300300002337A1E\n:0300300002337A1E\n:00000001FF\n", 6, 3,
       {false, false, false}},
      {"a record inside an earlier one", ":0300300002337A1E\n:01003100339B\n:00000001FF\n", 4,
       3, {false, false, false}},
      {"an empty data record", ":00030000FD\n:00000001FF\n", 0, 0, {false, false}},
      {"FF, and FF again", ":02020000FFFFFE\n:01020100FFFD\n:00000001FF\n", 3, 2,
       {true, true, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto fw = Hex(row.text);
    ASSERT_EQ(fw->Refused(), nullptr) << DescribeHex(*fw->Refused());
    EXPECT_EQ(fw->dataBytes, row.dataBytes);
    EXPECT_EQ(fw->walk.flashBytes, row.flashBytes);
    EXPECT_EQ(fw->sets.count(), row.flashBytes);
    std::vector<bool> onlyFf;
    for (const HexRecord& rec : fw->walk.records) onlyFf.push_back(Firmware::OnlyErasedBytes(rec));
    EXPECT_EQ(onlyFf, row.onlyFf);
  }
}

// The overlap that the verdict refuses is the one that would leave neither record in the chip.
TEST(FirmwareVerdict, AnOverlapIsNamedByBothLinesAndItsFirstDifferingAddress) {
  const auto fw = Hex(":04FFF0000102030403\n:02FFF20003FF0B\n:00000001FF\n");
  ASSERT_NE(fw->Refused(), nullptr);
  EXPECT_EQ(fw->Refused()->status, HexStatus::kRecordOverlaps);
  EXPECT_EQ(DescribeHex(*fw->Refused()),
            "line 2 overlaps line 1 at address FFF3H with different data");
  EXPECT_FALSE(fw->Undecodable()) << "the image itself decodes: the later record wins there";
  EXPECT_EQ(fw->image[0xFFF3], 0xFF);
}

// An image made elsewhere becomes records of the bytes it sets, no more: set FF bytes are sent,
// gaps are not, and the top of the flash is reached without passing it.
TEST(FirmwareFromImage, SetsExactlyTheNamedBytesInRecordsThatKeepToSixteen) {
  FlashImage image;
  image.fill(kErasedByte);
  std::bitset<kFlashSize> sets;
  const std::pair<std::size_t, std::uint8_t> bytes[] = {
      {0x0000, 0x02}, {0x0001, 0xFF}, {0x000F, 0x10}, {0x0010, 0x11}, {0x1234, 0x00},
      {0xFFFE, 0xAA}, {0xFFFF, 0x55}};
  for (const auto& [at, value] : bytes) {
    image[at] = value;
    sets.set(at);
  }
  const auto fw = Firmware::FromImage(image, sets);
  ASSERT_EQ(fw->Refused(), nullptr);
  EXPECT_EQ(fw->sets, sets);
  EXPECT_EQ(fw->image, image);
  for (const HexRecord& rec : fw->walk.records) {
    if (rec.type != kRecordData) continue;
    EXPECT_EQ(rec.address / 16, (rec.address + rec.length - 1) / 16) << rec.text;
  }
  // 0000-0001, 000F, 0010, 1234, FFFE-FFFF, the end record.
  EXPECT_EQ(fw->walk.records.size(), 6u);
  EXPECT_TRUE(Firmware::FromImage(image, {})->walk.Sendable());
}

}  // namespace
}  // namespace tarvisp::ops
