// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli end to end on the in-process simulated chip, on simulated time.
#include "cli/cli.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/board.h"
#include "cli/latency.h"
#include "cli/options.h"
#include "cli/report.h"
#include "device/cable.h"
#include "device/clock.h"
#include "device/line.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "ops/session.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/cli/cli_run.h"
#include "tests/support/temp_dir.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;
using sim::Chip;
using sim::ChipFaults;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::ForgetSimulatedChips(); }
  void TearDown() override { sim::ForgetSimulatedChips(); }

  CliRun Run(std::vector<std::string> args) { return RunCaptured(args); }
#ifndef _WIN32
  // Runs tarvisp-cli in-process with this process's standard output sent to `file`, as a shell's
  // redirection would: what the program writes there itself, not what it hands to Run's capture.
  CliRun RunWithStdoutTo(const std::string& file, const std::vector<std::string>& args) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || fd < 0) {
      ADD_FAILURE() << "cannot redirect standard output to " << file;
      return {-1, "", ""};
    }
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    CliRun r = Run(args);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return r;
  }
#endif
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }
  static std::string Sample() {
    return std::string(TARVISP_TEST_DATA) + "/sample.hex";
  }
  static std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static FlashImage Decode(const std::vector<std::uint8_t>& text) {
    FlashImage image;
    EXPECT_TRUE(LoadHex(text, image).ok());
    return image;
  }
  static bool SameFlash(const Chip& chip, const FlashImage& image) {
    return std::equal(image.begin(), image.end(), chip.Flash().begin());
  }
  static bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  tarvisp::testing::TempDir temp_{"cli"};
  const fs::path dir_ = temp_.path();
};

// A file that starts with an extended address record, as srec_cat writes them, and data in
// blocks 0 and 3.
const char kTwoBlocks[] =
    ":020000040000FA\n"
    ":0300300002337A1E\n"
    ":020000020000FC\n"
    ":04900000DEADBEEF34\n"
    ":00000001FF\n";

TEST_F(CliTest, ProgramsVerifiesAndReadsBack) {
  const CliRun r = Run(
      {"--port", "sim", "program", Sample(), "read", Path("back.hex"), "read", Path("back.bin")});
  ASSERT_EQ(r.code, 0) << r;
  const FlashImage file = Decode(ReadAll(Sample()));
  EXPECT_TRUE(SameFlash(sim::SimulatedChip("sim"), file));
  EXPECT_EQ(Decode(ReadAll(Path("back.hex"))), file);
  const std::vector<std::uint8_t> binary = ReadAll(Path("back.bin"));
  ASSERT_EQ(binary.size(), kFlashSize);
  EXPECT_TRUE(std::equal(binary.begin(), binary.end(), file.begin()));
  EXPECT_TRUE(Contains(r.out, "program: Program Flash OK (68 bytes"));
  EXPECT_TRUE(Contains(r.out, "verify: Verify Flash OK."));
  EXPECT_TRUE(Contains(r.err, "of simulated time"));
}

TEST_F(CliTest, SendsOnlyDataAndEndRecordsAndErasesTheBlocksTheFileTouches) {
  Chip& chip = sim::SimulatedChip("sim");
  std::vector<std::uint8_t> old(kFlashSize, 0x00);
  chip.LoadFlash(old);
  const CliRun r =
      Run({"--port", "sim", "program", File("two.hex", kTwoBlocks), "--erase", "--whole"});
  // Blocks 1, 2 and 4 keep their zeros, so the full-image verify names the first of them.
  ASSERT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "Verify Flash Error at 2000H: chip 00, file FF")) << r;
  EXPECT_EQ(chip.Flash()[0x0030], 0x02);
  EXPECT_EQ(chip.Flash()[0x9003], 0xEF);  // the segment record does not move data
  EXPECT_EQ(chip.Flash()[0x1FFF], 0xFF);  // block 0 erased
  EXPECT_EQ(chip.Flash()[0x2000], 0x00);  // block 1 untouched
  std::vector<std::string> sent;
  for (const std::string& rec : chip.Records()) {
    if (rec.size() > 8 &&
        (rec.substr(7, 2) == "00" || rec.substr(7, 2) == "01" || rec.substr(7, 4) == "0301")) {
      sent.push_back(rec);
    }
    EXPECT_NE(rec, ":020000040000FA");
    EXPECT_NE(rec, ":020000020000FC");
  }
  EXPECT_EQ(sent,
            (std::vector<std::string>{":020000030100FA", ":0200000301807A", ":0300300002337A1E",
                                      ":04900000DEADBEEF34", ":00000001FF"}));
}

TEST_F(CliTest, ErasesBlocksOrTheWholeChip) {
  Chip& chip = sim::SimulatedChip("sim");
  std::vector<std::uint8_t> zeros(kFlashSize, 0x00);
  chip.LoadFlash(zeros);
  CliRun r = Run({"--port", "sim", "erase", "0,2"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(chip.Flash()[0x0000], 0xFF);
  EXPECT_EQ(chip.Flash()[0x2000], 0x00);
  EXPECT_EQ(chip.Flash()[0x4000], 0xFF);
  EXPECT_EQ(chip.Flash()[0x7FFF], 0xFF);
  EXPECT_EQ(chip.Flash()[0x8000], 0x00);

  // Security bit 1 forbids a block erase: the chip's refusal, in its own letter, is no erase.
  chip.LoadFlash(zeros);
  chip.SetSecurityBits(0x02);
  chip.Settings().writeRefusal = 'P';
  r = Run({"--port", "sim", "erase", "all"});
  EXPECT_EQ(r.code, 3) << r;
  EXPECT_FALSE(Contains(r.out, "erased")) << r;
  EXPECT_TRUE(Contains(r.err, "erase of Block0 (0000-1FFF) failed: the chip refuses: a security bit "
                              "forbids writing (it answered P); only a full chip erase (erase "
                              "chip) clears the security bits"))
      << r;
  EXPECT_TRUE(Contains(r.err, "stopped")) << r;
  EXPECT_FALSE(Contains(r.err, "sent again")) << "a refusal is never sent again";
  EXPECT_EQ(chip.Flash()[0x0000], 0x00);
  EXPECT_EQ(chip.SecurityBits(), 0x02);  // only the chip's full erase clears them
  r = Run({"--port", "sim", "erase", "chip"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(chip.SecurityBits(), 0x00);
  EXPECT_TRUE(Contains(r.out, "erase: Full Chip Erase OK"));
}

TEST_F(CliTest, BlankCheckTellsDataFromFailure) {
  Chip& chip = sim::SimulatedChip("sim");
  CliRun r = Run({"--port", "sim", "blank", "all"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "Block Blank OK"));

  const std::uint8_t one[] = {0x00};
  chip.LoadFlash(one, 0x2345);
  chip.ClearRecords();
  r = Run({"--port", "sim", "blank", "0,1,3"});
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "Block1 not Blank (first byte other than FF at 2345H)")) << r;
  // Block3 is never checked once Block1 is found not blank.
  for (const std::string& rec : chip.Records()) EXPECT_NE(rec, ":050000048000BFFF01B8");

  // The connect's echo and answers make 17 characters; the 30th is inside the blank check's echo.
  // Sent once, the check fails; sent again, it tells what the chip holds.
  ChipFaults lost;
  lost.dropSent = 30;
  chip.SetFaults(lost);
  r = Run({"--port", "sim", "--record-retries", "0", "blank", "1"});
  EXPECT_EQ(r.code, 3) << r;
  EXPECT_TRUE(Contains(r.err, "blank check of Block1 (2000-3FFF) failed")) << r;
  chip.SetFaults(lost);
  r = Run({"--port", "sim", "blank", "1"});
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "Block1 not Blank (first byte other than FF at 2345H)")) << r;
  EXPECT_TRUE(Contains(r.err, "1 record sent again")) << r;

  // A loader whose "not blank" is a code, not an address: the code is no place in the block.
  chip.SetFaults({});
  chip.Settings().notBlankCode = 0xABCD;
  r = Run({"--port", "sim", "blank", "1"});
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "Block1 not Blank (the chip answered ABCD)")) << r;
}

TEST_F(CliTest, VerifyNamesTheFirstDifferenceAndBothValues) {
  Chip& chip = sim::SimulatedChip("sim");
  const FlashImage file = Decode(ReadAll(Sample()));
  chip.LoadFlash(file);
  const std::uint8_t wrong[] = {0x5A, 0x5A};
  chip.LoadFlash(wrong, 0x0101);
  const CliRun r = Run({"--port", "sim", "verify", Sample()});
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "Verify Flash Error at 0101H: chip 5A, file 61")) << r;
  chip.LoadFlash(file);
  const std::uint8_t top[] = {0x00};
  chip.LoadFlash(top, 0xFFFF);
  EXPECT_TRUE(Contains(Run({"--port", "sim", "verify", Sample(), "--whole"}).err,
                       "at FFFFH: chip 00, file FF"));
}

