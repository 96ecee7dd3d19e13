// SPDX-License-Identifier: GPL-3.0-or-later
// The boot loader's commands as one table: each row the record ":LL 0000 TT data CC" a command
// sends and how its reply is read, and the builder that makes a row's record text. TarvispIsp
// (device/tarvisp_isp.h) sends every record from here; the reply readers (device/isp_readers.h)
// read every reply by the exchange a row gives. The records come from the chip's facts
// (chip/tarvisp_chip.h); the static_asserts below check the rows and the builder at compile time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "chip/tarvisp_chip.h"

namespace tarvisp::detail {

enum class IspCommand : int {
  kEraseBlock0,
  kEraseBlock1,
  kEraseBlock2,
  kEraseBlock3,
  kEraseBlock4,
  kEraseBootVector,
  kLockBit1,
  kLockBit2,
  kLockBit3,
  kProgramStatus,
  kProgramVector,
  kFullChipErase,
  kSpecifyOscilator,
  kDirectLoadBaudRate,
  kDisplayData,
  kBlankCheck0,
  kBlankCheck1,
  kBlankCheck2,
  kBlankCheck3,
  kBlankCheck4,
  kReadManufactureId,
  kReadDeviceId1,
  kReadDeviceId2,
  kReadSecurityBits,
  kReadStatusByte,
  kReadBootVector,
  kBlankCheckRange,
  kAutoBaud,
  kProgramData,
  kCount
};

enum class PauseAfterWrite { kNone, kData, kDump };

// What the loader answers after its echo.
enum class ReplyKind {
  kNone,   // nothing is read: what comes stays queued
  kEcho,   // the sync 'U': its echo alone
  kDone,   // "." and the line end
  kByte,   // two hexadecimal digits, ".", the line end
  kBlank,  // "." and the line end when blank, else the first other address and the line end
  kDump,   // the lines "AAAA=" + 32 digits, each with its line end
};

// How one exchange runs once its text is built.
struct IspExchange {
  std::size_t echo;    // characters the loader echoes: the text without its CR
  std::uint32_t read;  // fixed pauses: bytes asked of the read; 0: nothing is read
  PauseAfterWrite pause = PauseAfterWrite::kNone;
  ReplyKind reply = ReplyKind::kDone;
  std::uint32_t lines = 0;  // kDump: the lines of the range
  bool slow = false;        // an erase: the chip is silent for a long time before it answers
};

// With fixed pauses the read asks for the echo plus the answer: "." CR LF after the echo (the CR
// of a display or blank-check request is not echoed), two digits more for the one-byte reads.
// The sync 'U' and the data records are not built from the table (their text is given), but
// their replies are read by it like every other command's.
struct CommandSpec {
  IspCommand id;
  chip::RecordType type = chip::RecordType::kProgramData;
  std::uint8_t length = 0;           // LL, the number of data bytes
  std::array<std::uint8_t, 5> data;  // argument bytes are filled in per call
  std::uint8_t argAt = 0;            // where the argument bytes go in `data`
  bool reads = true;                 // false: nothing is read (with fixed pauses)
  std::uint32_t answer = 3;          // with fixed pauses: bytes asked beyond the echo
  std::uint32_t buffer = 0;          // capacity of the reply buffer
  PauseAfterWrite pause = PauseAfterWrite::kNone;
  ReplyKind reply = ReplyKind::kDone;
  bool slow = false;  // erases: long silence between echo and answer
};

constexpr std::uint8_t Byte(auto value) {
  return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t High(std::uint16_t v) {
  return static_cast<std::uint8_t>(v >> 8);
}
constexpr std::uint8_t Low(std::uint16_t v) {
  return static_cast<std::uint8_t>(v & 0xFF);
}

// The arguments of a range's request: start and end, high bytes first.
constexpr std::array<std::uint8_t, 4> RangeBytes(std::uint16_t start, std::uint16_t end) {
  return {High(start), Low(start), High(end), Low(end)};
}

constexpr CommandSpec Erase(IspCommand id, const chip::Block& block) {
  return {.id = id,
          .type = chip::RecordType::kWriteFunction,
          .length = 2,
          .data = {Byte(chip::WriteFunction::kEraseBlock), block.blockByte},
          .buffer = 20,
          .slow = true};
}
constexpr CommandSpec Lock(IspCommand id, const chip::SecurityBit& bit) {
  return {.id = id,
          .type = chip::RecordType::kWriteFunction,
          .length = 2,
          .data = {Byte(chip::WriteFunction::kProgramSecurityBit), bit.selector},
          .buffer = 20};
}
constexpr CommandSpec Blank(IspCommand id, const chip::Block& block) {
  return {.id = id,
          .type = chip::RecordType::kDisplayOrBlankCheck,
          .length = 5,
          .data = {High(block.first), Low(block.first), High(block.last), Low(block.last),
                   Byte(chip::DisplaySubFunction::kBlankCheck)},
          .buffer = 30,
          .reply = ReplyKind::kBlank};
}
constexpr CommandSpec Query(IspCommand id, chip::ReadFunction function, std::uint8_t selector,
                            bool reads) {
  return {.id = id,
          .type = chip::RecordType::kReadFunction,
          .length = 2,
          .data = {Byte(function), selector},
          .reads = reads,
          .answer = 5,
          .buffer = 20,
          .reply = ReplyKind::kByte};
}

using chip::kBlocks;
using chip::kSecurityBits;
using F = chip::WriteFunction;
using R = chip::ReadFunction;

inline constexpr std::array kCommands{
    Erase(IspCommand::kEraseBlock0, kBlocks[0]),
    Erase(IspCommand::kEraseBlock1, kBlocks[1]),
    Erase(IspCommand::kEraseBlock2, kBlocks[2]),
    Erase(IspCommand::kEraseBlock3, kBlocks[3]),
    Erase(IspCommand::kEraseBlock4, kBlocks[4]),
    CommandSpec{.id = IspCommand::kEraseBootVector,
                .type = chip::RecordType::kWriteFunction,
                .length = 2,
                .data = {Byte(F::kEraseBootVector), 0x00},
                .buffer = 20,
                .slow = true},
    Lock(IspCommand::kLockBit1, kSecurityBits[0]),
    Lock(IspCommand::kLockBit2, kSecurityBits[1]),
    Lock(IspCommand::kLockBit3, kSecurityBits[2]),
    CommandSpec{.id = IspCommand::kProgramStatus,
                .type = chip::RecordType::kWriteFunction,
                .length = 3,
                .data = {Byte(F::kProgramStatusOrVector), chip::kSelectStatusByte, 0x00},
                .argAt = 2,  // the status byte
                .buffer = 20},
    CommandSpec{.id = IspCommand::kProgramVector,
                .type = chip::RecordType::kWriteFunction,
                .length = 3,
                .data = {Byte(F::kProgramStatusOrVector), chip::kSelectBootVector,
                         chip::kDefaultBootVector},
                .buffer = 20},
    CommandSpec{.id = IspCommand::kFullChipErase,
                .type = chip::RecordType::kWriteFunction,
                .length = 1,
                .data = {Byte(F::kFullChipErase)},
                .buffer = 20,
                .slow = true},
    CommandSpec{.id = IspCommand::kSpecifyOscilator,
                .type = chip::RecordType::kSpecifyOscillator,
                .length = 1,
                .data = {0x00},
                .argAt = 0,  // whole MHz
                .buffer = 20},
    CommandSpec{.id = IspCommand::kDirectLoadBaudRate,
                .type = chip::RecordType::kDirectLoadBaudRate,
                .length = 2,
                .data = {0x00, 0x00},
                .reads = false,
                .reply = ReplyKind::kNone},  // the loader may answer at the rate it loads
    CommandSpec{.id = IspCommand::kDisplayData,
                .type = chip::RecordType::kDisplayOrBlankCheck,
                .length = 5,
                .data = {0, 0, 0, 0, Byte(chip::DisplaySubFunction::kDisplayData)},
                .argAt = 0,  // start and end, high bytes first
                .pause = PauseAfterWrite::kDump,
                .reply = ReplyKind::kDump},
    Blank(IspCommand::kBlankCheck0, kBlocks[0]),
    Blank(IspCommand::kBlankCheck1, kBlocks[1]),
    Blank(IspCommand::kBlankCheck2, kBlocks[2]),
    Blank(IspCommand::kBlankCheck3, kBlocks[3]),
    Blank(IspCommand::kBlankCheck4, kBlocks[4]),
    Query(IspCommand::kReadManufactureId, R::kIdentification, chip::kManufacturerId, false),
    Query(IspCommand::kReadDeviceId1, R::kIdentification, chip::kDeviceId1, false),
    Query(IspCommand::kReadDeviceId2, R::kIdentification, chip::kDeviceId2, false),
    Query(IspCommand::kReadSecurityBits, R::kReadInfo, chip::kReadSecurityBits, true),
    Query(IspCommand::kReadStatusByte, R::kReadInfo, chip::kReadStatusByte, true),
    Query(IspCommand::kReadBootVector, R::kReadInfo, chip::kReadBootVector, true),
    CommandSpec{.id = IspCommand::kBlankCheckRange,
                .type = chip::RecordType::kDisplayOrBlankCheck,
                .length = 5,
                .data = {0, 0, 0, 0, Byte(chip::DisplaySubFunction::kBlankCheck)},
                .argAt = 0,  // start and end, high bytes first
                .buffer = 30,
                .reply = ReplyKind::kBlank},
    // 'U' alone: its echo is the whole reply.
    CommandSpec{.id = IspCommand::kAutoBaud,
                .data = {},
                .answer = 0,
                .buffer = 80,
                .reply = ReplyKind::kEcho},
    // A data record as the file has it; its reply, echo and "." CR LF, must fit 255 bytes.
    CommandSpec{
        .id = IspCommand::kProgramData, .data = {}, .buffer = 255, .pause = PauseAfterWrite::kData},
};
static_assert(kCommands.size() == static_cast<std::size_t>(IspCommand::kCount));
static_assert(
    [] {
      for (std::size_t i = 0; i < kCommands.size(); ++i)
        if (static_cast<std::size_t>(kCommands[i].id) != i) return false;
      return true;
    }(),
    "kCommands rows must follow the order of IspCommand");
static_assert(std::ranges::all_of(kCommands,
                                  [](const CommandSpec& s) {
                                    return s.length <= s.data.size() && s.argAt <= s.length;
                                  }),
              "a row's data and its argument bytes must fit its record");

// Room for the reply of any command that reads into its own buffer.
inline constexpr std::size_t kLargestReplyBuffer =
    std::ranges::max(kCommands, {}, &CommandSpec::buffer).buffer;
static_assert(chip::kMaxRecordText + 3 <= kLargestReplyBuffer,
              "a data record's reply, echo and \".\" CR LF, must fit its buffer");

// The reply of a one-byte read holds its two digits at these positions, after the echo.
inline constexpr std::size_t kDigitAt = 15;

constexpr const CommandSpec& Spec(IspCommand cmd) {
  return kCommands[static_cast<std::size_t>(cmd)];
}

constexpr IspCommand Nth(IspCommand first, int n) {
  return static_cast<IspCommand>(static_cast<int>(first) + n);
}

// The record encoding. The checksum is the two's complement of the sum of the bytes after the
// colon; a byte is written as two upper-case digits.
constexpr std::uint8_t RecordChecksum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint8_t>((256u - (sum & 0xFFu)) & 0xFFu);
}
constexpr std::uint8_t UpperHexDigit(unsigned v) {
  return static_cast<std::uint8_t>(v < 10 ? '0' + v : 'A' + (v - 10));
}

// A command's record as it goes on the line: ':' and two digits a byte, and the CR a display or
// blank-check request waits for, which the loader does not echo.
struct RecordText {
  std::array<std::uint8_t, 24> chars{};
  std::size_t size = 0;
  std::size_t echo = 0;     // the characters the loader echoes: all but the CR
  std::uint32_t lines = 0;  // a dump request: the lines of its range

