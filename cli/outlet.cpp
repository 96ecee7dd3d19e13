// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/outlet.h"

namespace tarvisp::cli {
namespace {

// Hands a monitor's bytes to a std::ostream and flushes after each non-empty write, so nothing
// waits here and Drain has nothing to do; the first stream failure is kept for Broken.
class Stream final : public Outlet {
 public:
  explicit Stream(std::ostream& out) : out_(out) {}
  std::size_t Write(std::string_view bytes, bool /*whole*/) override {
    if (bytes.empty()) return 0;
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.flush();
    if (!out_ && broken_.empty()) broken_ = "the stream refused it";
    return 0;
  }
  std::size_t Drain() override { return 0; }
  const std::string& Broken() const override { return broken_; }

 private:
  std::ostream& out_;
  std::string broken_;
};

}  // namespace

// Only a reference is kept, so `out` must outlive the outlet.
std::unique_ptr<Outlet> StreamOutlet(std::ostream& out) {
  return std::make_unique<Stream>(out);
}

}  // namespace tarvisp::cli
