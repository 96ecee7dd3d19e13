// SPDX-License-Identifier: GPL-3.0-or-later
// Several files merged into one image, over arbitrary bytes. The first byte says how many files
// (1 to 4) and each one's format; each file then takes two bytes of load address and a length
// byte, then its bytes. The merge is held against a plain replay: a conflict is reported exactly
// when a file gives an address another one set a different byte, at the lowest such address, and
// naming the file that set it; the merged image holds every file's bytes, and only those.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "firmware/image.h"
#include "firmware/image_file.h"

using namespace tarvisp;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t files = 1 + (data[0] & 3u);
  std::size_t p = 1;
  Image merged;
  std::vector<std::uint32_t> owners;
  static std::array<std::int16_t, kFlashSize> replay;  // each address's byte, or -1
  static std::array<std::uint32_t, kFlashSize> setter;
  replay.fill(-1);
  setter.fill(0);
  for (std::size_t f = 0; f < files && p + 3 <= size; ++f) {
    const auto at = static_cast<std::uint16_t>(data[p] << 8 | data[p + 1]);
    const std::size_t length = std::min<std::size_t>(data[p + 2] * 4u, size - p - 3);
    p += 3;
    const std::span<const std::uint8_t> bytes(data + p, length);
    p += length;
    const FileFormat format = static_cast<FileFormat>(((data[0] >> (2 + 2 * f)) & 3u) % 3);
    const DecodedFile file = DecodeFile(bytes, format, at);
    if (!file.ok()) continue;
    const std::bitset<kFlashSize>& sets = file.image.sets;
    const auto number = static_cast<std::uint32_t>(f + 1);
    const Image before = merged;
    const auto conflict = Merge(merged, owners, file.image, number);
    // The replay's verdict.
    std::size_t lowest = kFlashSize;
    for (std::size_t a = sets._Find_first(); a < kFlashSize; a = sets._Find_next(a)) {
      if (replay[a] >= 0 && replay[a] != file.image.bytes[a]) {
        lowest = a;
        break;
      }
    }
    Check(conflict.has_value() == (lowest != kFlashSize));
    if (conflict) {
      Check(conflict->address == lowest);
      Check(conflict->first == setter[lowest] && conflict->second == number);
      Check(conflict->firstByte == replay[lowest]);
      Check(conflict->secondByte == file.image.bytes[lowest]);
      Check(merged.sets == before.sets && merged.bytes == before.bytes);
      continue;
    }
    for (std::size_t a = sets._Find_first(); a < kFlashSize; a = sets._Find_next(a)) {
      if (replay[a] >= 0) continue;
      replay[a] = file.image.bytes[a];
      setter[a] = number;
    }
  }
  std::size_t replayed = 0;
  for (std::size_t a = merged.sets._Find_first(); a < kFlashSize; a = merged.sets._Find_next(a)) {
    Check(replay[a] >= 0 && merged.bytes[a] == replay[a]);
  }
  for (std::int16_t byte : replay) replayed += byte >= 0;
  Check(replayed == merged.sets.count());
  // The laid-out bytes run from the lowest to the highest address set.
  const std::string laid = WriteImage(FileFormat::kBinary, merged.bytes, merged.sets);
  const ImageSummary s = Summarize(merged.bytes, merged.sets);
  Check(s.bytes == merged.sets.count());
  Check(laid.empty() == s.ranges.empty());
  if (!s.ranges.empty()) Check(laid.size() == s.ranges.back().last - s.ranges.front().first + 1u);
  return 0;
}
