// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/program_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "chip/uart_rate.h"

namespace tarvisp::sim {

namespace {

// Two UARTs agree when their rates differ by at most this much.
constexpr double kBaudTolerance = chip::kUartTolerance;

// A receiver samples each bit in its middle. Its start-bit detection, both crystals' tolerance
// and the line's edges blur each bit's edges by this much of a bit: a sample that comes closer
// to an edge reads the level beyond it. With the stop bit sampled 9.5 bit times after the start
// edge, rates 3 % apart bring that sample exactly this close.
constexpr double kEdgeMargin = 0.5 - 9.5 * kBaudTolerance;

// The line while `sent` goes out back to back from time 0, in the sender's bit times: start
// bit, 8 data bits (lowest first), stop bit, then idle (high).
class Waveform {
 public:
  explicit Waveform(std::string_view sent) : sent_(sent) {}
  long Bits() const { return 10 * static_cast<long>(sent_.size()); }
  int Level(long bit) const {
    if (bit < 0 || bit >= Bits()) return 1;
    const long k = bit % 10;
    if (k == 0) return 0;
    if (k == 9) return 1;
    return (static_cast<std::uint8_t>(sent_[static_cast<std::size_t>(bit / 10)]) >> (k - 1)) & 1;
  }
  // The level a receiver reads at `t`, with the edges blurred by kEdgeMargin.
  int Sample(double t) const {
    const long bit = static_cast<long>(std::floor(t));
    const double within = t - static_cast<double>(bit);
    if (within < kEdgeMargin) return Level(bit - 1);
    if (within > 1 - kEdgeMargin) return Level(bit + 1);
    return Level(bit);
  }
  // The earliest time from `t` on at which the line is low, if it ever is again.
  std::optional<double> NextLow(double t) const {
    if (Level(static_cast<long>(std::floor(t))) == 0) return t;
    for (long bit = static_cast<long>(std::ceil(t)); bit < Bits(); ++bit) {
      if (Level(bit) == 0) return static_cast<double>(bit);
    }
    return std::nullopt;
  }

 private:
  std::string_view sent_;
};

}  // namespace

bool BaudsMatch(unsigned a, unsigned b) {
  if (a == 0 || b == 0) return false;
  return std::abs(static_cast<double>(a) - b) <= kBaudTolerance * b;
}

std::string UartResample(std::string_view sent, unsigned txBaud, unsigned rxBaud) {
  if (BaudsMatch(txBaud, rxBaud)) return std::string(sent);
  if (txBaud == 0 || rxBaud == 0) return {};
  const Waveform line(sent);
  const double bit = static_cast<double>(txBaud) / rxBaud;  // a received bit, in sent bits
  std::string received;
  double from = 0;
  while (const auto start = line.NextLow(from)) {
    auto at = [&](int k) { return *start + (k + 0.5) * bit; };
    if (line.Sample(at(0)) != 0) {
      from = at(0);  // a glitch, not a start bit
      continue;
    }
    unsigned byte = 0;
    for (int k = 1; k <= 8; ++k) byte |= static_cast<unsigned>(line.Sample(at(k))) << (k - 1);
    if (line.Sample(at(9)) == 1) received.push_back(static_cast<char>(byte));
    from = at(9);  // a stop bit that reads low is a framing error: the character is lost
  }
  return received;
}

std::size_t UartPacer::Capacity(unsigned baud) {
  // Four seconds, 10 bits a character: s51 runs in bursts of up to a second, and what one burst
  // printed must still fit beside what the line has not carried yet.
  return std::max<std::size_t>(kMinHeld, 4 * (baud != 0 ? baud : kUnknownBaud) / 10);
}

void UartPacer::Reset(Micros at) {
  held_.clear();
  at_ = at;
  credit_ = 0;
}

void UartPacer::Add(std::string_view bytes, unsigned baud) {
  const std::size_t room = Capacity(baud) - std::min(Capacity(baud), held_.size());
  const std::size_t kept = std::min(room, bytes.size());
  held_.append(bytes.substr(0, kept));
  dropped_ += bytes.size() - kept;
}

std::string UartPacer::Take(Micros t, unsigned baud) {
  const double perMicro = (baud != 0 ? baud : kUnknownBaud) / 1e7;
  // A time line that jumps back (a new host end brings its own) carries nothing for the jump.
  credit_ += static_cast<double>(std::max<Micros>(t - at_, 0)) * perMicro;
  credit_ = std::min(credit_, static_cast<double>(Capacity(baud)));
  at_ = t;
  const std::size_t n = std::min(held_.size(), static_cast<std::size_t>(credit_));
  credit_ -= static_cast<double>(n);
  std::string taken = held_.substr(0, n);
  held_.erase(0, n);
  return taken;
}

ScriptedProgram::ScriptedProgram(std::string greeting, unsigned baud, Micros startDelay)
    : greeting_(std::move(greeting)), baud_(baud), startDelay_(startDelay) {}

bool ScriptedProgram::Start(std::span<const std::uint8_t>, std::uint32_t crystalHz, Micros at,
                            std::string*) {
  ++starts_;
  running_ = true;
  crystalHz_ = crystalHz;
  pending_.clear();
  if (!greeting_.empty())
    pending_.push_back({.start = at + startDelay_, .baud = baud_, .bytes = greeting_});
  return true;
}

void ScriptedProgram::Stop() {
  if (running_) ++stops_;
  running_ = false;
  pending_.clear();
}

void ScriptedProgram::Receive(std::uint8_t byte, Micros at) {
  if (!running_) return;
  pending_.push_back(
      {.start = at, .baud = baud_, .bytes = std::string(1, static_cast<char>(byte))});
}

std::vector<ProgramOutput> ScriptedProgram::Advance(Micros t) {
  std::vector<ProgramOutput> due;
  std::stable_sort(
      pending_.begin(), pending_.end(),
      [](const ProgramOutput& a, const ProgramOutput& b) { return a.start < b.start; });
  while (!pending_.empty() && pending_.front().start <= t) {
    due.push_back(std::move(pending_.front()));
    pending_.erase(pending_.begin());
  }
  return due;
}

std::optional<Micros> ScriptedProgram::NextOutput() const {
  std::optional<Micros> next;
  for (const ProgramOutput& out : pending_) {
    if (!next || out.start < *next) next = out.start;
  }
  return next;
}

}  // namespace tarvisp::sim
