// SPDX-License-Identifier: GPL-3.0-or-later
// A file named on the command line, read and decoded into an image in its format.
//
//   FileArgument a = ReadFileArgument("c.bin@F000", std::nullopt);   // a.error: why not
//   DecodedFile f = DecodeFile(a);                                   // f.ok(), f.image ...
//
// A file is binary only when it is named FILE@ADDR, ends in .bin, or the format says so; every
// other file is Intel HEX or S-records as its content tells: S-records when its first character
// (after a byte-order mark and blanks) is 'S' and a digit, else Intel HEX, whose decoder then
// judges it (and refuses what is neither), so that a damaged HEX file is never taken as binary.
// An @ADDR on a HEX or S-record file is an error, by its name or by its content; so is a file
// named .bin that holds sound HEX or S-records (unless the format says binary).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/hex.h"
#include "firmware/image.h"

namespace tarvisp {

struct FileName {
  std::string path;
  std::optional<std::uint16_t> at;  // FILE@ADDR
};
// "c.bin@F000" is c.bin at F000H: the part after the last '@', when it is an address. A file whose
// own name ends in '@' and an address is named with one more: "x@1@0" is x@1 at 0000H.
FileName SplitFileName(std::string_view word);

// Where the text's first character stands, past a byte-order mark and blanks (the size when none).
std::size_t ContentStart(std::span<const std::uint8_t> text);
// Intel HEX or S-records, told by that character.
FileFormat ContentFormat(std::span<const std::uint8_t> text);

struct FileArgument {
  std::string word;  // as given
  FileName name;
  FileFormat format = FileFormat::kIntelHex;
  std::uint16_t at = 0;  // binary: where its first byte goes
  std::vector<std::uint8_t> text;
  std::string error;  // "cannot read x.hex: no such file", "x.hex@F000: ..."; empty when read
};
// Reads the file `word` names, at most kLargeHexTextLimit bytes of text or 64 KB of binary (one
// byte more, so that a larger file is refused as such), in `format` when given, else as above.
FileArgument ReadFileArgument(std::string_view word, std::optional<FileFormat> format);

struct DecodedFile {
  FileFormat format = FileFormat::kIntelHex;
  Image image;
  std::size_t records = 0;             // data records (HEX type 00 with data; S1 to S3)
  std::optional<std::uint32_t> start;  // S7, S8 or S9; HEX type 03 or 05
  std::string header;                  // S0's text
  // Intel HEX: the decoder's or the programming walk's refusal, which the caller words (the same
  // words as for a file programmed alone).
  std::optional<HexScanResult> hexRefusal;
  std::string refusal;  // other formats: why, at its place; empty when taken

  bool ok() const { return !hexRefusal && refusal.empty(); }
};
// Decodes `text` in `format`; a binary goes to `at`. HEX and S-records are refused when longer
// than `limit`, binary when it runs past FFFFH.
DecodedFile DecodeFile(std::span<const std::uint8_t> text, FileFormat format, std::uint16_t at,
                       std::size_t limit = kLargeHexTextLimit);
inline DecodedFile DecodeFile(const FileArgument& file) {
  return DecodeFile(file.text, file.format, file.at);
}

}  // namespace tarvisp