  constexpr std::span<const std::uint8_t> text() const { return {chars.data(), size}; }
};

// The record of `spec`, with `args` in its argument bytes (what does not fit is left out).
constexpr RecordText BuildRecord(const CommandSpec& spec, std::span<const std::uint8_t> args) {
  // LL AAAA TT data; the address is always 0000.
  std::array<std::uint8_t, 4 + 5> bytes{};
  bytes[0] = spec.length;
  bytes[3] = static_cast<std::uint8_t>(spec.type);
  std::copy_n(spec.data.begin(), spec.length, bytes.begin() + 4);
  std::copy_n(args.begin(), std::min<std::size_t>(args.size(), spec.length - spec.argAt),
              bytes.begin() + 4 + spec.argAt);
  const std::span<const std::uint8_t> record(bytes.data(), 4u + spec.length);

  RecordText r;
  r.chars[r.size++] = ':';
  auto put = [&r](std::uint8_t b) {
    r.chars[r.size++] = UpperHexDigit(b >> 4);
    r.chars[r.size++] = UpperHexDigit(b & 0x0Fu);
  };
  for (const std::uint8_t b : record) put(b);
  put(RecordChecksum(record));
  r.echo = r.size;
  if (spec.type == chip::RecordType::kDisplayOrBlankCheck) r.chars[r.size++] = '\r';

  if (spec.reply == ReplyKind::kDump) {
    const unsigned first = bytes[4] << 8 | bytes[5];
    const unsigned last = bytes[6] << 8 | bytes[7];
    r.lines = last < first ? 1u : (last - first) / static_cast<unsigned>(chip::kDumpLineBytes) + 1u;
  }
  return r;
}

// How the reply to a command of `spec` is read, once its text (echo characters) is known.
constexpr IspExchange ExchangeOf(const CommandSpec& spec, std::size_t echo,
                                 std::uint32_t lines = 0) {
  return {.echo = echo,
          .read = spec.reads ? static_cast<std::uint32_t>(echo) + spec.answer : 0,
          .pause = spec.pause,
          .reply = spec.reply,
          .lines = lines,
          .slow = spec.slow};
}

// The builder at compile time, against records written out by hand: a fixed one, and a request
// with its arguments that ends in its CR.
constexpr bool Builds(IspCommand cmd, std::span<const std::uint8_t> args, std::string_view text) {
  return std::ranges::equal(BuildRecord(Spec(cmd), args).text(), text);
}
static_assert(Builds(IspCommand::kEraseBlock0, {}, ":020000030100FA"));
static_assert(Builds(IspCommand::kDisplayData, std::array<std::uint8_t, 4>{0x04, 0x00, 0x07, 0xFF},
                     ":05000004040007FF00ED\r"));
static_assert(BuildRecord(Spec(IspCommand::kDisplayData),
                          std::array<std::uint8_t, 4>{0x04, 0x00, 0x07, 0xFF})
                  .lines == 64);

}  // namespace tarvisp::detail