TEST_F(CliTest, VectorStatusByteAndRun) {
  Chip& chip = sim::SimulatedChip("sim");
  CliRun r = Run({"--port", "sim", "vector"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out, "boot vector FC, status byte FF\n");

  chip.SetBootVector(0x12);
  r = Run({"--port", "sim", "status00", "vector", "run"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(chip.StatusByte(), 0x00);
  EXPECT_EQ(chip.BootVector(), 0xFC);
  EXPECT_TRUE(Contains(r.out, "boot vector FC, status byte 00\n"));
  // Status byte 00: the reset of run really leaves the boot loader.
  EXPECT_EQ(chip.Mode(), sim::ChipMode::kUserProgram);
}

TEST_F(CliTest, SecurityBitsReadAndWrite) {
  Chip& chip = sim::SimulatedChip("sim");
  CliRun r = Run({"--port", "sim", "security", "1,3", "security"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(chip.SecurityBits(), 0x0A);
  EXPECT_TRUE(Contains(r.out, "security bits: 1 set, 2 clear, 3 set\n")) << r;

  // A set security bit makes the chip refuse programming: the run stops there.
  chip.ClearRecords();
  r = Run({"--port", "sim", "program", Sample(), "vector"});
  EXPECT_EQ(r.code, 3) << r;
  EXPECT_TRUE(Contains(r.err, "(3 bytes at 0000H) failed: the chip refuses: a security bit forbids writing (it answered R); only a full chip erase (erase chip) clears the security bits"))
      << r;
  EXPECT_FALSE(Contains(r.out, "boot vector"));
  EXPECT_EQ(std::count_if(chip.Records().begin(), chip.Records().end(),
                          [](const std::string& rec) { return rec.substr(7, 2) == "00"; }),
            1);

  r = Run({"--port", "sim", "erase", "chip", "security"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "security bits: 1 clear, 2 clear, 3 clear"));
}

TEST_F(CliTest, ALineThatDiesMidReadFailsTheRead) {
  std::vector<std::uint8_t> zeros(kFlashSize, 0x00);
  sim::SimulatedChip("sim").LoadFlash(zeros);
  ChipFaults faults;
  faults.lineDiesAfter = 5000;
  sim::SimulatedChip("sim").SetFaults(faults);
  const CliRun r = Run({"--port", "sim", "read", Path("out.hex")});
  EXPECT_EQ(r.code, 3) << r;
  EXPECT_TRUE(Contains(r.err, "read: reading ")) << r;
  EXPECT_FALSE(fs::exists(Path("out.hex")));
  EXPECT_FALSE(fs::exists(Path("out.hex.part")));
}

// The names in a directory the read writes into: what the read left there.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#ifndef _WIN32
// A pipe (as /dev/stdout may be) is written into, not replaced by a file; a link keeps pointing
// at the file, which gets the new contents.
TEST_F(CliTest, ReadWritesIntoPipesAndThroughLinks) {
  const std::vector<std::uint8_t> one = {0x5A};
  sim::SimulatedChip("sim").LoadFlash(one, 0x1234);

  const std::string pipe = Path("pipe.bin");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int readEnd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(readEnd, 0);
  ::fcntl(readEnd, F_SETPIPE_SZ, 1 << 18);  // the whole image fits without a reader
  CliRun r = Run({"--port", "sim", "--progress", "none", "read", pipe});
  std::vector<std::uint8_t> piped(2 * kFlashSize);
  const ssize_t got = ::read(readEnd, piped.data(), piped.size());
  ::close(readEnd);
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(fs::is_fifo(pipe));
  ASSERT_EQ(got, static_cast<ssize_t>(kFlashSize));
  EXPECT_EQ(piped[0x1234], 0x5A);

  File("real.hex", "old");
  fs::create_symlink("real.hex", Path("link.hex"));
  r = Run({"--port", "sim", "--progress", "none", "read", Path("link.hex")});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(fs::is_symlink(Path("link.hex")));
  EXPECT_EQ(Decode(ReadAll(Path("real.hex")))[0x1234], 0x5A);
}

// Another user may have made OUT.part, a link to a victim file or a directory: the read neither
// writes through it nor removes it, and leaves no file of its own behind.
TEST_F(CliTest, ReadMakesItsOwnFileAndTouchesNothingElse) {
  const std::string victim = File("victim", "precious");
  fs::create_symlink(victim, Path("out.hex.part"));
  fs::create_directory(Path("dir.hex.part"));
  const std::vector<std::uint8_t> one = {0x5A};
  sim::SimulatedChip("sim").LoadFlash(one, 0x1234);

  CliRun r = Run({"--port", "sim", "read", Path("out.hex")});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(Decode(ReadAll(Path("out.hex")))[0x1234], 0x5A);
  EXPECT_EQ(ReadAll(victim), std::vector<std::uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_TRUE(fs::is_symlink(Path("out.hex.part")));

  r = Run({"--port", "sim", "read", Path("dir.hex")});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(fs::is_directory(Path("dir.hex.part")));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"dir.hex", "dir.hex.part", "out.hex",
                                                   "out.hex.part", "victim"}));
}

// /dev/stdout and its kin name the program's own stream: written into, after what it holds, and
// not replaced by a new file.
TEST_F(CliTest, ReadIntoItsOwnDescriptorAppends) {
  const std::string file = File("stream.hex", "before\n");
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  const CliRun r =
      Run({"--port", "sim", "--progress", "none", "read", "/dev/fd/" + std::to_string(fd)});
  ::close(fd);
  ASSERT_EQ(r.code, 0) << r;
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::vector<std::uint8_t> text = ReadAll(file);
  ASSERT_GT(text.size(), 7u);
  EXPECT_EQ(std::string(text.begin(), text.begin() + 7), "before\n");
  FlashImage erased;
  erased.fill(0xFF);
  EXPECT_EQ(Decode({text.begin() + 7, text.end()}), erased);
}

// A file that cannot be written says why, keeps what it held, and leaves no half file.
TEST_F(CliTest, AWriteThatFailsSaysWhyAndKeepsTheOldFile) {
  CliRun r = Run({"--port", "sim", "--progress", "none", "read", "/dev/full"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "read: cannot write /dev/full: No space left on device")) << r;

  // A file size limit stands in for a full disk: the write fails part way.
  const std::string old = File("old.hex", "old contents");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  r = Run({"--port", "sim", "--progress", "none", "read", old});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "read: cannot write " + old + ": File too large")) << r;
  EXPECT_FALSE(Contains(r.out, "Read Flash OK")) << r;
  EXPECT_EQ(ReadAll(old).size(), std::string("old contents").size());
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"old.hex"});
}

// Results that cannot reach standard output (a full disk, a closed descriptor) fail the run, or a
// script reads an empty answer under an exit status of success; a worse status stays.
TEST_F(CliTest, ResultsThatStandardOutputDoesNotTakeFailTheRun) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string said;
  } cases[] = {
      {{"--port", "sim", "vector"},
       1,
       "tarvisp-cli: cannot write the results to standard output\n"},
      {{"--port", "sim", "--progress", "json", "vector"},
       1,
       "{\"event\":\"error\",\"text\":\"cannot write the results to standard output\"}\n"},
      // The chip is blank: the verify's mismatch is the worse status.
      {{"--port", "sim", "vector", "verify", File("one.hex", ":0100000012ED\n:00000001FF\n")},
       4,
       "tarvisp-cli: cannot write the results to standard output\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    sim::ForgetSimulatedChips();
    std::ostream broken(nullptr);  // takes nothing: every write fails
    std::ostringstream err;
    EXPECT_EQ(RunCli(c.args, broken, err, {}), c.code) << err.str();
    EXPECT_TRUE(err.str().ends_with(c.said)) << err.str();
  }
}

// In a directory that everyone may write into, a link another user made is not followed: the
// read is refused before anything is sent.
TEST_F(CliTest, ReadFollowsNoLinkAnotherUserMadeInASharedDirectory) {
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const std::string victim = File("victim", "precious");
  const std::string planted = (shared / "dump.hex").string();
  fs::create_symlink(victim, planted);
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == kNobody || ::lchown(planted.c_str(), kNobody, kNobody) != 0) {
    GTEST_SKIP() << "needs to make a link owned by another user";
  }
  const CliRun r = Run({"--port", "sim", "read", planted});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "belongs to another user in a directory everyone may write into"))
      << r;
  EXPECT_TRUE(sim::SimulatedChip("sim").Records().empty());
  EXPECT_EQ(ReadAll(victim).size(), 8u);
}

#else
// A file is replaced whole or not at all: a read-only one keeps what it held, and no other file is
// left beside it.
TEST_F(CliTest, ReadReplacesTheFileWholeOrNotAtAll) {
  const std::vector<std::uint8_t> one = {0x5A};
  sim::SimulatedChip("sim").LoadFlash(one, 0x1234);
  const std::string out = File("out.hex", "old");
  CliRun r = Run({"--port", "sim", "--progress", "none", "read", out});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(Decode(ReadAll(out))[0x1234], 0x5A);

  File("locked.hex", "old contents");
  fs::permissions(Path("locked.hex"), fs::perms::owner_write, fs::perm_options::remove);
  r = Run({"--port", "sim", "--progress", "none", "read", Path("locked.hex")});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "read: cannot write " + Path("locked.hex") + ": ")) << r;
  EXPECT_EQ(ReadAll(Path("locked.hex")).size(), std::string("old contents").size());
  fs::permissions(Path("locked.hex"), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"locked.hex", "out.hex"}));
}
#endif

// Every board's file is checked before any board reads.
TEST_F(CliTest, GangReadChecksEveryBoardsFileFirst) {
  fs::create_directory(Path("gg-2.hex"));
  const CliRun r = Run({"-p", "sim:1", "-p", "sim:2", "read", Path("gg.hex")});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "read: " + Path("gg-2.hex") + " is a directory")) << r;
  EXPECT_TRUE(sim::SimulatedChip("sim:1").Records().empty());
  EXPECT_FALSE(fs::exists(Path("gg-1.hex")));
}

#ifndef _WIN32
// Several boards write OUT-1, OUT-2 ... beside OUT: never beside a device, a pipe, a directory or
// standard output, and nothing is made or connected before that is said.
TEST_F(CliTest, GangReadNeedsAFileForOut) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));
  fs::create_symlink("/dev/null", Path("null.hex"));
  const std::vector<std::string> before = Names(dir_);
  const struct {
    std::string out;
    std::string kind;
  } cases[] = {
      {Path("null.hex"), "is a device"}, {"/dev/null", "is a device"},
      {Path("fifo"), "is a pipe"},       {Path("folder"), "is a directory"},
      {"-", "is standard output"},       {"/dev/stdout", "is standard output"},
  };
  for (const auto& c : cases) {
    const CliRun r = Run({"-p", "sim:1", "-p", "sim:2", "read", c.out});
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(Contains(r.err, "read: " + c.out + " " + c.kind +
                                    ": with several ports, OUT must "
                                    "be a regular file or a new name"))
        << r;
    EXPECT_FALSE(sim::SimulatedChip("sim:1").Attached());
    EXPECT_TRUE(sim::SimulatedChip("sim:1").Records().empty()) << r;
    EXPECT_EQ(Names(dir_), before) << c.out;
  }
  EXPECT_FALSE(fs::exists("/dev/null-1"));
  // A file, or a name not taken yet, is what a gang read writes beside.
  File("taken.hex", "old");
  for (const std::string& out : {Path("taken.hex"), Path("new.hex")}) {
    ASSERT_EQ(Run({"-p", "sim:1", "-p", "sim:2", "read", out}).code, 0) << out;
  }
  EXPECT_TRUE(fs::is_regular_file(Path("new-2.hex")));
  EXPECT_TRUE(fs::is_regular_file(Path("taken-1.hex")));
}

