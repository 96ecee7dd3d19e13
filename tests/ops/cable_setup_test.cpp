// SPDX-License-Identifier: GPL-3.0-or-later
// Probe's line for a cable, and the window's reading of it back.
#include "ops/cable_setup.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvisp::ops {
namespace {

// Every wiring, with and without a step, reads back as it was written, from the options alone
// and from probe's whole line.
TEST(CableSetup, EveryCableReadsBackFromWhatProbePrints) {
  for (int bits = 0; bits < 8; ++bits) {
    for (const std::optional<std::uint32_t> step : {std::optional<std::uint32_t>{},
                                                    std::optional<std::uint32_t>{1},
                                                    std::optional<std::uint32_t>{10000}}) {
      const CableSetup setup{.wiring = {.swap = (bits & 1) != 0,
                                        .invertDtr = (bits & 2) != 0,
                                        .invertRts = (bits & 4) != 0},
                             .stepMs = step};
      const std::string options = CableOptionsLine(setup);
      const std::string printed =
          "probe: reaches the board: " + (options.empty() ? kNoCableOptions : options) +
          " (boot select undetermined)";
      for (const std::string& line : {options.empty() ? std::string(kNoCableOptions) : options,
                                      printed, "[2] " + printed + "\r\n"}) {
        const CableOptionsRead read = ReadCableOptions(line);
        ASSERT_TRUE(read.setup) << line;
        EXPECT_EQ(*read.setup, setup) << line;
      }
    }
  }
  EXPECT_EQ(CableOptionsLine({.wiring = {.swap = true, .invertRts = true}, .stepMs = 800}),
            "--swap-lines --invert-rts --reset-ms 800");
}

TEST(CableSetup, WhatIsNotProbesOptionsIsRefusedNamingTheWord) {
  using Problem = CableOptionsRead::Problem;
  const struct {
    const char* line;
    Problem problem;
    const char* word;
  } rows[] = {
      {"", Problem::kEmpty, ""},
      {"  \t ", Problem::kEmpty, ""},
      {"probe: reaches the board: ", Problem::kEmpty, ""},
      {"--swap-line", Problem::kUnknownWord, "--swap-line"},
      {"--swap-lines; rm -rf /", Problem::kUnknownWord, "--swap-lines;"},
      {"--invert-dtr --baud 9600", Problem::kUnknownWord, "--baud"},
      {"--reset-ms", Problem::kBadStepMs, ""},
      {"--reset-ms 0", Problem::kBadStepMs, "0"},
      {"--reset-ms 10001", Problem::kBadStepMs, "10001"},
      {"--reset-ms -5", Problem::kBadStepMs, "-5"},
      {"--reset-ms 99999999999999999999", Problem::kBadStepMs, "99999999999999999999"},
      {"--reset-ms=12x", Problem::kBadStepMs, "12x"},
      {"--invert-dtr (tried) --swap-lines", Problem::kUnknownWord, "--swap-lines"},
  };
  for (const auto& row : rows) {
    const CableOptionsRead read = ReadCableOptions(row.line);
    EXPECT_FALSE(read.setup) << row.line;
    EXPECT_EQ(read.problem, row.problem) << row.line;
    EXPECT_EQ(read.word, row.word) << row.line;
  }
  // Pasted from a web page, a chat or a document: spaces that are not ASCII blanks, and the
  // byte-order mark some editors put first, part words as blanks do.
  for (const char* pasted : {"\xEF\xBB\xBF--swap-lines\xC2\xA0--reset-ms\xE2\x80\xAF" "800",
                             "--swap-lines\xE3\x80\x80--reset-ms\xE2\x80\x8B" "800\xC2\xA0"}) {
    const CableOptionsRead read = ReadCableOptions(pasted);
    ASSERT_TRUE(read.setup) << pasted << ": " << read.word;
    EXPECT_EQ(*read.setup, (CableSetup{.wiring = {.swap = true}, .stepMs = 800}));
  }
  const CableOptionsRead equals = ReadCableOptions("--reset-ms=300 --invert-dtr");
  ASSERT_TRUE(equals.setup);
  EXPECT_EQ(*equals.setup, (CableSetup{.wiring = {.invertDtr = true}, .stepMs = 300}));
}

}  // namespace
}  // namespace tarvisp::ops
