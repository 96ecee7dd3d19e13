// SPDX-License-Identifier: GPL-3.0-or-later
// Com32 on the Win32 back end. The cases without a port run anywhere; the others need a COM port
// with a simulated chip at its far end, named by TARVISP_TEST_COM (tests/windows/wine_test.sh
// maps one to tarvisp-sim's pseudo-terminal under wine). Real clock; every wait is kept short.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "device/com32.h"
#include "device/serial_line.h"
#include "tests/device/win32_port.h"
#include "tests/support/line_conformance.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watched_clock.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

TEST(Win32Names, EverySpellingOfAComPortIsOneDevice) {
  struct Case {
    const char* name;
    const char* identity;
  } cases[] = {
      {"COM5", "\\\\.\\COM5"},
      {"com5", "\\\\.\\COM5"},
      {"\\\\.\\COM5", "\\\\.\\COM5"},
      {"Com12", "\\\\.\\COM12"},
      {"COM256", "\\\\.\\COM256"},
      // Not port names: left as they are.
      {"COM0", "COM0"},
      {"COMX", "COMX"},
      {"COM", "COM"},
      {"COM5a", "COM5a"},
      {"xCOM5", "xCOM5"},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceIdentity(c.name), c.identity) << c.name;
  EXPECT_EQ(PortTable{}.devices, (std::array<std::string, 4>{"COM1", "COM2", "COM3", "COM4"}));
}

TEST(Win32Open, DevicesThatCannotOpenSayWhy) {
  const testing::TempDir temp("open");
  const fs::path& dir = temp.path();
  std::ofstream(dir / "file") << "not a port";
  struct Case {
    std::string device;
    OpenError why;
  } cases[] = {
      {"COM250", OpenError::kNoSuchDevice},
      {"\\\\.\\COM251", OpenError::kNoSuchDevice},
      {(dir / "absent").string(), OpenError::kNoSuchDevice},
      {"NUL", OpenError::kNotSerialPort},
      {(dir / "file").string(), OpenError::kNotSerialPort},
      {dir.string(), OpenError::kNotSerialPort},
  };
  Com32 com;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    OpenError why = OpenError::kNone;
    EXPECT_EQ(com.OpenDevice(c.device, 19200, {}, &why), INVALID_HANDLE_VALUE);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(com.LastOpenFailure(), Describe(c.why));
  }
}

// A COM port with tarvisp-sim at the far end: its boot loader echoes every 'U'.
const char* TestPort() {
  const char* port = std::getenv("TARVISP_TEST_COM");
  return port != nullptr && *port != '\0' ? port : nullptr;
}

// That port's far end for the read rules every line keeps; it sends what the near end writes.
class ComFarEnd : public tarvisp::testing::EchoFarEnd {
 public:
  static constexpr bool kVirtual = false;

  Clock& clock() { return RealClock::Instance(); }
  HANDLE Open(Com32& com) {
    if (TestPort() == nullptr) {
      Skip();
      return INVALID_HANDLE_VALUE;
    }
    return com.OpenDevice(TestPort(), 19200);
  }

 private:
  static void Skip() { GTEST_SKIP() << "TARVISP_TEST_COM names no port"; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Com, LineConformance, ComFarEnd);

class Win32PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestPort() == nullptr) GTEST_SKIP() << "TARVISP_TEST_COM names no port";
    name = TestPort();
  }
  void TearDown() override {
    if (handle > 0) com.Close(handle);
  }

  std::string name;
  Com32 com;  // the real clock
  HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST_F(Win32PortTest, OpensRaw8N1WithoutFlowControlAndRestoresOnClose) {
  ASSERT_TRUE(testing::LeavePortAt(name, 2400));
  for (unsigned baud : {19200u, 9600u}) {
    SCOPED_TRACE(baud);
    handle = com.OpenDevice(name, baud);
    ASSERT_GE(handle, 3);
    testing::CommSettings s;
    ASSERT_TRUE(testing::ReadSettings(handle, &s));  // a port's handle is the system's own
    EXPECT_EQ(s.baud, baud);
    EXPECT_EQ(s.byteSize, 8);
    EXPECT_FALSE(s.parity);
    EXPECT_FALSE(s.twoStopBits);
    EXPECT_FALSE(s.flowControl);
    // A pseudo-terminal has no modem lines; that is not an error.
    EXPECT_EQ(com.ClearDtr(handle), 1);
    EXPECT_EQ(com.SetRts(handle), 1);
    EXPECT_EQ(com.Close(handle), 1);
    handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(testing::PortBaud(name), 2400u);
  }
}

// On the real clock a wait sleeps on the port until the chip speaks, in a read that blocks, and
// then the line time of the rest: never a look a slice. The chip echoes each 'U'.
TEST_F(Win32PortTest, AWaitSleepsOnThePortUntilTheChipSpeaks) {
  constexpr Micros kMs = 1000;
  testing::WatchedClock clock(true);
  Com32 watched(clock);
  handle = watched.OpenDevice(name, 19200);
  ASSERT_GE(handle, 3);
  Line* line = Com32::LineOf(handle);
  struct Case {
    const char* what;
    std::string sent;
    Micros bound;
  } cases[] = {{"nothing comes", "", 300 * kMs}, {"four echoes", "UUUU", 5000 * kMs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int waits = clock.Waits();
    const Micros start = clock.Now();
    if (!c.sent.empty()) {
      ASSERT_EQ(watched.Write(handle, static_cast<int>(c.sent.size()),
                              reinterpret_cast<const unsigned char*>(c.sent.data())),
                1);
    }
    const std::size_t count = std::max<std::size_t>(c.sent.size(), 1);
    EXPECT_EQ(line->WaitFor(count, c.bound), c.sent.size());
    if (c.sent.empty()) {
      EXPECT_GE(clock.Now() - start, c.bound);
    } else {
      EXPECT_LT(clock.Now() - start, c.bound / 2) << "the read waited for its bound";
    }
    // An echo that comes late costs a wake more.
    EXPECT_LE(clock.Waits() - waits, 3)
        << clock.Blocks() << " blocks, " << clock.Pauses() << " pauses in all";
  }
}

TEST_F(Win32PortTest, OpenOnceInEverySpelling) {
  handle = com.OpenDevice(name, 19200);
  ASSERT_GE(handle, 3);
  for (const std::string& other : {name, "\\\\.\\" + name}) {
    OpenError why = OpenError::kNone;
    EXPECT_EQ(com.OpenDevice(other, 19200, {}, &why), INVALID_HANDLE_VALUE) << other;
    EXPECT_EQ(why, OpenError::kInUse);
  }
  // The system keeps it to this one open too, as it would for another program.
  OpenError why = OpenError::kNone;
  EXPECT_EQ(OpenSystemLine(name, RealClock::Instance(), &why, nullptr), nullptr);
  EXPECT_EQ(why, OpenError::kInUse);
  EXPECT_EQ(com.Close(handle), 1);
  handle = com.OpenDevice(name, 19200);
  EXPECT_GE(handle, 3);
}

// Ctrl-C ends the program, as on POSIX a signal does, and the port gets back the settings it had
// before the program opened it. The program is a child (ChildTakesCtrlC) with a console of its own.
TEST_F(Win32PortTest, CtrlCRestoresThePortBeforeTheProgramEnds) {
  ASSERT_TRUE(testing::LeavePortAt(name, 2400));
  bool opened = false;
  ASSERT_TRUE(testing::RunChild("Win32PortChild.*", name, &opened)) << "Ctrl-C did not end it";
  ASSERT_TRUE(opened) << "the child did not open " << name;
  EXPECT_EQ(testing::PortBaud(name), 2400u);
}

TEST(Win32PortChild, TakesCtrlCWithThePortOpen) {
  const char* port = std::getenv("TARVISP_CTRL_C_PORT");
  if (port == nullptr || *port == '\0')
    GTEST_SKIP() << "run by CtrlCRestoresThePortBeforeTheProgramEnds";
  RestorePortsOnSignals();
  Com32 com;
  ASSERT_GE(com.OpenDevice(port, 19200), 3);
  testing::SignalOpened();
  ASSERT_TRUE(testing::PressCtrlC());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  FAIL() << "still running after Ctrl-C";
}

}  // namespace
}  // namespace tarvisp
