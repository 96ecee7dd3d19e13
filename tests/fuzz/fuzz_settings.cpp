// SPDX-License-Identifier: GPL-3.0-or-later
// The settings reader over arbitrary bytes: a refusal names a line of the text and keeps nothing;
// what it reads names settings as options are named, and written back with QuotedSetting it reads
// again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/config.h"

using namespace tarvisp::cli;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SettingsText read = ParseSettings(text);
  int lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  if (read.errorLine != 0) {
    Check(read.errorLine >= 1 && read.errorLine <= lines && !read.error.empty());
    Check(read.settings.empty());
    return 0;
  }
  Check(read.error.empty());
  std::string again;
  int previous = 0;
  for (const SettingLine& s : read.settings) {
    Check(s.line > previous && s.line <= lines);
    previous = s.line;
    Check(!s.key.empty() && s.key.size() <= 64);
    for (const char c : s.key) {
      Check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_');
    }
    // Only a list may be empty ("[]"), which the settings then refuse.
    Check(s.hasValue ? !s.values.empty() || !s.bare : s.values.empty());
    again += s.key;
    if (s.hasValue) {
      again += " = [";
      for (const std::string& v : s.values) again += QuotedSetting(v) + ",";
      again += "]";
    }
    again += "\n";
  }
  const SettingsText back = ParseSettings(again);
  Check(back.errorLine == 0 && back.settings.size() == read.settings.size());
  for (std::size_t i = 0; i < back.settings.size(); ++i) {
    Check(back.settings[i].key == read.settings[i].key);
    Check(back.settings[i].values == read.settings[i].values);
  }
  return 0;
}
