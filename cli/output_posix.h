// SPDX-License-Identifier: GPL-3.0-or-later
// What the POSIX files of the output (output_posix.cpp, outlet_posix.cpp) share; nothing else
// includes it.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <string>

#include "cli/output.h"

namespace tarvisp::cli {

// While it lives, a pipe whose reader went answers this thread's writes with EPIPE instead of a
// SIGPIPE that would end the run without a word. The signal those writes raised is taken back.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalHeld() {
    sigset_t pending;
    if (!pendingBefore_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      ::sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

// strerror's text, safe on every board's thread.
std::string Reason(int error);

// The descriptor of this process that `path` names (/dev/stdout leads to /proc/self/fd/1), or -1.
int OwnDescriptor(const std::string& path);

// Why a resolved target may not be written: a file this user may not write is not replaced, nor
// one that the sticky bit of its directory keeps this user from replacing; "" when it may.
std::string Refusal(const std::string& path, const OutputTarget& target);

// A pipe or a device opened for writing without waiting (a pipe nobody reads: "nobody is reading
// the pipe P"); writes then wait as usual. -1 with `why` on failure.
int OpenDirect(const std::string& path, const OutputTarget& target, std::string& why);

// The descriptor CheckOutput keeps for `path`, or -1; the last write takes it over (`last`).
int HeldFor(const std::string& path, bool& last);

}  // namespace tarvisp::cli
