// SPDX-License-Identifier: GPL-3.0-or-later
// The bytes a file or a range concerns as one run, laid out as `objcopy -O binary` lays out a
// HEX file: from the lowest address set to the highest, with FF in the gaps (objcopy's own fill
// is 00: `--gap-fill 0xFF` makes the same bytes). Checksums of a board and of a build are taken
// over this run, so that they compare with `crc32` and `sha256sum` of that binary.
//
//   const LaidOutBytes run = LaidOut(fw.image, fw.sets);
//   Digests d = Digest(run.bytes);        // run.first: the address of run.bytes[0]
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "firmware/hex.h"

namespace tarvisp {

struct LaidOutBytes {
  std::vector<std::uint8_t> bytes;  // empty when nothing is set
  std::uint32_t first = 0;          // the address of bytes[0]

  // The address of the last byte; only when bytes is not empty.
  std::uint32_t last() const { return first + static_cast<std::uint32_t>(bytes.size()) - 1; }
};

// image[lowest .. highest address of `sets`], every address between that `sets` does not name FF.
LaidOutBytes LaidOut(const FlashImage& image, const std::bitset<kFlashSize>& sets);

}  // namespace tarvisp
