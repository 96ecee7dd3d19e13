// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli run in-process with what it printed, for the tests that run it end to end.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace tarvisp::cli {

struct CliRun {
  int code;
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const CliRun& r) {
  return os << "exit " << r.code << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

inline CliRun RunCaptured(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = RunCli(args, out, err, {});
  return {code, out.str(), err.str()};
}

}  // namespace tarvisp::cli
