#include "device/tarvisp_isp.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "device/chip.h"
#include "device/dump.h"

namespace tarvisp {

namespace detail {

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

struct IspReply {
  bool written = false;
  bool read = false;        // a read took place and completed
  std::uint32_t count = 0;  // bytes stored in the reply buffer
  std::size_t echo = 0;
  bool judgedOk = false;  // the whole reply is what the loader gives for success

  // The answer, the characters after the echo, reports a checksum error or a security refusal.
  bool Refused(const unsigned char* buffer) const {
    for (std::size_t i = echo; i < count; ++i)
      if (buffer[i] == chip::kReplyChecksumError || buffer[i] == chip::kReplySecurityRefused)
        return true;
    return false;
  }
};

}  // namespace detail

namespace {

using chip::RecordType;
using detail::IspCommand;
using detail::IspExchange;
using detail::IspReply;
using detail::PauseAfterWrite;
using detail::ReplyKind;

constexpr std::uint8_t Byte(auto value) {
  return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t High(std::uint16_t v) {
  return static_cast<std::uint8_t>(v >> 8);
}
constexpr std::uint8_t Low(std::uint16_t v) {
  return static_cast<std::uint8_t>(v & 0xFF);
}

// An answer's line end among buffer[from, to).
bool LineEndIn(const unsigned char* buffer, std::size_t from, std::size_t to) {
  return from < to && std::find(buffer + from, buffer + to, '\n') != buffer + to;
}

// One row per boot-loader command: the record ":LL 0000 TT data CC" and how its reply is read.
// With fixed pauses the read asks for the echo plus the answer: "." CR LF after the echo (the CR
// of a display or blank-check request is not echoed), two digits more for the one-byte reads.
// The sync 'U' and the data records are not built from the table (their text is given), but
// their replies are read by it like every other command's.
struct CommandSpec {
  IspCommand id;
  RecordType type = RecordType::kProgramData;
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

constexpr CommandSpec Erase(IspCommand id, const chip::Block& block) {
  return {.id = id,
          .type = RecordType::kWriteFunction,
          .length = 2,
          .data = {Byte(chip::WriteFunction::kEraseBlock), block.blockByte},
          .buffer = 20,
          .slow = true};
}
constexpr CommandSpec Lock(IspCommand id, const chip::SecurityBit& bit) {
  return {.id = id,
          .type = RecordType::kWriteFunction,
          .length = 2,
          .data = {Byte(chip::WriteFunction::kProgramSecurityBit), bit.selector},
          .buffer = 20};
}
constexpr CommandSpec Blank(IspCommand id, const chip::Block& block) {
  return {.id = id,
          .type = RecordType::kDisplayOrBlankCheck,
          .length = 5,
          .data = {High(block.first), Low(block.first), High(block.last), Low(block.last),
                   Byte(chip::DisplaySubFunction::kBlankCheck)},
          .buffer = 30,
          .reply = ReplyKind::kBlank};
}
constexpr CommandSpec Query(IspCommand id, chip::ReadFunction function, std::uint8_t selector,
                            bool reads) {
  return {.id = id,
          .type = RecordType::kReadFunction,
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

constexpr std::array kCommands{
    Erase(IspCommand::kEraseBlock0, kBlocks[0]),
    Erase(IspCommand::kEraseBlock1, kBlocks[1]),
    Erase(IspCommand::kEraseBlock2, kBlocks[2]),
    Erase(IspCommand::kEraseBlock3, kBlocks[3]),
    Erase(IspCommand::kEraseBlock4, kBlocks[4]),
    CommandSpec{.id = IspCommand::kEraseBootVector,
                .type = RecordType::kWriteFunction,
                .length = 2,
                .data = {Byte(F::kEraseBootVector), 0x00},
                .buffer = 20,
                .slow = true},
    Lock(IspCommand::kLockBit1, kSecurityBits[0]),
    Lock(IspCommand::kLockBit2, kSecurityBits[1]),
    Lock(IspCommand::kLockBit3, kSecurityBits[2]),
    CommandSpec{.id = IspCommand::kProgramStatus,
                .type = RecordType::kWriteFunction,
                .length = 3,
                .data = {Byte(F::kProgramStatusOrVector), chip::kSelectStatusByte, 0x00},
                .argAt = 2,  // the status byte
                .buffer = 20},
    CommandSpec{.id = IspCommand::kProgramVector,
                .type = RecordType::kWriteFunction,
                .length = 3,
                .data = {Byte(F::kProgramStatusOrVector), chip::kSelectBootVector,
                         chip::kDefaultBootVector},
                .buffer = 20},
    CommandSpec{.id = IspCommand::kFullChipErase,
                .type = RecordType::kWriteFunction,
                .length = 1,
                .data = {Byte(F::kFullChipErase)},
                .buffer = 20,
                .slow = true},
    CommandSpec{.id = IspCommand::kSpecifyOscilator,
                .type = RecordType::kSpecifyOscillator,
                .length = 1,
                .data = {0x00},
                .argAt = 0,  // whole MHz
                .buffer = 20},
    CommandSpec{.id = IspCommand::kDirectLoadBaudRate,
                .type = RecordType::kDirectLoadBaudRate,
                .length = 2,
                .data = {0x00, 0x00},
                .reads = false,
                .reply = ReplyKind::kNone},  // the loader may answer at the rate it loads
    CommandSpec{.id = IspCommand::kDisplayData,
                .type = RecordType::kDisplayOrBlankCheck,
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
                .type = RecordType::kDisplayOrBlankCheck,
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

// Room for the reply of any command that reads into its own buffer.
constexpr std::size_t kLargestReplyBuffer =
    std::ranges::max(kCommands, {}, &CommandSpec::buffer).buffer;

const CommandSpec& Spec(IspCommand cmd) {
  return kCommands[static_cast<std::size_t>(cmd)];
}

IspCommand Nth(IspCommand first, int n) {
  return static_cast<IspCommand>(static_cast<int>(first) + n);
}

// How the reply to a command of `spec` is read, once its text (echo characters) is known.
IspExchange ExchangeOf(const CommandSpec& spec, std::size_t echo, std::uint32_t lines = 0) {
  return {.echo = echo,
          .read = spec.reads ? static_cast<std::uint32_t>(echo) + spec.answer : 0,
          .pause = spec.pause,
          .reply = spec.reply,
          .lines = lines,
          .slow = spec.slow};
}

// The reply of a one-byte read holds its two digits at these positions, after the echo.
constexpr std::size_t kDigitAt = 15;

// The modem-line sequences. On the programming cable DTR drives the target's RESET and RTS
// selects the boot loader, which starts when RESET is released while RTS is high.
struct LineChange {
  bool dtr;  // else RTS
  bool high;
  bool pauseAfter;
};
constexpr LineChange kBootSequence[] = {
    {.dtr = true, .high = true, .pauseAfter = true},     // DTR high: RESET held
    {.dtr = false, .high = true, .pauseAfter = true},    // RTS high: boot loader selected
    {.dtr = true, .high = false, .pauseAfter = true},    // DTR low: RESET released, loader starts
    {.dtr = false, .high = false, .pauseAfter = false},  // RTS low: the loader keeps running
};
constexpr LineChange kRunSequence[] = {
    {.dtr = true, .high = true, .pauseAfter = true},   // DTR high: RESET held
    {.dtr = true, .high = false, .pauseAfter = true},  // DTR low: released with RTS low, user
                                                       // program starts
};

}  // namespace

TarvispIsp::~TarvispIsp() = default;

int TarvispIsp::CheckSum(unsigned char* buffer, int cnt) {
  if (buffer == nullptr || cnt < 1) return 1;
  unsigned sum = 0;
  for (int i = 1; i < cnt; ++i) sum += buffer[i];
  buffer[cnt] = static_cast<unsigned char>((256u - (sum & 0xFFu)) & 0xFFu);
  return 1;
}

void TarvispIsp::hextoa(const unsigned char* bufin, unsigned char* bufout, int cnt) {
  if (bufin == nullptr || bufout == nullptr) return;
  auto digit = [](unsigned v) {
    return static_cast<unsigned char>(v < 10 ? '0' + v : 'A' + (v - 10));
  };
  for (int i = 1; i < cnt; ++i) {
    bufout[2 * i - 1] = digit(bufin[i] >> 4);
    bufout[2 * i] = digit(bufin[i] & 0x0Fu);
  }
}

unsigned char TarvispIsp::aschex(unsigned char asc) {
  unsigned v = asc > '9' ? asc - 0x37u : asc - 0x30u;
  return static_cast<unsigned char>(v & 0x0Fu);
}

namespace detail {

// How a reply is read: one reader per wait mode. Both leave the verdict to Judge, so a command's
// result and LastResult() always agree.
class ReplyReader {
 public:
  ReplyReader(Com32& com, const WaitPolicy& wait) : com_(com), wait_(wait) {}
  virtual ~ReplyReader() = default;
  // Whether the exchange reads a reply at all.
  virtual bool Reads(const IspExchange& how) const = 0;
  // Runs after the write, whether it succeeded or not; fills r.count and r.read.
  virtual void Read(HANDLE handle, IspReply& r, const IspExchange& how, unsigned char* buffer,
                    std::uint32_t capacity) = 0;

 protected:
  Com32& com_;
  const WaitPolicy& wait_;
};

namespace {

// The window's: the fixed pause of the command, then one read of the table's count after the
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
    if (!std::isxdigit(a[at])) {
      if (i > 0) return {};
      const bool ended = std::find(a + at, a + n, '\n') != a + n;
      return {.more = !ended && n - at < kLongestAnswer, .atLeast = 1};
    }
    if (i > 0 && run == 0) return {};
    for (std::size_t k = 0; k < kLine; ++k, ++at) {
      if (at == n) return {.more = true, .atLeast = kLine - k};
      if (!(k == 4 ? a[at] == '=' : std::isxdigit(a[at]) != 0)) return {};
    }
  }
  std::size_t run = 0;
  bool lf = false;
  for (; at < n && IsLineEnd(a[at]); ++at, ++run) lf = lf || a[at] == '\n';
  // The last line ends as the others did; a single line, at its LF.
  const bool ended = at < n || (run >= separator && lf);
  return {.more = !ended, .atLeast = 1, .linesWhole = true};
}

// The command line's: no pauses; each reply is read exactly until it is whole. A chip that does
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

}  // namespace detail

WaitPolicy WaitPolicy::FixedPauses() {
  return WaitPolicy{};
}

WaitPolicy WaitPolicy::ReplyDriven(std::uint32_t modemStepMs) {
  WaitPolicy policy;
  policy.mode = WaitMode::kReplyDriven;
  policy.modemStepMs = modemStepMs;
  return policy;
}

TarvispIsp::TarvispIsp(Clock& clock) : m_com(clock), m_reader(detail::MakeReader(m_com, m_wait)) {}

void TarvispIsp::SetWaitPolicy(const WaitPolicy& policy) {
  m_wait = policy;
  m_reader = detail::MakeReader(m_com, m_wait);
}

TarvispIsp::Reply TarvispIsp::Transact(HANDLE handle, std::span<const std::uint8_t> text,
                                       const Exchange& how, unsigned char* reply,
                                       std::uint32_t capacity) {
  Reply r;
  r.echo = how.echo;
  m_timing.began = m_com.clock().Now();
  m_timing.sentChars = static_cast<std::uint32_t>(text.size());
  r.written = m_com.Write(handle, static_cast<int>(text.size()), text.data()) == 1;
  m_timing.written = m_com.clock().Now();
  m_reader->Read(handle, r, how, reply, capacity);
  m_timing.answered = m_com.clock().Now();
  m_timing.answerChars = r.count > how.echo ? static_cast<std::uint32_t>(r.count - how.echo) : 0;
  r.judgedOk = Judge(r, text, how, reply);
  return r;
}

bool TarvispIsp::Judge(const Reply& r, std::span<const std::uint8_t> text, const Exchange& how,
                       const unsigned char* buffer) {
  m_last = IspResult{};
  IspOutcome& out = m_last.outcome;
  const bool reads = m_reader->Reads(how);
  if (!r.written) {
    out = IspOutcome::kNotWritten;
  } else if (!reads) {
    out = IspOutcome::kOk;  // nothing to judge
  } else if (r.count == 0) {
    out = IspOutcome::kSilent;
  } else if (!std::equal(buffer, buffer + std::min<std::size_t>(r.count, how.echo), text.begin())) {
    out = IspOutcome::kGarbled;
  } else if (r.count < how.echo) {
    out = IspOutcome::kCutShort;
  } else if (r.Refused(buffer)) {
    const unsigned char* end = buffer + r.count;
    out = std::find(buffer + how.echo, end, chip::kReplyChecksumError) != end
              ? IspOutcome::kChecksumError
              : IspOutcome::kRefused;
  } else if (how.reply == ReplyKind::kEcho) {
    out = r.count == how.echo ? IspOutcome::kOk : IspOutcome::kGarbled;
  } else if (!r.read || !LineEndIn(buffer, how.echo, r.count)) {
    out = IspOutcome::kCutShort;
  } else if (how.reply != ReplyKind::kDump) {
    // One line before its LF (a CR before the LF belongs to the line end). Loaders differ in what
    // they answer for done; only the digits of a one-byte answer and the blank check's length
    // are the host's to take.
    const unsigned char* a = buffer + how.echo;
    std::size_t n = static_cast<std::size_t>(std::find(a, buffer + r.count, '\n') - a);
    if (n > 0 && a[n - 1] == '\r') --n;
    auto hexDigits = [&](std::size_t count) {
      return n >= count &&
             std::all_of(a, a + count, [](unsigned char c) { return std::isxdigit(c); });
    };
    out = IspOutcome::kGarbled;
    switch (how.reply) {
      case ReplyKind::kByte:
        if (hexDigits(2)) out = IspOutcome::kOk;
        break;
      case ReplyKind::kBlank:
        // Blank: the short answer ("."); not blank: the first address that is not FF.
        if (n <= 1) out = IspOutcome::kOk;
        if (n == 4 && hexDigits(4)) {
          out = IspOutcome::kNotBlank;
          m_last.firstNotBlank = static_cast<std::uint16_t>(aschex(a[0]) << 12 | aschex(a[1]) << 8 |
                                                            aschex(a[2]) << 4 | aschex(a[3]));
        }
        break;
      default:
        out = IspOutcome::kOk;
        break;
    }
  } else {
    out = IspOutcome::kOk;  // the lines themselves are GetData's to judge
  }
  return out == IspOutcome::kOk;
}

// The answer ends in CR LF; more of it may come after the read's count was reached.
TarvispIsp::Reply TarvispIsp::Command(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args,
                                      unsigned char* reply, std::uint32_t capacity) {
  const CommandSpec& spec = Spec(cmd);
  // ':' LL AAAA TT data CC, then its text: ':' and two digits a byte, CR after type 04.
  std::array<unsigned char, 20> record{};
  record[0] = ':';
  record[1] = spec.length;
  record[4] = static_cast<unsigned char>(spec.type);
  std::copy(spec.data.begin(), spec.data.begin() + spec.length, record.begin() + 5);
  std::copy_n(args.begin(), std::min<std::size_t>(args.size(), spec.length - spec.argAt),
              record.begin() + 5 + spec.argAt);
  const int n = 5 + spec.length;
  CheckSum(record.data(), n);
  std::array<unsigned char, 40> text{};
  hextoa(record.data(), text.data(), n + 1);
  text[0] = ':';
  std::size_t size = 2 * static_cast<std::size_t>(n) + 1;
  const std::size_t echo = size;
  if (spec.type == RecordType::kDisplayOrBlankCheck) text[size++] = '\r';

  std::uint32_t lines = 0;
  if (spec.reply == ReplyKind::kDump) {
    const unsigned first = record[5] << 8 | record[6];
    const unsigned last = record[7] << 8 | record[8];
    lines = last < first ? 1u : (last - first) / static_cast<unsigned>(chip::kDumpLineBytes) + 1u;
  }
  return Transact(handle, std::span<const std::uint8_t>(text.data(), size),
                  ExchangeOf(spec, echo, lines), reply, capacity);
}

int TarvispIsp::Simple(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args) {
  std::array<unsigned char, kLargestReplyBuffer> reply{};
  return Command(handle, cmd, args, reply.data(), Spec(cmd).buffer).judgedOk ? 1 : 0;
}

// Session control.

int TarvispIsp::BootMode(HANDLE DriverHandle) {
  for (const LineChange& c : kBootSequence) {
    if (c.dtr) {
      c.high ? m_com.SetDtr(DriverHandle) : m_com.ClearDtr(DriverHandle);
    } else {
      c.high ? m_com.SetRts(DriverHandle) : m_com.ClearRts(DriverHandle);
    }
    if (c.pauseAfter) m_com.clock().Pause(m_wait.modemStepMs);
  }
  return 1;
}

int TarvispIsp::RunMode(HANDLE DriverHandle) {
  for (const LineChange& c : kRunSequence) {
    c.high ? m_com.SetDtr(DriverHandle) : m_com.ClearDtr(DriverHandle);
    if (c.pauseAfter) m_com.clock().Pause(m_wait.modemStepMs);
  }
  return 1;
}

int TarvispIsp::AutoBaud(HANDLE DriverHandle) {
  const std::uint8_t u = chip::kAutoBaudChar;
  const CommandSpec& spec = Spec(Cmd::kAutoBaud);
  std::array<unsigned char, kLargestReplyBuffer> reply{};
  return Transact(DriverHandle, std::span<const std::uint8_t>(&u, 1), ExchangeOf(spec, 1),
                  reply.data(), spec.buffer)
                 .judgedOk
             ? 1
             : 0;
}

int TarvispIsp::SpecifyOscilator(HANDLE DriverHandle, int osc) {
  const std::uint8_t mhz = static_cast<std::uint8_t>(osc & 0xFF);
  return Simple(DriverHandle, Cmd::kSpecifyOscilator, std::span(&mhz, 1));
}

int TarvispIsp::DirectLoadBaudRate(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kDirectLoadBaudRate);
}

// Write commands.

int TarvispIsp::EraseBlock(HANDLE DriverHandle, int block) {
  if (block < 0 || block >= static_cast<int>(kBlocks.size())) return 0;
  return Simple(DriverHandle, Nth(Cmd::kEraseBlock0, block));
}
int TarvispIsp::EraseBlock0(HANDLE DriverHandle) {
  return EraseBlock(DriverHandle, 0);
}
int TarvispIsp::EraseBlock1(HANDLE DriverHandle) {
  return EraseBlock(DriverHandle, 1);
}
int TarvispIsp::EraseBlock2(HANDLE DriverHandle) {
  return EraseBlock(DriverHandle, 2);
}
int TarvispIsp::EraseBlock3(HANDLE DriverHandle) {
  return EraseBlock(DriverHandle, 3);
}
int TarvispIsp::EraseBlock4(HANDLE DriverHandle) {
  return EraseBlock(DriverHandle, 4);
}

int TarvispIsp::EraseBootVector(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kEraseBootVector);
}
int TarvispIsp::ProgramVector(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kProgramVector);
}
int TarvispIsp::FullChipErase(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kFullChipErase);
}
int TarvispIsp::ProgramStatus(HANDLE DriverHandle, unsigned char status) {
  return Simple(DriverHandle, Cmd::kProgramStatus, std::span(&status, 1));
}
int TarvispIsp::LockBit1(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kLockBit1);
}
int TarvispIsp::LockBit2(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kLockBit2);
}
int TarvispIsp::LockBit3(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kLockBit3);
}

