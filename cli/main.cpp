// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/keyboard.h"
#include "cli/output.h"
#include "cli/reset_command.h"
#include "device/serial_line.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  // A descriptor 0, 1 or 2 the caller left closed must not become the monitor's log or a port:
  // /dev/null opened read-only holds it, and writes to it fail as they did on the closed one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
#endif
  // Ctrl-C or a kill mid-operation must not leave the port raw.
  tarvisp::RestorePortsOnSignals();
  // Nor leave a half-written file beside a read's OUT.
  tarvisp::cli::RemovePartialFilesOnSignals();
  // Nor a reset command running on.
  tarvisp::cli::EndResetCommandsOnSignals();
#ifndef _WIN32
  // A reader of stdout that goes is told by a failed write, with a word, not by a silent death.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  tarvisp::cli::CliEnvironment environment;
  environment.stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
  environment.stdinIsTerminal = tarvisp::cli::StandardInputIsTerminal();
  environment.outputDescriptor = STDOUT_FILENO;
  environment.variables = tarvisp::cli::ProcessVariables();
  environment.keepSimulatedChips = true;
#ifndef _WIN32
  environment.outputsShared = tarvisp::cli::SameFile("/dev/fd/1", "/dev/fd/2");
#endif
  return tarvisp::cli::RunCli(args, std::cout, std::cerr, environment);
}
