// SPDX-License-Identifier: GPL-3.0-or-later
#include "ops/record_cut.h"

#include <algorithm>

#include "chip/tarvisp_chip.h"

namespace tarvisp::ops {

std::vector<CutRecord> CutRecords(const FlashImage& image, const std::bitset<kFlashSize>& sets,
                                  std::size_t bytes, std::size_t boundary, std::uint32_t from) {
  // What is sent: the bytes set other than FF, joined across the short runs of FF between them.
  std::bitset<kFlashSize> send;
  for (std::uint32_t a = from; a < kFlashSize; ++a)
    send[a] = sets.test(a) && image[a] != chip::kErasedByte;
  for (std::uint32_t a = from; a < kFlashSize;) {
    if (!send.test(a)) {
      ++a;
      continue;
    }
    std::uint32_t end = a + 1;
    while (end < kFlashSize && send.test(end)) ++end;
    // end: the first byte not sent; bridge to the next one sent when only a few FF the file sets
    // stand between.
    std::uint32_t next = end;
    while (next < kFlashSize && next - end < kErasedGapBytes && sets.test(next) && !send.test(next))
      ++next;
    if (next < kFlashSize && next > end && next - end < kErasedGapBytes && send.test(next)) {
      for (std::uint32_t k = end; k < next; ++k) send.set(k);
    }
    a = next > end ? next : end;
  }
  bytes = std::max<std::size_t>(bytes, 1);
  boundary = std::max<std::size_t>(boundary, 1);
  std::vector<CutRecord> out;
  for (std::uint32_t a = from; a < kFlashSize;) {
    if (!send.test(a)) {
      ++a;
      continue;
    }
    const std::uint32_t limit = std::min<std::uint32_t>(
        {static_cast<std::uint32_t>(a + bytes),
         static_cast<std::uint32_t>((a / boundary + 1) * boundary),
         static_cast<std::uint32_t>(kFlashSize)});
    std::uint32_t end = a + 1;
    while (end < limit && send.test(end)) ++end;
    out.push_back({.address = a, .length = end - a});
    a = end;
  }
  return out;
}

}  // namespace tarvisp::ops
