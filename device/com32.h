// Com32: the serial link, with the semantics of the original Win32 class on POSIX termios.
//
// Usage: HANDLE h = com.Open(2, 19200); com.Write(h, n, buf); com.Read(h, &got, want, buf, cap);
// com.Close(h). The object keeps nothing of a port: a handle opened through one Com32 is used
// freely through another (the window's and the driver's). Handles 0 and -1 mean "no port"; every
// operation refuses them as the original does.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "device/clock.h"
#include "device/line.h"

namespace tarvisp {

using HANDLE = std::intptr_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// COM1..COM4 -> device. A device is a tty path or a registered line name such as "sim".
struct PortTable {
  std::array<std::string, 4> devices{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
};

class Com32 {
 public:
  explicit Com32(Clock& clock = RealClock::Instance());
  virtual ~Com32();

  // Port 1..4 through the process-wide port table; baud one of the eleven accepted rates.
  // -1: bad port or rate, or the device cannot be opened (absent, in use); 0: time-outs not set.
  HANDLE Open(int port, unsigned int baud);
  // The same on a device named directly (the command line takes a path).
  HANDLE OpenDevice(const std::string& device, unsigned int baud);
  int Close(HANDLE handle);
  int Write(HANDLE handle, int count, const unsigned char* buffer);
  // Pauses 40 ms first, always. Then: nothing waiting -> *read = 0; more waiting than asked ->
  // all of it (up to `capacity`); otherwise waits for exactly `requested`. Never stores more than
  // `capacity` bytes.
  int Read(HANDLE handle, std::uint32_t* read, std::uint32_t requested, unsigned char* buffer,
           std::uint32_t capacity);
  int SetRts(HANDLE handle);
  int ClearRts(HANDLE handle);
  int SetDtr(HANDLE handle);
  int ClearDtr(HANDLE handle);

  Clock& clock() const { return *clock_; }

  static PortTable& Ports();            // the process-wide port table
  static Line* LineOf(HANDLE handle);   // the line behind an open handle, nullptr otherwise

 private:
  Clock* clock_;
};

}  // namespace tarvisp
