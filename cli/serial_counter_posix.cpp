// SPDX-License-Identifier: GPL-3.0-or-later
// The counter file on POSIX systems: flock on F.lock, rename onto F, fsync of the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/file_lock.h"
#include "cli/output.h"
#include "cli/serial_counter.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

// Far more than any number and its line end: a larger file is no counter.
constexpr std::size_t kMostText = 256;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Reason(int error) {
  return std::strerror(error);
}

// Writes all of `text`; false with errno set.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

SerialTake TakeSerials(const std::string& path, std::uint64_t count, const SerialCheck& check,
                       int waitMs) {
  SerialTake take;
  const std::string shown = "--serial-file " + path;
  auto fail = [&](const std::string& why) {
    take.error = why;
    return take;
  };
  // The lock file is made once and never replaced, so every run locks the same inode; a link
  // there is not followed, so nobody can make us create or lock a file elsewhere.
  const std::string lockPath = path + ".lock";
  Descriptor lock;
  // Open for writing where it may be (NFS locks only a file open for writing); read-only will do
  // for a lock another user of the station made.
  const int lockFlags = O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  lock.fd = ::open(lockPath.c_str(), O_RDWR | lockFlags, 0666);
  if (lock.fd < 0 && errno == EACCES)
    lock.fd = ::open(lockPath.c_str(), O_RDONLY | lockFlags, 0666);
  if (lock.fd < 0) {
    return fail("cannot open the lock " + lockPath + " of " + shown + ": " + Reason(errno));
  }
  struct stat lockStat {};
  if (::fstat(lock.fd, &lockStat) != 0 || !S_ISREG(lockStat.st_mode)) {
    return fail("the lock " + lockPath + " of " + shown + " is not a regular file");
  }
  if (!LockFile(lock.fd, waitMs)) {
    return fail("cannot lock " + lockPath + " of " + shown + ": " + LockWaitWords(waitMs));
  }
  CounterStepReached(CounterStep::kLocked);

  Descriptor counter;
  counter.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (counter.fd < 0) {
    if (errno == ELOOP) {
      return fail(shown +
                  " is a symbolic link: name the file itself (the new number replaces "
                  "the file, which would replace the link)");
    }
    if (errno == ENOENT) {
      return fail(shown + " does not exist: make it with the first number, e.g. echo 1000 > " +
                  path);
    }
    return fail("cannot read " + shown + ": " + Reason(errno));
  }
  struct stat counterStat {};
  if (::fstat(counter.fd, &counterStat) != 0 || !S_ISREG(counterStat.st_mode)) {
    return fail(shown + " is not a regular file");
  }
  std::string text;
  char buffer[kMostText + 1];
  for (;;) {
    const ssize_t n = ::read(counter.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + shown + ": " + Reason(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMostText) break;
  }
  CounterStepReached(CounterStep::kRead);
  const CounterAdvance advance =
      Advance(path, text.size() > kMostText ? std::string_view("x") : text, count, check);
  if (!advance.error.empty()) return fail(advance.error);

  const fs::path dir = DirectoryOf(path);
  const std::string temporary = TemporaryName(dir).string();
  Descriptor fresh;
  fresh.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    counterStat.st_mode & 07777);
  if (fresh.fd < 0) {
    return fail("cannot write the next number beside " + shown + " (in " + dir.string() +
                "): " + Reason(errno));
  }
  auto abandon = [&](const std::string& why) {
    ::unlink(temporary.c_str());
    return fail(why);
  };
  // The file keeps its mode, and its owner where this user may give it.
  if (::fchmod(fresh.fd, counterStat.st_mode & 07777) != 0) {
    return abandon("cannot write the next number beside " + shown + ": " + Reason(errno));
  }
  if (counterStat.st_uid != ::geteuid() &&
      ::fchown(fresh.fd, counterStat.st_uid, counterStat.st_gid) != 0) {
    // Another user's counter, in a folder this user may write: nothing of ours replaces it.
    return abandon(shown +
                   " belongs to another user, and its replacement could not be given to "
                   "them: " +
                   Reason(errno));
  }
  const std::string next = CounterText(advance.next);
  if (!WriteAll(fresh.fd, next)) {
    return abandon("cannot write the next number beside " + shown + ": " + Reason(errno));
  }
  CounterStepReached(CounterStep::kWritten);
  if (::fsync(fresh.fd) != 0) {
    return abandon("cannot write the next number beside " + shown + ": " + Reason(errno));
  }
  CounterStepReached(CounterStep::kSynced);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return abandon("cannot put the next number into " + shown + ": " + Reason(errno));
  }
  CounterStepReached(CounterStep::kRenamed);
  Descriptor folder;
  folder.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd < 0 || ::fsync(folder.fd) != 0) {
    // The rename may not outlive a power cut, so the numbers may come again: none goes out.
    return fail("cannot sync the folder of " + shown +
                " after renaming the next number onto "
                "it: " +
                Reason(errno) + "; no number was handed out");
  }
  CounterStepReached(CounterStep::kFolderSynced);
  take.first = advance.first;
  return take;  // the lock goes with its descriptor
}

}  // namespace tarvisp::cli
