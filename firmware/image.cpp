// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/image.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "chip/tarvisp_chip.h"
#include "firmware/srec.h"

namespace tarvisp {
namespace {

struct FormatEntry {
  FileFormat format;
  std::string_view name;
  std::string_view word;
  std::array<std::string_view, 5> extensions;
};

constexpr FormatEntry kFormats[] = {
    {FileFormat::kIntelHex, "Intel HEX", "hex", {".hex", ".ihx", ".ihex"}},
    {FileFormat::kSrecord, "Motorola S-record", "srec", {".s19", ".s28", ".s37", ".srec", ".mot"}},
    {FileFormat::kBinary, "binary", "bin", {".bin"}},
};

const FormatEntry& EntryOf(FileFormat format) {
  return *std::find_if(std::begin(kFormats), std::end(kFormats),
                       [&](const FormatEntry& e) { return e.format == format; });
}

}  // namespace

std::string_view FormatName(FileFormat format) {
  return EntryOf(format).name;
}

std::string_view FormatWord(FileFormat format) {
  return EntryOf(format).word;
}

std::optional<FileFormat> ParseFormat(std::string_view word) {
  for (const FormatEntry& e : kFormats) {
    if (e.word == word) return e.format;
  }
  return std::nullopt;
}

std::optional<FileFormat> FormatOfName(std::string_view path) {
  const std::size_t dot = path.find_last_of("./\\");
  if (dot == std::string_view::npos || path[dot] != '.') return std::nullopt;
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const FormatEntry& e : kFormats) {
    for (std::string_view known : e.extensions) {
      if (!known.empty() && known == ext) return e.format;
    }
  }
  return std::nullopt;
}

std::string WriteImage(FileFormat format, const FlashImage& image,
                       const std::bitset<kFlashSize>& sets) {
  if (format == FileFormat::kSrecord) return WriteSrec(image, sets);
  if (format == FileFormat::kBinary) {
    std::size_t first = 0;
    while (first < kFlashSize && !sets.test(first)) ++first;
    if (first == kFlashSize) return {};
    std::size_t last = kFlashSize - 1;
    while (!sets.test(last)) --last;
    std::string out(last - first + 1, static_cast<char>(kErasedByte));
    for (std::size_t a = first; a <= last; ++a) {
      if (sets.test(a)) out[a - first] = static_cast<char>(image[a]);
    }
    return out;
  }
  constexpr std::string_view kEnd = ":00000001FF\n";
  std::string text;
  ForEachRun(sets, 16, [&](std::size_t first, std::size_t count) {
    std::string record =
        WriteHex(std::span(image).subspan(first, count), static_cast<std::uint16_t>(first), 16);
    record.resize(record.size() - kEnd.size());
    text += record;
  });
  return text += kEnd;
}

std::optional<MergeConflict> Merge(Image& merged, std::vector<std::uint32_t>& owners,
                                   const Image& part, std::uint32_t file) {
  owners.resize(kFlashSize, 0);
  for (std::size_t a = 0; a < kFlashSize; ++a) {
    if (!part.sets.test(a) || !merged.sets.test(a) || merged.bytes[a] == part.bytes[a]) continue;
    return MergeConflict{.first = owners[a],
                         .second = file,
                         .address = static_cast<std::uint16_t>(a),
                         .firstByte = merged.bytes[a],
                         .secondByte = part.bytes[a]};
  }
  for (std::size_t a = 0; a < kFlashSize; ++a) {
    if (!part.sets.test(a) || merged.sets.test(a)) continue;
    merged.bytes[a] = part.bytes[a];
    merged.sets.set(a);
    owners[a] = file;
  }
  return std::nullopt;
}

ImageSummary Summarize(const FlashImage& image, const std::bitset<kFlashSize>& sets) {
  ImageSummary s;
  s.bytes = sets.count();
  for (std::size_t a = 0; a < kFlashSize;) {
    if (!sets.test(a)) {
      ++a;
      continue;
    }
    std::size_t end = a;
    while (end < kFlashSize && sets.test(end)) ++end;
    s.ranges.push_back({static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(end - 1)});
    a = end;
  }
  for (const chip::Block& b : chip::kBlocks) {
    const bool touched = std::any_of(s.ranges.begin(), s.ranges.end(), [&](const AddressRange& r) {
      return r.first <= b.last && r.last >= b.first;
    });
    if (touched) s.blocks.push_back(b.index);
  }
  s.digests = Digest(AsBytes(WriteImage(FileFormat::kBinary, image, sets)));
  return s;
}

}  // namespace tarvisp
