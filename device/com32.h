// SPDX-License-Identifier: GPL-3.0-or-later
// Com32: the serial link, with the semantics of the original Win32 class on any line: the
// system's serial port (device/serial_line.h), a registered line such as the simulated chip, or a
// network port.
//
// Usage: HANDLE h = com.Open(2, 19200); com.Write(h, n, buf); com.Read(h, &got, want, buf, cap);
// com.Close(h). The object keeps nothing of a port: a handle opened through one Com32 is used
// freely through another (the window's and the driver's). Handles 0 and -1 mean "no port"; every
// operation refuses them as the original does. It keeps only why its last open failed.
//
// Handles index one process-wide table, so several threads may each drive their own port. A
// system port's handle is the system's own (a descriptor, never 0, 1 or 2); any other line gets a
// reserved one. A device may be open once at a time, through whatever cable: a second open fails
// with -1, also as root (a lock on the port, plus the table's own list of open devices).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "device/cable.h"
#include "device/clock.h"
#include "device/line.h"
#include "device/serial_line.h"

namespace tarvisp {

using HANDLE = std::intptr_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// COM1..COM4 -> device: a serial port's path, a registered line name such as "sim", or a network
// port. By default the system's ports of those numbers (/dev/ttyS0.. on POSIX, COM1.. on Windows).
// Set it up before ports are opened from several threads.
struct PortTable {
  std::array<std::string, 4> devices{SystemPortName(1), SystemPortName(2), SystemPortName(3),
                                     SystemPortName(4)};
};

// The only baud rates a port opens at.
inline constexpr std::array<unsigned int, 11> kBaudRates{110,  300,   600,   1200,  2400,  4800,
                                                         9600, 19200, 38400, 57600, 115200};

// Every read pauses this long first, so that a reply has time to arrive.
inline constexpr std::uint32_t kReadPauseMs = 40;

// How long a read that has begun (some bytes waiting, fewer than asked) waits for the rest before
// it gives up and returns 0. The slowest command is a full chip erase: the loader echoes the
// record at once but answers only when the whole flash is erased, which on flash of this family
// takes up to a few seconds. Giving up too early would report a good erase as failed, so the bound
// is generous; it only costs time when a chip stops in the middle of an answer (a silent chip
// sends nothing, and a read of nothing returns after its pause).
inline constexpr Micros kBegunReadBound = 10'000'000;

// What a trace hook is told: every write, every read's stored bytes, every modem-line change,
// and what the driver answered when the open asked for low latency.
enum class TraceKind { kSent, kReceived, kDtr, kRts, kLowLatency, kNote };
struct TraceEvent {
  HANDLE handle;
  TraceKind kind;
  std::span<const std::uint8_t> bytes;  // kSent, kReceived
  bool high;                            // kDtr, kRts
  Micros at;                            // on the Com32's clock
  std::string_view text = {};           // kLowLatency: Describe(LowLatency); kNote: the note
};
using TraceHook = std::function<void(const TraceEvent&)>;

class Com32 {
 public:
  explicit Com32(Clock& clock = RealClock::Instance());
  virtual ~Com32();

