// SPDX-License-Identifier: GPL-3.0-or-later
// Cables wired otherwise than the usual one: which pin each modem-line call of the driver moves.
#include "device/cable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvisp {
namespace {

// Records what the driver's modem-line calls reach on the far side of a cable.
class FakeLine final : public Line {
 public:
  explicit FakeLine(std::vector<std::string>& log) : log_(log) {}
  bool Configure(unsigned) override { return true; }
  bool Write(std::span<const std::uint8_t>) override { return true; }
  std::size_t Waiting() override { return 0; }
  std::size_t Take(std::span<std::uint8_t>) override { return 0; }
  std::size_t WaitFor(std::size_t, Micros) override { return 0; }
  bool Alive() override { return true; }
  bool SetDtr(bool high) override {
    log_.push_back(high ? "DTR+" : "DTR-");
    return true;
  }
  bool SetRts(bool high) override {
    log_.push_back(high ? "RTS+" : "RTS-");
    return true;
  }
  void DiscardInput() override {}
  std::intptr_t SystemHandle() const override { return 42; }
  Micros LatencyAllowance() const override { return 16'000; }
  bool WhyLost(OpenError& why, std::string& detail) override {
    why = OpenError::kClosedByServer;
    detail = "the server closed the connection";
    return true;
  }

 private:
  std::vector<std::string>& log_;
};

TEST(Cable, MovesTheWiresTheCableReallyUses) {
  struct Case {
    CableWiring wiring;
    std::vector<std::string> expected;  // for SetDtr(true), SetRts(true), SetDtr(false)
  };
  const std::vector<Case> cases = {
      {{}, {"DTR+", "RTS+", "DTR-"}},
      {{.swap = true}, {"RTS+", "DTR+", "RTS-"}},
      {{.invertDtr = true}, {"DTR-", "RTS+", "DTR+"}},
      {{.invertRts = true}, {"DTR+", "RTS-", "DTR-"}},
      {{.swap = true, .invertDtr = true, .invertRts = true}, {"RTS-", "DTR-", "RTS+"}},
      // An inversion stays with its pin when the lines are swapped.
      {{.swap = true, .invertDtr = true}, {"RTS+", "DTR-", "RTS-"}},
      {{.swap = true, .invertRts = true}, {"RTS-", "DTR+", "RTS+"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    auto line = WrapCable(std::make_unique<FakeLine>(log), c.wiring);
    line->SetDtr(true);
    line->SetRts(true);
    line->SetDtr(false);
    EXPECT_EQ(log, c.expected);
    // What only the port knows stays told through the cable: its handle, its adapter's
    // latency, and why a network port's connection went.
    EXPECT_EQ(line->SystemHandle(), 42);
    EXPECT_EQ(line->LatencyAllowance(), 16'000);
    OpenError why = OpenError::kNone;
    std::string detail;
    EXPECT_TRUE(line->WhyLost(why, detail));
    EXPECT_EQ(why, OpenError::kClosedByServer);
    EXPECT_EQ(detail, "the server closed the connection");
  }
}

}  // namespace
}  // namespace tarvisp
