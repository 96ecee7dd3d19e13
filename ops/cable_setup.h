// SPDX-License-Identifier: GPL-3.0-or-later
// A cable as probe reports it and the window keeps it: how its wires reach the board, and the
// length of each modem-line step when one is pinned. Probe prints it as tarvisp-cli options; the
// window takes that same line back.
//
//   std::string line = CableOptionsLine({.wiring = {.swap = true}, .stepMs = 800});
//   // "--swap-lines --reset-ms 800"
//   CableOptionsRead read = ReadCableOptions(line);   // read.setup holds the same again
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/cable.h"

namespace tarvisp::ops {

inline constexpr char kSwapLinesOption[] = "--swap-lines";
inline constexpr char kInvertDtrOption[] = "--invert-dtr";
inline constexpr char kInvertRtsOption[] = "--invert-rts";
inline constexpr char kResetMsOption[] = "--reset-ms";
// What probe prints for the usual cable found by search.
inline constexpr char kNoCableOptions[] = "no options";
// A pinned modem-line step, in ms.
inline constexpr std::uint32_t kMinStepMs = 1;
inline constexpr std::uint32_t kMaxStepMs = 10000;

struct CableSetup {
  CableWiring wiring;
  std::optional<std::uint32_t> stepMs;  // nothing: the connect finds its own

  bool operator==(const CableSetup&) const = default;
};

// The options that give `setup`, in a fixed order; none for the usual cable found by search.
std::vector<std::string> CableOptions(const CableSetup& setup);
// The same, joined by blanks.
std::string CableOptionsLine(const CableSetup& setup);

struct CableOptionsRead {
  enum class Problem { kNone, kEmpty, kUnknownWord, kBadStepMs };
  std::optional<CableSetup> setup;  // when the line read
  Problem problem = Problem::kNone;
  std::string word;  // the word that did not read
};

// Probe's options, or its whole "reaches the board" line as printed ("no options" is the usual
// cable). A repeated option counts as on the command line: a flag once, the last step length.
CableOptionsRead ReadCableOptions(std::string_view line);

}  // namespace tarvisp::ops
