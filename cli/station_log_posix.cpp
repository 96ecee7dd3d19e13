// SPDX-License-Identifier: GPL-3.0-or-later
// The station log's file on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "cli/file_lock.h"
#include "cli/output.h"
#include "cli/station_log.h"
#include "device/ending_signals.h"

namespace tarvisp::cli {
namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// Whether the file-size limit (ulimit -f) lets a file of `size` bytes grow by `more`. A write past
// it would end the program with SIGXFSZ, so it is never tried.
bool WithinSizeLimit(off_t size, std::uint64_t more) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<std::uint64_t>(size) + more <= limit.rlim_cur;
}

// The boards' ready lines, for the signal handler: the log's descriptor and one slot a board.
struct ReadySlot {
  std::atomic<const char*> text{nullptr};
  std::atomic<std::size_t> size{0};
};
std::atomic<int> g_readyFd{-1};
std::atomic<ReadySlot*> g_readySlots{nullptr};
std::atomic<std::size_t> g_readyCount{0};
std::unique_ptr<ReadySlot[]> g_slotsOwned;
struct sigaction g_readyBefore[NSIG];

// Only what a signal handler may call: writev, flock, fsync.
void AppendReadyLinesAndGoOn(int sig) {
  const int fd = g_readyFd.load();
  ReadySlot* slots = g_readySlots.load();
  if (fd >= 0 && slots != nullptr) {
    char tail[8];
    int n = 0;
    for (int code = 128 + sig, div = 100; div > 0; div /= 10) {
      if (code >= div || n > 0 || div == 1) tail[n++] = static_cast<char>('0' + code / div % 10);
    }
    tail[n++] = '}';
    tail[n++] = '\n';
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    for (std::size_t i = 0; i < g_readyCount.load(); ++i) {
      const char* text = slots[i].text.exchange(nullptr);
      if (text == nullptr) continue;
      iovec parts[2] = {{const_cast<char*>(text), slots[i].size.load()},
                        {tail, static_cast<std::size_t>(n)}};
      (void)!::writev(fd, parts, 2);
    }
    ::fsync(fd);
    if (locked) ::flock(fd, LOCK_UN);
  }
  PassOnEndingSignal(sig, g_readyBefore[sig]);
}

void AppendReadyLinesOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = AppendReadyLinesAndGoOn;
    ::sigemptyset(&action.sa_mask);
    for (int sig : kEndingSignals) ::sigaddset(&action.sa_mask, sig);
    for (int sig : kEndingSignals) {
      // Left ignored, as by nohup or for a background job of a script.
      if (::sigaction(sig, nullptr, &g_readyBefore[sig]) != 0 ||
          g_readyBefore[sig].sa_handler == SIG_IGN) {
        continue;
      }
      ::sigaction(sig, &action, nullptr);
    }
  });
}

}  // namespace

StationLog::~StationLog() {
  if (g_readyFd.load() == static_cast<int>(handle_)) {
    g_readyFd.store(-1);
    g_readySlots.store(nullptr);
    g_readyCount.store(0);
  }
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

void StationLog::Ready(std::size_t index, std::string lineWithoutExit) {
  if (handle_ == kNone || index >= ready_.size()) return;
  ReadySlot& slot = g_slotsOwned[index];
  slot.text.store(nullptr);
  ready_[index] = std::move(lineWithoutExit);
  slot.size.store(ready_[index].size());
  slot.text.store(ready_[index].data());
}

void StationLog::Settled(std::size_t index) {
  if (handle_ != kNone && index < ready_.size()) g_slotsOwned[index].text.store(nullptr);
}

std::string StationLog::Open(const std::string& path, std::size_t lines) {
  const std::string shown = "--log " + path;
  // Not following a link, and not waiting on a pipe without a reader: both are refused below.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) {
      return shown +
             " is a symbolic link: name the log itself (a link could lead the lines into "
             "any file)";
    }
    if (error == ENXIO) return shown + " is a named pipe: the log must be a regular file";
    if (error == ENOENT) {
      return "cannot open " + shown + ": the folder " + DirectoryOf(path).string() +
             " does not exist";
    }
    if (error == EISDIR) return shown + " is a directory: the log must be a regular file";
    return "cannot open " + shown + ": " + std::strerror(error);
  }
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    return why;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse("cannot open " + shown + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    return refuse(shown + " is " + KindOf(st.st_mode) + ": the log must be a regular file");
  }
  if (st.st_uid != ::geteuid()) {
    return refuse(shown + " belongs to another user (uid " + std::to_string(st.st_uid) +
                  "), who could change or remove what is logged: use a log of your own");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return refuse("cannot open " + shown + ": " + std::strerror(errno));
  }
  struct statvfs disk {};
  if (::fstatvfs(fd, &disk) != 0) {
    return refuse("cannot open " + shown + ": " + std::strerror(errno));
  }
  const unsigned long long room = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
  if (room < kLogRoomPerLine * lines) {
    return refuse("the disk of " + shown + " is full (" + std::to_string(room) +
                  " bytes free): the log could not take this run's lines");
  }
  if (!WithinSizeLimit(st.st_size, kLogRoomPerLine * lines)) {
    return refuse("the file-size limit (ulimit -f) leaves " + shown +
                  " no room for this run's lines");
  }
  path_ = path;
  handle_ = fd;
  // One log a run: its boards' ready lines go to it should a signal end the run.
  ready_.assign(lines, std::string());
  g_readySlots.store(nullptr);
  g_slotsOwned = std::make_unique<ReadySlot[]>(lines);
  g_readyCount.store(lines);
  g_readySlots.store(g_slotsOwned.get());
  g_readyFd.store(fd);
  AppendReadyLinesOnSignals();
  return "";
}

std::string StationLog::Append(const std::string& line) {
  const std::lock_guard guard(mutex_);
  const int fd = static_cast<int>(handle_);
  const std::string text = line + '\n';
  const std::string shown = "cannot write the log " + path_ + ": ";
  // Other tarvisp-cli processes take the same lock, so a failed line can be taken back whole.
  if (!LockFile(fd, kFileLockWaitMs)) {
    return shown + "its lock: " + LockWaitWords(kFileLockWaitMs);
  }
  std::string error;
  struct stat before {};
  if (::fstat(fd, &before) != 0) error = std::strerror(errno);
  if (error.empty() && !WithinSizeLimit(before.st_size, text.size())) {
    error = "the file-size limit (ulimit -f) leaves no room for the line";
  }
  // One write takes the line whole but on a full disk; the rest then goes after it under the
  // lock, which every other writer of the log waits on, or says why not.
  std::size_t done = 0;
  while (error.empty() && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      error = n == 0 ? "the disk took no more of the line" : std::strerror(errno);
    }
  }
  // A part of the line would run into the next one: it goes.
  if (!error.empty() && done > 0 && ::ftruncate(fd, before.st_size) != 0) {
    error += "; a part of the line is left at its end";
  }
  if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
  UnlockFile(fd);
  return error.empty() ? "" : shown + error;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace tarvisp::cli
