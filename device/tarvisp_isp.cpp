/*
 * Turns each boot-loader command into one exchange over the serial port and judges it from the
 * reply that comes back. The command methods end in Simple, Given or OneByte, or in DisplayData,
 * which go through Transact, built records by way of Command: write, read through m_reader, then
 * Judge. Judge leaves its verdict in m_last and Transact the timestamps in m_timing, so both
 * describe the latest exchange alone. BootMode must run before the commands, since it resets the
 * target into the loader, and RunMode ends the session by starting the user program. GetData,
 * CheckSum, hextoa and aschex work on buffers only and touch no port.
 */
#include "device/tarvisp_isp.h"

#include <algorithm>
#include <array>

#include "chip/tarvisp_chip.h"
#include "device/dump.h"
#include "device/isp_commands.h"
#include "device/isp_readers.h"

namespace tarvisp {
namespace {

using chip::kBlocks;
using detail::CommandSpec;
using detail::kDigitAt;
using detail::kLargestReplyBuffer;
using detail::LineEndIn;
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

WaitPolicy WaitPolicy::FixedPauses() {
  return WaitPolicy{};
}

// Only the mode and the modem step differ from the defaults; the silence, pause and erase bounds
// keep the values set in the struct.
WaitPolicy WaitPolicy::ReplyDriven(std::uint32_t modemStepMs) {
  WaitPolicy policy;
  policy.mode = WaitMode::kReplyDriven;
  policy.modemStepMs = modemStepMs;
  return policy;
}

// The reader is made from m_com and m_wait, so both must stay declared before m_reader in the
// class.
TarvispIsp::TarvispIsp(Clock& clock) : m_com(clock), m_reader(detail::MakeReader(m_com, m_wait)) {}

void TarvispIsp::SetWaitPolicy(const WaitPolicy& policy) {
  m_wait = policy;
  // Rebuilt after m_wait is assigned, because the mode decides which reader is made.
  m_reader = detail::MakeReader(m_com, m_wait);
}

// The reply buffer receives echo and answer together, so the answer starts at how.echo.
TarvispIsp::Reply TarvispIsp::Transact(HANDLE handle, std::span<const std::uint8_t> text,
                                       const Exchange& how, unsigned char* reply,
                                       std::uint32_t capacity) {
  Reply r;
  r.echo = how.echo;
  m_timing.began = m_com.clock().Now();
  m_timing.sentChars = static_cast<std::uint32_t>(text.size());
  r.written = m_com.Write(handle, static_cast<int>(text.size()), text.data()) == 1;
  m_timing.written = m_com.clock().Now();
  // Runs even after a failed write; Judge tests r.written first, so such an exchange still ends as
  // kNotWritten.
  m_reader->Read(handle, r, how, reply, capacity);
  m_timing.answered = m_com.clock().Now();
  // The comparison keeps the unsigned subtraction from wrapping when the echo itself came back
  // short.
  m_timing.answerChars = r.count > how.echo ? static_cast<std::uint32_t>(r.count - how.echo) : 0;
  r.judgedOk = Judge(r, text, how, reply);
  return r;
}

// The tests run from the earliest failure to the latest, and each relies on those before it: the
// answer is looked at only once the whole echo has arrived and matched.
bool TarvispIsp::Judge(const Reply& r, std::span<const std::uint8_t> text, const Exchange& how,
                       const unsigned char* buffer) {
  // Cleared first so that no firstNotBlank of an earlier blank check survives into this result.
  m_last = IspResult{};
  IspOutcome& out = m_last.outcome;
  const bool reads = m_reader->Reads(how);
  if (!r.written) {
    out = IspOutcome::kNotWritten;
  } else if (!reads) {
    out = IspOutcome::kOk;  // nothing to judge
  } else if (r.count == 0) {
    // Compares only as much echo as arrived. With 17 characters sent and 5 back, five right ones
    // fall through to kCutShort, while one wrong among them makes it kGarbled.
    out = IspOutcome::kSilent;
  } else if (!std::equal(buffer, buffer + std::min<std::size_t>(r.count, how.echo), text.begin())) {
    out = IspOutcome::kGarbled;
  } else if (r.count < how.echo) {
    out = IspOutcome::kCutShort;
  } else if (r.Refused(buffer)) {
    const unsigned char* end = buffer + r.count;
    // The search starts after the echo, and an X anywhere in the answer takes precedence over an
    // R.
    out = std::find(buffer + how.echo, end, chip::kReplyChecksumError) != end
              ? IspOutcome::kChecksumError
              : IspOutcome::kRefused;
  } else if (how.reply == ReplyKind::kEcho) {
    // The echo is the whole reply here, so even one extra character counts as garbled.
    out = r.count == how.echo ? IspOutcome::kOk : IspOutcome::kGarbled;
  } else if (!r.read || !LineEndIn(buffer, how.echo, r.count)) {
    out = IspOutcome::kCutShort;
  } else if (how.reply != ReplyKind::kDump) {
    // One line before its LF (a CR before the LF belongs to the line end). Loaders differ in what
    // they answer for done; only the digits of a one-byte answer and the blank check's length
    // are the host's to take.
    const unsigned char* a = buffer + how.echo;
    // n becomes the line's length without its end: ".\r\n" gives 1 and "0400\r\n" gives 4.
    std::size_t n = static_cast<std::size_t>(std::find(a, buffer + r.count, '\n') - a);
    if (n > 0 && a[n - 1] == '\r') --n;
    // Tests the first count characters only; a longer line still passes, so a caller that needs an
    // exact length checks n itself.
    auto hexDigits = [&](std::size_t count) {
      return n >= count && std::all_of(a, a + count, chip::IsHexDigit);
    };
    // Garbled unless a case below recognises the answer.
    out = IspOutcome::kGarbled;
    switch (how.reply) {
      case ReplyKind::kByte:
        if (hexDigits(2)) out = IspOutcome::kOk;
        break;
      case ReplyKind::kBlank:
        // Blank: the short answer ("."); not blank: the first address that is not FF.
        if (n <= 1) out = IspOutcome::kOk;
        // Lengths of 2, 3 or more than 4, or four characters that are not all hex, stay garbled.
        if (n == 4 && hexDigits(4)) {
          out = IspOutcome::kNotBlank;
          m_last.firstNotBlank = 0;
          // Shifts in one digit at a time: "0400" goes 0, 0x4, 0x40, 0x400.
          for (std::size_t i = 0; i < 4; ++i)
            m_last.firstNotBlank =
                static_cast<std::uint16_t>(m_last.firstNotBlank << 4 | chip::HexDigit(a[i]));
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

// The record is a local that must outlive the exchange, since Transact gets a view of its text.
// Its own echo and line counts tell the reader what to expect.
TarvispIsp::Reply TarvispIsp::Command(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args,
                                      unsigned char* reply, std::uint32_t capacity) {
  const CommandSpec& spec = Spec(cmd);
  const detail::RecordText record = detail::BuildRecord(spec, args);
  return Transact(handle, record.text(), detail::ExchangeOf(spec, record.echo, record.lines), reply,
                  capacity);
}

// Only the verdict is kept and the reply text is dropped. The array fits the largest reply, while
// the capacity passed on is this command's own.
int TarvispIsp::Simple(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args) {
  std::array<unsigned char, kLargestReplyBuffer> reply{};
  return Command(handle, cmd, args, reply.data(), Spec(cmd).buffer).judgedOk ? 1 : 0;
}

// The echo expected is as long as the text itself, since it goes out unchanged.
int TarvispIsp::Given(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> text) {
  const CommandSpec& spec = Spec(cmd);
  std::array<unsigned char, kLargestReplyBuffer> reply{};
  return Transact(handle, text, detail::ExchangeOf(spec, text.size()), reply.data(), spec.buffer)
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
    // No exchange takes place, so the outcome is set by hand; otherwise a kNotBlank left from an
    // earlier check could pass for this range's answer.
    m_last = IspResult{.outcome = IspOutcome::kNotWritten};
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

// Leaves digits untouched on failure. The digits are taken at the fixed place kDigitAt, which must
// be where the echo of these records ends.
int TarvispIsp::OneByte(HANDLE handle, Cmd cmd, unsigned char digits[2]) {
  std::array<unsigned char, kLargestReplyBuffer> reply{};
  Reply r = Command(handle, cmd, {}, reply.data(), Spec(cmd).buffer);
  if (!r.judgedOk) return 0;
  digits[0] = reply[kDigitAt];
  digits[1] = reply[kDigitAt + 1];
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

// Returns string literals, which the caller must not free. Without a default case, compilers can
// warn when a new outcome has no words; the "?" serves values outside the enum.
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
