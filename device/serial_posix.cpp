// SPDX-License-Identifier: GPL-3.0-or-later
// The system's serial ports on POSIX termios: serial ports, USB adapters, pseudo-terminals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "device/polled_line.h"
#include "device/ending_signals.h"
#include "device/saved_settings.h"
#include "device/serial_line.h"
#ifdef __linux__
#include "device/tty_rate.h"
#endif

namespace tarvisp {
namespace {

speed_t SpeedOf(unsigned baud) {
  switch (baud) {
    case 110:
      return B110;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B0;
  }
}

OpenError ErrorOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
    case EIO:  // a serial port node without its hardware (ttyS without a UART) answers this
      return OpenError::kNoSuchDevice;
    case ENOTTY:
    case EISDIR:
      return OpenError::kNotSerialPort;
    case EBUSY:
    case EWOULDBLOCK:
      return OpenError::kInUse;
    case EACCES:
    case EPERM:
      return OpenError::kNoPermission;
    default:
      return OpenError::kOther;
  }
}

// What a tty had when it was opened. A rate termios has no name for (set through termios2) is
// not carried by `modes` and goes back on its own; 0 when `modes` names the rate.
struct TtyState {
  termios modes{};
  unsigned otherRate = 0;
};

void Restore(int fd, const TtyState& state) {
  ::tcsetattr(fd, TCSANOW, &state.modes);
#ifdef __linux__
  if (state.otherRate != 0) tty::SetAnyRate(fd, state.otherRate);
#endif
}

// Two UARTs agree within 3 %: a driver that reports a rate this close took the one asked.
bool NearRate(unsigned made, unsigned asked) {
  const unsigned long long off = made > asked ? made - asked : asked - made;
  return off * 100 <= static_cast<unsigned long long>(asked) * 3;
}

// For the signal handler that puts back what each open tty had when it was opened.
SavedSettings<int, TtyState> g_saved;
using SavedTty = SavedSettings<int, TtyState>::Slot;
#ifdef __linux__
// And the driver's serial flags of each tty whose ASYNC_LOW_LATENCY we set.
SavedSettings<int, serial_struct> g_savedSerial;
using SavedSerial = SavedSettings<int, serial_struct>::Slot;
#endif

void RestoreAndDie(int sig) {
  g_saved.RestoreAll(Restore);
#ifdef __linux__
  // One system call, as tcsetattr is.
  g_savedSerial.RestoreAll([](int fd, const serial_struct& saved) {
    serial_struct flags = saved;
    ::ioctl(fd, TIOCSSERIAL, &flags);
  });
#endif
  // Blocked while this handler runs: it ends the process as soon as the handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class TtyLine final : public PolledLine {
 public:
  TtyLine(int fd, const TtyState& saved, Clock& clock)
      : PolledLine(clock), fd_(fd), saved_(saved), remembered_(g_saved.Remember(fd, saved)) {}
  // Restores the settings found at open, then closes.
  ~TtyLine() override {
    GiveBackLowLatency();
    Restore(fd_, saved_);
    g_saved.Forget(remembered_);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // releases the flock
  }
  TtyLine(const TtyLine&) = delete;
  TtyLine& operator=(const TtyLine&) = delete;

  bool Configure(unsigned baud) override;
  bool Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Waiting() override;
  std::size_t Take(std::span<std::uint8_t> buf) override;
  bool Alive() override;
  bool SetDtr(bool high) override { return Modem(TIOCM_DTR, high); }
  bool SetRts(bool high) override { return Modem(TIOCM_RTS, high); }
  void DiscardInput() override {
    received_.Clear();
    ::tcflush(fd_, TCIFLUSH);
  }
  std::intptr_t SystemHandle() const override { return fd_; }
  LowLatency AskLowLatency() override;

 protected:
  void AwaitMore(std::size_t waiting, std::size_t count, Micros bound) override;
  std::size_t Queued() override { return received_.Size(); }

 private:
  void GiveBackLowLatency();

  bool Modem(int bit, bool high) { return ::ioctl(fd_, high ? TIOCMBIS : TIOCMBIC, &bit) == 0; }

  int fd_;
  TtyState saved_;
  SavedTty* remembered_;
  ReceivedBytes received_;  // read from the tty, not yet taken
#ifdef __linux__
  std::optional<serial_struct> serialSaved_;  // the flags before we set ASYNC_LOW_LATENCY
  SavedSerial* serialRemembered_ = nullptr;
#endif
};

