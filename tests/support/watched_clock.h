// SPDX-License-Identifier: GPL-3.0-or-later
// The real clock, watched by a test, on any system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "device/clock.h"

namespace tarvisp::testing {

// The real clock, watched: every wait of Com32 passes through it, so a test knows when a read has
// passed its pause and waits for more. It lets lines block as the real clock does, or, as the
// window's clock, makes them pause in slices.
class WatchedClock final : public tarvisp::Clock {
 public:
  explicit WatchedClock(bool linesBlock) : linesBlock_(linesBlock) {}
  Micros Now() const override { return RealClock::Instance().Now(); }
  void PauseMicros(Micros us) override {
    Count(pauses_);
    RealClock::Instance().PauseMicros(us);
  }
  bool LetsLinesBlock() const override { return linesBlock_; }
  void LineBlocks(Micros) override { Count(blocks_); }
  int Pauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }
  int Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  int Waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_ + blocks_;
  }
  // Until `count` waits (pauses and blocks) have begun; false after 10 s without.
  bool AwaitWaits(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return begun_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return pauses_ + blocks_ >= count; });
  }

 private:
  void Count(int& waits) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++waits;
    }
    begun_.notify_all();
  }

  const bool linesBlock_;
  std::mutex mutex_;
  std::condition_variable begun_;
  int pauses_ = 0;
  int blocks_ = 0;
};

}  // namespace tarvisp::testing
