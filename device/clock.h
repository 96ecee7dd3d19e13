// SPDX-License-Identifier: GPL-3.0-or-later
// The one place every wait of the device layer goes through.
//
// The driver's fixed pauses (40 ms before a read, 800 ms modem-line steps, 2 ms after a data
// record, 2000 ms before a dump) and every bounded wait on a line call Pause/PauseMicros on a
// Clock. Three clocks exist: RealClock (command line, real ports), the window's clock (app/, paints
// while it waits) and VirtualClock (tests, benchmarks, the in-process simulated chip), whose time
// moves only when someone waits on it.
#pragma once

#include <cstdint>

namespace tarvisp {

using Micros = std::int64_t;  // microseconds on a clock's own time line

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since an origin of the clock's choosing; never goes backwards.
  virtual Micros Now() const = 0;
  virtual void PauseMicros(Micros us) = 0;
  void Pause(std::uint32_t ms) { PauseMicros(static_cast<Micros>(ms) * 1000); }
  // Whether a line's wait may block its thread on the line itself until the line speaks, rather
  // than pause on this clock (device/polled_line.h): only where time is the machine's and a
  // pause does nothing else. The window's clock paints while it pauses; a virtual clock moves
  // only in its pauses.
  virtual bool LetsLinesBlock() const { return false; }
  // Told before each such block, which lasts `us` at the most.
  virtual void LineBlocks(Micros /*us*/) {}
};

class RealClock final : public Clock {
 public:
  Micros Now() const override;
  void PauseMicros(Micros us) override;
  bool LetsLinesBlock() const override { return true; }
  // The process-wide real clock, the default wherever none is given.
  static RealClock& Instance();
};

// Deterministic time for tests: Now() is the sum of every pause so far.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(Micros start = 0) : now_(start) {}
  Micros Now() const override { return now_; }
  void PauseMicros(Micros us) override {
    if (us > 0) now_ += us;
  }

 private:
  Micros now_;
};

}  // namespace tarvisp
