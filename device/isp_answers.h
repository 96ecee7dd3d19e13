// SPDX-License-Identifier: GPL-3.0-or-later
// The one reading of the loader's replies. Both readers (device/isp_readers.h) ask it how far a
// reply has come, and TarvispIsp judges every reply by it, so the described way and the fast way
// can never read the same characters differently.
//
// A reply, character by character:
//   - any run of CR and LF: the tail of the previous answer, which came late;
//   - the echo of every character sent, character for character (a request's closing CR aside);
//   - any run of CR and LF (an echoed CR, blank lines);
//   - the answer: one of the family's words, closed by CR or LF: "." done (a blank check: blank),
//     "X" a checksum error, "R" or "P" a write a security bit refuses, "L" a read one refuses,
//     four hex digits a blank check's "not blank", two hex digits and "." a one-byte read; or, for a
//     display request, the dump's lines;
//   - any run of CR and LF.
// Anything else is an unexpected answer, shown as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "device/isp_commands.h"

namespace tarvisp::detail {

// What a reply says so far.
enum class Verdict {
  kMore,           // not whole yet: at least `atLeast` characters must still come
  kOk,             // done, blank, a one-byte read's digits, or a dump's lines (ParseDump judges them)
  kEchoDamaged,    // the echo is not what was sent (the line spoiled it)
  kChecksumError,  // X
  kRefused,        // R, P or L: a security bit forbids it (`letter`)
  kNotBlank,       // four hex digits (`notBlank`)
  kUnexpected,     // a whole answer line that is none of the family's words, or junk after one
};

struct Reading {
  Verdict verdict = Verdict::kMore;
  std::size_t atLeast = 1;    // kMore
  std::size_t echoAt = 0;     // where the echo begins
  std::size_t echoEnd = 0;    // where it ends, once it is whole
  std::size_t answerAt = 0;   // where the answer (or the first dump line) begins
  std::size_t fault = 0;      // kEchoDamaged: the first character that differs
  char letter = 0;            // kRefused, kChecksumError
  std::uint16_t notBlank = 0;  // kNotBlank
  bool dump = false;           // the answer is a dump's lines
  // Whole, but its line end so far is a CR alone: an LF that follows at once belongs to it.
  bool awaitLf = false;
  // A dump: a character stands where no dump has one (the parser names it); more may still come.
  bool damaged = false;
};

inline bool IsLineEnd(unsigned char c) {
  return c == '\r' || c == '\n';
}

// Reads `reply`, the characters received so far for the exchange `how` whose text was `sent`.
Reading ReadReply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> sent,
                  const IspExchange& how);

}  // namespace tarvisp::detail

namespace tarvisp {

// Bytes of the line as a person can read them: printable ASCII as it is, CR as \r, LF as \n, a
// backslash doubled, any other byte as \xHH; at most `limit` bytes, then "...". The trace and the
// words for an unexpected answer both show the line this way.
std::string VisibleBytes(std::span<const std::uint8_t> bytes,
                         std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace tarvisp
