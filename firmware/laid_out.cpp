// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/laid_out.h"

#include "chip/tarvisp_chip.h"

namespace tarvisp {

LaidOutBytes LaidOut(const FlashImage& image, const std::bitset<kFlashSize>& sets) {
  LaidOutBytes run;
  std::size_t low = 0;
  while (low < kFlashSize && !sets.test(low)) ++low;
  if (low == kFlashSize) return run;
  std::size_t high = kFlashSize - 1;
  while (!sets.test(high)) --high;
  run.first = static_cast<std::uint32_t>(low);
  run.bytes.reserve(high - low + 1);
  for (std::size_t a = low; a <= high; ++a)
    run.bytes.push_back(sets.test(a) ? image[a] : chip::kErasedByte);
  return run;
}

}  // namespace tarvisp
