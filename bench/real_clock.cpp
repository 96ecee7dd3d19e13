// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/real_clock.h"

#include <sys/resource.h>

#include <chrono>
#include <sstream>

#include "cli/cli.h"
#include "tests/support/sim_process.h"

namespace tarvisp::bench {
namespace {

// Adds whole seconds and microseconds, so tv_sec 2 with tv_usec 500000 gives 2.5.
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

// Calls the CLI inside this process rather than spawning it, so RUSAGE_SELF covers its work on
// every thread; child processes are not counted.
RealClockRun RunOnPty(unsigned baud, const std::vector<std::string>& args) {
  RealClockRun run;
  testing::SimProcess sim({});
  const std::string pty = sim.Path();
  if (pty.empty()) {
    sim.Stop();
    run.why = "tarvisp-sim gave no pseudo-terminal: " + sim.Stderr();
    return run;
  }
  // Caller arguments follow the fixed ones, so args must hold only what comes after the port, baud
  // and progress options.
  std::vector<std::string> all{"--port", pty, "--baud", std::to_string(baud), "--progress", "none"};
  all.insert(all.end(), args.begin(), args.end());
  std::ostringstream out, err;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  // Steady time cannot jump when the system clock is adjusted.
  const auto start = std::chrono::steady_clock::now();
  const int code = cli::RunCli(all, out, err, {});
  const auto end = std::chrono::steady_clock::now();
  ::getrusage(RUSAGE_SELF, &after);
  run.ok = code == 0;
  if (!run.ok) run.why = "tarvisp-cli ended " + std::to_string(code) + ": " + err.str();
  // Figures are filled in even after a non-zero exit code, so read ok before using them.
  run.wall = std::chrono::duration<double>(end - start).count();
  run.userCpu = Seconds(after.ru_utime) - Seconds(before.ru_utime);
  run.systemCpu = Seconds(after.ru_stime) - Seconds(before.ru_stime);
  // These counters run from process start; only the difference belongs to this run.
  run.voluntarySwitches = after.ru_nvcsw - before.ru_nvcsw;
  run.forcedSwitches = after.ru_nivcsw - before.ru_nivcsw;
  return run;
}

}  // namespace tarvisp::bench
