// SPDX-License-Identifier: GPL-3.0-or-later
// The read rules every line keeps (tests/support/line_conformance.h) on the simulated chip's own
// line, on the virtual clock: its boot loader echoes every 'U' it is sent.
#include "tests/support/line_conformance.h"

#include <gtest/gtest.h>

#include <string>

#include "device/clock.h"
#include "device/com32.h"
#include "sim/chip.h"
#include "sim/ports.h"

namespace tarvisp::sim {
namespace {

constexpr char kDevice[] = "sim:conformance";

class SimFarEnd : public tarvisp::testing::EchoFarEnd {
 public:
  static constexpr bool kVirtual = true;

  SimFarEnd() {
    ForgetSimulatedChips();
    InstallSimulatedPorts();
  }
  ~SimFarEnd() { ForgetSimulatedChips(); }

  Clock& clock() { return clock_; }
  // Reset into the boot loader as the connect does it, then each 'U' syncs again and is echoed.
  HANDLE Open(Com32& com) {
    const HANDLE h = com.OpenDevice(kDevice, 19200);
    com.SetRts(h);
    clock_.Pause(800);
    com.ClearDtr(h);
    clock_.Pause(800);
    com.ClearRts(h);
    SimulatedChip(kDevice).Settings().resyncOnU = true;
    return h;
  }

 private:
  VirtualClock clock_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Simulated, LineConformance, SimFarEnd);

}  // namespace
}  // namespace tarvisp::sim
