// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-sim's command line: the chip it serves, how that chip answers, and where it is served.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip.h"

namespace tarvisp::sim {

struct SimOptions {
  std::optional<std::string> hexFile;
  std::uint8_t security = 0;
  std::optional<std::uint8_t> status;
  std::optional<std::uint8_t> vector;
  ChipFaults faults;
  ChipSettings settings;
  std::optional<std::string> dumpFile;
  std::optional<std::string> stateFile;  // --state: the chip's contents kept between runs
  std::optional<unsigned> rfc2217Port;
  bool help = false;
};

// A bad command line, in words for the user.
struct SimUsageError {
  std::string message;
};

// The options in `args` (the program's name left out); throws SimUsageError.
SimOptions ParseSimOptions(const std::vector<std::string>& args);

// The text of --help.
extern const char kSimUsage[];

}  // namespace tarvisp::sim
