// SPDX-License-Identifier: GPL-3.0-or-later
// The lines that learn of received bytes only by asking (the system's serial ports and the network
// ports) wait the ways written here. On the real clock (Clock::LetsLinesBlock) a wait sleeps on
// the line itself until its first byte comes, then sleeps the line time of what is still due,
// and looks again. On any other clock it looks, and pauses on that clock in short slices: the
// window's clock keeps painting, and a virtual clock never blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "device/clock.h"
#include "device/line.h"

namespace tarvisp {

// The longest pause between two looks. One character lasts about 0.5 ms at 19200 baud.
inline constexpr Micros kPollSlice = 1000;
// The shortest: a reader waiting for its last few bytes looks again after about the time they
// take on the line, not a whole slice, but not sooner than this.
inline constexpr Micros kShortestLook = 50;
// Received bytes a line keeps for its caller; beyond them it reads no more from the system until
// some are taken, so a peer that floods cannot grow the queue without end.
inline constexpr std::size_t kReceiveCap = 1 << 20;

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

// Bytes a line has taken from the system and its caller has not, oldest first. Once they are
// here, the system's own "something to read" means that more has come.
class ReceivedBytes {
 public:
  std::size_t Size() const { return bytes_.size() - front_; }
  bool Full() const { return Size() >= kReceiveCap; }
  // The most one Append takes.
  static constexpr std::size_t kChunk = 4096;
  // Appends what `read(data, room)` stores, up to kChunk and the cap: it returns how many it
  // stored, 0 or less for none. Returns what it appended.
  template <typename Read>
  std::size_t Append(Read read) {
    const std::size_t room = std::min(kChunk, kReceiveCap - std::min(kReceiveCap, Size()));
    if (room == 0) return 0;
    std::uint8_t chunk[kChunk];
    const auto got = read(chunk, room);
    const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    bytes_.insert(bytes_.end(), chunk, chunk + n);
    return n;
  }
  std::size_t Take(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), Size());
    if (n > 0) std::memcpy(buf.data(), bytes_.data() + front_, n);
    front_ += n;
    if (front_ == bytes_.size()) {
      Clear();
    } else if (front_ >= bytes_.size() / 2) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(front_));
      front_ = 0;
    }
    return n;
  }
  void Clear() {
    bytes_.clear();
    front_ = 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t front_ = 0;
};

// A line whose waits look at Waiting() and Alive(), and on the real clock sleep in AwaitMore.
class PolledLine : public Line {
 public:
  std::size_t WaitFor(std::size_t count, Micros timeout) final {
    if (blocks_) return Sleep(count, timeout, false);
    std::size_t waiting = 0;
    PollUntil(clock_, timeout, [&] {
      waiting = Waiting();
      if (waiting >= count || !Alive()) return Look{.done = true};
      // The rest cannot come sooner than its characters take on the line.
      return Look{.next = charTime_ * static_cast<Micros>(count - waiting)};
    });
    return waiting;
  }
  std::size_t WaitQuiet(std::size_t count, Micros silence) final {
    if (blocks_) return Sleep(count, silence, true);
    return Line::WaitQuiet(count, silence);
  }

 protected:
  explicit PolledLine(Clock& clock) : clock_(clock), blocks_(clock.LetsLinesBlock()) {}
  // Configure's rate, which paces the looks.
  void SetRate(unsigned baud) { charTime_ = CharacterMicros(baud); }
  // Real clock only: blocks until more than `waiting` bytes wait (as Waiting() has just counted
  // them), the line goes, a signal comes or `bound` passes, whichever is first; a line that can
  // may go on while bytes keep coming, up to `count`. It may return early; the waits look again.
  virtual void AwaitMore(std::size_t waiting, std::size_t count, Micros bound) = 0;
  // What the line holds already, without asking the system: no more than Waiting().
  virtual std::size_t Queued() { return Waiting(); }

  Clock& clock_;
  const bool blocks_;       // waits sleep on the line: the clock lets them
  Micros charTime_ = 1000;  // one character at the configured rate

 private:
  // The real clock's wait for `count` bytes within `bound`, or, `quiet`, until no new byte
  // has come for `bound`. A sleep for the rest of a reply is held to a quarter of a quiet's
  // bound, so that a line that stops within a reply is found silent at most a quarter late.
  std::size_t Sleep(std::size_t count, Micros bound, bool quiet) {
    bound = std::max<Micros>(bound, 0);
    Micros deadline = clock_.Now() + bound;
    // A byte that woke the wait before a moment ago: the line is speaking, and the rest is due.
    // Else what the line holds will do: the wait on the line returns at once if more has come.
    bool speaking = clock_.Now() - wokeAt_ < charTime_;
    std::size_t waiting = speaking ? Waiting() : Queued();
    for (;;) {
      if (waiting >= count) return waiting;
      if (deadline - clock_.Now() <= 0) return Waiting();
      if (!speaking) {
        // A line that has gone wakes it at once, and is asked only then.
        const Micros left = deadline - clock_.Now();
        clock_.LineBlocks(left);
        AwaitMore(waiting, count, left);
        const std::size_t now = Waiting();
        if (now <= waiting) {
          const Micros rest = deadline - clock_.Now();
          if (!Alive() || rest <= 0) return now;
          // Woken early for nothing (a signal, a driver that tells of more than it gives): a
          // slice before the next block, never a spin.
          clock_.PauseMicros(std::min(kPollSlice, rest));
          continue;
        }
        wokeAt_ = clock_.Now();
        if (quiet) deadline = wokeAt_ + bound;
        waiting = now;
        if (waiting >= count) return waiting;
      }
      const Micros due = charTime_ * static_cast<Micros>(count - waiting);
      clock_.PauseMicros(std::min({due, deadline - clock_.Now(), quiet ? bound / 4 : due}));
      wokeAt_ = kLongAgo;
      speaking = false;
      const std::size_t now = Waiting();
      if (quiet && now > waiting) deadline = clock_.Now() + bound;
      waiting = now;
    }
  }

  static constexpr Micros kLongAgo = -(Micros{1} << 62);
  Micros wokeAt_ = kLongAgo;  // when a byte last woke a wait
};

}  // namespace tarvisp
