// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/patch.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "chip/tarvisp_chip.h"
#include "firmware/address_text.h"

namespace tarvisp {
namespace {

constexpr std::pair<std::string_view, NumberFormat> kFormats[] = {
    {"le", NumberFormat::kLittleEndian},
    {"be", NumberFormat::kBigEndian},
    {"ascii", NumberFormat::kAscii},
    {"hex", NumberFormat::kHex}};

bool Binary(NumberFormat format) {
  return format == NumberFormat::kLittleEndian || format == NumberFormat::kBigEndian;
}

}  // namespace

std::string_view FormatName(NumberFormat format) {
  for (const auto& [name, value] : kFormats) {
    if (value == format) return name;
  }
  return "?";
}

std::optional<SerialField> ParseSerialField(std::string_view text, std::string& why) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    why = "is not ADDR:WIDTH[:FORMAT] (e.g. F000:4 or F000:8:ascii)";
    return std::nullopt;
  }
  const std::string_view rest = text.substr(colon + 1);
  const std::size_t second = rest.find(':');
  SerialField field;
  const auto address = ParseAddress(text.substr(0, colon));
  if (!address) {
    why = "does not start with a flash address 0000 to FFFF (hexadecimal: F000, 0xF000, F000H)";
    return std::nullopt;
  }
  field.address = *address;
  if (second != std::string_view::npos) {
    const std::string_view name = rest.substr(second + 1);
    const auto* found = std::find_if(std::begin(kFormats), std::end(kFormats),
                                     [&](const auto& f) { return f.first == name; });
    if (found == std::end(kFormats)) {
      why = "has the format '" + std::string(name) + "', which is none of le, be, ascii, hex";
      return std::nullopt;
    }
    field.format = found->second;
  }
  const std::size_t most = Binary(field.format) ? kMaxBinaryWidth : kMaxDigitsWidth;
  const auto width = ParseCount(rest.substr(0, second), most);
  if (!width || *width == 0) {
    why = "has no width from 1 to " + std::to_string(most) +
          (Binary(field.format) ? " bytes" : " digits") + " (decimal) for the format " +
          std::string(FormatName(field.format));
    return std::nullopt;
  }
  field.width = *width;
  if (field.address + field.width > chip::kFlashSize) {
    why = "runs past FFFFH (" + std::to_string(field.width) + " bytes from " +
          AddressText(field.address) + ")";
    return std::nullopt;
  }
  return field;
}

std::uint64_t LargestSerial(const SerialField& field) {
  const unsigned base = field.format == NumberFormat::kAscii ? 10
                        : field.format == NumberFormat::kHex ? 16
                                                             : 256;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < field.width; ++i) {
    if (largest > (std::numeric_limits<std::uint64_t>::max() - (base - 1)) / base) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    largest = largest * base + (base - 1);
  }
  return largest;
}

Patch SerialPatch(const SerialField& field, std::uint64_t number) {
  Patch patch{field.address, std::vector<std::uint8_t>(field.width)};
  const unsigned base = field.format == NumberFormat::kAscii ? 10
                        : field.format == NumberFormat::kHex ? 16
                                                             : 256;
  // Least significant digit (or byte) last, then turned round for little-endian.
  for (std::size_t i = field.width; i-- > 0;) {
    const auto digit = static_cast<unsigned>(number % base);
    number /= base;
    patch.bytes[i] = Binary(field.format) ? static_cast<std::uint8_t>(digit)
                                          : static_cast<std::uint8_t>("0123456789ABCDEF"[digit]);
  }
  if (field.format == NumberFormat::kLittleEndian) {
    std::reverse(patch.bytes.begin(), patch.bytes.end());
  }
  return patch;
}

std::optional<Patch> ParsePatch(std::string_view text, std::string& why) {
  const std::size_t equals = text.find('=');
  const auto address =
      equals == std::string_view::npos ? std::nullopt : ParseAddress(text.substr(0, equals));
  if (!address) {
    why = "is not ADDR=HEXBYTES with ADDR a flash address 0000 to FFFF (e.g. F000=DEADBEEF)";
    return std::nullopt;
  }
  const std::string_view digits = text.substr(equals + 1);
  if (digits.empty() || digits.size() % 2 != 0 ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return chip::IsHexDigit(static_cast<unsigned char>(c)); })) {
    why = "has no bytes as pairs of hexadecimal digits after '=' (e.g. F000=DEADBEEF)";
    return std::nullopt;
  }
  Patch patch{*address, {}};
  if (*address + digits.size() / 2 > chip::kFlashSize) {
    why = "runs past FFFFH (" + std::to_string(digits.size() / 2) + " bytes from " +
          AddressText(*address) + ")";
    return std::nullopt;
  }
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    patch.bytes.push_back(
        static_cast<std::uint8_t>(chip::HexDigit(static_cast<unsigned char>(digits[i])) * 16 +
                                  chip::HexDigit(static_cast<unsigned char>(digits[i + 1]))));
  }
  return patch;
}

std::optional<PatchConflict> WritePatch(FlashImage& image, std::bitset<kFlashSize>& sets,
                                        const Patch& patch) {
  for (std::size_t i = 0; i < patch.bytes.size(); ++i) {
    const std::size_t at = patch.address + i;
    if (sets.test(at) && image[at] != patch.bytes[i]) {
      return PatchConflict{static_cast<std::uint16_t>(at), image[at], patch.bytes[i]};
    }
  }
  for (std::size_t i = 0; i < patch.bytes.size(); ++i) {
    image[patch.address + i] = patch.bytes[i];
    sets.set(patch.address + i);
  }
  return std::nullopt;
}

std::string PatchSpan(const Patch& patch) {
  const auto last = static_cast<std::uint32_t>(patch.address + patch.bytes.size() - 1);
  return patch.bytes.size() == 1 ? AddressText(patch.address)
                                 : AddressText(patch.address) + "-" + AddressText(last);
}

std::string PatchBytesText(const Patch& patch) {
  std::string text;
  for (const std::uint8_t byte : patch.bytes) {
    text += (text.empty() ? "" : " ") + HexByte(byte);
  }
  return text;
}

}  // namespace tarvisp
