// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/com32.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "device/serial_line.h"

namespace tarvisp {
namespace {

// Drives serial ports through integer handles that index one process-wide table guarded by a
// mutex. An open claims the device's identity, obtains a line, sets its modem lines and rate, and
// only then enters it in the table, where later calls can find it. Every transfer looks its line
// up under the lock and works on a shared copy outside it, so a close on one thread cannot destroy
// a line another is still using. The reads differ in how they wait: after a fixed pause, for the
// first byte, or until a length or a silence is reached. A Com32 object itself holds only its
// clock, settings, trace hook and last open failure.
struct OpenPort {
  std::shared_ptr<Line> line;
  std::string identity;         // as compared for a second open
  std::intptr_t reserved = -1;  // the handle reserved for a line without a system handle
  LowLatency lowLatency;        // what its driver answered at open
  bool modemLines = false;      // the open set both modem lines
};

// The process-wide handle table. Operations copy the line out under the lock and work on it
// outside, so a slow read on one port never holds up another.
struct PortRegistry {
  std::mutex mutex;
  std::map<HANDLE, OpenPort> ports;
  std::vector<std::string> opening;  // identities claimed by an open in progress
};

// Built on first use, which the language makes thread-safe, so it also works when called from
// another static's initialiser.
PortRegistry& Registry() {
  static PortRegistry registry;
  return registry;
}

// Filters only the two "no port" values; any other number that is not open is caught by the table
// lookup.
bool Valid(HANDLE handle) {
  return handle != 0 && handle != INVALID_HANDLE_VALUE;
}

// The returned copy shares ownership: after a Close elsewhere the line lives on until the last
// such copy is gone.
std::shared_ptr<Line> Find(HANDLE handle) {
  if (!Valid(handle)) return nullptr;
  PortRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  auto it = r.ports.find(handle);
  return it == r.ports.end() ? nullptr : it->second.line;
}

}  // namespace

Com32::Com32(Clock& clock) : clock_(&clock) {}
Com32::~Com32() = default;

bool Com32::AcceptedBaud(unsigned int baud) {
  return std::find(kBaudRates.begin(), kBaudRates.end(), baud) != kBaudRates.end();
}

PortTable& Com32::Ports() {
  static PortTable table;
  return table;
}

// The temporary shared pointer ends with this statement, so the table's own copy is what keeps the
// result alive. Use the pointer only while the handle stays open.
Line* Com32::LineOf(HANDLE handle) {
  return Find(handle).get();
}

// Answers from what was recorded at open; later failures of SetRts or SetDtr do not change it.
bool Com32::HasModemLines(HANDLE handle) {
  PortRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  auto it = r.ports.find(handle);
  return it != r.ports.end() && it->second.modemLines;
}

LowLatency Com32::LowLatencyOf(HANDLE handle) {
  PortRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  auto it = r.ports.find(handle);
  return it == r.ports.end() ? LowLatency{} : it->second.lowLatency;
}

HANDLE Com32::Open(int port, unsigned int baud, const CableWiring& wiring) {
  // Checked before the subtraction below, which turns port 1 into index 0 and port 4 into index 3.
  if (port < 1 || port > 4) return Refuse(OpenError::kBadArgument, "", nullptr);
  std::string device = Ports().devices[static_cast<std::size_t>(port - 1)];
  return OpenDevice(device, baud, wiring);
}

HANDLE Com32::OpenDevice(const std::string& device, unsigned int baud, const CableWiring& wiring,
                         OpenError* why) {
  // The argument checks come before the claim, so these refusals have nothing to release.
  if (!AcceptedBaud(baud)) return Refuse(OpenError::kBadArgument, "", why);
  if (device.empty()) return Refuse(OpenError::kNoSuchDevice, "", why);
  // Claimed first, so that two threads opening the same device cannot both succeed.
  const std::string identity = DeviceIdentity(device);
  if (!Claim(identity)) return Refuse(OpenError::kInUse, "", why);
  OpenError reason = OpenError::kNone;
  std::string detail;
  std::unique_ptr<Line> line = OpenLine(device, *clock_, &reason, &detail);
  if (!line) {
    // A claim left behind would make every later open of this device fail as in use.
    Unclaim(identity);
    return Refuse(reason, detail, why);
  }
  // Wrapped before Install, so that the first DTR and RTS settings already pass through the
  // cable's wiring.
  if (!wiring.Usual()) line = WrapCable(std::move(line), wiring);
  return Install(std::move(line), identity, baud, why);
}

HANDLE Com32::Adopt(std::unique_ptr<Line> line, const std::string& device, unsigned int baud,
                    OpenError* why) {
  if (!line || device.empty() || !AcceptedBaud(baud)) {
    return Refuse(OpenError::kBadArgument, "", why);
  }
  const std::string identity = DeviceIdentity(device);
  if (!Claim(identity)) return Refuse(OpenError::kInUse, "", why);
  return Install(std::move(line), identity, baud, why);
}

// Looks at both the opens in progress and the open ports, under one lock with the insertion, so of
// two simultaneous claims on one identity exactly one succeeds. Each success must end in Unclaim
// or in Install's move to the table.
bool Com32::Claim(const std::string& identity) {
  PortRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  bool busy = std::find(r.opening.begin(), r.opening.end(), identity) != r.opening.end();
  for (const auto& [h, p] : r.ports) busy = busy || p.identity == identity;
  if (!busy) r.opening.push_back(identity);
  return !busy;
}

// Call only for an identity that is claimed: the search result is erased without a check.
void Com32::Unclaim(const std::string& identity) {
  PortRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  r.opening.erase(std::find(r.opening.begin(), r.opening.end(), identity));
}

HANDLE Com32::Install(std::unique_ptr<Line> line, const std::string& identity, unsigned int baud,
                      OpenError* why) {
  std::intptr_t reserved = -1;
  HANDLE handle = line->SystemHandle();
  // The number is kept in `reserved` as well, because only a reserved one is given back later; for
  // a line with its own handle `reserved` stays -1.
  if (handle < 0) handle = reserved = ReserveHandle();
  if (handle < 0) {
    // The line is destroyed before the claim is lifted, so the next open of this device does not
    // meet one still held.
    line.reset();
    Unclaim(identity);
    return Refuse(OpenError::kOther, "no handle left for it", why);
  }
  // The original state of the lines: DTR high, RTS low. A tty raises both on open, so lower RTS
  // at once to keep the pulse the target sees short (and DTR too when the program must run on).
  const bool rtsSet = line->SetRts(false);
  const bool dtrSet = line->SetDtr(linesOnOpen_ == LinesOnOpen::kResetHeld);
  const bool modemLines = rtsSet && dtrSet;
  if (!line->Configure(baud)) {
    // A network server that closed the connection at once refused no setting: say what it did.
    OpenError lost = OpenError::kSettingsRefused;
    std::string detail;
    // A line still up, or one that cannot explain itself, counts as having refused its settings
    // and yields 0. One that is gone and gives a reason yields -1 with that reason. The reset to
    // kSettingsRefused matters because WhyLost receives `lost` by reference.
    if (line->Alive() || !line->WhyLost(lost, detail)) lost = OpenError::kSettingsRefused;
    // No caller could close a port whose handle is reported as 0.
    line.reset();
    ReleaseHandle(reserved);
    Unclaim(identity);
    return Refuse(lost, detail, why,
                  lost == OpenError::kSettingsRefused ? 0 : INVALID_HANDLE_VALUE);
  }
  LowLatency lowLatency = line->AskLowLatency();
  if (lowLatency.answer != LowLatency::Answer::kNotAsked) {
    // The port is not in the table yet, so a hook that uses this handle now finds no line behind
    // it.
    Trace(handle, TraceKind::kLowLatency, {}, false, Describe(lowLatency));
  }
  line->DiscardInput();

  PortRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  // The claim ends and the table entry begins under the same lock, leaving no moment at which
  // another open could see the device as free.
  r.opening.erase(std::find(r.opening.begin(), r.opening.end(), identity));
  r.ports[handle] =
      OpenPort{std::move(line), identity, reserved, std::move(lowLatency), modemLines};
  lastOpenError_ = OpenError::kNone;
  lastOpenFailure_.clear();
  if (why != nullptr) *why = OpenError::kNone;
  return handle;
}

HANDLE Com32::Refuse(OpenError reason, const std::string& detail, OpenError* why, HANDLE result) {
  lastOpenError_ = reason;
  lastOpenFailure_ = Describe(reason);
  if (!detail.empty()) lastOpenFailure_ += ": " + detail;
  if (why != nullptr) *why = reason;
  return result;
}

int Com32::Close(HANDLE handle) {
  if (!Valid(handle)) return 0;
  OpenPort port;
  {
    PortRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    auto it = r.ports.find(handle);
    if (it == r.ports.end()) return 0;
    // Moved out so that the line is destroyed after the lock is released; a slow close then holds
    // up no other port.
    port = std::move(it->second);
    r.ports.erase(it);
  }
  port.line.reset();  // a system port closes here unless another thread still reads it
  ReleaseHandle(port.reserved);
  return 1;
}

int Com32::Write(HANDLE handle, int count, const unsigned char* buffer) {
  std::shared_ptr<Line> line = Find(handle);
  // A negative count must be caught before the cast to size_t, which would make it huge. A null
  // buffer is accepted for zero bytes.
  if (!line || count < 0 || (count > 0 && buffer == nullptr)) return 0;
  std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(count));
  // Traced before the write, so bytes the line then refuses appear in the trace too.
  Trace(handle, TraceKind::kSent, bytes, false);
  return line->Write(bytes) ? 1 : 0;
}

