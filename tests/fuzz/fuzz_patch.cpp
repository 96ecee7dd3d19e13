// SPDX-License-Identifier: GPL-3.0-or-later
// A serial-number field and a patch as the command line gives them, over arbitrary text: nothing
// parsed reaches past FFFFH, every number that fits comes back from its bytes, and a patch that
// conflicts changes nothing.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "firmware/patch.h"

using namespace tarvisp;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The number `patch` holds in `field`'s format.
std::uint64_t Decode(const SerialField& field, const Patch& patch) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < patch.bytes.size(); ++i) {
    // Digits are taken from the most significant down, so little-endian bytes are read from the
    // back: 34 12 gives 12H first, then 12H * 256 + 34H = 1234H.
    const std::size_t at =
        field.format == NumberFormat::kLittleEndian ? patch.bytes.size() - 1 - i : i;
    const std::uint8_t b = patch.bytes[at];
    switch (field.format) {
      case NumberFormat::kLittleEndian:
      case NumberFormat::kBigEndian:
        value = value * 256 + b;
        break;
      case NumberFormat::kAscii:
        Check(b >= '0' && b <= '9');
        value = value * 10 + (b - '0');
        break;
      case NumberFormat::kHex:
        // Only upper case passes; B then counts as 'B' - 'A' + 10 = 11.
        Check((b >= '0' && b <= '9') || (b >= 'A' && b <= 'F'));
        value = value * 16 + static_cast<std::uint64_t>(b <= '9' ? b - '0' : b - 'A' + 10);
        break;
    }
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Eight bytes make the number; the text after them may be empty.
  if (size < 8) return 0;
  std::uint64_t number = 0;
  std::memcpy(&number, data, sizeof number);
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
  std::string why;
  if (const auto field = ParseSerialField(text, why)) {
    Check(field->width >= 1 && field->address + field->width <= kFlashSize);
    const std::uint64_t largest = LargestSerial(*field);
    // The raw number may not fit and is then skipped, so a third one is folded into 0 to largest:
    // with a largest of 255, 1000 becomes 1000 % 256 = 232. For UINT64_MAX, adding 1 would wrap to
    // 0 and divide by zero.
    for (const std::uint64_t n :
         {number, largest, number % (largest == UINT64_MAX ? largest : largest + 1)}) {
      if (!SerialFits(*field, n)) continue;
      const Patch patch = SerialPatch(*field, n);
      Check(patch.address == field->address && patch.bytes.size() == field->width);
      Check(Decode(*field, patch) == n);
    }
  } else {
    Check(!why.empty());
  }
  if (const auto patch = ParsePatch(text, why)) {
    Check(!patch->bytes.empty() && patch->address + patch->bytes.size() <= kFlashSize);
    FlashImage image{};
    image.fill(static_cast<std::uint8_t>(number));
    std::bitset<kFlashSize> sets;
    // The stride runs from 1, every address set, to 97, so a patch may land on set bytes, on free
    // ones or on both.
    for (std::size_t i = 0; i < kFlashSize; i += 1 + (number >> 8) % 97) sets.set(i);
    const FlashImage before = image;
    const std::bitset<kFlashSize> setsBefore = sets;
    if (WritePatch(image, sets, *patch)) {
      // All or nothing: a clash at the patch's last byte must not leave its earlier bytes behind.
      Check(image == before && sets == setsBefore);
    } else {
      for (std::size_t i = 0; i < patch->bytes.size(); ++i) {
        Check(image[patch->address + i] == patch->bytes[i] && sets.test(patch->address + i));
      }
    }
  }
  return 0;
}
