// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/verify_words.h"

#include <cstdio>

#include "firmware/digest.h"

namespace tarvisp::cli {
namespace {

// Chooses the flash addresses a verify compares, and puts its findings and checksums into words
// with matching JSON fields. Compared narrows a file's addresses with RangeBits; the mismatch
// functions then describe a finished report, and ChecksumDetail digests a run of bytes. No state
// is shared: each function builds its result from its arguments. The report's NotErased() decides
// the JSON flag, the long hint and the short summary alike, so the three agree.
std::string Bytes(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

std::bitset<kFlashSize> RangeBits(const std::optional<AddressRange>& range) {
  std::bitset<kFlashSize> bits;
  if (!range) return bits.set();
  // Both ends are included: 0x10 to 0x12 sets three bits. The 32-bit counter can step past a last
  // address of FFFF, where a 16-bit one would wrap and never end the loop.
  for (std::uint32_t a = range->first; a <= range->last; ++a) bits.set(a);
  return bits;
}

std::bitset<kFlashSize> Compared(const ops::Firmware& file, bool whole,
                                 const std::optional<AddressRange>& range) {
  std::bitset<kFlashSize> compared = file.sets;
  // Set before the range is applied, so a range still limits a whole compare.
  if (whole) compared.set();
  return compared & RangeBits(range);
}

Detail MismatchDetail(std::string_view operation, const ops::MismatchReport& report) {
  const std::string op(operation);
  std::string text = op + ": " + Bytes(report.count) + (report.count == 1 ? " differs" : " differ");
  // Said only when the list is shorter than the count: 37 differences with 16 listed read "37
  // bytes differ; the first 16:".
  text += report.first.size() < report.count ? "; the first " + std::to_string(report.first.size())
                                             : "";
  text += ":";
  nlohmann::ordered_json first = nlohmann::ordered_json::array();
  for (const ops::Mismatch& m : report.first) {
    // The comma test compares addresses, so `m` must stay a reference into report.first and not a
    // copy.
    text += " " + AddressText(m.address) + " chip " + HexByte(m.chip) + " file " + HexByte(m.file) +
            (&m == &report.first.back() ? "" : ",");
    first.push_back({{"address", HexDigits4(m.address)}, {"chip", HexByte(m.chip)}, {"file", HexByte(m.file)}});
  }
  return {"mismatch",
          text,
          {{"operation", op},
           {"count", report.count},
           {"first", first},
           {"notErased", report.NotErased()}}};
}

std::string NotErasedWords(std::string_view operation, const ops::MismatchReport& report) {
  if (!report.NotErased()) return "";
  return std::string(operation) +
         ": every difference is a bit the chip holds at 0 where the file has 1: the chip was "
         "probably not erased first (program --erase erases the blocks the file touches first; "
         "erase chip clears the whole flash)";
}

std::string MismatchSummary(const ops::MismatchReport& report) {
  return Bytes(report.count) + (report.count == 1 ? " differs" : " differ") +
         (report.NotErased() ? ", probably not erased first" : "");
}

Detail ChecksumDetail(std::string_view operation, const LaidOutBytes& run, std::size_t gaps) {
  const std::string op(operation);
  // The digests cover every byte of the run, gaps included; `gaps` only feeds the words and the
  // JSON.
  const Digests d = Digest(run.bytes);
  const std::string text =
      op + ": " + AddressText(run.first) + "-" + AddressText(run.last()) + " (" +
      Bytes(run.bytes.size()) +
      (gaps == 0 ? "" : ", " + std::to_string(gaps) + " of them gaps taken as FF") + "): CRC-32 " +
      d.crc32Hex() + ", SHA-256 " + d.sha256Hex();
  return {"checksum",
          text,
          {{"operation", op},
           {"first", HexDigits4(run.first)},
           {"last", HexDigits4(run.last())},
           {"bytes", run.bytes.size()},
           {"gaps", gaps},
           {"crc32", d.crc32Hex()},
           {"sha256", d.sha256Hex()}}};
}

}  // namespace tarvisp::cli
