// SPDX-License-Identifier: GPL-3.0-or-later
// A serial line as Com32 sees it: raw bytes both ways and the two modem lines the cable uses.
//
// Three kinds exist: the system's serial port (one back end per platform, device/serial_line.h),
// lines registered under a name prefix (the simulated chip "sim"), and network ports. KindOfLine
// tells them apart by the name, for OpenLine and everything else that asks. Every wait goes
// through the Clock the line was opened with, so a simulated line on a VirtualClock runs in no
// real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "device/clock.h"

namespace tarvisp {

// How long a write waits on a line that takes none of its bytes before it gives up.
inline constexpr Micros kWriteStallBound = 10'000'000;

// One character on the wire at `baud`: start bit, 8 data bits, stop bit.
constexpr Micros CharacterMicros(unsigned baud) {
  return baud == 0 ? 0 : (10'000'000 + baud / 2) / baud;
}

// What a line's driver answered when asked to hand over received bytes at once. A USB adapter
// holds them until 62 have gathered or its latency timer runs out (16 ms by default on FTDI
// chips), which every record's round trip would pay.
struct LowLatency {
  enum class Answer {
    kNotAsked,   // nothing to ask: no such driver (a network port, a chip without an adapter)
    kGranted,    // the flag was set and reads back set
    kAlreadyOn,  // it was set before we asked; nothing changed, nothing to give back
    kRefused,    // the driver refused the call (a pseudo-terminal, a driver without it)
    kIgnored,    // the call succeeded, yet the flag reads back clear
  };
  Answer answer = Answer::kNotAsked;
  std::string detail;  // the driver's own words: the system's error, the timer it now runs
};
// "asked the driver for low latency (ASYNC_LOW_LATENCY): granted"; empty for kNotAsked.
std::string Describe(const LowLatency& asked);

enum class OpenError;

class Line {
 public:
  virtual ~Line() = default;

  // Raw 8N1 at `baud`, no flow control of any kind. False when the line refuses the settings.
  virtual bool Configure(unsigned baud) = 0;
  // Hands every byte to the line and returns once the last one has left (transmit queue empty).
  // False when the line is gone.
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
  // Bytes received and waiting to be taken.
  virtual std::size_t Waiting() = 0;
  // Takes up to buf.size() waiting bytes without waiting; returns how many were taken.
  virtual std::size_t Take(std::span<std::uint8_t> buf) = 0;
  // Waits until at least `count` bytes are waiting, the line is gone, or `timeout` has passed on
  // the line's clock. Returns the number waiting then.
  virtual std::size_t WaitFor(std::size_t count, Micros timeout) = 0;
  // Waits until at least `count` bytes are waiting, the line is gone, or no new byte has come
  // for `silence` on the line's clock: each byte that arrives restarts the bound. Returns the
  // number waiting then. This one waits for one byte more at a time.
  virtual std::size_t WaitQuiet(std::size_t count, Micros silence);
  // False once the far end or the device has vanished; reads and writes then fail.
  virtual bool Alive() = 0;
  // Modem lines. Failures are reported but callers ignore them (pseudo-terminals have none).
  virtual bool SetDtr(bool high) = 0;
  virtual bool SetRts(bool high) = 0;
  // Throws away everything received and not yet taken.
  virtual void DiscardInput() = 0;
  // What the line adds to every bound on a reply: a network port's round trips and stalls.
  virtual Micros LatencyAllowance() const { return 0; }
  // Once Alive() is false: why the line went, as an open failing for it would say it (a network
  // port's server closed the connection, and the text it sent). False when the line cannot tell.
  virtual bool WhyLost(OpenError& /*why*/, std::string& /*detail*/) { return false; }
  // Asks the driver to hand over received bytes at once; Com32 asks once, right after opening.
  // Whatever it changes is given back when the line closes (and, for a system port, when a
  // signal ends the program). Never fails the open: a driver that says no costs only time.
  virtual LowLatency AskLowLatency() { return {}; }
  // The system's own handle of the device (a descriptor), which Com32 hands out as the port's
  // handle; -1 for a line that has none.
  virtual std::intptr_t SystemHandle() const { return -1; }
};

// A line that hands everything to the line it wraps; a wrapper overrides only what it changes.
// WaitQuiet stays Line's own, which waits through the wrapper's Waiting, WaitFor and Alive; a
// wrapper that leaves what arrives alone may hand it on too.
class ForwardingLine : public Line {
 public:
  explicit ForwardingLine(std::unique_ptr<Line> inner) : inner_(std::move(inner)) {}

