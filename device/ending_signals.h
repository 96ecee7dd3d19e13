// The signals that end the process by default and that a user, a script or the system sends to
// end a run (ulimit's file-size and CPU limits among them). Every handler that puts something
// back before the end (a port's settings, a partial file) takes all of them. SIGUSR1 is not one:
// gensio wakes its threads with it.
#pragma once

#include <csignal>

namespace tarvisp {

inline constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                                         SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR2, SIGVTALRM};

}  // namespace tarvisp
