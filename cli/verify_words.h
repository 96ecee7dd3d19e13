// SPDX-License-Identifier: GPL-3.0-or-later
// What a verify compares, and tarvisp-cli's words and JSON for what it found: the differences of
// a failed one, and the checksums after program, verify and read.
//
//   const std::bitset<kFlashSize> compared = Compared(file, options, true);
//   for (const Detail& d : MismatchDetails("verify", report)) reporter.Detail(...);
//   const Detail sums = ChecksumDetail("read", LaidOut(image, bytes));
#pragma once

#include <bitset>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "firmware/address_text.h"
#include "firmware/hex.h"
#include "firmware/laid_out.h"
#include "ops/loaded_firmware.h"
#include "ops/mismatch.h"

namespace tarvisp::cli {

// Every address of `range`; all of the flash without one.
std::bitset<kFlashSize> RangeBits(const std::optional<AddressRange>& range);

// The addresses a verify of `file` compares: those the file sets, or every one with --whole,
// within `range` when there is one (the verify command's; program's own verify takes none).
std::bitset<kFlashSize> Compared(const ops::Firmware& file, bool whole,
                                 const std::optional<AddressRange>& range);


// A line of words and what JSON carries beside it.
struct Detail {
  std::string event;
  std::string text;
  nlohmann::ordered_json fields;
};

// How many bytes differ and the first of them: event "mismatch", with whether the chip was
// probably not erased first.
Detail MismatchDetail(std::string_view operation, const ops::MismatchReport& report);
// The hint that the chip was probably not erased first, or "" when the differences do not say so.
std::string NotErasedWords(std::string_view operation, const ops::MismatchReport& report);
// The outcome of a run of several boards, in short: "37 bytes differ, probably not erased first".
std::string MismatchSummary(const ops::MismatchReport& report);

// CRC-32 and SHA-256 of `run`, `gaps` of whose bytes nothing set, event "checksum".
Detail ChecksumDetail(std::string_view operation, const LaidOutBytes& run, std::size_t gaps);

}  // namespace tarvisp::cli
