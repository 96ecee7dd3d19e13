// SPDX-License-Identifier: GPL-3.0-or-later
// The event loop of gensio, as the network ports and tarvisp-sim's RFC 2217 port run it, each on
// a thread of its own:
//   gensio_os_funcs* o = StartGensio(why);                   // nullptr: `why` says why
//   std::thread t([&] { RunGensioLoop(o, waiter, stopping); });
//   ... stopping = true; gensio_os_funcs_wake(o, waiter); t.join();
#pragma once

#include <gensio/gensio.h>
#include <gensio/gensio_unix.h>
#include <gensio/gensio_utils.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "device/ending_signals.h"

namespace tarvisp {

// gensio interrupts a thread waiting in its loop with GENSIO_DEF_WAKE_SIG: without a handler the
// signal would end the process, and ignored it would not interrupt the wait (HandleWakeSignal).
static_assert(GENSIO_DEF_WAKE_SIG == kWakeSignal);

// The last line gensio logged. An error it has no value for comes back as GE_OSERR, "OS error,
// see logs"; its words are only in the log.
class GensioLog {
 public:
  void Keep(std::string line) {
    std::lock_guard lock(mutex_);
    last_ = std::move(line);
  }
  std::string Last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::string last_;
};

// gensio loads its classes (tcp, telnet ...) on first use and registers them in lists of its own
// that two threads must not change at once: its once-only setup marks itself done before it has
// run, so a second connection made meanwhile finds no lock and crashes. Every gensio or accepter is
// made from its string under this lock.
inline std::mutex& GensioClassLock() {
  static std::mutex lock;
  return lock;
}

// gensio keeps the functions of the first caller of some of its once-only setups (the locks of
// its class lists, of its defaults and of every connection's data) and calls through them for
// the life of the process: when those functions are freed with the connection that brought
// them, the next connection jumps into freed memory. So the first caller is made here, once,
// with functions that are never freed: it makes a connection and an accepter of both kinds
// (nothing is opened or bound) and frees them again, leaving gensio's setup done.
inline void PrepareGensio() {
  static std::once_flag once;
  std::call_once(once, [] {
    static gensio_os_funcs* keeper = nullptr;  // never freed, deliberately
    if (gensio_unix_funcs_alloc(nullptr, GENSIO_DEF_WAKE_SIG, &keeper) != 0) return;
    std::lock_guard classes(GensioClassLock());
    gensio* io = nullptr;
    if (str_to_gensio("telnet(rfc2217=true),tcp,127.0.0.1,1", keeper, nullptr, nullptr, &io) == 0)
      gensio_free(io);
    gensio_accepter* acc = nullptr;
    if (str_to_gensio_accepter("telnet(rfc2217=true),tcp,127.0.0.1,0", keeper, nullptr, nullptr,
                               &acc) == 0)
      gensio_acc_free(acc);
  });
}

// gensio's functions for this system, with its wake signal handled; its log goes to `log`, or
// nowhere without one. nullptr, with `why`, when there are none.
inline gensio_os_funcs* StartGensio(std::string& why, GensioLog* log = nullptr) {
  HandleWakeSignal();
  PrepareGensio();
  gensio_os_funcs* o = nullptr;
  const int err = gensio_unix_funcs_alloc(nullptr, GENSIO_DEF_WAKE_SIG, &o);
  if (err != 0) {
    why = std::string("cannot start the network layer: ") + gensio_err_to_str(err);
    return nullptr;
  }
  gensio_os_funcs_set_data(o, log);
  // The words of an error without a value of its own are logged as information.
  if (log != nullptr) {
    gensio_set_log_mask(gensio_get_log_mask() | 1u << GENSIO_LOG_WARNING | 1u << GENSIO_LOG_INFO);
  }
  gensio_os_funcs_set_vlog(
      o, [](gensio_os_funcs* funcs, gensio_log_levels, const char* format, va_list args) {
        auto* keep = static_cast<GensioLog*>(gensio_os_funcs_get_data(funcs));
        if (keep == nullptr) return;
        char line[256];
        std::vsnprintf(line, sizeof line, format, args);
        keep->Keep(line);
      });
  return o;
}

// Runs gensio's event handling until `stopping`. The wake signal and SIGPIPE are blocked on this
// thread (a peer that resets the connection is an error, no more). gensio finishes freeing closed
// connections (their timers, their sockets) in work queued on this loop: that work runs before
// the loop goes away, or it is lost with it.
inline void RunGensioLoop(gensio_os_funcs* o, gensio_waiter* waiter,
                          const std::atomic<bool>& stopping) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, GENSIO_DEF_WAKE_SIG);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  while (!stopping) gensio_os_funcs_wait(o, waiter, 1, nullptr);
  constexpr int kDrainRounds = 100;
  for (int round = 0; round < kDrainRounds; ++round) {
    gensio_time slice{0, 1'000'000};
    if (gensio_os_funcs_service(o, &slice) == GE_TIMEDOUT) break;
  }
}

}  // namespace tarvisp
