// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_line.h"

#include <algorithm>
#include <string>

namespace tarvisp::sim {

// Keeps the chip model in step with the clock as the host uses the line. CatchUp() is the shared
// step: it advances the chip to the clock's now and then calls the keeper, so a read sees what has
// arrived by that moment. Write() and WaitFor() also let time pass, pausing the clock and catching
// up again, while SetDtr() and SetRts() pass the chip the time of the change.
SimLine::SimLine(std::shared_ptr<Chip> chip, Clock& clock) : chip_(std::move(chip)), clock_(clock) {
  txFree_ = clock_.Now();
  chip_->Attach(txFree_);
}

SimLine::~SimLine() {
  // The chip may stand later than the clock, so the later time is taken and detaching never moves
  // it back.
  chip_->Detach(std::max(clock_.Now(), chip_->Now()));
  if (keep_) keep_(true);
}

void SimLine::CatchUp() {
  chip_->AdvanceTo(clock_.Now());
  if (keep_) keep_(false);
}

bool SimLine::Configure(unsigned baud) {
  if (baud == 0) return false;
  CatchUp();
  chip_->ConfigureHost(baud);
  return true;
}

bool SimLine::Write(std::span<const std::uint8_t> bytes) {
  CatchUp();
  if (!Alive()) return false;
  const Micros now = clock_.Now();
  const Micros charTime = chip_->CharacterTime(chip_->HostBaud());
  // An idle line starts sending now, a busy one after its last character. At 1,000 us a character,
  // two bytes written at 5,000 arrive at 6,000 and 7,000.
  txFree_ = std::max(txFree_, now);
  for (const std::uint8_t byte : bytes) {
    txFree_ += charTime;
    chip_->Receive(byte, txFree_);
  }
  clock_.PauseMicros(txFree_ - now);
  CatchUp();
  return Alive();
}

std::size_t SimLine::Waiting() {
  CatchUp();
  return chip_->Delivered();
}

std::size_t SimLine::Take(std::span<std::uint8_t> buf) {
  CatchUp();
  return chip_->TakeDelivered(buf);
}

std::size_t SimLine::WaitFor(std::size_t count, Micros timeout) {
  const Micros deadline = clock_.Now() + std::max<Micros>(timeout, 0);
  for (;;) {
    CatchUp();
    const std::size_t waiting = chip_->Delivered();
    const Micros now = clock_.Now();
    if (waiting >= count || !Alive() || now >= deadline) return waiting;
    const Micros until = std::min(chip_->NextEvent().value_or(deadline), deadline);
    // At least 1 us, so an event already due cannot hold the loop at one instant.
    clock_.PauseMicros(std::max<Micros>(until - now, 1));
    PaceWithRealTime();
  }
}

void SimLine::PaceWithRealTime() {
  if (!chip_->ProgramPolled() || dynamic_cast<VirtualClock*>(&clock_) == nullptr) {
    paceFrom_.reset();
    return;
  }
  RealClock& real = RealClock::Instance();
  if (!paceFrom_) {
    paceFrom_.emplace(real.Now(), clock_.Now());
    return;
  }
  // With 50,000 us gone on the virtual clock and 20,000 in real time since pacing began, this
  // pauses 30,000.
  const Micros ahead = (clock_.Now() - paceFrom_->second) - (real.Now() - paceFrom_->first);
  if (ahead > 0) real.PauseMicros(ahead);
}

bool SimLine::Alive() {
  return !chip_->Unplugged();
}

bool SimLine::SetDtr(bool high) {
  chip_->SetDtr(high, clock_.Now());
  return true;
}

bool SimLine::SetRts(bool high) {
  chip_->SetRts(high, clock_.Now());
  return true;
}

void SimLine::DiscardInput() {
  CatchUp();
  chip_->DiscardDelivered();
}

LowLatency SimLine::AskLowLatency() {
  const Micros before = chip_->AdapterLatency();
  if (before <= 0) return {};
  const auto ms = [](Micros us) { return std::to_string((us + 500) / 1000) + " ms"; };
  if (!chip_->AskAdapterLowLatency()) {
    return {LowLatency::Answer::kIgnored, "the simulated adapter's timer stays " + ms(before)};
  }
  return {LowLatency::Answer::kGranted,
          "the simulated adapter's timer: " + ms(before) + " -> " + ms(chip_->AdapterLatency())};
}

}  // namespace tarvisp::sim
