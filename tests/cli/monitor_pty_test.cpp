// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli's monitor as a user's shell runs it, on the real clock: the target is a
// pseudo-terminal whose far end this test writes, standard output a pipe whose reader stops
// reading or leaves, the log a named pipe, and the user's terminal a pseudo-terminal whose
// session this test leads, with jobs in its foreground and background. Bounds are short but wide
// of what a busy machine needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A pseudo-terminal pair; the master is this test's.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::ptsname(master);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master = -1;
  std::string slave;
};

// The target board: a program that prints `text` again and again, every `pause` (none: as fast
// as the line takes it), on the far end of a pseudo-terminal that tarvisp-cli opens as its port.
class Target {
 public:
  explicit Target(std::string text, milliseconds pause) {
    ::fcntl(pty_.master, F_SETFL, ::fcntl(pty_.master, F_GETFL) | O_NONBLOCK);
    writer_ = std::thread([this, text = std::move(text), pause] {
      char scratch[4096];
      while (!done_) {
        if (::write(pty_.master, text.data(), text.size()) < 0 || pause.count() > 0) {
          std::this_thread::sleep_for(pause.count() > 0 ? pause : milliseconds(1));
        }
        while (::read(pty_.master, scratch, sizeof scratch) > 0) {
        }
      }
    });
  }
  ~Target() {
    done_ = true;
    writer_.join();
  }
  const std::string& Port() const { return pty_.slave; }

 private:
  Pty pty_;
  std::atomic<bool> done_{false};
  std::thread writer_;
};

// tarvisp-cli started with the descriptors given (-1: /dev/null), killed (by its own pid) when it
// outlives the test.
class Cli {
 public:
  Cli(const std::vector<std::string>& args, int in, int out, int err) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, STDIN_FILENO);
    ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
    ::dup2(err >= 0 ? err : null, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(TARVISP_CLI_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TARVISP_CLI_EXE, argv.data());
    ::_exit(127);
  }
  ~Cli() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  // "exit N", "signal N", or "running" when it has not ended within `bound`.
  std::string Wait(Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (pid_ > 0 && Clock::now() < deadline) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        ended_ = WIFEXITED(raw) ? "exit " + std::to_string(WEXITSTATUS(raw))
                                : "signal " + std::to_string(WTERMSIG(raw));
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return pid_ > 0 ? "running" : ended_;
  }

 private:
  pid_t pid_ = -1;
  std::string ended_;
};

