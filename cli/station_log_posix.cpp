// The station log's file on POSIX systems.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cli/file_lock.h"
#include "cli/output.h"
#include "cli/station_log.h"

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

}  // namespace

StationLog::~StationLog() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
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
