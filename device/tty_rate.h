// SPDX-License-Identifier: GPL-3.0-or-later
// Any rate on a Linux tty, beyond those termios names (B9600 ...): termios2 with BOTHER, which
// Linux's <asm/termbits.h> declares. That header defines its own struct termios and clashes with
// <termios.h>, so these live in a file of their own (tty_rate_linux.cpp).
#pragma once

#include <optional>

namespace tarvisp::tty {

// Sets both directions of the tty open as `fd` to `baud` and leaves every other setting as it
// is. False when the driver refuses the call.
bool SetAnyRate(int fd, unsigned baud);
// The output rate the driver reports now; nothing when it cannot tell.
std::optional<unsigned> RateOf(int fd);
// The same, only when it is set through termios2 (BOTHER), which termios's own calls cannot give
// back; nothing otherwise.
std::optional<unsigned> OtherRateOf(int fd);

}  // namespace tarvisp::tty
