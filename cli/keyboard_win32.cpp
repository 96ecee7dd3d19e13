// SPDX-License-Identifier: GPL-3.0-or-later
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "cli/keyboard.h"

namespace tarvisp::cli {
namespace {

std::atomic<bool> g_raised{false};
std::mutex g_signalsMutex;
int g_signalsLiving = 0;

// Registered after the handler that restores the ports, so asked first: Ctrl-C and Ctrl-Break
// end the monitor; closing the console still ends the program.
BOOL WINAPI EndMonitor(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_raised = true;
  return TRUE;
}

}  // namespace

bool StandardInputIsTerminal() {
  return ::_isatty(::_fileno(stdin)) != 0;
}

MonitorSignals::MonitorSignals() {
  std::lock_guard lock(g_signalsMutex);
  if (g_signalsLiving++ != 0) return;
  g_raised = false;
  ::SetConsoleCtrlHandler(EndMonitor, TRUE);
}

MonitorSignals::~MonitorSignals() {
  std::lock_guard lock(g_signalsMutex);
  if (--g_signalsLiving != 0) return;
  ::SetConsoleCtrlHandler(EndMonitor, FALSE);
}

bool MonitorSignals::Raised() const {
  return g_raised;
}

// Typed input is not read on Windows: the monitor only shows what the target prints.
Keyboard::Keyboard() = default;
Keyboard::~Keyboard() = default;

bool Keyboard::Typing() const {
  return false;
}

std::string Keyboard::Take() {
  return {};
}

}  // namespace tarvisp::cli
