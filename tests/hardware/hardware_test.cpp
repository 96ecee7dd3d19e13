// SPDX-License-Identifier: GPL-3.0-or-later
// A real board on a real port, named by the environment; skipped cleanly when none is named.
//
//   TARVISP_TEST_PORT=/dev/ttyUSB0 ctest -L hardware        read-only: connect and read
//   TARVISP_TEST_PORT=... TARVISP_TEST_WRITE=1 ctest -L hardware
//                                                           also erases and programs Block4
// TARVISP_TEST_XTAL gives the board's crystal in MHz (default 18). A tarvisp-sim pseudo-terminal
// serves as the board too.
//
// Every test runs in both of the driver's ways of waiting: the window's fixed pauses and the
// command line's waits on the replies. A board answers at once and the port keeps what arrives, so
// a busy computer only lengthens the fixed pauses; tarvisp-sim standing in for the board is a
// process on that computer, and may answer later than a fixed pause on a busy one.
#include <gtest/gtest.h>
#ifdef __linux__
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdlib>
#include <string>

#include "chip/tarvisp_chip.h"
#include "device/com32.h"
#include "device/tarvisp_isp.h"

namespace tarvisp {
namespace {

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

class Board : public ::testing::TestWithParam<WaitMode> {
 protected:
  void SetUp() override {
    const char* port = Env("TARVISP_TEST_PORT");
    if (port == nullptr) GTEST_SKIP() << "no board: set TARVISP_TEST_PORT to its serial device";
    const char* xtal = Env("TARVISP_TEST_XTAL");
    isp_.SetWaitPolicy(GetParam() == WaitMode::kFixedPauses ? WaitPolicy::FixedPauses()
                                                            : WaitPolicy::ReplyDriven());
    handle_ = com_.OpenDevice(port, 19200);
    ASSERT_GE(handle_, 3) << "cannot open " << port;
    isp_.BootMode(handle_);
    ASSERT_EQ(isp_.AutoBaud(handle_), 1) << "no echo of 'U': check the cable, power, EA and P2.7";
    ASSERT_EQ(isp_.SpecifyOscilator(handle_, xtal != nullptr ? std::atoi(xtal) : 18), 1);
  }
  void TearDown() override {
    if (handle_ >= 3) com_.Close(handle_);
  }

  // The 1 KB window at `start`, as the window's Read fetches it.
  std::array<unsigned char, 1024> Window(unsigned short start) {
    std::array<unsigned char, 4096> text{};
    std::array<unsigned char, 1024> bytes{};
    std::uint32_t length = 0;
    const auto end = static_cast<unsigned short>(start + bytes.size() - 1);
    EXPECT_EQ(isp_.DisplayData(handle_, text.data(), start, end, text.size(), &length), 1);
    EXPECT_EQ(TarvispIsp::GetData(text.data(), bytes.data(), start, end, length), 1);
    return bytes;
  }

  Com32 com_;
  TarvispIsp isp_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_P(Board, ReadsVectorStatusSecurityAndAWindow) {
  unsigned char vector[2] = {'?', '?'}, status[2] = {'?', '?'}, lock = 0xA5;
  EXPECT_EQ(isp_.ReadBootVector(handle_, vector), 1);
  EXPECT_EQ(isp_.ReadStatusByte(handle_, status), 1);
  EXPECT_EQ(isp_.ReadSecurityBits(handle_, &lock), 1);
  EXPECT_NE(vector[0], '?');
  EXPECT_NE(status[0], '?');
  EXPECT_NE(lock, 0xA5);
  Window(0x0000);
}

TEST_P(Board, ErasesProgramsAndReadsBackBlock4) {
  if (Env("TARVISP_TEST_WRITE") == nullptr) GTEST_SKIP() << "set TARVISP_TEST_WRITE=1 to erase";
  ASSERT_EQ(isp_.EraseBlock4(handle_), 1);
  ASSERT_EQ(isp_.BlankCheck4(handle_), 1);
  // 16 bytes 00..0F at C000H.
  const std::string text = ":10C00000000102030405060708090A0B0C0D0E0FB8";
  ASSERT_EQ(isp_.ProgramData(handle_, reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size())),
            1);
  const auto bytes = Window(0xC000);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[static_cast<std::size_t>(i)], i) << i;
  for (std::size_t i = 16; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], chip::kErasedByte) << i;
  EXPECT_EQ(isp_.BlankCheck4(handle_), 0);
  EXPECT_EQ(isp_.EraseBlock4(handle_), 1);
  EXPECT_EQ(isp_.BlankCheck4(handle_), 1);
}

INSTANTIATE_TEST_SUITE_P(Waits, Board,
                         ::testing::Values(WaitMode::kFixedPauses, WaitMode::kReplyDriven),
                         [](const auto& mode) {
                           return std::string(mode.param == WaitMode::kFixedPauses ? "FixedPauses"
                                                                                   : "ReplyDriven");
                         });

#ifdef __linux__
// The port's driver is asked for low latency while the port is open and has its flag back after.
// A USB adapter's driver (ftdi_sio) grants it; a pseudo-terminal has no flags and is skipped.
TEST(Port, LowLatencyWhileOpenAndGivenBackOnClose) {
  const char* port = Env("TARVISP_TEST_PORT");
  if (port == nullptr) GTEST_SKIP() << "no board: set TARVISP_TEST_PORT to its serial device";
  const int watch = ::open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(watch, 0) << port;
  serial_struct before{};
  if (::ioctl(watch, TIOCGSERIAL, &before) != 0) {
    ::close(watch);
    GTEST_SKIP() << "the driver has no serial flags";
  }
  Com32 com;
  const HANDLE h = com.OpenDevice(port, 19200);
  ASSERT_GE(h, 3);
  const LowLatency asked = Com32::LowLatencyOf(h);
  serial_struct during{};
  ASSERT_EQ(::ioctl(watch, TIOCGSERIAL, &during), 0);
  if (asked.answer == LowLatency::Answer::kGranted ||
      asked.answer == LowLatency::Answer::kAlreadyOn) {
    EXPECT_NE(during.flags & ASYNC_LOW_LATENCY, 0) << Describe(asked);
  }
  com.Close(h);
  serial_struct after{};
  ASSERT_EQ(::ioctl(watch, TIOCGSERIAL, &after), 0);
  EXPECT_EQ(after.flags & ASYNC_LOW_LATENCY, before.flags & ASYNC_LOW_LATENCY) << Describe(asked);
  ::close(watch);
}
#endif

}  // namespace
}  // namespace tarvisp