int TarvispIsp::ProgramData(HANDLE DriverHandle, const unsigned char* data, int size) {
  // The reply, echo and "." CR LF, must fit the command's buffer.
  if (data == nullptr || size <= 0 || static_cast<std::size_t>(size) > chip::kMaxRecordText)
    return 0;
  const CommandSpec& spec = Spec(Cmd::kProgramData);
  static_assert(chip::kMaxRecordText + 3 <= kLargestReplyBuffer);
  std::array<unsigned char, kLargestReplyBuffer> reply{};
  const std::size_t length = static_cast<std::size_t>(size);
  return Transact(DriverHandle, std::span<const std::uint8_t>(data, length),
                  ExchangeOf(spec, length), reply.data(), spec.buffer)
                 .judgedOk
             ? 1
             : 0;
}

// Read commands.

int TarvispIsp::DisplayData(HANDLE DriverHandle, unsigned char* bufr, unsigned short start,
                            unsigned short end, std::uint32_t capacity, std::uint32_t* textLength) {
  if (textLength != nullptr) *textLength = 0;
  if (bufr == nullptr) capacity = 0;
  const std::array<std::uint8_t, 4> range{High(start), Low(start), High(end), Low(end)};
  Reply r = Command(DriverHandle, Cmd::kDisplayData, range, bufr, capacity);
  if (textLength != nullptr) *textLength = r.count;
  return r.judgedOk ? 1 : 0;
}

