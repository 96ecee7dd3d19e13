// SPDX-License-Identifier: GPL-3.0-or-later
// The flash-dump parser: a dump damaged by one character lost, added or replaced is never data.
#include "device/dump.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "device/tarvisp_isp.h"

namespace tarvisp {
namespace {

// The width only pads: a value wider than `digits` is printed in full, so callers pass values that
// fit. The buffer has room for eight digits and the terminator, all that a 32-bit value needs.
std::string Hex(unsigned v, int digits) {
  char s[9];
  std::snprintf(s, sizeof s, "%0*X", digits, v);
  return s;
}

// The echo of the display request, as the driver sends it: ':' 05 0000 04 SSSS EEEE sub CC.
std::string Echo(unsigned start, unsigned end, unsigned sub = 0) {
  // Addresses go high byte first. `start >> 8` is not masked, so both addresses must fit 16 bits
  // or the record grows beyond two digits per byte.
  const unsigned bytes[] = {5, 0, 0, 4, start >> 8, start & 0xFF, end >> 8, end & 0xFF, sub};
  std::string text = ":";
  unsigned sum = 0;
  for (unsigned b : bytes) {
    text += Hex(b, 2);
    sum += b;
  }
  // The checksum brings the sum of all bytes to zero modulo 0x100: 0100..013F adds up to 4A, which
  // gives B6. The outer remainder turns 0x100 into 00 when the sum is already a multiple of 0x100.
  return text + Hex((0x100 - sum % 0x100) % 0x100, 2);
}

// 37 is odd, so 256 consecutive addresses give 256 different values and a shifted or swapped byte
// shows: 0x0100 gives 5A, 0x0101 gives 7F. The pattern repeats after 0x100 bytes; beyond that only
// the address in a line tells blocks apart.
std::uint8_t ByteAt(unsigned address) {
  return static_cast<std::uint8_t>(address * 37 + 0x5A);
}

std::string Line(unsigned address, const std::string& end = "\r\n") {
  std::string text = Hex(address, 4) + "=";
  for (unsigned k = 0; k < 16; ++k) text += Hex(ByteAt(address + k), 2);
  return text + end;
}

std::string Lines(unsigned start, unsigned end, const std::string& lineEnd = "\r\n") {
  std::string text;
  // Only whole lines are made; a remainder under 16 bytes is left out. The counter is wider than
  // 16 bits, so with an end of 0xFFFF it reaches 0x10000 and the loop stops instead of wrapping to
  // 0.
  for (unsigned a = start; a + 15 <= end; a += 16) text += Line(a, lineEnd);
  return text;
}

// What the simulated chip sends for 0100..013F: the echo, then four lines.
constexpr unsigned kStart = 0x0100;
constexpr unsigned kEnd = 0x013F;
// Strings at namespace scope are initialised in the order they are defined, so this must stay
// above kGood, which is built from it.
const std::string kEcho = Echo(kStart, kEnd);
const std::string kGood = kEcho + Lines(kStart, kEnd);
// The ':' and ten bytes of two digits each, the checksum included.
constexpr std::size_t kEchoSize = 21;
constexpr std::size_t kLineSize = 39;  // "AAAA=" 32 digits CR LF
// Offset of line i, counted from 0, in kGood. Within a line the address is at +0..+3, '=' at +4,
// the digits at +5..+36, CR at +37 and LF at +38. It holds only for CR LF lines that follow the
// echo directly.
constexpr std::size_t LineAt(std::size_t i) {
  return kEchoSize + kLineSize * i;
}

// These three helpers take the text by value, so each damages its own copy and kGood stays whole
// for the next row.
std::string Erase(std::string text, std::size_t at) {
  return text.erase(at, 1);
}
std::string Insert(std::string text, std::size_t at, char c) {
  return text.insert(at, 1, c);
}
std::string Put(std::string text, std::size_t at, char c) {
  text[at] = c;
  return text;
}

// ByteAt yields this value too, at 0x0104 for one, so a single byte proves nothing; the tests
// compare the whole buffer.
constexpr std::uint8_t kUntouched = 0xEE;

DumpResult Parse(const std::string& text, std::vector<std::uint8_t>& out, unsigned start = kStart,
                 unsigned end = kEnd) {
  // Exactly the text, so that a sanitizer sees any read past it.
  const std::vector<std::uint8_t> reply(text.begin(), text.end());
  // The casts keep only the low 16 bits, so a range beyond them cannot be tried through this
  // helper; the GetData tests do that.
  return ParseDump(reply, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end), out);
}

// out[0] belongs to `start`, not to address 0. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void ExpectDecoded(const std::vector<std::uint8_t>& out, unsigned start, unsigned end) {
  for (unsigned a = start; a <= end; ++a) ASSERT_EQ(out[a - start], ByteAt(a)) << std::hex << a;
  for (std::size_t i = end - start + 1; i < out.size(); ++i) ASSERT_EQ(out[i], kUntouched) << i;
}

