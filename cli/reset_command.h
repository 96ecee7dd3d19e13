// SPDX-License-Identifier: GPL-3.0-or-later
// The outside reset of --reset-command: a command of the user's that resets the board (a relay,
// a GPIO, a hub port switched off and on), run through the shell instead of the modem-line steps.
//
//   const std::string why = RunResetCommand(
//       {.command = "relay 3 pulse", .into = "boot", .port = "/dev/ttyUSB0", .seconds = 10},
//       [&](std::string_view line) { reporter.ResetOutput(board, line); });
//   // "" once it exited 0 in time; else what happened, naming the command
//
// The shell is /bin/sh -c, on Windows cmd.exe /c. The command gets TARVISP_RESET (boot or run)
// and TARVISP_PORT in its environment, standard
// input from /dev/null and none of this program's descriptors but 0 to 2. What it writes on its
// standard output and error comes back line by line (a line longer than kResetLineBytes in pieces)
// while it runs, so that megabytes of it never hold it or us. It must exit 0 within `seconds`;
// then, or once it has exited, its process group (on Windows its job) is killed, so that nothing
// it started outlives the reset. One file per system: reset_command_posix.cpp,
// reset_command_win32.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarvisp::cli {

inline constexpr std::size_t kResetLineBytes = 4096;
// --reset-timeout: the default and the bound, in seconds.
inline constexpr double kDefaultResetSeconds = 10;
inline constexpr double kMaxResetSeconds = 3600;

struct ResetCommand {
  std::string command;  // for /bin/sh -c
  std::string into;     // TARVISP_RESET: "boot" or "run"
  std::string port;     // TARVISP_PORT
  double seconds = kDefaultResetSeconds;
};

using ResetOutputFn = std::function<void(std::string_view line)>;

std::string RunResetCommand(const ResetCommand& reset, const ResetOutputFn& output);

// A signal that ends the program (interrupt, termination, hang-up ...) kills the process groups of
// the reset commands still running, then the handler found before runs. Call it once, early,
// after RemovePartialFilesOnSignals.
void EndResetCommandsOnSignals();

// Cuts what a command writes into lines for ResetOutputFn: whole lines as they end, a line
// longer than kResetLineBytes in pieces, and the rest at Finish.
class ResetLines {
 public:
  explicit ResetLines(const ResetOutputFn& output) : output_(output) {}
  void Add(std::string_view bytes);
  void Finish();

 private:
  const ResetOutputFn& output_;
  std::string pending_;
};

// "the reset command 'CMD'": how its failures name it.
std::string ResetCommandName(const std::string& command);

}  // namespace tarvisp::cli
