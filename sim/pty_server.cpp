// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarvisp::sim {

namespace {

// Reads errno, so call it before any close or other call that could overwrite the failure being
// reported.
std::string SystemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// termios speeds are codes, not necessarily numbers of bits per second, hence the table. A speed
// outside it gives 0, which Serve replaces with 19200.
unsigned BaudOf(speed_t speed) {
  switch (speed) {
    case B110:
      return 110;
    case B300:
      return 300;
    case B600:
      return 600;
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

bool MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  // CLOCAL ignores modem lines, which a pseudo-terminal lacks, and CREAD keeps reception enabled.
  t.c_cflag |= CLOCAL | CREAD;
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

std::unique_ptr<PtyServer> PtyServer::Open(std::string* error) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *error = SystemError("posix_openpt");
    return nullptr;
  }
  const char* name = nullptr;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || (name = ::ptsname(master)) == nullptr) {
    *error = SystemError("preparing the pseudo-terminal");
    ::close(master);
    return nullptr;
  }
  // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
  std::string path = name;
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The chain stops at the first failure, so errno still belongs to that step when the message is
  // built. The master must be non-blocking: Serve's write loop ends when the pty is full, and a
  // blocking write would stall the chip there.
  if (slave < 0 || !MakeRaw(slave) || !MakeRaw(master) ||
      ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    *error = SystemError(path.c_str());
    if (slave >= 0) ::close(slave);
    ::close(master);
    return nullptr;
  }
  return std::unique_ptr<PtyServer>(new PtyServer(master, slave, std::move(path)));
}

PtyServer::~PtyServer() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

unsigned PtyServer::HostBaud() const {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return 0;
  return BaudOf(::cfgetospeed(&t));
}

bool PtyServer::Serve(Chip& chip, Clock& clock, int stopFd, std::string* error, HostEnd* other) {
  chip.Settings().resyncOnU = true;
  std::string pending;  // what the chip sent and the pty has not taken yet
  Micros lastArrival = clock.Now();
  bool lent = false;  // `other` holds the chip
  // The boot loader is started for the pty's host, which cannot reset the chip, when its first
  // character comes, and again when it comes after `other` had the chip.
  bool started = false;

  for (;;) {
    // Pump returns the time it read under the lock that stamps the other end's events, so an event
    // queued later is never earlier than the time the chip is advanced to here.
    const Micros turn = other != nullptr ? other->Pump(chip) : clock.Now();
    chip.AdvanceTo(turn);
    if (eachTurn_) eachTurn_();
    // The chip changed hands during Pump: output still waiting for the pty is dropped.
    if (other != nullptr && other->Holds() != lent) {
      lent = !lent;
      pending.clear();
      started = false;
    }
    if (chip.Unplugged()) {
      ::close(master_);
      // Keeps the destructor from closing the descriptor a second time.
      master_ = -1;
      return true;
    }
    if (lent) {
      other->Deliver(chip);
    } else {
      std::uint8_t out[512];
      while (const std::size_t n = chip.TakeDelivered(out)) {
        pending.append(reinterpret_cast<const char*>(out), n);
      }
    }
    while (!pending.empty()) {
      const ssize_t n = ::write(master_, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the pty is full: wait until it takes more
      }
    }

    // ppoll skips a negative descriptor, so the third entry is inert without another end. POLLOUT
    // is requested only while output waits; otherwise a writable pty would wake the loop
    // continuously.
    pollfd fds[3] = {
        {.fd = stopFd, .events = POLLIN, .revents = 0},
        {.fd = master_,
         .events = static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)),
         .revents = 0},
        {.fd = other != nullptr ? other->WakeFd() : -1, .events = POLLIN, .revents = 0}};
    timespec wait{};
    timespec* timeout = nullptr;
    if (const auto next = chip.NextEvent()) {
      // An event already due gives a zero wait; 1,500,000 microseconds become 1 s and 500,000,000
      // ns. With no event the timeout stays null and only a descriptor ends the wait.
      const Micros us = std::max<Micros>(*next - clock.Now(), 0);
      wait.tv_sec = static_cast<time_t>(us / 1'000'000);
      wait.tv_nsec = static_cast<long>(us % 1'000'000 * 1000);
      timeout = &wait;
    }
    if (eachTurn_ && (timeout == nullptr || wait.tv_sec > 0 || wait.tv_nsec > 500'000'000)) {
      wait = {.tv_sec = 0, .tv_nsec = 500'000'000};
      timeout = &wait;
    }
    if (::ppoll(fds, 3, timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      *error = SystemError("ppoll");
      return false;
    }
    if (fds[0].revents != 0) return true;
    if (fds[1].revents & (POLLERR | POLLNVAL)) {
      *error = "the pseudo-terminal failed";
      return false;
    }
    if (fds[1].revents & POLLIN) {
      std::uint8_t in[4096];
      const ssize_t n = ::read(master_, in, sizeof in);
      if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        *error = SystemError("reading the pseudo-terminal");
        return false;
      }
      // While the other end holds the chip the bytes are still read, then dropped; left unread,
      // they would make ppoll return at once every turn.
      if (n > 0 && !lent) {
        // The pty hands over at once what a line would carry one character time apart.
        const Micros now = clock.Now();
        if (!started) {
          chip.StartBootLoader(now);
          started = true;
        }
        const unsigned baud = HostBaud();
        // The rate is set before CharacterTime is asked, since the spacing below depends on it.
        chip.ConfigureHost(baud != 0 ? baud : 19200);
        const Micros charTime = chip.CharacterTime(chip.HostBaud());
        // Arrivals continue from the previous batch or from now, whichever is later. With a
        // character time of 1000, three bytes read at 5000 on an idle line arrive at 6000, 7000
        // and 8000; one read at 6500 then arrives at 9000, not on top of them.
        lastArrival = std::max(lastArrival, now);
        for (ssize_t i = 0; i < n; ++i) {
          lastArrival += charTime;
          chip.Receive(in[i], lastArrival);
        }
      }
    }
  }
}

}  // namespace tarvisp::sim
