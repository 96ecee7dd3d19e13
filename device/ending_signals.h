// SPDX-License-Identifier: GPL-3.0-or-later
// The signals that end the process by default and that a user, a script or the system sends to
// end a run (ulimit's file-size and CPU limits among them). Every handler that puts something
// back before the end (a port's settings, a partial file) takes all of them.
#pragma once

#include <signal.h>

#include <pthread.h>

#include <mutex>

namespace tarvisp {

inline constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                                         SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR2, SIGVTALRM};

// The end of a handler of the ending signals: the handler that stood before it, or the signal's
// own end of the process (the signal is blocked while the handler runs, so it ends the process as
// soon as the handler returns).
inline void PassOnEndingSignal(int sig, const struct sigaction& before) {
  if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL &&
      before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// gensio wakes its threads with this signal (GENSIO_DEF_WAKE_SIG), so it cannot end the process
// and put the ports back: it gets a handler that does nothing, whether a network port is open or
// not, and so ends nothing. A handler the program has of its own stays.
inline constexpr int kWakeSignal = SIGUSR1;

inline void HandleWakeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(kWakeSignal, nullptr, &old) != 0) return;
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) return;
    struct sigaction act {};
    act.sa_handler = [](int) {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    ::sigaction(kWakeSignal, &act, nullptr);
  });
}

// Installs `handler` for every ending signal but those left ignored (as by nohup, or for a
// background job of a script), keeping in `before` what each had, for PassOnEndingSignal. The
// handler runs with all of them blocked.
inline void HandleEndingSignals(void (*handler)(int), struct sigaction (&before)[NSIG]) {
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigemptyset(&action.sa_mask);
  for (int sig : kEndingSignals) ::sigaddset(&action.sa_mask, sig);
  for (int sig : kEndingSignals) {
    if (::sigaction(sig, nullptr, &before[sig]) != 0 || before[sig].sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

// The ending signals blocked on this thread while it lives, so that a handler never runs between
// a step and its record of what to put back.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

}  // namespace tarvisp
