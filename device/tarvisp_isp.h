// SPDX-License-Identifier: GPL-3.0-or-later
// TarvispIsp: the boot-loader protocol of the Tarvisp over a Com32 port.
//
// Usage, as the window's connect procedure does it:
//   TarvispIsp isp;                 // or TarvispIsp isp(virtualClock) in tests
//   HANDLE h = com.Open(1, 19200);
//   isp.BootMode(h);                // reset into the boot loader (modem lines, 2.4 s)
//   if (!isp.AutoBaud(h) || !isp.SpecifyOscilator(h, 18)) -> "Connect Fail"
//   isp.EraseBlock0(h); isp.ProgramData(h, record, size); ...; isp.RunMode(h);
//
// The session (ops/session.h) sets how the driver waits, by its way: the described way's fixed
// pauses, or the fast way's waits on the replies:
//   isp.SetWaitPolicy(WaitPolicy::FixedPauses());    // or WaitPolicy::ReplyDriven()
//   if (!isp.BlankCheckRange(h, 0x0400, 0x07FF) &&
//       isp.LastResult().outcome == IspOutcome::kNotBlank) -> isp.LastResult().firstNotBlank
//
// Every command is one exchange: what is queued on the line is dropped, the record text is
// written, the wait policy's pause (if any) passes, and the echo and answer are read into a buffer
// of the command's own size. The records and their replies' sizes are one table
// (device/isp_commands.h); each wait mode has its reader (device/isp_readers.h); both readers and
// the judge read a reply one way (device/isp_answers.h). The driver keeps no port state; every
// command takes the open port's handle first. Results are 1 for success, 0 for failure. Only the
// family's word for success is success: a failed write or read, a damaged echo, an X, a refusal
// (R, P, L) or any other answer never is. Either wait mode, a command succeeds exactly when
// LastResult() is kOk. In the fast way a reply the line spoiled is asked for again
// (WaitPolicy::resends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "device/clock.h"
#include "device/com32.h"
#include "device/wait_policy.h"

namespace tarvisp {

namespace detail {
enum class IspCommand : int;
struct IspExchange;
struct IspReply;
class ReplyReader;
}  // namespace detail

// How the last command's exchange went, judged from its whole reply; a command succeeds exactly
// when its outcome is kOk, in either wait mode.
enum class IspOutcome {
  kOk,
  kNotWritten,     // no port, or the line refused the record
  kSilent,         // nothing came back
  kCutShort,       // the reply stopped before its end, or the line vanished meanwhile
  kGarbled,        // the echo is not what was sent, or characters follow the answer's line
  kChecksumError,  // the loader answered X
  kRefused,        // the loader answered R, P or L: a security bit forbids it
  kNotBlank,       // a blank check answered four digits (see IspResult::firstNotBlank)
  kUnexpected,     // a whole answer line that is none of the family's words
};
struct IspResult {
  IspOutcome outcome = IspOutcome::kOk;
  std::uint16_t firstNotBlank = 0;  // kNotBlank: the four digits the loader answered
  char answer = 0;                  // kRefused, kChecksumError: the letter
  bool reads = false;               // the command reads the chip (a dump, a blank check, a byte)
  std::string received;             // what came back, for words (at most kReceivedKept bytes)
  bool echoOnly = false;            // kCutShort: the whole echo came, and nothing after it
  // kRefused: what the security bit forbids, by the letter ('P' writing, 'L' reading) or, for
  // 'R', by the command.
  bool ForbidsReading() const { return answer == 'L' || (answer != 'P' && reads); }
};
inline constexpr std::size_t kReceivedKept = 64;
// The last exchange on the driver's clock: when the record's write began and returned, when its
// reply was whole (the answer's last character taken), and the characters each way beyond the
// echo. The round trip the probe measures.
struct IspTiming {
  Micros began = 0;
  Micros written = 0;  // a pty's or a USB adapter's write may return before the line sent it all
  Micros answered = 0;
  std::uint32_t sentChars = 0;
  std::uint32_t answerChars = 0;
};
// A few words for people: "no answer from the chip", "the chip refuses: ...".
const char* Describe(IspOutcome outcome);
// The same with what came back: the characters of an unexpected answer or a garbled echo, and for
// a refusal what the bit forbids and what clears it; `fullErase` names the front end's way to a
// full chip erase ("erase chip").
std::string Describe(const IspResult& result, std::string_view fullErase = "erase chip");
// The refusal's words: %1 the letter the chip answered, %2 the front end's full chip erase.
inline constexpr const char* kWritingRefusedWords =
    "the chip refuses: a security bit forbids writing (it answered %1); only a full chip erase "
    "(%2) clears the security bits";
inline constexpr const char* kReadingRefusedWords =
    "the chip refuses: a security bit forbids reading (it answered %1); only a full chip erase "
    "(%2) clears the security bits";

class TarvispIsp {
 public:
  explicit TarvispIsp(Clock& clock = RealClock::Instance());
  virtual ~TarvispIsp();
  TarvispIsp(const TarvispIsp&) = delete;
  TarvispIsp& operator=(const TarvispIsp&) = delete;

