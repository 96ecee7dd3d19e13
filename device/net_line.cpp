// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/net_line.h"

#include <gensio/gensio.h>
#include <gensio/gensio_unix.h>
#include <gensio/sergensio.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "device/gensio_loop.h"

// From gensio's interface for its own layers (gensio/gensio_class.h, which C++ cannot include):
// the callback a gensio hands its events to.
extern "C" gensio_event gensio_get_cb(struct gensio* io);

#if defined(__SANITIZE_ADDRESS__)
// gensio keeps the bookkeeping of a serial request the server never answered when the server
// closes the connection first (ser2net with the port in use), and frees it nowhere: its leak, not
// ours, and one that would fail every sanitized run that meets such a server.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:sergensio_datasize\nleak:sergensio_parity\nleak:sergensio_stopbits\n"
         "leak:sergensio_flowcontrol\n";
}
#endif

namespace tarvisp {
namespace {

// Closing sends nothing the caller waits for; this only keeps a stuck close from hanging.
constexpr auto kCloseBound = std::chrono::seconds(5);
// What a server says before it closes a connection it will not serve (ser2net: "Port already in
// use") is kept up to this many bytes, and shown up to this many characters.
constexpr std::size_t kGreetingCap = 256;
constexpr std::size_t kGreetingShown = 120;
// The same taken below Telnet, with its negotiation still in it.
constexpr std::size_t kRawGreetingCap = 4 * kGreetingCap;

// The gensio stack of a network port's address (ParseNetworkPort): RFC 2217 over Telnet, or raw
// TCP, to gensio's "host,port".
std::string GensioStack(const NetworkAddress& a) {
  return std::string(a.rfc2217 ? "telnet(rfc2217=true),tcp(nodelay=true)," : "tcp(nodelay=true),") +
         (a.ipv6 ? "ipv6," : "") + a.host + "," + std::to_string(a.port);
}

// Writing to a connection the peer has reset raises SIGPIPE, which ends the process (tarvisp-cli's
// handler too). gensio writes on whichever thread calls it; while it does, the signal is blocked
// on that thread and one it raised is taken before unblocking, so the loss shows as an error.
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoPipeSignal() {
    if (sigismember(&old_, SIGPIPE)) return;  // blocked already: the caller's business
    const timespec none{};
    while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoPipeSignal(const NoPipeSignal&) = delete;
  NoPipeSignal& operator=(const NoPipeSignal&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// The server's words for a message: one line of printable characters in quotes, the rest as
// \xNN, so that nothing it sent reaches the user's terminal as a control sequence.
std::string Quoted(const std::string& text) {
  std::string shown;
  bool space = false;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '\r' || byte == '\n' || byte == '\t' || byte == ' ') {
      space = !shown.empty();
      continue;
    }
    if (space) shown += ' ';
    space = false;
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
      shown += ch;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
    if (shown.size() >= kGreetingShown) {
      shown += "...";
      break;
    }
  }
  return shown.empty() ? "" : "\"" + shown + "\"";
}

// The data a Telnet stream carries: its commands and negotiation dropped, and one left unfinished
// at the end too.
std::string TelnetData(const std::string& raw) {
  constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDont = 254;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
  std::string data;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (at(i) != kIac) {
      if (at(i) == 0 && !data.empty() && data.back() == '\r') continue;  // CR NUL: a bare CR
      data += raw[i];
      continue;
    }
    if (++i == raw.size()) break;
    if (at(i) == kIac) {
      data += raw[i];
    } else if (at(i) >= kWill && at(i) <= kDont) {
      ++i;  // the option
    } else if (at(i) == kSb) {
      for (++i; i + 1 < raw.size() && !(at(i) == kIac && at(i + 1) == kSe); ++i) {
        if (at(i) == kIac) ++i;  // a doubled IAC inside
      }
      ++i;  // the SE
    }
  }
  return data;
}

// The remote end closed, reset or half-closed the connection: the server ended it.
bool ClosedByServer(int err) {
  return err == GE_REMCLOSE;
}

}  // namespace

// Everything gensio's callbacks touch; it outlives the line's thread.
struct NetLine::Connection {
  // One answer awaited from the server for each setting.
  enum Slot { kBaud, kDataSize, kParity, kStopBits, kFlow, kDtr, kRts, kSlots };
  struct Request {
    Connection* owner = nullptr;
    bool done = false;
    int err = 0;
    unsigned value = 0;
  };

