// SPDX-License-Identifier: GPL-3.0-or-later
// How the fast way cuts an image into records: the page rule, the length, FF left out, the
// addresses a file does not set, and the fallback's 16-byte records aligned to 16.
#include "ops/record_cut.h"

#include <gtest/gtest.h>

#include <bitset>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tarvisp::ops {
namespace {

using Cut = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // address, length

struct Image {
  FlashImage bytes{};
  std::bitset<kFlashSize> sets;
  Image() { bytes.fill(0xFF); }
  // `count` bytes from `at` set to `value`.
  Image& Set(std::uint32_t at, std::uint32_t count, std::uint8_t value = 0x5A) {
    for (std::uint32_t a = at; a < at + count; ++a) {
      bytes[a] = value;
      sets.set(a);
    }
    return *this;
  }
};

Cut Of(const std::vector<CutRecord>& records) {
  Cut out;
  for (const CutRecord& r : records) out.emplace_back(r.address, r.length);
  return out;
}

TEST(CutRecords, RecordsOfTheLengthAskedNeverCrossAPage) {
  struct Case {
    const char* what;
    std::uint32_t at;
    std::uint32_t count;
    std::size_t bytes;
    Cut expected;
  };
  const Case cases[] = {
      {"a page in two", 0x0000, 128, 64, {{0x0000, 64}, {0x0040, 64}}},
      {"unaligned start: the page ends the record", 0x0010, 200, 64,
       {{0x0010, 64}, {0x0050, 48}, {0x0080, 64}, {0x00C0, 24}}},
      {"120 bytes: the page's rest in a record of its own", 0x0100, 256, 120,
       {{0x0100, 120}, {0x0178, 8}, {0x0180, 120}, {0x01F8, 8}}},
      {"one byte before a page, one after", 0x017F, 2, 64, {{0x017F, 1}, {0x0180, 1}}},
      {"the last byte of the flash", 0xFFF0, 16, 120, {{0xFFF0, 16}}},
      {"16 bytes", 0x0008, 40, 16, {{0x0008, 16}, {0x0018, 16}, {0x0028, 8}}},
  };
  for (const Case& c : cases) {
    Image image;
    image.Set(c.at, c.count);
    EXPECT_EQ(Of(CutRecords(image.bytes, image.sets, c.bytes)), c.expected) << c.what;
  }
}

TEST(CutRecords, RunsOfFfAndAddressesNotSetAreGaps) {
  Image image;
  image.Set(0x0000, 16).Set(0x0010, 8, 0xFF).Set(0x0018, 8);  // 8 FF: left out
  image.Set(0x0100, 4).Set(0x0104, 7, 0xFF).Set(0x010B, 5);   // 7 FF: cheaper sent inside
  image.Set(0x0200, 4).Set(0x0206, 4);                         // two bytes not set between
  image.Set(0x0300, 32, 0xFF);                                 // only FF: nothing
  image.Set(0x0400, 4).Set(0x0404, 4, 0xFF);                   // FF at the end: left out
  EXPECT_EQ(Of(CutRecords(image.bytes, image.sets, 64)),
            (Cut{{0x0000, 16}, {0x0018, 8}, {0x0100, 16}, {0x0200, 4}, {0x0206, 4}, {0x0400, 4}}));
}

TEST(CutRecords, TheFallbackCutsAtSixteenFromWhereItBegins) {
  Image image;
  image.Set(0x0000, 0x100);
  EXPECT_EQ(Of(CutRecords(image.bytes, image.sets, 16, 16, 0x0044)),
            (Cut{{0x0044, 12}, {0x0050, 16}, {0x0060, 16}, {0x0070, 16}, {0x0080, 16},
                 {0x0090, 16}, {0x00A0, 16}, {0x00B0, 16}, {0x00C0, 16}, {0x00D0, 16},
                 {0x00E0, 16}, {0x00F0, 16}}));
}

}  // namespace
}  // namespace tarvisp::ops
