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
// Every command is one exchange: the record text is written, the wait policy's pause (if any)
// passes, and the echo and answer are read into a buffer of the command's own size. The records
// and their replies' sizes are one table (device/isp_commands.h); each wait mode has its reader
// (device/isp_readers.h). The driver keeps no port state; every command takes the open port's
// handle first. Results are 1 for success, 0 for failure. A command whose write or read failed, or
// whose answer (the characters after the echo) holds the loader's 'X' (checksum error) or 'R'
// (refused by a security bit), never reports success. Either wait mode, a command succeeds exactly
// when LastResult() is kOk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "device/clock.h"
#include "device/com32.h"

namespace tarvisp {

namespace detail {
enum class IspCommand : int;
struct IspExchange;
struct IspReply;
class ReplyReader;
}  // namespace detail

// How the driver waits for the chip's replies.
enum class WaitMode {
  // The described way's: the fixed pauses below, then a read of the command table's count after
  // the read pause of Com32 (40 ms).
  kFixedPauses,
  // The fast way's: no pauses. Each reply is read exactly until it is whole (the echo and the
  // answer up to its line end; a dump until its last line), within the bounds of WaitPolicy. The
  // chip receives the same characters as in kFixedPauses.
  kReplyDriven,
};

// The waits of the protocol other than the read pause of Com32. The defaults are the described
// fixed pauses; a caller that waits on replies instead chooses kReplyDriven.
struct WaitPolicy {
  std::uint32_t modemStepMs = 800;   // between modem-line changes of BootMode and RunMode
  std::uint32_t dataPauseMs = 2;     // after a data record is written, before its reply is read
  std::uint32_t dumpPauseMs = 2000;  // after a display request, so that the whole dump is in
  WaitMode mode = WaitMode::kFixedPauses;
  // kReplyDriven. A network port adds its latency allowance to each bound.
  // A chip that does not echo the sync 'U' is not there (no board, no boot loader): thousands of
  // character times, and more than a busy machine delays a local port's first byte.
  std::uint32_t silentMs = 2000;
  // Once the chip has answered, a reply may pause this long (before its echo, between characters,
  // or while the chip programs or blank-checks before it answers). A loaded machine, or a serial
  // server behind Wi-Fi or a VPN, stalls a line for a second or more; 5 s is far beyond that, and a
  // chip that dies in the middle of a reply is still reported within 10 s.
  std::uint32_t pauseMs = 5000;
  // The erases: silent between echo and answer until the flash is erased (a few seconds at most
  // on flash of this family).
  std::uint32_t eraseMs = 8000;
  // A try whose failure costs only time (the connect's short reset, which falls back to the long
  // one): silence before the sync's echo gets a quarter of a network port's allowance.
  bool brief = false;

  // The window's way: the fixed pauses above.
  static WaitPolicy FixedPauses();
  // Waiting on the chip's replies; `modemStepMs` between the connect's modem-line changes.
  static WaitPolicy ReplyDriven(std::uint32_t modemStepMs = 800);
};

// How the last command's exchange went, judged from its whole reply; a command succeeds exactly
// when its outcome is kOk, in either wait mode.
enum class IspOutcome {
  kOk,
  kNotWritten,     // no port, or the line refused the record
  kSilent,         // nothing came back
  kCutShort,       // the reply stopped before its end, or the line vanished meanwhile
  kGarbled,        // the echo is not what was sent, or the answer is not one the loader gives
  kChecksumError,  // the loader answered X
  kRefused,        // the loader answered R: a security bit forbids it
  kNotBlank,       // a blank check found a byte other than FF (see IspResult::firstNotBlank)
};
struct IspResult {
  IspOutcome outcome = IspOutcome::kOk;
  std::uint16_t firstNotBlank = 0;  // kNotBlank: the address the loader named
};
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
// A few words for people: "no answer from the chip", "refused by a security bit (answer R)".
const char* Describe(IspOutcome outcome);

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
  void SetWaitPolicy(const WaitPolicy& policy);
  // The outcome of the last command that exchanged a record (not of BootMode or RunMode).
  const IspResult& LastResult() const { return m_last; }
  const IspTiming& LastTiming() const { return m_timing; }

 private:
  using Cmd = detail::IspCommand;
  using Exchange = detail::IspExchange;
  using Reply = detail::IspReply;

  // The one transaction primitive: write `text`, pause as `how` says, read the reply.
  Reply Transact(HANDLE handle, std::span<const std::uint8_t> text, const Exchange& how,
                 unsigned char* reply, std::uint32_t capacity);
  // Builds the record of `cmd` from the command table, with `args` in its argument bytes, and
  // runs it through Transact.
  Reply Command(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args, unsigned char* reply,
                std::uint32_t capacity);
  // Sets m_last from the reply; true when the outcome is kOk.
  bool Judge(const Reply& reply, std::span<const std::uint8_t> text, const Exchange& how,
             const unsigned char* buffer);
  // A command judged by its whole reply, read into a buffer of the command table's capacity.
  int Simple(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> args = {});
  // The same for a command whose text is given, not built: the sync, a data record.
  int Given(HANDLE handle, Cmd cmd, std::span<const std::uint8_t> text);
  // A one-byte read: 1 and its two digits, as they came, once the whole answer is good.
  int OneByte(HANDLE handle, Cmd cmd, unsigned char digits[2]);

  Com32 m_com;
  WaitPolicy m_wait;
  std::unique_ptr<detail::ReplyReader> m_reader;
  IspResult m_last;
  IspTiming m_timing;
};

}  // namespace tarvisp
