// SPDX-License-Identifier: GPL-3.0-or-later
// A serial port on a network serial server (ser2net or a commercial one) as a Line, through
// libgensio, the stream library ser2net itself is built on:
//
//   rfc2217://HOST:PORT   Telnet with the RFC 2217 COM port option: the rate, 8N1 without flow
//                         control, DTR and RTS reach the remote port; opening purges its buffers.
//   socket://HOST:PORT    raw TCP: the bytes only. Modem-line changes fail, as on a pty.
//
// HOST is a name, an IPv4 address or a bracketed IPv6 address ([::1]). The line owns a thread that
// runs gensio's event handling; its callbacks wake a caller that waits on the real clock, and on
// any other clock the caller's waits go through the line's Clock in short slices.
// A modem-line change the server does not acknowledge within kModemAckBound (ser2net serving a
// pseudo-terminal never does) fails, and so does every later one on that line at once: the
// connect goes on without them. A connection lost at any point makes Alive() false and every
// read and write fail straight away, and WhyLost tells why.
//
// gensio wakes its thread with SIGUSR1; the first open installs an empty handler for it unless
// the process has one of its own.
#pragma once

#include <memory>
#include <string>

#include "device/clock.h"
#include "device/line.h"
#include "device/polled_line.h"

namespace tarvisp {

// How long the connect (name lookup, TCP and Telnet negotiation) may take.
inline constexpr Micros kNetConnectBound = 10'000'000;
// How long the server may take to acknowledge the rate and frame settings.
inline constexpr Micros kNetSettingsAckBound = 3'000'000;
// What a network port adds to every bound on a reply: a server behind Wi-Fi or a VPN has round
// trips of hundreds of milliseconds and stalls of a second or more.
inline constexpr Micros kNetLatencyAllowance = 2'000'000;
// How long the server may take to acknowledge a modem-line change: a late acknowledgement would
// leave the port without modem lines for the rest of the session, so a stall must not cause one.
inline constexpr Micros kModemAckBound = kNetLatencyAllowance;

class NetLine final : public PolledLine {
 public:
  // Connects to the server `name` names (IsNetworkPort). nullptr when the name is malformed
  // (OpenError::kNoSuchDevice), the name does not resolve, nobody listens or the connect outlasts
  // kNetConnectBound (kUnreachable), the server closes the connection (kClosedByServer, with
  // what it sent), or an RFC 2217 server does not take the frame (kSettingsRefused) or does not
  // answer over RFC 2217 at all (kNoRfc2217Answer); then *why and *detail (either may be null)
  // say so.
  static std::unique_ptr<NetLine> Open(const std::string& name, Clock& clock,
                                       OpenError* why = nullptr, std::string* detail = nullptr);
  // Closes the connection and stops the line's thread.
  ~NetLine() override;
  NetLine(const NetLine&) = delete;
  NetLine& operator=(const NetLine&) = delete;

  // Rate and frame go to an RFC 2217 server, which must acknowledge them; raw TCP takes any rate.
  // Either way the rate paces Write.
  bool Configure(unsigned baud) override;
  // Returns once the bytes have left the remote port at the configured rate, as far as can be
  // known: neither form reports the remote transmit queue.
  bool Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Waiting() override;
  std::size_t Take(std::span<std::uint8_t> buf) override;
  bool Alive() override;
  // kClosedByServer, with what the server sent when it closed before the host sent anything (a
  // refusal, not the chip's reply); else kUnreachable with gensio's words.
  bool WhyLost(OpenError& why, std::string& detail) override;
  bool SetDtr(bool high) override;
  bool SetRts(bool high) override;
  // Drops what has arrived and, over RFC 2217, purges both buffers of the remote port.
  void DiscardInput() override;
  Micros LatencyAllowance() const override { return kNetLatencyAllowance; }

 protected:
  void AwaitMore(std::size_t waiting, std::size_t count, Micros bound) override;

 private:
  struct Connection;
  NetLine(std::unique_ptr<Connection> connection, Clock& clock);
  bool Modem(int request, bool high);

  std::unique_ptr<Connection> c_;
  Micros txFree_ = 0;  // when the last character written has left the remote port
};

}  // namespace tarvisp
