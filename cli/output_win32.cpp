// SPDX-License-Identifier: GPL-3.0-or-later
// The files a read writes, on Win32. A regular file is replaced whole: the new contents go to a
// new file beside it, which then takes its place through ReplaceFile, keeping the old file's
// attributes and permissions. Links are followed to the file they lead to. Names reach the system
// as std::filesystem reads them, as every other file of the program does.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cli/output.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

std::string Words(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

// Why an existing file may not be replaced, or "".
std::string Refusal(const std::string& path, const OutputTarget& target) {
  if (!target.error.empty()) return target.error;
  if (target.exists && (target.mode & FILE_ATTRIBUTE_READONLY) != 0) {
    return "cannot write " + path + ": " + Words(ERROR_ACCESS_DENIED);
  }
  return "";
}

// 0, or the system's error.
DWORD WriteAll(::HANDLE file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(file, bytes.data(), chunk, &n, nullptr)) return ::GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    bytes = bytes.subspan(n);
  }
  return 0;
}

}  // namespace

void ReleaseOutputs() {}

// Console events end the program through the handler of the serial ports; the new file of a read
// is left to the next read, which makes its own.
void RemovePartialFilesOnSignals() {}

OutputTarget ResolveOutput(const std::string& path) {
  OutputTarget target;
  if (path == kStandardOutputName) {
    target.file = path;
    target.descriptor = 1;
    target.exists = true;
    target.direct = true;
    target.standardOutput = true;
    target.kind = "standard output";
    return target;
  }
  if (path.empty() || path.back() == '/' || path.back() == '\\') {
    const int error = path.empty() ? ENOENT : EISDIR;
    target.error = "cannot write '" + path + "': " + std::generic_category().message(error);
    return target;
  }
  target.file = path;
  DWORD attributes = ::GetFileAttributesW(fs::path(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link: the file it leads to gets the contents, the link staying a link.
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) {
      target.error = "cannot write " + path + ": " + ec.message();
      return target;
    }
    target.file = real.string();
    attributes = ::GetFileAttributesW(real.c_str());
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      target.error = "cannot write " + path + ": " + Words(error);
    }
    return target;  // else a new file
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    target.error = path + " is a directory";
    target.kind = "a directory";
    return target;
  }
  target.exists = true;
  target.mode = attributes;
  return target;
}

std::string CheckOutput(const std::string& path) {
  const OutputTarget target = ResolveOutput(path);
  if (std::string refusal = Refusal(path, target); !refusal.empty()) return refusal;
  if (target.descriptor >= 0) return "";
  // The name, or for a file that exists a name beside it, takes a new file: one made there and
  // gone again on closing.
  const fs::path dir = DirectoryOf(target.file);
  const fs::path probe = target.exists ? TemporaryName(dir) : fs::path(target.file);
  ::HANDLE made = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (made == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    const bool noFolder = error == ERROR_PATH_NOT_FOUND || target.exists;
    return "cannot write " + (noFolder ? "into " + dir.string() : path) + ": " + Words(error);
  }
  ::CloseHandle(made);
  return "";
}

std::string WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes) {
  const OutputTarget target = ResolveOutput(path);
  if (std::string refusal = Refusal(path, target); !refusal.empty()) return refusal;
  auto failed = [&](DWORD error) { return "cannot write " + path + ": " + Words(error); };
  if (target.descriptor >= 0) {
    const DWORD error = WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), bytes);
    return error == 0 ? "" : failed(error);
  }

  const fs::path targetFile(target.file);
  const fs::path dir = DirectoryOf(targetFile);
  fs::path temp;
  ::HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = TemporaryName(dir);
    file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      return "cannot write into " + dir.string() + ": " + Words(::GetLastError());
    }
  }
  if (file == INVALID_HANDLE_VALUE) return failed(ERROR_FILE_EXISTS);
  DWORD error = WriteAll(file, bytes);
  if (error == 0 && !::FlushFileBuffers(file)) error = ::GetLastError();
  if (!::CloseHandle(file) && error == 0) error = ::GetLastError();
  if (error == 0) {
    const bool placed =
        target.exists ? ::ReplaceFileW(targetFile.c_str(), temp.c_str(), nullptr,
                                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                      : ::MoveFileExW(temp.c_str(), targetFile.c_str(), MOVEFILE_WRITE_THROUGH);
    if (!placed) error = ::GetLastError();
  }
  if (error != 0) {
    ::DeleteFileW(temp.c_str());
    return failed(error);
  }
  return "";
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec) && !ec;
  const fs::path first = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const fs::path second = fs::weakly_canonical(b, ec);
  return !ec && first == second;
}

const char* StandardStream(const std::string& path) {
  return path == kStandardOutputName ? "standard output" : nullptr;
}

}  // namespace tarvisp::cli
