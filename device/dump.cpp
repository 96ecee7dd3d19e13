// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/dump.h"

#include <algorithm>
#include <array>
#include <vector>

#include "chip/tarvisp_chip.h"

namespace tarvisp {
namespace {

constexpr std::size_t kLineBytes = chip::kDumpLineBytes;

// A cursor over the reply that knows only what must come next.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> reply) : reply_(reply) {}

  std::size_t at() const { return at_; }
  bool done() const { return at_ >= reply_.size(); }
  bool Peek(std::uint8_t c) const { return !done() && reply_[at_] == c; }

  DumpStatus Char(std::uint8_t c) {
    if (done()) return DumpStatus::kCutShort;
    if (reply_[at_] != c) return DumpStatus::kGarbled;
    ++at_;
    return DumpStatus::kOk;
  }

  // `digits` hex digits, high first.
  DumpStatus Hex(int digits, unsigned& value) {
    value = 0;
    for (int k = 0; k < digits; ++k) {
      if (done()) return DumpStatus::kCutShort;
      if (!chip::IsHexDigit(reply_[at_])) return DumpStatus::kGarbled;
      value = value << 4 | chip::HexDigit(reply_[at_]);
      ++at_;
    }
    return DumpStatus::kOk;
  }

  // `count` hex digits, not decoded yet.
  DumpStatus Digits(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k, ++at_) {
      if (done()) return DumpStatus::kCutShort;
      if (!chip::IsHexDigit(reply_[at_])) return DumpStatus::kGarbled;
    }
    return DumpStatus::kOk;
  }

  // Any run of CR and LF, in any mix; how many were passed over.
  std::size_t LineEnds() {
    const std::size_t from = at_;
    while (Peek('\r') || Peek('\n')) ++at_;
    return at_ - from;
  }

 private:
  std::span<const std::uint8_t> reply_;
  std::size_t at_ = 0;
};

// The echo of the display request for start..end: ':' 05 0000 04 SSSS EEEE 00 CC.
DumpStatus Echo(Reader& in, std::uint16_t start, std::uint16_t end, std::size_t& fault) {
  fault = in.at();
  if (const DumpStatus s = in.Char(':'); s != DumpStatus::kOk) return s;
  struct Field {
    int digits;
    unsigned expected;
    DumpStatus mismatch;
  };
  const unsigned sum = 5 + 4 + (start >> 8) + (start & 0xFFu) + (end >> 8) + (end & 0xFFu);
  const std::array<Field, 7> fields{{
      {2, 5, DumpStatus::kGarbled},  // five data bytes
      {4, 0, DumpStatus::kGarbled},
      {2, static_cast<unsigned>(chip::RecordType::kDisplayOrBlankCheck), DumpStatus::kGarbled},
      {4, start, DumpStatus::kWrongAddress},
      {4, end, DumpStatus::kWrongAddress},
      {2, static_cast<unsigned>(chip::DisplaySubFunction::kDisplayData), DumpStatus::kGarbled},
      {2, (0x100u - (sum & 0xFFu)) & 0xFFu, DumpStatus::kGarbled},  // the checksum
  }};
  for (const Field& f : fields) {
    fault = in.at();
    unsigned value = 0;
    if (const DumpStatus s = in.Hex(f.digits, value); s != DumpStatus::kOk) {
      fault = in.at();
      return s;
    }
    if (value != f.expected) return f.mismatch;
  }
  return DumpStatus::kOk;
}

}  // namespace

