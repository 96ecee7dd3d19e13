// SPDX-License-Identifier: GPL-3.0-or-later
// A host end that may take the chip's cable from the pseudo-terminal (tarvisp-sim's RFC 2217
// port). The chip takes one host end at a time: while a client holds it, the pty's characters
// are dropped and the chip's go to the client; when the client leaves, the pty has it again.
//
// Every call comes from the one thread that drives the chip (PtyServer::Serve), once a turn:
//
//   const Micros now = end.Pump(chip);          // what arrived, applied at its own times
//   chip.AdvanceTo(now);
//   if (end.Holds()) end.Deliver(chip);         // the chip's characters to the client
//   ... wait for WakeFd(), the pty, or chip.NextEvent() ...
#pragma once

#include "device/clock.h"
#include "sim/chip.h"

namespace tarvisp::sim {

class HostEnd {
 public:
  virtual ~HostEnd() = default;
  // Readable when something arrived for Pump; Pump empties it.
  virtual int WakeFd() const = 0;
  // Applies to the chip what the client did up to now (a client connecting attaches the chip,
  // one leaving detaches it, modem lines and rate at the times they arrived, characters paced
  // at the host's rate) and returns that now, on the host end's clock (the driver's too).
  // Nothing that arrives later is stamped earlier.
  virtual Micros Pump(Chip& chip) = 0;
  // A client holds the chip's cable.
  virtual bool Holds() const = 0;
  // Sends the client the characters that have arrived at the host end, as many as it has room
  // for; the rest wait in the chip's host queue.
  virtual void Deliver(Chip& chip) = 0;
};

}  // namespace tarvisp::sim
