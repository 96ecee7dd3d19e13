// SPDX-License-Identifier: GPL-3.0-or-later
// An exclusive lock on an open file that other processes take the same way (flock; LockFileEx on
// Windows), waited for at most a bound: a run that holds it keeps it for a write and a sync, so a
// lock held longer is a run that hangs, and this one says so rather than hang too.
//
//   if (!LockFile(fd, kFileLockWaitMs)) -> "another run holds ..."
//   ... UnlockFile(fd);
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvisp::cli {

inline constexpr int kFileLockWaitMs = 10'000;

// `file` is a descriptor, or a HANDLE on Windows. False when the lock did not come within
// `waitMs`, or cannot be had at all.
bool LockFile(std::intptr_t file, int waitMs);
void UnlockFile(std::intptr_t file);

// Why LockFile failed, after "cannot lock X: ".
inline std::string LockWaitWords(int waitMs) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", waitMs / 1000.0);
  return std::string("another run has held it for ") + seconds +
         " s, or the file system takes no locks";
}

}  // namespace tarvisp::cli
