// SPDX-License-Identifier: GPL-3.0-or-later
// A signal that ends the process puts every open serial port back as it was found: in-process
// with two pseudo-terminals, and tarvisp-cli and the window killed with tarvisp-sim's; with the
// driver's serial flags (low latency) too, where a preloaded shim answers for the pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include "device/com32.h"
#include "device/serial_line.h"
#ifdef __linux__
#include "device/tty_rate.h"
#endif
#ifdef TARVISP_CLI_EXE
#include "firmware/hex.h"
#include "tests/support/fake_serial_flags.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#endif

namespace tarvisp {
namespace {

// A pty's far end, and the near end as another program sees it: a descriptor to read settings.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    path = ::ptsname(master);
    watch = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (watch >= 0) ::close(watch);
    if (master >= 0) ::close(master);
  }
  int master = -1;
  int watch = -1;
  std::string path;
};

// Settings a program would notice: a terminal in its usual cooked mode at 9600 baud, unlike the
// raw 19200 of a connect.
termios Cooked(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  t.c_iflag |= ICRNL | IXON;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_cc[VMIN] = 1;
  ::cfsetispeed(&t, B9600);
  ::cfsetospeed(&t, B9600);
  ::tcsetattr(fd, TCSANOW, &t);
  ::tcgetattr(fd, &t);
  return t;
}

void ExpectSame(const termios& want, int fd) {
  termios now{};
  ASSERT_EQ(::tcgetattr(fd, &now), 0);
  EXPECT_EQ(now.c_iflag, want.c_iflag);
  EXPECT_EQ(now.c_oflag, want.c_oflag);
  EXPECT_EQ(now.c_cflag, want.c_cflag);
  EXPECT_EQ(now.c_lflag, want.c_lflag);
  EXPECT_EQ(now.c_cc[VMIN], want.c_cc[VMIN]);
  EXPECT_EQ(::cfgetospeed(&now), ::cfgetospeed(&want));
}

bool Raw(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) == 0 && ::cfgetospeed(&t) == B19200;
}

TEST(RestoreOnSignal, EveryOpenPortIsPutBackAndTheSignalStillEndsTheProcess) {
  Pty a, b;
  ASSERT_GE(a.watch, 0);
  ASSERT_GE(b.watch, 0);
  const termios beforeA = Cooked(a.watch);
#ifdef __linux__
  // A rate termios has no name for, which its calls alone cannot give back.
  Cooked(b.watch);
  ASSERT_TRUE(tty::SetAnyRate(b.watch, 31250));
  termios beforeB{};
  ::tcgetattr(b.watch, &beforeB);
#else
  const termios beforeB = Cooked(b.watch);
#endif

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Com32 com;
    const HANDLE ha = com.OpenDevice(a.path, 19200);
    const HANDLE hb = com.OpenDevice(b.path, 19200);
    if (ha < 3 || hb < 3 || !Raw(a.watch) || !Raw(b.watch)) ::_exit(1);
    ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    ::signal(SIGINT, SIG_DFL);
    RestorePortsOnSignals();
    ::raise(SIGHUP);  // still ignored: no restore, no end
    if (!Raw(a.watch)) ::_exit(2);
    ::raise(SIGUSR1);  // gensio's wake signal, which a user may send too: nothing ends
    if (!Raw(a.watch) || !Raw(b.watch)) ::_exit(4);
    ::raise(SIGINT);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);  // the shell's 130
  ExpectSame(beforeA, a.watch);
  ExpectSame(beforeB, b.watch);
#ifdef __linux__
  EXPECT_EQ(tty::RateOf(b.watch), 31250u);
#endif
}

#ifdef TARVISP_CLI_EXE
namespace fs = std::filesystem;

// Polls `done` every few milliseconds, for as long as a busy machine may take to start programs.
template <typename Done>
bool WaitUntil(Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A program run with this process's environment and `more`, its output on a pipe; where the
// shim is built, with the serial flags of every tty answered by it and logged to `log`.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& log,
        const std::vector<std::string>& more = {}) {
#ifdef TARVISP_FAKE_SERIAL_FLAGS_LIB
    std::vector<std::string> env =
        testing::PreloadedEnvironment(TARVISP_FAKE_SERIAL_FLAGS_LIB, log, more);
#else
    (void)log;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), more.begin(), more.end());
#endif
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // A test run in the background of a script may have these ignored, which would be inherited.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
  }
  ~Child() {
    Kill(SIGKILL);
    if (err_ >= 0) ::close(err_);
  }

  // Reads the output until it holds `text`; false when the program ends or stays silent first.
  bool Says(const std::string& text) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (said_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= giveUp) return false;
      pollfd p{.fd = err_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) return false;
      said_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends `sig`, unless the program has ended, and waits for the end; the wait status.
  int Kill(int sig) {
    if (!Ended()) ::kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return status_;
  }
  bool Ended() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  const std::string& Said() const {
    return said_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int err_ = -1;
  std::string said_;
};

