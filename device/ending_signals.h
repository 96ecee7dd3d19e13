// The signals that end the process by default and that a user, a script or the system sends to
// end a run (ulimit's file-size and CPU limits among them). Every handler that puts something
// back before the end (a port's settings, a partial file) takes all of them.
#pragma once

#include <signal.h>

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

}  // namespace tarvisp
