// SPDX-License-Identifier: GPL-3.0-or-later
// Flash addresses and ranges as people write them on a command line or in a settings file.
// Addresses are hexadecimal everywhere ("F000", "0xF000", "F000H", either case); lengths are
// decimal.
//
//   std::optional<AddressRange> r = ParseRange("F000:16");   // F000H to F00FH
//   std::optional<AddressRange> r = ParseRange("F000-F00F"); // the same
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvisp {

struct AddressRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;  // inclusive: a range is never empty

  std::size_t size() const { return std::size_t{last} - first + 1; }
  bool operator==(const AddressRange&) const = default;
};

// "F000H", as messages write an address (five digits for one past the flash, "10000H").
std::string AddressText(std::uint32_t address);
// "F000": four digits, as JSON and lists carry an address.
std::string HexDigits4(std::uint32_t value);
// "DE"
std::string HexByte(std::uint8_t value);

// An address inside the 64 KB flash; nothing for text that is not one.
std::optional<std::uint16_t> ParseAddress(std::string_view text);

// A decimal count without sign or blanks, at most `max`; nothing for anything else.
std::optional<std::size_t> ParseCount(std::string_view text, std::size_t max);

// "START:LENGTH" or "FIRST-LAST"; nothing when empty, reversed or reaching past FFFFH.
std::optional<AddressRange> ParseRange(std::string_view text);

}  // namespace tarvisp
