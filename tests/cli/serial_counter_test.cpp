// SPDX-License-Identifier: GPL-3.0-or-later
// The counter file of --serial-file: numbers taken at once by many takers, and takers that die
// between the steps of a take.
#include "cli/serial_counter.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SerialCounterTest : public ::testing::Test {
 protected:
  void TearDown() override { SetCounterStepHook(nullptr); }

  tarvisp::testing::TempDir temp_{"counter"};
  fs::path counter_ = temp_ / "next";
};

TEST_F(SerialCounterTest, TakesNumbersAndWritesTheNextBack) {
  Put(counter_, "1000\n");
  const SerialTake take = TakeSerials(counter_.string(), 3, nullptr);
  ASSERT_EQ(take.error, "");
  EXPECT_EQ(take.first, 1000u);
  EXPECT_EQ(Slurp(counter_), "1003\n");
  EXPECT_TRUE(fs::is_regular_file(temp_ / "next.lock"));
  // Only the counter and its lock stay: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 2);
}

TEST_F(SerialCounterTest, WhatIsNoCounterIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* text;
    const char* words;
  };
  static const std::string longText(300, '1');
  const Case cases[] = {
      {"", "does not hold a serial number"},          {"abc\n", "does not hold a serial number"},
      {"-5\n", "does not hold a serial number"},      {"12 13\n", "does not hold a serial number"},
      {"0x10\n", "does not hold a serial number"},    {"18446744073709551616\n", "does not hold"},
      {"18446744073709551615\n", "pass the largest"}, {longText.c_str(), "does not hold"},
  };
  for (const Case& c : cases) {
    Put(counter_, c.text);
    const SerialTake take = TakeSerials(counter_.string(), 1, nullptr);
    EXPECT_NE(take.error.find(c.words), std::string::npos) << c.text << ": " << take.error;
    EXPECT_EQ(Slurp(counter_), c.text);
  }
  // Blanks and line ends around the number are a text editor's, and fine.
  Put(counter_, " 42\r\n");
  EXPECT_EQ(TakeSerials(counter_.string(), 1, nullptr).first, 42u);
  EXPECT_EQ(Slurp(counter_), "43\n");
}

TEST_F(SerialCounterTest, ARefusedNumberLeavesTheCounterAsItWas) {
  Put(counter_, "99\n");
  std::uint64_t judged = 0;
  const SerialTake take = TakeSerials(counter_.string(), 2, [&](std::uint64_t first) {
    judged = first;
    return std::string("does not fit");
  });
  EXPECT_EQ(judged, 99u);
  EXPECT_EQ(take.error, "does not fit");
  EXPECT_EQ(Slurp(counter_), "99\n");
}

TEST_F(SerialCounterTest, AMissingCounterSaysHowToMakeIt) {
  const SerialTake take = TakeSerials(counter_.string(), 1, nullptr);
  EXPECT_NE(take.error.find("does not exist: make it with the first number"), std::string::npos)
      << take.error;
  EXPECT_FALSE(fs::exists(counter_));
}

// Every taker opens the files anew, as another process would: the lock is on the file, not on
// this program.
TEST_F(SerialCounterTest, TakersAtOnceNeverShareANumber) {
  Put(counter_, "1\n");
  constexpr int kTakers = 8;
  constexpr int kTakes = 25;
  std::vector<std::vector<std::uint64_t>> taken(kTakers);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      for (int i = 0; i < kTakes; ++i) {
        const std::uint64_t count = 1 + (i + t) % 3;
        const SerialTake take = TakeSerials(counter_.string(), count, nullptr);
        if (!take.error.empty()) {
          ADD_FAILURE() << take.error;
          return;
        }
        for (std::uint64_t n = 0; n < count; ++n) taken[t].push_back(take.first + n);
      }
    });
  }
  for (std::thread& t : takers) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& numbers : taken) all.insert(all.end(), numbers.begin(), numbers.end());
  std::sort(all.begin(), all.end());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number given twice";
  // None skipped either, while nothing went wrong: 1 .. N, and the counter at N + 1.
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), all.size());
  EXPECT_EQ(Slurp(counter_), std::to_string(all.size() + 1) + "\n");
}

// A run that hangs holding the lock does not hang the next one: it gives up after its bound.
TEST_F(SerialCounterTest, ALockHeldTooLongIsAnErrorNotAHang) {
  Put(counter_, "3\n");
  std::promise<void> locked, release;
  std::shared_future<void> released = release.get_future().share();
  SetCounterStepHook([&locked, released](CounterStep step) {
    if (step == CounterStep::kLocked) {
      locked.set_value();
      released.wait();
    }
  });
  std::thread holder([&] { EXPECT_EQ(TakeSerials(counter_.string(), 1, nullptr).error, ""); });
  locked.get_future().wait();
  SetCounterStepHook(nullptr);
  const SerialTake take = TakeSerials(counter_.string(), 1, nullptr, 200);
  release.set_value();
  holder.join();
  EXPECT_NE(take.error.find("another run has held it for 0.2 s"), std::string::npos) << take.error;
  EXPECT_EQ(Slurp(counter_), "4\n");  // the holder's number only
}

