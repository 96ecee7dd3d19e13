// SPDX-License-Identifier: GPL-3.0-or-later
// The bounded HEX file reader against what a file dialog or a saved name may point at on Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firmware/hex.h"
#include "firmware/hex_file.h"
#include "tests/support/hex_file_test.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

using HexFile = testing::HexFileTest;

TEST_F(HexFile, ReadsARegularFileWholeUpToOneByteBeyondTheLimit) {
  std::vector<std::uint8_t> text{1, 2, 3};
  ASSERT_TRUE(ReadHexFile(Write("a.hex", ":00000001FF\r\n"), text).ok());
  EXPECT_EQ(std::string(text.begin(), text.end()), ":00000001FF\r\n");

  ASSERT_TRUE(ReadHexFile(Write("huge.hex", std::string(kHexTextLimit + 5000, '\n')), text).ok());
  EXPECT_EQ(text.size(), kHexTextLimit + 1);
}

// Each refusal names what happened and leaves no bytes behind; a device is refused by its name,
// without being opened (a serial port's modem lines would move).
TEST_F(HexFile, SaysWhyItCannotRead) {
  fs::create_directory(dir_ / "dir.hex");
  const std::string file = Write("file.hex", ":00000001FF\n");
  const Refusal rows[] = {
      {Path("missing.hex"), HexFileProblem::kNotFound, "no such file"},
      {Path("nowhere\\missing.hex"), HexFileProblem::kNotFound, "no such file"},
      {Path("dir.hex"), HexFileProblem::kDirectory, "a directory, not a regular file"},
      {"NUL", HexFileProblem::kNotRegular, "a device, not a regular file"},
      {Path("com1.hex"), HexFileProblem::kNotRegular, "a device, not a regular file"},
      {"\\\\.\\COM12", HexFileProblem::kNotRegular, "a device, not a regular file"},
      {"CONOUT$", HexFileProblem::kNotRegular, "a device, not a regular file"},
  };
  for (const Refusal& row : rows) ExpectRefused(row);
  // Names that only look like devices are files.
  std::vector<std::uint8_t> text;
  for (const char* name : {"com10.hex", "console.hex", "nul1.hex"}) {
    EXPECT_TRUE(ReadHexFile(Write(name, ":00000001FF\n"), text).ok()) << name;
  }
}

}  // namespace
}  // namespace tarvisp