  bool Configure(unsigned baud) override { return inner_->Configure(baud); }
  bool Write(std::span<const std::uint8_t> bytes) override { return inner_->Write(bytes); }
  std::size_t Waiting() override { return inner_->Waiting(); }
  std::size_t Take(std::span<std::uint8_t> buf) override { return inner_->Take(buf); }
  std::size_t WaitFor(std::size_t count, Micros timeout) override {
    return inner_->WaitFor(count, timeout);
  }
  bool Alive() override { return inner_->Alive(); }
  bool SetDtr(bool high) override { return inner_->SetDtr(high); }
  bool SetRts(bool high) override { return inner_->SetRts(high); }
  void DiscardInput() override { inner_->DiscardInput(); }
  Micros LatencyAllowance() const override { return inner_->LatencyAllowance(); }
  bool WhyLost(OpenError& why, std::string& detail) override {
    return inner_->WhyLost(why, detail);
  }
  LowLatency AskLowLatency() override { return inner_->AskLowLatency(); }
  std::intptr_t SystemHandle() const override { return inner_->SystemHandle(); }

 protected:
  Line& inner() { return *inner_; }

 private:
  std::unique_ptr<Line> inner_;
};

// Why a device did not open.
enum class OpenError {
  kNone,             // it opened
  kBadArgument,      // a port number other than 1 to 4, or a baud rate not accepted
  kNoSuchDevice,     // nothing of that name, or no hardware behind it
  kNotSerialPort,    // it exists but is no serial port (a file, /dev/null)
  kInUse,            // another program (or another board of this run) has it open
  kNoPermission,     // the user may not open it
  kSettingsRefused,  // it opened, but refused the line settings
  kUnreachable,      // a network port's server: the name does not resolve, or nobody answers
  kClosedByServer,   // a network port's server took the connection and closed it (a busy port)
  kNoRfc2217Answer,  // an rfc2217:// server took the connection and never answered over RFC 2217
  kNoNetworkPorts,   // a network port's name, in a build without them (the Windows cross build)
  kOther,            // anything else; the system's own words go with it
};
// The reason in words for a message after "cannot open DEVICE: ". For kNoPermission it names the
// usual fix.
const char* Describe(OpenError why);

// Opens the device `name` on `clock`; nullptr when it cannot be opened (absent, or in use).
using LineFactory = std::function<std::unique_ptr<Line>(const std::string& name, Clock& clock)>;

// Device names that equal `prefix`, or start with `prefix` followed by ':', open through `factory`
// instead of as a system port: RegisterLineFactory("sim", ...) serves "sim", "sim:1",
// "sim:board2". Registering the same prefix again replaces the factory.
void RegisterLineFactory(const std::string& prefix, LineFactory factory);
void UnregisterLineFactory(const std::string& prefix);
// A factory about to return nullptr may say why, on the thread that opens: OpenLine then fails
// with `why` and `detail` instead of kInUse and no words.
void RefuseRegisteredOpen(OpenError why, std::string detail);
// The factory that serves `name`, or an empty function when `name` is not a registered line.
LineFactory FindLineFactory(const std::string& name);
// The prefix the registry looks `name` up by: the part before its first ':'.
std::string LinePrefixOf(const std::string& name);

// True for the network forms "rfc2217://HOST:PORT" and "socket://HOST:PORT" (device/net_line.h),
// well formed or not: such a name never means a system port.
bool IsNetworkPort(const std::string& name);

// What a device name means, in this order: a registered line, a network port, else the system's
// serial port at that path.
enum class LineKind { kRegistered, kNetwork, kSystem };
LineKind KindOfLine(const std::string& name);

// False in a build without network ports (the Windows cross build), which refuses those names.
bool NetworkPortsBuiltIn();

// HOST and PORT of a network port's name.
struct NetworkAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  bool ipv6 = false;
  unsigned port = 0;     // 1 to 65535
  bool rfc2217 = false;  // rfc2217://; else socket://, raw TCP
};
// The address in a network port's name ("rfc2217://[::1]:2000"); nothing when the name is
// malformed, and then *why (may be null) says how: "the port number is missing", ...
std::optional<NetworkAddress> ParseNetworkPort(const std::string& name, std::string* why = nullptr);

// Opens `name`: a registered line, a network port, or else the system's serial port at that
// path. On failure returns nullptr and sets *why (a factory that gives nothing counts as kInUse)
// and, for kOther, *detail to the system's words. `why` and `detail` may be null.
std::unique_ptr<Line> OpenLine(const std::string& name, Clock& clock, OpenError* why = nullptr,
                               std::string* detail = nullptr);

// One name per device, so that "/dev/ttyS0" and a link to it count as the same port. A network
// port's is its server's HOST:PORT as written, either form, the host in lower case and the port
// as a number; no name is looked up.
std::string DeviceIdentity(const std::string& name);

// Whether two port names reach one device: for system ports, however each is spelt; for network
// ports, of either form, when the port numbers match and the hosts' addresses share one (every
// loopback address counts as one), or, when a host does not resolve, the hosts match but for
// case. Network names are looked up (getaddrinfo), which may wait on a name server.
bool SameDevice(const std::string& a, const std::string& b);

}  // namespace tarvisp
