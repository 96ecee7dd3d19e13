#include "firmware/hex_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "firmware/hex.h"

namespace tarvisp {

bool ReadHexFile(const std::string& path, std::vector<std::uint8_t>& text, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    error = "cannot read " + path + ": no such file";
    return false;
  }
  if (!fs::is_regular_file(status)) {
    error = "cannot read " + path + ": not a regular file";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  text.resize(kHexTextLimit + 1);
  const std::size_t got = std::fread(text.data(), 1, text.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = "cannot read " + path + ": read error";
    return false;
  }
  text.resize(got);
  return true;
}

}  // namespace tarvisp