int TarvispIsp::GetData(const unsigned char* bufin, unsigned char* bufout, unsigned int startadd,
                        unsigned int endadd, std::size_t textLength) {
  if (bufin == nullptr || bufout == nullptr || endadd < startadd || endadd > 0xFFFF) return 0;
  const std::span<const std::uint8_t> reply(bufin, textLength);
  const std::span<std::uint8_t> out(bufout, std::size_t{endadd - startadd} + 1u);
  const DumpResult dump = ParseDump(reply, static_cast<std::uint16_t>(startadd),
                                    static_cast<std::uint16_t>(endadd), out);
  return dump.ok() ? 1 : 0;
}

int TarvispIsp::BlankCheck(HANDLE DriverHandle, int block) {
  if (block < 0 || block >= static_cast<int>(kBlocks.size())) return 0;
  return Simple(DriverHandle, Nth(Cmd::kBlankCheck0, block));
}
int TarvispIsp::BlankCheckRange(HANDLE DriverHandle, unsigned short start, unsigned short end) {
  if (end < start) {
    m_last = IspResult{.outcome = IspOutcome::kNotWritten};
    return 0;
  }
  const std::array<std::uint8_t, 4> range{High(start), Low(start), High(end), Low(end)};
  return Simple(DriverHandle, Cmd::kBlankCheckRange, range);
}
int TarvispIsp::BlankCheck0(HANDLE DriverHandle) {
  return BlankCheck(DriverHandle, 0);
}
int TarvispIsp::BlankCheck1(HANDLE DriverHandle) {
  return BlankCheck(DriverHandle, 1);
}
int TarvispIsp::BlankCheck2(HANDLE DriverHandle) {
  return BlankCheck(DriverHandle, 2);
}
int TarvispIsp::BlankCheck3(HANDLE DriverHandle) {
  return BlankCheck(DriverHandle, 3);
}
int TarvispIsp::BlankCheck4(HANDLE DriverHandle) {
  return BlankCheck(DriverHandle, 4);
}

