// SPDX-License-Identifier: GPL-3.0-or-later
// The far end of a line the test holds a descriptor of (a pty's master side, the server side of
// a socket), for tests/support/line_conformance.h, on a watched real clock that lets the near end
// block on the line, or makes it pause in slices.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/watched_clock.h"

namespace tarvisp::testing {

class PosixFarEnd {
 public:
  static constexpr bool kVirtual = false;
  static constexpr bool kAnyBytes = true;
  static constexpr bool kSendsLate = true;
  static constexpr bool kLinesBlock = true;  // a subclass that makes them pause says false

  // One act of the far end, `after` the one before.
  struct Step {
    Micros after;
    std::function<void()> act;
  };

  explicit PosixFarEnd(bool linesBlock) : clock_(linesBlock) {}
  ~PosixFarEnd() {
    Join();
    if (fd_ >= 0) ::close(fd_);
  }
  WatchedClock& clock() { return clock_; }

  template <typename Near, typename Handle>
  void Sends(Near&, Handle, const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Bytes meant to come late are sent once the read waits for them: nothing then depends on how
  // busy the machine is.
  void SendsLate(Micros after, const std::string& bytes) {
    WhenTheReadWaits(after, [this, bytes] { SendNow(bytes); });
  }
  void VanishesLate(Micros after) {
    WhenTheReadWaits(after, [this] {
      ::close(fd_);
      fd_ = -1;
    });
  }
  void Join() {
    if (late_.joinable()) late_.join();
  }
  // Once the near end waits next (blocks on the line, or pauses), the steps in order, on a thread
  // of their own.
  void WhenItWaits(std::vector<Step> steps) {
    const int waits = clock_.Waits();
    late_ = std::thread([this, waits, steps = std::move(steps)] {
      EXPECT_TRUE(clock_.AwaitWaits(waits + 1)) << "the near end never waited";
      for (const Step& step : steps) {
        std::this_thread::sleep_for(std::chrono::microseconds(step.after));
        step.act();
      }
    });
  }
  // Sends `bytes` now.
  void SendNow(const std::string& bytes) {
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits (10 s at the most) for `count` bytes; with 0, takes only what is there now.
  std::string Received(std::size_t count) {
    std::string got;
    do {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, count == 0 ? 0 : 10'000) <= 0) break;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    } while (got.size() < count);
    return got;
  }
  // The far end's side of the line.
  int fd() const { return fd_; }

 protected:
  // After the read's pause, at its next wait, `after` later.
  void WhenTheReadWaits(Micros after, std::function<void()> act) {
    const int waits = clock_.Waits();
    late_ = std::thread([this, waits, after, act] {
      EXPECT_TRUE(clock_.AwaitWaits(waits + 2)) << "the read never waited for more";
      std::this_thread::sleep_for(std::chrono::microseconds(after));
      act();
    });
  }

  int fd_ = -1;
  WatchedClock clock_;
  std::thread late_;
};

}  // namespace tarvisp::testing
