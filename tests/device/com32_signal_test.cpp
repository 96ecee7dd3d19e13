// A signal that ends the process puts every open serial port back as it was found: in-process
// with two pseudo-terminals, and tarvisp-cli killed mid-program against tarvisp-sim.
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
#include <vector>

#include "device/com32.h"
#include "device/serial_line.h"
#ifdef TARVISP_CLI_EXE
#include "firmware/hex.h"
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
  const termios beforeB = Cooked(b.watch);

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
    ::raise(SIGINT);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);  // the shell's 130
  ExpectSame(beforeA, a.watch);
  ExpectSame(beforeB, b.watch);
}

#ifdef TARVISP_CLI_EXE
namespace fs = std::filesystem;

class CliKilled : public ::testing::TestWithParam<int> {};

TEST_P(CliKilled, MidProgramLeavesThePortAsItFoundIt) {
  const int sig = GetParam();
  const testing::TempDir temp("signal-" + std::to_string(sig));
  const fs::path& dir = temp.path();
  const fs::path hex = dir / "big.hex";
  std::vector<std::uint8_t> data(8192);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::ofstream(hex) << WriteHex(data);

  testing::SimProcess sim({});
  const std::string port = sim.Path();
  ASSERT_FALSE(port.empty());
  const int watch = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(watch, 0);
  const termios before = Cooked(watch);

  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    // A test run in the background of a script may have these ignored, which would be inherited.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execl(TARVISP_CLI_EXE, TARVISP_CLI_EXE, "--port", port.c_str(), "--reset-ms", "50",
            "--progress", "plain", "program", hex.c_str(), "--no-verify", nullptr);
    ::_exit(127);
  }
  ::close(err[1]);

  // Killed once programming has begun: the transfer takes about 12 s at 19200 baud. Waits as
  // long as a busy machine may take to start both programs and connect; a program that ends
  // first ends the wait.
  std::string said;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (said.find("program: ") == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
    pollfd p{.fd = err[0], .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  const bool programming = said.find("program: ") != std::string::npos;
  const bool raw = Raw(watch);
  ::kill(pid, programming ? sig : SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(err[0]);
  ASSERT_TRUE(programming) << said;
  EXPECT_TRUE(raw) << "the port was not in use";
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << said;
  EXPECT_EQ(WTERMSIG(status), sig);
  ExpectSame(before, watch);
  ::close(watch);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliKilled, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& signal) {
                           return std::string(signal.param == SIGINT ? "Interrupt" : "Terminate");
                         });
#endif

}  // namespace
}  // namespace tarvisp