int Com32::Read(HANDLE handle, std::uint32_t* read, std::uint32_t requested, unsigned char* buffer,
                std::uint32_t capacity) {
  return Read(handle, read, requested, buffer, capacity, readBound_);
}

int Com32::Read(HANDLE handle, std::uint32_t* read, std::uint32_t requested, unsigned char* buffer,
                std::uint32_t capacity, Micros bound) {
  // Comes before the handle check, so a read on an invalid handle takes the pause as well.
  clock_->Pause(kReadPauseMs);
  std::uint32_t ignored = 0;
  if (read == nullptr) read = &ignored;
  *read = 0;
  std::shared_ptr<Line> line = Find(handle);
  if (!line || (buffer == nullptr && capacity > 0) || !line->Alive()) return 0;

  std::size_t waiting = line->Waiting();
  if (waiting == 0) return 1;
  bool complete = true;
  // With enough waiting, all of it is wanted: 4 requested and 300 waiting gives 300. With a
  // capacity of 100, 100 are stored and 200 go to the sink below.
  std::size_t want = std::max<std::size_t>(requested, waiting);
  if (waiting < requested) {
    waiting = line->WaitFor(requested, bound);
    complete = waiting >= requested;
    // A begun read takes no more than was asked. For 10 requested, 7 arriving stores 7 and returns
    // 0, while 12 arriving takes 10 and leaves 2 queued.
    want = std::min<std::size_t>(waiting, requested);
  }

  std::size_t stored =
      line->Take(std::span<std::uint8_t>(buffer, std::min<std::size_t>(want, capacity)));
  // The surplus beyond the buffer leaves the line with this read.
  std::uint8_t sink[256];
  for (std::size_t dropped = stored; dropped < want;) {
    std::size_t n =
        line->Take(std::span<std::uint8_t>(sink, std::min(sizeof sink, want - dropped)));
    // Ends the loop when the line yields nothing more, since `dropped` would otherwise never reach
    // `want`.
    if (n == 0) break;
    dropped += n;
  }
  *read = static_cast<std::uint32_t>(stored);
  Trace(handle, TraceKind::kReceived, std::span<const std::uint8_t>(buffer, stored), false);
  return complete ? 1 : 0;
}

