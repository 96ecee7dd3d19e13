// Programming cables wired otherwise than the usual one (DTR drives RESET, RTS selects the boot
// loader, both active high).
//
//   CableWiring w{.swap = true};
//   std::string name = WireCable("/dev/ttyUSB0", w);   // "cable:1"
//   com.OpenDevice(name, 19200);                         // the driver's DTR now reaches RTS
//
// The driver keeps speaking of DTR and RTS as the usual cable has them; the line behind the
// returned name moves the wires this cable really uses.
#pragma once

#include <memory>
#include <string>

#include "device/clock.h"
#include "device/line.h"

namespace tarvisp::cli {

struct CableWiring {
  bool swap = false;       // RESET on RTS, boot select on DTR
  bool invertDtr = false;  // the port's DTR pin is inverted on its way to the board
  bool invertRts = false;  // the port's RTS pin likewise

  bool Usual() const { return !swap && !invertDtr && !invertRts; }
};

// A line that passes everything through to `inner`, moving the modem lines as `wiring` says.
std::unique_ptr<Line> WrapCable(std::unique_ptr<Line> inner, const CableWiring& wiring);

// Opens `device` as Com32 would (a registered line such as "sim", or a tty path).
std::unique_ptr<Line> OpenPlainLine(const std::string& device, Clock& clock);

// A device name that opens `device` through a cable of `wiring`; `device` itself when the wiring
// is the usual one. Names stay valid for the life of the process.
std::string WireCable(const std::string& device, const CableWiring& wiring);

}  // namespace tarvisp::cli
