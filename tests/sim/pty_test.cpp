// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-sim end to end: the real termios path of Com32 and the driver on the real clock, over
// the pseudo-terminal the simulator serves. The driver waits on the chip's replies: the simulator
// is a process on the same machine, and on a busy one it may answer later than any fixed pause
// allows (the fixed pauses are tested on the virtual clock). Kept short: the modem-line steps are
// shortened (a pseudo-terminal has no modem lines anyway).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "tests/support/sim_process.h"

namespace tarvisp {
namespace {

namespace fs = std::filesystem;

using testing::SimProcess;

fs::path TempFile(const std::string& name) {
  return fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
}

class PtySession : public ::testing::Test {
 protected:
  PtySession() {
    WaitPolicy policy = WaitPolicy::ReplyDriven(10);
    // A chip that answers is never held to a silence a busy machine could cause; the bound is
    // reached only when a test fails.
    policy.silentMs = 30'000;
    policy.pauseMs = 30'000;
    isp.SetWaitPolicy(policy);
  }

  bool Connect(const std::string& path) {
    h = isp.com().OpenDevice(path, 19200);
    if (h <= 0) return false;
    isp.BootMode(h);
    return isp.AutoBaud(h) == 1 && isp.SpecifyOscilator(h, 18) == 1;
  }
  void Close() { isp.com().Close(h); }

  std::vector<std::uint8_t> Read(unsigned start, unsigned end) {
    std::vector<unsigned char> text(4096);
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes(end - start + 1);
    if (isp.DisplayData(h, text.data(), static_cast<unsigned short>(start),
                        static_cast<unsigned short>(end), 4096, &length) != 1 ||
        TarvispIsp::GetData(text.data(), bytes.data(), start, end, length) != 1) {
      return {};
    }
    return bytes;
  }

  std::string ReadTwo(int (TarvispIsp::*read)(HANDLE, unsigned char*)) {
    unsigned char two[2] = {'?', '?'};
    return (isp.*read)(h, two) == 1 ? std::string(two, two + 2) : "failed";
  }

