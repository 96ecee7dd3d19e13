// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "sim/ports.h"

namespace tarvisp::sim {
namespace {

// The file: "TVSPCHIP", the format version (4 bytes, little-endian), security bits, status byte,
// boot vector, a zero, the 64 KB of flash, and the CRC-32 of everything before it.
constexpr std::string_view kMagic = "TVSPCHIP";
constexpr std::uint32_t kFormat = 1;
// Magic 8 bytes, format 4, then four single bytes make 16. With 64 KB of flash a whole state is 16
// + 65536 + 4 = 65556 bytes.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kStateSize = kHeader + kChipFlashSize + 4;
constexpr std::size_t kMaxName = 64;

// Low byte first, whatever the machine's own order: 0x12345678 is appended as 78 56 34 12.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t GetU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}

// zlib's alone, not firmware's digest: the state is also written as the program ends, when
// libcrypto may have been cleaned up already.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// The steady clock does not jump when the wall clock is set, so the half-second spacing in Keep
// holds.
std::int64_t RealNowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string SystemError(int error) {
  return std::strerror(error);
}

// What a file that is no regular file is, for the refusal.
std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// Refuses what the chip must not touch: empty when `st` is a regular file of this user's.
std::string Unfit(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return path + " is " + KindOf(st.st_mode) +
           ", not a state file: the simulated chip neither follows nor reads it; remove it";
  }
  if (st.st_uid != ::geteuid()) {
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) +
           "): the simulated chip keeps only its own user's state";
  }
  return "";
}

// The folder must be this user's (or the system's), and nobody else may replace its files: a
// folder others may write into must be sticky (as /tmp is).
std::string CheckFolder(const std::string& folder) {
  struct stat st {};
  // stat follows a link, so a linked folder is judged by what it points to.
  if (::stat(folder.c_str(), &st) != 0) {
    return "cannot use the folder " + folder + ": " + SystemError(errno);
  }
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "the folder " + folder + " belongs to another user (uid " + std::to_string(st.st_uid) +
           "): the simulated chip keeps no state there";
  }
  // Write permission on a folder lets others rename or delete files they do not own; the sticky
  // bit takes that away. Mode 1777 passes, 0775 is refused even on this user's own folder.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "other users may write into the folder " + folder +
           ": the simulated chip keeps no state there";
  }
  return "";
}

// Makes the folder (and those above it) when missing; the last one for this user alone.
std::string MakeFolder(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // EEXIST is no failure: another program may have made the folder since the test above.
    // CheckFolder then judges whatever is there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot make the folder " + folder + ": " + SystemError(errno);
    }
  }
  return CheckFolder(folder);
}

// The program that holds the lock, as it wrote itself into the lock file: "process 123 (name)".
std::string Holder(int fd) {
  char text[128] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  // The lock is taken before its holder writes the line, so the file can still be empty.
  if (n <= 0) return "another program";
  std::string line(text, static_cast<std::size_t>(n));
  line = line.substr(0, line.find('\n'));
  // Any program of the user's may have written it: nothing in it steers the terminal.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  // Split at the first space, so a name with spaces stays whole: "123 my tool" becomes "my tool
  // (process 123)".
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return "process " + line;
  return line.substr(space + 1) + " (process " + line.substr(0, space) + ")";
}

// Call it with the lock held. Failures are passed over because the line only feeds another
// program's message; the lock holds without it. Where /proc is absent the name stays "a program".
void WriteHolder(int fd) {
  std::string name = "a program";
  if (const int comm = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); comm >= 0) {
    char text[64] = {};
    if (const ssize_t n = ::read(comm, text, sizeof text - 1); n > 0) {
      name.assign(text, static_cast<std::size_t>(n));
      if (!name.empty() && name.back() == '\n') name.pop_back();
    }
    ::close(comm);
  }
  const std::string line = std::to_string(::getpid()) + " " + name + "\n";
  // Emptied first, or a shorter line would leave the tail of a longer earlier one behind.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, line.data(), line.size(), 0);
  }
}