#ifndef _WIN32
TEST_F(SerialCounterTest, ProcessesAtOnceNeverShareANumber) {
  Put(counter_, "500\n");
  constexpr int kProcesses = 6;
  constexpr int kTakes = 30;
  std::vector<fs::path> outputs;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    outputs.push_back(temp_ / ("taken-" + std::to_string(p)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::ofstream out(outputs.back());
      for (int i = 0; i < kTakes; ++i) {
        const SerialTake take = TakeSerials(counter_.string(), 2, nullptr);
        if (!take.error.empty()) ::_exit(2);
        out << take.first << '\n' << take.first + 1 << '\n';
      }
      out.close();
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::uint64_t> seen;
  for (const fs::path& output : outputs) {
    std::ifstream in(output);
    for (std::uint64_t n = 0; in >> n;) EXPECT_TRUE(seen.insert(n).second) << n << " given twice";
  }
  EXPECT_EQ(seen.size(), std::size_t{kProcesses * kTakes * 2});
  EXPECT_EQ(Slurp(counter_), std::to_string(500 + kProcesses * kTakes * 2) + "\n");
}

// A taker killed at each step of its take, as a crash or kill -9 would: the counter holds a
// number, the lock is free again, and no number handed out before or after comes twice.
TEST_F(SerialCounterTest, ATakerKilledBetweenStepsNeverLetsANumberComeTwice) {
  const CounterStep steps[] = {CounterStep::kLocked,  CounterStep::kRead,
                               CounterStep::kWritten, CounterStep::kSynced,
                               CounterStep::kRenamed, CounterStep::kFolderSynced};
  Put(counter_, "10\n");
  std::set<std::uint64_t> handedOut;
  for (const CounterStep step : steps) {
    const std::string before = Slurp(counter_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetCounterStepHook([step](CounterStep reached) {
        if (reached == step) ::_exit(9);
      });
      TakeSerials(counter_.string(), 5, nullptr);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    // Either the old number (nothing went out) or the advanced one (five skipped), whole.
    const std::string after = Slurp(counter_);
    EXPECT_TRUE(after == before || after == std::to_string(std::stoull(before) + 5) + "\n")
        << "after a kill at step " << static_cast<int>(step) << ": '" << after << "'";
    // The next taker goes on, past every number handed out so far.
    const SerialTake take = TakeSerials(counter_.string(), 2, nullptr);
    ASSERT_EQ(take.error, "");
    for (std::uint64_t n = take.first; n < take.first + 2; ++n) {
      EXPECT_TRUE(handedOut.insert(n).second) << n << " given twice";
    }
  }
}

TEST_F(SerialCounterTest, ALinkOrAnotherKindOfFileIsNoCounter) {
  Put(temp_ / "real", "5\n");
  fs::create_symlink(temp_ / "real", counter_);
  SerialTake take = TakeSerials(counter_.string(), 1, nullptr);
  EXPECT_NE(take.error.find("symbolic link"), std::string::npos) << take.error;
  EXPECT_EQ(Slurp(temp_ / "real"), "5\n");
  EXPECT_TRUE(fs::is_symlink(counter_));

  const fs::path fifo = temp_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  take = TakeSerials(fifo.string(), 1, nullptr);  // must not wait for a writer
  EXPECT_NE(take.error.find("not a regular file"), std::string::npos) << take.error;

  // A lock that is a link is not followed: nobody can make a run create a file elsewhere.
  const fs::path other = temp_ / "counter2";
  Put(other, "1\n");
  fs::create_symlink(temp_ / "elsewhere", temp_ / "counter2.lock");
  take = TakeSerials(other.string(), 1, nullptr);
  EXPECT_NE(take.error.find("lock"), std::string::npos) << take.error;
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere"));
  EXPECT_EQ(Slurp(other), "1\n");
}

TEST_F(SerialCounterTest, TheCounterKeepsItsPermissions) {
  Put(counter_, "7\n");
  ASSERT_EQ(::chmod(counter_.c_str(), 0640), 0);
  ASSERT_EQ(TakeSerials(counter_.string(), 1, nullptr).error, "");
  struct stat st {};
  ASSERT_EQ(::stat(counter_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}
#endif

}  // namespace
}  // namespace tarvisp::cli
