// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/serial_counter.h"

#include <charconv>
#include <limits>
#include <mutex>

namespace tarvisp::cli {
namespace {

// Turns a counter file's text into the numbers a run takes and the text that replaces it, without
// touching the file itself. Advance parses through CounterNumber, refuses a range that would
// overflow and asks the caller's check last; CounterText writes the result in a form CounterNumber
// accepts. The step hook is process-wide state behind its own mutex.
std::mutex g_hookMutex;
std::function<void(CounterStep)> g_hook;

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

void SetCounterStepHook(std::function<void(CounterStep)> hook) {
  const std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
}

void CounterStepReached(CounterStep step) {
  std::function<void(CounterStep)> hook;
  {
    const std::lock_guard lock(g_hookMutex);
    hook = g_hook;
  }
  // Called on the copy with the mutex released, so a hook may itself call SetCounterStepHook
  // without deadlock.
  if (hook) hook(step);
}

std::optional<std::uint64_t> CounterNumber(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must reach the end: "10 20" stops at the blank and is refused, as is a number past
  // 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string CounterText(std::uint64_t next) {
  return std::to_string(next) + "\n";
}

CounterAdvance Advance(const std::string& shownPath, std::string_view text, std::uint64_t count,
                       const SerialCheck& check) {
  CounterAdvance advance;
  const std::optional<std::uint64_t> number = CounterNumber(text);
  if (!number) {
    advance.error = "--serial-file " + shownPath +
                    " does not hold a serial number (one decimal number, such as 1000, and a "
                    "line end)";
    return advance;
  }
  // Subtracting from the maximum cannot wrap, while *number + count could: with count 3, the
  // largest number accepted is the maximum less 3.
  if (*number > std::numeric_limits<std::uint64_t>::max() - count) {
    advance.error = "--serial-file " + shownPath + " holds " + std::to_string(*number) + ", and " +
                    std::to_string(count) + " numbers from there pass the largest";
    return advance;
  }
  advance.first = *number;
  advance.next = *number + count;
  if (check) advance.error = check(advance.first);
  return advance;
}

}  // namespace tarvisp::cli
