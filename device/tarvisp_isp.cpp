// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/tarvisp_isp.h"

#include <algorithm>
#include <array>

#include "chip/tarvisp_chip.h"
#include "device/dump.h"
#include "device/isp_answers.h"
#include "device/isp_commands.h"
#include "device/isp_readers.h"

namespace tarvisp {
namespace {

using chip::kBlocks;
using detail::CommandSpec;
using detail::kLargestReplyBuffer;
using detail::ReplyKind;
using detail::Spec;

// The modem-line sequences. On the programming cable DTR drives the target's RESET and RTS
// selects the boot loader, which starts when RESET is released while RTS is high.
struct LineChange {
  bool dtr;  // else RTS
  bool high;
  bool pauseAfter;
};
// The order matters: RTS must already be high when RESET is released. Three of the four steps
// pause, so at the default 800 ms the sequence takes 2400 ms; the last needs no wait because the
// loader is already running.
constexpr LineChange kBootSequence[] = {
    {.dtr = true, .high = true, .pauseAfter = true},     // DTR high: RESET held
    {.dtr = false, .high = true, .pauseAfter = true},    // RTS high: boot loader selected
    {.dtr = true, .high = false, .pauseAfter = true},    // DTR low: RESET released, loader starts
    {.dtr = false, .high = false, .pauseAfter = false},  // RTS low: the loader keeps running
};
// RTS is not driven here: the sequence counts on it being low, as BootMode leaves it. Two pauses
// make 1600 ms at the default step.
constexpr LineChange kRunSequence[] = {
    {.dtr = true, .high = true, .pauseAfter = true},   // DTR high: RESET held
    {.dtr = true, .high = false, .pauseAfter = true},  // DTR low: released with RTS low, user
                                                       // program starts
};

}  // namespace

// Defined here, where ReplyReader is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
TarvispIsp::~TarvispIsp() = default;

// The buffer needs room for cnt + 1 bytes, since the sum goes just past the data. Index 0 is
// skipped because it holds the record's colon. The result is 1 even when a null buffer or a cnt
// below 1 leaves nothing written.
int TarvispIsp::CheckSum(unsigned char* buffer, int cnt) {
  if (buffer == nullptr || cnt < 1) return 1;
  buffer[cnt] = detail::RecordChecksum(std::span(buffer + 1, static_cast<std::size_t>(cnt - 1)));
  return 1;
}

// Byte i lands at 2i - 1 and 2i: bufin[1] = 0x3A gives '3' at 1 and 'A' at 2, bufin[2] goes to 3
// and 4. The buffers must not overlap, or output would overwrite input not yet read. No terminator
// is added.
void TarvispIsp::hextoa(const unsigned char* bufin, unsigned char* bufout, int cnt) {
  if (bufin == nullptr || bufout == nullptr) return;
  for (int i = 1; i < cnt; ++i) {
    bufout[2 * i - 1] = detail::UpperHexDigit(bufin[i] >> 4);
    bufout[2 * i] = detail::UpperHexDigit(bufin[i] & 0x0Fu);
  }
}

unsigned char TarvispIsp::aschex(unsigned char asc) {
  return chip::HexDigit(asc);
}

TarvispIsp::TarvispIsp(Clock& clock)
    : m_com(clock),
      m_fixedReader(detail::MakeReader(m_com, m_wait, WaitMode::kFixedPauses)),
      m_drivenReader(detail::MakeReader(m_com, m_wait, WaitMode::kReplyDriven)) {}

detail::ReplyReader& TarvispIsp::Reader() const {
  return m_wait.mode == WaitMode::kReplyDriven ? *m_drivenReader : *m_fixedReader;
}

namespace {

// What the line may have spoiled: sent again in the fast way. A refusal is the chip's answer, and
// silence is no noise.
bool Spoiled(IspOutcome outcome) {
  return outcome == IspOutcome::kChecksumError || outcome == IspOutcome::kGarbled ||
         outcome == IspOutcome::kUnexpected;
}

}  // namespace

TarvispIsp::Reply TarvispIsp::Transact(HANDLE handle, std::span<const std::uint8_t> text,
                                       const Exchange& how, unsigned char* reply,
                                       std::uint32_t capacity) {
  // What is queued is the tail of an earlier answer, never this one's: dropped without waiting,
  // and counted, so that the blank lines a loader sends after its answers are learned.
  const std::size_t queued = m_com.DiscardUntilQuiet(handle, 0, 0);
  LearnTail(queued);
  const bool resends = m_wait.mode == WaitMode::kReplyDriven && how.reply != ReplyKind::kEcho &&
                       Reader().Reads(how) && m_wait.resends > 0;
  m_checksumErrors = 0;
  Reply r = ExchangeOnce(handle, text, how, reply, capacity, resends);
  // No echo at all on a line that is up: the line lost the record's ':'. Once more, with the
  // whole pause bound (a line that went answers nothing).
  if (resends && m_last.outcome == IspOutcome::kSilent && m_com.WhyLost(handle).empty()) {
    m_com.Note(handle, "sent again: no echo, the line may have lost the record's start");
    ++m_resends;
    r = ExchangeOnce(handle, text, how, reply, capacity, false);
  }
  // The echo stopped short of the record's end and nothing followed: the line lost one of its
  // last characters and the loader still waits for it. Its next ':' starts the record afresh.
  // (A request closed by CR is not: the loader echoes no CR, and a silent refusal is no loss.)
  if (resends && m_last.outcome == IspOutcome::kCutShort && reply != nullptr && !text.empty() &&
      text.back() != '\r' && r.count < text.size() &&
      std::equal(reply, reply + r.count, text.begin()) && m_com.WhyLost(handle).empty()) {
    m_com.Note(handle, "sent again: its echo stopped short, the line may have lost its end");
    ++m_resends;
    r = ExchangeOnce(handle, text, how, reply, capacity, false);
  }
  for (std::uint32_t again = 0; resends && again < m_wait.resends && Spoiled(m_last.outcome);
       ++again) {
    // Sending into the rest of a reply would spoil the next one too: the line goes quiet first.
    m_com.Note(handle, std::string("sent again: ") + Describe(m_last.outcome));
    m_com.DiscardUntilQuiet(handle, Micros{m_wait.quietMs} * 1000 + m_com.LatencyAllowance(handle),
                            Micros{m_wait.pauseMs} * 1000);
    ++m_resends;
    r = ExchangeOnce(handle, text, how, reply, capacity, false);
  }
  return r;
}

TarvispIsp::Reply TarvispIsp::ExchangeOnce(HANDLE handle, std::span<const std::uint8_t> text,
                                           const Exchange& how, unsigned char* reply,
                                           std::uint32_t capacity, bool briefEcho) {
  Reply r;
  r.briefEcho = briefEcho;
  r.tail = m_tail;
  m_timing.began = m_com.clock().Now();
  m_timing.sentChars = static_cast<std::uint32_t>(text.size());
  r.written = m_com.Write(handle, static_cast<int>(text.size()), text.data()) == 1;
  m_timing.written = m_com.clock().Now();
  Reader().Read(handle, r, how, text, reply, capacity);
  m_timing.answered = m_com.clock().Now();
  r.judgedOk = Judge(r, text, how, reply);
  // The judge's reading tells where the answer begins.
  const std::size_t answerAt = r.reading.answerAt;
  m_timing.answerChars = r.count > answerAt && answerAt > 0
                             ? static_cast<std::uint32_t>(r.count - answerAt)
                             : 0;
  // Learned from the answers of work done: an X or a refusal may end otherwise (the family's X
  // is followed by two line ends), and what follows one is dropped before it is sent again.
  m_tail = std::min(m_tail, r.tail);
  if (m_last.outcome == IspOutcome::kChecksumError) ++m_checksumErrors;
  const bool done = m_last.outcome == IspOutcome::kOk || m_last.outcome == IspOutcome::kNotBlank;
  if (!done) m_lastEnds = m_lateEnds = 0;
  if (done && (how.reply == ReplyKind::kDone || how.reply == ReplyKind::kByte ||
               how.reply == ReplyKind::kBlank)) {
    LearnTail(r.reading.echoAt);
    m_lastEnds = 0;
    while (m_lastEnds < r.count && detail::IsLineEnd(reply[r.count - 1 - m_lastEnds])) ++m_lastEnds;
    m_lateEnds = 0;
  }
  return r;
}

void TarvispIsp::LearnTail(std::size_t late) {
  // The line ends after an answer's word but its first, those read with it and those that came
  // late, before the next command or ahead of its echo.
  constexpr std::size_t kLongestTail = 8;
  m_lateEnds += late;
  if (m_lastEnds == 0) return;
  m_tail = std::max(m_tail, std::min(m_lastEnds - 1 + m_lateEnds, kLongestTail));
}

bool TarvispIsp::Judge(Reply& r, std::span<const std::uint8_t> text, const Exchange& how,
                       const unsigned char* buffer) {
  m_last = IspResult{};
  m_last.reads = how.reply == ReplyKind::kDump || how.reply == ReplyKind::kBlank ||
                 how.reply == ReplyKind::kByte;
  const std::span<const std::uint8_t> got(buffer, r.count);
  m_last.received.assign(got.begin(), got.begin() + std::min(got.size(), kReceivedKept));
  IspOutcome& out = m_last.outcome;
  if (!r.written) {
    out = IspOutcome::kNotWritten;
    return false;
  }
  if (!Reader().Reads(how)) {
    out = IspOutcome::kOk;  // nothing to judge
    return true;
  }
  if (r.count == 0) {
    out = IspOutcome::kSilent;
    return false;
  }
  r.reading = detail::ReadReply(got, text, how);
  const detail::Reading& a = r.reading;
  using detail::Verdict;
  switch (a.verdict) {
    case Verdict::kMore:
      // A short answer that stopped once begun lost its rest on the line: sent again.
      out = r.gapped ? IspOutcome::kGarbled : IspOutcome::kCutShort;
      m_last.echoOnly = a.answerAt != 0 && a.answerAt == r.count;
      break;
    case Verdict::kEchoDamaged:
      out = r.fellSilent ? IspOutcome::kCutShort : IspOutcome::kGarbled;
      break;
    case Verdict::kOk:
      // A read that did not complete (the described count never came) proves nothing.
      out = r.read ? IspOutcome::kOk : IspOutcome::kCutShort;
      break;
    case Verdict::kChecksumError:
      out = IspOutcome::kChecksumError;
      m_last.answer = a.letter;
      break;
    case Verdict::kRefused:
      out = IspOutcome::kRefused;
      m_last.answer = a.letter;
      break;
    case Verdict::kNotBlank:
      out = r.read ? IspOutcome::kNotBlank : IspOutcome::kCutShort;
      m_last.firstNotBlank = a.notBlank;
      break;
    case Verdict::kUnexpected:
      out = IspOutcome::kUnexpected;
      break;
  }
  // The described way reads fixed counts: an answer that cannot fill them fails there.
  // The chip's own words (an X, a refusal) stand all the same.
  if (!r.read && out != IspOutcome::kGarbled && out != IspOutcome::kUnexpected &&
      out != IspOutcome::kChecksumError && out != IspOutcome::kRefused)
    out = IspOutcome::kCutShort;
  return out == IspOutcome::kOk;
}

// The record is a local that must outlive the exchange, since Transact gets a view of its text.
// Its own echo and line counts tell the reader what to expect.
TarvispIsp::Reply TarvispIsp::Command(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args,
                                      unsigned char* reply, std::uint32_t capacity) {
  const CommandSpec& spec = Spec(cmd);
  const detail::RecordText record = detail::BuildRecord(spec, args);
  return Transact(handle, record.text(), detail::ExchangeOf(spec, record.echo, record.lines), reply,
                  capacity);
}

std::uint32_t TarvispIsp::Capacity(Cmd cmd) const {
  // The described way reads into the command's own buffer; waiting on the reply, a loader's blank
  // lines around its answer fit too.
  return m_wait.mode == WaitMode::kReplyDriven ? static_cast<std::uint32_t>(kLargestReplyBuffer)
                                               : Spec(cmd).buffer;
}

int TarvispIsp::Simple(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args) {
  std::array<unsigned char, kLargestReplyBuffer> reply{};
  return Command(handle, cmd, args, reply.data(), Capacity(cmd)).judgedOk ? 1 : 0;
}

int TarvispIsp::Given(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> text) {
  const CommandSpec& spec = Spec(cmd);
  std::array<unsigned char, kLargestReplyBuffer> reply{};
  return Transact(handle, text, detail::ExchangeOf(spec, text.size()), reply.data(), Capacity(cmd))
                 .judgedOk
             ? 1
             : 0;
}

// Session control.

int TarvispIsp::BootMode(HANDLE DriverHandle) {
  // The results of the line changes are not looked at, so 1 means the sequence ran, not that a
  // loader is there; the sync that follows finds that out.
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
  // Does not look at c.dtr: an RTS entry in kRunSequence would move DTR instead.
  for (const LineChange& c : kRunSequence) {
    c.high ? m_com.SetDtr(DriverHandle) : m_com.ClearDtr(DriverHandle);
    if (c.pauseAfter) m_com.clock().Pause(m_wait.modemStepMs);
  }
  return 1;
}

// The sync is a single bare character, not a record, so it goes through Given and its echo is one
// character long.
int TarvispIsp::AutoBaud(HANDLE DriverHandle) {
  const std::uint8_t u = chip::kAutoBaudChar;
  return Given(DriverHandle, Cmd::kAutoBaud, std::span(&u, 1));
}

int TarvispIsp::SpecifyOscilator(HANDLE DriverHandle, int osc) {
  // 18 is sent as 0x12, and so is 274, because the higher bits are dropped.
  const std::uint8_t mhz = static_cast<std::uint8_t>(osc & 0xFF);
  return Simple(DriverHandle, Cmd::kSpecifyOscilator, std::span(&mhz, 1));
}

int TarvispIsp::DirectLoadBaudRate(HANDLE DriverHandle) {
  return Simple(DriverHandle, Cmd::kDirectLoadBaudRate);
}

// Write commands.

int TarvispIsp::EraseBlock(HANDLE DriverHandle, int block) {
  // Checked first because the command is picked by its offset from kEraseBlock0.
  if (block < 0 || block >= static_cast<int>(kBlocks.size())) return 0;
  return Simple(DriverHandle, detail::Nth(Cmd::kEraseBlock0, block));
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
  // A longer record's reply would not fit the command's buffer.
  if (data == nullptr || size <= 0 || static_cast<std::size_t>(size) > chip::kMaxRecordText)
    return 0;
  // The record's checksum is not checked here; if it is wrong, the loader's X comes back as
  // kChecksumError.
  return Given(DriverHandle, Cmd::kProgramData,
               std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)));
}

