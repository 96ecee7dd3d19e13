// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-bench --real-clock: what tarvisp-cli costs the machine on the real clock, over the
// pseudo-terminal of a tarvisp-sim process pacing its line at the host's rate. Wall time is the
// machine's (a busy one stretches it); CPU time is this process's alone, the simulator's not
// counted.
#pragma once

#include <string>
#include <vector>

namespace tarvisp::bench {

struct RealClockRun {
  bool ok = false;
  std::string why;  // when not ok: what failed, in tarvisp-sim's or tarvisp-cli's words
  double wall = 0;  // seconds, the connect included
  double userCpu = 0;
  double systemCpu = 0;
  long voluntarySwitches = 0;  // the waits that gave the processor up
  long forcedSwitches = 0;
};

// tarvisp-cli, in-process, with `args` after --port PTY --baud `baud` --progress none.
RealClockRun RunOnPty(unsigned baud, const std::vector<std::string>& args);

}  // namespace tarvisp::bench