TEST(ParseDump, TakesWhatTheLoaderSends) {
  // Written out by hand, so that a mistake in Echo or Hex cannot hide by being the same in the
  // text and the expectation.
  ASSERT_EQ(kEcho, ":050000040100013F00B6");
  std::string lower = kGood;
  // The echo's digits become lower-case too. tolower needs the unsigned char cast, since a
  // negative char is outside its domain.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"CR LF line ends", kGood},
      {"LF line ends", kEcho + Lines(kStart, kEnd, "\n")},
      {"lower-case digits", lower},
      {"a line end after the echo", kEcho + "\r\n" + Lines(kStart, kEnd)},
      {"an LF after the echo, LF lines", kEcho + "\n" + Lines(kStart, kEnd, "\n")},
      // Loaders differ in what surrounds the lines: none of it is data or damage.
      {"a CR after the echo", kEcho + "\r" + Lines(kStart, kEnd)},
      {"an LF after the echo, CR LF lines", kEcho + "\n" + Lines(kStart, kEnd)},
      {"LF CR line ends", kEcho + Lines(kStart, kEnd, "\n\r")},
      {"line ends of both kinds", kEcho + Lines(kStart, 0x12F) + Line(0x130, "\n")},
      {"a CR lost between lines", Erase(kGood, LineAt(1) + 37)},
      {"a CR added between lines", Insert(kGood, LineAt(1) + 37, '\r')},
      {"no line end after the last line", kEcho + Lines(kStart, 0x12F) + Line(0x130, "")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> out(64 + 16, kUntouched);  // room beyond the range must stay
    const DumpResult r = Parse(row.text, out);
    EXPECT_TRUE(r.ok()) << Describe(r.status) << " at " << r.offset;
    EXPECT_EQ(r.lines, 4u);
    ExpectDecoded(out, kStart, kEnd);
  }
}