// Read commands.

int TarvispIsp::DisplayData(HANDLE DriverHandle, unsigned char* bufr, unsigned short start,
                            unsigned short end, std::uint32_t capacity, std::uint32_t* textLength) {
  if (textLength != nullptr) *textLength = 0;
  // A null buffer is offered with no room, whatever capacity the caller gave.
  if (bufr == nullptr) capacity = 0;
  const std::array<std::uint8_t, 4> range = detail::RangeBytes(start, end);
  Reply r = Command(DriverHandle, Cmd::kDisplayData, range, bufr, capacity);
  // Set on failure too, and it counts the echo as well as the dump, which is the form GetData
  // takes.
  if (textLength != nullptr) *textLength = r.count;
  return r.judgedOk ? 1 : 0;
}

int TarvispIsp::GetData(const unsigned char* bufin, unsigned char* bufout, unsigned int startadd,
                        unsigned int endadd, std::size_t textLength) {
  // With endadd at most 0xFFFF and startadd not above it, the 16-bit casts below lose nothing.
  if (bufin == nullptr || bufout == nullptr || endadd < startadd || endadd > 0xFFFF) return 0;
  const std::span<const std::uint8_t> reply(bufin, textLength);
  // Both ends count: 0x0400 to 0x07FF is 1024 bytes. Working in size_t lets the full range 0 to
  // 0xFFFF come to 65536.
  const std::span<std::uint8_t> out(bufout, std::size_t{endadd - startadd} + 1u);
  const DumpResult dump = ParseDump(reply, static_cast<std::uint16_t>(startadd),
                                    static_cast<std::uint16_t>(endadd), out);
  return dump.ok() ? 1 : 0;
}

