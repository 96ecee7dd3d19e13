// Com32 end to end over a real pseudo-terminal: the test plays the far end on the master side.
// Real clock. Nothing here depends on how busy the machine is: bytes the far end sends are waited
// for until the near end has them, bytes meant to come late are sent once the read waits for them,
// and time is bounded only from below or far from what a busy machine adds.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/com32.h"
#include "device/serial_line.h"
#include "tests/support/temp_dir.h"

namespace tarvisp {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The real clock, watched: every wait of Com32 passes through it, so a test knows when a read has
// passed its pause and waits for more.
class WatchedClock final : public Clock {
 public:
  Micros Now() const override { return RealClock::Instance().Now(); }
  void PauseMicros(Micros us) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++pauses_;
    }
    begun_.notify_all();
    RealClock::Instance().PauseMicros(us);
  }
  int Pauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }
  // Until `count` pauses have begun; false after 10 s without.
  bool AwaitPauses(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return begun_.wait_for(lock, std::chrono::seconds(10), [&] { return pauses_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable begun_;
  int pauses_ = 0;
};

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    slave = ::ptsname(master);
  }
  void TearDown() override {
    if (handle > 0) com.Close(handle);
    if (master >= 0) ::close(master);
  }
  void FarEndSends(const std::string& bytes) {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Until the near end has `count` bytes waiting: the kernel hands a pty's bytes over a moment
  // after they are written, and on a busy machine that moment can outlast a read's pause.
  void NearEndHas(int count) {
    const auto giveUp = steady_clock::now() + std::chrono::seconds(10);
    int waiting = 0;
    while (::ioctl(static_cast<int>(handle), FIONREAD, &waiting) == 0 && waiting < count &&
           steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(waiting, count);
  }
  // Runs `act` on another thread once a read begun now waits for more than is waiting: after its
  // pause, at the next wait.
  std::thread WhenTheReadWaits(std::function<void()> act) {
    const int pauses = clock.Pauses();
    return std::thread([this, pauses, act] {
      EXPECT_TRUE(clock.AwaitPauses(pauses + 2)) << "the read never waited for more";
      act();
    });
  }
  std::string FarEndReceives(std::size_t count) {
    std::string got;
    while (got.size() < count) {
      pollfd p{.fd = master, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads and tells how long it took, in ms.
  long long TimedRead(std::uint32_t* got, std::uint32_t requested, unsigned char* buf,
                      std::uint32_t capacity, int* result) {
    auto start = steady_clock::now();
    *result = com.Read(handle, got, requested, buf, capacity);
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  }

  int master = -1;
  std::string slave;
  WatchedClock clock;
  Com32 com{clock};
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

TEST_F(PtyTest, WriteAndTheThreeReadOutcomes) {
  handle = com.OpenDevice(slave, 19200);
  ASSERT_GE(handle, 3);
  EXPECT_EQ(com.Write(handle, 13, reinterpret_cast<const unsigned char*>(":0100000307F5")), 1);
  EXPECT_EQ(FarEndReceives(13), ":0100000307F5");

  unsigned char buf[32];
  std::uint32_t got = 99;
  int result = -1;
  // Nothing arrived: after the pause, nothing.
  EXPECT_GE(TimedRead(&got, 18, buf, sizeof buf, &result), 40);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(got, 0u);

  // More waiting than asked: all of it.
  FarEndSends("hello");
  NearEndHas(5);
  TimedRead(&got, 1, buf, sizeof buf, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(std::string(buf, buf + got), "hello");

  // Fewer than asked: waits for exactly the count, and returns when it is there, not at the bound.
  FarEndSends("0123456789");
  NearEndHas(10);
  std::thread late = WhenTheReadWaits([&] {
    std::this_thread::sleep_for(milliseconds(100));
    FarEndSends("abcdefghXY");
  });
  long long ms = TimedRead(&got, 18, buf, sizeof buf, &result);
  late.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(std::string(buf, buf + got), "0123456789abcdefgh");
  EXPECT_GE(ms, 140);  // its pause, then the far end's 100 ms
  EXPECT_LT(ms, kBegunReadBound / 1000 / 2);
  NearEndHas(2);
  TimedRead(&got, 1, buf, sizeof buf, &result);
  EXPECT_EQ(std::string(buf, buf + got), "XY");  // the rest stayed queued
}

TEST_F(PtyTest, BoundAndCapacity) {
  com.SetReadBound(300'000);
  handle = com.OpenDevice(slave, 19200);
  ASSERT_GE(handle, 3);
  unsigned char buf[32];
  std::uint32_t got = 0;
  int result = -1;

  FarEndSends("0123456789");
  NearEndHas(10);
  long long ms = TimedRead(&got, 18, buf, sizeof buf, &result);
  EXPECT_EQ(result, 0);
  EXPECT_GE(ms, 340);
  EXPECT_LT(ms, kBegunReadBound / 1000 / 2) << "this read's bound ended it, not the usual one";

  FarEndSends("0123456789");
  NearEndHas(10);
  unsigned char small[4];
  TimedRead(&got, 1, small, sizeof small, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(std::string(small, small + got), "0123");
  TimedRead(&got, 1, buf, sizeof buf, &result);  // the surplus left with the read
  EXPECT_EQ(result, 1);
  EXPECT_EQ(got, 0u);
}

TEST_F(PtyTest, InvalidHandlesPauseAndFail) {
  unsigned char buf[4];
  for (HANDLE bad : {HANDLE{0}, INVALID_HANDLE_VALUE}) {
    std::uint32_t got = 99;
    auto start = steady_clock::now();
    EXPECT_EQ(com.Read(bad, &got, 1, buf, sizeof buf), 0);
    EXPECT_GE(steady_clock::now() - start, milliseconds(40));
    EXPECT_EQ(com.Write(bad, 1, buf), 0);
    EXPECT_EQ(com.Close(bad), 0);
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

TEST_F(PtyTest, PortVanishingMidReadGivesZero) {
  com.SetReadBound(kBegunReadBound);
  handle = com.OpenDevice(slave, 19200);
  ASSERT_GE(handle, 3);
  FarEndSends("0123456789");
  NearEndHas(10);
  std::thread gone = WhenTheReadWaits([&] {
    ::close(master);
    master = -1;
  });
  unsigned char buf[32];
  std::uint32_t got = 0;
  int result = -1;
  long long ms = TimedRead(&got, 18, buf, sizeof buf, &result);
  gone.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(ms, kBegunReadBound / 1000 / 2);  // ended by the loss, not by the bound
  EXPECT_EQ(com.Write(handle, 1, buf), 0);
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