// The lock file's descriptor with the lock taken; -1 with `error`.
int TakeLock(const std::string& path, const std::string& statePath, std::string& error,
             bool& inUse) {
  const std::string lock = path;
  struct stat st {};
  // Looked at before opening, because opening a device can itself have effects. The descriptor is
  // examined again below, since the name may stand for another file by then.
  if (::lstat(lock.c_str(), &st) == 0) {
    if (std::string why = Unfit(lock, st); !why.empty()) {
      error = why;
      return -1;
    }
  }
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == ELOOP ? lock + " is a symbolic link: the simulated chip does not follow it"
                           : "cannot open " + lock + ": " + SystemError(errno);
    return -1;
  }
  // `error` must be empty on entry, as Open leaves it after MakeFolder. The second test stores
  // Unfit's reason there, so an empty `error` inside means that fstat itself failed.
  if (::fstat(fd, &st) != 0 || !(error = Unfit(lock, st)).empty()) {
    if (error.empty()) error = "cannot examine " + lock + ": " + SystemError(errno);
    ::close(fd);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept at once, since Holder's pread may change errno. Only EWOULDBLOCK means a chip in use;
    // other errors leave inUse false.
    const int why = errno;
    inUse = why == EWOULDBLOCK;
    error = inUse ? Holder(fd) + " has this simulated chip open; one program at a time works on "
                                 "a chip (its state: " + statePath + ")"
                  : "cannot lock " + lock + ": " + SystemError(why);
    ::close(fd);
    return -1;
  }
  WriteHolder(fd);
  // The open descriptor is the lock, so the caller must keep it for as long as it works on the
  // chip.
  return fd;
}

// Moves a state file that cannot be read aside, never over another: PATH.SUFFIX, PATH.SUFFIX-2 ...
std::string MoveAside(const std::string& path, const std::string& suffix, std::string& error) {
  for (int n = 1; n < 1000; ++n) {
    const std::string target = path + "." + suffix + (n == 1 ? "" : "-" + std::to_string(n));
    // link fails with EEXIST where rename would replace the target, so earlier copies survive.
    // With PATH.damaged present, n = 2 tries PATH.damaged-2.
    if (::link(path.c_str(), target.c_str()) == 0) {
      if (::unlink(path.c_str()) == 0) return target;
      error = "cannot move " + path + " aside: " + SystemError(errno);
      return "";
    }
    if (errno != EEXIST) {
      error = "cannot move " + path + " aside: " + SystemError(errno);
      return "";
    }
  }
  error = "cannot move " + path + " aside: " + path + "." + suffix + " to -999 all exist";
  return "";
}

// A save that was killed leaves its temporary file, PATH.tmp-XXXXXX; under the lock nobody else
// is writing one, so what is there is left over. The "tmp-" keeps a copy of the user's
// (PATH.backup) out of it.
constexpr char kTempMark[] = ".tmp-";

void RemoveLeftovers(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + kTempMark;
  std::error_code ec;
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // mkostemp fills in exactly six characters: for sim-1.state, sim-1.state.tmp-a1B2c3 matches,
    // while sim-1.state.tmp-old is too short and stays.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix) ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char ch) { return std::isalnum(ch); })) {
      continue;
    }
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      ::unlink(entry.path().c_str());
    }
  }
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  // write may take fewer bytes than offered, so the rest is offered again; a call interrupted by a
  // signal is repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, and Save builds its message from errno.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// --- Contents and the file's bytes.

ChipContents::ChipContents() {
  // The array has no initializer of its own. KeptChip counts on this fill: saved_ must mean an
  // erased chip when no state was read.
  flash.fill(chip::kErasedByte);
}

ChipContents ChipContents::Of(const Chip& chip) {
  ChipContents c;
  std::copy(chip.Flash().begin(), chip.Flash().end(), c.flash.begin());
  c.security = chip.SecurityBits();
  c.status = chip.StatusByte();
  c.vector = chip.BootVector();
  return c;
}

void ChipContents::ApplyTo(Chip& chip) const {
  chip.LoadFlash(flash);
  chip.SetSecurityBits(security);
  chip.SetStatusByte(status);
  chip.SetBootVector(vector);
}

