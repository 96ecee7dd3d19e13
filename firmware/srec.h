// SPDX-License-Identifier: GPL-3.0-or-later
// Motorola S-records, the other text format 8051 toolchains and srecord write.
//
//   FlashImage image;  std::bitset<kFlashSize> sets;
//   SrecResult r = LoadSrec(text, image, sets);   // image reset to FF, sets emptied, then decoded
//   if (!r.ok()) report(DescribeSrec(r));         // "line 4, column 9: ..."
//
// A record is 'S', its type digit, the count (the bytes that follow: address, data, checksum),
// the address (S0, S1, S5, S9: 2 bytes; S2, S6, S8: 3; S3, S7: 4), the data and the checksum, the
// ones' complement of the sum of the count, address and data bytes; two hex digits a byte, either
// case. One record a line (CR LF, LF or CR); blanks may stand around it and blank lines between.
// S0 is a header; S1 to S3 hold data, all of it inside the 64 KB flash; S5 and S6 count the data
// records before them; S7, S8 and S9 give the start address and end the file. A file whose last
// record is a count that matches also ends there (srec_cat writes no S9 without a start address);
// one whose last record holds data was cut short. After the end record (or that count) text is
// passed over, except a further record (two files joined).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "firmware/hex.h"

namespace tarvisp {

enum class SrecStatus {
  kEnded,         // an S7, S8 or S9 record ended the file, or a count record stood last
  kNoEndRecord,   // the text ended without either
  kNotRecord,     // a line that does not start with 'S' and a type digit
  kReservedType,  // S4
  kNotHexDigit,   // inside a record, not a hex digit
  kRecordCut,     // the line ended before the bytes its count announces
  kTrailing,      // more than blanks after the record's checksum
  kBadCount,      // a count too small for the type's address, or data where the type has none
  kChecksumError,
  kPastTop,         // data that runs past FFFFH
  kOverlaps,        // data where an earlier record put different bytes
  kCountMismatch,   // an S5 or S6 record that counts otherwise
  kRecordAfterEnd,  // a record after the end record
  kTextTooLarge,    // more than the limit; nothing was read
};

struct SrecResult {
  SrecStatus status = SrecStatus::kNoEndRecord;
  // The character concerned (kNotRecord, kNotHexDigit, kTrailing, kRecordCut: the line's end),
  // else the record's 'S'; the end of the text for kNoEndRecord.
  HexPosition where;
  std::uint8_t character = 0;  // kNotRecord, kNotHexDigit, kTrailing
  char type = 0;               // the record's type digit, '0' to '9'
  // kPastTop: the record's address; kOverlaps: the first address where the records differ;
  // kCountMismatch: what the record counts.
  std::uint32_t address = 0;
  std::size_t length = 0;          // data bytes of the refused record
  std::size_t overlappedLine = 0;  // kOverlaps: the earlier record's line
  std::uint8_t checksumInRecord = 0;
  std::uint8_t checksumComputed = 0;
  std::size_t textLimit = 0;  // kTextTooLarge
  // What was read (up to the failure).
  std::size_t dataRecords = 0;         // S1, S2 and S3 records
  std::optional<std::uint32_t> start;  // from S7, S8 or S9
  std::string header;                  // S0's data, as it stands

  bool ok() const { return status == SrecStatus::kEnded; }
};

// Decodes `text` into `image` (reset to FF first) and marks every address a data record sets in
// `sets` (emptied first). On a failure what was stored before it stays; nothing is ever stored
// past FFFFH. Text longer than `limit` is refused untouched.
SrecResult LoadSrec(std::span<const std::uint8_t> text, FlashSpan image,
                    std::bitset<kFlashSize>& sets, std::size_t limit = kLargeHexTextLimit);

// One line for people, at the place: "line 3, column 1: S-record checksum error (record says 1F,
// its bytes give 1E)".
std::string DescribeSrec(const SrecResult& result);

// The bytes of `sets` as an S0 header, S1 records of up to 16 data bytes that never cross a
// 16-byte boundary, an S5 count and S9 with start address 0000H; LF line ends.
std::string WriteSrec(const FlashImage& image, const std::bitset<kFlashSize>& sets);

}  // namespace tarvisp
