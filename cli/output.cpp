#include "cli/output.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

std::string RandomName() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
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
  return dir / (".tarvisp-" + RandomName() + ".part");
}

std::string OutputPath(const std::string& path, const std::string& suffix) {
  if (suffix.empty()) return path;
  const fs::path p(path);
  return (p.parent_path() / (p.stem().string() + suffix + p.extension().string())).string();
}

WrittenFile WriteFlashFile(const std::string& path, const FlashImage& image) {
  return WriteRangeFile(path, image, {0x0000, 0xFFFF});
}

WrittenFile WriteRangeFile(const std::string& path, const FlashImage& image, AddressRange range) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  WrittenFile written;
  written.binary = ext == ".bin";
  const std::span<const std::uint8_t> bytes = std::span(image).subspan(range.first, range.size());
  if (written.binary) {
    written.error = WriteOutput(path, bytes);
  } else {
    const std::string text = WriteHex(bytes, range.first);
    written.error = WriteOutput(path, AsBytes(text));
  }
  return written;
}

}  // namespace tarvisp::cli
