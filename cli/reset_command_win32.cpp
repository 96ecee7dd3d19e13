// The outside reset on Windows: not built yet, so --reset-command is refused with words.
#include "cli/reset_command.h"

namespace tarvisp::cli {

void EndResetCommandsOnSignals() {}

bool ResetCommandsRun() {
  return false;
}

std::string RunResetCommand(const ResetCommand& reset, const ResetOutputFn&) {
  return ResetCommandName(reset.command) + " was not run: this build cannot run reset commands";
}

}  // namespace tarvisp::cli