  TarvispIsp isp;  // the real clock
  HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(PtySession, ProgramReadBackAndConnectAgain) {
  const fs::path dump = TempFile("tarvisp-sim-dump.hex");
  SimProcess sim({"--dump", dump.string()});
  const std::string path = sim.Path();
  ASSERT_FALSE(path.empty()) << sim.Stderr();

  ASSERT_TRUE(Connect(path));
  std::vector<std::uint8_t> data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string hex = WriteHex(data, 0x0100);
  const ProgramWalk walk = WalkProgramRecords(AsBytes(hex));
  ASSERT_TRUE(walk.Sendable());
  EXPECT_EQ(isp.BlankCheck0(h), 1);
  for (const HexRecord& record : walk.records) {
    EXPECT_EQ(isp.ProgramData(h, reinterpret_cast<const unsigned char*>(record.text.data()),
                              static_cast<int>(record.text.size())),
              1);
  }
  EXPECT_EQ(isp.BlankCheck0(h), 0);
  EXPECT_EQ(Read(0x0100, 0x013F), data);
  Close();

  // No modem lines: the next session's 'U' syncs the loader again.
  ASSERT_TRUE(Connect(path));
  EXPECT_EQ(ReadTwo(&TarvispIsp::ReadStatusByte), "FF");
  EXPECT_EQ(isp.EraseBlock1(h), 1);
  Close();

  EXPECT_EQ(sim.Stop(), 0) << sim.Stderr();
  EXPECT_NE(sim.Stdout().find("security=00 status=FF vector=FC"), std::string::npos)
      << sim.Stdout();
  std::ifstream file(dump);
  std::stringstream dumped;
  dumped << file.rdbuf();
  EXPECT_EQ(dumped.str(), hex.substr(0, hex.find(":00000001FF")) + ":00000001FF\n");
  fs::remove(dump);
}

TEST_F(PtySession, StartsFromItsOptions) {
  const fs::path image = TempFile("tarvisp-sim-image.hex");
  std::vector<std::uint8_t> data(32, 0x5A);
  std::ofstream(image) << WriteHex(data, 0x2000);
  SimProcess sim({"--hex", image.string(), "--status", "00", "--vector", "12", "--security", "1,3",
                  "--no-pacing"});
  const std::string path = sim.Path();
  ASSERT_FALSE(path.empty()) << sim.Stderr();

  ASSERT_TRUE(Connect(path)) << "a pty chip starts in its boot loader whatever its status";
  EXPECT_EQ(ReadTwo(&TarvispIsp::ReadStatusByte), "00");
  EXPECT_EQ(ReadTwo(&TarvispIsp::ReadBootVector), "12");
  unsigned char lock = 0;
  EXPECT_EQ(isp.ReadSecurityBits(h, &lock), 1);
  EXPECT_EQ(lock, 0x0A);
  EXPECT_EQ(Read(0x2000, 0x201F), data);
  const unsigned char record[] = ":0100000000FF";
  EXPECT_EQ(isp.ProgramData(h, record, 13), 0) << "security bit 1 refuses it";
  Close();
  fs::remove(image);
}

// The answers' variants reach the chip: its dump comes as they say, and the driver reads it.
TEST_F(PtySession, AnswersAsItsVariantOptionsSay) {
  const fs::path image = TempFile("tarvisp-sim-variant.hex");
  std::vector<std::uint8_t> data(32, 0xAB);
  std::ofstream(image) << WriteHex(data, 0x2000);
  SimProcess sim({"--hex", image.string(), "--vector", "EA", "--no-pacing", "--dump-lead", "crlf",
                  "--dump-line-end", "lf", "--lower-case", "--answer-end", "lf"});
  const std::string path = sim.Path();
  ASSERT_FALSE(path.empty()) << sim.Stderr();

  ASSERT_TRUE(Connect(path));
  EXPECT_EQ(ReadTwo(&TarvispIsp::ReadBootVector), "ea");
  std::vector<unsigned char> text(4096);
  std::uint32_t length = 0;
  ASSERT_EQ(isp.DisplayData(h, text.data(), 0x2000, 0x201F, 4096, &length), 1);
  const std::string reply(text.begin(), text.begin() + length);
  std::string digits;
  for (int i = 0; i < 16; ++i) digits += "ab";
  const std::string lines = "\r\n2000=" + digits + "\n2010=" + digits + "\n";
  ASSERT_GT(reply.size(), lines.size());
  EXPECT_EQ(reply.substr(reply.size() - lines.size()), lines);
  EXPECT_EQ(reply.substr(0, 3), ":05") << "the echo of the request";
  EXPECT_EQ(Read(0x2000, 0x201F), data);
  Close();
  fs::remove(image);
}

// The family's options reach the chip it serves: its answers, character for character.
TEST_F(PtySession, AnswersAsItsFamilyOptionsSay) {
  const fs::path image = TempFile("tarvisp-sim-family.hex");
  std::ofstream(image) << WriteHex(std::vector<std::uint8_t>{0x00}, 0x2000);
  SimProcess sim({"--hex", image.string(), "--security", "1", "--no-pacing", "--write-refusal", "P",
                  "--answer-end", "cr", "--x-line-ends", "2", "--extra-line-ends", "lf",
                  "--echo-request-cr", "--not-blank-code", "0001"});
  const std::string path = sim.Path();
  ASSERT_FALSE(path.empty()) << sim.Stderr();
  Com32& com = isp.com();
  h = com.OpenDevice(path, 19200);
  ASSERT_GT(h, 0);
  // What comes back for `sent`: `count` characters, or what came before the line fell silent.
  auto reply = [&](const std::string& sent, std::size_t count) {
    com.Write(h, static_cast<int>(sent.size()),
              reinterpret_cast<const unsigned char*>(sent.data()));
    std::vector<unsigned char> got(count);
    std::uint32_t read = 0;
    com.ReadReply(h, &read, static_cast<std::uint32_t>(count), got.data(),
                  static_cast<std::uint32_t>(count), 10'000'000);
    return std::string(got.begin(), got.begin() + read);
  };
  const struct {
    std::string sent, expected;
  } cases[] = {
      {"U", "U"},
      {":0100000000FF", ":0100000000FFP\r\n"},
      {":0100000212EC", ":0100000212ECX\r\r\n"},
      {":050000042000207F0137\r", ":050000042000207F0137\r0001\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.sent, c.expected.size()), c.expected);
  Close();
  fs::remove(image);
}

// Behind the simulator's adapter every answer waits for its timer; the pty cannot lower it. Only
// a lower bound: a busy machine makes the wait longer, never shorter.
TEST_F(PtySession, AdapterLatencyHoldsEveryAnswer) {
  SimProcess sim({"--adapter-latency-ms", "100"});
  const std::string path = sim.Path();
  ASSERT_FALSE(path.empty()) << sim.Stderr();
  ASSERT_TRUE(Connect(path));
  EXPECT_EQ(Com32::LowLatencyOf(h).answer, LowLatency::Answer::kRefused);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadTwo(&TarvispIsp::ReadBootVector), "FC");
    const IspTiming& t = isp.LastTiming();
    EXPECT_GE(t.answered - t.written, 90'000) << "exchange " << i;
  }
  Close();
}

TEST_F(PtySession, SilentChipFailsTheConnect) {
  // No load makes a silent chip answer: the usual second of silence ends the connect.
  isp.SetWaitPolicy(WaitPolicy::ReplyDriven(10));
  SimProcess sim({"--fault", "silent"});
  const std::string path = sim.Path();
  ASSERT_FALSE(path.empty()) << sim.Stderr();
  EXPECT_FALSE(Connect(path));
  Close();
}

TEST_F(PtySession, DeviceVanishesWhenTheLineDies) {
  SimProcess sim({"--fault=die-after=40"});
  const std::string path = sim.Path();
  ASSERT_FALSE(path.empty()) << sim.Stderr();
  ASSERT_TRUE(Connect(path));  // 'U' and its echo, 13 out, 16 back: 31 characters
  EXPECT_EQ(isp.EraseBlock0(h), 0);
  EXPECT_EQ(sim.Wait(), 0) << "the simulator ends with its device";
  Close();
}

TEST(TarvispSimCommandLine, RefusesBadInput) {
  const fs::path bad = TempFile("tarvisp-sim-bad.hex");
  std::ofstream(bad) << ":0100000000FF\n:0100010000FF\n";  // second record's checksum is wrong
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--status", "GG"}, "--status needs two hex digits"},
      {{"--security", "4"}, "--security takes bits 1, 2 and 3"},
      {{"--fault", "sometimes"}, "unknown fault 'sometimes'"},
      {{"--fault", "drop-sent=x"}, "drop-sent needs a count"},
      {{"--hex"}, "--hex needs a value"},
      {{"--hex", "/nonexistent/file.hex"}, "/nonexistent/file.hex: "},
      {{"--hex", bad.string()}, "line 2"},
      {{"--hex", fs::temp_directory_path().string()}, "not a regular file"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--reset-min-ms", "10001"},
       "--reset-min-ms takes a number of milliseconds from 0 to 10000, not '10001'"},
      {{"--reset-min-ms=-5"}, "--reset-min-ms takes a number of milliseconds"},
      {{"--adapter-latency-ms", "256"},
       "--adapter-latency-ms takes a number of milliseconds from 0 to 255, not '256'"},
      {{"--rfc2217", "65536"}, "--rfc2217 takes a TCP port from 0 to 65535, not '65536'"},
      {{"--rfc2217"}, "--rfc2217 needs a value"},
      {{"--dump-lead", "crcr"}, "--dump-lead takes none, cr, lf, crlf, not 'crcr'"},
      {{"--dump-line-end=crcr"}, "--dump-line-end takes crlf, lf, lfcr, cr, not 'crcr'"},
      {{"--answer-end", "lfcr"}, "--answer-end takes crlf, lf, cr, not 'lfcr'"},
      {{"--lower-case=yes"}, "--lower-case takes no value"},
      {{"--", "x.hex"}, "unexpected argument 'x.hex'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    SimProcess sim(c.args);
    EXPECT_EQ(sim.Wait(), 2);
    EXPECT_NE(sim.Stderr().find(c.message), std::string::npos) << sim.Stderr();
    EXPECT_EQ(sim.Stdout(), "") << "no device was served";
  }
  fs::remove(bad);

  SimProcess help({"--help", "--"});  // "--" ends the options
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stdout().find("Usage: tarvisp-sim"), std::string::npos);
}

}  // namespace
}  // namespace tarvisp
