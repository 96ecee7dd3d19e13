// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/rfc2217_server.h"

#include <fcntl.h>
#include <gensio/gensio.h>
#include <gensio/gensio_unix.h>
#include <gensio/sergensio.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "device/gensio_loop.h"

namespace tarvisp::sim {
namespace {

// Each connection starts so, as a freshly opened tty.
constexpr unsigned kOpeningBaud = 9600;
// The client's characters wait here until the line takes them; beyond this the server stops
// reading the socket until the line has taken some, so a client that floods grows nothing.
constexpr std::size_t kInboundCap = 64 * 1024;
// The chip's characters the socket has not taken yet; beyond this they wait in the chip's host
// queue, which drops what overflows it as a tty's buffer does.
constexpr std::size_t kOutboundCap = 64 * 1024;
constexpr std::size_t kWriteChunk = 16 * 1024;
// The client's characters go on the line at most this far ahead of their arrival: what a serial
// server's transmit buffer holds.
constexpr Micros kFeedAhead = 50'000;
// Closing sends nothing anyone waits for; this only keeps a stuck close from hanging the exit.
constexpr auto kCloseBound = std::chrono::seconds(5);
constexpr char kSignature[] = "tarvisp-sim";

std::string ErrorText(int err) {
  return gensio_err_to_str(err);
}

unsigned ValueOf(const unsigned char* buf) {
  unsigned value = 0;
  std::memcpy(&value, buf, sizeof value);
  return value;
}

}  // namespace

// Everything both threads touch. gensio's callbacks run on `thread`; no gensio function is
// called with `mutex` held.
struct Rfc2217Server::Shared {
  // What the client did, for the chip thread, stamped when it arrived.
  struct Event {
    enum Kind { kConnected, kGone, kBaud, kDtr, kRts, kPurgeFromChip } kind;
    unsigned long connection;
    Micros at;
    unsigned value;
  };

