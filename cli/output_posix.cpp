// The files a read writes, on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cli/output.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;  // the kernel's own bound before ELOOP

// strerror's text, safe on every board's thread.
std::string Reason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Another user's entry in a directory that everyone may write into, whose owner it is not.
bool Foreign(const std::string& path, const struct stat& entry) {
  if (entry.st_uid == ::geteuid()) return false;
  struct stat dir {};
  if (::stat(DirectoryOf(path).c_str(), &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return shared && dir.st_uid != entry.st_uid;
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

// 0, or the errno of the write that failed.
int WriteAll(int fd, std::span<const std::uint8_t> bytes) {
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

}  // namespace

OutputTarget ResolveOutput(const std::string& path) {
  OutputTarget target;
  if (path.empty() || path.back() == '/') {
    target.error = "cannot write '" + path + "': " + Reason(path.empty() ? ENOENT : EISDIR);
    return target;
  }
  std::string current = path;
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
      } else {
        target.file = current;
        target.descriptor = fd;
        target.exists = true;
        target.direct = true;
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
      return target;
    }
    if (!S_ISLNK(entry.st_mode)) {
      target.file = current;
      target.exists = true;
      target.direct = !S_ISREG(entry.st_mode);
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
  if (target.direct) return "";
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
  auto failed = [&](int error) { return "cannot write " + path + ": " + Reason(error); };

  if (target.descriptor >= 0) {
    const int error = WriteAll(target.descriptor, bytes);
    return error == 0 ? "" : failed(error);
  }
  if (target.direct) {
    const int fd = ::open(target.file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failed(errno);
    int error = WriteAll(fd, bytes);
    if (const int closed = Close(fd); error == 0) error = closed;
    return error == 0 ? "" : failed(error);
  }

  const std::string dir = DirectoryOf(target.file).string();
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = TemporaryName(dir).string();
    fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) return "cannot write into " + dir + ": " + Reason(errno);
  }
  if (fd < 0) return failed(EEXIST);
  struct stat own {};
  int error = ::fstat(fd, &own) != 0 ? errno : 0;
  // The file keeps its permissions; a new one gets the umask's.
  if (error == 0 && target.exists && ::fchmod(fd, target.mode) != 0) error = errno;
  if (error == 0) error = WriteAll(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (const int closed = Close(fd); error == 0) error = closed;
  if (error == 0 && ::rename(temp.c_str(), target.file.c_str()) != 0) error = errno;
  if (error != 0) {
    RemoveOwn(temp, own);
    return failed(error);
  }
  SyncDirectory(dir);
  return "";
}

}  // namespace tarvisp::cli
