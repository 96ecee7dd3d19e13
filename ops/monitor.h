// SPDX-License-Identifier: GPL-3.0-or-later
// Watching the target's program after Run: what it prints, and what the user types to it. The
// rules tarvisp-cli's monitor and the window's terminal share.
//
//   ops::Session session(isp, ops::Way::kFast);
//   ... session.Run();                          // the port stays open, the program runs
//   ops::Monitor monitor(session);
//   ops::Result r = monitor.Start(9600);        // same port, no reopen: the target is not reset
//   // or, on a port not open yet (the window's terminal, `tarvisp-cli monitor` alone):
//   //   r = monitor.Open("/dev/ttyUSB0", 9600, wiring);   // lines straight into the run state
//   if (!r.ok()) -> r.openFailure says why (kCannotOpen at Stage::kMonitor)
//   monitor.Expect("hello");                    // optional: met across any split of the text
//   while (...) {
//     const ops::MonitorChunk c = monitor.Poll(20'000);  // waits at most 20 ms
//     show(c.bytes);                            // what arrived since the last Poll, as it came
//     if (c.expectationMet) ...                 // true once, in the chunk that completed it
//     if (c.lost) ... c.whyLost                 // the line went: nothing more will come
//     monitor.Send(typed);                      // to the target, at the monitor's rate
//   }
//   monitor.Stop();                             // gives the port back (see Stop)
//
// Start may also come before Run, on the port Run will use: the program's first characters then
// arrive at the monitor's rate, not at the loader's (tarvisp-cli's `run monitor` does so).
//
// The monitor never changes DTR or RTS once started: Start leaves them as Run left them (RESET
// released, boot select low), and Open opens with both there at once instead of the open's usual
// "RESET held". A tty's open on Linux still raises DTR for a moment by itself, which may restart
// a board whose reset follows DTR; nothing in software prevents that.
//
// One thread at a time: Poll, Send and Stop are called from the same thread (the port's line
// need not be safe for a reader and a writer at once). Poll(0) never waits, for a caller that
// polls from its event loop. Time is the session's clock: on a VirtualClock a Poll's wait passes
// in no real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "device/cable.h"
#include "device/clock.h"
#include "ops/session.h"

namespace tarvisp::ops {

// The rate a program's UART usually runs at after the loader's; the user may pick any rate the
// line accepts.
inline constexpr unsigned kDefaultMonitorBaud = 9600;
// The most one Poll takes off the line.
inline constexpr std::size_t kMonitorChunk = 4096;

// A text looked for in a stream that arrives in pieces of any size: "hel" then "lo" meets
// "hello". An empty text is met at once.
class Expectation {
 public:
  explicit Expectation(std::string text = {});
  // True once the text has arrived, in these bytes or before.
  bool Feed(std::span<const std::uint8_t> bytes);
  bool Feed(std::string_view bytes);
  bool Met() const { return met_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::string tail_;  // the longest end of what came that starts the text
  bool met_ = false;
};

// What one Poll saw.
struct MonitorChunk {
  std::string bytes;            // as they came, any value (a std::string holds them all)
  bool expectationMet = false;  // the expectation was completed by these bytes
  bool lost = false;            // the line went; nothing more will come
  std::string whyLost;          // in words when the line can tell ("the server closed ...")
};

class Monitor {
 public:
  // Works on the port `session` has open, or opens one through it (Open).
  explicit Monitor(Session& session);
  ~Monitor();  // Stop()
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // On the port the session holds open (after Run): switches it to `baud`, nothing else. The
  // modem lines and what is already waiting stay as they are. kCannotOpen at Stage::kMonitor
  // when no port is open, or when the line refuses the rate (openError kSettingsRefused,
  // "this port refuses N baud"; the port keeps its old rate).
  Result Start(unsigned baud = kDefaultMonitorBaud);
  // Opens `device` through the session at `baud`, with DTR and RTS at once in the run state of
  // `wiring` (RESET released, boot select low), and starts. kCannotOpen at Stage::kMonitor as
  // for any open; a rate the line refuses is kSettingsRefused, and the port is closed again.
  Result Open(const std::string& device, unsigned baud, const CableWiring& wiring = {});
  bool Running() const { return running_; }
  unsigned Baud() const { return baud_; }
  // When the monitor started, on the session's clock.
  Micros StartedAt() const { return startedAt_; }

  // Replaces the expectation; the bytes that came before it are not searched.
  void Expect(std::string text);
  bool ExpectationMet() const { return expectation_.Met(); }
  const std::string& Expected() const { return expectation_.Text(); }

  // Waits at most `timeout` for something to arrive, then takes what is waiting (up to
  // kMonitorChunk; the rest stays for the next Poll). Nothing when not running.
  MonitorChunk Poll(Micros timeout);
  // Sends `bytes` to the target; returns once they have left. False when not running or the
  // line refused them (gone, or stalled for kWriteStallBound).
  bool Send(std::span<const std::uint8_t> bytes);
  bool Send(std::string_view bytes);

  // Gives the port back: a port Start took goes back to the rate it had and stays open (the
  // session goes on with it); a port Open opened is closed. The modem lines are not touched.
  // Does nothing when not running.
  void Stop();

 private:
  Result Refused(OpenError why, const std::string& words) const;

  Session& session_;
  bool running_ = false;
  bool opened_ = false;       // Open opened the port: Stop closes it
  unsigned sessionBaud_ = 0;  // the rate the port had before Start
  unsigned baud_ = 0;
  Micros startedAt_ = 0;
  bool lost_ = false;
  Expectation expectation_;
};

}  // namespace tarvisp::ops
