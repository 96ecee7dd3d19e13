// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli as a function, so that tests run it in-process on the simulated chip.
//
//   int exit = RunCli({"--port", "sim", "program", "fw.hex"}, std::cout, std::cerr, {});
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "cli/config.h"

namespace tarvisp::cli {

struct CliEnvironment {
  bool stderrIsTerminal = false;  // decides the progress bar in --progress auto
  bool stdinIsTerminal = false;   // a monitor reads the keyboard and sends what is typed
  // The descriptor behind `out` (tarvisp-cli: 1), which a monitor writes without waiting on its
  // reader; -1: `out` is written as it is.
  int outputDescriptor = -1;
  // Standard output and standard error are one file (a terminal, 2>&1): a line of the target left
  // unfinished is ended before a message follows it.
  bool outputsShared = false;
  // The environment's settings (TARVISP_*, and where the settings file is); empty: none.
  Variables variables = {};
  // The simulated chips keep their contents in their state files between runs, as boards do
  // (tarvisp-cli itself; a test that runs it in-process keeps its chips to itself).
  bool keepSimulatedChips = false;
};

// `args` without the program name. Returns the exit status (see the usage text).
int RunCli(std::span<const std::string> args, std::ostream& out, std::ostream& err,
           const CliEnvironment& environment);

}  // namespace tarvisp::cli