int TarvispIsp::OneByte(HANDLE handle, Cmd cmd, unsigned char digits[2]) {
  std::array<unsigned char, kLargestReplyBuffer> reply{};
  Reply r = Command(handle, cmd, {}, reply.data(), Spec(cmd).buffer);
  if (!r.judgedOk) return 0;
  digits[0] = reply[kDigitAt];
  digits[1] = reply[kDigitAt + 1];
  return 1;
}

int TarvispIsp::ReadSecurityBits(HANDLE DriverHandle, unsigned char* lock) {
  unsigned char digits[2];
  if (!OneByte(DriverHandle, Cmd::kReadSecurityBits, digits)) return 0;
  if (lock != nullptr)
    *lock = static_cast<unsigned char>(aschex(digits[0]) << 4 | aschex(digits[1]));
  return 1;
}

int TarvispIsp::ReadStatusByte(HANDLE DriverHandle, unsigned char* status) {
  unsigned char digits[2];
  if (!OneByte(DriverHandle, Cmd::kReadStatusByte, digits)) return 0;
  if (status != nullptr) std::copy_n(digits, 2, status);
  return 1;
}

int TarvispIsp::ReadBootVector(HANDLE DriverHandle, unsigned char* vec) {
  unsigned char digits[2];
  if (!OneByte(DriverHandle, Cmd::kReadBootVector, digits)) return 0;
  if (vec != nullptr) std::copy_n(digits, 2, vec);
  return 1;
}

const char* Describe(IspOutcome outcome) {
  switch (outcome) {
    case IspOutcome::kOk:
      return "done";
    case IspOutcome::kNotWritten:
      return "the record could not be sent (port closed or gone)";
    case IspOutcome::kSilent:
      return "no answer from the chip";
    case IspOutcome::kCutShort:
      return "the answer stopped short or the line failed";
    case IspOutcome::kGarbled:
      return "the chip answered something it does not send (garbled line)";
    case IspOutcome::kChecksumError:
      return "the chip reports a checksum error (answer X)";
    case IspOutcome::kRefused:
      return "refused by a security bit (answer R)";
    case IspOutcome::kNotBlank:
      return "not blank";
  }
  return "?";
}

int TarvispIsp::ReadManufactureId(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kReadManufactureId);
}
int TarvispIsp::ReadDeviceId1(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kReadDeviceId1);
}
int TarvispIsp::ReadDeviceId2(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kReadDeviceId2);
}

}  // namespace tarvisp
