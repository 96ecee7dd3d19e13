// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated chip on an RFC 2217 port (Telnet with the COM port option), through gensio's
// accepter, on 127.0.0.1 only: unlike a pseudo-terminal, the port carries the modem lines, so
// the host resets the chip with DTR and selects its boot loader with RTS on the real clock.
//
//   auto net = Rfc2217Server::Open(0, RealClock::Instance(), &error);   // 0: any free port
//   std::cout << net->Url();                              // rfc2217://127.0.0.1:PORT
//   pty->Serve(chip, RealClock::Instance(), stopFd, &error, net.get());
//
// One client at a time: while one holds the chip, the port accepts no other; those that connect
// meanwhile wait in the listen queue and are served in turn. A client connecting attaches the
// chip as opening a tty does (DTR and RTS raised), at 9600 baud; one leaving detaches it as
// closing a tty does. The rate the client sets is the host's rate; DTR and RTS reach the chip at
// the time they arrive; the client's characters reach the chip at the host's rate, the chip's go
// back. The frame is always 8 data bits, no parity, 1 stop bit, no flow control: a request for
// another is answered with these. A purge drops what waits in either direction.
//
// gensio's callbacks run on a thread of the server's own; they hand everything to the thread
// that drives the chip through a queue (see HostEnd). gensio wakes its thread with SIGUSR1; Open
// installs an empty handler for it unless the process has one of its own.
#pragma once

#include <memory>
#include <string>

#include "sim/host_end.h"

namespace tarvisp::sim {

class Rfc2217Server final : public HostEnd {
 public:
  // Listens on 127.0.0.1:`port` (0: a free one the system picks); what arrives is stamped on
  // `clock`, which must be the one the chip is driven on. nullptr and `*error` set when it
  // cannot.
  static std::unique_ptr<Rfc2217Server> Open(unsigned port, Clock& clock, std::string* error);
  // Closes the client's connection, if any, and stops listening.
  ~Rfc2217Server() override;
  Rfc2217Server(const Rfc2217Server&) = delete;
  Rfc2217Server& operator=(const Rfc2217Server&) = delete;

  unsigned port() const { return port_; }
  // The port as the host names it: rfc2217://127.0.0.1:PORT.
  std::string Url() const;

  int WakeFd() const override;
  Micros Pump(Chip& chip) override;
  bool Holds() const override { return held_ != 0; }
  void Deliver(Chip& chip) override;

 private:
  struct Shared;
  explicit Rfc2217Server(std::unique_ptr<Shared> shared);

  std::unique_ptr<Shared> s_;
  unsigned port_ = 0;
  // The chip thread's own: the connection that holds the chip (0: none), where the client's
  // characters have reached on the line, and the pty's setting the client's connection replaces.
  unsigned long held_ = 0;
  Micros lastArrival_ = 0;
  bool resyncOnU_ = false;
};

}  // namespace tarvisp::sim