// Standard output given as OUT by any of its names carries the image and nothing else: the
// results go to standard error with the rest, so that the file the shell wrote verifies.
TEST_F(CliTest, ReadToStandardOutputCarriesTheImageAlone) {
  for (const std::string out : {"-", "/dev/stdout", "/dev/fd/1"}) {
    sim::ForgetSimulatedChips();
    const std::string captured = Path("captured.hex");
    const CliRun r = RunWithStdoutTo(
        captured, {"--port", "sim", "--progress", "plain", "program", Sample(), "read", out});
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, "") << out;
    EXPECT_TRUE(Contains(r.err, "read: Read Flash OK (64 KB written to " + out)) << r;
    EXPECT_TRUE(Contains(r.err, "program: Program Flash OK")) << r;
    EXPECT_FALSE(fs::exists(Path("-")));
    sim::ForgetSimulatedChips();
    const CliRun verify = Run({"--port", "sim", "program", captured, "verify", captured});
    EXPECT_EQ(verify.code, 0) << out << "\n" << verify;
    EXPECT_EQ(Decode(ReadAll(captured)), Decode(ReadAll(Sample())));
  }
}

// A pipe nobody reads is found before the chip is read: open() would block for good after it.
TEST_F(CliTest, APipeNobodyReadsIsRefusedBeforeReading) {
  const std::string pipe = Path("f.hex");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const CliRun r = Run({"--port", "sim", "read", pipe});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "tarvisp-cli: read: nobody is reading the pipe " + pipe + "\n")) << r;
  EXPECT_FALSE(sim::SimulatedChip("sim").Attached());
  EXPECT_TRUE(sim::SimulatedChip("sim").Records().empty());
}

// A reader that leaves the pipe early ends the run with a word, not silently by SIGPIPE (which
// would end this test too).
TEST_F(CliTest, APipeWhoseReaderLeavesEarlyIsAnError) {
  const std::string pipe = Path("f.hex");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Open before the run, which would otherwise find nobody reading; then one byte, and gone.
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::thread reader([fd] {
    // Until a writer comes a read finds nothing (0 or EAGAIN); a run that never writes ends it
    // at the bound.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char first = 0;
    while (::read(fd, &first, 1) != 1 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
  });
  const CliRun r = Run({"--port", "sim", "read", pipe});
  reader.join();
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Contains(r.err, "cannot write " + pipe + ": its reader went before the end")) << r;
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the write's SIGPIPE was taken back";
}

// A file name holding a newline or an escape sequence cannot split a line or reach the terminal:
// plain output escapes it; JSON carries it as it is, and every line on both streams is JSON.
TEST_F(CliTest, NamesInMessagesAreEscapedAndJsonIsJsonThroughout) {
  const std::string odd =
      "odd\n\x1b[2J\x9b"
      "1m.hex";
  const std::string shown = "odd\\n\\x1B[2J\\x9B1m.hex";
  fs::copy_file(Sample(), Path(odd));
  File("bad.hex", ":0300300002337A1F\n:00000001FF\n");
  const std::string badOdd = Path("bad\x1b]0;t\a.hex");
  fs::copy_file(Path("bad.hex"), badOdd);
  CliRun r = Run({"--port", "sim", "program", Path(odd), "read", Path("out\r.hex")});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "Program Flash OK (68 bytes from " + Path(shown) + ")")) << r;
  EXPECT_TRUE(Contains(r.out, "bytes " + Path(shown) + " sets match:")) << r;
  EXPECT_TRUE(Contains(r.out, "written to " + Path("out\\r.hex") + ",")) << r;
  for (const std::string& stream : {r.out, r.err}) {
    EXPECT_EQ(stream.find_first_of("\x1b\r\x9b"), std::string::npos) << stream;
  }
  // A result line each, and the checksums of each.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r;

  // Refused files, before any board: missing, undecodable, unwritable.
  const struct {
    std::vector<std::string> tail;
    std::string plain;
    std::string raw;  // the name as JSON carries it
  } refused[] = {
      {{"program", Path("no\x1b[31m.hex")},
       "cannot read " + Path("no\\x1B[31m.hex") + ": ",
       Path("no\x1b[31m.hex")},
      {{"verify", badOdd}, Path("bad\\x1B]0;t\\x07.hex") + ": line 1", badOdd},
      {{"read", Path("no\ndir/x.hex")}, "cannot write into " + Path("no\\ndir"), Path("no\ndir")},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"--port", "sim"};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    r = Run(args);
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(Contains(r.err, c.plain)) << c.plain << "\n" << r;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r;

    args.insert(args.begin(), {"--progress", "json"});
    r = Run(args);
    EXPECT_EQ(r.code, 1) << r;
    const nlohmann::json line = nlohmann::json::parse(r.err);  // one object, or it throws
    EXPECT_EQ(line["event"], "error") << r;
    EXPECT_TRUE(Contains(line["text"].get<std::string>(), c.raw)) << r;
  }
  // JSON also for a refused command line, and for the results on stdout.
  r = Run({"--progress", "json", "--port", "sim", "vector", "--bogus"});
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_EQ(nlohmann::json::parse(r.err)["text"], "unknown option --bogus") << r;
  r = Run({"--port", "sim", "--progress", "json", "vector", "security", "read", Path("j.hex")});
  ASSERT_EQ(r.code, 0) << r;
  for (const std::string& stream : {r.out, r.err}) {
    std::istringstream lines(stream);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_NO_THROW(nlohmann::json::parse(line)) << line;
    }
    EXPECT_GE(count, 3);
  }

  // What a read writes to standard output stays the image; the messages go to stderr as JSON.
  sim::ForgetSimulatedChips();
  const std::string captured = Path("json.hex");
  r = RunWithStdoutTo(captured, {"--port", "sim", "--progress", "json", "read", "-"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out, "");
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NO_THROW(nlohmann::json::parse(line)) << line;
  FlashImage erased;
  erased.fill(0xFF);
  EXPECT_EQ(Decode(ReadAll(captured)), erased);
}

// One board named twice, however spelt, is said before any board starts, not found "in use" by
// this very program once the first board has it open, nor turned away as busy by its server (no
// server listens here: nothing connects).
TEST_F(CliTest, OneBoardNamedTwiceIsAUsageError) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string pts = ::ptsname(master);
  const std::string number = pts.substr(pts.rfind('/') + 1);
  fs::create_symlink(pts, Path("board"));
  const std::pair<std::string, std::string> spellings[] = {
      {pts, "/dev/pts/../pts/" + number},
      {pts, "/dev/pts//" + number},
      {pts, Path("board")},
      {"socket://127.0.0.1:20544", "socket://localhost:20544"},
      {"socket://127.0.0.1:20544", "socket://127.0.0.1:020544"},
      {"rfc2217://[::1]:20544", "socket://LOCALHOST:20544"},
  };
  for (const auto& [one, other] : spellings) {
    const CliRun r = Run({"--port", one, "--port", other, "--port", "sim", "vector"});
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(Contains(r.err, "--port " + one + " and --port " + other +
                                    " are one device: the same board named twice"))
        << r;
    EXPECT_FALSE(Contains(r.err, "in use")) << r;
    EXPECT_FALSE(Contains(r.err, "connecting")) << r;
    EXPECT_FALSE(sim::SimulatedChip("sim").Attached());
  }
  ::close(master);
}
#endif

TEST_F(CliTest, ConnectFailureListsTheFourCausesAfterEveryRetry) {
  ChipFaults faults;
  faults.silent = true;
  sim::SimulatedChip("sim").SetFaults(faults);
  const CliRun r = Run({"--port", "sim", "--retries", "2", "vector"});
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_TRUE(Contains(r.err, "(attempt 3 of 3)")) << r;
  for (const char* cause : {"1. the port is the one", "2. the board is supplied with 9 to 12 V DC",
                            "3. pins EA and P2.7 are at logic 1", "4. no other RS232"}) {
    EXPECT_TRUE(Contains(r.err, cause)) << cause;
  }
  // Word for word, each cause on a line of its own.
  EXPECT_TRUE(Contains(r.err,
                       "Check that:\n"
                       "  1. the port is the one the programming cable is connected to;\n"
                       "  2. the board is supplied with 9 to 12 V DC;\n"
                       "  3. pins EA and P2.7 are at logic 1;\n"
                       "  4. no other RS232 or RS422/485 cable is left connected to the board."))
      << r;
  EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, APortThatCannotBeOpenedIsAConnectFailure) {
  const CliRun r = Run({"--port", Path("no-such-tty"), "vector"});
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_TRUE(Contains(r.err, "cannot open " + Path("no-such-tty") + ": no such device")) << r;
  EXPECT_EQ(Run({"--port", Path("no-such-tty"), "run"}).code, 2);
}

TEST_F(CliTest, ACableWiredOtherwiseNeedsItsOption) {
  // The simulated cable is the usual one. With status byte 00 only RTS high at the release of
  // RESET starts the boot loader, which swapped or inverted lines never do.
  sim::SimulatedChip("sim").SetStatusByte(0x00);
  const CliRun r = Run({"--port", "sim", "--swap-lines", "vector"});
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_EQ(Run({"--port", "sim", "--invert-dtr", "--invert-rts", "vector"}).code, 2);
  EXPECT_EQ(Run({"--port", "sim", "vector"}).code, 0);
}

TEST_F(CliTest, CrystalAndBaudRateReachTheChip) {
  Chip& chip = sim::SimulatedChip("sim");
  ASSERT_EQ(Run({"--port", "sim", "--xtal", "11.0592", "--baud", "115200", "vector"}).code, 0);
  EXPECT_EQ(chip.CrystalMhz(), 11);
  EXPECT_EQ(chip.SyncedBaud(), 115200u);
}