// The driver's flags as the shim saw them set on the tty open as `watch`: low latency at open,
// then what was there before, once. Nothing to check where the shim is not built.
void ExpectFlagsPutBack(const std::string& log, int watch) {
#ifdef TARVISP_FAKE_SERIAL_FLAGS_LIB
  const std::vector<int> want = {TARVISP_FAKE_SERIAL_FLAGS | ASYNC_LOW_LATENCY,
                                 TARVISP_FAKE_SERIAL_FLAGS};
  EXPECT_EQ(testing::SerialFlagsSet(log, watch), want);
#else
  (void)log;
  (void)watch;
#endif
}

// Once the port is open: the shim has taken the low-latency request.
bool LowLatencySet(const std::string& log, int watch) {
#ifdef TARVISP_FAKE_SERIAL_FLAGS_LIB
  return !testing::SerialFlagsSet(log, watch).empty();
#else
  (void)log;
  (void)watch;
  return true;
#endif
}

// tarvisp-sim's pty, cooked, with a descriptor to watch its settings.
struct SimPort {
  SimPort() : sim({}), path(sim.Path()) {
    if (path.empty()) return;
    watch = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (watch >= 0) before = Cooked(watch);
  }
  ~SimPort() {
    if (watch >= 0) ::close(watch);
  }
  testing::SimProcess sim;
  std::string path;
  int watch = -1;
  termios before{};
};

class CliKilled : public ::testing::TestWithParam<int> {};

TEST_P(CliKilled, MidProgramLeavesThePortAsItFoundIt) {
  const int sig = GetParam();
  const testing::TempDir temp("signal-" + std::to_string(sig));
  const fs::path hex = temp / "big.hex";
  const std::string log = temp / "flags.log";
  std::vector<std::uint8_t> data(8192);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::ofstream(hex) << WriteHex(data);
  SimPort port;
  ASSERT_GE(port.watch, 0);

  Child cli({TARVISP_CLI_EXE, "--port", port.path, "--reset-ms", "50", "--progress", "plain",
             "program", hex.string(), "--no-verify"},
            log);
  // Killed once programming has begun: the transfer takes about 12 s at 19200 baud.
  const bool programming = cli.Says("program: ");
  const bool raw = Raw(port.watch);
  const int status = cli.Kill(programming ? sig : SIGKILL);
  ASSERT_TRUE(programming) << cli.Said();
  EXPECT_TRUE(raw) << "the port was not in use";
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << cli.Said();
  EXPECT_EQ(WTERMSIG(status), sig);
  ExpectSame(port.before, port.watch);
  ExpectFlagsPutBack(log, port.watch);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliKilled, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& signal) {
                           return std::string(signal.param == SIGINT ? "Interrupt" : "Terminate");
                         });

TEST(CliWithoutSignal, ANormalEndPutsTheFlagsBackToo) {
  const testing::TempDir temp("signal-end");
  const std::string log = temp / "flags.log";
  SimPort port;
  ASSERT_GE(port.watch, 0);
  Child cli({TARVISP_CLI_EXE, "--port", port.path, "--reset-ms", "50", "vector"}, log);
  const int status = cli.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ExpectSame(port.before, port.watch);
  ExpectFlagsPutBack(log, port.watch);
}

#ifdef TARVISP_WINDOW_EXE
// The window opens the port of its settings once it has painted; killed, it puts the port back.
TEST(WindowKilled, PutsThePortBack) {
  const testing::TempDir temp("signal-window");
  const std::string log = temp / "flags.log";
  SimPort port;
  ASSERT_GE(port.watch, 0);
  fs::create_directories(temp / "Tarvisp");
  std::ofstream(temp / "Tarvisp/tarvisp.ini")
      << "[Ports]\nCOM1=" << port.path << "\n\n[Tarvisp]\ncomport=1\n";

  Child window({TARVISP_WINDOW_EXE}, log,
               {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + temp.path().string()});
  const bool opened = WaitUntil(
      [&] { return (Raw(port.watch) && LowLatencySet(log, port.watch)) || window.Ended(); });
  const bool raw = Raw(port.watch);
  const int status = window.Kill(SIGTERM);
  ASSERT_TRUE(opened && raw) << "the window did not open the port\n" << window.Said();
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << window.Said();
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  ExpectSame(port.before, port.watch);
  ExpectFlagsPutBack(log, port.watch);
}
#endif
#endif

}  // namespace
}  // namespace tarvisp
