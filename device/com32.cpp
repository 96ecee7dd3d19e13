#include "device/com32.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "device/tty_line.h"

namespace tarvisp {
namespace {

struct OpenPort {
  std::shared_ptr<Line> line;
  std::string device;  // as compared for a second open
  int reserved = -1;   // the descriptor that stands for a non-tty line's handle
};

// The process-wide handle table. Operations copy the line out under the lock and work on it
// outside, so a slow read on one port never holds up another.
struct PortRegistry {
  std::mutex mutex;
  std::map<HANDLE, OpenPort> ports;
  std::vector<std::string> opening;  // names claimed by an Open in progress
};

PortRegistry& Registry() {
  static PortRegistry registry;
  return registry;
}

bool Valid(HANDLE handle) {
  return handle != 0 && handle != INVALID_HANDLE_VALUE;
}

std::shared_ptr<Line> Find(HANDLE handle) {
  if (!Valid(handle)) return nullptr;
  PortRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  auto it = r.ports.find(handle);
  return it == r.ports.end() ? nullptr : it->second.line;
}

// One name per device, so that "/dev/ttyS0" and a link to it count as the same port.
std::string Canonical(const std::string& device) {
  char resolved[PATH_MAX];
  if (::realpath(device.c_str(), resolved) != nullptr) return resolved;
  return device;
}

// A descriptor above 2 on /dev/null: a handle value no other open port can have.
int ReserveDescriptor() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return high;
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

Line* Com32::LineOf(HANDLE handle) {
  return Find(handle).get();
}

HANDLE Com32::Open(int port, unsigned int baud) {
  if (port < 1 || port > 4) return INVALID_HANDLE_VALUE;
  std::string device = Ports().devices[static_cast<std::size_t>(port - 1)];
  return OpenDevice(device, baud);
}

HANDLE Com32::OpenDevice(const std::string& device, unsigned int baud) {
  if (!AcceptedBaud(baud) || device.empty()) return INVALID_HANDLE_VALUE;
  LineFactory factory = FindLineFactory(device);
  const std::string name = factory ? device : Canonical(device);

  // Claim the name first, so that two threads opening the same device cannot both succeed.
  PortRegistry& r = Registry();
  {
    std::lock_guard lock(r.mutex);
    bool busy = std::find(r.opening.begin(), r.opening.end(), name) != r.opening.end();
    for (const auto& [h, p] : r.ports) busy = busy || p.device == name;
    if (busy) return INVALID_HANDLE_VALUE;
    r.opening.push_back(name);
  }
  auto unclaim = [&] {
    std::lock_guard lock(r.mutex);
    r.opening.erase(std::find(r.opening.begin(), r.opening.end(), name));
  };

  std::unique_ptr<Line> line;
  HANDLE handle = INVALID_HANDLE_VALUE;
  int reserved = -1;
  if (factory) {
    line = factory(device, *clock_);
    reserved = line ? ReserveDescriptor() : -1;
    handle = reserved;
  } else {
    auto tty = TtyLine::Open(device, *clock_);
    if (tty) handle = tty->fd();
    line = std::move(tty);
  }
  if (!line || handle < 0) {
    unclaim();
    return INVALID_HANDLE_VALUE;
  }
  // The original state of the lines: DTR high, RTS low. A tty raises both on open, so lower RTS
  // at once to keep the pulse the target sees short.
  line->SetRts(false);
  line->SetDtr(true);
  if (!line->Configure(baud)) {
    // No caller could close a port whose handle is reported as 0.
    line.reset();
    if (reserved >= 0) ::close(reserved);
    unclaim();
    return 0;
  }
  line->DiscardInput();

  std::lock_guard lock(r.mutex);
  r.opening.erase(std::find(r.opening.begin(), r.opening.end(), name));
  r.ports[handle] = OpenPort{std::move(line), name, reserved};
  return handle;
}

int Com32::Close(HANDLE handle) {
  if (!Valid(handle)) return 0;
  OpenPort port;
  {
    PortRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    auto it = r.ports.find(handle);
    if (it == r.ports.end()) return 0;
    port = std::move(it->second);
    r.ports.erase(it);
  }
  port.line.reset();  // a tty closes here unless another thread still reads it
  if (port.reserved >= 0) ::close(port.reserved);
  return 1;
}

int Com32::Write(HANDLE handle, int count, const unsigned char* buffer) {
  std::shared_ptr<Line> line = Find(handle);
  if (!line || count < 0 || (count > 0 && buffer == nullptr)) return 0;
  std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(count));
  Trace(handle, TraceKind::kSent, bytes, false);
  return line->Write(bytes) ? 1 : 0;
}

int Com32::Read(HANDLE handle, std::uint32_t* read, std::uint32_t requested, unsigned char* buffer,
                std::uint32_t capacity) {
  clock_->Pause(kReadPauseMs);
  std::uint32_t ignored = 0;
  if (read == nullptr) read = &ignored;
  *read = 0;
  std::shared_ptr<Line> line = Find(handle);
  if (!line || (buffer == nullptr && capacity > 0) || !line->Alive()) return 0;

  std::size_t waiting = line->Waiting();
  if (waiting == 0) return 1;
  bool complete = true;
  std::size_t want = std::max<std::size_t>(requested, waiting);
  if (waiting < requested) {
    waiting = line->WaitFor(requested, readBound_);
    complete = waiting >= requested;
    want = std::min<std::size_t>(waiting, requested);
  }

  std::size_t stored =
      line->Take(std::span<std::uint8_t>(buffer, std::min<std::size_t>(want, capacity)));
  // The surplus beyond the buffer leaves the line with this read.
  std::uint8_t sink[256];
  for (std::size_t dropped = stored; dropped < want;) {
    std::size_t n =
        line->Take(std::span<std::uint8_t>(sink, std::min(sizeof sink, want - dropped)));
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
  std::size_t waiting = line->Waiting();
  // Each byte that arrives restarts the bound: only silence ends the wait early.
  while (waiting < want && line->Alive()) {
    const std::size_t now = line->WaitFor(waiting + 1, silence);
    if (now <= waiting) break;
    waiting = now;
  }
  const std::size_t stored =
      waiting == 0
          ? 0
          : line->Take(std::span<std::uint8_t>(buffer, std::min<std::size_t>(waiting, capacity)));
  *read = static_cast<std::uint32_t>(stored);
  if (stored > 0)
    Trace(handle, TraceKind::kReceived, std::span<const std::uint8_t>(buffer, stored), false);
  return stored >= want ? 1 : 0;
}

int Com32::ModemLine(HANDLE handle, TraceKind kind, bool high) {
  std::shared_ptr<Line> line = Find(handle);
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

void Com32::Trace(HANDLE handle, TraceKind kind, std::span<const std::uint8_t> bytes,
                  bool high) const {
  if (trace_) trace_(TraceEvent{handle, kind, bytes, high, clock_->Now()});
}

}  // namespace tarvisp
