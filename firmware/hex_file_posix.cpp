// SPDX-License-Identifier: GPL-3.0-or-later
// Reading HEX files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "firmware/hex.h"
#include "firmware/hex_file.h"

namespace tarvisp {
namespace {

// stat and open follow a link, while lstat looks at the name itself. So after ENOENT, a name that
// lstat still finds as a link has lost its target; if lstat fails too, the name is missing.
HexFileProblem FromErrno(int error, const std::string& path) {
  switch (error) {
    case ENOENT: {
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return HexFileProblem::kDanglingLink;
      return HexFileProblem::kNotFound;
    }
    case ELOOP:
      return HexFileProblem::kLinkLoop;
    case EACCES:
    case EPERM:
      return HexFileProblem::kPermissionDenied;
    case EISDIR:
      return HexFileProblem::kDirectory;
    default:
      return HexFileProblem::kOther;
  }
}

const char* KindOf(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "something";
}

}  // namespace

HexFileRead ReadHexFile(const std::string& path, std::vector<std::uint8_t>& text,
                        std::size_t limit) {
  text.clear();
  // Clears `text` again, since a read can fail after some bytes are already stored.
  const auto fail = [&](HexFileProblem problem, int error, const char* kind = nullptr) {
    text.clear();
    return HexFileFailure(path, problem, error, kind);
  };
  const auto refuseKind = [&](mode_t mode) {
    if (S_ISDIR(mode)) return fail(HexFileProblem::kDirectory, 0);
    return fail(HexFileProblem::kNotRegular, 0, KindOf(mode));
  };

  // The name's kind first, so that a device is never opened: opening a serial port raises its
  // modem lines, which may reset a board.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fail(FromErrno(errno, path), errno);
  if (!S_ISREG(status.st_mode)) return refuseKind(status.st_mode);
  // Non-blocking, and asked again once open: the name may have become a pipe meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(FromErrno(errno, path), errno);
  if (::fstat(fd, &status) != 0) {
    // Saved first, because close may set errno itself.
    const int error = errno;
    ::close(fd);
    return fail(HexFileProblem::kReadError, error);
  }
  // `status` now describes the open file rather than the name, so a swap between stat and open is
  // caught here.
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return refuseKind(status.st_mode);
  }
  // The extra byte tells a file that just fits from one too long: with a limit of 100, a 100-byte
  // file leaves `got` at 100 and a longer one stops at 101.
  text.resize(limit + 1);
  std::size_t got = 0;
  // One read may bring fewer bytes than asked for, so this goes on until the buffer is full or a 0
  // marks the end of the file. An interrupted call is repeated with `got` unchanged.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(HexFileProblem::kReadError, error);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return {};
}

}  // namespace tarvisp