TEST(ParseDump, RefusesEveryDamagedDump) {
  const struct {
    const char* name;
    std::string text;
    DumpStatus status;
    // Where the parser stops, counted from the start of the damaged text. A lost data digit shows
    // at +36, where the CR stands in place of the 32nd digit; an added one at +37, where a line
    // end was due, and by then the line counts as read. A wrong field is reported at its first
    // character, a text cut short at its length.
    std::size_t offset;
    std::size_t lines;  // read whole before the fault
  } rows[] = {
      // A character lost.
      {"a data digit lost", Erase(kGood, LineAt(1) + 10), DumpStatus::kGarbled, LineAt(1) + 36, 1},
      {"the '=' lost", Erase(kGood, LineAt(0) + 4), DumpStatus::kGarbled, LineAt(0) + 4, 0},
      {"a line end lost", Erase(Erase(kGood, LineAt(1) + 37), LineAt(1) + 37), DumpStatus::kGarbled,
       LineAt(1) + 37, 2},
      {"the echo's ':' lost", Erase(kGood, 0), DumpStatus::kGarbled, 0, 0},
      {"an echo digit lost", Erase(kGood, 19), DumpStatus::kGarbled, 19, 0},
      // A character added.
      {"a data digit added", Insert(kGood, LineAt(2) + 10, 'A'), DumpStatus::kGarbled,
       LineAt(2) + 37, 3},
      {"a line end inside a line", Insert(kGood, LineAt(1) + 20, '\n'), DumpStatus::kGarbled,
       LineAt(1) + 20, 1},
      {"a character among the line ends", Insert(kGood, LineAt(2) - 1, '?'), DumpStatus::kGarbled,
       LineAt(2) - 1, 2},
      {"a blank after the echo", kEcho + " " + Lines(kStart, kEnd), DumpStatus::kGarbled, 21, 0},
      {"a character before the echo", "U" + kGood, DumpStatus::kGarbled, 0, 0},
      {"an extra line", kGood + Line(kEnd + 1), DumpStatus::kTrailing, kGood.size(), 4},
      {"a character after the last line", kGood + ".", DumpStatus::kTrailing, kGood.size(), 4},
      // A character replaced.
      {"a data digit not hex", Put(kGood, LineAt(3) + 20, 'G'), DumpStatus::kGarbled,
       LineAt(3) + 20, 3},
      {"an address digit not hex", Put(kGood, LineAt(1) + 2, 'x'), DumpStatus::kGarbled,
       LineAt(1) + 2, 1},
      // Wrong addresses, wrong echo.
      {"a line out of order", kEcho + Lines(kStart, 0x11F) + Line(0x130) + Line(0x120),
       DumpStatus::kWrongAddress, LineAt(2), 2},
      {"a line address off by one", Put(kGood, LineAt(1) + 3, '1'), DumpStatus::kWrongAddress,
       LineAt(1), 1},
      {"the echo of another range", Echo(kStart, 0x17F) + Lines(kStart, kEnd),
       DumpStatus::kWrongAddress, 13, 0},
      {"the echo of a blank check", Echo(kStart, kEnd, 1) + Lines(kStart, kEnd),
       DumpStatus::kGarbled, 17, 0},
      {"the echo's checksum off", Put(kGood, 20, '7'), DumpStatus::kGarbled, 19, 0},
      {"a refusal instead of the dump", kEcho + "R\r\n", DumpStatus::kGarbled, 21, 0},
      // Cut short.
      {"nothing at all", "", DumpStatus::kCutShort, 0, 0},
      {"cut inside the echo", kGood.substr(0, 10), DumpStatus::kCutShort, 10, 0},
      {"only the echo", kEcho, DumpStatus::kCutShort, 21, 0},
      {"cut inside a line", kGood.substr(0, LineAt(2) + 20), DumpStatus::kCutShort, LineAt(2) + 20,
       2},
      {"a line missing", kEcho + Lines(kStart, 0x12F), DumpStatus::kCutShort, LineAt(3), 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> out(64, kUntouched);
    const DumpResult r = Parse(row.text, out);
    EXPECT_EQ(r.status, row.status) << Describe(r.status);
    EXPECT_EQ(r.offset, row.offset);
    EXPECT_EQ(r.lines, row.lines);
    // Nothing of a damaged dump is taken, not even its sound lines.
    EXPECT_EQ(out, std::vector<std::uint8_t>(64, kUntouched));
  }
}

TEST(ParseDump, RangesOfWholeLinesOnly) {
  std::vector<std::uint8_t> out(64, kUntouched);
  // The text is a good dump and the buffer large enough, so only the range can be the reason.
  EXPECT_EQ(Parse(kGood, out, kStart, kStart - 1).status, DumpStatus::kBadRange);
  // The loader sends whole lines; a range of 9 bytes has no answer that fits it.
  EXPECT_EQ(Parse(Echo(0, 8) + Line(0), out, 0, 8).status, DumpStatus::kBadRange);
  // One byte less than the 64 of the range: refused before anything is stored, though the dump
  // itself is sound.
  std::vector<std::uint8_t> small(63, kUntouched);
  EXPECT_EQ(Parse(kGood, small).status, DumpStatus::kBadRange);
  EXPECT_EQ(out, std::vector<std::uint8_t>(64, kUntouched));
  EXPECT_EQ(small, std::vector<std::uint8_t>(63, kUntouched));

  // A start off the 16-byte grid is answered with lines from that start.
  std::vector<std::uint8_t> odd(32 + 16, kUntouched);
  // 32 bytes in two lines, addressed 0008 and 0018.
  EXPECT_TRUE(Parse(Echo(0x0008, 0x0027) + Lines(0x0008, 0x0027), odd, 0x0008, 0x0027).ok());
  ExpectDecoded(odd, 0x0008, 0x0027);

  // The largest range: its length, 0x10000, no longer fits 16 bits, nor does the address after its
  // last line.
  std::vector<std::uint8_t> whole(0x10000, kUntouched);
  EXPECT_TRUE(Parse(Echo(0, 0xFFFF) + Lines(0, 0xFFFF), whole, 0, 0xFFFF).ok());
  ExpectDecoded(whole, 0, 0xFFFF);
}

// GetData keeps the driver's signature and answers 1 only for a dump ParseDump takes whole.
int GetData(const std::string& text, std::vector<unsigned char>& out, unsigned start,
            unsigned end) {
  std::vector<unsigned char> in(text.begin(), text.end());
  // Unlike Parse, this passes start and end on at full width.
  return TarvispIsp::GetData(in.data(), out.data(), start, end, in.size());
}

TEST(GetData, DecodesAWholeWindow) {
  const std::string text = Echo(0, 0x3FF) + "\r\n" + Lines(0, 0x3FF);
  // The bytes add up to 10B, more than one byte holds; its low part 0B gives the checksum F5.
  ASSERT_EQ(text.substr(0, 21), ":05000004000003FF00F5");
  std::vector<unsigned char> out(1024, kUntouched);
  EXPECT_EQ(GetData(text, out, 0, 0x3FF), 1);
  for (unsigned a = 0; a < 1024; ++a) ASSERT_EQ(out[a], ByteAt(a)) << a;
}

// bufout holds exactly end - start + 1 bytes, so that a sanitizer sees any write beyond it.
TEST(GetData, RefusesWithoutWritingAByte) {
  const struct {
    const char* name;
    std::string text;
    // In the last row the low 16 bits are 0..F, just the range the text answers. Cut down to 16
    // bits it would pass, so the 0 shows that the full values are judged.
    unsigned start, end;
  } rows[] = {
      {"a character lost", Erase(kGood, LineAt(2) + 7), kStart, kEnd},
      {"one line of a range of 9 bytes", Echo(0, 8) + Line(0), 0, 8},
      {"end below start", kGood, kStart, kStart - 1},
      {"beyond 16 bits", Echo(0, 0xF) + Line(0), 0x10000, 0x1000F},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With end one below start the unsigned sum would wrap to 0 and leave no byte to watch, so
    // that row gets one.
    const std::size_t room = row.end >= row.start ? row.end - row.start + 1 : 1;
    std::vector<unsigned char> out(room, kUntouched);
    EXPECT_EQ(GetData(row.text, out, row.start, row.end), 0);
    EXPECT_EQ(out, std::vector<unsigned char>(room, kUntouched));
  }
  std::vector<unsigned char> out(16);
  // The range is valid and the output has its 16 bytes, so the 0 comes from the empty reply.
  EXPECT_EQ(TarvispIsp::GetData(nullptr, out.data(), 0, 15, 0), 0);
}

}  // namespace
}  // namespace tarvisp
