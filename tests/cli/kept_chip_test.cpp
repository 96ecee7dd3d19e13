// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated chip as a user meets it from run to run: tarvisp-cli --port sim and tarvisp-sim
// --state as separate processes, sharing the chip's state file in this test program's own
// XDG_STATE_HOME (tests/support/fresh_state.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/sim_process.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Ran {
  int code = -1;
  std::string out, err;
};

std::ostream& operator<<(std::ostream& os, const Ran& r) {
  return os << "exit " << r.code << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
}

class KeptChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(home, nullptr);
    folder_ = fs::path(home) / "tarvisp";
    fs::remove_all(folder_);
  }

  // tarvisp-cli with `args`; a run that hangs is ended after 20 s (exit 124).
  Ran Cli(const std::string& args) {
    const fs::path out = fs::path(std::getenv("XDG_STATE_HOME")) / "out";
    const fs::path err = fs::path(std::getenv("XDG_STATE_HOME")) / "err";
    const std::string command = "timeout 20 " + std::string(TARVISP_CLI_EXE) +
                                " --progress none " + args + " > " + out.string() + " 2> " +
                                err.string();
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(out), ReadText(err)};
  }

  static std::string Sample() { return std::string(TARVISP_TEST_DATA) + "/sample.hex"; }
  fs::path State(const std::string& name = "1") const {
    return folder_ / ("sim-" + name + ".state");
  }

  fs::path folder_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Programmed in one run, there in the next, as on a board; erase chip starts afresh.
TEST_F(KeptChipTest, WhatOneRunProgramsTheNextRunFinds) {
  Ran r = Cli("--port sim --erase program " + Sample());
  ASSERT_EQ(r.code, 0) << r;
  r = Cli("--port sim verify " + Sample());
  EXPECT_EQ(r.code, 0) << r;
  r = Cli("--port sim:1 status00 security 1");  // "sim" is "sim:1"
  ASSERT_EQ(r.code, 0) << r;
  r = Cli("--port sim vector security");
  EXPECT_TRUE(Has(r.out, "status byte 00")) << r;
  EXPECT_TRUE(Has(r.out, "security bits: 1 set")) << r;

  struct stat st {};
  ASSERT_EQ(::stat(State().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "made for this user alone";
  // Another name is another chip, erased.
  EXPECT_EQ(Cli("--port sim:b verify " + Sample()).code, 4);

  r = Cli("--port sim erase chip");
  ASSERT_EQ(r.code, 0) << r;
  r = Cli("--port sim vector security");
  EXPECT_TRUE(Has(r.out, "boot vector FC, status byte FF")) << r;
  EXPECT_EQ(Cli("--port sim verify " + Sample()).code, 4);
  // Replaced whole each time: nothing beside the state and its lock; a chip only looked at is
  // never written.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"sim-1.state", "sim-1.state.lock", "sim-b.state.lock"}));
}

// tarvisp-sim --state serves the chip of --port sim; while it does, tarvisp-cli (and a second
// tarvisp-sim) is refused with words, and another chip is not held up.
TEST_F(KeptChipTest, OneProgramAtATimeOnAChip) {
  ASSERT_EQ(Cli("--port sim --erase program " + Sample()).code, 0);
  std::string held;
  {
    testing::SimProcess sim({"--state", State().string()});
    const std::string port = sim.Path();
    ASSERT_FALSE(port.empty()) << sim.Stderr();
    Ran r = Cli("--port sim vector");
    EXPECT_EQ(r.code, 2) << r;
    EXPECT_TRUE(Has(r.err, "cannot open sim: in use by another program: tarvisp-sim (process ")) << r;
    EXPECT_TRUE(Has(r.err, "has this simulated chip open; one program at a time works on a chip"))
        << r;
    EXPECT_EQ(Cli("--port sim:2 vector").code, 0);

    testing::SimProcess second({"--state", State().string()});
    EXPECT_EQ(second.Wait(), 2);
    EXPECT_TRUE(Has(second.Stderr(), "tarvisp-sim (process ")) << second.Stderr();

    // The chip tarvisp-sim serves holds what tarvisp-cli programmed, and keeps what it is given.
    r = Cli("--port " + port + " verify " + Sample() + " status00");
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(sim.Stop(), 0) << sim.Stderr();
  }
  const Ran r = Cli("--port sim vector");
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(Has(r.out, "status byte 00")) << r;
}

// The folder of a state file named on the command line is the user's to make: a mistyped one is
// refused, not made.
TEST_F(KeptChipTest, AStateFileInAMissingFolderIsRefused) {
  const fs::path missing = folder_.parent_path() / "no-such-folder";
  fs::remove_all(missing);
  testing::SimProcess sim({"--state", (missing / "deeper" / "chip.state").string()});
  ASSERT_EQ(sim.Path(), "") << "it serves";
  EXPECT_EQ(sim.Wait(), 2) << sim.Stderr();
  EXPECT_TRUE(Has(sim.Stderr(), "does not exist")) << sim.Stderr();
  EXPECT_FALSE(fs::exists(missing));
}

// A state file that cannot be read is kept aside, never deleted nor written over, and the chip
// starts erased with a warning; one that must not be opened is refused, at once.
TEST_F(KeptChipTest, ABadStateFileIsKeptAsideOrRefused) {
  ASSERT_EQ(Cli("--port sim --erase program " + Sample()).code, 0);
  const std::string good = ReadText(State());
  ASSERT_EQ(good.size(), 65556u);
  std::string flipped = good;
  flipped[1000] ^= 0x01;
  std::string newer = good;
  newer[8] = 2;  // the format version

  const struct {
    std::string name;
    std::string contents;
    std::string warning;
  } aside[] = {
      {"garbage", "not a chip", "is damaged (it is not a simulated chip's state)"},
      {"cut short", good.substr(0, 40000), "is damaged (40000 bytes where a state has 65556)"},
      {"one bit flipped", flipped, "is damaged (its checksum does not match)"},
      {"another version", newer, "is from another version (state format 2; this version reads format 1)"},
  };
  for (const auto& c : aside) {
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    WriteText(State(), c.contents);
    const Ran r = Cli("--port sim vector");
    EXPECT_EQ(r.code, 0) << c.name << r;
    EXPECT_TRUE(Has(r.err, "warning: " + State().string() + " " + c.warning)) << c.name << r;
    EXPECT_TRUE(Has(r.err, "the simulated chip starts erased")) << c.name << r;
    const std::string kept = State().string() + (c.name == "another version" ? ".other-version"
                                                                             : ".damaged");
    EXPECT_EQ(ReadText(kept), c.contents) << c.name;
    EXPECT_FALSE(fs::exists(State())) << c.name << ": nothing changed, nothing written";
  }
  // A second damaged file goes beside the first.
  for (const std::string text : {"first", "second"}) {
    WriteText(State(), text);
    EXPECT_EQ(Cli("--port sim vector").code, 0);
  }
  EXPECT_EQ(ReadText(State().string() + ".damaged"), "first");
  EXPECT_EQ(ReadText(State().string() + ".damaged-2"), "second");
  EXPECT_EQ(ReadText(State().string() + ".other-version"), newer);

  fs::remove_all(folder_);
  fs::create_directory(folder_);
  const fs::path elsewhere = folder_.parent_path() / "elsewhere.state";
  WriteText(elsewhere, good);
  const struct {
    std::string name;
    std::function<void()> make;
    std::string words;
  } refused[] = {
      {"a link", [&] { fs::create_symlink(elsewhere, State()); }, "is a symbolic link"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(State().c_str(), 0600), 0); }, "is a named pipe"},
      {"a folder", [&] { fs::create_directory(State()); }, "is a directory"},
      {"a linked lock",
       [&] { fs::create_symlink(elsewhere, State().string() + ".lock"); },
       "sim-1.state.lock is a symbolic link"},
  };
  for (const auto& c : refused) {
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    c.make();
    const Ran r = Cli("--port sim vector");
    EXPECT_EQ(r.code, 2) << c.name << r;
    EXPECT_TRUE(Has(r.err, c.words)) << c.name << r;
    EXPECT_EQ(ReadText(elsewhere), good) << c.name << ": never followed";
  }
  fs::remove_all(folder_);
  fs::create_directory(folder_);
  fs::permissions(folder_, fs::perms::others_write, fs::perm_options::add);
  Ran r = Cli("--port sim vector");
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_TRUE(Has(r.err, "other users may write into the folder")) << r;

  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  fs::remove_all(folder_);
  fs::create_directory(folder_);
  WriteText(State(), good);
  ASSERT_EQ(::chown(State().c_str(), 65534, 65534), 0);
  r = Cli("--port sim vector");
  EXPECT_EQ(r.code, 2) << r;
  EXPECT_TRUE(Has(r.err, "belongs to another user (uid 65534)")) << r;
  EXPECT_EQ(ReadText(State()), good);
}