int OpenFile(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

class MonitorAsUsersRunIt : public ::testing::Test {
 protected:
  testing::TempDir temp_{"monitor-pty"};
  const fs::path errFile_ = temp_ / "err";
};

// A standard output nobody reads holds neither the monitor nor the port: it ends at its
// --monitor-seconds and says what it could not show.
TEST_F(MonitorAsUsersRunIt, AStandardOutputNobodyReadsDoesNotHoldIt) {
  Target target(std::string(4000, 'x') + "\r\n", milliseconds(0));
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const int err = OpenFile(errFile_);
  const auto start = Clock::now();
  Cli cli({"--port", target.Port(), "--progress", "plain", "monitor", "--monitor-seconds", "1"},
          -1, pipe[1], err);
  ::close(pipe[1]);
  ::close(err);
  const std::string ended = cli.Wait(seconds(10));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(pipe[0]);
  EXPECT_EQ(ended, "exit 0") << ReadText(errFile_);
  EXPECT_LT(took, 8.0) << "1 s of monitor and half a second for the reader";
  EXPECT_TRUE(Contains(ReadText(errFile_), "bytes not shown: standard output did not take them"))
      << ReadText(errFile_);
}

// A reader that leaves ends the monitor with exit 1 and a word, and its monitor-end event, not
// silently by SIGPIPE.
TEST_F(MonitorAsUsersRunIt, AReaderThatLeavesEndsItWithAWord) {
  Target target("Hello from Tarvisp\r\n", milliseconds(20));
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const int err = OpenFile(errFile_);
  Cli cli({"--port", target.Port(), "--progress", "json", "monitor", "--monitor-seconds", "20"},
          -1, pipe[1], err);
  ::close(pipe[1]);
  ::close(err);
  char first[10];
  pollfd p{.fd = pipe[0], .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  ASSERT_GT(::read(pipe[0], first, sizeof first), 0);
  ::close(pipe[0]);
  EXPECT_EQ(cli.Wait(seconds(10)), "exit 1") << ReadText(errFile_);
  const std::string said = ReadText(errFile_);
  EXPECT_TRUE(Contains(said, R"({"event":"monitor-end","board":1,"port":")" + target.Port() +
                                 R"(","reason":"output closed")"))
      << said;
  EXPECT_TRUE(Contains(said, "monitor: cannot write standard output: its reader went before the end"))
      << said;
}

// A reader of the results that leaves before the last of them: the run goes on to its end and
// exits 1 with a word, never by SIGPIPE without one.
TEST_F(MonitorAsUsersRunIt, AReaderOfTheResultsThatLeavesIsAnErrorWithAWord) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::close(pipe[0]);  // gone before the first result
  const int err = OpenFile(errFile_);
  Cli cli({"--port", "sim", "vector", "blank", "0"}, -1, pipe[1], err);
  ::close(pipe[1]);
  ::close(err);
  EXPECT_EQ(cli.Wait(seconds(10)), "exit 1") << ReadText(errFile_);
  EXPECT_TRUE(Contains(ReadText(errFile_), "cannot write the results to standard output"))
      << ReadText(errFile_);
}

// A log that is a named pipe needs its reader before the port is touched, as a read's OUT does;
// one whose reader leaves ends the monitor with a word.
TEST_F(MonitorAsUsersRunIt, ALogPipeNeedsItsReaderAndOneThatLeavesIsAnError) {
  Target target("Hello from Tarvisp\r\n", milliseconds(20));
  const fs::path fifo = temp_ / "log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int err = OpenFile(errFile_);
  const std::vector<std::string> args = {"--port",        target.Port(), "monitor",
                                         "--monitor-log", fifo.string(), "--monitor-seconds",
                                         "20"};
  {
    Cli nobody(args, -1, -1, err);
    ::close(err);
    EXPECT_EQ(nobody.Wait(seconds(10)), "exit 1") << "the open waits for good on old builds";
    EXPECT_TRUE(Contains(ReadText(errFile_),
                         "--monitor-log: nobody is reading the pipe " + fifo.string() + "\n"))
        << ReadText(errFile_);
  }
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  err = OpenFile(errFile_);
  Cli leaving(args, -1, -1, err);
  ::close(err);
  char first[10];
  pollfd p{.fd = reader, .events = POLLIN, .revents = 0};
  const auto deadline = Clock::now() + seconds(10);
  ssize_t got = 0;
  while (got <= 0 && Clock::now() < deadline) {
    ::poll(&p, 1, 100);
    got = ::read(reader, first, sizeof first);
  }
  ::close(reader);
  ASSERT_GT(got, 0) << ReadText(errFile_);
  EXPECT_EQ(leaving.Wait(seconds(10)), "exit 1") << ReadText(errFile_);
  EXPECT_TRUE(Contains(ReadText(errFile_), "monitor: cannot write the log " + fifo.string() +
                                               ": its reader went before the end"))
      << ReadText(errFile_);
}

// The user's terminal: a pseudo-terminal whose session a child of this test leads, as a shell
// does, running tarvisp-cli as a job of its own. The shell's report comes back on a pipe.
class Shell {
 public:
  // `job` runs in the child that leads the session, with the terminal's slave descriptor, the
  // job's pid and a descriptor to report on.
  using Job = void (*)(int terminal, pid_t cli, int report);

  Shell(const std::vector<std::string>& args, Job job) {
    int report[2];
    int go[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    const std::string slave = pty_.slave;
    shell_ = ::fork();
    if (shell_ == 0) {
      ::close(report[0]);
      ::close(pty_.master);
      ::setsid();
      const int terminal = ::open(slave.c_str(), O_RDWR);
      ::ioctl(terminal, TIOCSCTTY, 0);
      ::signal(SIGTTOU, SIG_IGN);  // a shell takes its terminal back from the background
      const pid_t cli = ::fork();
      if (cli == 0) {
        ::setpgid(0, 0);
        char byte = 0;
        ::close(go[1]);
        if (::read(go[0], &byte, 1) != 1) ::_exit(126);
        ::signal(SIGTTOU, SIG_DFL);
        ::dup2(terminal, STDIN_FILENO);
        ::dup2(terminal, STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(TARVISP_CLI_EXE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TARVISP_CLI_EXE, argv.data());
        ::_exit(127);
      }
      ::setpgid(cli, cli);
      job(terminal, cli, report[1]);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    report_ = report[0];
    go_ = go[1];
    // What the job writes on the terminal, read as it comes so that the terminal never fills.
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        pollfd p{.fd = pty_.master, .events = POLLIN, .revents = 0};
        if (done_ && ::poll(&p, 1, 0) <= 0) break;
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(pty_.master, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        screen_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~Shell() {
    if (go_ >= 0) ::close(go_);
    if (shell_ > 0) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
    done_ = true;
    if (reader_.joinable()) reader_.join();
    if (report_ >= 0) ::close(report_);
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The job may start: its process group and the terminal's foreground are set.
  void Go() {
    const char byte = 1;
    EXPECT_EQ(::write(go_, &byte, 1), 1);
  }
  // What the shell reported since the last call, up to its end or a line `until`, within `bound`.
  std::string Report(Clock::duration bound, const std::string& until = "") {
    std::string text;
    const auto deadline = Clock::now() + bound;
    while (until.empty() || !Contains(text, until + "\n")) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      pollfd p{.fd = report_, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return text + "(nothing more within the bound)";
      }
      char byte = 0;
      if (::read(report_, &byte, 1) != 1) break;
      text += byte;
    }
    return text;
  }
  std::string Screen() {
    std::lock_guard lock(mutex_);
    return screen_;
  }
  // Types on the terminal.
  void Type(const std::string& keys) {
    EXPECT_EQ(::write(pty_.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // In the shell: a line on the report pipe.
  static void Say(int report, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(report, text.data(), text.size()) < 0) ::_exit(125);
  }
  // In the shell: how the job ended or stopped, within `bound`.
  static std::string AwaitJob(pid_t cli, seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      int raw = 0;
      const pid_t got = ::waitpid(cli, &raw, WNOHANG | WUNTRACED);
      if (got == cli && WIFSTOPPED(raw)) return "stopped by " + SignalName(WSTOPSIG(raw));
      if (got == cli && WIFEXITED(raw)) return "exit " + std::to_string(WEXITSTATUS(raw));
      if (got == cli && WIFSIGNALED(raw)) return "killed by " + SignalName(WTERMSIG(raw));
      std::this_thread::sleep_for(milliseconds(10));
    }
    ::kill(cli, SIGKILL);
    return "still running";
  }
  static std::string SignalName(int sig) {
    switch (sig) {
      case SIGTSTP:
        return "SIGTSTP";
      case SIGTTOU:
        return "SIGTTOU";
      case SIGTTIN:
        return "SIGTTIN";
      case SIGPIPE:
        return "SIGPIPE";
      default:
        return "signal " + std::to_string(sig);
    }
  }
  // In the shell: whether the terminal's mode becomes raw (or cooked again) within `bound`.
  static bool AwaitMode(int terminal, bool raw, seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      termios now{};
      if (::tcgetattr(terminal, &now) == 0 && ((now.c_lflag & ICANON) == 0) == raw) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  static bool SameMode(const termios& a, const termios& b) {
    return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag;
  }

 private:
  Pty pty_;
  pid_t shell_ = -1;
  int report_ = -1;
  int go_ = -1;
  std::atomic<bool> done_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::string screen_;
};

// Started in the background, with output stopping background jobs (stty tostop): the monitor
// leaves the terminal's modes alone, is not stopped by its output, shows the target's words and
// ends at its bound.
TEST(MonitorOnATerminal, InTheBackgroundItWritesAndLeavesTheModesAlone) {
  Target target("Hello from the background\r\n", milliseconds(100));
  Shell shell({"--port", target.Port(), "--progress", "plain", "monitor", "--monitor-seconds", "1"},
              [](int terminal, pid_t cli, int report) {
                termios before{};
                ::tcgetattr(terminal, &before);
                before.c_lflag |= TOSTOP;
                ::tcsetattr(terminal, TCSANOW, &before);
                Shell::Say(report, "job " + Shell::AwaitJob(cli, seconds(20)));
                termios after{};
                ::tcgetattr(terminal, &after);
                Shell::Say(report, Shell::SameMode(before, after) ? "modes kept" : "modes changed");
              });
  shell.Go();  // the shell keeps the foreground
  const std::string report = shell.Report(seconds(30));
  EXPECT_EQ(report, "job exit 0\nmodes kept\n") << shell.Screen();
  EXPECT_TRUE(Contains(shell.Screen(), "Hello from the background")) << shell.Screen();
  EXPECT_TRUE(Contains(shell.Screen(), "monitor ended (time)")) << shell.Screen();
}

// In the foreground the terminal is raw; stopped (SIGTSTP), the shell gets it back as it was, and
// continued in the foreground (fg) it is raw again, until the monitor ends and gives it back.
TEST(MonitorOnATerminal, StoppedAndContinuedItGivesBackAndRetakesTheTerminal) {
  Target target("tick\r\n", milliseconds(100));
  Shell shell({"--port", target.Port(), "--progress", "plain", "monitor", "--monitor-seconds",
               "60"},
              [](int terminal, pid_t cli, int report) {
                termios before{};
                ::tcgetattr(terminal, &before);
                ::tcsetpgrp(terminal, cli);
                Shell::Say(report, Shell::AwaitMode(terminal, true, seconds(20)) ? "raw" : "cooked");
                ::kill(cli, SIGTSTP);
                Shell::Say(report, "job " + Shell::AwaitJob(cli, seconds(20)));
                ::tcsetpgrp(terminal, ::getpgrp());
                termios stopped{};
                ::tcgetattr(terminal, &stopped);
                Shell::Say(report, Shell::SameMode(before, stopped) ? "given back" : "kept raw");
                ::tcsetpgrp(terminal, cli);
                ::kill(-cli, SIGCONT);
                Shell::Say(report, Shell::AwaitMode(terminal, true, seconds(20)) ? "raw again"
                                                                                 : "cooked");
                Shell::Say(report, "ready");
                Shell::Say(report, "job " + Shell::AwaitJob(cli, seconds(20)));
                ::tcsetpgrp(terminal, ::getpgrp());
                termios after{};
                ::tcgetattr(terminal, &after);
                Shell::Say(report, Shell::SameMode(before, after) ? "given back" : "kept raw");
              });
  shell.Go();
  // Ctrl-] once it is raw again: keys reach the monitor only then.
  std::string report = shell.Report(seconds(60), "ready");
  shell.Type("\x1d");
  report += shell.Report(seconds(30));
  EXPECT_EQ(report,
            "raw\njob stopped by SIGTSTP\ngiven back\nraw again\nready\njob exit 0\ngiven back\n")
      << shell.Screen();
  EXPECT_TRUE(Contains(shell.Screen(), "monitor ended (Ctrl-])")) << shell.Screen();
}

}  // namespace
}  // namespace tarvisp
