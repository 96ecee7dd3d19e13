// SPDX-License-Identifier: GPL-3.0-or-later
// The strict reader of a flash dump: what the boot loader sends for a display-data request.
//
//   std::uint8_t bytes[1024];
//   const DumpResult r = ParseDump(reply, 0x0000, 0x03FF, bytes);
//   if (!r.ok()) report(Describe(r.status), r.offset);   // bytes untouched
//
// The reply, character by character:
//   - any run of line-end characters: the tail of the answer before, come late;
//   - the echo of the request record, ":05" "0000" "04" SSSS EEEE "00" CC, with the range's start
//     and end and a correct checksum (the CR that closes the request is not echoed);
//   - one line per 16 bytes, in order: the line's address (start + 16 x i) as 4 hex digits, '=',
//     32 hex digits (16 bytes, high digit first);
//   - between two lines a run of line-end characters (CR and LF in any mix); before the first
//     line and after the last such a run or none;
//   - nothing else.
// Loaders differ in their line ends, so only the echo and the lines are judged: a character lost,
// added or replaced inside them is a damaged reply, never data. Hex digits may be of either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvisp {

enum class DumpStatus {
  kOk,
  kCutShort,      // the reply stopped before its last line: every character up to there fit
  kGarbled,       // a character that does not belong where it stands (lost, added or replaced)
  kWrongAddress,  // a well-formed echo or line naming another address than the one expected
  kTrailing,      // characters after the last line end
  kBadRange,      // the caller's range: end below start, not whole 16-byte lines, or `out` short
};

struct DumpResult {
  DumpStatus status = DumpStatus::kOk;
  std::size_t offset = 0;  // where in the reply the fault stands (kCutShort: the reply's size)
  std::size_t lines = 0;   // dump lines read whole before the fault

  bool ok() const { return status == DumpStatus::kOk; }
};

// Reads the dump of start..end (end - start + 1 a positive multiple of 16) from `reply` into
// out[0 .. end - start]. `out` is written only when the whole reply is sound, never beyond
// end - start + 1 bytes, and never at all on failure.
DumpResult ParseDump(std::span<const std::uint8_t> reply, std::uint16_t start, std::uint16_t end,
                     std::span<std::uint8_t> out);

// What a damaged dump of start..end still tells (the fast way asks again only for the rest): for
// each line, whether it came whole, and then its bytes in out[16 x line ..]. A line counts only when
// it stands alone between line ends with its exact shape, names an address of the range once, and
// comes after the lines counted before it; others of `out` are untouched. Empty for a bad range.
std::vector<bool> SalvageDump(std::span<const std::uint8_t> reply, std::uint16_t start,
                              std::uint16_t end, std::span<std::uint8_t> out);

// A few words for people: "the dump stopped short", "a garbled character in the dump".
const char* Describe(DumpStatus status);

}  // namespace tarvisp
