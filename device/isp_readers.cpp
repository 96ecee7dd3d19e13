// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/isp_readers.h"

#include <algorithm>
#include <array>

#include "chip/tarvisp_chip.h"

namespace tarvisp::detail {
namespace {

Reading ReadSoFar(const IspReply& r, const IspExchange& how, std::span<const std::uint8_t> sent,
                  const unsigned char* buffer) {
  return ReadReply(std::span<const std::uint8_t>(buffer, r.count), sent, how);
}

}  // namespace

void ReplyReader::ReadTail(HANDLE handle, IspReply& r, const IspExchange& how,
                           std::span<const std::uint8_t> sent, unsigned char* buffer,
                           std::uint32_t capacity) {
  if (r.tail == 0 || r.count == 0 || how.reply == ReplyKind::kDump ||
      how.reply == ReplyKind::kEcho)
    return;
  // Only after work done: the family's words for it, whole.
  const Verdict v = ReadReply(std::span<const std::uint8_t>(buffer, r.count), sent, how).verdict;
  if (v != Verdict::kOk && v != Verdict::kNotBlank) return;
  // The line ends at the end of what came: the answer's own and any of its tail.
  std::size_t ends = 0;
  while (ends < r.count && IsLineEnd(buffer[r.count - 1 - ends])) ++ends;
  const Micros quiet = Micros{wait_.quietMs} * 1000;
  // One CR or LF is the answer's own; beyond it, up to the tail.
  for (std::size_t have = ends > 0 ? ends - 1 : 0; have < r.tail && r.count < capacity; ++have) {
    std::uint32_t got = 0;
    if (com_.ReadReply(handle, &got, 1, buffer + r.count, 1, quiet) != 1 || got == 0) {
      r.tail = have;
      return;
    }
    r.count += got;
    if (!IsLineEnd(buffer[r.count - 1])) return;  // the judge sees what else came
  }
}

namespace {

// The described way's: the fixed pause of the command, then one read of the table's count after
// the read pause of Com32 (nothing waiting: nothing read; some: the count waited for within the
// bound).
class FixedPauseReader final : public ReplyReader {
 public:
  using ReplyReader::ReplyReader;
  bool Reads(const IspExchange& how) const override { return how.read != 0; }
  void Read(HANDLE handle, IspReply& r, const IspExchange& how, std::span<const std::uint8_t> sent,
            unsigned char* buffer, std::uint32_t capacity) override {
    // A failed write reads nothing, except the dump request's: it reads whatever its write did.
    if (!Reads(how) || (!r.written && how.pause != PauseAfterWrite::kDump)) return;
    if (r.written) {
      switch (how.pause) {
        case PauseAfterWrite::kNone:
          break;
        case PauseAfterWrite::kData:
          com_.clock().Pause(wait_.dataPauseMs);
          break;
        case PauseAfterWrite::kDump:
          com_.clock().Pause(wait_.dumpPauseMs);
          break;
      }
    }
    // An erase answers only once the flash is erased.
    const Micros bound =
        how.slow ? std::max<Micros>(com_.ReadBound(), Micros{wait_.eraseMs} * 1000) : com_.ReadBound();
    // Reading on for the line end stays within the same bound as the read itself.
    const Micros deadline = com_.clock().Now() + Micros{kReadPauseMs} * 1000 + bound;
    if (how.reply == ReplyKind::kDump) {
      r.read = com_.Read(handle, &r.count, how.read, buffer, capacity, bound) == 1;
    } else {
      // The late tail of the answer before is no part of this reply: it takes no room of the
      // command's buffer.
      std::array<unsigned char, kLargestReplyBuffer> got{};
      std::uint32_t count = 0;
      r.read = com_.Read(handle, &count, how.read, got.data(), got.size(), bound) == 1;
      const auto tail = static_cast<std::uint32_t>(
          std::find_if_not(got.begin(), got.begin() + count, IsLineEnd) - got.begin());
      r.count = std::min(count - tail, capacity);
      std::copy_n(got.begin() + tail, r.count, buffer);
    }
    // A blank check's answer may be an address, longer than the count, and a late line end of
    // the answer before may stand ahead of the echo: read on to the answer's line end.
    if (r.read && how.reply != ReplyKind::kDump)
      r.read = AwaitWhole(handle, r, how, sent, buffer, capacity, deadline);
    if (r.read) ReadTail(handle, r, how, sent, buffer, capacity);
  }