  explicit Shared(Clock& c) : clock(c) {}
  ~Shared() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        shutdownWanted = true;
      }
      gensio_os_funcs_run(o, runner);
      std::unique_lock lock(mutex);
      settled.wait_for(lock, kCloseBound,
                       [&] { return accepterDown && client == nullptr && closing == 0; });
    }
    // gensio 2.6.2 reads a byte it has just freed inside this call for a telnet accepter with
    // RFC 2217 (valgrind shows it, nothing here can avoid it); the memory is its own heap's.
    if (acc != nullptr) gensio_acc_free(acc);
    if (thread.joinable()) {
      stopping = true;
      gensio_os_funcs_wake(o, waiter);
      thread.join();
    }
    if (runner != nullptr) gensio_os_funcs_free_runner(o, runner);
    if (waiter != nullptr) gensio_os_funcs_free_waiter(o, waiter);
    if (o != nullptr) gensio_os_funcs_free(o);
    for (const int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  bool Listen(unsigned port, std::string& why) {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      why = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    o = StartGensio(why);
    if (o == nullptr) return false;
    waiter = gensio_os_funcs_alloc_waiter(o);
    runner = gensio_os_funcs_alloc_runner(o, OnRun, this);
    if (waiter == nullptr || runner == nullptr) {
      why = "cannot start the network layer: out of memory";
      return false;
    }
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const std::string stack =
        "telnet(rfc2217=true),tcp(nodelay=true),ipv4,127.0.0.1," + std::to_string(port);
    int err = 0;
    {
      std::lock_guard classes(GensioClassLock());
      err = str_to_gensio_accepter(stack.c_str(), o, OnAccept, this, &acc);
    }
    if (err != 0) {
      acc = nullptr;
      why = "cannot listen on " + where + ": " + ErrorText(err);
      return false;
    }
    err = gensio_acc_startup(acc);
    if (err != 0) {
      why = "cannot listen on " + where + ": " + ErrorText(err);
      return false;
    }
    char number[16] = "0";  // the first listening address
    gensiods length = sizeof number;
    err = gensio_acc_control(acc, GENSIO_CONTROL_DEPTH_FIRST, true, GENSIO_ACC_CONTROL_LPORT,
                             number, &length);
    if (err != 0) {
      why = "cannot tell the port listened on: " + ErrorText(err);
      return false;
    }
    listening = static_cast<unsigned>(std::strtoul(number, nullptr, 10));
    thread = std::thread([this] { RunGensioLoop(o, waiter, stopping); });
    return true;
  }

  // --- Either thread, `mutex` held.

  void Push(Event::Kind kind, unsigned value = 0) {
    // Stamped under the lock Pump takes its now under: nothing pushed after a Pump is earlier.
    events.push_back({.kind = kind, .connection = connection, .at = clock.Now(), .value = value});
    Wake();
  }
  void Wake() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake[1], &byte, 1);
  }

  // --- The chip thread: asks the gensio thread to act (gensio functions are called there).

  void Ask() { gensio_os_funcs_run(o, runner); }

  // --- The gensio thread.

  static void OnRun(gensio_runner* /*r*/, void* data) {
    auto* s = static_cast<Shared*>(data);
    bool shutdown = false;
    bool resume = false;
    gensio* io = nullptr;
    {
      std::lock_guard lock(s->mutex);
      shutdown = s->shutdownWanted && !s->shutdownStarted;
      s->shutdownStarted = s->shutdownStarted || shutdown;
      io = s->client;
      resume = io != nullptr && s->readPaused && s->inbound.size() < kInboundCap;
      if (resume) s->readPaused = false;
    }
    if (shutdown) {
      if (io != nullptr) s->Drop(io, false);
      if (gensio_acc_shutdown(s->acc, OnAccepterDown, s) != 0) OnAccepterDown(s->acc, s);
      return;
    }
    if (io == nullptr) return;
    if (resume) gensio_set_read_callback_enable(io, true);
    s->Flush(io);
  }

  static int OnAccept(gensio_accepter* /*acc*/, void* user, int event, void* data) {
    if (event == GENSIO_ACC_EVENT_LOG) return 0;  // gensio's log only repeats its errors
    if (event != GENSIO_ACC_EVENT_NEW_CONNECTION) return GE_NOTSUP;
    auto* s = static_cast<Shared*>(user);
    auto* io = static_cast<gensio*>(data);
    sergensio* serial = gensio_to_sergensio(io);
    {
      std::lock_guard lock(s->mutex);
      // The accepter is paused while a client holds the chip; one accepted before the pause
      // took effect is turned away, as is any during the shutdown.
      if (s->client != nullptr || s->shutdownWanted || serial == nullptr) {
        serial = nullptr;
      } else {
        s->client = io;
        s->sio = serial;
        ++s->connection;
        s->inbound.clear();
        s->outbound.clear();
        s->readPaused = false;
        s->sendBlocked = false;
        s->baud = kOpeningBaud;
        s->dtr = SERGENSIO_DTR_ON;
        s->rts = SERGENSIO_RTS_ON;
        s->Push(Event::kConnected);
      }
    }
    if (serial == nullptr) {
      gensio_free(io);
      return 0;
    }
    gensio_acc_set_accept_callback_enable(s->acc, false);
    gensio_set_callback(io, OnEvent, s);
    gensio_set_read_callback_enable(io, true);
    return 0;
  }

  static void OnAccepterDown(gensio_accepter* /*acc*/, void* data) {
    auto* s = static_cast<Shared*>(data);
    std::lock_guard lock(s->mutex);
    s->accepterDown = true;
    s->settled.notify_all();
  }

  static int OnEvent(gensio* io, void* user, int event, int err, unsigned char* buf,
                     gensiods* buflen, const char* const* /*auxdata*/) {
    auto* s = static_cast<Shared*>(user);
    sergensio* serial = nullptr;
    {
      std::lock_guard lock(s->mutex);
      if (io != s->client) return GE_NOTSUP;  // one being closed
      serial = s->sio;
    }
    switch (event) {
      case GENSIO_EVENT_READ:
        if (err != 0) {
          s->Drop(io, true);
        } else {
          s->Read(io, buf, buflen);
        }
        return 0;
      case GENSIO_EVENT_WRITE_READY:
        s->Flush(io);
        return 0;
      case GENSIO_EVENT_SER_BAUD:
        sergensio_baud(serial, s->Set(s->baud, ValueOf(buf), Event::kBaud), nullptr, nullptr);
        return 0;
      case GENSIO_EVENT_SER_DTR:
        sergensio_dtr(serial, s->SetLine(s->dtr, ValueOf(buf), SERGENSIO_DTR_ON, Event::kDtr),
                      nullptr, nullptr);
        return 0;
      case GENSIO_EVENT_SER_RTS:
        sergensio_rts(serial, s->SetLine(s->rts, ValueOf(buf), SERGENSIO_RTS_ON, Event::kRts),
                      nullptr, nullptr);
        return 0;
      // The frame is fixed: every request is answered with it.
      case GENSIO_EVENT_SER_DATASIZE:
        sergensio_datasize(serial, 8, nullptr, nullptr);
        return 0;
      case GENSIO_EVENT_SER_PARITY:
        sergensio_parity(serial, SERGENSIO_PARITY_NONE, nullptr, nullptr);
        return 0;
      case GENSIO_EVENT_SER_STOPBITS:
        sergensio_stopbits(serial, 1, nullptr, nullptr);
        return 0;
      case GENSIO_EVENT_SER_FLOWCONTROL:
        sergensio_flowcontrol(serial, SERGENSIO_FLOWCONTROL_NONE, nullptr, nullptr);
        return 0;
      case GENSIO_EVENT_SER_IFLOWCONTROL:
        sergensio_iflowcontrol(serial, SERGENSIO_FLOWCONTROL_NONE, nullptr, nullptr);
        return 0;
      case GENSIO_EVENT_SER_SBREAK:
        sergensio_sbreak(serial, SERGENSIO_BREAK_OFF, nullptr, nullptr);
        return 0;
      case GENSIO_EVENT_SER_SIGNATURE:
        sergensio_signature(serial, kSignature, sizeof kSignature - 1, nullptr, nullptr);
        return 0;
      case GENSIO_EVENT_SER_FLUSH:
        s->Purge(ValueOf(buf));
        sergensio_flush(serial, ValueOf(buf));  // the acknowledgement some clients wait for
        return 0;
      default:
        return GE_NOTSUP;  // break, modem and line state: the board has none of them
    }
  }

  static void OnClosed(gensio* io, void* data) {
    auto* s = static_cast<Shared*>(data);
    gensio_free(io);
    std::lock_guard lock(s->mutex);
    --s->closing;
    s->settled.notify_all();
  }

  // A rate request: 0 asks for the current one.
  unsigned Set(unsigned& current, unsigned asked, Event::Kind kind) {
    std::lock_guard lock(mutex);
    if (asked != 0 && asked != current) {
      current = asked;
      Push(kind, asked);
    }
    return current;
  }
  // A modem-line request: `on` or its opposite, 0 asks for the current state.
  unsigned SetLine(unsigned& current, unsigned asked, unsigned on, Event::Kind kind) {
    std::lock_guard lock(mutex);
    if (asked != 0) {
      current = asked;
      // Every change is passed on, repeated ones too: the chip sees the host's sequence.
      Push(kind, asked == on ? 1 : 0);
    }
    return current;
  }

  void Read(gensio* io, const unsigned char* buf, gensiods* buflen) {
    bool pause = false;
    {
      std::lock_guard lock(mutex);
      const std::size_t n = std::min<std::size_t>(*buflen, kInboundCap - inbound.size());
      if (n > 0) {
        inbound.append(reinterpret_cast<const char*>(buf), n);
        Wake();
      }
      if (n < *buflen) readPaused = pause = true;
      *buflen = n;
    }
    if (pause) gensio_set_read_callback_enable(io, false);
  }

  // RFC 2217's purge: the server's receive buffer holds the chip's characters, its transmit
  // buffer the client's.
  void Purge(unsigned which) {
    std::lock_guard lock(mutex);
    if (which == SERGENSIO_FLUSH_RCV_BUFFER || which == SERGENSIO_FLUSH_RCV_XMIT_BUFFERS) {
      outbound.clear();
      Push(Event::kPurgeFromChip);
    }
    if (which == SERGENSIO_FLUSH_XMIT_BUFFER || which == SERGENSIO_FLUSH_RCV_XMIT_BUFFERS) {
      inbound.clear();
    }
  }

  // Writes what waits for the client; the rest goes when the socket takes more.
  void Flush(gensio* io) {
    std::string chunk;
    {
      std::lock_guard lock(mutex);
      chunk = outbound.substr(0, kWriteChunk);
    }
    gensiods count = 0;
    if (!chunk.empty()) {
      const int err = gensio_write(io, &count, chunk.data(), chunk.size(), nullptr);
      if (err != 0) {
        Drop(io, true);
        return;
      }
    }
    bool more = false;
    {
      std::lock_guard lock(mutex);
      // Only this thread takes from it; the chip thread only appends.
      outbound.erase(0, std::min<std::size_t>(count, outbound.size()));
      more = !outbound.empty();
      if (sendBlocked && outbound.size() < kOutboundCap) {
        sendBlocked = false;
        Wake();
      }
    }
    gensio_set_write_callback_enable(io, more);
  }

  // The client has gone (`gone`) or is sent away: the chip is detached, the next may connect.
  void Drop(gensio* io, bool gone) {
    {
      std::lock_guard lock(mutex);
      if (io != client) return;
      client = nullptr;
      sio = nullptr;
      inbound.clear();
      outbound.clear();
      Push(Event::kGone);
      ++closing;
    }
    gensio_set_read_callback_enable(io, false);
    gensio_set_write_callback_enable(io, false);
    if (gensio_close(io, OnClosed, this) != 0) OnClosed(io, this);
    if (gone) gensio_acc_set_accept_callback_enable(acc, true);
  }

  Clock& clock;
  int wake[2] = {-1, -1};  // written when something waits for Pump
  gensio_os_funcs* o = nullptr;
  gensio_waiter* waiter = nullptr;
  gensio_runner* runner = nullptr;
  gensio_accepter* acc = nullptr;
  unsigned listening = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards everything below
  std::condition_variable settled;
  gensio* client = nullptr;
  sergensio* sio = nullptr;
  unsigned long connection = 0;  // the latest client's number, from 1
  int closing = 0;               // connections whose close has not finished
  bool shutdownWanted = false;
  bool shutdownStarted = false;
  bool accepterDown = false;
  std::deque<Event> events;
  std::string inbound;   // the client's characters, not yet on the line
  std::string outbound;  // the chip's characters, not yet taken by the socket
  bool readPaused = false;
  bool sendBlocked = false;  // the chip thread waits for room in `outbound`
  // As reported back to the client.
  unsigned baud = kOpeningBaud;
  unsigned dtr = SERGENSIO_DTR_ON;
  unsigned rts = SERGENSIO_RTS_ON;
};

