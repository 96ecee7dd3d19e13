// SPDX-License-Identifier: GPL-3.0-or-later
// Reading HEX files on Win32. Names reach the system as std::filesystem reads them, as every
// other file of the program does.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "firmware/hex.h"
#include "firmware/hex_file.h"

namespace tarvisp {
namespace {

// The names that reach a device in any folder (CON, NUL, COM1, LPT1 ..., with or without an
// extension), and names in the device namespace (\\.\COM10).
bool DeviceName(const std::string& path) {
  if (path.starts_with("\\\\.\\") || path.starts_with("//./")) return true;
  std::string name = std::filesystem::path(path).filename().string();
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (name == device) return true;
  }
  return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) &&
         name[3] >= '1' && name[3] <= '9';
}

struct Problem {
  HexFileProblem problem;
  int error;  // as errno would have it
};

Problem FromError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return {HexFileProblem::kNotFound, ENOENT};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return {HexFileProblem::kPermissionDenied, EACCES};
    case ERROR_CANT_RESOLVE_FILENAME:
      return {HexFileProblem::kLinkLoop, ELOOP};
    case ERROR_DIRECTORY:
      return {HexFileProblem::kOther, ENOTDIR};
    case ERROR_FILENAME_EXCED_RANGE:
      return {HexFileProblem::kOther, ENAMETOOLONG};
    default:
      return {HexFileProblem::kOther, EIO};
  }
}

}  // namespace

HexFileRead ReadHexFile(const std::string& path, std::vector<std::uint8_t>& text,
                        std::size_t limit) {
  text.clear();
  const auto fail = [&](HexFileProblem problem, int error, const char* kind = nullptr) {
    text.clear();
    return HexFileFailure(path, problem, error, kind);
  };
  const auto failWith = [&](DWORD error) {
    const Problem p = FromError(error);
    return fail(p.problem, p.error);
  };

  // A device is never opened: opening a serial port moves its modem lines, which may reset a
  // board.
  if (DeviceName(path)) return fail(HexFileProblem::kNotRegular, 0, "a device");
  const std::filesystem::path name(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failWith(::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(HexFileProblem::kDirectory, 0);
  ::HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link && FromError(error).problem == HexFileProblem::kNotFound)
      return fail(HexFileProblem::kDanglingLink, ENOENT);
    return failWith(error);
  }
  // The name may lead elsewhere than its attributes said (a link to a pipe).
  if (const DWORD type = ::GetFileType(file); type != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return fail(HexFileProblem::kNotRegular, 0,
                type == FILE_TYPE_PIPE ? "a named pipe" : "a device");
  }
  text.resize(limit + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD n = 0;
    if (!::ReadFile(file, text.data() + got, static_cast<DWORD>(text.size() - got), &n, nullptr)) {
      ::CloseHandle(file);
      return fail(HexFileProblem::kReadError, EIO);
    }
    if (n == 0) break;
    got += n;
  }
  ::CloseHandle(file);
  text.resize(got);
  return {};
}

}  // namespace tarvisp
