// SPDX-License-Identifier: GPL-3.0-or-later
// The outside reset on Windows: cmd.exe /c in a job object that ends with it, whatever it starts.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "cli/reset_command.h"

namespace tarvisp::cli {
namespace {

using Steady = std::chrono::steady_clock;

// How often the wait looks at the command and its output.
constexpr DWORD kSliceMs = 10;

// Text of the command line and the port, in the system's code page as main() received it.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string SystemWords(DWORD error) {
  char* text = nullptr;
  ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = text != nullptr ? text : "error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
    words.pop_back();
  return words;
}

bool NamesVariable(const std::wstring& entry, const wchar_t* name) {
  const std::size_t length = std::wcslen(name);
  if (entry.size() <= length || entry[length] != L'=') return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::towupper(entry[i]) != name[i]) return false;
  }
  return true;
}

// The environment as it is, with TARVISP_RESET and TARVISP_PORT as the reset gives them, sorted
// by name as CreateProcess expects it.
std::wstring Environment(const ResetCommand& reset) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring entry(e);
      if (NamesVariable(entry, L"TARVISP_RESET") || NamesVariable(entry, L"TARVISP_PORT")) continue;
      entries.push_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  entries.push_back(L"TARVISP_RESET=" + Wide(reset.into));
  entries.push_back(L"TARVISP_PORT=" + Wide(reset.port));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const std::wstring& e : entries) block += e + L'\0';
  return block + L'\0';
}

// What the pipe holds now, up to a bound, without waiting; false once its writers are all gone.
// The bound keeps a writer faster than us from holding the caller past its deadline.
bool Drain(HANDLE pipe, ResetLines& lines) {
  char buffer[65536];
  for (int reads = 0; reads < 16; ++reads) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return false;
    if (waiting == 0) return true;
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(waiting, sizeof buffer), &got, nullptr)) {
      return false;
    }
    lines.Add(std::string_view(buffer, got));
  }
  return true;
}

struct Handles {
  std::vector<HANDLE> open;
  ~Handles() {
    for (HANDLE h : open) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  }
  HANDLE Keep(HANDLE h) {
    open.push_back(h);
    return h;
  }
};

}  // namespace

void EndResetCommandsOnSignals() {
  // Nothing to do: each command's job object ends with this process's handle to it.
}

std::string RunResetCommand(const ResetCommand& reset, const ResetOutputFn& output) {
  const std::string name = ResetCommandName(reset.command);
  Handles handles;
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES),
                              .lpSecurityDescriptor = nullptr,
                              .bInheritHandle = TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) {
    return name + " could not be started: " + SystemWords(::GetLastError());
  }
  handles.Keep(readEnd);
  handles.Keep(writeEnd);
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = handles.Keep(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, OPEN_EXISTING, 0, nullptr));
  // Its job: killed with everything in it at the end, and when this process ends.
  HANDLE job = handles.Keep(::CreateJobObjectW(nullptr, nullptr));
  if (job == nullptr) return name + " could not be started: " + SystemWords(::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Only the pipe and NUL are handed down, not the ports or files this program holds open.
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = nul;
  info.StartupInfo.hStdOutput = writeEnd;
  info.StartupInfo.hStdError = writeEnd;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  HANDLE inherited[] = {nul, writeEnd};
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (size != 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                    sizeof inherited, nullptr, nullptr)) {
      info.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }
  wchar_t shell[MAX_PATH] = L"cmd.exe";
  ::GetEnvironmentVariableW(L"ComSpec", shell, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(shell) + L"\" /d /s /c \"" + Wide(reset.command) + L"\"";
  std::wstring environment = Environment(reset);
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(shell, line.data(), nullptr, nullptr, TRUE, flags,
                                        environment.data(), nullptr, &info.StartupInfo, &process);
  const DWORD startError = ::GetLastError();
  if (info.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(list);
  if (!started) return name + " could not be started: " + SystemWords(startError);
  handles.Keep(process.hProcess);
  handles.Keep(process.hThread);
  ::AssignProcessToJobObject(job, process.hProcess);
  ::ResumeThread(process.hThread);
  // Only the command holds the pipe's writing end now: its end is the output's end.
  ::CloseHandle(writeEnd);
  handles.open[1] = nullptr;

  ResetLines lines(output);
  const auto deadline =
      Steady::now() + std::chrono::microseconds(std::llround(reset.seconds * 1e6));
  bool reading = true;
  bool exited = false;
  for (;;) {
    if (reading) reading = Drain(readEnd, lines);
    if (::WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
      exited = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) break;
    ::WaitForSingleObject(process.hProcess,
                          static_cast<DWORD>(std::min<long long>(left, kSliceMs)));
  }
  // Whatever it started and left behind goes with it.
  ::TerminateJobObject(job, 1);
  ::WaitForSingleObject(process.hProcess, 5000);
  if (reading) Drain(readEnd, lines);
  lines.Finish();
  if (!exited) {
    return name + " did not end within " + Seconds(reset.seconds) +
           " s (--reset-timeout): it was killed, with what it had started";
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  if (code == 0) return "";
  std::string text = name + " exited with status " + std::to_string(code);
  if (code == 9009) text += " (the shell found no such command)";
  return text;
}

}  // namespace tarvisp::cli
