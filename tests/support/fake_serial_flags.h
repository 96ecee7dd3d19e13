// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: the serial flags (TIOCGSERIAL, TIOCSSERIAL) of a pseudo-terminal, which refuses
// them, answered by a library preloaded into the program under test (fake_serial_flags.c), and
// the log of every TIOCSSERIAL it took, for a test to read back.
#ifndef TARVISP_TESTS_SUPPORT_FAKE_SERIAL_FLAGS_H
#define TARVISP_TESTS_SUPPORT_FAKE_SERIAL_FLAGS_H

// The file that gets a line "SET <device> <flags>" (both hex) for every TIOCSSERIAL.
#define TARVISP_FAKE_SERIAL_LOG_ENV "TARVISP_FAKE_SERIAL_LOG"
// The flags every tty has before it is set: one bit that is not ASYNC_LOW_LATENCY, so that a
// restore that drops or adds bits shows.
#define TARVISP_FAKE_SERIAL_FLAGS 0x10000000

#ifdef __cplusplus
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tarvisp::testing {

// The flags of each TIOCSSERIAL on the tty open as `fd` in the test, in order.
inline std::vector<int> SerialFlagsSet(const std::string& log, int fd) {
  struct stat st {};
  std::vector<int> flags;
  if (::fstat(fd, &st) != 0) return flags;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string set;
    unsigned long device = 0;
    unsigned long value = 0;
    if (words >> set >> std::hex >> device >> value && set == "SET" && device == st.st_rdev) {
      flags.push_back(static_cast<int>(value));
    }
  }
  return flags;
}

// This process's environment and `more` ("NAME=value", each in place of one of the same name),
// with the shim at `library` preloaded and logging to `log`.
inline std::vector<std::string> PreloadedEnvironment(const std::string& library,
                                                     const std::string& log,
                                                     std::vector<std::string> more = {}) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // A sanitizer runtime wants to come first; the shim only passes every other call on.
  more.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                 "verify_asan_link_order=0");
  more.push_back("LD_PRELOAD=" + library);
  more.push_back(std::string(TARVISP_FAKE_SERIAL_LOG_ENV) + "=" + log);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& m : more) replaced = replaced || m.compare(0, name.size(), name) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

}  // namespace tarvisp::testing
#endif

#endif
