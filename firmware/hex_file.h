// A HEX file's bytes for the decoder, read with a bound: the decoder itself never sees a path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvisp {

// Reads the file at `path` into `text`: all of it when it holds at most kHexTextLimit bytes,
// otherwise kHexTextLimit + 1 bytes, enough for LoadHex to refuse it, so that a huge file is never
// read whole. False, with `error` set ("cannot read PATH: no such file"), when the path is
// missing, not a regular file (a directory, a device such as /dev/zero, a pipe) or unreadable.
bool ReadHexFile(const std::string& path, std::vector<std::uint8_t>& text, std::string& error);

}  // namespace tarvisp
