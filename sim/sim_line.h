// SPDX-License-Identifier: GPL-3.0-or-later
// The in-process serial line to a simulated chip: the `Line` Com32 opens for a device name such
// as "sim".
//
// Everything happens on the Clock the line was opened with. A write takes its transmission time
// (10 bit times a character at the configured rate); what the chip sends arrives when the chip
// sends it; Waiting() and Take() see what has arrived by the clock's now; WaitFor() lets the clock
// run to the next arrival. On a VirtualClock no real time passes; on any other clock the same
// code really waits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "device/line.h"
#include "sim/chip.h"

namespace tarvisp::sim {

class SimLine final : public Line {
 public:
  // Connects to `chip`, which must not have another host end attached.
  SimLine(std::shared_ptr<Chip> chip, Clock& clock);
  ~SimLine() override;
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  bool Configure(unsigned baud) override;
  bool Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Waiting() override;
  std::size_t Take(std::span<std::uint8_t> buf) override;
  std::size_t WaitFor(std::size_t count, Micros timeout) override;
  bool Alive() override;
  bool SetDtr(bool high) override;
  bool SetRts(bool high) override;
  void DiscardInput() override;
  // The chip's adapter, if it has one, is asked for low latency (Chip::AskAdapterLowLatency).
  LowLatency AskLowLatency() override;

  Chip& chip() const { return *chip_; }
  // Called as the line is used (closing false) and once as it closes (true): where the chip's
  // contents are kept between runs (sim/ports.cpp).
  void SetKeeper(std::function<void(bool closing)> keep) { keep_ = std::move(keep); }

 private:
  void CatchUp();
  // While a program runs that the chip cannot foresee (s51), a VirtualClock is kept from running
  // ahead of real time.
  void PaceWithRealTime();

  std::shared_ptr<Chip> chip_;
  Clock& clock_;
  std::function<void(bool)> keep_;
  Micros txFree_ = 0;  // when the host's last character has left
  // Real and clock time when pacing began; nothing while no such program runs.
  std::optional<std::pair<Micros, Micros>> paceFrom_;
};

}  // namespace tarvisp::sim