int TarvispIsp::BlankCheck(HANDLE DriverHandle, int block) {
  if (block < 0 || block >= static_cast<int>(kBlocks.size())) return 0;
  return Simple(DriverHandle, detail::Nth(Cmd::kBlankCheck0, block));
}
int TarvispIsp::BlankCheckRange(HANDLE DriverHandle, unsigned short start, unsigned short end) {
  if (end < start) {
    m_last = IspResult{};
    m_last.outcome = IspOutcome::kNotWritten;
    return 0;
  }
  const std::array<std::uint8_t, 4> range = detail::RangeBytes(start, end);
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
  Reply r = Command(handle, cmd, {}, reply.data(), Capacity(cmd));
  if (!r.judgedOk) return 0;
  // Where the answer begins: after the echo, and after any line end a loader puts before it.
  digits[0] = reply[r.reading.answerAt];
  digits[1] = reply[r.reading.answerAt + 1];
  return 1;
}

// Joins the two digits into one byte: '3' and 'F' give 0x3F. A null lock still runs the exchange
// and reports its success.
int TarvispIsp::ReadSecurityBits(HANDLE DriverHandle, unsigned char* lock) {
  unsigned char digits[2];
  if (!OneByte(DriverHandle, Cmd::kReadSecurityBits, digits)) return 0;
  if (lock != nullptr)
    *lock = static_cast<unsigned char>(chip::HexDigit(digits[0]) << 4 | chip::HexDigit(digits[1]));
  return 1;
}

