// SPDX-License-Identifier: GPL-3.0-or-later
// Bytes written into an image after its files are read: fixed bytes (--patch) and a number per
// board (--serial), both held to the file's own data.
//
//   std::optional<SerialField> f = ParseSerialField("F000:4:be", why);
//   if (!SerialFits(*f, 1234)) -> refuse
//   Patch p = SerialPatch(*f, 1234);                        // F000H: 00 00 04 D2
//   if (auto c = WritePatch(image, sets, p)) -> c->address holds another byte in the file
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/address_text.h"
#include "firmware/hex.h"

namespace tarvisp {

// How a number stands in flash: binary in WIDTH bytes, least or most significant first, or as
// WIDTH characters of decimal or upper-case hexadecimal digits, padded with leading zeros.
enum class NumberFormat { kLittleEndian, kBigEndian, kAscii, kHex };

// The words of each format on a command line: "le", "be", "ascii", "hex".
std::string_view FormatName(NumberFormat format);

inline constexpr std::size_t kMaxBinaryWidth = 8;  // a 64-bit number
inline constexpr std::size_t kMaxDigitsWidth = 32;

struct SerialField {
  std::uint16_t address = 0;
  std::size_t width = 0;
  NumberFormat format = NumberFormat::kLittleEndian;
};

// "ADDR:WIDTH[:FORMAT]": ADDR hexadecimal, WIDTH decimal, FORMAT le (the default), be, ascii or
// hex. Nothing, with `why` in words, for a field that is malformed or runs past FFFFH.
std::optional<SerialField> ParseSerialField(std::string_view text, std::string& why);

// The largest number the field holds (UINT64_MAX when every 64-bit number fits).
std::uint64_t LargestSerial(const SerialField& field);
inline bool SerialFits(const SerialField& field, std::uint64_t number) {
  return number <= LargestSerial(field);
}

struct Patch {
  std::uint16_t address = 0;
  std::vector<std::uint8_t> bytes;  // never empty, never past FFFFH
};

// "ADDR=HEXBYTES": "F000=DEADBEEF". Nothing, with `why`, for anything else.
std::optional<Patch> ParsePatch(std::string_view text, std::string& why);

// The bytes `number` takes in `field`; it must fit.
Patch SerialPatch(const SerialField& field, std::uint64_t number);

// An address the image already sets to another byte than a patch would write there.
struct PatchConflict {
  std::uint16_t address = 0;
  std::uint8_t had = 0;
  std::uint8_t wanted = 0;
};

// Writes `patch` into `image` and marks its bytes set. An address `sets` already holds with another
// byte is refused and nothing is written; the same byte is no conflict.
std::optional<PatchConflict> WritePatch(FlashImage& image, std::bitset<kFlashSize>& sets,
                                        const Patch& patch);

// "F000H-F003H", "F000H" for one byte.
std::string PatchSpan(const Patch& patch);
// "DE AD BE EF"
std::string PatchBytesText(const Patch& patch);

}  // namespace tarvisp
