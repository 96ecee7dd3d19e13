// SPDX-License-Identifier: GPL-3.0-or-later
// The file that holds a station's next serial number (--serial-file F), shared by every run that
// names it, on one station or several.
//
//   SerialTake t = TakeSerials("next.txt", 3, [](std::uint64_t first) { return ""; });
//   if (t.error.empty()) -> boards get t.first, t.first + 1, t.first + 2
//
// F holds one decimal number and a line end. A run locks F.lock (made beside F when missing and
// never replaced, so that every run locks the same file), reads F, writes the advanced number to
// a new file beside F, syncs it, renames it onto F, syncs the folder and unlocks; only then are
// the numbers handed out. A crash or a kill at any moment leaves F with the old number (nothing
// handed out) or the new one (the numbers taken may go unused): a number may be skipped, never
// given twice. F must be a regular file, not a link: renaming onto a link would replace the link.
//
// The locking and the renaming differ by system: serial_counter_posix.cpp (flock, rename, fsync
// of the folder), serial_counter_win32.cpp (LockFileEx, MoveFileEx with write-through).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/file_lock.h"

namespace tarvisp::cli {

struct SerialTake {
  std::uint64_t first = 0;
  std::string error;  // why no number was taken, in words naming the file; empty on success
};

// Judges the numbers first .. first + count - 1 while F is locked: "" to take them, or why not,
// which leaves F as it was.
using SerialCheck = std::function<std::string(std::uint64_t first)>;

// `waitMs`: the longest the lock is waited for (another run holds it for a write and a sync).
SerialTake TakeSerials(const std::string& path, std::uint64_t count, const SerialCheck& check,
                       int waitMs = kFileLockWaitMs);

// The number a counter file's text holds: decimal digits, with blanks and line ends around them.
std::optional<std::uint64_t> CounterNumber(std::string_view text);
// What a counter file holds for `next`: "1004\n".
std::string CounterText(std::uint64_t next);

// The steps of a take, for a test that stops the program between them.
enum class CounterStep { kLocked, kRead, kWritten, kSynced, kRenamed, kFolderSynced };
void SetCounterStepHook(std::function<void(CounterStep)> hook);
void CounterStepReached(CounterStep step);

// The checks and the arithmetic every system shares, between the read and the write: the next
// number, or the error.
struct CounterAdvance {
  std::uint64_t first = 0;
  std::uint64_t next = 0;
  std::string error;
};
CounterAdvance Advance(const std::string& shownPath, std::string_view text, std::uint64_t count,
                       const SerialCheck& check);

}  // namespace tarvisp::cli
