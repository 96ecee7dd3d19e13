// SPDX-License-Identifier: GPL-3.0-or-later
// Serves a simulated chip on the master side of a pseudo-terminal, on the real clock.
//
//   auto pty = PtyServer::Open(&error);     // the slave's path is pty->path()
//   pty->Serve(chip, RealClock::Instance(), stopFd);   // until stopFd becomes readable
//
// A pseudo-terminal carries no modem lines, so the chip cannot be reset through it: its boot
// loader is started when the host's first character comes, so that the 'U' of a connect finds it
// waiting, and a 'U' between records syncs it again. The rate the host set on the slave (read
// back from the shared termios) is the rate its characters travel at.
//
// Given another host end (the RFC 2217 port), Serve drives the chip for both, one at a time:
// while that end holds the chip, what the pty's host sends is dropped and it receives nothing;
// once it lets go, the pty's next character starts the boot loader again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "device/clock.h"
#include "sim/chip.h"
#include "sim/host_end.h"

namespace tarvisp::sim {

class PtyServer {
 public:
  // A new pseudo-terminal, raw both ways (nothing translated: a CR stays a CR). nullptr and
  // `*error` set when the system has none to give.
  static std::unique_ptr<PtyServer> Open(std::string* error);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  const std::string& path() const { return path_; }

  // Runs the chip until `stopFd` is readable or the chip's cable dies (then the master is closed,
  // so the host sees the device vanish). Returns false on an unexpected system error, with
  // `*error` set. `other`, if given, runs on `clock` too.
  bool Serve(Chip& chip, Clock& clock, int stopFd, std::string* error, HostEnd* other = nullptr);
  // Called on every turn of Serve, and at least every half second meanwhile (the chip's state
  // file is written as its contents change).
  void SetEachTurn(std::function<void()> turn) { eachTurn_ = std::move(turn); }

 private:
  PtyServer(int master, int slave, std::string path)
      : master_(master), slave_(slave), path_(std::move(path)) {}
  unsigned HostBaud() const;

  int master_;
  int slave_;  // held open so that the pty survives between host sessions
  std::string path_;
  std::function<void()> eachTurn_;
};

}  // namespace tarvisp::sim
