#include "device/tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "device/com32.h"

namespace tarvisp {
namespace {

// Waits on a tty step in slices of the clock, so that the window's clock keeps painting and a
// virtual clock never blocks. One character lasts about 0.5 ms at 19200 baud.
constexpr Micros kSlice = 1000;
constexpr Micros kShortestLook = 50;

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

}  // namespace

std::unique_ptr<TtyLine> TtyLine::Open(const std::string& path, Clock& clock) {
  // O_NONBLOCK: opening must not wait for carrier; reads only take what FIONREAD reports.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // With stdin, stdout or stderr closed the port would land on 0..2, and a stray print would go
  // down the cable.
  if (fd <= STDERR_FILENO) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    if (high < 0) return nullptr;
    fd = high;
  }
  termios saved{};
  if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  ::ioctl(fd, TIOCEXCL);  // keeps other users out too; root passes it, the flock does not
  return std::unique_ptr<TtyLine>(new TtyLine(fd, saved, clock));
}

TtyLine::~TtyLine() {
  ::tcsetattr(fd_, TCSANOW, &saved_);
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // releases the flock
}

bool TtyLine::Configure(unsigned baud) {
  speed_t speed = SpeedOf(baud);
  if (speed == B0) return false;
  termios t = saved_;
  ::cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | PARMRK | IGNPAR);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
  charTime_ = (10'000'000 + baud / 2) / baud;  // start, 8 data bits, stop
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
  // tcsetattr succeeds when any part applied; check the parts that matter.
  termios now{};
  if (::tcgetattr(fd_, &now) != 0) return false;
  const tcflag_t cmask = CSIZE | PARENB | CSTOPB | CRTSCTS;
  return (now.c_cflag & cmask) == CS8 && (now.c_iflag & (IXON | IXOFF)) == 0 &&
         ::cfgetospeed(&now) == speed && ::cfgetispeed(&now) == speed;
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
    if (clock_.Now() - stalledSince >= kBegunReadBound || !Alive()) return false;
    clock_.PauseMicros(kSlice);
  }
  // Returns once the transmit queue is empty, as the original waited for EV_TXEMPTY.
  while (::tcdrain(fd_) != 0) {
    if (errno != EINTR) return errno != EIO;
  }
  return true;
}

std::size_t TtyLine::Waiting() {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

std::size_t TtyLine::Take(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

std::size_t TtyLine::WaitFor(std::size_t count, Micros timeout) {
  const Micros deadline = clock_.Now() + std::max<Micros>(timeout, 0);
  for (;;) {
    std::size_t waiting = Waiting();
    if (waiting >= count || !Alive()) return waiting;
    Micros left = deadline - clock_.Now();
    if (left <= 0) return waiting;
    // The rest cannot come sooner than its characters take on the line; a reply-driven reader
    // waiting for its last few bytes looks again after about that long, not a whole slice.
    const Micros expected = charTime_ * static_cast<Micros>(count - waiting);
    clock_.PauseMicros(std::min({left, kSlice, std::max(expected, kShortestLook)}));
  }
}

bool TtyLine::Alive() {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) < 0) return errno == EINTR;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

bool TtyLine::Modem(int bit, bool high) {
  return ::ioctl(fd_, high ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool TtyLine::SetDtr(bool high) {
  return Modem(TIOCM_DTR, high);
}
bool TtyLine::SetRts(bool high) {
  return Modem(TIOCM_RTS, high);
}

void TtyLine::DiscardInput() {
  ::tcflush(fd_, TCIFLUSH);
}

}  // namespace tarvisp
