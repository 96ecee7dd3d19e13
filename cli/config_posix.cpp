// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a settings file on POSIX systems: never waiting on a pipe or a device, and telling
// whether anyone but the user may change it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/config.h"

namespace tarvisp::cli {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return S_ISREG(mode) ? nullptr : "no regular file";
}

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

SettingsFile ReadSettingsFile(const std::string& path) {
  SettingsFile file;
  struct stat named {};
  // Looked at before it is opened: opening a serial device would move its modem lines.
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      file.absent = true;
    } else {
      file.error = std::string("cannot be looked at: ") + std::strerror(errno);
    }
    return file;
  }
  if (const char* kind = KindOf(named.st_mode)) {
    file.error = std::string("is ") + kind + ", not a settings file";
    return file;
  }
  const Descriptor d{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat opened {};
  if (d.fd < 0 || ::fstat(d.fd, &opened) != 0) {
    file.error = std::string("cannot be opened: ") + std::strerror(errno);
    return file;
  }
  if (const char* kind = KindOf(opened.st_mode)) {  // replaced in between
    file.error = std::string("is ") + kind + ", not a settings file";
    return file;
  }
  const std::string tooLarge =
      "is larger than " + std::to_string(kMaxSettingsBytes >> 20) + " MiB: not a settings file";
  if (static_cast<std::uintmax_t>(opened.st_size) > kMaxSettingsBytes) {
    file.error = tooLarge;
    return file;
  }
  char block[8192];
  while (true) {
    const ssize_t got = ::read(d.fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      file.error = std::string("cannot be read: ") + std::strerror(errno);
      file.text.clear();
      return file;
    }
    if (got == 0) break;
    file.text.append(block, static_cast<std::size_t>(got));
    if (file.text.size() > kMaxSettingsBytes) {  // a file that grows, or reports no size
      file.error = tooLarge;
      file.text.clear();
      return file;
    }
  }

  // The folder that holds the name and, through a link, the one that holds the file.
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> places = {fs::absolute(path, ec).parent_path()};
  if (const fs::path real = fs::canonical(path, ec); !ec && real.parent_path() != places[0]) {
    places.push_back(real.parent_path());
  }
  std::vector<FileOwner> folders;
  for (const fs::path& place : places) {
    struct stat folder {};
    if (::stat(place.c_str(), &folder) != 0) {
      file.notPrivate = "its folder " + place.string() + " cannot be looked at";
      return file;
    }
    folders.push_back({place.string(), folder.st_uid, folder.st_mode & 07777u});
  }
  file.notPrivate = WhyNotPrivate({path, opened.st_uid, opened.st_mode & 07777u}, folders,
                                  static_cast<unsigned>(::geteuid()));
  return file;
}

}  // namespace tarvisp::cli
