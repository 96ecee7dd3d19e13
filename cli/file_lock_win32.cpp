// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/windows_api.h"

#include <chrono>
#include <thread>

#include "cli/file_lock.h"

namespace tarvisp::cli {

// Polls for an exclusive lock on the whole file until the deadline passes, trying at least once;
// UnlockFile releases that same range.
bool LockFile(std::intptr_t file, int waitMs) {
  const ::HANDLE h = reinterpret_cast<::HANDLE>(file);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    OVERLAPPED whole{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &whole)) {
      return true;
    }
    // Any error but a lock held by another is final, so it is not waited out.
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void UnlockFile(std::intptr_t file) {
  // Zeroed, it names offset 0; offset and length must match those that were locked.
  OVERLAPPED whole{};
  ::UnlockFileEx(reinterpret_cast<::HANDLE>(file), 0, MAXDWORD, MAXDWORD, &whole);
}

}  // namespace tarvisp::cli
