// SPDX-License-Identifier: GPL-3.0-or-later
// The station log's file on Win32: appends through FILE_APPEND_DATA, which the system makes one
// step, under LockFileEx, flushed with FlushFileBuffers. Windows keeps no owner the way POSIX
// does, so another user's file is not told apart here.
#include "cli/windows_api.h"

#include <filesystem>

#include "cli/file_lock.h"
#include "cli/output.h"
#include "cli/station_log.h"

namespace tarvisp::cli {
namespace {

::HANDLE Of(std::intptr_t handle) {
  // The handle is kept as an integer, and this turns it back for each Win32 call; Open makes the
  // opposite cast.
  return reinterpret_cast<::HANDLE>(handle);
}

}  // namespace

StationLog::~StationLog() {
  // A log that was never opened, or whose Open failed, still holds kNone and has nothing to close.
  if (handle_ != kNone) ::CloseHandle(Of(handle_));
}

// Returns "" on success and the reason otherwise. The members are set only after the last check,
// so a failed Open closes its own handle and leaves the object as it was.
std::string StationLog::Open(const std::string& path, std::size_t lines) {
  const std::string shown = "--log " + path;
  const std::filesystem::path file(path);
  ::HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before any text is built, since a later system call may replace the thread's last
    // error.
    const DWORD error = ::GetLastError();
    // OPEN_ALWAYS creates a missing file but not a missing folder, so this error gets its own
    // words.
    if (error == ERROR_PATH_NOT_FOUND) {
      return "cannot open " + shown + ": the folder " + DirectoryOf(path).string() +
             " does not exist";
    }
    return "cannot open " + shown + ": " + Words(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself and not its target, which is how the
  // attribute can show here.
  if (!::GetFileInformationByHandle(h, &info) || ::GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return shown + " is not a regular file (a link, a folder, a pipe or a device)";
  }
  ULARGE_INTEGER room{};
  // When the free space cannot be read the check is passed over and the log still opens. Room
  // exactly equal to the estimate is enough.
  if (::GetDiskFreeSpaceExW(std::filesystem::absolute(DirectoryOf(file)).c_str(), &room, nullptr,
                            nullptr) &&
      room.QuadPart < kLogRoomPerLine * lines) {
    ::CloseHandle(h);
    return "the disk of " + shown + " is full (" + std::to_string(room.QuadPart) +
           " bytes free): the log could not take this run's lines";
  }
  path_ = path;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return "";
}

std::string StationLog::Append(const std::string& line) {
  // Held until return, so threads sharing this object take, use and release the file lock one at a
  // time.
  const std::lock_guard guard(mutex_);
  ::HANDLE h = Of(handle_);
  // The newline joins the line before the write, so both go out in one WriteFile call.
  const std::string text = line + '\n';
  if (!LockFile(handle_, kFileLockWaitMs)) {
    return "cannot write the log " + path_ + ": its lock: " + LockWaitWords(kFileLockWaitMs);
  }
  std::string error;
  DWORD written = 0;
  if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    // Turned into words before UnlockFile, whose own system calls could replace the error.
    error = Words(::GetLastError());
  } else if (written != text.size()) {
    error = "the disk took only part of the line";
  } else if (!::FlushFileBuffers(h)) {
    error = Words(::GetLastError());
  }
  // Failures after the lock are collected in `error` and not returned at once, so each of those
  // paths passes here.
  UnlockFile(handle_);
  return error.empty() ? "" : "cannot write the log " + path_ + ": " + error;
}

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // Goes in as the buffer's size and comes back as the name's length without its terminator.
  DWORD size = sizeof name;
  return ::GetComputerNameA(name, &size) ? std::string(name, size) : "";
}

// A console's Ctrl-C ends the process without a handler of ours: nothing is kept ready.
void StationLog::Ready(std::size_t, std::string) {}
void StationLog::Settled(std::size_t) {}

}  // namespace tarvisp::cli