int TarvispIsp::ReadStatusByte(HANDLE DriverHandle, unsigned char* status) {
  unsigned char digits[2];
  if (!OneByte(DriverHandle, Cmd::kReadStatusByte, digits)) return 0;
  // Copies two characters with no terminator, so status must have room for both.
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
      return "the line garbled the reply (the echo is not what was sent)";
    case IspOutcome::kChecksumError:
      return "the chip reports a checksum error (answer X)";
    case IspOutcome::kRefused:
      return "the chip refuses: a security bit forbids it";
    case IspOutcome::kNotBlank:
      return "not blank";
    case IspOutcome::kUnexpected:
      return "the chip gave an answer none of its loaders gives";
  }
  return "?";
}

namespace {

std::string Fill(std::string words, std::string_view mark, std::string_view with) {
  if (const std::size_t at = words.find(mark); at != std::string::npos)
    words.replace(at, mark.size(), with);
  return words;
}

}  // namespace

std::string Describe(const IspResult& result, std::string_view fullErase) {
  const auto received = [&] {
    return VisibleBytes(std::span(reinterpret_cast<const std::uint8_t*>(result.received.data()),
                                  result.received.size()),
                        48);
  };
  switch (result.outcome) {
    case IspOutcome::kRefused:
      return Fill(Fill(result.ForbidsReading() ? kReadingRefusedWords : kWritingRefusedWords, "%1",
                       std::string(1, result.answer)),
                  "%2", fullErase);
    case IspOutcome::kUnexpected:
      return "the chip answered \"" + received() + "\", which none of its loaders answers";
    case IspOutcome::kGarbled:
      return "the line garbled the reply: \"" + received() + "\" came back";
    case IspOutcome::kCutShort:
      // Some of the family's loaders answer a read that a security bit forbids by silence.
      if (result.echoOnly && result.reads)
        return "the chip echoed the request and then said nothing: a security bit that forbids "
               "reading makes some loaders fall silent (only a full chip erase (" +
               std::string(fullErase) + ") clears the security bits), or the chip stopped";
      if (!result.received.empty())
        return "the answer stopped short: only \"" + received() + "\" came back";
      break;
    default:
      break;
  }
  return Describe(result.outcome);
}

// The identification byte is not handed back. With fixed pauses Judge has nothing to read, so 1
// means only that the request was written.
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
