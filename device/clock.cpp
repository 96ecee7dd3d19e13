// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/clock.h"

#include <chrono>
#include <thread>

namespace tarvisp {

Micros RealClock::Now() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void RealClock::PauseMicros(Micros us) {
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

RealClock& RealClock::Instance() {
  static RealClock clock;
  return clock;
}

}  // namespace tarvisp
