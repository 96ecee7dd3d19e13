// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/image_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "firmware/address_text.h"
#include "firmware/hex_file.h"
#include "firmware/srec.h"

namespace tarvisp {
namespace {

DecodedFile DecodeHex(std::span<const std::uint8_t> text, std::size_t limit) {
  DecodedFile file;
  const HexLoadResult load = LoadHex(text, file.image.bytes, limit);
  if (!load.ok()) {
    file.hexRefusal = load;
    return file;
  }
  // The walk programming sends judges too: records too long, past FFFFH, overlapping.
  const ProgramWalk walk = WalkProgramRecords(text, limit);
  if (!walk.Sendable()) {
    file.hexRefusal = walk;
    return file;
  }
  file.start = load.startAddress;
  for (const HexRecord& rec : walk.records) {
    if (rec.type != kRecordData || rec.length == 0) continue;
    ++file.records;
    for (unsigned i = 0; i < rec.length; ++i) file.image.sets.set(rec.address + i);
  }
  return file;
}

DecodedFile DecodeBinary(std::span<const std::uint8_t> bytes, std::uint16_t at) {
  DecodedFile file;
  file.format = FileFormat::kBinary;
  const std::size_t room = kFlashSize - at;
  if (bytes.empty()) {
    file.refusal = "an empty binary file: no bytes to place at " + AddressText(at);
  } else if (bytes.size() > kFlashSize) {
    file.refusal =
        "more than " + std::to_string(kFlashSize) + " bytes: a binary larger than the chip's flash";
  } else if (bytes.size() > room) {
    file.refusal = std::to_string(bytes.size()) + " bytes at " + AddressText(at) +
                   " run past FFFFH, the top of the flash (the last would go to " +
                   AddressText(static_cast<std::uint32_t>(at + bytes.size() - 1)) + "); " +
                   std::to_string(room) + " fit there";
  } else {
    std::copy(bytes.begin(), bytes.end(), file.image.bytes.begin() + at);
    for (std::size_t i = 0; i < bytes.size(); ++i) file.image.sets.set(at + i);
  }
  return file;
}

}  // namespace

FileName SplitFileName(std::string_view word) {
  const std::size_t mark = word.rfind('@');
  if (mark == std::string_view::npos || mark == 0) return {std::string(word), std::nullopt};
  const std::optional<std::uint16_t> at = ParseAddress(word.substr(mark + 1));
  if (!at) return {std::string(word), std::nullopt};
  return {std::string(word.substr(0, mark)), at};
}

std::size_t ContentStart(std::span<const std::uint8_t> text) {
  std::size_t p = 0;
  if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) p = 3;
  while (p < text.size() &&
         (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) {
    ++p;
  }
  return p;
}

FileFormat ContentFormat(std::span<const std::uint8_t> text) {
  const std::size_t p = ContentStart(text);
  const bool srec =
      p + 1 < text.size() && text[p] == 'S' && text[p + 1] >= '0' && text[p + 1] <= '9';
  return srec ? FileFormat::kSrecord : FileFormat::kIntelHex;
}

FileArgument ReadFileArgument(std::string_view word, std::optional<FileFormat> format) {
  FileArgument a;
  a.word = std::string(word);
  // A file of the whole name is that file, '@' and all.
  std::error_code ec;
  const bool whole =
      std::filesystem::symlink_status(a.word, ec).type() != std::filesystem::file_type::not_found;
  a.name = whole ? FileName{a.word, std::nullopt} : SplitFileName(word);
  // "fw.bin@10000" where fw.bin exists: the place is wrong, not the name.
  if (const std::size_t mark = word.rfind('@');
      !whole && !a.name.at && mark != std::string_view::npos && mark > 0) {
    const std::string before(word.substr(0, mark));
    if (std::filesystem::symlink_status(before, ec).type() !=
        std::filesystem::file_type::not_found) {
      a.error = a.word + ": '" + std::string(word.substr(mark + 1)) +
                "' after @ is not a flash address 0000 to FFFF (hexadecimal: F000, 0xF000 or "
                "F000H)";
      return a;
    }
  }
  const std::optional<FileFormat> byName = FormatOfName(a.name.path);
  const auto placed = [&](const std::string& why) {
    a.error = a.word + ": @ADDR places a binary file, and " + why +
              ", whose records hold their own addresses";
  };
  if (a.name.at && format && *format != FileFormat::kBinary) {
    placed("--format " + std::string(FormatWord(*format)) + " says " +
           std::string(FormatName(*format)));
    return a;
  }
  if (a.name.at && !format && byName && *byName != FileFormat::kBinary) {
    placed(a.name.path + " is named as " + std::string(FormatName(*byName)));
    return a;
  }
  const bool binary =
      a.name.at || (format ? *format == FileFormat::kBinary : byName == FileFormat::kBinary);
  if (!ReadHexFile(a.name.path, a.text, a.error, binary ? kFlashSize : kLargeHexTextLimit)) {
    if (a.name.at) a.error = a.word + ": " + a.error;  // "fw@2: cannot read fw: no such file"
    return a;
  }
  a.at = a.name.at.value_or(0);
  a.format = binary ? FileFormat::kBinary : format ? *format : ContentFormat(a.text);
  // A text file taken as binary by its name would program its characters: refused.
  if (binary && !format) {
    const FileFormat content = ContentFormat(a.text);
    if (!DecodeFile(a.text, content, 0).ok()) return a;
    const std::string what = std::string(FormatName(content)) + " by its content";
    if (a.name.at) {
      placed(a.name.path + " is " + what);
    } else {
      a.error = a.word + ": named as binary, but it is " + what +
                ", whose records hold their own addresses: give --format bin to place its "
                "characters as bytes, or rename it";
    }
  }
  return a;
}

DecodedFile DecodeFile(std::span<const std::uint8_t> text, FileFormat format, std::uint16_t at,
                       std::size_t limit) {
  if (format == FileFormat::kBinary) return DecodeBinary(text, at);
  if (format == FileFormat::kIntelHex) return DecodeHex(text, limit);
  DecodedFile file;
  file.format = FileFormat::kSrecord;
  const SrecResult r = LoadSrec(text, file.image.bytes, file.image.sets, limit);
  if (!r.ok()) {
    file.refusal = DescribeSrec(r);
    file.image = Image();
    return file;
  }
  file.records = r.dataRecords;
  file.start = r.start;
  file.header = r.header;
  return file;
}

}  // namespace tarvisp
