// SPDX-License-Identifier: GPL-3.0-or-later
// Intel HEX as the Tarvisp loader reads it, and the record walk that programming sends.
//
// Everything here works on the file's bytes, never on a path, and never reads past them.
//
//   FlashImage image;
//   HexLoadResult r = LoadHex(text, image);      // image reset to FF, then decoded
//   if (r.lastAddress) lastAddress = *r.lastAddress;   // a file without data keeps the old one
//   if (!r.ok()) report(DescribeHex(r));
//
//   ProgramWalk walk = WalkProgramRecords(text);  // nothing is sent unless walk.Sendable()
//   for (const HexRecord& rec : walk.records) driver.ProgramData(h, rec.text...);
//
// The format: ':' LL AAAA TT DD... CC, two hex digits a byte (either case), CC making the sum of
// every byte 0 modulo 256. Type 00 is data, 01 ends the file. Types 02 and 04 are taken only
// when they set the base 0, so data always lands at its own 16-bit address; other types are
// checked and skipped. Between records only blanks (space, tab, CR, LF) may stand. The end record
// ends the file: what follows it (padding, Ctrl-Z, a signature, a trailing line) is passed over,
// except a line that starts with ':', which is a further record (two files joined).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chip/tarvisp_chip.h"

namespace tarvisp {

inline constexpr std::size_t kFlashSize = chip::kFlashSize;
inline constexpr std::uint8_t kErasedByte = chip::kErasedByte;
// The loader's text buffer; a whole 64 KB image as 16-byte records with CR LF takes 184,333.
inline constexpr std::size_t kHexTextLimit = 0x30000;
// A whole 64 KB image in its least dense common form, one data byte a record with CR LF: each
// record is ':' LL AAAA TT DD CC (13 characters) and its line end, then the end record (11) and
// its line end.
inline constexpr std::size_t kOneByteRecordLine = 13 + 2;
inline constexpr std::size_t kSparsestFullImageText = kFlashSize * kOneByteRecordLine + 11 + 2;
static_assert(kSparsestFullImageText == 983053);
// Where no buffer of the window's size binds (tarvisp-cli): twice the sparsest full image, which
// leaves room for comments, blank lines and a signature after the end record.
inline constexpr std::size_t kLargeHexTextLimit = 2 * kSparsestFullImageText;
// The ':' must be among the first 255 characters looked at: before the first record, 254 blanks
// may stand; after a record, the search starts on its last checksum digit, which leaves 253.
// Runs of blanks the original loader took still load, and longer ones are refused as they were.
// No bound applies after the end record, which the original never read past.
inline constexpr std::size_t kRecordStartSearch = 255;
// What DOS tools write after the end of a text file.
inline constexpr std::uint8_t kCtrlZ = 0x1A;
// The boot loader takes a data record of at most chip::kMaxRecordText characters: ':', LL, AAAA,
// TT and CC are 11 of them, two a data byte the rest (120 bytes).
inline constexpr std::size_t kMaxProgramDataBytes = (chip::kMaxRecordText - 11) / 2;

inline constexpr std::uint8_t kRecordData =
    static_cast<std::uint8_t>(chip::RecordType::kProgramData);
inline constexpr std::uint8_t kRecordEndOfFile =
    static_cast<std::uint8_t>(chip::RecordType::kEndOfFile);
inline constexpr std::uint8_t kRecordExtendedSegment = 0x02;  // base = value x 16
inline constexpr std::uint8_t kRecordExtendedLinear = 0x04;   // base = value x 65536
inline constexpr std::uint8_t kRecordStartSegment = 0x03;     // CS:IP
inline constexpr std::uint8_t kRecordStartLinear = 0x05;      // EIP

using FlashImage = std::array<std::uint8_t, kFlashSize>;
using FlashSpan = std::span<std::uint8_t, kFlashSize>;

// One digit's value (chip/tarvisp_chip.h); the decoder refuses other characters before it asks.
using chip::HexDigit;

// Copies `data` to image[address...]. Bytes that would lie beyond FFFFH are dropped. Returns the
// address of the last byte stored, or nothing when `data` is empty.
std::optional<std::uint16_t> StoreRecord(FlashSpan image, std::uint16_t address,
                                         std::span<const std::uint8_t> data);

enum class HexStatus {
  kEndOfFile,       // an end-of-file record was reached, and only blanks or Ctrl-Z follow it
  kTextEnded,       // the text ended before an end-of-file record  "File not intel hex format"
  kNoRecordStart,   // 255 blanks looked at without a ':'            "File not intel hex format"
  kStrayCharacter,  // outside a record, not a blank                 "File not intel hex format"
  kRecordCut,       // the text ended inside a record                "File not intel hex format"
  kNotHexDigit,     // inside a record, not a hex digit              "File not intel hex format"
  kChecksumError,   //                                               "Check sum error"
  kBaseNotZero,     // a type 02 or 04 record sets a base other than 0
  kRecordAfterEnd,  // a line starting with ':' after the end-of-file record (two files joined)
  kTextTooLarge,    // more than the text limit asked for; nothing was changed
  kRecordTooLong,   // programming only: a data or end record beyond kMaxProgramDataBytes
  kRecordPastTop,   // programming only: a data record whose bytes run past FFFFH
  kRecordOverlaps,  // programming only: a data record puts other bytes where an earlier one did
};

// A character as a message names it: "a line end", "a space", "'G'", "byte 00H".
std::string CharacterName(std::uint8_t c);

// The loader's own message for a status: "File not intel hex format\n", "Check sum error", ...
std::string_view HexMessage(HexStatus status);

// 1-based line and column, and the 0-based byte offset. CR LF, LF and a lone CR end a line.
struct HexPosition {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 1;
};
HexPosition PositionOf(std::span<const std::uint8_t> text, std::size_t offset);

// How a pass over the text ended, shared by the decoder and the walk.
struct HexScanResult {
  HexStatus status = HexStatus::kTextEnded;
  // kStrayCharacter, kNotHexDigit: that character. kNoRecordStart: where the search stopped.
  // kTextEnded: the end of the text. Other failures: the record's ':'. Success: the end record.
  HexPosition where;
  std::uint8_t character = 0;   // kStrayCharacter, kNotHexDigit: the character found
  std::uint8_t recordType = 0;  // kBaseNotZero: 02 or 04
  // kBaseNotZero: the base the record sets (0 when its length is not 2, so it sets none);
  // kRecordPastTop, kRecordTooLong: the record's load address; kRecordOverlaps: the first
  // address where the two records differ.
  std::uint32_t address = 0;
  std::size_t overlappedLine = 0;     // kRecordOverlaps: the line of the earlier record
  std::size_t textLimit = 0;          // kTextTooLarge: the limit the text passed
  std::size_t recordLength = 0;       // the refused record's data byte count
  std::uint8_t checksumInRecord = 0;  // kChecksumError: what the record says
  std::uint8_t checksumComputed = 0;  // kChecksumError: what its bytes give
};

struct HexLoadResult : HexScanResult {
  // The last byte stored by the last data record; nothing when no data record stored a byte, so
  // the caller keeps its previous value.
  std::optional<std::uint16_t> lastAddress;
  std::size_t dataRecords = 0;   // type 00 records with data, stored
  std::size_t bytesDropped = 0;  // data bytes that would have lain beyond FFFFH
  // The start address the last type 03 (CS x 16 + IP) or 05 record of length 4 gives, for people
  // to read; the chip starts at 0000H whatever it says.
  std::optional<std::uint32_t> startAddress;