// The order of the appends is the layout DecodeState reads by fixed offsets: format at 8, security
// at 12, status at 13, vector at 14, zero at 15, flash from 16. A change here needs the same
// change there and a new kFormat.
std::vector<std::uint8_t> EncodeState(const ChipContents& contents) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.reserve(kStateSize);
  PutU32(out, kFormat);
  out.insert(out.end(), {contents.security, contents.status, contents.vector, 0});
  out.insert(out.end(), contents.flash.begin(), contents.flash.end());
  // The checksum is computed before PutU32 appends anything, so it covers the bytes so far and not
  // itself.
  PutU32(out, Crc32(out));
  return out;
}

std::optional<ChipContents> DecodeState(std::span<const std::uint8_t> bytes, std::string& why,
                                        bool& otherVersion) {
  otherVersion = false;
  // The 16 bytes must be there before the header can be read; an empty file ends here too.
  if (bytes.size() < kHeader || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    why = "it is not a simulated chip's state";
    return std::nullopt;
  }
  // Tested before length and checksum, which belong to this format: a file of another format may
  // differ in both and would otherwise be reported as damaged.
  if (const std::uint32_t format = GetU32(bytes, kMagic.size()); format != kFormat) {
    otherVersion = true;
    why = "state format " + std::to_string(format) + "; this version reads format " +
          std::to_string(kFormat);
    return std::nullopt;
  }
  if (bytes.size() != kStateSize) {
    why = std::to_string(bytes.size()) + " bytes where a state has " + std::to_string(kStateSize);
    return std::nullopt;
  }
  const std::size_t body = kStateSize - 4;
  // Besides the checksum, byte 15 must be zero and the security byte may use only bits 1 to 3:
  // 0x0A passes, 0x01 is refused even with a matching checksum.
  if (Crc32(bytes.first(body)) != GetU32(bytes, body) || bytes[15] != 0 ||
      (bytes[12] & ~0x0Eu) != 0) {
    why = "its checksum does not match";
    return std::nullopt;
  }
  ChipContents c;
  c.security = bytes[12];
  c.status = bytes[13];
  c.vector = bytes[14];
  std::copy_n(bytes.begin() + kHeader, kChipFlashSize, c.flash.begin());
  return c;
}

// --- Where the state lives.

std::string StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tarvisp";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/.local/state/tarvisp";
}

std::string StateFileOf(const std::string& port, std::string* why) {
  const std::string chip = SimulatedChipName(port);
  // Without a colon, npos + 1 wraps to 0 and the whole name is taken. In sim:b the colon is at 3,
  // so the name starts at 4: b. A colon at the end leaves an empty name, refused below.
  const std::string name = chip.substr(std::min(chip.size(), chip.find(':') + 1));
  // A slash is not allowed, so the name cannot lead out of the folder. The test for empty must
  // precede front(), which needs a character.
  const bool fits = !name.empty() && name.size() <= kMaxName && name.front() != '.' &&
                    std::all_of(name.begin(), name.end(), [](unsigned char ch) {
                      return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.';
                    });
  if (!fits) {
    if (why != nullptr) {
      *why = "a simulated chip's name (after sim:) is kept as a file name: letters, digits, '-', "
             "'_' and '.', at most 64, not starting with '.'";
    }
    return "";
  }
  const std::string folder = StateFolder();
  if (folder.empty()) {
    if (why != nullptr) *why = "neither XDG_STATE_HOME nor HOME names a folder for its state";
    return "";
  }
  return folder + "/sim-" + name + ".state";
}

// --- The kept chip.

KeptChip::KeptChip(std::string path, int lockFd) : path_(std::move(path)), lockFd_(lockFd) {}

// The lock file stays on disk. If it were removed, one program could lock the old file and another
// a newly made one, both at once.
KeptChip::~KeptChip() {
  if (lockFd_ >= 0) ::close(lockFd_);  // the lock goes with it
}

