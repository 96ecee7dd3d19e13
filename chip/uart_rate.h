// SPDX-License-Identifier: GPL-3.0-or-later
// The rates the chip's UART can make from its crystal. The loader measures the host's rate from
// the 'U' and divides its crystal to match: rate = f / (32 x N), N whole, so a crystal makes some
// rates exactly (11.0592 MHz: 115200), others only some per cent off, and a UART reads the other
// side's characters only while the two rates stay within a few per cent.
//
//   chip::UartRateError(18e6, 115200)      // -0.0234: 112500 baud, 2.34 % slow
//   chip::AutoRate(11.0592e6, kBaudRates)  // 115200
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvisp::chip {

inline constexpr double kUartClocksPerBit = 32;
// Two UARTs read each other's characters while their rates differ by at most this much.
inline constexpr double kUartTolerance = 0.03;
// The margin an automatic choice keeps, so that a crystal a little off its mark still works.
inline constexpr double kAutoRateTolerance = 0.02;
// The rate every loader of the family takes, whatever its crystal makes best.
inline constexpr unsigned kDescribedBaud = 19200;
// The crystals --baud auto takes: the family's data sheets give 3.5 to 40 MHz for ISP.
inline constexpr double kMinAutoCrystalHz = 3.5e6;
inline constexpr double kMaxAutoCrystalHz = 40e6;

// The divisor the loader takes for `baud` (N >= 1); nothing for no rate or no crystal.
inline std::optional<std::uint32_t> UartDivisor(double crystalHz, unsigned baud) {
  if (!(crystalHz > 0) || baud == 0) return std::nullopt;
  const double n = std::round(crystalHz / (kUartClocksPerBit * baud));
  if (n > 4294967295.0) return std::nullopt;
  return n < 1 ? 1u : static_cast<std::uint32_t>(n);
}

// The rate the chip's UART runs at once it has measured `baud`; 0 when it cannot make one.
inline double UartRate(double crystalHz, unsigned baud) {
  const std::optional<std::uint32_t> n = UartDivisor(crystalHz, baud);
  return n ? crystalHz / (kUartClocksPerBit * *n) : 0.0;
}

// How far that rate is off `baud`: (made - baud) / baud, +0.085 for 8.5 % fast.
inline double UartRateError(double crystalHz, unsigned baud) {
  if (baud == 0) return 1.0;
  const double made = UartRate(crystalHz, baud);
  return made > 0 ? (made - baud) / baud : -1.0;
}

inline bool RateWithin(double crystalHz, unsigned baud, double tolerance) {
  return std::abs(UartRateError(crystalHz, baud)) <= tolerance;
}

// The fastest of `rates` above the described rate that the crystal makes within `tolerance`;
// nothing when none is.
inline std::optional<unsigned> FastestRate(double crystalHz, std::span<const unsigned> rates,
                                           double tolerance) {
  std::optional<unsigned> best;
  for (const unsigned rate : rates) {
    if (rate > kDescribedBaud && RateWithin(crystalHz, rate, tolerance) && (!best || rate > *best))
      best = rate;
  }
  return best;
}

// --baud auto: the fastest rate within kAutoRateTolerance, else the described rate.
inline unsigned AutoRate(double crystalHz, std::span<const unsigned> rates) {
  return FastestRate(crystalHz, rates, kAutoRateTolerance).value_or(kDescribedBaud);
}

}  // namespace tarvisp::chip
