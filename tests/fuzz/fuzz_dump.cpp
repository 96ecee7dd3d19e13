// SPDX-License-Identifier: GPL-3.0-or-later
// ParseDump over arbitrary replies. The first four bytes choose the range (start, and the number
// of lines); the rest is the reply, in a buffer of exactly its size. A reply is taken only when
// it is, but for the case of its digits and its line ends, exactly the dump of the bytes it
// yielded.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device/dump.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string Hex(unsigned value, int digits) {
  char text[9];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

bool SameIgnoringCase(const std::string& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const unsigned start = static_cast<unsigned>(data[0] << 8 | data[1]);
  // Mostly a few lines; now and then a range that is not whole lines, or none (end below start).
  unsigned bytes = (static_cast<unsigned>(data[2] & 0x0F) + 1) * 16;
  if (data[2] & 0x80) bytes = bytes - 1 - (data[3] & 0x0F);
  if (start + bytes - 1 > 0xFFFF) return 0;
  const unsigned end = start + bytes - 1;
  const std::vector<std::uint8_t> reply(data + 4, data + size);

  constexpr std::uint8_t kUntouched = 0xA5;
  std::vector<std::uint8_t> out(bytes, kUntouched);
  const tarvisp::DumpResult r = tarvisp::ParseDump(reply, static_cast<std::uint16_t>(start),
                                                   static_cast<std::uint16_t>(end), out);
  Check(r.offset <= reply.size());
  Check(r.lines <= bytes / 16);
  if (!r.ok()) {
    for (const std::uint8_t b : out) Check(b == kUntouched);
    if (r.status == tarvisp::DumpStatus::kCutShort) Check(r.offset == reply.size());
    if (r.status == tarvisp::DumpStatus::kBadRange) Check(bytes % 16 != 0 || bytes == 0);
    return 0;
  }
  Check(bytes % 16 == 0 && r.lines == bytes / 16);

  // Rebuild the dump from what was taken: the reply must be its echo and lines, with nothing but
  // runs of line ends around them (at least one between two lines; before the echo, the late
  // tail of the answer before).
  const unsigned sum = 5 + 4 + (start >> 8) + (start & 0xFF) + (end >> 8) + (end & 0xFF);
  std::vector<std::string> parts{":05000004" + Hex(start, 4) + Hex(end, 4) + "00" +
                                 Hex(-sum & 0xFF, 2)};
  for (unsigned line = 0; line < bytes / 16; ++line) {
    std::string text = Hex(start + 16 * line, 4) + "=";
    for (unsigned k = 0; k < 16; ++k) text += Hex(out[16 * line + k], 2);
    parts.push_back(text);
  }
  auto lineEnds = [&](std::size_t& at) {
    std::size_t run = 0;
    for (; at < reply.size() && (reply[at] == '\r' || reply[at] == '\n'); ++at) ++run;
    return run;
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t run = lineEnds(at);
    Check(i < 2 || run > 0);
    Check(at + parts[i].size() <= reply.size());
    Check(SameIgnoringCase(
        parts[i],
        std::vector<std::uint8_t>(reply.begin() + at, reply.begin() + at + parts[i].size())));
    at += parts[i].size();
  }
  lineEnds(at);
  Check(at == reply.size());
  return 0;
}