  Connection() {
    for (auto& r : requests) r.owner = this;
  }
  ~Connection() {
    if (io != nullptr) {
      NoPipeSignal quiet;
      std::unique_lock lock(mutex);
      const bool open = opened && openErr == 0;
      lock.unlock();
      if (open && gensio_close(io, OnClose, this) == 0) {
        lock.lock();
        changed.wait_for(lock, kCloseBound, [&] { return closed; });
        lock.unlock();
      }
      gensio_free(io);
    }
    if (thread.joinable()) {
      stopping = true;
      gensio_os_funcs_wake(o, waiter);
      thread.join();
    }
    if (waiter != nullptr) gensio_os_funcs_free_waiter(o, waiter);
    if (o != nullptr) gensio_os_funcs_free(o);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Start(std::string& why) {
    o = StartGensio(why, &log);
    if (o == nullptr) return false;
    waiter = gensio_os_funcs_alloc_waiter(o);
    if (waiter == nullptr) {
      why = "cannot start the network layer: out of memory";
      return false;
    }
    thread = std::thread([this] { RunGensioLoop(o, waiter, stopping); });
    return true;
  }

  struct Setting {
    Slot slot;
    int (*send)(sergensio*, unsigned, sergensio_done, void*);
    unsigned value;
  };

  // Sends every setting at once (one round trip serves them all) and waits for the server to
  // answer each with the value asked.
  // Nothing when the server did not answer them all in time; else whether it took them.
  std::optional<bool> Settle(Clock& clock, std::span<const Setting> settings) {
    const Micros deadline = clock.Now() + kNetSettingsAckBound;
    {
      std::lock_guard lock(mutex);
      for (const Setting& s : settings) requests[s.slot].done = false;
    }
    for (std::size_t sent = 0; sent < settings.size();) {
      const Setting& s = settings[sent];
      int err = 0;
      {
        NoPipeSignal quiet;
        err = s.send(sio, s.value, OnSerialDone, &requests[s.slot]);
      }
      if (err == 0) {
        ++sent;
        continue;
      }
      // gensio refuses serial requests until the server has agreed to RFC 2217, which may come
      // a round trip after the connect; one that never agrees has not answered, not refused.
      if (err != GE_NOTSUP || !Alive()) return false;
      if (clock.Now() >= deadline) return std::nullopt;
      clock.PauseMicros(kPollSlice);
    }
    const bool answered = Until(clock, deadline - clock.Now(), [&] {
      return lost || std::all_of(settings.begin(), settings.end(),
                                 [&](const Setting& s) { return requests[s.slot].done; });
    });
    std::lock_guard lock(mutex);
    if (lost) return false;
    if (!answered) return std::nullopt;
    return std::all_of(settings.begin(), settings.end(), [&](const Setting& s) {
      return requests[s.slot].err == 0 && requests[s.slot].value == s.value;
    });
  }

  bool Alive() {
    std::lock_guard lock(mutex);
    return !lost;
  }

  // gensio's words for `err`, from its log when the value has none of its own.
  std::string Words(int err) const {
    if (err == GE_OSERR) {
      if (std::string logged = log.Last(); !logged.empty()) return logged;
    }
    return gensio_err_to_str(err);
  }

  // False while the connection is up.
  bool WhyLost(OpenError& why, std::string& detail) {
    std::lock_guard lock(mutex);
    if (!lost) return false;
    why = lostByServer ? OpenError::kClosedByServer : OpenError::kUnreachable;
    detail = lostByServer ? Quoted(lostSaying) : lostWhy;
    return true;
  }

  // Sleeps until `ready()` (asked under the lock) holds or `bound` has passed: a callback that
  // changes something wakes it.
  template <typename Ready>
  bool Block(Micros bound, Ready ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::microseconds(std::max<Micros>(bound, 0)), ready);
  }

  // Waits on `clock` until `ready()` (asked under the lock) holds or `bound` has passed: blocks
  // where the clock lets it, else looks in slices.
  template <typename Ready>
  bool Until(Clock& clock, Micros bound, Ready ready) {
    if (clock.LetsLinesBlock()) {
      clock.LineBlocks(bound);
      return Block(bound, ready);
    }
    return PollUntil(clock, bound, [&] {
      std::lock_guard lock(mutex);
      return Look{.done = ready()};
    });
  }

  // Under the lock.
  void Lose(int err) {
    if (lost) return;
    lost = true;
    changed.notify_all();
    lostByServer = ClosedByServer(err);
    lostWhy = Words(err);
    // Once the host has sent, what came is the chip's and the connection served it.
    if (!wrote) lostSaying = tapped ? TelnetData(greeting) : greeting;
  }