  // Record encoding. CheckSum stores at buffer[cnt] the two's complement of the sum of
  // buffer[1..cnt-1]; hextoa writes bufin[1..cnt-1] as upper-case hex pairs at bufout[1..2cnt-2]
  // (bufout[0] is the caller's ':'); aschex decodes one hex digit as chip::HexDigit does, either
  // case, any other character to some value 0..15.
  static int CheckSum(unsigned char* buffer, int cnt);
  static void hextoa(const unsigned char* bufin, unsigned char* bufout, int cnt);
  static unsigned char aschex(unsigned char asc);

  // Session control.
  int BootMode(HANDLE DriverHandle);
  int RunMode(HANDLE DriverHandle);
  int AutoBaud(HANDLE DriverHandle);
  int SpecifyOscilator(HANDLE DriverHandle, int osc);  // whole MHz; the low byte is sent
  int DirectLoadBaudRate(HANDLE DriverHandle);

  // Write commands.
  int EraseBlock0(HANDLE DriverHandle);
  int EraseBlock1(HANDLE DriverHandle);
  int EraseBlock2(HANDLE DriverHandle);
  int EraseBlock3(HANDLE DriverHandle);
  int EraseBlock4(HANDLE DriverHandle);
  int EraseBlock(HANDLE DriverHandle, int block);  // 0..4, as EraseBlock0..4; 0 for others
  int EraseBootVector(HANDLE DriverHandle);
  int ProgramVector(HANDLE DriverHandle);  // always FC
  int FullChipErase(HANDLE DriverHandle);
  int ProgramStatus(HANDLE DriverHandle, unsigned char status);
  int LockBit1(HANDLE DriverHandle);
  int LockBit2(HANDLE DriverHandle);
  int LockBit3(HANDLE DriverHandle);
  // One Intel HEX record's characters, colon to checksum, without line end; sent unchanged.
  // Records longer than chip::kMaxRecordText characters are refused: nothing is sent, 0.
  int ProgramData(HANDLE DriverHandle, const unsigned char* data, int size);

  // Read commands.
  // Requests the dump of start..end, waits the dump pause, and reads echo and dump into bufr
  // (at most `capacity` bytes). *textLength receives the number of bytes stored, for GetData.
  int DisplayData(HANDLE DriverHandle, unsigned char* bufr, unsigned short start,
                  unsigned short end, std::uint32_t capacity, std::uint32_t* textLength = nullptr);
  // Decodes the dump text bufin[0..textLength) of startadd..endadd into bufout, which holds
  // endadd - startadd + 1 bytes. 1 when the whole reply is the request's echo and exactly the
  // range's lines (see ParseDump); 0 otherwise, with bufout untouched.
  static int GetData(const unsigned char* bufin, unsigned char* bufout, unsigned int startadd,
                     unsigned int endadd, std::size_t textLength);
  // 1 for a blank block: the echo and the answer "." and its line end came back.
  int BlankCheck0(HANDLE DriverHandle);
  int BlankCheck1(HANDLE DriverHandle);
  int BlankCheck2(HANDLE DriverHandle);
  int BlankCheck3(HANDLE DriverHandle);
  int BlankCheck4(HANDLE DriverHandle);
  int BlankCheck(HANDLE DriverHandle, int block);  // 0..4, as BlankCheck0..4; 0 for others
  // Any range start..end (end not below start): 1 when all of it is FF. 0 otherwise; LastResult()
  // tells a range that is not blank (kNotBlank and the first such address) from a failure.
  int BlankCheckRange(HANDLE DriverHandle, unsigned short start, unsigned short end);
  // The one-byte reads: 1 and the output set only when the answer's two digits arrived.
  int ReadSecurityBits(HANDLE DriverHandle, unsigned char* lock);  // decoded byte
  int ReadStatusByte(HANDLE DriverHandle, unsigned char* status);  // two characters, undecoded
  int ReadBootVector(HANDLE DriverHandle, unsigned char* vec);     // two characters, undecoded
  // Send the identification requests. With fixed pauses no answer is read (it stays queued);
  // reply-driven, the answer is read and judged as a one-byte read's, so the line stays clean.
  int ReadManufactureId(HANDLE DriverHandle);
  int ReadDeviceId1(HANDLE DriverHandle);
  int ReadDeviceId2(HANDLE DriverHandle);

