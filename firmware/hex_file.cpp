// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/hex_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvisp {

std::string HexFileReason(HexFileProblem problem, int systemError) {
  switch (problem) {
    case HexFileProblem::kNone:
      return "";
    case HexFileProblem::kNotFound:
      return "no such file";
    case HexFileProblem::kDanglingLink:
      return "a symbolic link to a file that does not exist";
    case HexFileProblem::kLinkLoop:
      return "a symbolic-link loop (too many levels of symbolic links)";
    case HexFileProblem::kPermissionDenied:
      return "permission denied";
    case HexFileProblem::kDirectory:
      return "a directory, not a regular file";
    case HexFileProblem::kNotRegular:
      return "not a regular file";
    case HexFileProblem::kReadError:
      return std::string("read error: ") + std::strerror(systemError);
    case HexFileProblem::kOther:
      break;
  }
  // kOther lands here, where the errno alone has to give the reason.
  switch (systemError) {
    case ENOTDIR:
      return "a part of the path is not a directory";
    case ENAMETOOLONG:
      return "name too long";
    default:
      return std::strerror(systemError);
  }
}

HexFileRead HexFileFailure(const std::string& path, HexFileProblem problem, int systemError,
                           const char* kind) {
  HexFileRead read;
  read.problem = problem;
  read.systemError = systemError;
  // With a kind the message reads "cannot read x.hex: a named pipe, not a regular file".
  read.message = "cannot read " + path + ": " +
                 (kind != nullptr ? std::string(kind) + ", not a regular file"
                                  : HexFileReason(problem, systemError));
  return read;
}

bool ReadHexFile(const std::string& path, std::vector<std::uint8_t>& text, std::string& error,
                 std::size_t limit) {
  HexFileRead read = ReadHexFile(path, text, limit);
  // `error` is written only on failure; after a success it keeps what the caller had in it.
  if (read.ok()) return true;
  error = std::move(read.message);
  return false;
}

}  // namespace tarvisp
