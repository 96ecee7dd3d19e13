// SPDX-License-Identifier: GPL-3.0-or-later
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "device/tty_rate.h"

// <sys/ioctl.h> would bring <termios.h>'s types along; ioctl itself is all this file needs.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace tarvisp::tty {

bool SetAnyRate(int fd, unsigned baud) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

std::optional<unsigned> RateOf(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
  return t.c_ospeed;
}

std::optional<unsigned> OtherRateOf(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0 || (t.c_cflag & CBAUD) != BOTHER) return std::nullopt;
  return t.c_ospeed;
}

}  // namespace tarvisp::tty
