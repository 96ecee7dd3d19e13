// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated chip's state file: its lock, what is written and when, and a folder that goes.
#include "sim/chip_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/temp_dir.h"

namespace tarvisp::sim {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ChipState, WhatIsKeptComesBackAndOneKeeperHoldsTheLock) {
  const testing::TempDir temp("chip-state");
  const std::string path = (temp / "kept" / "sim-x.state").string();
  std::string error;
  std::vector<std::string> warnings;
  Chip chip;
  fs::create_directory(temp / "kept");
  // What a killed save left is removed; what was kept aside, and the user's copy, stay.
  for (const char* name : {"sim-x.state.tmp-a1B2c3", "sim-x.state.damaged", "sim-x.state.backup",
                           "sim-y.state.tmp-a1B2c3"}) {
    std::ofstream(temp / "kept" / name) << "x";
  }
  {
    auto kept = KeptChip::Open(path, error, warnings);
    EXPECT_FALSE(fs::exists(temp / "kept" / "sim-x.state.tmp-a1B2c3"));
    EXPECT_TRUE(fs::exists(temp / "kept" / "sim-x.state.damaged"));
    EXPECT_TRUE(fs::exists(temp / "kept" / "sim-x.state.backup"));
    EXPECT_TRUE(fs::exists(temp / "kept" / "sim-y.state.tmp-a1B2c3"));
    ASSERT_TRUE(kept) << error;
    EXPECT_EQ(kept->Loaded(), ChipContents()) << "a chip never used is erased";

    bool inUse = false;
    EXPECT_FALSE(KeptChip::Open(path, error, warnings, &inUse));
    EXPECT_TRUE(inUse);
    EXPECT_NE(error.find("has this simulated chip open"), std::string::npos) << error;

    const std::uint8_t bytes[] = {0x02, 0x00, 0x30};
    chip.LoadFlash(bytes, 0x1230);
    chip.SetSecurityBits(0x0A);
    chip.SetStatusByte(0x00);
    chip.SetBootVector(0x12);
    EXPECT_TRUE(kept->Keep(chip, warnings, true));
    EXPECT_TRUE(fs::exists(path));
    // Soon after a comparison, a change waits for the next one; a closing writes at once.
    EXPECT_TRUE(kept->Keep(chip, warnings, false));
    chip.SetBootVector(0x34);
    EXPECT_TRUE(kept->Keep(chip, warnings, false));
    EXPECT_TRUE(kept->Keep(chip, warnings, false));
    bool other = false;
    std::string why;
    const std::string text = ReadText(path);
    auto read = DecodeState(std::vector<std::uint8_t>(text.begin(), text.end()), why, other);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(read->vector, 0x12);
    EXPECT_TRUE(kept->Keep(chip, warnings, true));
  }
  EXPECT_TRUE(warnings.empty());
  auto again = KeptChip::Open(path, error, warnings);
  ASSERT_TRUE(again) << error << ": the lock goes with its keeper";
  EXPECT_EQ(again->Loaded(), ChipContents::Of(chip));
  Chip fresh;
  again->Loaded().ApplyTo(fresh);
  EXPECT_EQ(fresh.Flash()[0x1231], 0x00);
  EXPECT_EQ(fresh.SecurityBits(), 0x0A);
  EXPECT_EQ(fresh.StatusByte(), 0x00);
  EXPECT_EQ(fresh.BootVector(), 0x34);
}

// The holder's name comes from the lock file, which any program of the user's may have written:
// what would reach the terminal as a control character is not passed on.
TEST(ChipState, TheHoldersNameIsPassedOnPrintable) {
  const testing::TempDir temp("chip-state");
  fs::create_directory(temp / "kept");
  const fs::path lock = temp / "kept" / "sim-1.state.lock";
  std::ofstream(lock) << "999 \x1b[2Jred\a tool\n";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::string error;
  std::vector<std::string> warnings;
  bool inUse = false;
  EXPECT_FALSE(KeptChip::Open((temp / "kept" / "sim-1.state").string(), error, warnings, &inUse));
  ::close(fd);
  EXPECT_TRUE(inUse);
  EXPECT_NE(error.find("?[2Jred? tool (process 999) has this simulated chip open"),
            std::string::npos)
      << error;
}

// A file that can no longer be written is said once, and the chip works on.
TEST(ChipState, AStateThatCannotBeWrittenIsSaidOnce) {
  const testing::TempDir temp("chip-state");
  const fs::path folder = temp / "kept";
  std::string error;
  std::vector<std::string> warnings;
  auto kept = KeptChip::Open((folder / "sim-1.state").string(), error, warnings);
  ASSERT_TRUE(kept) << error;
  fs::remove_all(folder);
  Chip chip;
  chip.SetStatusByte(0x00);
  EXPECT_FALSE(kept->Keep(chip, warnings, true));
  chip.SetBootVector(0x00);
  EXPECT_FALSE(kept->Keep(chip, warnings, true));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cannot keep the simulated chip's state in " +
                             (folder / "sim-1.state").string() + ": No such file or directory"),
            std::string::npos)
      << warnings[0];
  fs::create_directory(folder);
  EXPECT_TRUE(kept->Keep(chip, warnings, true));
  EXPECT_TRUE(fs::exists(folder / "sim-1.state"));
}

}  // namespace
}  // namespace tarvisp::sim
