// The lines that learn of received bytes only by asking (the system's serial ports and the network
// ports) wait the one way written here: they look, and pause on the line's clock in short
// slices, so that the window's clock keeps painting and a virtual clock never blocks.
#pragma once

#include <algorithm>
#include <cstddef>

#include "device/clock.h"
#include "device/line.h"

namespace tarvisp {

// The longest pause between two looks. One character lasts about 0.5 ms at 19200 baud.
inline constexpr Micros kPollSlice = 1000;
// The shortest: a reader waiting for its last few bytes looks again after about the time they
// take on the line, not a whole slice, but not sooner than this.
inline constexpr Micros kShortestLook = 50;

// What one look found: whether the wait is over, and how long nothing can change if it is not.
struct Look {
  bool done = false;
  Micros next = kPollSlice;
};

// The poll loop: looks until a look says done (true) or `bound` has passed on `clock` (false).
// `look` is asked once more after the last pause, and at least once.
template <typename LookOnce>
bool PollUntil(Clock& clock, Micros bound, LookOnce look) {
  const Micros deadline = clock.Now() + std::max<Micros>(bound, 0);
  for (;;) {
    const Look now = look();
    if (now.done) return true;
    const Micros left = deadline - clock.Now();
    if (left <= 0) return false;
    clock.PauseMicros(std::min({left, kPollSlice, std::max(now.next, kShortestLook)}));
  }
}

// A line whose WaitFor polls Waiting() and Alive().
class PolledLine : public Line {
 public:
  std::size_t WaitFor(std::size_t count, Micros timeout) final {
    std::size_t waiting = 0;
    PollUntil(clock_, timeout, [&] {
      waiting = Waiting();
      if (waiting >= count || !Alive()) return Look{.done = true};
      // The rest cannot come sooner than its characters take on the line.
      return Look{.next = charTime_ * static_cast<Micros>(count - waiting)};
    });
    return waiting;
  }

 protected:
  explicit PolledLine(Clock& clock) : clock_(clock) {}
  // Configure's rate, which paces the looks.
  void SetRate(unsigned baud) { charTime_ = CharacterMicros(baud); }

  Clock& clock_;
  Micros charTime_ = 1000;  // one character at the configured rate
};

}  // namespace tarvisp
