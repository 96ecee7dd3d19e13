// SPDX-License-Identifier: GPL-3.0-or-later
// A flash image put together from files: the bytes and which addresses the files set, in the
// formats tarvisp-cli reads and writes, merged from several files, and summed up.
//
//   Image merged;  std::optional<MergeConflict> c = Merge(merged, owners, part, 2);
//   std::string text = WriteImage(FileFormat::kSrecord, image.bytes, image.sets);
//   ImageSummary s = Summarize(image.bytes, image.sets);   // ranges, blocks, CRC-32, SHA-256
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/address_text.h"
#include "firmware/digest.h"
#include "firmware/hex.h"

namespace tarvisp {

enum class FileFormat { kIntelHex, kSrecord, kBinary };

// "Intel HEX", "Motorola S-record", "binary".
std::string_view FormatName(FileFormat format);
// "hex", "srec", "bin": the words of --format and of JSON.
std::string_view FormatWord(FileFormat format);
std::optional<FileFormat> ParseFormat(std::string_view word);
// The format a file's name stands for: .hex, .ihx, .ihex; .s19, .s28, .s37, .srec, .mot; .bin
// (either case). Nothing for other names.
std::optional<FileFormat> FormatOfName(std::string_view path);

struct Image {
  Image() { bytes.fill(kErasedByte); }

  FlashImage bytes;
  std::bitset<kFlashSize> sets;  // the addresses a file sets; FF elsewhere by default only
};

// Calls `run(first, count)` for every run of addresses in `sets`, in address order, cut at every
// multiple of `width`: the records a writer makes.
template <class Run>
void ForEachRun(const std::bitset<kFlashSize>& sets, std::size_t width, Run&& run) {
  for (std::size_t line = 0; line < kFlashSize; line += width) {
    const std::size_t end = std::min(line + width, kFlashSize);
    std::size_t at = line;
    while (at < end) {
      while (at < end && !sets.test(at)) ++at;
      std::size_t stop = at;
      while (stop < end && sets.test(stop)) ++stop;
      if (stop > at) run(at, stop - at);
      at = stop;
    }
  }
}

// The bytes of `sets` in `format`: Intel HEX in 16-byte records aligned to 16 and an end record;
// S-records the same way (firmware/srec.h); binary from the lowest to the highest address set,
// FF in the gaps, as `objcopy -O binary` lays them out (nothing when `sets` is empty).
std::string WriteImage(FileFormat format, const FlashImage& image,
                       const std::bitset<kFlashSize>& sets);

// Two files that set one address to different values.
struct MergeConflict {
  std::size_t first = 0;   // the earlier file's number, as given to Merge
  std::size_t second = 0;  // the later one's
  std::uint16_t address = 0;
  std::uint8_t firstByte = 0;
  std::uint8_t secondByte = 0;
};

// Adds `part`, file number `file` (1 and up), to `merged`. `owners` holds for each address the
// number of the file that set it (0: none; sized on first use). The same byte again is taken; a
// different one is the conflict at its lowest address, and `merged` is then left as it was.
std::optional<MergeConflict> Merge(Image& merged, std::vector<std::uint32_t>& owners,
                                   const Image& part, std::uint32_t file);

struct ImageSummary {
  std::vector<AddressRange> ranges;  // runs of addresses set, ascending
  std::size_t bytes = 0;             // addresses set
  std::vector<int> blocks;           // the flash blocks they touch, ascending
  Digests digests;                   // of WriteImage(kBinary, ...)
};
ImageSummary Summarize(const FlashImage& image, const std::bitset<kFlashSize>& sets);

}  // namespace tarvisp
