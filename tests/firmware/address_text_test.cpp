// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/address_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tarvisp {
namespace {

// Checks the two readers of typed address text by tables: ParseAddress for one 16-bit address,
// ParseRange for a stretch of them. Text in no accepted form gives an empty optional, and so does
// a value past FFFF, so one comparison per row covers both taking and refusing.
TEST(AddressText, AddressesInEveryWrittenFormAndNothingElse) {
  const struct {
    std::string_view text;
    std::optional<std::uint16_t> address;
  } rows[] = {
      {"F000", 0xF000}, {"0xF000", 0xF000}, {"0XfFfF", 0xFFFF}, {"f000h", 0xF000},
      {"0", 0},         {"0x0", 0},         {"0000FFFF", 0xFFFF},
      {"", {}},         {"0x", {}},         {"H", {}},          {"10000", {}},
      {"-1", {}},       {" F000", {}},      {"F000 ", {}},      {"0xF000H", {}},
      {"G", {}},        {"+10", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseAddress(row.text), row.address) << row.text;
}

// A length counts the first address too, so F000:16 ends at F000 + 16 - 1 = F00F, and 0:65536 is
// the longest range that fits.
TEST(AddressText, RangesByLengthOrByTheirEnds) {
  const struct {
    std::string_view text;
    std::optional<AddressRange> range;
  } rows[] = {
      {"F000:16", AddressRange{0xF000, 0xF00F}},
      {"F000-F00F", AddressRange{0xF000, 0xF00F}},
      {"0:65536", AddressRange{0, 0xFFFF}},
      {"FFFF:1", AddressRange{0xFFFF, 0xFFFF}},
      {"10-10", AddressRange{0x10, 0x10}},
      {"F000:0", {}},        // empty
      {"FFFF:2", {}},        // past the top
      {"0:65537", {}},
      {"F00F-F000", {}},     // reversed
      {"F000", {}},          {"F000:", {}},  {":16", {}}, {"F000-", {}},
      {"F000:0x10", {}},     // lengths are decimal
      {"F000:-1", {}},       {"F000:16:1", {}}, {"1-2:3", {}},
      {"0:99999999999999999999999", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseRange(row.text), row.range) << row.text;
  // Both ends belong to the range: F00F - F000 + 1 = 16.
  EXPECT_EQ(ParseRange("F000:16")->size(), 16u);
}

}  // namespace
}  // namespace tarvisp