  // Under the lock, until the host sends: what came is the server's own (a refusal before it
  // closes).
  void Greet(const unsigned char* buf, std::size_t n, std::size_t cap) {
    if (wrote) return;
    greeting.append(reinterpret_cast<const char*>(buf),
                    std::min(n, cap - std::min(cap, greeting.size())));
  }

  // Telnet drops what it holds when the connection ends before its own open is done: ser2net,
  // refusing a busy port, sends its negotiation and its words and closes without reading the
  // client's, which resets the connection. So over RFC 2217 the greeting is taken below Telnet,
  // where TCP hands the bytes up.
  void TapBelowTelnet() {
    gensio* tcp = gensio_get_child(io, 1);
    if (tcp == nullptr || gensio_get_cb(tcp) == nullptr) return;
    below = gensio_get_cb(tcp);
    belowData = gensio_get_user_data(tcp);
    tapped = true;
    gensio_set_callback(tcp, OnTcpEvent, this);
  }

  static int OnTcpEvent(gensio* io, void* user, int event, int err, unsigned char* buf,
                        gensiods* buflen, const char* const* auxdata) {
    auto* c = static_cast<Connection*>(user);
    const int result = c->below(io, c->belowData, event, err, buf, buflen, auxdata);
    // Telnet may take part of what is offered; only that part is not offered again.
    if (event == GENSIO_EVENT_READ && err == 0 && buflen != nullptr) {
      std::lock_guard lock(c->mutex);
      c->Greet(buf, *buflen, kRawGreetingCap);
    }
    return result;
  }

  static int OnEvent(gensio* io, void* user, int event, int err, unsigned char* buf,
                     gensiods* buflen, const char* const* /*auxdata*/) {
    auto* c = static_cast<Connection*>(user);
    switch (event) {
      case GENSIO_EVENT_READ: {
        std::lock_guard lock(c->mutex);
        if (err != 0) {
          c->Lose(err);
          gensio_set_read_callback_enable(io, false);
          return 0;
        }
        const std::size_t room = kReceiveCap - c->received.size();
        const std::size_t n = std::min<std::size_t>(*buflen, room);
        c->received.insert(c->received.end(), buf, buf + n);
        if (n > 0) c->changed.notify_all();
        if (!c->tapped) c->Greet(buf, n, kGreetingCap);
        if (n < *buflen) {
          c->readPaused = true;
          gensio_set_read_callback_enable(io, false);
        }
        *buflen = n;
        return 0;
      }
      default:
        return GE_NOTSUP;  // modem and line state reports: the driver does not ask for them
    }
  }

  static void OnOpen(gensio* /*io*/, int err, void* data) {
    auto* c = static_cast<Connection*>(data);
    std::lock_guard lock(c->mutex);
    c->opened = true;
    c->openErr = err;
    c->changed.notify_all();
    if (ClosedByServer(err)) c->Lose(err);
  }

  static void OnClose(gensio* /*io*/, void* data) {
    auto* c = static_cast<Connection*>(data);
    std::lock_guard lock(c->mutex);
    c->closed = true;
    c->changed.notify_all();
  }

  static void OnSerialDone(sergensio* /*sio*/, int err, unsigned value, void* data) {
    auto* r = static_cast<Request*>(data);
    std::lock_guard lock(r->owner->mutex);
    r->done = true;
    r->err = err;
    r->value = value;
    r->owner->changed.notify_all();
  }

  gensio_os_funcs* o = nullptr;
  GensioLog log;
  gensio_waiter* waiter = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};
  gensio* io = nullptr;
  sergensio* sio = nullptr;      // RFC 2217 only
  gensio_event below = nullptr;  // Telnet's callback for the TCP under it, when tapped
  void* belowData = nullptr;

  std::mutex mutex;                 // guards everything below
  std::condition_variable changed;  // told of every change below
  std::deque<std::uint8_t> received;
  bool readPaused = false;
  bool lost = false;
  bool lostByServer = false;  // it closed, reset or half-closed the connection
  std::string lostWhy;        // gensio's words otherwise
  bool wrote = false;         // the host has sent data
  bool tapped = false;        // the greeting is taken below Telnet
  std::string greeting;       // what came before that
  std::string lostSaying;     // the greeting, when the connection ended before the host sent
  bool opened = false;
  int openErr = 0;
  bool closed = false;
  bool modemUnanswered = false;
  std::array<Request, kSlots> requests;
};

