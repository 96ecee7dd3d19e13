// SPDX-License-Identifier: GPL-3.0-or-later
// The station log's file and its lines.
#include "cli/station_log.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A last line without a line end still counts as one, a final line end adds no empty entry, and a
// file that cannot be opened gives an empty vector.
std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The bytes come back unchanged, line ends included, so a comparison also sees a missing or
// doubled one. A missing file and an empty one both give "".
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StationLogLineTest, SaysWhenWhereWhatAndHowItWent) {
  BoardRecord record;
  // Milliseconds since the Unix epoch. The last three digits, 123, must come back as the fraction
  // in 09:43:06.123Z.
  record.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798364586123));
  record.host = "line-3";
  record.board = 2;
  record.port = "/dev/ttyUSB1";
  record.usb = UsbIdentity{.vendorId = "0403",
                           .productId = "6001",
                           .serial = "A50285BI",
                           .manufacturer = "FTDI",
                           .product = "FT232R USB UART",
                           .usbPath = "1-1.2:1.0"};
  // The digest is only a value of the right length: the line repeats what the record holds, so no
  // fw.hex has to exist here.
  record.files = {{"fw.hex", std::string(64, 'a')}};
  record.serial = 1001;
  LoggedStep program;
  program.command = "program";
  program.operand = "fw.hex";
  program.result = "failed";
  program.exit = 4;
  program.results = {"program: Program Flash OK"};
  program.error = "Verify Flash Error at F000H";
  // Only the command is set, so this step shows what the defaults of a LoggedStep are logged as.
  LoggedStep run;
  run.command = "run";
  record.steps = {program, run};
  record.mismatch = LoggedMismatch{0xF000, 0xDE, 0xFF};
  record.seconds = 12.3456;
  record.exit = 4;
  const std::string text = StationLogLine(record);
  // Append ends each line itself, so a line end inside the text would split one record into two.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const Json line = Json::parse(text);
  EXPECT_EQ(line["time"], "2026-12-27T09:43:06.123Z");
  EXPECT_EQ(line["version"], TARVISP_VERSION);
  EXPECT_EQ(line["host"], "line-3");
  EXPECT_EQ(line["board"], 2);
  EXPECT_EQ(line["port"], "/dev/ttyUSB1");
  EXPECT_EQ(line["usb"]["vendor_id"], "0403");
  EXPECT_EQ(line["usb"]["serial"], "A50285BI");
  EXPECT_EQ(line["usb"]["usb_path"], "1-1.2:1.0");
  EXPECT_EQ(line["files"][0]["name"], "fw.hex");
  EXPECT_EQ(line["files"][0]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(line["serial"], 1001);
  EXPECT_EQ(line["commands"][0]["result"], "failed");
  EXPECT_EQ(line["commands"][0]["exit"], 4);
  EXPECT_EQ(line["commands"][0]["error"], "Verify Flash Error at F000H");
  EXPECT_EQ(line["commands"][0]["results"][0], "program: Program Flash OK");
  // The whole object is compared, so a step that did not run has no exit, error or results key.
  // ordered_json also compares the order of the keys.
  EXPECT_EQ(line["commands"][1], (Json{{"command", "run"}, {"result", "not run"}}));
  // Numbers go in and bare hex digits come out: 0xF000 becomes "F000", with neither 0x nor H.
  EXPECT_EQ(line["mismatch"], (Json{{"address", "F000"}, {"chip", "DE"}, {"file", "FF"}}));
  // Rounded to the millisecond: 12.3456 becomes 12.346.
  EXPECT_EQ(line["seconds"], 12.346);
  EXPECT_EQ(line["exit"], 4);
  EXPECT_FALSE(line.contains("simulated"));

  // What a board lacks is written as null and not left out. The keys must be there: operator[] on
  // a const Json may not be asked for a missing one.
  record.serial.reset();
  record.mismatch.reset();
  record.usb.reset();
  const Json plain = Json::parse(StationLogLine(record));
  EXPECT_TRUE(plain["usb"].is_null());
  EXPECT_TRUE(plain["serial"].is_null());
  EXPECT_TRUE(plain["mismatch"].is_null());
}

