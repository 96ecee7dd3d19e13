// SPDX-License-Identifier: GPL-3.0-or-later
#include "ops/cable_setup.h"

#include <charconv>

namespace tarvisp::ops {
namespace {

// What probe prints ahead of the options.
constexpr std::string_view kReachesTag = "reaches the board:";

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  return text;
}

// A line pasted from a web page, a chat or a document may part its words with spaces that are
// not ASCII (no-break, narrow, ideographic, zero-width, in UTF-8) or start with a byte-order
// mark: each reads as one blank.
std::string AsciiBlanks(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\xA0",      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\x8B", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80", "\xEF\xBB\xBF"};
  std::string out;
  out.reserve(text.size());
  // Each pass compares at the start of what is left and takes one whole sequence or one byte. In
  // valid UTF-8 no match can begin in the middle of another character, since all these sequences
  // start with a lead byte.
  while (!text.empty()) {
    bool space = false;
    for (const std::string_view s : kSpaces) {
      if (!text.starts_with(s)) continue;
      out += ' ';
      text.remove_prefix(s.size());
      space = true;
      break;
    }
    if (space) continue;
    out += text.front();
    text.remove_prefix(1);
  }
  return out;
}

// Trimming first puts the scan on a character that is not blank, so every pass takes at least one
// character and the loop ends. Runs of blanks give no empty words. The words are views into the
// caller's text.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (true) {
    text = Trimmed(text);
    if (text.empty()) return words;
    std::size_t end = 0;
    while (end < text.size() && !Blank(text[end])) ++end;
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

std::optional<std::uint32_t> StepMs(std::string_view text) {
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars takes no sign or leading blank for an unsigned number and stops at the first other
  // character, so the end check refuses "80x"; "5000000000" overflows and sets ec. 1 and 10000
  // pass, 0 and 10001 do not.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < kMinStepMs ||
      ms > kMaxStepMs) {
    return std::nullopt;
  }
  return ms;
}

CableOptionsRead Taken(const CableSetup& setup) {
  CableOptionsRead read;
  read.setup = setup;
  return read;
}

// setup stays empty, which tells a refusal from a line that read. The word is copied because
// ReadCableOptions passes views into its own local buffer.
CableOptionsRead Refused(CableOptionsRead::Problem problem, std::string_view word = {}) {
  CableOptionsRead read;
  read.problem = problem;
  read.word = std::string(word);
  return read;
}

}  // namespace

std::vector<std::string> CableOptions(const CableSetup& setup) {
  std::vector<std::string> options;
  if (setup.wiring.swap) options.emplace_back(kSwapLinesOption);
  if (setup.wiring.invertDtr) options.emplace_back(kInvertDtrOption);
  if (setup.wiring.invertRts) options.emplace_back(kInvertRtsOption);
  if (setup.stepMs) {
    // Option and value are two elements, each a command-line argument of its own; ReadCableOptions
    // takes this form as well as "--reset-ms=800".
    options.emplace_back(kResetMsOption);
    options.push_back(std::to_string(*setup.stepMs));
  }
  return options;
}

// A default setup gives an empty line, which ReadCableOptions answers with kEmpty; "no options" is
// the text that reads back as that setup.
std::string CableOptionsLine(const CableSetup& setup) {
  std::string line;
  for (const std::string& option : CableOptions(setup)) line += (line.empty() ? "" : " ") + option;
  return line;
}

CableOptionsRead ReadCableOptions(std::string_view pasted) {
  using Problem = CableOptionsRead::Problem;
  // line, and every word taken from it, points into this string, so it must live to the end of the
  // function.
  const std::string blanked = AsciiBlanks(pasted);
  std::string_view line = blanked;
  if (const std::size_t tag = line.find(kReachesTag); tag != std::string_view::npos) {
    line.remove_prefix(tag + kReachesTag.size());
  }
  // "(boot select undetermined)" and any other remark probe puts after the options.
  if (const std::size_t remark = line.find('('); remark != std::string_view::npos) {
    // A remark ends the line: options after it would be dropped unseen.
    const std::size_t close = line.rfind(')');
    if (close != std::string_view::npos && close > remark) {
      if (const std::vector<std::string_view> after = Words(line.substr(close + 1));
          !after.empty()) {
        return Refused(Problem::kUnknownWord, after.front());
      }
    }
    line = line.substr(0, remark);
  }
  line = Trimmed(line);
  if (line.empty()) return Refused(Problem::kEmpty);
  CableSetup setup;
  // Tested on the whole line before the split, since Words would make it "no" and "options" and
  // the first would be refused as unknown.
  if (line == kNoCableOptions) return Taken(setup);
  const std::vector<std::string_view> words = Words(line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == kSwapLinesOption) {
      setup.wiring.swap = true;
    } else if (word == kInvertDtrOption) {
      setup.wiring.invertDtr = true;
    } else if (word == kInvertRtsOption) {
      setup.wiring.invertRts = true;
    } else if (word == kResetMsOption || word.starts_with(std::string(kResetMsOption) + "=")) {
      std::string_view value;
      if (word.size() > std::string_view(kResetMsOption).size()) {
        value = word.substr(std::string_view(kResetMsOption).size() + 1);
      } else if (i + 1 < words.size()) {
        // Advancing i uses up the next word as the value, whatever it is: "--reset-ms
        // --swap-lines" is refused with kBadStepMs and the word "--swap-lines", not read as a
        // flag.
        value = words[++i];
      }
      const std::optional<std::uint32_t> ms = StepMs(value);
      if (!ms) return Refused(Problem::kBadStepMs, value);
      setup.stepMs = ms;
    } else {
      return Refused(Problem::kUnknownWord, word);
    }
  }
  return Taken(setup);
}

}  // namespace tarvisp::ops
