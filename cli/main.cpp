#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/keyboard.h"
#include "cli/output.h"
#include "device/serial_line.h"

int main(int argc, char** argv) {
  // Ctrl-C or a kill mid-operation must not leave the port raw.
  tarvisp::RestorePortsOnSignals();
  // Nor leave a half-written file beside a read's OUT.
  tarvisp::cli::RemovePartialFilesOnSignals();
#ifndef _WIN32
  // A reader of stdout that goes is told by a failed write, with a word, not by a silent death.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  tarvisp::cli::CliEnvironment environment;
  environment.stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
  environment.stdinIsTerminal = tarvisp::cli::StandardInputIsTerminal();
  environment.outputDescriptor = STDOUT_FILENO;
#ifndef _WIN32
  environment.outputsShared = tarvisp::cli::SameFile("/dev/fd/1", "/dev/fd/2");
#endif
  return tarvisp::cli::RunCli(args, std::cout, std::cerr, environment);
}
