// SPDX-License-Identifier: GPL-3.0-or-later
// The HEX file reader's tests on every system: a folder of their own to write files in, and what
// a refused read must leave.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firmware/hex_file.h"
#include "tests/support/temp_dir.h"

namespace tarvisp::testing {

class HexFileTest : public ::testing::Test {
 protected:
  struct Refusal {
    std::string path;
    HexFileProblem problem;
    std::string reason;  // the words after the path
  };

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::string Write(const char* name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }

  // Refused for the reason named, in words that name the path, with no bytes left behind; the
  // form that gives only the words says the same.
  static void ExpectRefused(const Refusal& row) {
    SCOPED_TRACE(row.path);
    std::vector<std::uint8_t> text{1, 2, 3};
    const HexFileRead r = ReadHexFile(row.path, text);
    EXPECT_EQ(r.problem, row.problem);
    EXPECT_EQ(r.message, "cannot read " + row.path + ": " + row.reason);
    EXPECT_TRUE(text.empty());
    std::string error;
    EXPECT_FALSE(ReadHexFile(row.path, text, error));
    EXPECT_EQ(error, r.message);
  }

  TempDir temp_{"hexfile"};
  const std::filesystem::path dir_ = temp_.path();
};

}  // namespace tarvisp::testing
