// SPDX-License-Identifier: GPL-3.0-or-later
// Com32 end to end over a real pseudo-terminal: the test plays the far end on the master side,
// on the real clock. The read rules every line keeps run here as tests/support/line_conformance.h;
// the rest is what a system port adds: its settings, its lock, the names that do not open.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/com32.h"
#include "device/serial_line.h"
#ifdef __linux__
#include "device/tty_rate.h"
#endif
#include "tests/support/line_conformance.h"
#include "tests/support/line_waits.h"
#include "tests/support/posix_far_end.h"
#include "tests/support/temp_dir.h"

namespace tarvisp {
namespace {

// The far end on a pty's master side; the near end opens its slave, and waits on the line (as on
// the real clock) or in slices (as on the window's).
class PtyFarEnd : public testing::PosixFarEnd {
 public:
  explicit PtyFarEnd(bool linesBlock = true) : PosixFarEnd(linesBlock) {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0) slave_ = ::ptsname(fd_);
  }
  const std::string& Slave() const { return slave_; }
  HANDLE Open(Com32& com) {
    EXPECT_FALSE(slave_.empty()) << "no pseudo-terminal";
    return com.OpenDevice(slave_, 19200);
  }

 private:
  std::string slave_;
};

class PtyFarEndInSlices : public PtyFarEnd {
 public:
  static constexpr bool kLinesBlock = false;
  PtyFarEndInSlices() : PtyFarEnd(kLinesBlock) {}
};

INSTANTIATE_TYPED_TEST_SUITE_P(Pty, LineConformance, PtyFarEnd);
INSTANTIATE_TYPED_TEST_SUITE_P(PtyInSlices, LineConformance, PtyFarEndInSlices);
INSTANTIATE_TYPED_TEST_SUITE_P(Pty, LineWaits, PtyFarEnd);
INSTANTIATE_TYPED_TEST_SUITE_P(PtyInSlices, LineWaits, PtyFarEndInSlices);

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(slave.empty()); }
  void TearDown() override {
    if (handle > 0) com.Close(handle);
  }

  PtyFarEnd far;
  const std::string slave = far.Slave();
  Com32 com{far.clock()};
  HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST_F(PtyTest, OpensRaw8N1WithoutFlowControlAndRestoresOnClose) {
  int watch = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(watch, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(watch, &before), 0);
  std::vector<std::string> traced;
  com.SetTrace([&](const TraceEvent& e) {
    if (e.kind == TraceKind::kLowLatency) traced.emplace_back(e.text);
  });

  for (unsigned baud : {19200u, 9600u}) {
    SCOPED_TRACE(baud);
    traced.clear();
    handle = com.OpenDevice(slave, baud);
    ASSERT_GE(handle, 3);
    // A pty's driver has no serial flags: the request for low latency fails, the open does not.
    // (Setting and giving back the flag needs a USB adapter: tests/hardware.)
    EXPECT_EQ(Com32::LowLatencyOf(handle).answer, LowLatency::Answer::kRefused);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_TRUE(
        traced[0].starts_with("asked the driver for low latency (ASYNC_LOW_LATENCY): "
                              "refused ("))
        << traced[0];
    termios t{};
    ASSERT_EQ(::tcgetattr(static_cast<int>(handle), &t), 0);  // a tty's handle is its descriptor
    EXPECT_EQ(::cfgetospeed(&t), baud == 19200 ? B19200 : B9600);
    EXPECT_EQ(::cfgetispeed(&t), baud == 19200 ? B19200 : B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP | INPCK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(com.SetDtr(handle), 1);  // a pty has no modem lines; that is not an error
    EXPECT_EQ(com.ClearRts(handle), 1);
    EXPECT_EQ(com.Close(handle), 1);
    handle = INVALID_HANDLE_VALUE;

    termios after{};
    ASSERT_EQ(::tcgetattr(watch, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
  }
  ::close(watch);
}

#ifdef __linux__
// Rates termios has no name for (stty refuses 12345) go through termios2, which a pty takes; the
// modes stay raw, a named rate after one clears it, and the close gives back the rate found, be
// it named or not.
TEST_F(PtyTest, AnyRateThroughTermios2AndTheRateFoundGoesBack) {
  const int watch = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const unsigned found : {9600u, 31250u}) {
    SCOPED_TRACE(found);
    ASSERT_TRUE(tty::SetAnyRate(watch, found));
    handle = com.OpenDevice(slave, 19200);
    ASSERT_GE(handle, 3);
    for (const unsigned rate : {12345u, 230400u, 250000u}) {
      EXPECT_EQ(com.SetBaud(handle, rate), 1) << rate;
      EXPECT_EQ(tty::RateOf(watch), rate);
      termios t{};
      ASSERT_EQ(::tcgetattr(watch, &t), 0);
      EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
      EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    }
    EXPECT_EQ(com.SetBaud(handle, 9600), 1);
    termios named{};
    ASSERT_EQ(::tcgetattr(watch, &named), 0);
    EXPECT_EQ(::cfgetospeed(&named), B9600);
    EXPECT_EQ(tty::OtherRateOf(watch), std::nullopt);
    EXPECT_EQ(com.SetBaud(handle, 0), 0) << "no line runs at 0 baud";
    ASSERT_EQ(com.SetBaud(handle, 12345), 1);
    EXPECT_EQ(com.Close(handle), 1);
    handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(tty::RateOf(watch), found);
  }
  ::close(watch);
}
#endif

// The driver's name as the system tells it, under a sysfs laid out as Linux's.
TEST(SystemPort, DriverNamedWhereTheSystemSaysIt) {
  testing::TempDir sys("sysfs");
  std::filesystem::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
  std::filesystem::create_directories(sys / "class/tty/ttyUSB0/device");
  std::filesystem::create_directory_symlink(sys / "bus/usb-serial/drivers/ftdi_sio",
                                            sys / "class/tty/ttyUSB0/device/driver");
  std::filesystem::create_directories(sys / "class/tty/ttyS0");  // no device behind it
  struct Case {
    std::string port, name, driver;
  } cases[] = {
      {"/dev/ttyUSB0", "ttyUSB0", "ftdi_sio"},
      {"/dev/ttyS0", "ttyS0", ""},
      {"/tmp/ttyUSB0", "", ""},  // no device node
      {"sim", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const SystemPortInfo info = SystemPortOf(c.port, sys.path().string());
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.driver, c.driver);
  }
}

TEST_F(PtyTest, SecondOpenFailsAlsoAsRoot) {
  handle = com.OpenDevice(slave, 19200);
  ASSERT_GE(handle, 3);
  EXPECT_EQ(com.OpenDevice(slave, 19200), INVALID_HANDLE_VALUE);
  Com32::Ports().devices[2] = slave;
  EXPECT_EQ(com.Open(3, 19200), INVALID_HANDLE_VALUE);
  EXPECT_EQ(com.LastOpenError(), OpenError::kInUse);
  // The lock holds even past the process's own table, as it would for another program.
  OpenError why = OpenError::kNone;
  EXPECT_EQ(OpenSystemLine(slave, RealClock::Instance(), &why, nullptr), nullptr);
  EXPECT_EQ(why, OpenError::kInUse);
  EXPECT_EQ(com.Close(handle), 1);
  handle = com.Open(3, 19200);
  EXPECT_GE(handle, 3);
  Com32::Ports() = PortTable{};
}

TEST_F(PtyTest, NeverTakesDescriptorsZeroToTwo) {
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  HANDLE h = com.OpenDevice(slave, 19200);
  bool lowFree[3];
  for (int fd = 0; fd < 3; ++fd) lowFree[fd] = ::fcntl(fd, F_GETFD) == -1;
  com.Close(h);
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  EXPECT_GE(h, 3);
  for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(lowFree[fd]) << fd;
}

TEST_F(PtyTest, DevicesThatCannotOpenSayWhy) {
  namespace fs = std::filesystem;
  const testing::TempDir temp("open");
  const fs::path& dir = temp.path();
  std::ofstream(dir / "file") << "not a port";
  fs::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    std::string device;
    OpenError why;
    std::string words;  // what LastOpenFailure starts with
  } cases[] = {
      {"/dev/tarvisp-no-such-port", OpenError::kNoSuchDevice, "no such device"},
      {"/dev/null", OpenError::kNotSerialPort, "not a serial port"},
      {(dir / "file").string(), OpenError::kNotSerialPort, "not a serial port"},
      {dir.string(), OpenError::kNotSerialPort, "not a serial port"},
      {(dir / "loop").string(), OpenError::kOther,
       std::string(Describe(OpenError::kOther)) + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    OpenError why = OpenError::kNone;
    EXPECT_EQ(com.OpenDevice(c.device, 19200, {}, &why), INVALID_HANDLE_VALUE);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(com.LastOpenError(), c.why);
    EXPECT_EQ(com.LastOpenFailure(), c.words);
  }
}

TEST_F(PtyTest, NoPermissionNamesTheFix) {
  // Root passes every permission check, so the open runs in a child that gives root up; anyone
  // else is kept out of their own pty by its mode.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const uid_t nobody = 65534;
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        ::_exit(100);
      }
    } else if (::chmod(slave.c_str(), 0) != 0) {
      ::_exit(101);
    }
    Com32 child;
    OpenError why = OpenError::kNone;
    const HANDLE h = child.OpenDevice(slave, 19200, {}, &why);
    ::_exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(why) : 102);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(OpenError::kNoPermission));
  EXPECT_NE(std::string(Describe(OpenError::kNoPermission)).find("dialout group"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvisp
