#include "device/isp_readers.h"

#include <algorithm>

namespace tarvisp::detail {
namespace {

// The described way's: the fixed pause of the command, then one read of the table's count after the
// read pause of Com32 (nothing waiting: nothing read; some: the count waited for within the
// bound).
class FixedPauseReader final : public ReplyReader {
 public:
  using ReplyReader::ReplyReader;
  bool Reads(const IspExchange& how) const override { return how.read != 0; }
  void Read(HANDLE handle, IspReply& r, const IspExchange& how, unsigned char* buffer,
            std::uint32_t capacity) override {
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
    // Reading on for the line end stays within the same bound as the read itself.
    const Micros deadline = com_.clock().Now() + Micros{kReadPauseMs} * 1000 + com_.ReadBound();
    r.read = com_.Read(handle, &r.count, how.read, buffer, capacity) == 1;
    // A blank check's answer may be an address, longer than the count: read on to its line end.
    if (r.read && how.reply == ReplyKind::kBlank)
      r.read = AwaitLineEnd(handle, r, buffer, capacity, deadline);
  }

 private:
  // The answer ends in CR LF; more of it may come after the read's count was reached.
  bool AwaitLineEnd(HANDLE handle, IspReply& r, unsigned char* buffer, std::uint32_t capacity,
                    Micros deadline) {
    for (;;) {
      if (LineEndIn(buffer, r.echo, r.count)) return true;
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

// The longest line the loader answers other than a dump line is far shorter: "FFFF" CR LF. A chip
// that goes on sending without a line end is answering garbage, however slowly it comes.
constexpr std::size_t kLongestAnswer = 16;

// How far a dump has come, read from the characters after the echo.
struct DumpProgress {
  bool more = false;        // it can still become a whole dump, with `atLeast` characters more
  std::size_t atLeast = 0;  // more: what must still come at the least
  bool linesWhole = false;  // every line is in; at most its line end is missing
};

bool IsLineEnd(unsigned char c) {
  return c == '\r' || c == '\n';
}

// Loaders differ in the line ends around and between the lines, so the scan passes over any run
// of them; it stops as soon as a character stands where no dump has one (the judge and the
// parser then tell why), or at a line that is not a dump line before the first (an answer such as
// R), read to its line end.
DumpProgress ScanDump(const unsigned char* a, std::size_t n, std::size_t lines) {
  constexpr std::size_t kLine = 5 + 2 * chip::kDumpLineBytes;  // "AAAA=" and 32 digits
  std::size_t at = 0;
  std::size_t separator = 1;  // the run of line ends before the last line
  for (std::size_t i = 0; i < lines; ++i) {
    std::size_t run = 0;
    for (; at < n && IsLineEnd(a[at]); ++at) ++run;
    if (i > 0) separator = run;
    // One line at a time: a chip that trickles garbage is caught within a line.
    if (at == n) return {.more = true, .atLeast = (i > 0 && run == 0 ? 1 : 0) + kLine};
    if (!chip::IsHexDigit(a[at])) {
      if (i > 0) return {};
      const bool ended = std::find(a + at, a + n, '\n') != a + n;
      return {.more = !ended && n - at < kLongestAnswer, .atLeast = 1};
    }
    if (i > 0 && run == 0) return {};
    for (std::size_t k = 0; k < kLine; ++k, ++at) {
      if (at == n) return {.more = true, .atLeast = kLine - k};
      if (!(k == 4 ? a[at] == '=' : chip::IsHexDigit(a[at]))) return {};
    }
  }
  std::size_t run = 0;
  bool lf = false;
  for (; at < n && IsLineEnd(a[at]); ++at, ++run) lf = lf || a[at] == '\n';
  // The last line ends as the others did; a single line, at its LF.
  const bool ended = at < n || (run >= separator && lf);
  return {.more = !ended, .atLeast = 1, .linesWhole = true};
}

// The fast way's: no pauses; each reply is read exactly until it is whole. A chip that does
// not echo the sync has failed after the policy's silence; once it has, a silence fails a reply
// only after the longer pause bound (or the erase bound while it erases), so that a busy machine
// or a network serial server does not break a good transfer.
class ReplyDrivenReader final : public ReplyReader {
 public:
  using ReplyReader::ReplyReader;
  bool Reads(const IspExchange& how) const override { return how.reply != ReplyKind::kNone; }
  void Read(HANDLE handle, IspReply& r, const IspExchange& how, unsigned char* buffer,
            std::uint32_t capacity) override {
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
    const std::size_t echo = how.echo;
    // Every answer is at least one character and its line end ("." LF, "X" CR LF).
    constexpr std::size_t kShortestAnswer = 2;

    // Only the sync finds out whether a chip is there at all; once it has answered, a silence
    // before an echo is the same pause as one within a reply.
    const Micros silent =
        how.reply == ReplyKind::kEcho
            ? Micros{wait_.silentMs} * 1000 + (wait_.brief ? allowance / 4 : allowance)
            : pause;
    if (!upTo(1, silent) || !upTo(echo, pause)) return;
    switch (how.reply) {
      case ReplyKind::kNone:
        return;
      case ReplyKind::kEcho:
        r.read = true;
        return;
      case ReplyKind::kDone:
      case ReplyKind::kByte:
      case ReplyKind::kBlank:
        // One line, closed by LF (CR LF or LF alone); the echo holds none.
        while (!LineEndIn(buffer, 0, r.count)) {
          if (r.count >= capacity || r.count >= echo + kLongestAnswer) return;
          const bool erasing = how.slow && r.count == echo;  // silent until it is done
          const std::size_t want =
              r.count < echo + kShortestAnswer ? echo + kShortestAnswer : r.count + 1;
          if (!upTo(want, erasing ? bound(wait_.eraseMs) : pause)) break;
        }
        r.read = LineEndIn(buffer, 0, r.count);
        return;
      case ReplyKind::kDump:
        for (;;) {
          const DumpProgress p = ScanDump(buffer + echo, r.count - echo, how.lines);
          if (!p.more) break;
          if (r.count >= capacity) return;
          if (!upTo(r.count + p.atLeast, pause)) {
            // Silence after the last line: whole, only its line end never came.
            r.read = ScanDump(buffer + echo, r.count - echo, how.lines).linesWhole;
            return;
          }
        }
        r.read = true;
        return;
    }
  }
};

}  // namespace

std::unique_ptr<ReplyReader> MakeReader(Com32& com, const WaitPolicy& wait) {
  if (wait.mode == WaitMode::kReplyDriven) return std::make_unique<ReplyDrivenReader>(com, wait);
  return std::make_unique<FixedPauseReader>(com, wait);
}

}  // namespace tarvisp::detail
