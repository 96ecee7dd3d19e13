// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/address_text.h"

#include <charconv>
#include <cstdio>

#include "chip/tarvisp_chip.h"

namespace tarvisp {

// Turns flash addresses and counts into text and back. The formatters pad to a fixed minimum
// width, and the parsers return nothing unless the entire text is valid. ParseRange splits its
// text once and hands the halves to ParseAddress and ParseCount.
std::string AddressText(std::uint32_t address) {
  return HexDigits4(address) + "H";
}

std::string HexDigits4(std::uint32_t value) {
  // Eight digits and the NUL at most: the width of 4 is a minimum, so 10000H keeps its fifth
  // digit.
  char text[12];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

std::string HexByte(std::uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
  return text;
}

std::optional<std::uint16_t> ParseAddress(std::string_view text) {
  // Either the prefix or the suffix is taken off, not both: "0xF000H" keeps its H and fails as a
  // non-digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  } else if (!text.empty() && (text.back() == 'h' || text.back() == 'H')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : text) {
    if (!chip::IsHexDigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 16 + chip::HexDigit(static_cast<unsigned char>(c));
    // Tested at each digit, so a long text stops here before `value` can overflow, while leading
    // zeros do no harm.
    if (value >= chip::kFlashSize) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::size_t> ParseCount(std::string_view text, std::size_t max) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow, trailing characters such as "16x", and counts above `max`.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<AddressRange> ParseRange(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::size_t dash = text.find('-');
  // Exactly one kind of separator must be present; both or neither is refused.
  if ((colon == std::string_view::npos) == (dash == std::string_view::npos)) return std::nullopt;
  const std::size_t cut = colon != std::string_view::npos ? colon : dash;
  const auto first = ParseAddress(text.substr(0, cut));
  if (!first) return std::nullopt;
  const std::string_view rest = text.substr(cut + 1);
  if (colon != std::string_view::npos) {
    // The limit is the room left: from F000H that is 4096, so length 16 ends at F00FH and the sum
    // below stays within 16 bits.
    const auto length = ParseCount(rest, chip::kFlashSize - *first);
    if (!length || *length == 0) return std::nullopt;
    return AddressRange{*first, static_cast<std::uint16_t>(*first + *length - 1)};
  }
  const auto last = ParseAddress(rest);
  if (!last || *last < *first) return std::nullopt;
  return AddressRange{*first, *last};
}

}  // namespace tarvisp
