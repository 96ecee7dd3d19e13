// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "cli/file_lock.h"

namespace tarvisp::cli {

// Polls flock without blocking until it gets the lock or the deadline passes; the lock is tried
// before the clock is read, so a wait of 0 still makes one attempt.
bool LockFile(std::intptr_t file, int waitMs) {
  const int fd = static_cast<int>(file);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Only a lock held elsewhere or an interrupting signal is worth another try.
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void UnlockFile(std::intptr_t file) {
  ::flock(static_cast<int>(file), LOCK_UN);
}

}  // namespace tarvisp::cli