int Com32::ReadMore(HANDLE handle, std::uint32_t* read, unsigned char* buffer,
                    std::uint32_t capacity, Micros timeout) {
  std::uint32_t ignored = 0;
  if (read == nullptr) read = &ignored;
  *read = 0;
  std::shared_ptr<Line> line = Find(handle);
  if (!line || (buffer == nullptr && capacity > 0) || !line->Alive()) return 0;
  // Tells silence from loss: both leave *read at 0, but a line still up returns 1.
  if (line->WaitFor(1, timeout) == 0) return line->Alive() ? 1 : 0;
  std::size_t stored = line->Take(std::span<std::uint8_t>(buffer, capacity));
  *read = static_cast<std::uint32_t>(stored);
  Trace(handle, TraceKind::kReceived, std::span<const std::uint8_t>(buffer, stored), false);
  return 1;
}

int Com32::ReadReply(HANDLE handle, std::uint32_t* read, std::uint32_t want, unsigned char* buffer,
                     std::uint32_t capacity, Micros silence) {
  std::uint32_t ignored = 0;
  if (read == nullptr) read = &ignored;
  *read = 0;
  std::shared_ptr<Line> line = Find(handle);
  if (!line || (buffer == nullptr && capacity > 0)) return 0;
  const std::size_t waiting = line->WaitQuiet(want, silence);
  const std::size_t stored =
      waiting == 0
          ? 0
          : line->Take(std::span<std::uint8_t>(buffer, std::min<std::size_t>(waiting, capacity)));
  *read = static_cast<std::uint32_t>(stored);
  if (stored > 0)
    Trace(handle, TraceKind::kReceived, std::span<const std::uint8_t>(buffer, stored), false);
  return stored >= want ? 1 : 0;
}