std::unique_ptr<KeptChip> KeptChip::Open(const std::string& path, std::string& error,
                                         std::vector<std::string>& warnings, bool* inUse) {
  const std::filesystem::path file(path);
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
  if (error = MakeFolder(folder); !error.empty()) return nullptr;
  bool busy = false;
  const int lockFd = TakeLock(path + ".lock", path, error, busy);
  if (inUse != nullptr) *inUse = busy;
  if (lockFd < 0) return nullptr;
  // From here the object owns the descriptor, so a later return of nullptr also frees the lock.
  std::unique_ptr<KeptChip> kept(new KeptChip(path, lockFd));
  RemoveLeftovers(path);

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // saved_ keeps its erased default, which Keep compares against: a chip that stays as new gets
    // no file.
    if (errno == ENOENT) return kept;  // a chip never used: erased
    error = "cannot examine " + path + ": " + SystemError(errno);
    return nullptr;
  }
  if (error = Unfit(path, st); !error.empty()) return nullptr;
  // Not blocking and not following, in case the name changed since it was looked at.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  // The same inode and device show that the checks made on `st` hold for the opened file; one
  // swapped in between is refused.
  if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    error = "cannot read " + path + ": " + (fd < 0 ? SystemError(errno) : "it changed meanwhile");
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // One byte more than a state has, so a longer file fails DecodeState's size check without being
  // read to its end.
  std::vector<std::uint8_t> bytes(kStateSize + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + SystemError(errno);
      ::close(fd);
      return nullptr;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);

  std::string why;
  bool otherVersion = false;
  if (const auto contents = DecodeState(bytes, why, otherVersion)) {
    // Loaded hands this out, and Keep takes it as what the file holds, so an unchanged chip is not
    // written again.
    kept->saved_ = *contents;
    return kept;
  }
  // The file must leave its name now, because the next Save renames over `path` and would destroy
  // it.
  const std::string aside = MoveAside(path, otherVersion ? "other-version" : "damaged", error);
  if (aside.empty()) return nullptr;  // left as it was: never written over
  warnings.push_back(path + (otherVersion ? " is from another version (" : " is damaged (") + why +
                     "): kept aside as " + aside + "; the simulated chip starts erased");
  return kept;
}

bool KeptChip::Keep(const Chip& chip, std::vector<std::string>& warnings, bool now) {
  // The time is noted at the comparison, not the save, so a failed save is tried again half a
  // second later at the earliest. The early true says only that no comparison was due.
  if (!now) {
    const std::int64_t t = RealNowUs();
    if (t - checkedAtUs_ < 500'000) return true;
    checkedAtUs_ = t;
  }
  const ChipContents contents = ChipContents::Of(chip);
  if (contents == saved_) return true;
  std::string error;
  if (!Save(contents, error)) {
    // One warning for a run of failures; a save that works clears failing_. saved_ stays as it
    // was, so the next comparison still finds the difference.
    if (!failing_) warnings.push_back(error);
    failing_ = true;
    return false;
  }
  saved_ = contents;
  failing_ = false;
  return true;
}

bool KeptChip::Save(const ChipContents& contents, std::string& error) {
  // Beside the state file, because rename works only within one file system. mkostemp writes the
  // final name into `temp`, in the form RemoveLeftovers looks for.
  std::string temp = path_ + kTempMark + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot keep the simulated chip's state in " + path_ + ": " + SystemError(errno);
    return false;
  }
  const std::vector<std::uint8_t> bytes = EncodeState(contents);
  // Synced before the rename, or a power failure could leave the state file's name on data that
  // had not reached the disk.
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // close may overwrite errno, so the reason for a failed write or sync is kept. If the writing
  // worked, errno tells of close or rename instead.
  const int why = errno;
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path_.c_str()) != 0) {
    error = "cannot keep the simulated chip's state in " + path_ + ": " +
            SystemError(written ? errno : why) + " (it keeps what was saved before)";
    ::unlink(temp.c_str());
    return false;
  }
  const std::string folder = std::filesystem::path(path_).has_parent_path()
                                 ? std::filesystem::path(path_).parent_path().string()
                                 : ".";
  // The rename is a change to the folder, which needs its own sync to outlast a power failure. A
  // failure here is not reported, as the new state is already in place.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace tarvisp::sim
