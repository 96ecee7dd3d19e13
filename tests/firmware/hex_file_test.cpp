// SPDX-License-Identifier: GPL-3.0-or-later
// The bounded HEX file reader against what a file dialog or a saved name may point at.
#include "firmware/hex_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firmware/hex.h"
#include "tests/support/hex_file_test.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

using HexFile = testing::HexFileTest;

// Makes files, links and a pipe in the fixture's directory, hands their paths to ReadHexFile, and
// checks the problem, message and bytes that come back. The byte vector belongs to the caller and
// is passed in to be filled. LoadHex joins in once, to show that a file cut off by the reader is
// still refused as too large.
TEST_F(HexFile, ReadsARegularFileWhole) {
  const std::string path = Write("a.hex", ":00000001FF\r\n");
  // Starts with bytes in it, so the comparison below fails if the reader appends instead of
  // replacing.
  std::vector<std::uint8_t> text{1, 2, 3};
  const HexFileRead r = ReadHexFile(path, text);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(std::string(text.begin(), text.end()), ":00000001FF\r\n");
  EXPECT_TRUE(r.message.empty());
}

TEST_F(HexFile, ReadsOneByteBeyondTheLimitAndNoMore) {
  const std::string path = Write("huge.hex", std::string(kHexTextLimit + 5000, '\n'));
  std::vector<std::uint8_t> text;
  ASSERT_TRUE(ReadHexFile(path, text).ok());
  // The one byte beyond the limit is what lets LoadHex tell a longer file from one that just fits;
  // cut at the limit itself, this file would look complete.
  EXPECT_EQ(text.size(), kHexTextLimit + 1);
  FlashImage image;
  EXPECT_EQ(LoadHex(text, image).status, HexStatus::kTextTooLarge);
}

// Each refusal names what happened, and leaves no bytes behind.
TEST_F(HexFile, SaysWhyItCannotRead) {
  fs::create_directory(dir_ / "dir.hex");
  fs::create_symlink(dir_ / "nowhere.hex", dir_ / "dangling.hex");
  fs::create_symlink(dir_ / "loop-b.hex", dir_ / "loop-a.hex");
  fs::create_symlink(dir_ / "loop-a.hex", dir_ / "loop-b.hex");
  ASSERT_EQ(mkfifo(Path("pipe.hex").c_str(), 0600), 0);
  // A regular file, used in the last row as if it were a directory.
  const std::string file = Write("file.hex", ":00000001FF\n");
  const Refusal rows[] = {
      {Path("missing.hex"), HexFileProblem::kNotFound, "no such file"},
      {Path("dangling.hex"), HexFileProblem::kDanglingLink,
       "a symbolic link to a file that does not exist"},
      {Path("loop-a.hex"), HexFileProblem::kLinkLoop,
       "a symbolic-link loop (too many levels of symbolic links)"},
      {Path("dir.hex"), HexFileProblem::kDirectory, "a directory, not a regular file"},
      // Opened, a pipe without a writer would block the caller for ever.
      {Path("pipe.hex"), HexFileProblem::kNotRegular, "a named pipe, not a regular file"},
      {"/dev/null", HexFileProblem::kNotRegular, "a character device, not a regular file"},
      {file + "/inside.hex", HexFileProblem::kOther, "a part of the path is not a directory"},
  };
  for (const Refusal& row : rows) ExpectRefused(row);
}

// Root reads every file, so a root run asks as nobody, in a child process.
TEST_F(HexFile, SaysPermissionDenied) {
  const std::string path = Write("locked.hex", ":00000001FF\n");
  // Others may pass through the directory, so the refusal comes from the file's own mode.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(path, fs::perms::none);
  // The child gives up root for good, which would spoil later tests in this process. The group
  // goes first, since after setuid there is no right left to change it. Exit code 100 means the
  // change of user failed, 1 a wrong answer.
  EXPECT_EXIT(
      {
        constexpr uid_t kNobody = 65534;
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(100);
        std::vector<std::uint8_t> text;
        const HexFileRead r = ReadHexFile(path, text);
        const bool said = r.problem == HexFileProblem::kPermissionDenied &&
                          r.systemError == EACCES &&
                          r.message == "cannot read " + path + ": permission denied";
        _exit(said ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvisp
