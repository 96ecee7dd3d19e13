// SPDX-License-Identifier: GPL-3.0-or-later
// The system's serial ports: the one part of the device layer that differs between platforms.
// Each platform implements everything below in one file that CMake chooses (serial_posix.cpp on
// termios, serial_win32.cpp on Win32 COM ports); a new platform adds one file and one branch in
// device/CMakeLists.txt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/clock.h"
#include "device/line.h"

namespace tarvisp {

// Opens the serial port at `path`, locked against every other open, without making it a
// controlling terminal, on a system handle that is never stdin, stdout or stderr. Its settings
// are restored when the line is destroyed. On failure returns nullptr, sets *why and, for
// OpenError::kOther, *detail to the system's words (either may be null).
std::unique_ptr<Line> OpenSystemLine(const std::string& path, Clock& clock, OpenError* why,
                                     std::string* detail);

// The device of port COM`number` when no port table says otherwise: /dev/ttyS0 for COM1 on
// POSIX, COM1 itself on Windows.
std::string SystemPortName(int number);

// The name under which the open-once rule knows the port at `path` (links resolved).
std::string SystemDeviceIdentity(const std::string& path);

// Whether the ports at `a` and `b` are one device, however each is spelt (one device node, or one
// file, where the system can tell; else one identity).
bool SystemSameDevice(const std::string& a, const std::string& b);

// The kernel's name of the serial port at `path` ("ttyUSB0") and the driver the system names for
// it under `sysfs` ("ftdi_sio", from /sys/class/tty/ttyUSB0/device/driver). Both empty for a path
// that is no device node; the driver empty where the system does not say (always on Windows).
struct SystemPortInfo {
  std::string name;
  std::string driver;
};
SystemPortInfo SystemPortOf(const std::string& path, const std::string& sysfs = "/sys");

// A handle value no system line can have while it is reserved: Com32's handle for a line that
// has no system handle of its own. -1 when none is left.
std::intptr_t ReserveHandle();
void ReleaseHandle(std::intptr_t handle);

// When a signal ends the process (interrupt, termination, hang-up, quit, broken pipe, a file-size
// or CPU limit, an alarm: kEndingSignals), every open serial port gets back the settings it had
// when it was opened, as a normal close gives it, and the process then ends of that signal as it
// would have (an interrupt gives the shell status 130, a termination 143). Signals ignored when
// it is called stay ignored; SIGUSR1, gensio's wake signal, ends nothing. On Windows the same
// holds for the console's Ctrl-C, Ctrl-Break and close. Call it once, early.
void RestorePortsOnSignals();

}  // namespace tarvisp
