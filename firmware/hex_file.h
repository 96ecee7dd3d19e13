// SPDX-License-Identifier: GPL-3.0-or-later
// A HEX file's bytes for the decoder, read with a bound: the decoder itself never sees a path.
//
//   std::vector<std::uint8_t> text;
//   const HexFileRead read = ReadHexFile(path, text);
//   if (!read.ok()) show(read.message);      // or a message of one's own from read.problem
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware/hex.h"

namespace tarvisp {

// Why a HEX file could not be read.
enum class HexFileProblem {
  kNone,
  kNotFound,          // no such file (or a directory on the way is missing)
  kDanglingLink,      // a symbolic link to a name that does not exist
  kLinkLoop,          // symbolic links that lead round in a circle (ELOOP)
  kPermissionDenied,  // EACCES, EPERM
  kDirectory,
  kNotRegular,  // a device, a named pipe, a socket: never opened for reading, never waited on
  kReadError,   // opened, but reading failed
  kOther,       // anything else the system reports: see `systemError`
};

struct HexFileRead {
  HexFileProblem problem = HexFileProblem::kNone;
  int systemError = 0;  // the errno behind the problem, 0 when the problem is the file's kind
  // "cannot read PATH: REASON", e.g. "cannot read x.hex: a symbolic-link loop".
  std::string message;

  bool ok() const { return problem == HexFileProblem::kNone; }
};

// Reads the regular file at `path` into `text`: all of it when it holds at most `limit` bytes,
// otherwise `limit` + 1 bytes, enough for LoadHex with the same limit to refuse it, so that a
// huge file is never read whole. Anything but a regular file is refused without waiting on it: a
// named pipe or a device never blocks the caller. On failure `text` is empty.
HexFileRead ReadHexFile(const std::string& path, std::vector<std::uint8_t>& text,
                        std::size_t limit = kHexTextLimit);

// The same, with only the message: false and `error` set on failure.
bool ReadHexFile(const std::string& path, std::vector<std::uint8_t>& text, std::string& error,
                 std::size_t limit = kHexTextLimit);

// The reason alone, for messages of the caller's own: "no such file", "permission denied", ...
std::string HexFileReason(HexFileProblem problem, int systemError);

// A failed read of `path`; its message names `kind` ("a named pipe") when given, else the reason.
HexFileRead HexFileFailure(const std::string& path, HexFileProblem problem, int systemError,
                           const char* kind = nullptr);

}  // namespace tarvisp
