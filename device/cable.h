// SPDX-License-Identifier: GPL-3.0-or-later
// Programming cables wired otherwise than the usual one (DTR drives RESET, RTS selects the boot
// loader, both active high).
//
//   com.OpenDevice("/dev/ttyUSB0", 19200, CableWiring{.swap = true});  // DTR calls reach RTS
//
// The driver keeps speaking of DTR and RTS as the usual cable has them; the wrapped line moves the
// wires this cable really uses.
#pragma once

#include <memory>

#include "device/line.h"

namespace tarvisp {

struct CableWiring {
  bool swap = false;       // RESET on RTS, boot select on DTR
  bool invertDtr = false;  // the port's DTR pin is inverted on its way to the board
  bool invertRts = false;  // the port's RTS pin likewise

  bool Usual() const { return !swap && !invertDtr && !invertRts; }
  bool operator==(const CableWiring&) const = default;
};

// A line that passes everything through to `inner`, moving the modem lines as `wiring` says.
std::unique_ptr<Line> WrapCable(std::unique_ptr<Line> inner, const CableWiring& wiring);

}  // namespace tarvisp
