// SPDX-License-Identifier: GPL-3.0-or-later
#include "ops/mismatch.h"

#include <algorithm>

namespace tarvisp::ops {

void MismatchReport::Add(std::uint32_t address, std::uint8_t chip, std::uint8_t file) {
  if (chip == file) return;
  // Found before any insertion, this place keeps first ascending; once the list is full, end()
  // means the address lies above all those kept and is only counted.
  const auto at =
      std::lower_bound(first.begin(), first.end(), address,
                       [](const Mismatch& m, std::uint32_t a) { return m.address < a; });
  ++count;
  // Chip 03H against file 02H leaves 01H, a bit set; 00H against 02H leaves none.
  setsABit = setsABit || (chip & ~file & 0xFF) != 0;
  if (first.size() < kMismatchesKept) {
    first.insert(at, {address, chip, file});
  } else if (at != first.end()) {
    first.insert(at, {address, chip, file});
    first.pop_back();
  }
}

}  // namespace tarvisp::ops