DumpResult ParseDump(std::span<const std::uint8_t> reply, std::uint16_t start, std::uint16_t end,
                     std::span<std::uint8_t> out) {
  DumpResult result;
  const std::size_t bytes = end < start ? 0 : std::size_t{end} - start + 1u;
  if (bytes == 0 || bytes % kLineBytes != 0 || out.size() < bytes) {
    result.status = DumpStatus::kBadRange;
    return result;
  }
  const std::size_t lines = bytes / kLineBytes;
  Reader in(reply);
  const auto fail = [&](DumpStatus status, std::size_t at) {
    result.status = status;
    result.offset = at;
    return result;
  };

  std::size_t fault = 0;
  in.LineEnds();  // the tail of the answer before, come late
  if (const DumpStatus s = Echo(in, start, end, fault); s != DumpStatus::kOk) return fail(s, fault);
  // Loaders differ in the line ends around and between the lines; the lines themselves do not.
  in.LineEnds();
  std::vector<std::size_t> digitsAt(lines);
  for (std::size_t i = 0; i < lines; ++i) {
    if (i > 0 && in.LineEnds() == 0) {
      return fail(in.done() ? DumpStatus::kCutShort : DumpStatus::kGarbled, in.at());
    }
    const std::size_t lineAt = in.at();
    unsigned value = 0;
    if (const DumpStatus s = in.Hex(4, value); s != DumpStatus::kOk) return fail(s, in.at());
    if (value != start + kLineBytes * i) return fail(DumpStatus::kWrongAddress, lineAt);
    if (const DumpStatus s = in.Char('='); s != DumpStatus::kOk) return fail(s, in.at());
    digitsAt[i] = in.at();
    if (const DumpStatus s = in.Digits(2 * kLineBytes); s != DumpStatus::kOk) {
      return fail(s, in.at());
    }
    ++result.lines;
  }
  in.LineEnds();
  if (!in.done()) return fail(DumpStatus::kTrailing, in.at());

  for (std::size_t i = 0; i < lines; ++i) {
    for (std::size_t k = 0; k < kLineBytes; ++k) {
      const std::size_t at = digitsAt[i] + 2 * k;
      out[i * kLineBytes + k] =
          static_cast<std::uint8_t>(chip::HexDigit(reply[at]) << 4 | chip::HexDigit(reply[at + 1]));
    }
  }
  return result;
}

std::vector<bool> SalvageDump(std::span<const std::uint8_t> reply, std::uint16_t start,
                              std::uint16_t end, std::span<std::uint8_t> out) {
  const std::size_t bytes = end < start ? 0 : std::size_t{end} - start + 1u;
  if (bytes == 0 || bytes % kLineBytes != 0 || out.size() < bytes) return {};
  const std::size_t lines = bytes / kLineBytes;
  constexpr std::size_t kLine = 5 + 2 * kLineBytes;
  // The candidates: runs between line ends that have a dump line's exact shape and address.
  struct Candidate {
    std::size_t line;
    std::size_t at;
  };
  std::vector<Candidate> found;
  std::vector<int> seen(lines, 0);
  // The echo may run straight into the first line: passed over whatever it holds.
  constexpr std::size_t kEcho = 1 + 2 * (4 + 5 + 1);  // ':' LL AAAA TT, five data bytes, CC
  std::size_t start0 = 0;
  while (start0 < reply.size() && (reply[start0] == '\r' || reply[start0] == '\n')) ++start0;
  if (start0 < reply.size() && reply[start0] == ':') start0 = std::min(reply.size(), start0 + kEcho);
  for (std::size_t at = start0; at < reply.size();) {
    std::size_t stop = at;
    while (stop < reply.size() && reply[stop] != '\r' && reply[stop] != '\n') ++stop;
    const std::span<const std::uint8_t> run = reply.subspan(at, stop - at);
    bool shaped = run.size() == kLine && run[4] == '=';
    unsigned address = 0;
    for (std::size_t k = 0; shaped && k < kLine; ++k) {
      if (k == 4) continue;
      shaped = chip::IsHexDigit(run[k]);
      if (k < 4) address = address << 4 | chip::HexDigit(run[k]);
    }
    if (shaped && address >= start && address <= end && (address - start) % kLineBytes == 0) {
      const std::size_t line = (address - start) / kLineBytes;
      found.push_back({line, at + 5});
      ++seen[line];
    }
    at = stop;
    while (at < reply.size() && (reply[at] == '\r' || reply[at] == '\n')) ++at;
  }
  // A line is kept when its address came once, after the lines kept before it: a garbled address
  // that names another line's makes both doubtful.
  std::vector<bool> whole(lines, false);
  std::size_t next = 0;
  for (const Candidate& c : found) {
    if (seen[c.line] != 1 || c.line < next) continue;
    whole[c.line] = true;
    next = c.line + 1;
    for (std::size_t k = 0; k < kLineBytes; ++k) {
      const std::size_t at = c.at + 2 * k;
      out[c.line * kLineBytes + k] =
          static_cast<std::uint8_t>(chip::HexDigit(reply[at]) << 4 | chip::HexDigit(reply[at + 1]));
    }
  }
  return whole;
}

const char* Describe(DumpStatus status) {
  switch (status) {
    case DumpStatus::kOk:
      return "done";
    case DumpStatus::kCutShort:
      return "the dump stopped short";
    case DumpStatus::kGarbled:
      return "a garbled character in the dump (lost, added or replaced on the line)";
    case DumpStatus::kWrongAddress:
      return "the dump names another address than the one asked for";
    case DumpStatus::kTrailing:
      return "more characters than the dump after its last line";
    case DumpStatus::kBadRange:
      return "not a range of whole 16-byte lines";
  }
  return "?";
}

}  // namespace tarvisp
