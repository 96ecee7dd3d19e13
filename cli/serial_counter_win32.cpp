// SPDX-License-Identifier: GPL-3.0-or-later
// The counter file on Win32: LockFileEx on F.lock, MoveFileEx with write-through onto F (which
// returns once the rename is on the disk, so no folder is synced apart).
#include "cli/windows_api.h"

#include <filesystem>

#include "cli/file_lock.h"
#include "cli/output.h"
#include "cli/serial_counter.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

// Takes serial numbers by holding a lock on a side file while the counter is read, advanced and
// replaced by a new file moved over it. Failures return through fail or abandon with `first` still
// 0, since it is set only after the move succeeded. The lock's handle is declared first and so
// closes last, after the handles of the files it guards.
constexpr std::size_t kMostText = 256;

// INVALID_HANDLE_VALUE means nothing to close; code that closes h by hand must reset it, or the
// destructor would close the same value again.
struct Handle {
  ::HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

SerialTake TakeSerials(const std::string& path, std::uint64_t count, const SerialCheck& check,
                       int waitMs) {
  SerialTake take;
  const std::string shown = "--serial-file " + path;
  auto fail = [&](const std::string& why) {
    take.error = why;
    return take;
  };
  const fs::path file(path);
  const fs::path lockPath(path + ".lock");
  Handle lock;
  // Full sharing lets several runs hold the lock file open at once; they queue in LockFile, not
  // here.
  lock.h =
      ::CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (lock.h == INVALID_HANDLE_VALUE) {
    return fail("cannot open the lock " + lockPath.string() + " of " + shown + ": " +
                Words(::GetLastError()));
  }
  if (!LockFile(reinterpret_cast<std::intptr_t>(lock.h), waitMs)) {
    return fail("cannot lock " + lockPath.string() + " of " + shown + ": " + LockWaitWords(waitMs));
  }
  CounterStepReached(CounterStep::kLocked);

  Handle counter;
  // Without FILE_SHARE_WRITE this fails while a writer has the counter open. The reparse flag
  // opens a link itself, so the attribute test below can refuse it.
  counter.h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (counter.h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      return fail(shown + " does not exist: make it with the first number, e.g. echo 1000 > " +
                  path);
    }
    return fail("cannot read " + shown + ": " + Words(error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(counter.h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      ::GetFileType(counter.h) != FILE_TYPE_DISK) {
    return fail(shown + " is not a regular file (a link, a folder or a device)");
  }
  // One byte over the limit is enough to tell: a 300-byte file yields 257 bytes, and Advance then
  // gets "x", which it refuses as no number.
  std::string text(kMostText + 1, '\0');
  DWORD got = 0;
  if (!::ReadFile(counter.h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) {
    return fail("cannot read " + shown + ": " + Words(::GetLastError()));
  }
  text.resize(got);
  ::CloseHandle(counter.h);
  counter.h = INVALID_HANDLE_VALUE;
  CounterStepReached(CounterStep::kRead);
  const CounterAdvance advance =
      Advance(path, text.size() > kMostText ? std::string_view("x") : text, count, check);
  if (!advance.error.empty()) return fail(advance.error);

  // In the counter's own folder, so the move stays on one volume: MoveFileExW gets no flag to copy
  // across.
  const fs::path temporary = TemporaryName(DirectoryOf(file));
  Handle fresh;
  fresh.h = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (fresh.h == INVALID_HANDLE_VALUE) {
    return fail("cannot write the next number beside " + shown + ": " + Words(::GetLastError()));
  }
  // The file is opened without sharing, so its handle must close before the delete can work. `why`
  // is built before these calls can change GetLastError.
  auto abandon = [&](const std::string& why) {
    ::CloseHandle(fresh.h);
    fresh.h = INVALID_HANDLE_VALUE;
    ::DeleteFileW(temporary.c_str());
    return fail(why);
  };
  const std::string next = CounterText(advance.next);
  DWORD written = 0;
  if (!::WriteFile(fresh.h, next.data(), static_cast<DWORD>(next.size()), &written, nullptr) ||
      written != next.size()) {
    return abandon("cannot write the next number beside " + shown + ": " + Words(::GetLastError()));
  }
  CounterStepReached(CounterStep::kWritten);
  // The data must reach the disk before the rename does, or a power cut could leave the counter
  // without its number.
  if (!::FlushFileBuffers(fresh.h)) {
    return abandon("cannot write the next number beside " + shown + ": " + Words(::GetLastError()));
  }
  CounterStepReached(CounterStep::kSynced);
  ::CloseHandle(fresh.h);
  fresh.h = INVALID_HANDLE_VALUE;
  if (!::MoveFileExW(temporary.c_str(), file.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Saved before DeleteFileW can overwrite it.
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    return fail("cannot put the next number into " + shown + ": " + Words(error));
  }
  CounterStepReached(CounterStep::kRenamed);
  CounterStepReached(CounterStep::kFolderSynced);
  take.first = advance.first;
  // Windows may release a closed handle's lock with a delay, so success unlocks explicitly; the
  // early returns rely on the close.
  UnlockFile(reinterpret_cast<std::intptr_t>(lock.h));
  return take;
}

}  // namespace tarvisp::cli
