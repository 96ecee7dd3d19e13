// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/device/win32_port.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace tarvisp::testing {
namespace {

::HANDLE OpenRaw(const std::string& port) {
  return ::CreateFileA(("\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool ReadSettings(std::intptr_t handle, CommSettings* settings) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(reinterpret_cast<::HANDLE>(handle), &dcb)) return false;
  settings->baud = dcb.BaudRate;
  settings->byteSize = dcb.ByteSize;
  settings->parity = dcb.Parity != NOPARITY || dcb.fParity;
  settings->twoStopBits = dcb.StopBits != ONESTOPBIT;
  // DTR or RTS merely held on or off is not flow control; only the handshake and toggle modes
  // count.
  settings->flowControl = dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX ||
                          dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ||
                          dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ||
                          dcb.fRtsControl == RTS_CONTROL_TOGGLE;
  return true;
}

bool LeavePortAt(const std::string& port, unsigned long baud) {
  ::HANDLE h = OpenRaw(port);
  if (h == INVALID_HANDLE_VALUE) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // The current state is read first so that only the baud rate changes. If the read fails, nothing
  // is set, and the handle is closed either way.
  bool ok = ::GetCommState(h, &dcb) != 0;
  dcb.BaudRate = baud;
  ok = ok && ::SetCommState(h, &dcb) != 0;
  ::CloseHandle(h);
  return ok;
}

unsigned long PortBaud(const std::string& port) {
  ::HANDLE h = OpenRaw(port);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  const unsigned long baud = ::GetCommState(h, &dcb) ? dcb.BaudRate : 0;
  ::CloseHandle(h);
  return baud;
}

bool RunChild(const std::string& filter, const std::string& port, bool* opened) {
  *opened = false;
  // The process id keeps test programs running side by side from sharing an event. It is created
  // before the child starts, so the child can open it by name, and it is manual-reset, so a signal
  // lasts until it is read below.
  const std::string eventName =
      "Local\\tarvisp-test-opened-" + std::to_string(::GetCurrentProcessId());
  ::HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  if (event == nullptr) return false;
  char self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = "\"" + std::string(self, n) + "\" --gtest_filter=" + filter;
  ::SetEnvironmentVariableA("TARVISP_CTRL_C_PORT", port.c_str());
  ::SetEnvironmentVariableA("TARVISP_CTRL_C_EVENT", eventName.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // The child inherits this environment, so both variables are set just before and removed right
  // after. Its new console keeps the child's Ctrl-C away from this process.
  const bool started = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE,
                                        CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &child);
  ::SetEnvironmentVariableA("TARVISP_CTRL_C_PORT", nullptr);
  ::SetEnvironmentVariableA("TARVISP_CTRL_C_EVENT", nullptr);
  bool ended = false;
  if (started) {
    // A child still running after 20000 ms is killed and ended stays false, but *opened still
    // tells whether it got as far as opening the port.
    ended = ::WaitForSingleObject(child.hProcess, 20000) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(child.hProcess, 1);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
  }
  *opened = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  ::CloseHandle(event);
  return ended;
}

void SignalOpened() {
  char name[256];
  const DWORD n = ::GetEnvironmentVariableA("TARVISP_CTRL_C_EVENT", name, sizeof name);
  // 0 means the variable is unset, as when the test was not started by RunChild; a count of at
  // least the buffer size means the name did not fit. Both return without signalling.
  if (n == 0 || n >= sizeof name) return;
  ::HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  if (event == nullptr) return;
  ::SetEvent(event);
  ::CloseHandle(event);
}

bool PressCtrlC() {
  // Group 0 sends the event to every process on this console, the caller included.
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
}

}  // namespace tarvisp::testing