// Where the state lives without XDG_STATE_HOME, and names that cannot be file names.
TEST_F(KeptChipTest, StateFolderAndNames) {
  const fs::path home = fs::path(std::getenv("XDG_STATE_HOME")) / "home";
  fs::create_directories(home);
  for (const std::string unset : {"env -u XDG_STATE_HOME", "env XDG_STATE_HOME=",
                                  "env XDG_STATE_HOME=relative/path"}) {
    fs::remove_all(home / ".local");
    const std::string command = unset + " HOME=" + home.string() + " " +
                                std::string(TARVISP_CLI_EXE) +
                                " --progress none --port sim status00 > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << unset;
    EXPECT_TRUE(fs::exists(home / ".local/state/tarvisp/sim-1.state")) << unset;
  }
  const std::string nowhere = "env -u XDG_STATE_HOME -u HOME " + std::string(TARVISP_CLI_EXE) +
                              " --port sim vector 2>&1";
  FILE* said = ::popen(nowhere.c_str(), "r");
  ASSERT_NE(said, nullptr);
  std::string text;
  char buf[512];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, said)) text.append(buf, n);
  EXPECT_EQ(::pclose(said), 0) << text;
  EXPECT_TRUE(Has(text, "warning: neither XDG_STATE_HOME nor HOME names a folder: the simulated "
                        "chip sim:1 keeps its contents for this run only"))
      << text;

  for (const std::string name : {"sim:../up", "sim:.hidden", "sim:a/b", "sim:", "sim:a\\ b"}) {
    const Ran r = Cli("--port " + name + " vector");
    EXPECT_EQ(r.code, 2) << name << r;
    EXPECT_TRUE(Has(r.err, "a simulated chip's name (after sim:) is kept as a file name")) << r;
  }
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "up.state"));
  const Ran r = Cli("--port sim --port sim:1 vector");
  EXPECT_EQ(r.code, 1) << r;
  EXPECT_TRUE(Has(r.err, "--port sim and --port sim:1 are one simulated chip")) << r;
}

}  // namespace
}  // namespace tarvisp