class StationLogTest : public ::testing::Test {
 protected:
  tarvisp::testing::TempDir temp_{"stationlog"};
  // Built from temp_, so it must stay declared after it. This only names the file; a test that
  // needs it to exist beforehand writes it itself.
  fs::path log_ = temp_ / "station.jsonl";
};

TEST_F(StationLogTest, AppendsAndNeverTruncates) {
  std::ofstream(log_, std::ios::binary) << "{\"old\":1}\n";
  {
    // The scope ends this StationLog before the file is opened again, so the second Open meets a
    // file with three lines already in it.
    StationLog log;
    ASSERT_EQ(log.Open(log_.string(), 2), "");
    EXPECT_EQ(log.Append("{\"a\":1}"), "");
    EXPECT_EQ(log.Append("{\"b\":2}"), "");
  }
  StationLog again;
  ASSERT_EQ(again.Open(log_.string(), 1), "");
  EXPECT_EQ(again.Append("{\"c\":3}"), "");
  EXPECT_EQ(Slurp(log_), "{\"old\":1}\n{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
}

#ifndef _WIN32
TEST_F(StationLogTest, WhatIsNoLogOfThisUserIsRefusedWithoutTouchingIt) {
  const fs::path missing = temp_ / "no-such-folder" / "log";
  const fs::path fifo = temp_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target = temp_ / "target";
  std::ofstream(target) << "keep\n";
  const fs::path link = temp_ / "link";
  fs::create_symlink(target, link);
  const fs::path folder = temp_ / "folder";
  fs::create_directory(folder);
  struct Case {
    fs::path path;
    const char* words;
  };
  // The words are looked for anywhere in the message, so the rest of its text may change freely.
  const Case cases[] = {
      {missing, "the folder"},      {fifo, "is a named pipe"},  // without waiting for a reader
      {link, "is a symbolic link"}, {folder, "is a directory"}, {"/dev/null", "is a device"},
  };
  for (const Case& c : cases) {
    StationLog log;
    const std::string why = log.Open(c.path.string(), 1);
    EXPECT_NE(why.find(c.words), std::string::npos) << c.path << ": " << why;
    EXPECT_FALSE(log.IsOpen());
  }
  // A missing folder is reported, not created.
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  EXPECT_EQ(Slurp(target), "keep\n");
}

TEST_F(StationLogTest, AnotherUsersFileIsRefused) {
  std::ofstream(log_) << "theirs\n";
  // The chown is tried only as root. Without it the file would still be this user's own, and there
  // would be nothing to refuse.
  if (::geteuid() != 0 || ::chown(log_.c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  ::chmod(log_.c_str(), 0666);
  StationLog log;
  // The mode lets everybody write, so the refusal has to come from the owner and not from the
  // permissions.
  const std::string why = log.Open(log_.string(), 1);
  EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
  EXPECT_EQ(Slurp(log_), "theirs\n");
}

// Lines of several processes, each longer than a pipe's atomic write, never run into each other.
TEST_F(StationLogTest, LinesOfProcessesAtOnceStayWhole) {
  constexpr int kProcesses = 4;
  constexpr int kLines = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Opened after the fork, so each process has an open file of its own, as separate runs
      // would.
      StationLog log;
      // _exit skips destructors and the test framework's own ending, which belong to the parent.
      // The code tells a failed Open (2) from a failed Append (3).
      if (!log.Open(log_.string(), 1).empty()) ::_exit(2);
      for (int i = 0; i < kLines; ++i) {
        // The padding goes through 1000, 4000, 7000 and 10000 characters, so short and long lines
        // meet.
        const Json line = {{"p", p}, {"i", i}, {"pad", std::string(1000 + 3000 * (i % 4), 'x')}};
        if (!log.Append(line.dump()).empty()) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> lines = Lines(log_);
  ASSERT_EQ(lines.size(), std::size_t{kProcesses * kLines});
  // The next i expected from each process. Processes may interleave freely, but the lines of one
  // must come in order; with the total of 240 this shows that none is lost or doubled.
  std::vector<int> next(kProcesses, 0);
  for (const std::string& text : lines) {
    const Json line = Json::parse(text);  // throws on a line two writes made
    const int p = line["p"];
    EXPECT_EQ(line["i"], next[static_cast<std::size_t>(p)]++);
  }
}

// What `body` returns in a child that has a 128 KB disk of its own at `folder` (a tmpfs in a mount
// namespace), after filling it with `filled` bytes; 77 when the system gives no such disk.
int OnASmallDisk(const fs::path& folder, std::size_t filled, const std::function<int()>& body) {
  fs::create_directory(folder);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Making every mount private keeps the new disk from spreading to the parent's namespace.
    // These calls need privileges, and a failure of any of them ends in 77.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tarvisp-test", folder.c_str(), "tmpfs", 0, "size=128k") != 0) {
      ::_exit(77);
    }
    {
      // The inner scope closes the filler, so its bytes are on the disk before the body runs.
      std::ofstream filler(folder / "filler", std::ios::binary);
      filler << std::string(filled, 'f');
    }
    // The body runs in the child, so only its exit code reaches the test: a failed EXPECT inside
    // it would go unnoticed by the parent. It must not return 77 itself.
    const int code = body();
    ::umount2(folder.c_str(), MNT_DETACH);
    ::_exit(code);
  }
  int status = 0;
  // A child ended by a signal gives -1, which no exit code can be.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A full disk refuses the log before any board is touched.
TEST_F(StationLogTest, AFullDiskIsRefusedAtTheOpen) {
  const fs::path small = temp_ / "small";
  // 100 of 128 KB are taken, so at most 28 KB are free. Open must call that full already, not wait
  // for the last byte.
  const int code = OnASmallDisk(small, 100 * 1024, [&] {
    StationLog log;
    const std::string why = log.Open((small / "log").string(), 1);
    return why.find("is full") != std::string::npos && !log.IsOpen() ? 0 : 1;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace for a small disk";
  EXPECT_EQ(code, 0);
}

// A disk that fills after the open takes a line in part: the part is taken back, so the next
// line cannot run into it, and the lines before stay.
TEST_F(StationLogTest, ALineTheDiskTakesInPartIsTakenBack) {
  const fs::path small = temp_ / "small";
  // With nothing filled in, the open and the short line succeed; only the 200 KB line is larger
  // than the whole disk.
  const int code = OnASmallDisk(small, 0, [&] {
    StationLog log;
    const fs::path path = small / "log";
    if (!log.Open(path.string(), 1).empty() || !log.Append("{\"old\":1}").empty()) return 2;
    const std::string why = log.Append(std::string(200 * 1024, 'x'));
    if (why.find("No space left") == std::string::npos) return 3;
    // Read inside the child, since the parent cannot see this disk. The codes 2, 3 and 4 tell
    // which step failed.
    return Slurp(path) == "{\"old\":1}\n" ? 0 : 4;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace for a small disk";
  EXPECT_EQ(code, 0);
}

// The file-size limit (ulimit -f) is never written past: that would end the program with
// SIGXFSZ, a part of the line left behind.
TEST_F(StationLogTest, TheFileSizeLimitRefusesTheLineUnwritten) {
  std::ofstream(log_, std::ios::binary) << "{\"old\":1}\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StationLog log;
    // Opened before the limit is set, because under so low a limit the open itself would be
    // refused, as the second half of this test shows.
    if (!log.Open(log_.string(), 1).empty()) ::_exit(2);
    // The file holds 10 bytes, so 10 more would fit under the limit of 20. The line of 100 must be
    // refused whole, not cut there.
    const rlimit limit{20, 20};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const std::string why = log.Append(std::string(100, 'x'));
    ::_exit(why.find("file-size limit") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A SIGXFSZ would show here, as a child that did not exit by itself.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(log_), "{\"old\":1}\n");
  // At the open, before any board.
  const pid_t opener = ::fork();
  ASSERT_GE(opener, 0);
  if (opener == 0) {
    // The 10 bytes in the file are far below this limit, yet Open must refuse: it asks for room
    // for lines to come. The limit is set in a child because it would otherwise stay on the test
    // program.
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    StationLog log;
    ::_exit(log.Open(log_.string(), 1).find("file-size limit") != std::string::npos ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(opener, &status, 0), opener);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

}  // namespace
}  // namespace tarvisp::cli