TEST_F(CliTest, NoVerifyAndRunAfterProgram) {
  Chip& chip = sim::SimulatedChip("sim");
  chip.SetStatusByte(0x00);
  chip.ClearRecords();
  const CliRun r = Run({"--port", "sim", "program", Sample(), "--no-verify", "--run"});
  ASSERT_EQ(r.code, 0) << r;
  for (const std::string& rec : chip.Records()) EXPECT_NE(rec.substr(7, 2), "04") << rec;
  EXPECT_FALSE(Contains(r.out, "verify:"));
  EXPECT_EQ(chip.Mode(), sim::ChipMode::kUserProgram);
}

// Nothing reaches a chip when a file or an argument is bad.
TEST_F(CliTest, BadInputEndsWithExitOneAndTouchesNoChip) {
  const std::string longRecord =
      WriteHex(std::vector<std::uint8_t>(200, 0x11), 0, 200).substr(0, 2 * 200 + 11);
  std::string huge(kLargeHexTextLimit + 10, '\n');
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"program", Path("missing.hex")}, "no such file"},
      {{"program", dir_.string()}, "not a regular file"},
#ifndef _WIN32  // NUL reads as a missing file on Windows
      {{"verify", "/dev/zero"}, "not a regular file"},
#endif
      {{"verify", File("bad.hex", ":0300300002337A1F\n:00000001FF\n")},
       "line 1, column 1: Check sum error"},
      {{"program", File("cut.hex", ":0300300002337A1E\n:03004000")},
       "line 2, column 1: File not intel hex format"},
      {{"program", File("noend.hex", ":0300300002337A1E\n")}, "File not intel hex format"},
      {{"program", File("binary.hex", std::string("\x7F"
                                                  "ELF\x01\x02\x00\x00",
                                                  8) +
                                          std::string(400, '\x01'))},
       "File not intel hex format"},
      {{"program", File("huge.hex", huge)}, "File too large: more than 1966106 bytes"},
      {{"program", File("long.hex", longRecord + "\n:00000001FF\n")},
       "a record of 200 data bytes is longer than the boot loader takes (120)"},
      {{"read", Path("no-dir/out.hex")}, "cannot write into"},
      {{"read", dir_.string()}, "is a directory"},
      {{"--baud", "12345", "vector"}, "--baud"},
#ifdef _WIN32  // in the system's words
      {{"read", Path(std::string(300, 'n') + ".hex")}, "nnn.hex: "},
#else
      {{"read", Path(std::string(300, 'n') + ".hex")}, ".hex: File name too long"},
#endif
      {{"--xtal", "256", "vector"}, "--xtal: '256'"},
      {{"--xtal", "0.9", "vector"}, "--xtal: '0.9'"},
      {{"--xtal", "-3", "vector"}, "--xtal: '-3'"},
      {{"--xtal", "1e5", "vector"}, "--xtal: '1e5'"},
  };
  for (const auto& [tail, message] : cases) {
    std::vector<std::string> args = {"--port", "sim"};
    args.insert(args.end(), tail.begin(), tail.end());
    const CliRun r = Run(args);
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(Contains(r.err, message)) << message << "\n" << r;
    EXPECT_FALSE(sim::SimulatedChip("sim").Attached());
    EXPECT_TRUE(sim::SimulatedChip("sim").Records().empty()) << r;
  }
}

// One verdict for program and verify: a file that programming could not leave in the chip as
// its image is refused by both, at its line, before any board is touched.
TEST_F(CliTest, ProgramAndVerifyRefuseAFileAlike) {
  const struct {
    const char* name;
    std::string text;  // data bytes all FF where they fit, so that a blank chip would verify
    const char* refusal;
  } files[] = {
      {"long.hex", WriteHex(std::vector<std::uint8_t>(200, 0xFF), 0, 200),
       "long.hex: line 1: a record of 200 data bytes is longer than the boot loader takes (120); "
       "write the file with shorter records"},
      {"top.hex",
       ":20FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11\n"
       ":00000001FF\n",
       "top.hex: line 1: a record of 32 data bytes at FFF0H runs past FFFFH, the top of the flash"},
      {"overlap.hex", ":0300300002337A1E\r\n:01004000556A\r\n:0100320011BC\r\n:00000001FF\r\n",
       "overlap.hex: line 3 overlaps line 1 at address 0032H with different data"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = File(f.name, f.text);
    for (const char* command : {"verify", "program"}) {
      SCOPED_TRACE(command);
      const CliRun r = Run({"--port", "sim", command, path});
      EXPECT_EQ(r.code, 1) << r;
      EXPECT_TRUE(Contains(r.err, f.refusal)) << r;
      EXPECT_FALSE(Contains(r.out + r.err, "Verify Flash OK")) << r;
      EXPECT_FALSE(sim::SimulatedChip("sim").Attached());
      EXPECT_TRUE(sim::SimulatedChip("sim").Records().empty()) << r;
    }
  }

  // The same bytes written twice are one image: programmed and verified.
  const std::string twice =
      File("twice.hex", ":0300300002337A1E\n:01003100339B\n:0300300002337A1E\n:00000001FF\n");
  const CliRun r = Run({"--port", "sim", "program", twice});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(sim::SimulatedChip("sim").Flash()[0x31], 0x33);
}

// No described buffer binds tarvisp-cli: a whole image loads in any common record size.
TEST_F(CliTest, AWholeImageInShortRecordsIsNotTooLarge) {
  std::vector<std::uint8_t> image(kFlashSize);
  for (std::size_t a = 0; a < image.size(); ++a) image[a] = static_cast<std::uint8_t>(a * 3 + 7);
  const auto crlf = [](const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  const std::string eight = crlf(WriteHex(image, 0, 8));
  const std::string one = crlf(WriteHex(image, 0, 1));
  ASSERT_EQ(eight.size(), 237581u);
  ASSERT_EQ(one.size(), kSparsestFullImageText);

  const std::string eightPath = File("eight.hex", eight);
  CliRun r = Run({"--port", "sim", "program", eightPath});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.err + r.out, "Verify Flash OK")) << r;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), sim::SimulatedChip("sim").Flash().begin()));
  r = Run({"--port", "sim", "verify", File("one.hex", one)});
  EXPECT_EQ(r.code, 0) << r;
}

TEST_F(CliTest, HelpAndVersion) {
  CliRun r = Run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Contains(r.out, "Usage: tarvisp-cli"));
  EXPECT_TRUE(Contains(r.out, "Exit status:"));
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
  r = Run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Contains(r.out, "tarvisp-cli "));
  EXPECT_TRUE(Contains(r.out, "GPL-3.0-or-later"));
  r = Run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "Try 'tarvisp-cli --help'"));
}

TEST_F(CliTest, GangProgramsEveryBoardAndReportsTheWorst) {
  ChipFaults faults;
  faults.silent = true;
  sim::SimulatedChip("sim:2").SetFaults(faults);
  const CliRun r = Run({"--port", "sim:1", "--port", "sim:2", "--port", "sim:3", "program",
                        Sample(), "read", Path("out.hex")});
  EXPECT_EQ(r.code, 2) << r;
  const FlashImage file = Decode(ReadAll(Sample()));
  EXPECT_TRUE(SameFlash(sim::SimulatedChip("sim:1"), file));
  EXPECT_TRUE(SameFlash(sim::SimulatedChip("sim:3"), file));
  EXPECT_TRUE(std::all_of(sim::SimulatedChip("sim:2").Flash().begin(),
                          sim::SimulatedChip("sim:2").Flash().end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(Contains(r.out, "[1 sim:1] program: Program Flash OK"));
  EXPECT_TRUE(Contains(r.out, "[3 sim:3] verify: Verify Flash OK."));
  EXPECT_TRUE(Contains(r.err, "tarvisp-cli: [2 sim:2] Connect Fail"));
  EXPECT_TRUE(Contains(r.out, "board 1 sim:1: ok\n"));
  EXPECT_TRUE(Contains(r.out, "board 2 sim:2: Connect Fail"));
  EXPECT_TRUE(Contains(r.out, "board 3 sim:3: ok\n"));
  EXPECT_EQ(Decode(ReadAll(Path("out-1.hex"))), file);
  EXPECT_EQ(Decode(ReadAll(Path("out-3.hex"))), file);
  EXPECT_FALSE(fs::exists(Path("out-2.hex")));
}

TEST_F(CliTest, GangExitIsTheHighestOfTheBoards) {
  const FlashImage file = Decode(ReadAll(Sample()));
  sim::SimulatedChip("sim:a").LoadFlash(file);
  sim::SimulatedChip("sim:b").LoadFlash(file);
  const std::uint8_t wrong[] = {0x00};
  sim::SimulatedChip("sim:b").LoadFlash(wrong, 0x0101);
  // Security bit 2 keeps the flash from being read out.
  sim::SimulatedChip("sim:c").SetSecurityBits(0x04);
  const CliRun r =
      Run({"-p", "sim:a", "-p", "sim:b", "-p", "sim:c", "verify", Sample(), "status00"});
  // a: fine; b: verify mismatch (4); c: its flash dump stays empty (3).
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.out, "board 1 sim:a: ok"));
  EXPECT_TRUE(Contains(r.out, "board 2 sim:b: verify: Verify Flash Error at 0101H"));
  EXPECT_TRUE(Contains(r.out, "; 1 byte differs, probably not erased first (exit 4)")) << r;
  EXPECT_TRUE(Contains(r.out, "(exit 3)"));
}

// The trace line of the connect's 'U': after the reset's three steps of `stepMs` and the quiet
// line the fast way waits for before the sync.
std::string SyncTraced(std::uint32_t stepMs, unsigned baud) {
  const Micros at =
      3 * Micros{stepMs} * 1000 + Micros{ops::kQuietMs} * 1000 + 2 * CharacterMicros(baud);
  char line[48];
  std::snprintf(line, sizeof line, "trace %lld.%06lld -> U", static_cast<long long>(at / 1'000'000),
                static_cast<long long>(at % 1'000'000));
  return line;
}