  bool ok() const { return status == HexStatus::kEndOfFile; }
};

// Decodes `text` over `image` without resetting it. Records stored before a failure stay; where
// records overlap, the later one wins. Text longer than `limit` is refused before anything is
// written.
HexLoadResult ParseHex(std::span<const std::uint8_t> text, FlashSpan image,
                       std::size_t limit = kHexTextLimit);
// Refuses text longer than `limit` untouched; otherwise resets all of `image` to FF and decodes
// into it.
HexLoadResult LoadHex(std::span<const std::uint8_t> text, FlashSpan image,
                      std::size_t limit = kHexTextLimit);

// One line for people, naming the place and what stands there: "line 3, column 1: Check sum error
// (checksum does not match the record's bytes: record says 1F, its bytes give 1E)". Serves a
// HexLoadResult and a ProgramWalk alike.
std::string DescribeHex(const HexScanResult& result);

struct HexRecord {
  std::string_view text;  // ':' through the second checksum digit, exactly as in the file
  HexPosition where;
  std::uint8_t length = 0;
  std::uint16_t address = 0;
  std::uint8_t type = 0;
};

// What Program sends: every data record and the end-of-file record, in file order, unchanged.
// Other types (02 to 06 among them) are skipped unsent: the boot loader would read them as
// commands. The walk reads the whole text with the decoder's own scanner, so it refuses every
// file the decoder refuses, at the same place. It also refuses, where the decoder takes them:
// a data or end record with more than kMaxProgramDataBytes (kRecordTooLong); a data record
// running past FFFFH (kRecordPastTop); a data record putting other bytes where an earlier one
// put its own (kRecordOverlaps): flash cells only ever lose bits, so the chip would keep the AND
// of the two, neither record's data. The same bytes again are taken.
struct ProgramWalk : HexScanResult {
  // Views into the walked text, which must outlive them. Empty unless Sendable().
  std::vector<HexRecord> records;
  std::size_t characters = 0;  // sum of the records' text lengths
  // The flash bytes the data records set, each address once however many records repeat it.
  std::size_t flashBytes = 0;

  // The whole file was read up to and past its end record, and nothing in it was refused.
  bool Sendable() const { return status == HexStatus::kEndOfFile; }
};
ProgramWalk WalkProgramRecords(std::span<const std::uint8_t> text,
                               std::size_t limit = kHexTextLimit);

// Intel HEX of `data` placed from `base`: records of `recordBytes` data bytes (1 to 255), upper-
// case digits, LF line ends, then :00000001FF. base + data.size() must not pass 0x10000.
std::string WriteHex(std::span<const std::uint8_t> data, std::uint16_t base = 0,
                     std::size_t recordBytes = 16);

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tarvisp
