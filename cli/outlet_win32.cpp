// SPDX-License-Identifier: GPL-3.0-or-later
// A monitor's outlets on Win32: written as they come. Windows' pipes and consoles give no way to
// write without waiting that the rest of the program could share; the log is a file.
#include <io.h>

#include <algorithm>
#include <fstream>

#include "cli/outlet.h"
#include "cli/output.h"

namespace tarvisp::cli {
namespace {

// Writes a monitor's bytes synchronously, to a descriptor or to a log file opened by name. OpenLog
// chooses between the two from what ResolveOutput found. Neither outlet stores bytes, so Drain
// returns 0, and the first failure stays in broken_ and ends later writes.
class Descriptor final : public Outlet {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  std::size_t Write(std::string_view bytes, bool /*whole*/) override {
    while (!bytes.empty() && broken_.empty()) {
      // _write returns an int, so a piece is capped at 1 MiB (1 << 20), well inside its range.
      const unsigned length = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 20));
      const int n = ::_write(fd_, bytes.data(), length);
      if (n <= 0) {
        broken_ = "the system refused it";
        break;
      }
      // _write may take less than it was given; the loop offers the rest again.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // After a failure `bytes` is the unwritten tail: 60 of 100 taken means 40 dropped.
    return broken_.empty() ? 0 : bytes.size();
  }
  std::size_t Drain() override { return 0; }
  const std::string& Broken() const override { return broken_; }

 private:
  // Borrowed: the outlet never closes it.
  int fd_;
  std::string broken_;
};

class File final : public Outlet {
 public:
  // Opening empties an existing log; binary mode keeps "\n" from becoming "\r\n".
  explicit File(const std::string& path) : file_(path, std::ios::binary | std::ios::trunc) {}
  bool Open() const { return file_.is_open(); }
  std::size_t Write(std::string_view bytes, bool /*whole*/) override {
    if (!broken_.empty()) return bytes.size();
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file_.flush();
    if (!file_) broken_ = "the system refused it";
    return 0;
  }
  std::size_t Drain() override { return 0; }
  const std::string& Broken() const override { return broken_; }

 private:
  std::ofstream file_;
  std::string broken_;
};

}  // namespace

std::unique_ptr<Outlet> DescriptorOutlet(int fd) {
  return std::make_unique<Descriptor>(fd);
}

std::unique_ptr<Outlet> OpenLog(const std::string& path, std::string& why) {
  const OutputTarget target = ResolveOutput(path);
  if (!target.error.empty()) {
    why = target.error;
    return nullptr;
  }
  if (target.descriptor >= 0) return DescriptorOutlet(target.descriptor);
  auto file = std::make_unique<File>(target.file);
  if (!file->Open()) {
    why = "cannot write " + path;
    return nullptr;
  }
  return file;
}

}  // namespace tarvisp::cli