TEST_F(CliTest, ProgressAsJsonAndTraceWithTimes) {
  std::ostringstream out, err;
  const std::vector<std::string> args = {"--port",  "sim",    "--progress", "json",
                                         "program", Sample(), "--no-verify"};
  ASSERT_EQ(RunCli(args, out, err, {}), 0) << err.str();
  std::istringstream lines(err.str());
  std::string line;
  std::vector<std::string> events;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
    events.push_back(line.substr(10, line.find('"', 10) - 10));
  }
  EXPECT_NE(std::find(events.begin(), events.end(), "begin"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "progress"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "end"), events.end());
  EXPECT_TRUE(Contains(err.str(), "\"done\":68,\"total\":68"));

  const CliRun t = Run({"--port", "sim", "--trace", "--progress", "none", "vector"});
  ASSERT_EQ(t.code, 0) << t;
  for (const char* part : {"DTR high", "RTS high", "DTR low", "RTS low", "-> U", "<- U",
                           "-> :0100000212EB", "-> :020000050702F0"}) {
    EXPECT_TRUE(Contains(t.err, part)) << part << "\n" << t;
  }
  // What was received, however the reads cut it.
  std::string received;
  std::istringstream traced(t.err);
  for (std::string traceLine; std::getline(traced, traceLine);) {
    if (const std::size_t at = traceLine.find(" <- "); at != std::string::npos) {
      received += traceLine.substr(at + 4);
    }
  }
  EXPECT_TRUE(Contains(received, ":020000050702F0FC.\\r\\n")) << t;
  // The short reset's three steps come before the 'U', and the trace says which reset answered.
  EXPECT_TRUE(Contains(t.err, SyncTraced(ops::kShortStepMs, 19200))) << t;
  EXPECT_TRUE(Contains(t.err, "trace 0.000000 reset with 50 ms steps (short)\n")) << t;
  EXPECT_TRUE(Contains(t.err, "reset with 50 ms steps (short): the boot loader answered")) << t;
}

#ifndef _WIN32  // names of bytes that are not UTF-8 exist on POSIX systems only
// A whole run of two boards, one failing, with file names in UTF-8 and one that is not: every
// line is one JSON object with the fields of its event, names as they are, a stray byte XX as the
// lone surrogate \udcXX.
TEST_F(CliTest, ProgressJsonLinesParseWithTheirFields) {
  const std::string utf8 = Path(
      "\xC3\xB1"
      "and\xC3\xBA.hex");  // ñandú.hex
  const std::string stray = Path("odd\xFF\xFE.hex");
  fs::copy_file(Sample(), utf8);
  fs::copy_file(Sample(), stray);
  ChipFaults faults;
  faults.silent = true;
  sim::SimulatedChip("sim:2").SetFaults(faults);
  std::ostringstream out, err;
  const std::vector<std::string> args = {"-p",   "sim:1",   "-p", "sim:2",  "--progress",
                                         "json", "program", utf8, "verify", stray};
  ASSERT_EQ(RunCli(args, out, err, {}), 2) << err.str();

  EXPECT_TRUE(Contains(err.str(), "/odd\\udcff\\udcfe.hex")) << err.str();
  std::map<std::string, std::vector<nlohmann::json>> events;
  std::istringstream lines(err.str());
  for (std::string line; std::getline(lines, line);) {
    // nlohmann takes no lone surrogate: here the stray bytes read as U+00FF and U+00FE.
    for (std::size_t at; (at = line.find("\\udc")) != std::string::npos;) {
      line.replace(at, 4, "\\u00");
    }
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(line)) << line;
    ASSERT_TRUE(j.is_object() && j["event"].is_string()) << line;
    ASSERT_TRUE(j["board"] == 1 || j["board"] == 2) << line;
    EXPECT_EQ(j["port"], j["board"] == 1 ? "sim:1" : "sim:2") << line;
    events[j["event"].get<std::string>()].push_back(j);
  }
  auto texts = [&](const std::string& event, int board) {
    std::string all;
    for (const auto& j : events[event]) {
      if (j["board"] == board) all += j["text"].get<std::string>() + "\n";
    }
    return all;
  };
  EXPECT_TRUE(Contains(texts("result", 1), "Program Flash OK (68 bytes from " + utf8 + ")"));
  EXPECT_TRUE(Contains(texts("result", 1), "Verify Flash OK. (the 68 bytes " + dir_.string() +
                                               "/odd\xC3\xBF\xC3\xBE.hex sets match"));
  EXPECT_TRUE(Contains(texts("error", 2), "Connect Fail: the boot loader on sim:2"));
  EXPECT_TRUE(Contains(texts("note", 1), "connecting to sim:1 at 19200 baud, crystal 18 MHz"));

  ASSERT_EQ(events["begin"].size(), 3u);  // program, its verify, verify
  EXPECT_EQ(events["begin"][0]["operation"], "program");
  EXPECT_EQ(events["begin"][0]["total"], 68);
  EXPECT_EQ(events["begin"][0]["unit"], "bytes");
  for (const auto& j : events["progress"]) {
    EXPECT_LE(j["done"].get<int>(), j["total"].get<int>()) << j;
    EXPECT_GE(j["seconds"].get<double>(), 0.0) << j;
  }
  ASSERT_EQ(events["end"].size(), 3u);
  EXPECT_EQ(events["end"][2]["operation"], "verify");
  EXPECT_EQ(events["end"][2]["ok"], true);
  EXPECT_EQ(events["end"][2]["done"], 68) << "the bytes the file sets, all compared";
  ASSERT_EQ(events["summary"].size(), 2u);
  EXPECT_EQ(events["summary"][0]["exit"], 0);
  EXPECT_EQ(events["summary"][0]["outcome"], "ok");
  EXPECT_EQ(events["summary"][1]["exit"], 2);
}
#endif

TEST_F(CliTest, BarOnATerminal) {
  std::ostringstream out, err;
  const std::vector<std::string> args = {"--port", "sim", "read", Path("x.bin")};
  ASSERT_EQ(RunCli(args, out, err, {.stderrIsTerminal = true}), 0);
  EXPECT_TRUE(Contains(err.str(), "\r\x1b[Kread     ["));
  EXPECT_TRUE(Contains(err.str(), "100%  64.0/64.0 KB"));
}

// --- Work in proportion to the firmware ---------------------------------------------------------

// The seconds of simulated time every board reports at its end ("done after 3.2 s ...").
std::vector<double> BoardTimes(const std::string& err) {
  std::vector<double> times;
  const std::regex pattern(R"((done|stopped) after ([0-9.]+) s of simulated time)");
  for (std::sregex_iterator it(err.begin(), err.end(), pattern), end; it != end; ++it) {
    times.push_back(std::stod((*it)[2].str()));
  }
  return times;
}

// The records of a kind the chip received: blank checks and dumps are type 04 requests.
std::size_t Requests(const Chip& chip, const std::string& subFunction) {
  return static_cast<std::size_t>(
      std::count_if(chip.Records().begin(), chip.Records().end(), [&](const std::string& rec) {
        return rec.size() == 21 && rec.substr(7, 2) == "04" && rec.substr(17, 2) == subFunction;
      }));
}

// Records of only FF are not sent; an empty data record is none of them, and bytes that a record
// repeats count once in the file's bytes.
TEST_F(CliTest, RecordsOfOnlyFFAreNotSent) {
  const char text[] =
      ":0400000012345678E8\n"
      ":10010000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n"
      ":02020000fffffe\n"
      ":0202100012FFDB\n"
      ":0202100012FFDB\n"
      ":00030000FD\n"
      ":00000001FF\n";
  Chip& chip = sim::SimulatedChip("sim");
  // The file's own records; re-cut ones leave out the same FF (RecordBytesRecutTheImage).
  const CliRun r = Run({"--port", "sim", "--record-bytes", "file", "program", File("ff.hex", text)});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "Program Flash OK (24 bytes from")) << r;
  EXPECT_TRUE(Contains(r.out, "2 records of only FF not sent")) << r;
  std::vector<std::string> data;
  for (const std::string& rec : chip.Records()) {
    if (rec.size() > 8 && (rec.substr(7, 2) == "00" || rec.substr(7, 2) == "01")) {
      data.push_back(rec);
    }
  }
  EXPECT_EQ(data, (std::vector<std::string>{":0400000012345678E8", ":0202100012FFDB",
                                            ":0202100012FFDB", ":00030000FD", ":00000001FF"}));
  EXPECT_EQ(chip.Flash()[0x0210], 0x12);
  std::string help = Run({"--help"}).out;
  // The help's words, whatever its lines' breaks.
  for (std::size_t at; (at = help.find("\n                      ")) != std::string::npos;)
    help.replace(at, 23, " ");
  EXPECT_TRUE(Contains(help, "Records whose data bytes are all FF are not sent"));
}

TEST_F(CliTest, ReadAndVerifyWorkInProportionToTheContent) {
  Chip& chip = sim::SimulatedChip("sim");
  const FlashImage file = Decode(ReadAll(Sample()));  // data in the first 1 KB window only
  chip.LoadFlash(file);
  const std::uint8_t high[] = {0x42};
  chip.LoadFlash(high, 0xC123);

  // read: a blank check for each of the 64 windows, two dumps for each of the two that hold data
  // (a reading stands once a second agrees).
  CliRun r = Run({"--port", "sim", "read", Path("out.bin")});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(Requests(chip, "01"), 64u);
  EXPECT_EQ(Requests(chip, "00"), 4u);
  EXPECT_TRUE(Contains(r.out, "2 of 64 windows hold data")) << r;
  const std::vector<std::uint8_t> back = ReadAll(Path("out.bin"));
  ASSERT_EQ(back.size(), kFlashSize);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), chip.Flash().begin()));
  // The whole read, connect included, is seconds, not the two minutes of 64 dumps.
  ASSERT_EQ(BoardTimes(r.err).size(), 1u);
  EXPECT_LT(BoardTimes(r.err)[0], 8.0) << r;

  // verify --whole: the file's window is dumped, the rest blank-checked in one record; the byte
  // outside the file is found there, with its value from its own window, and the windows each
  // side of it are blank-checked again, so that every difference is counted without a dump of
  // the blank ones.
  chip.ClearRecords();
  r = Run({"--port", "sim", "verify", Sample(), "--whole"});
  EXPECT_EQ(r.code, 4) << r;
  EXPECT_TRUE(Contains(r.err, "Verify Flash Error at C123H: chip 42, file FF")) << r;
  EXPECT_TRUE(Contains(r.err, "verify: 1 byte differs: C123H chip 42 file FF")) << r;
  EXPECT_EQ(Requests(chip, "01"), 3u);
  // The differing line is read once more: no checksum guards a dump line.
  EXPECT_EQ(Requests(chip, "00"), 3u);

  chip.LoadFlash(file);
  const std::uint8_t erased[] = {0xFF};
  chip.LoadFlash(erased, 0xC123);
  chip.ClearRecords();
  r = Run({"--port", "sim", "verify", Sample(), "--whole"});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "Verify Flash OK. (64 KB match")) << r;
  EXPECT_TRUE(Contains(r.out, "1 of 64 windows read back, the rest blank-checked")) << r;
  EXPECT_EQ(Requests(chip, "01"), 1u);
  EXPECT_EQ(Requests(chip, "00"), 1u);
}

