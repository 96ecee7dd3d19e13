// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvisp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SerialFieldTest, EachFormatWritesTheNumberAsItsReaderExpects) {
  struct Case {
    const char* field;
    std::uint64_t number;
    std::uint16_t address;
    Bytes bytes;
  };
  const Case cases[] = {
      {"F000:4", 0x12345678, 0xF000, {0x78, 0x56, 0x34, 0x12}},
      {"F000:4:le", 1000, 0xF000, {0xE8, 0x03, 0x00, 0x00}},
      {"0xF000:4:be", 1000, 0xF000, {0x00, 0x00, 0x03, 0xE8}},
      {"10H:6:ascii", 1234, 0x0010, {'0', '0', '1', '2', '3', '4'}},
      {"10:4:hex", 0xBEEF, 0x0010, {'B', 'E', 'E', 'F'}},
      {"FFF8:8:be", UINT64_MAX, 0xFFF8, Bytes(8, 0xFF)},
      {"0:1", 0, 0, {0x00}},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto field = ParseSerialField(c.field, why);
    ASSERT_TRUE(field) << c.field << ": " << why;
    ASSERT_TRUE(SerialFits(*field, c.number)) << c.field;
    const Patch patch = SerialPatch(*field, c.number);
    EXPECT_EQ(patch.address, c.address) << c.field;
    EXPECT_EQ(patch.bytes, c.bytes) << c.field;
  }
}

TEST(SerialFieldTest, TheLargestNumberIsTheWidthsOwn) {
  struct Case {
    const char* field;
    std::uint64_t largest;
  };
  const Case cases[] = {{"0:1", 255},
                        {"0:2:be", 65535},
                        {"0:3:ascii", 999},
                        {"0:2:hex", 255},
                        {"0:8", UINT64_MAX},
                        {"0:20:ascii", UINT64_MAX},
                        {"0:19:ascii", 9999999999999999999ull},
                        {"0:32:hex", UINT64_MAX}};
  for (const Case& c : cases) {
    std::string why;
    const auto field = ParseSerialField(c.field, why);
    ASSERT_TRUE(field) << c.field;
    EXPECT_EQ(LargestSerial(*field), c.largest) << c.field;
    if (c.largest != UINT64_MAX) {
      EXPECT_FALSE(SerialFits(*field, c.largest + 1)) << c.field;
    }
  }
}

TEST(SerialFieldTest, MalformedFieldsAreRefusedWithTheirReason) {
  struct Case {
    const char* field;
    const char* words;
  };
  const Case cases[] = {
      {"F000", "ADDR:WIDTH"},
      {"G000:4", "flash address"},
      {"10000:1", "flash address"},
      {"F000:0", "width from 1 to 8"},
      {"F000:9", "width from 1 to 8"},
      {"F000:33:ascii", "width from 1 to 32"},
      {"F000:-1", "width"},
      {"F000:4:bcd", "none of le, be, ascii, hex"},
      {"FFFE:4", "runs past FFFFH"},
      {"F000:4:", "none of"},
      {"F000: 4", "width"},
      {"", "ADDR:WIDTH"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ParseSerialField(c.field, why)) << c.field;
    EXPECT_NE(why.find(c.words), std::string::npos) << c.field << ": " << why;
  }
}

TEST(PatchTest, BytesAreReadAsPairsOfDigits) {
  std::string why;
  const auto patch = ParsePatch("0xF010=deadBEEF", why);
  ASSERT_TRUE(patch) << why;
  EXPECT_EQ(patch->address, 0xF010);
  EXPECT_EQ(patch->bytes, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(PatchSpan(*patch), "F010H-F013H");
  EXPECT_EQ(PatchBytesText(*patch), "DE AD BE EF");
  for (const char* bad :
       {"F010", "F010=", "F010=ABC", "F010=GG", "=AB", "FFFF=ABCD", "F0 10=AB", "F010=AB CD"}) {
    EXPECT_FALSE(ParsePatch(bad, why)) << bad;
  }
}

TEST(PatchTest, OnlyADifferentByteTheImageSetsIsAConflict) {
  FlashImage image{};
  image.fill(0xFF);
  std::bitset<kFlashSize> sets;
  image[0x101] = 0x34;
  sets.set(0x101);
  // An unset FF is no data of the file, a set byte of the same value is no change.
  const Patch same{0x100, {0x12, 0x34, 0x56}};
  EXPECT_FALSE(WritePatch(image, sets, same));
  EXPECT_EQ(image[0x100], 0x12);
  EXPECT_EQ(image[0x102], 0x56);
  EXPECT_TRUE(sets.test(0x100) && sets.test(0x102));

  const Patch other{0x0FF, {0x00, 0x12, 0x99}};
  const auto conflict = WritePatch(image, sets, other);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->address, 0x101);
  EXPECT_EQ(conflict->had, 0x34);
  EXPECT_EQ(conflict->wanted, 0x99);
  // Refused whole: the first byte, which would not conflict, is not written either.
  EXPECT_EQ(image[0x0FF], 0xFF);
  EXPECT_FALSE(sets.test(0x0FF));
}

}  // namespace
}  // namespace tarvisp
