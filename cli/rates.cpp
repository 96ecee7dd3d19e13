// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/rates.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "chip/uart_rate.h"
#include "device/com32.h"

namespace tarvisp::cli {
namespace {

std::string Percent(double error) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f %%", error * 100);
  return text;
}

// "125000 baud, 8.51 % fast"
std::string Made(double crystalHz, unsigned baud) {
  const double error = chip::UartRateError(crystalHz, baud);
  char text[64];
  std::snprintf(text, sizeof text, "%.0f baud, %.2f %% %s", chip::UartRate(crystalHz, baud),
                std::abs(error) * 100, error < 0 ? "slow" : "fast");
  return text;
}

}  // namespace

std::string CrystalWords(double crystalHz) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g MHz", crystalHz / 1e6);
  return text;
}

std::string RateChosen(const Options& options) {
  std::string text = std::to_string(options.baud) + " baud";
  if (!options.baudAuto) return text;
  const std::string crystal = "a crystal of " + CrystalWords(options.xtalHz);
  return text + " (--baud auto: " +
         (options.baud > chip::kDescribedBaud
              ? "the fastest rate " + crystal + " makes within 2 %: " +
                    Made(options.xtalHz, options.baud)
              : crystal + " makes no faster rate within 2 %") +
         ")";
}

std::string RateWarning(const Options& options) {
  if (chip::RateWithin(options.xtalHz, options.baud, chip::kUartTolerance)) return {};
  const std::string rate = std::to_string(options.baud);
  std::string text = (options.baudAuto ? "--baud auto (" + rate + ")" : "--baud " + rate) +
                     ": a crystal of " + CrystalWords(options.xtalHz) + " makes it only as " +
                     Made(options.xtalHz, options.baud) +
                     ", more than a UART takes (3 %): the boot loader will not understand "
                     "the line";
  std::optional<unsigned> best;
  for (const unsigned each : kBaudRates)
    if (chip::RateWithin(options.xtalHz, each, chip::kUartTolerance)) best = each;
  return text + (best ? "; the fastest rate it makes within 3 % is " + std::to_string(*best) +
                            " (--baud " + std::to_string(*best) + ")"
                      : "; it makes none of the rates within 3 %");
}

std::string RatesFor(double crystalHz) {
  std::string list;
  for (auto it = kBaudRates.rbegin(); it != kBaudRates.rend(); ++it) {
    if (!chip::RateWithin(crystalHz, *it, chip::kUartTolerance)) continue;
    list += (list.empty() ? "" : ", ") + std::to_string(*it) + " (" +
            Percent(chip::UartRateError(crystalHz, *it)) + ")";
  }
  return list.empty() ? "none" : list;
}

}  // namespace tarvisp::cli