 private:
  bool AwaitWhole(HANDLE handle, IspReply& r, const IspExchange& how,
                  std::span<const std::uint8_t> sent, unsigned char* buffer,
                  std::uint32_t capacity, Micros deadline) {
    for (;;) {
      if (r.count == 0 || ReadSoFar(r, how, sent, buffer).verdict != Verdict::kMore) return true;
      if (r.count >= capacity) return true;  // full: far more than any blank answer
      const Micros left = deadline - com_.clock().Now();
      if (left <= 0) return false;
      std::uint32_t got = 0;
      if (com_.ReadMore(handle, &got, buffer + r.count, capacity - r.count, left) != 1)
        return false;
      r.count += got;
    }
  }
};

// The fast way's: no pauses; each reply is read exactly until it is whole. A chip that does
// not echo the sync has failed after the policy's silence; once it has, a silence fails a reply
// only after the longer pause bound (or the erase bound while it erases), so that a busy machine
// or a network serial server does not break a good transfer.
class ReplyDrivenReader final : public ReplyReader {
 public:
  using ReplyReader::ReplyReader;
  bool Reads(const IspExchange& how) const override { return how.reply != ReplyKind::kNone; }
  void Read(HANDLE handle, IspReply& r, const IspExchange& how, std::span<const std::uint8_t> sent,
            unsigned char* buffer, std::uint32_t capacity) override {
    if (!r.written || !Reads(how)) return;
    const Micros allowance = com_.LatencyAllowance(handle);
    auto bound = [&](std::uint32_t ms) { return Micros{ms} * 1000 + allowance; };
    const Micros pause = bound(wait_.pauseMs);
    // Reads on until `total` bytes are in the buffer; false when the chip fell silent first.
    auto upTo = [&](std::size_t total, Micros silence) {
      total = std::min<std::size_t>(total, capacity);
      if (r.count >= total) return true;
      std::uint32_t got = 0;
      const int whole = com_.ReadReply(handle, &got, static_cast<std::uint32_t>(total - r.count),
                                       buffer + r.count, capacity - r.count, silence);
      r.count += got;
      return whole == 1;
    };

    // Only the sync finds out whether a chip is there at all; once it has answered, a silence
    // before an echo is the same pause as one within a reply.
    const Micros silent =
        how.reply == ReplyKind::kEcho
            ? Micros{wait_.silentMs} * 1000 + (wait_.brief ? allowance / 4 : allowance)
        : r.briefEcho ? bound(wait_.echoMs)
                      : pause;
    if (!upTo(1, silent)) return;
    for (;;) {
      const Reading now = ReadSoFar(r, how, sent, buffer);
      if (r.count >= capacity) {
        r.read = now.verdict != Verdict::kMore;
        return;
      }
      // A record that programs or answers in milliseconds: once its answer has begun, it ends.
      const bool prompt =
          !how.slow && (how.reply == ReplyKind::kDone || how.reply == ReplyKind::kByte);
      if (now.verdict == Verdict::kMore) {
        // Silent after its echo until the flash is erased.
        const bool erasing = how.slow && now.answerAt != 0 && now.answerAt == r.count;
        const bool begun = prompt && now.answerAt != 0 && r.count > now.echoEnd;
        const Micros silence =
            erasing ? bound(wait_.eraseMs) : begun ? bound(wait_.answerGapMs) : pause;
        if (!upTo(r.count + now.atLeast, silence)) {
          r.gapped = begun;
          return;
        }
        continue;
      }
      if (now.verdict == Verdict::kEchoDamaged && how.reply != ReplyKind::kEcho) {
        // The line spoiled the echo: read on to the end of the reply's line (the chip goes on
        // with the record, or answers at once), so that a resend follows the chip's answer.
        // A loader that lost a character of the record waits for the rest: the chip is alive and
        // the record goes again. While it erases, only the erase bound tells.
        const Micros silence = how.slow ? bound(wait_.eraseMs) : bound(wait_.answerGapMs);
        while (std::find_if(buffer + now.fault, buffer + r.count, IsLineEnd) == buffer + r.count) {
          if (r.count >= capacity) break;
          if (!upTo(r.count + 1, silence)) {
            r.fellSilent = how.slow;  // silence is no noise: reported, not sent again
            break;
          }
        }
      } else if (now.dump && now.damaged) {
        // A damaged dump is read on to its end, so that the lines that came whole are kept: its
        // characters but the line ends, or a short quiet when some were lost.
        const std::size_t expected =
            std::size_t{how.lines} * (5 + 2 * chip::kDumpLineBytes);
        for (;;) {
          const std::size_t content = static_cast<std::size_t>(std::count_if(
              buffer + now.answerAt, buffer + r.count, [](unsigned char c) { return !IsLineEnd(c); }));
          if (content >= expected && IsLineEnd(buffer[r.count - 1])) break;
          const std::size_t more = content < expected ? expected - content : 1;
          if (r.count >= capacity || !upTo(r.count + more, bound(wait_.quietMs))) break;
        }
      } else if (now.awaitLf) {
        upTo(r.count + 1, Micros{wait_.lfMs} * 1000);
      }
      r.read = true;
      if (!now.dump) ReadTail(handle, r, how, sent, buffer, capacity);
      return;
    }
  }
};

}  // namespace

std::unique_ptr<ReplyReader> MakeReader(Com32& com, const WaitPolicy& wait, WaitMode mode) {
  if (mode == WaitMode::kReplyDriven) return std::make_unique<ReplyDrivenReader>(com, wait);
  return std::make_unique<FixedPauseReader>(com, wait);
}

}  // namespace tarvisp::detail