std::unique_ptr<Rfc2217Server> Rfc2217Server::Open(unsigned port, Clock& clock,
                                                   std::string* error) {
  if (port > 65535) {
    *error = "no TCP port " + std::to_string(port);
    return nullptr;
  }
  auto shared = std::make_unique<Shared>(clock);
  if (!shared->Listen(port, *error)) return nullptr;
  return std::unique_ptr<Rfc2217Server>(new Rfc2217Server(std::move(shared)));
}

Rfc2217Server::Rfc2217Server(std::unique_ptr<Shared> shared)
    : s_(std::move(shared)), port_(s_->listening) {}

Rfc2217Server::~Rfc2217Server() = default;

std::string Rfc2217Server::Url() const {
  return "rfc2217://127.0.0.1:" + std::to_string(port_);
}

int Rfc2217Server::WakeFd() const {
  return s_->wake[0];
}

Micros Rfc2217Server::Pump(Chip& chip) {
  char drained[64];
  while (::read(s_->wake[0], drained, sizeof drained) > 0) {
  }
  std::deque<Shared::Event> events;
  Micros now = 0;
  {
    std::lock_guard lock(s_->mutex);
    now = s_->clock.Now();
    events.swap(s_->events);
  }
  using Event = Shared::Event;
  for (const Event& e : events) {
    if (e.kind == Event::kConnected) {
      // Whoever had the cable lets it go: a pty host cannot tell, a client has gone already.
      chip.Detach(e.at);
      resyncOnU_ = chip.Settings().resyncOnU;
      chip.Settings().resyncOnU = false;  // the client resets the chip instead
      chip.Attach(e.at);
      chip.ConfigureHost(kOpeningBaud);
      held_ = e.connection;
      lastArrival_ = e.at;
      continue;
    }
    if (e.connection != held_) continue;
    switch (e.kind) {
      case Event::kGone:
        chip.Detach(e.at);
        chip.Settings().resyncOnU = resyncOnU_;
        held_ = 0;
        break;
      case Event::kBaud:
        chip.AdvanceTo(e.at);
        chip.ConfigureHost(e.value);
        break;
      case Event::kDtr:
        chip.SetDtr(e.value != 0, e.at);
        break;
      case Event::kRts:
        chip.SetRts(e.value != 0, e.at);
        break;
      case Event::kPurgeFromChip:
        chip.AdvanceTo(e.at);
        chip.DiscardDelivered();
        break;
      case Event::kConnected:
        break;
    }
  }

  bool resume = false;
  {
    std::lock_guard lock(s_->mutex);
    // Characters of a client whose arrival has not been applied yet wait for the next turn.
    if (held_ != 0 && s_->connection == held_ && !s_->inbound.empty()) {
      // As the pty server paces them: one character time apart from when they came.
      const Micros charTime = chip.CharacterTime(chip.HostBaud());
      lastArrival_ = std::max(lastArrival_, now);
      std::size_t n = 0;
      while (n < s_->inbound.size() && lastArrival_ <= now + kFeedAhead) {
        lastArrival_ += charTime;
        chip.Receive(static_cast<std::uint8_t>(s_->inbound[n]), lastArrival_);
        ++n;
      }
      s_->inbound.erase(0, n);
      resume = n > 0 && s_->readPaused;
    }
  }
  if (resume) s_->Ask();
  return now;
}

void Rfc2217Server::Deliver(Chip& chip) {
  bool sent = false;
  {
    std::lock_guard lock(s_->mutex);
    if (held_ == 0 || s_->connection != held_ || s_->client == nullptr) {
      chip.DiscardDelivered();  // nobody there to read them
      return;
    }
    std::uint8_t out[512];
    while (s_->outbound.size() < kOutboundCap) {
      const std::size_t room = std::min(sizeof out, kOutboundCap - s_->outbound.size());
      const std::size_t n = chip.TakeDelivered(std::span(out, room));
      if (n == 0) break;
      s_->outbound.append(reinterpret_cast<const char*>(out), n);
      sent = true;
    }
    if (chip.Delivered() > 0) s_->sendBlocked = true;
  }
  if (sent) s_->Ask();
}

}  // namespace tarvisp::sim
