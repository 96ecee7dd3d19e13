// SPDX-License-Identifier: GPL-3.0-or-later
// The line rates a crystal makes, in tarvisp-cli's words: what --baud auto chose, the warning for
// a rate the chip's UART makes too far off, and the list probe prints.
#pragma once

#include <string>

#include "cli/options.h"

namespace tarvisp::cli {

// "115200 baud (--baud auto: 11.0592 MHz makes it 0.00 % off)"; for a rate given, the rate alone.
std::string RateChosen(const Options& options);
// Empty when the crystal makes the rate within 3 %; else the warning, naming the fastest rate the
// crystal makes within 3 %.
std::string RateWarning(const Options& options);
// "19200 (+1.02 %), 9600 (-0.44 %) ...": the rates of the list the crystal makes within 3 %,
// fastest first.
std::string RatesFor(double crystalHz);
// "11.0592 MHz"
std::string CrystalWords(double crystalHz);

}  // namespace tarvisp::cli
