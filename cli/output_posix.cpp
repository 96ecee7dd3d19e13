// SPDX-License-Identifier: GPL-3.0-or-later
// The files a read writes, on POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "cli/output.h"
#include "cli/output_posix.h"
#include "device/ending_signals.h"
#include "device/saved_settings.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;  // the kernel's own bound before ELOOP

constexpr char kDirectory[] = "a directory";
constexpr char kDevice[] = "a device";
constexpr char kPipe[] = "a pipe";
constexpr char kSocket[] = "a socket";
constexpr char kStandardOutput[] = "standard output";
constexpr char kOwnDescriptor[] = "an open descriptor of this program";

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return kPipe;
  if (S_ISSOCK(mode)) return kSocket;
  if (S_ISREG(mode)) return nullptr;
  return kDevice;
}

// Whether `entry` is the file behind this program's standard output.
bool IsStandardOutput(const struct stat& entry) {
  struct stat out {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == entry.st_dev &&
         out.st_ino == entry.st_ino;
}

// The pipes and devices CheckOutput opened, by the name given, until their last write.
struct Held {
  int fd = -1;
  int writes = 0;  // still to come
};
std::mutex g_heldMutex;
std::map<std::string, Held> g_held;

// The new files being written, for the signal handler: each with the identity it was made with,
// so that the handler removes nothing that took its name since.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};
using PathText = std::array<char, PATH_MAX>;
SavedSettings<FileId, PathText> g_partial;
using PartialSlot = SavedSettings<FileId, PathText>::Slot;
// Threads between making a new file and entering it in g_partial.
std::atomic<int> g_making{0};
struct sigaction g_before[NSIG];

void RemovePartialFilesAndGoOn(int sig) {
  // Another thread is about to enter its file; it does not take the signal meanwhile.
  for (long spins = 0; g_making.load() > 0 && spins < 100'000'000; ++spins) {
  }
  g_partial.RestoreAll([](const FileId& id, const PathText& path) {
    struct stat now {};
    if (::lstat(path.data(), &now) == 0 && now.st_dev == id.dev && now.st_ino == id.ino) {
      ::unlink(path.data());
    }
  });
  PassOnEndingSignal(sig, g_before[sig]);
}

// Another user's entry in a directory that everyone may write into, whose owner it is not.
bool Foreign(const std::string& path, const struct stat& entry) {
  if (entry.st_uid == ::geteuid()) return false;
  struct stat dir {};
  if (::stat(DirectoryOf(path).c_str(), &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return shared && dir.st_uid != entry.st_uid;
}

// 0, or the errno of the write that failed.
int WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  const PipeSignalHeld held;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// 0, or the errno of a close that reports a write it could not complete.
int Close(int fd) {
  return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

// Removes `name` only while it is still the file this program made.
void RemoveOwn(const std::string& name, const struct stat& own) {
  struct stat now {};
  if (::lstat(name.c_str(), &now) == 0 && now.st_dev == own.st_dev && now.st_ino == own.st_ino) {
    ::unlink(name.c_str());
  }
}

void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Shared with outlet_posix.cpp (cli/output_posix.h).

// strerror's text, safe on every board's thread.
std::string Reason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The descriptor of this process that `path` names (/dev/stdout leads to /proc/self/fd/1), or -1.
int OwnDescriptor(const std::string& path) {
  const std::string prefixes[] = {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/",
                                  "/proc/" + std::to_string(::getpid()) + "/fd/"};
  for (const std::string& prefix : prefixes) {
    if (!path.starts_with(prefix)) continue;
    int fd = -1;
    const char* end = path.data() + path.size();
    const auto [last, ec] = std::from_chars(path.data() + prefix.size(), end, fd);
    return ec == std::errc() && last == end ? fd : -1;
  }
  return -1;
}

// What refuses a resolved target that exists: a file this user may not write is not replaced,
// nor one that the sticky bit of its directory keeps this user from replacing.
std::string Refusal(const std::string& path, const OutputTarget& target) {
  if (!target.error.empty()) return target.error;
  if (!target.exists || target.descriptor >= 0) return "";
  if (::faccessat(AT_FDCWD, target.file.c_str(), W_OK, AT_EACCESS) != 0) {
    return "cannot write " + path + ": " + Reason(errno);
  }
  struct stat dir {};
  const uid_t self = ::geteuid();
  if (!target.direct && self != 0 && target.owner != self &&
      ::stat(DirectoryOf(target.file).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
      dir.st_uid != self) {
    return "cannot write " + path + ": " + Reason(EPERM) +
           " (another user's file in a directory with the sticky bit)";
  }
  return "";
}

// A pipe or a device opened for writing without waiting: open() of a pipe nobody reads would
// block for good, and a serial device's open would wait for carrier. Writes then wait as usual.
int OpenDirect(const std::string& path, const OutputTarget& target, std::string& why) {
  const int fd = ::open(target.file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = errno == ENXIO && target.kind == kPipe ? "nobody is reading the pipe " + path
                                                 : "cannot write " + path + ": " + Reason(errno);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    why = "cannot write " + path + ": " + Reason(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The descriptor CheckOutput keeps for `path`, or -1; the last write takes it over (`last`).
int HeldFor(const std::string& path, bool& last) {
  std::lock_guard lock(g_heldMutex);
  const auto it = g_held.find(path);
  if (it == g_held.end()) return -1;
  const int fd = it->second.fd;
  last = --it->second.writes <= 0;
  if (last) g_held.erase(it);
  return fd;
}


void ReleaseOutputs() {
  std::lock_guard lock(g_heldMutex);
  for (const auto& [path, held] : g_held) ::close(held.fd);
  g_held.clear();
}

void RemovePartialFilesOnSignals() {
  HandleEndingSignals(RemovePartialFilesAndGoOn, g_before);
}

OutputTarget ResolveOutput(const std::string& path) {
  OutputTarget target;
  if (path.empty() || path.back() == '/') {
    target.error = "cannot write '" + path + "': " + Reason(path.empty() ? ENOENT : EISDIR);
    return target;
  }
  std::string current = path == kStandardOutputName ? "/dev/fd/1" : path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat entry {};
    if (const int fd = OwnDescriptor(current); fd >= 0) {
      // The stream this program was given, written through its own descriptor so that it goes
      // where the program's other output to it goes.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) {
        target.error = "cannot write " + path + ": " + Reason(EBADF);
      } else if (::fstat(fd, &entry) == 0 && S_ISDIR(entry.st_mode)) {
        target.error = path + " is a directory";
        target.kind = kDirectory;
      } else {
        target.file = current;
        target.descriptor = fd;
        target.exists = true;
        target.direct = true;
        target.standardOutput = fd == STDOUT_FILENO || IsStandardOutput(entry);
        target.kind = target.standardOutput ? kStandardOutput : kOwnDescriptor;
      }
      return target;
    }
    if (::lstat(current.c_str(), &entry) != 0) {
      if (errno != ENOENT) {
        target.error = "cannot write " + path + ": " + Reason(errno);
      } else {
        target.file = current;  // a new file
      }
      return target;
    }
    if (Foreign(current, entry)) {
      target.error = "cannot write " + path + ": " + current +
                     " belongs to another user in a directory everyone may write into";
      return target;
    }
    if (S_ISDIR(entry.st_mode)) {
      target.error = path + " is a directory";
      target.kind = kDirectory;
      return target;
    }
    if (!S_ISLNK(entry.st_mode)) {
      target.file = current;
      target.exists = true;
      target.direct = !S_ISREG(entry.st_mode);
      target.kind = KindOf(entry.st_mode);
      target.standardOutput = IsStandardOutput(entry);
      target.mode = entry.st_mode & 0777u;
      target.owner = entry.st_uid;
      return target;
    }
    std::vector<char> text(4096);
    const ssize_t length = ::readlink(current.c_str(), text.data(), text.size());
    if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
      target.error = "cannot write " + path + ": " + Reason(length < 0 ? errno : ENAMETOOLONG);
      return target;
    }
    const fs::path next(std::string(text.data(), static_cast<std::size_t>(length)));
    current =
        next.is_absolute() ? next.string() : (fs::path(current).parent_path() / next).string();
  }
  target.error = "cannot write " + path + ": " + Reason(ELOOP);
  return target;
}

std::string CheckOutput(const std::string& path) {
  const OutputTarget target = ResolveOutput(path);
  if (std::string refusal = Refusal(path, target); !refusal.empty()) return refusal;
  if (target.descriptor >= 0) return "";
  if (target.direct) {
    std::lock_guard lock(g_heldMutex);
    Held& held = g_held[path];
    if (held.fd < 0) {
      std::string why;
      held.fd = OpenDirect(path, target, why);
      if (held.fd < 0) {
        g_held.erase(path);
        return why;
      }
    }
    ++held.writes;
    return "";
  }
  const std::string dir = DirectoryOf(target.file).string();
  struct stat st {};
  int error = 0;
  if (::stat(dir.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
  } else if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    error = errno;
  }
  return error == 0 ? "" : "cannot write into " + dir + ": " + Reason(error);
}

std::string WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes) {
  const OutputTarget target = ResolveOutput(path);
  if (std::string refusal = Refusal(path, target); !refusal.empty()) return refusal;
  auto failed = [&](int error) {
    if (error == EPIPE) return "cannot write " + path + ": its reader went before the end";
    return "cannot write " + path + ": " + Reason(error);
  };

  if (target.descriptor >= 0) {
    const int error = WriteAll(target.descriptor, bytes);
    return error == 0 ? "" : failed(error);
  }
  if (target.direct) {
    bool last = true;
    int fd = HeldFor(path, last);
    if (fd < 0) {
      std::string why;
      fd = OpenDirect(path, target, why);
      if (fd < 0) return why;
    }
    int error = WriteAll(fd, bytes);
    if (last) {
      if (const int closed = Close(fd); error == 0) error = closed;
    }
    return error == 0 ? "" : failed(error);
  }

  const std::string dir = DirectoryOf(target.file).string();
  std::string temp;
  int fd = -1;
  struct stat own {};
  PartialSlot* entered = nullptr;
  int error = 0;
  int openError = EEXIST;
  {
    // Made and entered for the signal handler as one step.
    EndingSignalsHeld held;
    ++g_making;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temp = TemporaryName(dir).string();
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  0666);
      if (fd < 0) openError = errno;
      if (fd < 0 && openError != EEXIST) break;
    }
    if (fd >= 0) {
      error = ::fstat(fd, &own) != 0 ? errno : 0;
      PathText text{};
      if (error == 0 && temp.size() < text.size()) {
        std::memcpy(text.data(), temp.c_str(), temp.size() + 1);
        entered = g_partial.Remember(FileId{own.st_dev, own.st_ino}, text);
      }
    }
    --g_making;
  }
  if (fd < 0 && openError != EEXIST) return "cannot write into " + dir + ": " + Reason(openError);
  if (fd < 0) return failed(EEXIST);
  // The file keeps its permissions; a new one gets the umask's.
  if (error == 0 && target.exists && ::fchmod(fd, target.mode) != 0) error = errno;
  if (error == 0) error = WriteAll(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (const int closed = Close(fd); error == 0) error = closed;
  if (error == 0 && ::rename(temp.c_str(), target.file.c_str()) != 0) error = errno;
  if (error != 0) RemoveOwn(temp, own);
  g_partial.Forget(entered);
  if (error != 0) return failed(error);
  SyncDirectory(dir);
  return "";
}

namespace {

// A file's identity; for a name not made yet, its folder's and the name.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> IdentityOf(const std::string& path) {
  struct stat entry {};
  if (::stat(path.c_str(), &entry) == 0) return Identity{entry.st_dev, entry.st_ino, ""};
  if (errno != ENOENT) return std::nullopt;
  // Where a write would make it: a dangling link leads there too.
  const OutputTarget target = ResolveOutput(path);
  if (target.file.empty()) return std::nullopt;
  const fs::path file(target.file);
  if (::stat(DirectoryOf(file).c_str(), &entry) != 0) return std::nullopt;
  return Identity{entry.st_dev, entry.st_ino, file.filename().string()};
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  const std::optional<Identity> first = IdentityOf(a);
  return first && first == IdentityOf(b);
}

const char* StandardStream(const std::string& path) {
  static constexpr const char* kNames[] = {"standard input", "standard output", "standard error"};
  if (const int fd = ResolveOutput(path).descriptor; fd >= 0) {
    return fd <= STDERR_FILENO ? kNames[fd] : nullptr;
  }
  struct stat entry {};
  if (::stat(path.c_str(), &entry) != 0) return nullptr;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    struct stat stream {};
    if (::fstat(fd, &stream) == 0 && !S_ISCHR(stream.st_mode) && stream.st_dev == entry.st_dev &&
        stream.st_ino == entry.st_ino) {
      return kNames[fd];
    }
  }
  return nullptr;
}

}  // namespace tarvisp::cli
