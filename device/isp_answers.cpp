// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/isp_answers.h"

#include <algorithm>
#include <cstdio>

#include "chip/tarvisp_chip.h"

namespace tarvisp::detail {
namespace {

// The longest answer line but a dump line is four digits; a chip that goes on sending without a
// line end is answering garbage, however slowly it comes.
constexpr std::size_t kLongestAnswer = 16;

std::size_t SkipLineEnds(std::span<const std::uint8_t> a, std::size_t at) {
  while (at < a.size() && IsLineEnd(a[at])) ++at;
  return at;
}

bool AllHex(std::span<const std::uint8_t> a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t c) { return chip::IsHexDigit(c); });
}

// The dump's lines from `at`: how far they have come. Loaders differ in the line ends around and
// between the lines, so any run of them is passed over; the last line is whole once its line end
// is as long as the one between the lines (a single line's: its LF, or a CR and quiet).
Reading ScanDump(std::span<const std::uint8_t> a, std::size_t at, std::uint32_t lines,
                 Reading r) {
  constexpr std::size_t kLine = 5 + 2 * chip::kDumpLineBytes;  // "AAAA=" and 32 digits
  r.dump = true;
  std::size_t separator = 0;
  bool separatorLf = false;
  for (std::uint32_t i = 0; i < lines; ++i) {
    const std::size_t from = at;
    at = SkipLineEnds(a, at);
    if (i > 0) {
      separator = at - from;
      separatorLf = std::find(a.begin() + static_cast<std::ptrdiff_t>(from),
                              a.begin() + static_cast<std::ptrdiff_t>(at), '\n') !=
                    a.begin() + static_cast<std::ptrdiff_t>(at);
    }
    if (at == a.size()) {
      r.atLeast = (i > 0 && separator == 0 ? 1 : 0) + kLine;
      return r;
    }
    // A line that does not start where one must is the parser's to name.
    if (i > 0 && separator == 0) {
      r.verdict = Verdict::kOk;
      r.damaged = true;
      return r;
    }
    for (std::size_t k = 0; k < kLine; ++k, ++at) {
      if (at == a.size()) {
        r.atLeast = kLine - k;
        return r;
      }
      if (!(k == 4 ? a[at] == '=' : chip::IsHexDigit(a[at]))) {
        r.verdict = Verdict::kOk;
        r.damaged = true;
        return r;
      }
    }
  }
  const std::size_t from = at;
  at = SkipLineEnds(a, at);
  const std::size_t run = at - from;
  const bool lf = std::find(a.begin() + static_cast<std::ptrdiff_t>(from),
                            a.begin() + static_cast<std::ptrdiff_t>(at),
                            '\n') != a.begin() + static_cast<std::ptrdiff_t>(at);
  if (at < a.size()) {
    r.verdict = Verdict::kOk;
    r.damaged = true;  // more than the dump
  } else if ((lines > 1 && run >= separator && (lf || !separatorLf)) || (lines <= 1 && lf)) {
    r.verdict = Verdict::kOk;
  } else if (run > 0 && lines <= 1) {
    r.verdict = Verdict::kOk;
    r.awaitLf = true;
  } else {
    r.atLeast = 1;
  }
  return r;
}

}  // namespace

Reading ReadReply(std::span<const std::uint8_t> a, std::span<const std::uint8_t> sent,
                  const IspExchange& how) {
  Reading r;
  std::size_t at = SkipLineEnds(a, 0);
  r.echoAt = at;
  const std::size_t echo = std::min(how.echo, sent.size());
  for (std::size_t k = 0; k < echo; ++k, ++at) {
    if (at == a.size()) {
      r.atLeast = echo - k;
      return r;
    }
    if (a[at] != sent[k]) {
      r.verdict = Verdict::kEchoDamaged;
      r.fault = at;
      return r;
    }
  }
  r.echoEnd = at;
  if (how.reply == ReplyKind::kEcho || how.reply == ReplyKind::kNone) {
    // The sync's echo is its whole reply; nothing but line ends may follow it.
    r.answerAt = at;
    r.verdict = SkipLineEnds(a, at) == a.size() ? Verdict::kOk : Verdict::kUnexpected;
    return r;
  }
  at = SkipLineEnds(a, at);
  r.answerAt = at;
  if (at == a.size()) {
    r.atLeast = 2;  // a word and its line end
    return r;
  }
  if (how.reply == ReplyKind::kDump && chip::IsHexDigit(a[at])) return ScanDump(a, at, how.lines, r);

  std::size_t end = at;
  while (end < a.size() && !IsLineEnd(a[end])) ++end;
  const std::span<const std::uint8_t> word = a.subspan(at, end - at);
  if (end == a.size()) {
    if (word.size() >= kLongestAnswer) {
      r.verdict = Verdict::kUnexpected;
    } else {
      r.atLeast = 1;
    }
    return r;
  }
  // What follows the answer's line end may only be more of them.
  const bool junk = SkipLineEnds(a, end) != a.size();
  const bool lfPending = a[end] == '\r' && end + 1 == a.size();

  Verdict v = Verdict::kUnexpected;
  if (word.size() == 1) {
    const char c = static_cast<char>(word[0]);
    if (c == chip::kReplyDone && how.reply != ReplyKind::kByte && how.reply != ReplyKind::kDump) {
      v = Verdict::kOk;
    } else if (c == chip::kReplyChecksumError) {
      v = Verdict::kChecksumError;
      r.letter = c;
    } else if (c == chip::kReplySecurityRefused || c == chip::kReplyWriteRefused ||
               c == chip::kReplyReadRefused) {
      v = Verdict::kRefused;
      r.letter = c;
    }
  } else if (how.reply == ReplyKind::kBlank && word.size() == 4 && AllHex(word)) {
    v = Verdict::kNotBlank;
    for (const std::uint8_t c : word)
      r.notBlank = static_cast<std::uint16_t>(r.notBlank << 4 | chip::HexDigit(c));
  } else if (how.reply == ReplyKind::kByte && word.size() == 3 && AllHex(word.first(2)) &&
             word[2] == chip::kReplyDone) {
    v = Verdict::kOk;
  }
  if (junk) v = Verdict::kUnexpected;
  r.verdict = v;
  r.awaitLf = lfPending && v != Verdict::kUnexpected;
  if (v != Verdict::kChecksumError && v != Verdict::kRefused) r.letter = 0;
  return r;
}

}  // namespace tarvisp::detail

namespace tarvisp {

std::string VisibleBytes(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  for (const std::uint8_t c : bytes) {
    if (shown++ == limit) return out + "...";
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace tarvisp