LowLatency TtyLine::AskLowLatency() {
#ifdef __linux__
  using Answer = LowLatency::Answer;
  if (serialSaved_) return {Answer::kAlreadyOn, "asked before"};
  serial_struct before{};
  if (::ioctl(fd_, TIOCGSERIAL, &before) != 0) {
    return {Answer::kRefused, std::strerror(errno)};
  }
  if ((before.flags & ASYNC_LOW_LATENCY) != 0) return {Answer::kAlreadyOn, ""};
  // Remembered before it changes: a signal in between puts back flags that are still the same.
  serialSaved_ = before;
  serialRemembered_ = g_savedSerial.Remember(fd_, before);
  // Everything else goes back as read: an unprivileged user may change only this flag.
  serial_struct wanted = before;
  wanted.flags |= ASYNC_LOW_LATENCY;
  if (::ioctl(fd_, TIOCSSERIAL, &wanted) != 0) {
    const int error = errno;
    SavedSettings<int, serial_struct>::Forget(serialRemembered_);
    serialRemembered_ = nullptr;
    serialSaved_.reset();
    return {Answer::kRefused, std::strerror(error)};
  }
  serial_struct after{};
  if (::ioctl(fd_, TIOCGSERIAL, &after) != 0 || (after.flags & ASYNC_LOW_LATENCY) == 0) {
    return {Answer::kIgnored, ""};
  }
  return {Answer::kGranted, ""};
#else
  return {};
#endif
}

void TtyLine::GiveBackLowLatency() {
#ifdef __linux__
  if (!serialSaved_) return;
  // Only the flag goes back; the signal handler, which may make one call only, writes all it read.
  serial_struct now{};
  if (::ioctl(fd_, TIOCGSERIAL, &now) == 0) {
    now.flags = (now.flags & ~ASYNC_LOW_LATENCY) | (serialSaved_->flags & ASYNC_LOW_LATENCY);
    ::ioctl(fd_, TIOCSSERIAL, &now);
  }
  SavedSettings<int, serial_struct>::Forget(serialRemembered_);
  serialSaved_.reset();
#endif
}

bool TtyLine::Configure(unsigned baud) {
  if (baud == 0) return false;
  // The loader's rates by their termios names; any other through the system's own call.
  const speed_t speed = SpeedOf(baud);
#ifndef __linux__
  if (speed == B0) return false;
#endif
  termios t = saved_.modes;
  ::cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | PARMRK | IGNPAR);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  termios now{};
  if (speed != B0) {
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
  } else {
#ifdef __linux__
    // The modes go at the rate the line has now, so that it changes once, below.
    if (::tcgetattr(fd_, &now) != 0) return false;
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD)) |
                (now.c_cflag & static_cast<tcflag_t>(CBAUD | CIBAUD));
#endif
  }
  SetRate(baud);
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
#ifdef __linux__
  if (speed == B0 && !tty::SetAnyRate(fd_, baud)) return false;
#endif
  // tcsetattr succeeds when any part applied; check the parts that matter.
  if (::tcgetattr(fd_, &now) != 0) return false;
  const tcflag_t cmask = CSIZE | PARENB | CSTOPB | CRTSCTS;
  if ((now.c_cflag & cmask) != CS8 || (now.c_iflag & (IXON | IXOFF)) != 0) return false;
  if (speed != B0) return ::cfgetospeed(&now) == speed && ::cfgetispeed(&now) == speed;
#ifdef __linux__
  // A driver gives the rate it could make, or falls back to another when it has none near.
  const std::optional<unsigned> made = tty::RateOf(fd_);
  return made && NearRate(*made, baud);
#else
  return false;
#endif
}

bool TtyLine::Write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  Micros stalledSince = clock_.Now();
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      stalledSince = clock_.Now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // Output queue full: nothing takes our bytes. Give up rather than hang.
    if (clock_.Now() - stalledSince >= kWriteStallBound || !Alive()) return false;
    clock_.PauseMicros(kPollSlice);
  }
  // Returns once the transmit queue is empty, as the original waited for EV_TXEMPTY.
  while (::tcdrain(fd_) != 0) {
    if (errno != EINTR) return errno != EIO;
  }
  return true;
}