int Com32::DiscardInput(HANDLE handle) {
  const std::shared_ptr<Line> line = Find(handle);
  if (!line) return 0;
  line->DiscardInput();
  return 1;
}

std::size_t Com32::DiscardUntilQuiet(HANDLE handle, Micros quiet, Micros bound, bool* fellQuiet) {
  bool ignored = false;
  if (fellQuiet == nullptr) fellQuiet = &ignored;
  *fellQuiet = false;
  const std::shared_ptr<Line> line = Find(handle);
  if (!line) return 0;
  // A negative bound counts as zero: what is queued is still discarded, then the loop returns at
  // once with *fellQuiet false.
  const Micros deadline = clock_->Now() + std::max<Micros>(bound, 0);
  std::size_t thrown = line->Waiting();
  line->DiscardInput();
  std::array<std::uint8_t, 256> scratch;
  for (;;) {
    const Micros left = deadline - clock_->Now();
    if (left <= 0 || !line->Alive()) return thrown;
    // Each pass waits for a fresh quiet period, cut to the time left. With a quiet of 50 ms and 20
    // ms left, 20 silent ms do not count as quiet, because `wait` differs from `quiet`.
    const Micros wait = std::min(quiet, left);
    if (line->WaitFor(1, wait) == 0) {
      *fellQuiet = wait == quiet && line->Alive();
      return thrown;
    }
    while (const std::size_t n = line->Take(scratch)) thrown += n;
  }
}

bool Com32::DiscardThrough(HANDLE handle, std::uint8_t wanted, Micros bound, std::size_t* thrown) {
  std::size_t ignored = 0;
  if (thrown == nullptr) thrown = &ignored;
  *thrown = 0;
  const std::shared_ptr<Line> line = Find(handle);
  if (!line) return false;
  const Micros deadline = clock_->Now() + std::max<Micros>(bound, 0);
  std::array<std::uint8_t, 1> one;
  for (;;) {
    const Micros left = deadline - clock_->Now();
    if (left <= 0 || !line->Alive()) return false;
    // Nothing came; the next pass decides from the deadline and the line's state whether to go on.
    if (line->WaitFor(1, left) == 0) continue;
    // One at a time: what follows `wanted` is the next reply's and stays queued.
    if (line->Take(one) == 0) continue;
    // The wanted byte is consumed but not counted: for "ab:c" and ':' the count is 2 and 'c' stays
    // queued.
    if (one[0] == wanted) return true;
    ++*thrown;
  }
}

std::string Com32::WhyLost(HANDLE handle) const {
  const std::shared_ptr<Line> line = Find(handle);
  OpenError why = OpenError::kNone;
  std::string detail;
  if (!line || line->Alive() || !line->WhyLost(why, detail)) return "";
  return std::string(Describe(why)) + (detail.empty() ? "" : ": " + detail);
}

Micros Com32::LatencyAllowance(HANDLE handle) const {
  const std::shared_ptr<Line> line = Find(handle);
  return line ? line->LatencyAllowance() : 0;
}

int Com32::ModemLine(HANDLE handle, TraceKind kind, bool high) {
  std::shared_ptr<Line> line = Find(handle);
  // Even an unknown handle reports 1, but nothing is traced for it.
  if (!line) return 1;
  Trace(handle, kind, {}, high);
  if (kind == TraceKind::kDtr) {
    line->SetDtr(high);
  } else {
    line->SetRts(high);
  }
  return 1;
}

int Com32::SetRts(HANDLE handle) {
  return ModemLine(handle, TraceKind::kRts, true);
}
int Com32::ClearRts(HANDLE handle) {
  return ModemLine(handle, TraceKind::kRts, false);
}
int Com32::SetDtr(HANDLE handle) {
  return ModemLine(handle, TraceKind::kDtr, true);
}
int Com32::ClearDtr(HANDLE handle) {
  return ModemLine(handle, TraceKind::kDtr, false);
}

int Com32::SetBaud(HANDLE handle, unsigned int baud) {
  std::shared_ptr<Line> line = Find(handle);
  // Rate 0 is refused here; any other is left to the line, without the kBaudRates check an open
  // makes.
  return line && baud != 0 && line->Configure(baud) ? 1 : 0;
}

// Runs the hook on the calling thread. This file's calls hold no registry lock, so the hook may
// use ports itself. `bytes` is a view of the caller's buffer: a hook that keeps the data must copy
// it.
void Com32::Trace(HANDLE handle, TraceKind kind, std::span<const std::uint8_t> bytes, bool high,
                  std::string_view text) const {
  if (trace_) trace_(TraceEvent{handle, kind, bytes, high, clock_->Now(), text});
}

}  // namespace tarvisp