std::unique_ptr<NetLine> NetLine::Open(const std::string& name, Clock& clock, OpenError* why,
                                       std::string* detail) {
  auto fail = [&](OpenError reason, const std::string& words) -> std::unique_ptr<NetLine> {
    if (why != nullptr) *why = reason;
    if (detail != nullptr) *detail = words;
    return nullptr;
  };
  const std::optional<NetworkAddress> address = ParseNetworkPort(name);
  if (!address) {
    return fail(OpenError::kNoSuchDevice,
                "a network port is rfc2217://HOST:PORT or socket://HOST:PORT");
  }

  auto c = std::make_unique<Connection>();
  if (std::string words; !c->Start(words)) return fail(OpenError::kOther, words);
  const std::string stack = GensioStack(*address);
  int err = 0;
  {
    std::lock_guard classes(GensioClassLock());
    err = str_to_gensio(stack.c_str(), c->o, Connection::OnEvent, c.get(), &c->io);
  }
  if (err != 0) {
    c->io = nullptr;
    return fail(OpenError::kUnreachable, "its name does not resolve (" + c->Words(err) + ")");
  }
  c->TapBelowTelnet();
  err = gensio_open(c->io, Connection::OnOpen, c.get());
  if (err != 0) return fail(OpenError::kUnreachable, c->Words(err));
  if (!c->Until(clock, kNetConnectBound, [&] { return c->opened; })) {
    return fail(OpenError::kUnreachable, "no answer");
  }
  if (c->openErr != 0) {
    // The server took the connection and closed it: it is there, but will not serve this client.
    OpenError lost{};
    if (std::string said; ClosedByServer(c->openErr) && c->WhyLost(lost, said)) {
      return fail(lost, said);
    }
    return fail(OpenError::kUnreachable, c->Words(c->openErr));
  }
  // RFC 2217: rate, frame and modem lines reach the remote port.
  if (address->rfc2217) {
    c->sio = gensio_to_sergensio(c->io);
    if (c->sio == nullptr) return fail(OpenError::kSettingsRefused, "no RFC 2217");
  }
  gensio_set_read_callback_enable(c->io, true);
  // The frame goes first, before any modem-line change: RFC 2217 answers flow control and the
  // modem lines under one option, and gensio pairs those answers with its requests in order, so
  // a modem-line change the server leaves unanswered would take the flow control's answer.
  if (c->sio != nullptr) {
    using C = Connection;
    const std::array<C::Setting, 4> frame{{
        {C::kDataSize, sergensio_datasize, 8},
        {C::kParity, sergensio_parity, SERGENSIO_PARITY_NONE},
        {C::kStopBits, sergensio_stopbits, 1},
        {C::kFlow, sergensio_flowcontrol, SERGENSIO_FLOWCONTROL_NONE},
    }};
    const std::optional<bool> taken = c->Settle(clock, frame);
    // A server that will not serve this client (ser2net with the port in use) may say so and close.
    OpenError lost{};
    if (std::string said; c->WhyLost(lost, said)) return fail(lost, said);
    if (!taken) {
      // A server busy with another client accepts the connection and says nothing.
      return fail(OpenError::kNoRfc2217Answer,
                  "another client may hold the port, or the port is raw TCP (socket://)");
    }
    if (!*taken) {
      return fail(OpenError::kSettingsRefused,
                  "the server does not take 8 data bits, no parity, 1 stop bit and no flow "
                  "control over RFC 2217");
    }
  }
  if (why != nullptr) *why = OpenError::kNone;
  return std::unique_ptr<NetLine>(new NetLine(std::move(c), clock));
}

NetLine::NetLine(std::unique_ptr<Connection> connection, Clock& clock)
    : PolledLine(clock), c_(std::move(connection)) {}

NetLine::~NetLine() = default;

bool NetLine::Configure(unsigned baud) {
  if (baud == 0) return false;
  SetRate(baud);
  if (c_->sio == nullptr) return Alive();
  bool unanswered = false;
  {
    std::lock_guard lock(c_->mutex);
    unanswered = c_->modemUnanswered;
  }
  // gensio holds every later answer behind a request the server left unanswered, until it gives
  // that one up seconds later: the rate still reaches the server, but its answer cannot be seen.
  if (unanswered) {
    NoPipeSignal quiet;
    return sergensio_baud(c_->sio, baud, nullptr, nullptr) == 0 && Alive();
  }
  const Connection::Setting rate{Connection::kBaud, sergensio_baud, baud};
  return c_->Settle(clock_, std::span(&rate, 1)).value_or(false);
}