  Com32& com() { return m_com; }
  const WaitPolicy& waitPolicy() const { return m_wait; }
  void SetWaitPolicy(const WaitPolicy& policy) { m_wait = policy; }
  // Another policy for the exchanges of one scope (a connect's reset and sync); the driver's own
  // holds again when the scope ends, however it ends.
  class WaitScope {
   public:
    WaitScope(TarvispIsp& isp, const WaitPolicy& policy) : isp_(isp), own_(isp.m_wait) {
      isp_.m_wait = policy;
    }
    ~WaitScope() { isp_.m_wait = own_; }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

   private:
    TarvispIsp& isp_;
    WaitPolicy own_;
  };
  // Records sent again since the driver was made, because the line spoiled their replies.
  std::uint64_t Resends() const { return m_resends; }
  // How many tries of the last command the loader answered X (the others the line spoiled, or
  // the last went through).
  std::uint32_t ChecksumErrorsOfLast() const { return m_checksumErrors; }
  // Another loader may be on the line (a port opened): what was learned of its answers' blank
  // lines no longer holds.
  void ForgetAnswerTail() { m_tail = m_lastEnds = m_lateEnds = 0; }
  // The outcome of the last command that exchanged a record (not of BootMode or RunMode).
  const IspResult& LastResult() const { return m_last; }
  const IspTiming& LastTiming() const { return m_timing; }

 private:
  using Cmd = detail::IspCommand;
  using Exchange = detail::IspExchange;
  using Reply = detail::IspReply;

  // The one transaction primitive: drop what is queued, write `text`, pause as `how` says, read
  // the reply; in the fast way, again while the line spoils it, as the policy allows.
  Reply Transact(HANDLE handle, std::span<const std::uint8_t> text, const Exchange& how,
                 unsigned char* reply, std::uint32_t capacity);
  // One write and read; `briefEcho`: a silence before the echo ends it after WaitPolicy::echoMs.
  Reply ExchangeOnce(HANDLE handle, std::span<const std::uint8_t> text, const Exchange& how,
                     unsigned char* reply, std::uint32_t capacity, bool briefEcho);
  // Builds the record of `cmd` from the command table, with `args` in its argument bytes, and
  // runs it through Transact.
  Reply Command(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args, unsigned char* reply,
                std::uint32_t capacity);
  // Sets m_last and reply.reading from the reply; true when the outcome is kOk.
  bool Judge(Reply& reply, std::span<const std::uint8_t> text, const Exchange& how,
             const unsigned char* buffer);
  // The reply buffer's capacity for `cmd` in the present wait mode.
  std::uint32_t Capacity(Cmd cmd) const;
  // A command judged by its whole reply, read into a buffer of the command table's capacity.
  int Simple(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args = {});
  // The same for a command whose text is given, not built: the sync, a data record.
  int Given(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> text);
  // A one-byte read: 1 and its two digits, as they came, once the whole answer is good.
  int OneByte(HANDLE handle, Cmd cmd, unsigned char digits[2]);

  // The reader of the policy's mode for this exchange; both read m_wait as it is then.
  detail::ReplyReader& Reader() const;

  Com32 m_com;
  WaitPolicy m_wait;
  std::unique_ptr<detail::ReplyReader> m_fixedReader;
  std::unique_ptr<detail::ReplyReader> m_drivenReader;
  IspResult m_last;
  IspTiming m_timing;
  std::uint64_t m_resends = 0;
  std::uint32_t m_checksumErrors = 0;
  // The blank lines the loader sends after an answer, learned (see ReplyReader::ReadTail): the
  // line ends the last answer ended with, and those that came late after it.
  void LearnTail(std::size_t late);
  std::size_t m_tail = 0;
  std::size_t m_lastEnds = 0;
  std::size_t m_lateEnds = 0;
};

}  // namespace tarvisp
