// SPDX-License-Identifier: GPL-3.0-or-later
// How the fast way cuts an image into data records. A data record costs its address, type and
// checksum and a round trip beside its data (about 14 characters on the line and one wait for the
// answer): longer records carry the same bytes in fewer characters and fewer waits. A record never
// crosses a 128-byte page (the family's parts program through a page buffer).
//
//   std::vector<CutRecord> cut = CutRecords(fw.image, fw.sets, 64);   // page-aligned, 64 bytes
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware/hex.h"

namespace tarvisp::ops {

// tarvisp-cli's --record-bytes: 16 to 120 data bytes (the described buffer takes 120), 64 unless
// told otherwise.
inline constexpr std::size_t kMinRecordBytes = 16;
inline constexpr std::size_t kMaxRecordBytes = 120;
inline constexpr std::size_t kDefaultRecordBytes = 64;
// After a loader refused a longer record: records of this many bytes, aligned to it, as the files
// of the family's tools hold them.
inline constexpr std::size_t kFallbackRecordBytes = 16;
// A run of FF this long within the data is left out (programming FF changes no cell); a shorter
// one costs less sent inside its record than a record's own overhead.
inline constexpr std::size_t kErasedGapBytes = 8;

struct CutRecord {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
};

// The bytes `sets` names from `from` on, in records of at most `bytes` data bytes that never cross
// a multiple of `boundary` (a power of two: 128 for the page, 16 for the fallback), leaving out
// runs of FF of kErasedGapBytes or more and the addresses `sets` does not name. In address order.
std::vector<CutRecord> CutRecords(const FlashImage& image, const std::bitset<kFlashSize>& sets,
                                  std::size_t bytes, std::size_t boundary = 128,
                                  std::uint32_t from = 0);

}  // namespace tarvisp::ops
