// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/output.h"

#include <filesystem>
#include <random>

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

// Names a board's output file and the temporary beside it, picks the format and renders a flash
// image to bytes, which WriteFlashFile passes to WriteOutput, returning its error text unchanged.
std::string RandomName() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // Both bounds are inclusive and sizeof counts the closing NUL: 37 - 2 = 35, the index of '9'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string name;
  for (int i = 0; i < 16; ++i) name += kChars[pick(random)];
  return name;
}

}  // namespace

fs::path DirectoryOf(const fs::path& file) {
  const fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path TemporaryName(const fs::path& dir) {
  // In the target's own folder, so that a rename need not cross file systems.
  return dir / (".tarvisp-" + RandomName() + ".part");
}

std::string OutputPath(const std::string& path, const std::string& suffix) {
  if (suffix.empty()) return path;
  const fs::path p(path);
  // Only the last extension moves behind the suffix: "a.b.hex" with "-2" gives "a.b-2.hex".
  return (p.parent_path() / (p.stem().string() + suffix + p.extension().string())).string();
}

FileFormat OutputFormat(const std::string& path, std::optional<FileFormat> format) {
  if (format) return *format;
  return FormatOfName(fs::path(path).filename().string()).value_or(FileFormat::kIntelHex);
}

WrittenFile WriteFlashFile(const std::string& path, FileFormat format, const FlashImage& image,
                           const std::bitset<kFlashSize>& sets) {
  WrittenFile written;
  written.error = WriteOutput(path, AsBytes(WriteImage(format, image, sets)));
  return written;
}

}  // namespace tarvisp::cli