  // Port 1..4 through the process-wide port table; baud one of kBaudRates.
  // -1: bad port or rate, or the device cannot be opened (absent, in use); 0: the line refused its
  // settings (the port is closed again). Opened raw 8N1 without flow control, DTR high, RTS low,
  // receive queue empty, the driver asked for low latency (see LowLatencyOf). LastOpenError()
  // tells why an open failed.
  HANDLE Open(int port, unsigned int baud, const CableWiring& wiring = {});
  // The same on a device named directly (the command line takes a path), through a cable of
  // `wiring`; *why (when given) as LastOpenError().
  HANDLE OpenDevice(const std::string& device, unsigned int baud, const CableWiring& wiring = {},
                    OpenError* why = nullptr);
  // The same for a line already opened, known by the name `device` for the open-once rule. The
  // line is destroyed when it cannot be taken (the name is open, a bad rate).
  HANDLE Adopt(std::unique_ptr<Line> line, const std::string& device, unsigned int baud,
               OpenError* why = nullptr);
  // Why the last open through this object failed; OpenError::kNone after one that succeeded.
  OpenError LastOpenError() const { return lastOpenError_; }
  // The same in words, with the system's own for OpenError::kOther; empty after a success.
  const std::string& LastOpenFailure() const { return lastOpenFailure_; }
  // 0 for 0, -1 or a handle that is not open; 1 after closing.
  int Close(HANDLE handle);
  // Returns once the last byte has left. 0 for an invalid handle or a line that refused the bytes
  // (vanished, or stalled for kWriteStallBound).
  int Write(HANDLE handle, int count, const unsigned char* buffer);
  // Pauses kReadPauseMs first, always. Then: nothing waiting -> *read = 0, returns 1; as many or
  // more waiting than asked -> takes all of it; otherwise waits for exactly `requested`, at most
  // the read bound, and returns 0 when they do not come or the line vanishes (what did come is
  // stored and counted). Never stores more than `capacity` bytes: the surplus of a read is taken
  // off the line and dropped, as the whole read would have been, so the next command starts clean;
  // *read counts the bytes stored. *read is 0 on an invalid handle.
  int Read(HANDLE handle, std::uint32_t* read, std::uint32_t requested, unsigned char* buffer,
           std::uint32_t capacity);
  // The same with another bound on the begun read than ReadBound() (an erase answers late).
  int Read(HANDLE handle, std::uint32_t* read, std::uint32_t requested, unsigned char* buffer,
           std::uint32_t capacity, Micros bound);
  // No pause: waits at most `timeout` for at least one byte, then takes what is waiting, up to
  // `capacity` (the rest stays queued). 1 unless the handle is invalid or the line vanished.
  // For callers that wait on the reply itself rather than on fixed pauses.
  int ReadMore(HANDLE handle, std::uint32_t* read, unsigned char* buffer, std::uint32_t capacity,
               Micros timeout);
  // No pause: waits until `want` bytes are waiting, the line has been silent for `silence` (no
  // new byte that long), or it vanished; then takes what is waiting, up to `capacity` (the rest
  // stays queued). 1 when `want` bytes came; 0 otherwise, with what did come stored and counted.
  // For callers that know how long the reply is and wait exactly for it.
  int ReadReply(HANDLE handle, std::uint32_t* read, std::uint32_t want, unsigned char* buffer,
                std::uint32_t capacity, Micros silence);
  // Throws away everything received and not yet taken: 1, or 0 for a handle that is not open.
  int DiscardInput(HANDLE handle);
  // The same, and then whatever the line still delivers, until nothing has come for `quiet` or
  // `bound` has passed in all (a line that keeps talking). Returns the bytes thrown away (those
  // the system's queue held at once may be more); *fellQuiet (may be null) is false when the
  // bound, not the quiet, ended it, or the handle is not open.
  std::size_t DiscardUntilQuiet(HANDLE handle, Micros quiet, Micros bound,
                                bool* fellQuiet = nullptr);
  // Throws away what the line delivers up to and including the first `wanted`, for at most
  // `bound` in all. True when `wanted` came; *thrown (may be null) counts what went before it.
  bool DiscardThrough(HANDLE handle, std::uint8_t wanted, Micros bound, std::size_t* thrown);
  // Why the line behind `handle` is gone, in the words of an open that failed for it ("the server
  // closed the connection: ..."); empty while it is up, or when the line cannot tell.
  std::string WhyLost(HANDLE handle) const;
  // What the line behind `handle` adds to every bound on a reply (0 for a local port).
  Micros LatencyAllowance(HANDLE handle) const;
  // Modem lines: always 1, failures ignored (pseudo-terminals have none).
  int SetRts(HANDLE handle);
  int ClearRts(HANDLE handle);
  int SetDtr(HANDLE handle);
  int ClearDtr(HANDLE handle);
  // Another rate on an open port, any the line accepts (not only kBaudRates); the modem lines
  // and what is waiting stay. 1, or 0 when the line refused it or the handle is not open.
  int SetBaud(HANDLE handle, unsigned int baud);

  // How the opens of this object leave DTR and RTS (as the usual cable names them).
  enum class LinesOnOpen {
    kResetHeld,  // the original's: DTR high (RESET held), RTS low
    kRunning,    // both low at once: a program that runs is not reset (a monitor's open)
  };
  void SetLinesOnOpen(LinesOnOpen lines) { linesOnOpen_ = lines; }

  Clock& clock() const { return *clock_; }
  // The bound on a begun read of this object; tests shorten it.
  void SetReadBound(Micros bound) { readBound_ = bound; }
  Micros ReadBound() const { return readBound_; }
  // Off by default; costs one test per operation when off.
  void SetTrace(TraceHook hook) { trace_ = std::move(hook); }
  // A word of the caller's in the trace, among the bytes ("sent again: ...").
  void Note(HANDLE handle, std::string_view text) const {
    Trace(handle, TraceKind::kNote, {}, false, text);
  }

  static bool AcceptedBaud(unsigned int baud);
  static PortTable& Ports();           // the process-wide port table
  static Line* LineOf(HANDLE handle);  // the line behind an open handle, nullptr otherwise
  // False when the open could not set the modem lines of the port behind `handle` (a
  // pseudo-terminal, socket://, a server that does not answer for them): no reset reaches the
  // board through it.
  static bool HasModemLines(HANDLE handle);
  // What the driver of the port behind `handle` answered when its open asked for low latency.
  static LowLatency LowLatencyOf(HANDLE handle);

 private:
  // Claims `identity` for this open; false when it is open or being opened.
  static bool Claim(const std::string& identity);
  static void Unclaim(const std::string& identity);
  // Configures a claimed line and enters it into the handle table.
  HANDLE Install(std::unique_ptr<Line> line, const std::string& identity, unsigned int baud,
                 OpenError* why);
  HANDLE Refuse(OpenError reason, const std::string& detail, OpenError* why,
                HANDLE result = INVALID_HANDLE_VALUE);
  int ModemLine(HANDLE handle, TraceKind kind, bool high);
  void Trace(HANDLE handle, TraceKind kind, std::span<const std::uint8_t> bytes, bool high,
             std::string_view text = {}) const;

  Clock* clock_;
  Micros readBound_ = kBegunReadBound;
  LinesOnOpen linesOnOpen_ = LinesOnOpen::kResetHeld;
  TraceHook trace_;
  OpenError lastOpenError_ = OpenError::kNone;
  std::string lastOpenFailure_;
};

}  // namespace tarvisp