// A blank check whose answer names a wrong address: verify reports only a difference it read
// back; when the named window holds no difference, every window of the run is read.
TEST_F(CliTest, VerifyReportsOnlyDifferencesItReadBack) {
  // What the chip sends before the blank check's answer "C123" CR LF: the connect's 'U' and the
  // crystal record's echo and answer, the dump of the file's window (echo, then 64 lines of
  // "AAAA=", 32 digits, CR LF) and the blank check's echo.
  constexpr std::uint64_t kAnswerAt = (1 + 13 + 3) + (21 + 64 * 39) + 21;
  struct Case {
    const char* name;
    std::uint64_t digit;  // the digit of the named address that is replaced on the line
    char with;
    int code;
    const char* message;
  } cases[] = {
      {"named address inside the right window", 3, '0', 4,
       "verify: Verify Flash Error at C123H: chip 42, file FF"},
      {"named address inside a blank window", 0, '8', 4,
       "verify: Verify Flash Error at C123H: chip 42, file FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ForgetSimulatedChips();
    Chip& chip = sim::SimulatedChip("sim");
    chip.LoadFlash(Decode(ReadAll(Sample())));
    const std::uint8_t high[] = {0x42};
    chip.LoadFlash(high, 0xC123);
    ChipFaults swap;
    swap.dropSent = kAnswerAt + c.digit;
    swap.extraAfter = kAnswerAt + c.digit - 1;
    swap.extra = static_cast<std::uint8_t>(c.with);
    chip.SetFaults(swap);
    const CliRun r = Run({"--port", "sim", "verify", Sample(), "--whole"});
    EXPECT_EQ(r.code, c.code) << r;
    EXPECT_TRUE(Contains(r.err, c.message)) << r;
  }
}

// Sent once: a chip that lost a character of a record (and waits for it), garbles its echo or
// stops inside a dump ends the run with exit 3 (the lost character a quarter second after the
// loader fell quiet, the dump one pause bound after), and nothing is reported verified.
TEST_F(CliTest, FaultsEndTheRunWithinTheSilenceBound) {
  // The connect takes three short modem-line steps, the quiet line, its two exchanges and 25 ms.
  constexpr double kConnect = (3 * ops::kShortStepMs + ops::kQuietMs) / 1000.0 + 0.03;
  const double pause = WaitPolicy::ReplyDriven().pauseMs / 1000.0;
  struct Case {
    const char* name;
    std::function<void(ChipFaults&)> fault;
    std::vector<std::string> command;
    const char* message;
    double bound;  // s after the connect: how long the fault takes to tell
  } cases[] = {
      // The connect sends 14 characters; the 20th reaching the chip is inside the first record.
      {"silent inside a record",
       [](ChipFaults& f) { f.dropReceived = 20; },
       {"--record-retries", "0", "program", Sample()},
       "program: the record on line 1",
       WaitPolicy::ReplyDriven().answerGapMs / 1000.0},
      {"garbage in the echo, sent once",
       [](ChipFaults& f) { f.extraAfter = 25; },
       {"--record-retries", "0", "program", Sample()},
       "the line garbled the reply",
       0.0},
      {"stops inside a dump",
       [](ChipFaults& f) { f.answerCut = 100; },
       {"verify", Sample()},
       "verify: reading 0000H-012FH failed: the answer stopped short",
       pause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ForgetSimulatedChips();
    Chip& chip = sim::SimulatedChip("sim");
    chip.LoadFlash(Decode(ReadAll(Sample())));
    ChipFaults faults;
    c.fault(faults);
    chip.SetFaults(faults);
    std::vector<std::string> args = {"--port", "sim"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const CliRun r = Run(args);
    EXPECT_EQ(r.code, 3) << r;
    EXPECT_TRUE(Contains(r.err, c.message)) << r;
    EXPECT_FALSE(Contains(r.out, "Verify Flash OK")) << r;
    ASSERT_EQ(BoardTimes(r.err).size(), 1u) << r;
    const double bound = c.bound;
    EXPECT_GE(BoardTimes(r.err)[0], kConnect + bound) << r;
    EXPECT_LE(BoardTimes(r.err)[0], kConnect + bound + 0.1) << r;
  }
}

// Every board has its own line, clock and thread: three boards take one board's time.
TEST_F(CliTest, GangBoardsTakeOneBoardsTime) {
  CliRun r = Run({"--port", "sim:one", "program", Sample()});
  ASSERT_EQ(r.code, 0) << r;
  ASSERT_EQ(BoardTimes(r.err).size(), 1u);
  const double single = BoardTimes(r.err)[0];
  r = Run({"-p", "sim:a", "-p", "sim:b", "-p", "sim:c", "program", Sample()});
  ASSERT_EQ(r.code, 0) << r;
  const std::vector<double> gang = BoardTimes(r.err);
  ASSERT_EQ(gang.size(), 3u) << r;
  for (const double t : gang) EXPECT_LE(t, 1.1 * single) << r;
}

TEST_F(CliTest, FastLinesAndShortResetSteps) {
  CliRun slow = Run({"--port", "sim", "--reset-ms", "800", "program", Sample()});
  ASSERT_EQ(slow.code, 0) << slow;
  sim::ForgetSimulatedChips();
  const CliRun fast = Run(
      {"--port", "sim", "--baud", "115200", "--reset-ms", "100", "--trace", "program", Sample()});
  ASSERT_EQ(fast.code, 0) << fast;
  EXPECT_EQ(sim::SimulatedChip("sim").SyncedBaud(), 115200u);
  EXPECT_TRUE(Contains(fast.err, SyncTraced(100, 115200))) << fast;
  ASSERT_EQ(BoardTimes(fast.err).size(), 1u);
  EXPECT_LT(BoardTimes(fast.err)[0] + 2.0, BoardTimes(slow.err)[0]);
  for (const char* bad : {"0", "10001", "x"}) {
    const CliRun r = Run({"--port", "sim", "--reset-ms", bad, "vector"});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_TRUE(Contains(r.err, "--reset-ms")) << r;
  }
}

// --- The connect's resets, and probe ----------------------------------------------------------

// Leaves the simulated chip `name` running its own program (status byte 00), as after a reset
// long enough for its reset circuit, released with the boot select low.
void RunningItsProgram(const std::string& name, Micros resetMinUs) {
  Chip& chip = sim::SimulatedChip(name);
  chip.Settings().resetMinUs = resetMinUs;
  chip.SetStatusByte(0x00);
  VirtualClock clock;
  std::unique_ptr<Line> line = sim::OpenSimulatedLine(name, clock);
  ASSERT_NE(line, nullptr);
  line->SetRts(false);
  line->SetDtr(true);
  clock.PauseMicros(resetMinUs + 1);
  line.reset();
  ASSERT_EQ(chip.Mode(), sim::ChipMode::kUserProgram);
}

// Which reset reached the board, in --trace; a pinned length is the only reset; every retry
// tries both.
TEST_F(CliTest, TraceTellsWhichResetReachedTheBoard) {
  const std::string shortAnswered = "reset with 50 ms steps (short): the boot loader answered";
  const std::string shortSilent =
      "reset with 50 ms steps (short): no answer to 'U' (no answer from the chip)";
  const std::string longAnswered = "reset with 800 ms steps (described): the boot loader answered";
  struct Case {
    const char* name;
    Micros resetMinUs;
    std::vector<std::string> options;
    int code;
    std::vector<std::string> resets;  // the trace's lines about resets, in order
  } cases[] = {
      {"fast board", 20'000, {}, 0, {"reset with 50 ms steps (short)", shortAnswered}},
      {"slow board",
       500'000,
       {},
       0,
       {"reset with 50 ms steps (short)", shortSilent, "reset with 800 ms steps (described)",
        longAnswered}},
      {"slow board, pinned short, one attempt",
       500'000,
       {"--reset-ms", "100", "--retries", "0"},
       2,
       {"reset with 100 ms steps (pinned by --reset-ms)",
        "reset with 100 ms steps (pinned by --reset-ms): no answer to 'U' (no answer from the "
        "chip)"}},
      {"slow board, pinned long",
       500'000,
       {"--reset-ms", "800"},
       0,
       {"reset with 800 ms steps (pinned by --reset-ms)",
        "reset with 800 ms steps (pinned by --reset-ms): the boot loader answered"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ForgetSimulatedChips();
    RunningItsProgram("sim", c.resetMinUs);
    std::vector<std::string> args = {"--port", "sim", "--trace", "--progress", "none"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("vector");
    const CliRun r = Run(args);
    EXPECT_EQ(r.code, c.code) << r;
    std::vector<std::string> resets;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (const std::size_t at = line.find(" reset with "); at != std::string::npos) {
        resets.push_back(line.substr(at + 1));
      }
    }
    EXPECT_EQ(resets, c.resets) << r;
  }

  // A silent board: each of three attempts tries both resets, the port opened again for each.
  sim::ForgetSimulatedChips();
  ChipFaults faults;
  faults.silent = true;
  sim::SimulatedChip("sim").SetFaults(faults);
  const CliRun r = Run({"--port", "sim", "--trace", "--retries", "2", "vector"});
  EXPECT_EQ(r.code, 2) << r;
  std::size_t shortTries = 0;
  std::size_t longTries = 0;
  for (std::size_t at = 0; (at = r.err.find("reset with ", at)) != std::string::npos; ++at) {
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    if (line.find(':') != std::string::npos) continue;  // its outcome
    shortTries += line == "reset with 50 ms steps (short)" ? 1 : 0;
    longTries += line == "reset with 800 ms steps (described)" ? 1 : 0;
  }
  EXPECT_EQ(shortTries, 3u) << r;
  EXPECT_EQ(longTries, 3u) << r;
}

// The simulated chips behind a cable of `wiring` ("wired", "wired:1", ...), or behind a line
// without modem lines ("bare") whose chip was put into its boot loader by hand.
class ProbeTest : public CliTest {
 protected:
  void TearDown() override {
    UnregisterLineFactory("wired");
    UnregisterLineFactory("bare");
    CliTest::TearDown();
  }
  static void WireBoards(const CableWiring& wiring) {
    RegisterLineFactory("wired", [wiring](const std::string& name, Clock& clock) {
      std::unique_ptr<Line> line = sim::OpenSimulatedLine(name, clock);
      return line ? WrapCable(std::move(line), wiring) : nullptr;
    });
  }
  static void BareBoards() {
    RegisterLineFactory("bare", [](const std::string& name, Clock& clock) {
      std::unique_ptr<Line> line = sim::OpenSimulatedLine(name, clock);
      if (!line) return std::unique_ptr<Line>();
      Chip& chip = sim::SimulatedChip(name);
      chip.Settings().resyncOnU = true;
      chip.StartBootLoader(clock.Now());
      return std::unique_ptr<Line>(std::make_unique<NoModemLines>(std::move(line)));
    });
  }
  // tarvisp-cli on `port` (a registered line, not "sim") on simulated time.
  static CliRun RunVirtual(const std::string& port, std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", port, "--progress", "plain"});
    const ParsedArguments parsed = ParseArguments(args);
    EXPECT_EQ(parsed.error, "");
    const Options& o = parsed.options;
    std::ostringstream out, err;
    Reporter reporter(out, err, ProgressMode::kPlain, o.ports);
    VirtualClock clock;
    Board board(1, port, {.swap = o.swapLines, .invertDtr = o.invertDtr, .invertRts = o.invertRts},
                o, reporter, clock, "");
    const int code = board.Run(o.steps, {});
    return {code, out.str(), err.str()};
  }
  // The options of each "reaches the board" line, in order.
  static std::vector<std::string> Reaching(const std::string& out) {
    std::vector<std::string> found;
    const std::string tag = "probe: reaches the board: ";
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(tag, 0) == 0) found.push_back(line.substr(tag.size()));
    }
    return found;
  }

 private:
  class NoModemLines final : public ForwardingLine {
   public:
    using ForwardingLine::ForwardingLine;
    bool SetDtr(bool) override { return false; }
    bool SetRts(bool) override { return false; }
  };
};

// Behind each cable, probe names the options that undo it. With status byte 00 the boot-select
// line proves itself, so the right wiring comes first; with FF the loader starts on every reset
// and the line is reported undetermined.
TEST_F(ProbeTest, FindsTheWiringOfEveryCable) {
  struct Case {
    CableWiring board;  // how the cable really is
    const char* options;
  } cases[] = {
      {{}, ""},
      {{.swap = true}, "--swap-lines "},
      {{.invertDtr = true}, "--invert-dtr "},
      {{.invertRts = true}, "--invert-rts "},
      {{.invertDtr = true, .invertRts = true}, "--invert-dtr --invert-rts "},
      // An inversion belongs to a pin: once swapped, the board's DTR input is on the port's RTS.
      {{.swap = true, .invertDtr = true}, "--swap-lines --invert-rts "},
      {{.swap = true, .invertRts = true}, "--swap-lines --invert-dtr "},
      {{.swap = true, .invertDtr = true, .invertRts = true},
       "--swap-lines --invert-dtr --invert-rts "},
  };
  for (const Case& c : cases) {
    for (const int status : {0x00, 0xFF}) {
      SCOPED_TRACE(std::string(c.options) + "status " + std::to_string(status));
      sim::ForgetSimulatedChips();
      WireBoards(c.board);
      sim::SimulatedChip("wired").SetStatusByte(static_cast<std::uint8_t>(status));
      const CliRun r = RunVirtual("wired", {"probe"});
      EXPECT_EQ(r.code, 0) << r;
      const std::vector<std::string> reaching = Reaching(r.out);
      const std::string expected = std::string(c.options) + "--reset-ms 50";
      if (status == 0x00) {
        ASSERT_FALSE(reaching.empty()) << r;
        EXPECT_EQ(reaching.front(), expected) << r;
      } else {
        EXPECT_NE(
            std::find(reaching.begin(), reaching.end(), expected + " (boot select undetermined)"),
            reaching.end())
            << r;
        for (const std::string& line : reaching) EXPECT_TRUE(Contains(line, "undetermined")) << r;
      }
      // The configured wiring is tried first, on short steps, then on the described ones.
      EXPECT_EQ(r.out.rfind("probe: usual wiring, 50 ms steps (short): ", 0), 0u) << r;
      EXPECT_TRUE(Contains(r.out, "probe: usual wiring, 800 ms steps (described): ")) << r;
      EXPECT_FALSE(sim::SimulatedChip("wired").Attached()) << "probe closes the port";
    }
  }
}

TEST_F(ProbeTest, ASlowBoardNeedsTheDescribedStepsAndAPinnedLengthIsTheOnlyOne) {
  WireBoards({.swap = true});
  RunningItsProgram("wired", 500'000);
  CliRun r = RunVirtual("wired", {"--swap-lines", "probe"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "probe: --swap-lines, 50 ms steps (short): no answer to 'U'\n")) << r;
  ASSERT_FALSE(Reaching(r.out).empty()) << r;
  EXPECT_EQ(Reaching(r.out).front(), "--swap-lines --reset-ms 800") << r;

  r = RunVirtual("wired", {"--swap-lines", "--reset-ms", "600", "probe"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_FALSE(Contains(r.out, "50 ms steps")) << r;
  EXPECT_FALSE(Contains(r.out, "800 ms steps")) << r;
  EXPECT_EQ(Reaching(r.out).front(), "--swap-lines --reset-ms 600") << r;
}

// Nothing answers: exit 2 and the Connect Fail checklist. On a line without modem lines, the
// board must be put into its boot loader by hand: one try without a reset.
TEST_F(ProbeTest, ASilentBoardAndALineWithoutModemLines) {
  WireBoards({});
  ChipFaults faults;
  faults.silent = true;
  sim::SimulatedChip("wired").SetFaults(faults);
  CliRun r = RunVirtual("wired", {"probe"});
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_TRUE(Reaching(r.out).empty()) << r;
  EXPECT_TRUE(Contains(
      r.err, std::string("answered none of the tries. Check that:\n") + ops::ConnectChecklist()))
      << r;
  // The same checklist as the connect's.
  sim::SimulatedChip("sim:silent").SetFaults(faults);
  EXPECT_TRUE(Contains(Run({"--port", "sim:silent", "vector"}).err,
                       std::string("Check that:\n") + ops::ConnectChecklist()));

  BareBoards();
  r = RunVirtual("bare", {"probe"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.out, "probe: bare has no modem lines")) << r;
  EXPECT_TRUE(Contains(r.out, "by hand or by the server")) << r;
  EXPECT_TRUE(Contains(r.out,
                       "probe: without a reset: the boot loader answered 'U' and the "
                       "crystal record\n"))
      << r;
  EXPECT_EQ(Reaching(r.out), std::vector<std::string>{"no options"}) << r;
  EXPECT_FALSE(Contains(r.out, "--swap-lines")) << "no wiring to tell apart";

  sim::SimulatedChip("bare").SetFaults(faults);
  r = RunVirtual("bare", {"probe"});
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_TRUE(Contains(r.out, "by hand or by the server")) << r;
  EXPECT_TRUE(Contains(r.err, ops::ConnectChecklist())) << r;
}

// Run has no answer to show that it worked: on a line without modem lines it fails, saying why.
TEST_F(ProbeTest, RunWithoutModemLinesSaysNoResetReachedTheBoard) {
  BareBoards();
  const CliRun r = RunVirtual("bare", {"run"});
  EXPECT_EQ(r.code, 3) << r;
  EXPECT_TRUE(Contains(r.err, "run: bare has no modem lines that can be set")) << r;
  EXPECT_TRUE(Contains(r.err, "into its program by hand or by the server")) << r;
  EXPECT_FALSE(Contains(r.out, "target reset into its program")) << r;
}

// A line that goes after `writes` writes, counted over every open of it: with `words`, as a server
// that closes the connection says so; without, as a device that vanishes says nothing.
class LineThatGoes final : public ForwardingLine {
 public:
  LineThatGoes(std::unique_ptr<Line> inner, std::shared_ptr<int> writes, std::string words)
      : ForwardingLine(std::move(inner)), writes_(std::move(writes)), words_(std::move(words)) {}
  bool Write(std::span<const std::uint8_t> bytes) override {
    if (--*writes_ < 0) return false;
    return ForwardingLine::Write(bytes);
  }
  std::size_t Take(std::span<std::uint8_t> buf) override {
    return Alive() ? ForwardingLine::Take(buf) : 0;
  }
  bool Alive() override { return *writes_ >= 0 && ForwardingLine::Alive(); }
  bool WhyLost(OpenError& why, std::string& detail) override {
    if (Alive() || words_.empty()) return false;
    why = OpenError::kClosedByServer;
    detail = words_ == "-" ? "" : words_;
    return true;
  }

 private:
  std::shared_ptr<int> writes_;
  std::string words_;
};

// A server that turns the connection away, a device that vanishes and a server that dies between
// tries are said as what they are, once, not as a silent board with the hardware checklist.
TEST_F(ProbeTest, ALineThatGoesIsSaidInItsWords) {
  const struct {
    const char* name;
    int writes;         // before it goes
    std::string words;  // "-": the server closed without a word; empty: a device says nothing
    std::string tries;  // the try lines, in order
    std::string error;
  } cases[] = {
      {"a busy server", 0, "\"Port already in use\"",
       "probe: usual wiring, 50 ms steps (short): the line went\n",
       "probe: cannot connect through going: the server closed the connection: \"Port already in "
       "use\"\n"},
      {"a device that vanishes", 11, "",
       "probe: usual wiring, 50 ms steps (short): the boot loader answered 'U' and the crystal "
       "record\nprobe: usual wiring, 800 ms steps (described): the line went\n",
       "probe: cannot connect through going: the port went away\n"},
      {"a server that dies", 5, "-",
       "probe: usual wiring, 50 ms steps (short): the boot loader answered 'U' and the crystal "
       "record\nprobe: round trip not measured: reading the boot vector failed (the server closed "
       "the connection)\n",
       "probe: cannot connect through going: the server closed the connection\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ForgetSimulatedChips();
    auto writes = std::make_shared<int>(c.writes);
    RegisterLineFactory("going", [&c, writes](const std::string& name, Clock& clock) {
      std::unique_ptr<Line> line = sim::OpenSimulatedLine(name, clock);
      if (!line) return std::unique_ptr<Line>();
      return std::unique_ptr<Line>(
          std::make_unique<LineThatGoes>(std::move(line), writes, c.words));
    });
    const CliRun r = RunVirtual("going", {"probe"});
    UnregisterLineFactory("going");
    EXPECT_EQ(r.code, 2) << r;
    EXPECT_EQ(r.out, c.tries) << r;
    EXPECT_TRUE(Contains(r.err, "tarvisp-cli: " + c.error)) << r;
    EXPECT_FALSE(Contains(r.err, "Check that")) << r;
    EXPECT_FALSE(sim::SimulatedChip("going").Attached()) << "probe closes the port";
  }
}

// probe ends within the time its help gives, for every step length and every kind of board:
// silent, resetting into its loader by the boot select or on every reset, or not reset at all.
TEST_F(ProbeTest, TakesNoLongerThanItsHelpSays) {
  class DeafLines final : public ForwardingLine {
   public:
    using ForwardingLine::ForwardingLine;
    bool SetDtr(bool) override { return true; }
    bool SetRts(bool) override { return true; }
  };
  const std::string help = Run({"--help"}).out;
  std::string flat;  // the help's words, one blank apart
  std::istringstream words(help);
  for (std::string word; words >> word;) flat += (flat.empty() ? "" : " ") + word;
  EXPECT_TRUE(Contains(flat, "Takes at most " + std::to_string(kProbeSearchSeconds) +
                                 " s, or with --reset-ms MS at most " +
                                 std::to_string(kProbeStepsAtMost) + " x MS + " +
                                 std::to_string(kProbePinnedSeconds) + " s, on a local port"))
      << help;
  double longestPinned = 0;
  for (const char* board : {"silent", "status 00", "status FF", "not reset"}) {
    for (const std::uint32_t ms : {0u, 1u, 800u, 10000u}) {
      SCOPED_TRACE(std::string(board) + ", --reset-ms " + std::to_string(ms));
      sim::ForgetSimulatedChips();
      RegisterLineFactory("deaf", [](const std::string& name, Clock& clock) {
        std::unique_ptr<Line> line = sim::OpenSimulatedLine(name, clock);
        if (!line) return std::unique_ptr<Line>();
        sim::SimulatedChip(name).StartBootLoader(clock.Now());
        return std::unique_ptr<Line>(std::make_unique<DeafLines>(std::move(line)));
      });
      WireBoards({});
      const std::string port = std::string(board) == "not reset" ? "deaf" : "wired";
      Chip& chip = sim::SimulatedChip(port);
      chip.Settings().resyncOnU = true;
      if (std::string(board) == "silent") {
        ChipFaults faults;
        faults.silent = true;
        chip.SetFaults(faults);
      }
      chip.SetStatusByte(std::string(board) == "status 00" ? 0x00 : 0xFF);
      std::vector<std::string> args = {"probe"};
      if (ms != 0) args.insert(args.begin(), {"--reset-ms", std::to_string(ms)});
      const CliRun r = RunVirtual(port, args);
      UnregisterLineFactory("deaf");
      std::smatch took;
      ASSERT_TRUE(std::regex_search(r.err, took, std::regex(R"(after ([0-9.]+) s)"))) << r;
      const double seconds = std::stod(took[1].str());
      const double bound = ms == 0 ? kProbeSearchSeconds
                                   : kProbeStepsAtMost * ms / 1000.0 + kProbePinnedSeconds;
      EXPECT_LE(seconds, bound) << r;
      if (ms == 10000) longestPinned = std::max(longestPinned, seconds);
    }
  }
  EXPECT_GE(longestPinned, 0.9 * (kProbeStepsAtMost * 10.0 + kProbePinnedSeconds))
      << "the bound is as long as a probe can take, not longer";
}

// Behind a USB adapter with a 16 ms latency timer, probe's round trip shows the timer, and what
// to do about it, unless the driver granted the 1 ms that tarvisp-cli asks for.
TEST_F(ProbeTest, RoundTripShowsASlowAdapterAndHowToLowerIt) {
  for (const bool grants : {false, true}) {
    SCOPED_TRACE(grants ? "granted" : "not granted");
    sim::ForgetSimulatedChips();
    WireBoards({});
    Chip& chip = sim::SimulatedChip("wired");
    chip.Settings().adapterLatencyUs = 16'000;
    chip.Settings().adapterGrantsLowLatency = grants;
    const CliRun r = RunVirtual("wired", {"--baud", "115200", "probe"});
    EXPECT_EQ(r.code, 0) << r;
    const std::string tag = "probe: round trip ";
    const std::size_t at = r.out.find(tag);
    ASSERT_NE(at, std::string::npos) << r;
    const double ms = std::stod(r.out.substr(at + tag.size()));
    EXPECT_TRUE(Contains(r.out, "(median of 9); the line's own time 0.5 ms")) << r;
    // The record's 15 characters take 1.3 ms; the timer began with the first one's echo.
    EXPECT_NEAR(ms, grants ? 1.0 : 14.9, 0.6) << r;
#ifdef _WIN32
    // Windows has no flag to ask for: the advice is the port's own setting.
    EXPECT_EQ(Contains(r.out, "Latency Timer (msec): 1"), !grants) << r;
#else
    // "wired" has no name under /dev: the sysfs line is an example, and says so.
    EXPECT_EQ(Contains(r.out, "For an FTDI adapter at /dev/ttyUSB0, to lower the timer"), !grants)
        << r;
    EXPECT_EQ(Contains(r.out, "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"), !grants) << r;
    EXPECT_EQ(Contains(r.out, "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""), !grants) << r;
    EXPECT_EQ(Contains(r.out,
                       "tarvisp-cli asked the driver for low latency (ASYNC_LOW_LATENCY): "
                       "accepted, but the flag reads back off"),
              !grants)
        << r;
    EXPECT_FALSE(Contains(r.out, "  setserial ")) << "the flag it sets was just ignored\n" << r;
#endif
  }
}

// The advice for a slow adapter holds only what can still help, after what the driver answered
// to low latency, and names the port's own sysfs entry where it has one.
TEST_F(ProbeTest, SlowAdapterAdviceFollowsThePortAndTheDriversAnswer) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has one way: the port's own setting";
#else
  using Answer = LowLatency::Answer;
  const std::string sysfs = "  echo 1 | sudo tee /sys/bus/usb-serial/devices/";
  const std::string setserial = "  setserial /dev/serial/by-id/x low_latency\n";
  const struct {
    const char* what;
    SystemPortInfo info;
    LowLatency asked;
    std::vector<std::string> says;
    std::vector<std::string> saysNot;
  } cases[] = {
      {"an FTDI adapter that ignored the flag",
       {"ttyUSB3", "ftdi_sio"},
       {Answer::kIgnored, ""},
       {"would get the same answer; ftdi_sio sets the timer through a file of its own",
        "until the adapter is unplugged:\n" + sysfs + "ttyUSB3/latency_timer\nFor good",
        "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""},
       {"setserial /dev", "For an FTDI adapter at"}},
      {"a pseudo-terminal that refused it",
       {"", ""},
       {Answer::kRefused, "Inappropriate ioctl for device"},
       {"low latency (ASYNC_LOW_LATENCY): refused (Inappropriate ioctl for device).",
        "For an FTDI adapter at /dev/ttyUSB0, to lower the timer to 1 ms until it is unplugged:\n" +
            sysfs + "ttyUSB0/latency_timer\n"},
       {"setserial /dev", "NAME"}},
      {"a flag granted, the answers slow still",
       {"ttyUSB3", "ftdi_sio"},
       {Answer::kGranted, ""},
       {"The flag is on, yet the answers still wait", sysfs + "ttyUSB3/latency_timer"},
       {"setserial /dev", "same answer"}},
      {"nothing asked",
       {"ttyUSB3", ""},
       {Answer::kNotAsked, ""},
       {sysfs + "ttyUSB3/latency_timer\n" + setserial},
       {"tarvisp-cli asked", "same answer", "The flag is on"}},
      {"a driver without a timer",
       {"ttyUSB3", "cp210x"},
       {Answer::kRefused, "Invalid argument"},
       {"Its driver, cp210x, has no latency timer to set"},
       {"/sys/bus", "setserial", "udev"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string advice = SlowAdapterAdvice("/dev/serial/by-id/x", c.info, c.asked);
    for (const std::string& part : c.says) {
      EXPECT_TRUE(Contains(advice, part)) << part << "\n" << advice;
    }
    for (const std::string& part : c.saysNot) {
      EXPECT_FALSE(Contains(advice, part)) << part << "\n" << advice;
    }
  }
#endif
}

#ifndef _WIN32
// Without s51 the simulated chip runs no program: run says so, so that a silent monitor is not
// blamed on the firmware.
TEST_F(CliTest, RunOnTheSimulatedChipWithoutS51SaysNoProgramRuns) {
  const char* before = std::getenv("TARVISP_S51");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TARVISP_S51", (dir_ / "no-such-s51").c_str(), 1);
  sim::ForgetSimulatedChips();
  const CliRun r = Run({"--port", "sim", "--xtal", "11", "program", Sample(), "status00", "run"});
  if (before != nullptr) {
    ::setenv("TARVISP_S51", saved.c_str(), 1);
  } else {
    ::unsetenv("TARVISP_S51");
  }
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Contains(r.err, "the simulated chip cannot run the program: s51 is not installed"))
      << r;
}
#endif

}  // namespace
}  // namespace tarvisp::cli
