// SPDX-License-Identifier: GPL-3.0-or-later
// What a failed verify found, for both front ends to word: how many bytes differ, the first few
// of them, and whether the differences look like a chip that was not erased before programming.
//
//   MismatchReport report;
//   report.Add(0x0000, 0x00, 0x02);     // address, what the chip holds, what the file holds
//   report.count; report.first;         // every difference counted, the lowest kMismatchesKept
//   kept report.NotErased();                 // every difference a bit at 0 where the file has 1
//
// Programming only clears bits, so a chip programmed over old data holds the AND of the two: at
// every difference it has no 1 where the file has a 0. One difference that sets a bit the file
// clears is something else (the wrong file, a worn cell, noise) and the hint is not given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvisp::ops {

inline constexpr std::size_t kMismatchesKept = 8;

struct Mismatch {
  std::uint32_t address = 0;
  std::uint8_t chip = 0;
  std::uint8_t file = 0;
  bool operator==(const Mismatch&) const = default;
};

struct MismatchReport {
  std::size_t count = 0;
  std::vector<Mismatch> first;  // ascending by address, at most kMismatchesKept
  bool setsABit = false;        // a difference where the chip has a 1 the file does not

  // Counts a difference (each address once: the caller compares it once).
  void Add(std::uint32_t address, std::uint8_t chip, std::uint8_t file);
  bool any() const { return count != 0; }
  // The chip was probably not erased first.
  bool NotErased() const { return any() && !setsABit; }
};

}  // namespace tarvisp::ops
