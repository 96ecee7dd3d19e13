// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/reset_command.h"

#include "cli/text.h"

namespace tarvisp::cli {

void ResetLines::Add(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pending_.find('\n', start);
    if (end == std::string::npos || end - start > kResetLineBytes) {
      // Fewer than kResetLineBytes without a newline wait for the next Add: 5000 ASCII bytes give
      // a piece of 4096 and leave 904.
      if (end == std::string::npos && pending_.size() - start < kResetLineBytes) break;
      std::size_t cut = kResetLineBytes;
      // A character split by the cut stays whole: its first bytes open the next piece.
      cut -= UnfinishedUtf8(std::string_view(pending_).substr(start, cut));
      if (output_) output_(std::string_view(pending_).substr(start, cut));
      start += cut;
      continue;
    }
    std::size_t length = end - start;
    // An empty line has no byte of its own to test for '\r'.
    if (length > 0 && pending_[end - 1] == '\r') --length;
    if (output_) output_(std::string_view(pending_).substr(start, length));
    start = end + 1;
  }
  pending_.erase(0, start);
}

void ResetLines::Finish() {
  // Add leaves no newline and less than kResetLineBytes here, so the rest is one piece.
  if (!pending_.empty() && output_) output_(pending_);
  pending_.clear();
}

std::string ResetCommandName(const std::string& command) {
  return "the reset command '" + Printable(command) + "'";
}

}  // namespace tarvisp::cli