// One read of what the tty holds into `buf`, without waiting: 0 when it holds nothing.
std::size_t ReadNow(int fd, std::uint8_t* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

std::size_t TtyLine::Waiting() {
  // What has come moves to our own queue, so that the tty's POLLIN means more has come since.
  while (received_.Append([&](std::uint8_t* at, std::size_t room) {
    return ReadNow(fd_, at, room);
  }) == ReceivedBytes::kChunk) {
  }
  if (!received_.Full()) return received_.Size();
  int more = 0;
  if (::ioctl(fd_, FIONREAD, &more) != 0 || more < 0) more = 0;
  return received_.Size() + static_cast<std::size_t>(more);
}

std::size_t TtyLine::Take(std::span<std::uint8_t> buf) {
  if (received_.Size() > 0) return received_.Take(buf);
  return ReadNow(fd_, buf.data(), buf.size());
}

void TtyLine::AwaitMore(std::size_t /*waiting*/, std::size_t /*count*/, Micros bound) {
  // A full queue reads nothing more, and the tty would answer at once.
  if (received_.Full()) return clock_.PauseMicros(std::min(bound, kPollSlice));
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  // A signal ends the poll early (EINTR); the wait looks and sleeps again.
#ifdef __linux__
  const timespec left{.tv_sec = static_cast<time_t>(bound / 1'000'000),
                      .tv_nsec = static_cast<long>(bound % 1'000'000 * 1000)};
  ::ppoll(&p, 1, &left, nullptr);
#else
  ::poll(&p, 1, static_cast<int>(std::min<Micros>((bound + 999) / 1000, INT_MAX)));
#endif
}

bool TtyLine::Alive() {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) < 0) return errno == EINTR;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// With stdin, stdout or stderr closed, a new descriptor would land on 0..2, and a stray print
// would go down the cable. Moves `fd` above them; -1 when that fails.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return high;
}

}  // namespace

std::unique_ptr<Line> OpenSystemLine(const std::string& path, Clock& clock, OpenError* why,
                                     std::string* detail) {
  auto fail = [&](int fd, OpenError reason, int error) -> std::unique_ptr<Line> {
    if (fd >= 0) ::close(fd);
    if (why != nullptr) *why = reason;
    if (detail != nullptr) *detail = reason == OpenError::kOther ? std::strerror(error) : "";
    return nullptr;
  };
  // O_NONBLOCK: opening must not wait for carrier, and a read takes only what has come.
  const int fd =
      AboveStandardStreams(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) return fail(-1, ErrorOfErrno(errno), errno);
  TtyState saved{};
  if (::tcgetattr(fd, &saved.modes) != 0) return fail(fd, ErrorOfErrno(errno), errno);
#ifdef __linux__
  saved.otherRate = tty::OtherRateOf(fd).value_or(0);
#endif
  // flock keeps out every other program that locks, also root; TIOCEXCL the rest but root.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail(fd, ErrorOfErrno(errno), errno);
  }
  ::ioctl(fd, TIOCEXCL);
  if (why != nullptr) *why = OpenError::kNone;
  return std::make_unique<TtyLine>(fd, saved, clock);
}

std::string SystemDeviceIdentity(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

bool SystemSameDevice(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    const auto node = [](const struct stat& st) {
      return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    };
    if (node(sa) && node(sb)) return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return SystemDeviceIdentity(a) == SystemDeviceIdentity(b);
}

SystemPortInfo SystemPortOf(const std::string& path, const std::string& sysfs) {
  namespace fs = std::filesystem;
  const fs::path device = SystemDeviceIdentity(path);
  if (device.parent_path() != "/dev") return {};
  SystemPortInfo info{device.filename().string(), ""};
  std::error_code error;
  const fs::path driver =
      fs::read_symlink(fs::path(sysfs) / "class/tty" / info.name / "device/driver", error);
  if (!error) info.driver = driver.filename().string();
  return info;
}

std::string SystemPortName(int number) {
  return "/dev/ttyS" + std::to_string(number - 1);
}

std::intptr_t ReserveHandle() {
  // A descriptor on /dev/null: a value no tty opened meanwhile can have.
  return AboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void ReleaseHandle(std::intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

void RestorePortsOnSignals() {
  HandleWakeSignal();
  struct sigaction action {};
  action.sa_handler = RestoreAndDie;
  ::sigemptyset(&action.sa_mask);
  for (int sig : kEndingSignals) ::sigaddset(&action.sa_mask, sig);
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    // Left ignored, as by nohup or for a background job of a script.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace tarvisp