bool NetLine::Write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  Micros stalledSince = clock_.Now();
  {
    std::lock_guard lock(c_->mutex);
    c_->wrote = c_->wrote || !bytes.empty();
  }
  while (done < bytes.size()) {
    if (!Alive()) return false;
    gensiods count = 0;
    int err = 0;
    {
      NoPipeSignal quiet;
      err = gensio_write(c_->io, &count, bytes.data() + done, bytes.size() - done, nullptr);
    }
    if (err != 0) {
      std::lock_guard lock(c_->mutex);
      c_->Lose(err);
      return false;
    }
    if (count > 0) {
      done += count;
      stalledSince = clock_.Now();
      continue;
    }
    // Nothing taken: the server reads nothing. Give up rather than hang, as a tty does.
    if (clock_.Now() - stalledSince >= kWriteStallBound) return false;
    clock_.PauseMicros(kPollSlice);
  }
  // The remote port sends at the configured rate; the caller expects the bytes gone on return,
  // as a local port's drain would have them.
  txFree_ = std::max(txFree_, clock_.Now()) + charTime_ * static_cast<Micros>(bytes.size());
  const bool lost = c_->Until(clock_, txFree_ - clock_.Now(), [&] { return c_->lost; });
  return !lost;
}

std::size_t NetLine::Waiting() {
  std::lock_guard lock(c_->mutex);
  return c_->received.size();
}

std::size_t NetLine::Take(std::span<std::uint8_t> buf) {
  bool resume = false;
  std::size_t n = 0;
  {
    std::lock_guard lock(c_->mutex);
    n = std::min(buf.size(), c_->received.size());
    std::copy_n(c_->received.begin(), n, buf.begin());
    c_->received.erase(c_->received.begin(), c_->received.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0 && c_->readPaused && !c_->lost) {
      c_->readPaused = false;
      resume = true;
    }
  }
  if (resume) gensio_set_read_callback_enable(c_->io, true);
  return n;
}

bool NetLine::Alive() {
  return c_->Alive();
}

void NetLine::AwaitMore(std::size_t waiting, std::size_t /*count*/, Micros bound) {
  c_->Block(bound, [&] { return c_->received.size() > waiting || c_->lost; });
}

bool NetLine::WhyLost(OpenError& why, std::string& detail) {
  return c_->WhyLost(why, detail);
}

bool NetLine::Modem(int slot, bool high) {
  if (c_->sio == nullptr) return false;
  auto& request = c_->requests[static_cast<std::size_t>(slot)];
  {
    std::lock_guard lock(c_->mutex);
    if (c_->modemUnanswered || c_->lost) return false;
    request.done = false;
  }
  const bool dtr = slot == Connection::kDtr;
  const unsigned want = dtr ? (high ? SERGENSIO_DTR_ON : SERGENSIO_DTR_OFF)
                            : (high ? SERGENSIO_RTS_ON : SERGENSIO_RTS_OFF);
  {
    NoPipeSignal quiet;
    const int err = dtr ? sergensio_dtr(c_->sio, want, Connection::OnSerialDone, &request)
                        : sergensio_rts(c_->sio, want, Connection::OnSerialDone, &request);
    if (err != 0) return false;
  }
  const bool answered = c_->Until(clock_, kModemAckBound, [&] { return request.done || c_->lost; });
  std::lock_guard lock(c_->mutex);
  if (!answered) {
    // A server that never answers would cost the bound on every change of the connect.
    c_->modemUnanswered = true;
    return false;
  }
  return request.done && request.err == 0 && request.value == want;
}

bool NetLine::SetDtr(bool high) {
  return Modem(Connection::kDtr, high);
}

bool NetLine::SetRts(bool high) {
  return Modem(Connection::kRts, high);
}

void NetLine::DiscardInput() {
  if (c_->sio != nullptr) {
    NoPipeSignal quiet;
    sergensio_flush(c_->sio, SERGENSIO_FLUSH_RCV_XMIT_BUFFERS);
  }
  bool resume = false;
  {
    std::lock_guard lock(c_->mutex);
    c_->received.clear();
    resume = c_->readPaused && !c_->lost;
    c_->readPaused = false;
  }
  if (resume) gensio_set_read_callback_enable(c_->io, true);
}

}  // namespace tarvisp
