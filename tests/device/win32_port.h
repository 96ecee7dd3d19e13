// SPDX-License-Identifier: GPL-3.0-or-later
// A look at a COM port from outside Com32, in the Win32 terms the port's driver keeps. Kept apart
// from Com32's headers, whose HANDLE and INVALID_HANDLE_VALUE <windows.h> also defines.
#pragma once

#include <cstdint>
#include <string>

namespace tarvisp::testing {

struct CommSettings {
  unsigned long baud = 0;
  int byteSize = 0;
  bool parity = false;       // a parity bit or parity checks
  bool twoStopBits = false;  // more than one stop bit
  bool flowControl = false;  // CTS, DSR, XON/XOFF, DTR or RTS handshakes
};

// The settings of the port behind a Com32 handle (the system's own handle); false when the
// system refuses them.
bool ReadSettings(std::intptr_t handle, CommSettings* settings);
// Opens `port` outside Com32, sets its baud rate and closes it again: the state a port is left
// in by another program. False when the port cannot be opened or refuses the rate.
bool LeavePortAt(const std::string& port, unsigned long baud);
// The baud rate `port` has when nothing holds it open; 0 when it cannot be opened.
unsigned long PortBaud(const std::string& port);

// Runs this test program again, on a console of its own, with only the tests of `filter` and
// with `port` in TARVISP_CTRL_C_PORT, and waits at most 20 s for it to end. True when it ended;
// *opened tells whether it called SignalOpened() first.
bool RunChild(const std::string& filter, const std::string& port, bool* opened);
// In such a child: the port is open.
void SignalOpened();
// Ctrl-C on this program's console, as a user at its keyboard gives it.
bool PressCtrlC();

}  // namespace tarvisp::testing
