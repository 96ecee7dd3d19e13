// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a settings file on Windows. Who may write a file there is a matter of its access list,
// which this program does not judge: options that run a program are never taken from a file.
#include <filesystem>
#include <fstream>

#include "cli/config.h"

namespace tarvisp::cli {

SettingsFile ReadSettingsFile(const std::string& path) {
  namespace fs = std::filesystem;
  SettingsFile file;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    file.absent = true;
    return file;
  }
  if (ec) {
    file.error = ec.message();
    return file;
  }
  if (status.type() == fs::file_type::directory) {
    file.error = "is a directory, not a settings file";
    return file;
  }
  if (status.type() != fs::file_type::regular) {
    file.error = "is no regular file, not a settings file";
    return file;
  }
  const std::string tooLarge =
      "is larger than " + std::to_string(kMaxSettingsBytes >> 20) + " MiB: not a settings file";
  if (fs::file_size(path, ec) > kMaxSettingsBytes) {
    file.error = tooLarge;
    return file;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file.error = "cannot be opened";
    return file;
  }
  char block[8192];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    file.text.append(block, static_cast<std::size_t>(in.gcount()));
    if (file.text.size() > kMaxSettingsBytes) {
      file.error = tooLarge;
      file.text.clear();
      return file;
    }
  }
  if (in.bad()) {
    file.error = "cannot be read";
    file.text.clear();
    return file;
  }
  file.notPrivate = "on Windows, no settings file is taken as yours alone";
  return file;
}

}  // namespace tarvisp::cli
