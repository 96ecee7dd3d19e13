// SPDX-License-Identifier: GPL-3.0-or-later
// The demo firmware (tests/data/hello.hex) on s51 behind the in-process simulated chip, on the
// real clock. Skipped where s51 is not installed. Bounds are wide: a busy machine runs s51
// slowly.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "device/clock.h"
#include "firmware/hex.h"
#include "firmware/hex_file.h"
#include "sim/chip.h"
#include "sim/program_runner.h"
#include "sim/s51_program.h"
#include "sim/sim_line.h"

namespace tarvisp::sim {
namespace {

// Runs the demo firmware from reset to serial output and follows the s51 process behind it. The
// fixture loads the flash and opens a line at 9600 baud; Reset then picks the boot loader or the
// flash program, and ReadUntil gathers what the chip sends. The tests note the process id while
// the program runs, because they check it after the reset, reopening or destruction that should
// have ended the process.
constexpr char kGreeting[] = "Hello from Tarvisp\r\n";

// Only a view: the text must outlive every use of the span.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An unreadable or malformed file gives an empty vector, which SetUp turns into a failure;
// otherwise the whole flash image is returned, not just the file's bytes.
std::vector<std::uint8_t> HelloImage() {
  std::vector<std::uint8_t> text;
  std::string error;
  if (!ReadHexFile(TARVISP_HELLO_HEX, text, error)) return {};
  FlashImage image;
  if (!LoadHex(text, image).ok()) return {};
  return {image.begin(), image.end()};
}

// A program that prints without pause: 'U' at 9600 baud on 11.0592 MHz, for ever.
std::vector<std::uint8_t> FloodImage() {
  std::vector<std::uint8_t> flash(0x10000, 0xFF);
  const std::uint8_t code[] = {
      0x75, 0x98, 0x50,  // MOV SCON,#50H    mode 1
      0x75, 0x89, 0x20,  // MOV TMOD,#20H    timer 1 auto-reload
      0x75, 0x8D, 0xFD,  // MOV TH1,#0FDH    9600 baud
      0xD2, 0x8E,        // SETB TR1
      0x75, 0x99, 0x55,  // again: MOV SBUF,#'U'
      0x30, 0x99, 0xFD,  // JNB TI,$
      0xC2, 0x99,        // CLR TI
      0x80, 0xF6,        // SJMP again
  };
  std::copy(std::begin(code), std::end(code), flash.begin());
  return flash;
}

// Signal 0 delivers nothing and only tests that the process exists. A killed child that nobody has
// waited for still exists, so true also means reaped. Needs a positive pid, as -1 addresses many
// processes.
bool ProcessGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// What the system tells of a process: its resident memory in kB, the CPU time it took.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoul(field);  // user and system time
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class S51Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!S51Available()) GTEST_SKIP() << "s51 is not installed (apt install sdcc-ucsim)";
    const std::vector<std::uint8_t> image = HelloImage();
    ASSERT_FALSE(image.empty()) << TARVISP_HELLO_HEX;
    chip->LoadFlash(image);
    chip->SetStatusByte(0x00);
    chip->SetProgramRunner(DefaultProgramRunner());
    line = std::make_unique<SimLine>(chip, clock);
    ASSERT_TRUE(line->Configure(9600));
  }
  void Reset(bool bootLoader) {
    line->SetDtr(true);
    line->SetRts(bootLoader);
    clock.Pause(50);
    line->SetDtr(false);
  }
  // Reads until `text` has come or `seconds` passed; generous: a busy machine runs s51 slowly.
  std::string ReadUntil(std::string_view text, int seconds = 20) {
    std::string read;
    const Micros deadline = clock.Now() + Micros{seconds} * 1'000'000;
    while (read.find(text) == std::string::npos && clock.Now() < deadline) {
      line->WaitFor(1, 100'000);
      std::string more(line->Waiting(), '\0');
      line->Take({reinterpret_cast<std::uint8_t*>(more.data()), more.size()});
      read += more;
    }
    return read;
  }
  // Reads for `ms` of real time; how many bytes came.
  std::size_t ReadFor(int ms) {
    std::size_t read = 0;
    const Micros until = clock.Now() + Micros{ms} * 1000;
    while (clock.Now() < until) {
      line->WaitFor(1, until - clock.Now());
      std::uint8_t buf[512];
      read += line->Take(buf);
    }
    return read;
  }
  S51Program* S51() const { return dynamic_cast<S51Program*>(chip->Program()); }

  RealClock& clock = RealClock::Instance();
  std::shared_ptr<Chip> chip = std::make_shared<Chip>();
  std::unique_ptr<SimLine> line;
};

TEST_F(S51Test, GreetsEchoesAndEndsWithAResetIntoTheBootLoader) {
  const Micros released = clock.Now();
  Reset(false);
  ASSERT_TRUE(S51()->Running()) << chip->ProgramError();
  const pid_t pid = S51()->Pid();
  EXPECT_EQ(ReadUntil(kGreeting), kGreeting);
  std::printf("[ measured ] Run to greeting: %lld ms\n",
              static_cast<long long>((clock.Now() - released) / 1000));

  // A burst at the full line rate, every character of it echoed.
  const std::string burst = "a burst of forty characters, all echoed";
  ASSERT_TRUE(line->Write(Bytes(burst)));
  EXPECT_EQ(ReadUntil(burst), burst);

  Reset(true);
  EXPECT_FALSE(S51()->Running());
  EXPECT_TRUE(ProcessGone(pid)) << "s51 was killed and reaped";
  ASSERT_TRUE(line->Write(Bytes("U")));
  EXPECT_EQ(ReadUntil("U", 2), "U") << "the boot loader answers again";
}

TEST_F(S51Test, TheNextOpenOrTheChipsEndEndsS51) {
  Reset(false);
  ASSERT_TRUE(S51()->Running()) << chip->ProgramError();
  pid_t pid = S51()->Pid();
  line.reset();
  EXPECT_FALSE(ProcessGone(pid)) << "closing the port leaves the program running";
  line = std::make_unique<SimLine>(chip, clock);  // DTR high: RESET
  EXPECT_TRUE(ProcessGone(pid));

  Reset(false);
  ASSERT_TRUE(S51()->Running());
  pid = S51()->Pid();
  line.reset();
  chip.reset();
  EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(S51Test, AnErasedFlashRunsWithoutAProcess) {
  chip->EraseFlash();
  Reset(false);
  EXPECT_TRUE(S51()->Running());
  EXPECT_EQ(S51()->Pid(), -1) << "FF is MOV R7,A everywhere: nothing to see, nothing to start";
  EXPECT_FALSE(chip->ProgramPolled());
}

// s51 runs in bursts paced to the chip: a program that waits for input, and one that prints
// without pause, each cost a small share of a core, and s51 keeps nothing of what it prints, so
// its memory stays where it was.
TEST_F(S51Test, AnIdleOrAFloodingProgramCostsLittleAndKeepsNothingBack) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> image;
    std::size_t least;  // bytes that come meanwhile, on a machine however busy
  } cases[] = {{"waits for input", HelloImage(), 0}, {"prints without pause", FloodImage(), 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chip->LoadFlash(c.image);
    Reset(false);
    ASSERT_TRUE(S51()->Running()) << chip->ProgramError();
    const pid_t pid = S51()->Pid();
    ReadFor(200);  // s51's own start, and the greeting
    const double cpu = CpuSeconds(pid);
    const long memory = ResidentKb(pid);
    const std::size_t read = ReadFor(600);
    const double took = CpuSeconds(pid) - cpu;
    std::printf("[ measured ] %s: s51 took %.2f s of CPU in 0.6 s, %ld kB more memory\n", c.name,
                took, ResidentKb(pid) - memory);
    EXPECT_LT(took, 0.15) << "a quarter of a core at most";
    EXPECT_LT(ResidentKb(pid) - memory, 1024);
    EXPECT_GE(read, c.least);
    EXPECT_EQ(S51()->Dropped(), 0u) << "the line carried all it printed";
    Reset(true);
  }
}

// s51 gets no descriptor of the host's but its own five: a connection the host holds (a
// client's, which a library did not make close-on-exec) must not live on in s51.
TEST_F(S51Test, S51InheritsNoSocketOfTheHost) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Above the five the child sets up, as a server's sockets are.
  for (int& fd : pair) {
    const int high = ::fcntl(fd, F_DUPFD, 20);
    ::close(fd);
    fd = high;
  }
  Reset(false);
  ASSERT_TRUE(S51()->Running()) << chip->ProgramError();
  const std::filesystem::path fds = "/proc/" + std::to_string(S51()->Pid()) + "/fd";
  std::size_t seen = 0;
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    EXPECT_FALSE(target.starts_with("socket:")) << fd.path() << " -> " << target;
    ++seen;
  }
  EXPECT_GE(seen, 5u);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A program that prints one line without pause at 9600 baud, the host at the same rate: every
// line the host reads is that line, in order, no character lost, doubled or moved.
// Fails today (characters the line could carry are dropped); run it with
// --gtest_also_run_disabled_tests until the simulator keeps them.
TEST_F(S51Test, AProgramThatPrintsWithoutPauseComesThroughAsPrinted) {
  constexpr std::string_view kLine = "flood line 0123456789 abcdefghijklmnopqrstuvwxyz\r\n";
  std::vector<std::uint8_t> flash(0x10000, 0xFF);
  const std::uint8_t code[] = {
      0x75, 0x98, 0x50,  // MOV SCON,#50H    mode 1
      0x75, 0x89, 0x20,  // MOV TMOD,#20H    timer 1 auto-reload
      0x75, 0x8D, 0xFD,  // MOV TH1,#0FDH    9600 baud on 11.0592 MHz
      0xD2, 0x8E,        // SETB TR1
      0x90, 0x01, 0x00,  // line: MOV DPTR,#0100H
      0xE4,              // next: CLR A
      0x93,              // MOVC A,@A+DPTR
      0x60, 0xF9,        // JZ line
      0xF5, 0x99,        // MOV SBUF,A
      0x30, 0x99, 0xFD,  // JNB TI,$
      0xC2, 0x99,        // CLR TI
      0xA3,              // INC DPTR
      0x80, 0xF2,        // SJMP next
  };
  std::copy(std::begin(code), std::end(code), flash.begin());
  std::copy(kLine.begin(), kLine.end(), flash.begin() + 0x100);
  flash[0x100 + kLine.size()] = 0x00;
  chip->LoadFlash(flash);
  Reset(false);
  ASSERT_TRUE(S51()->Running()) << chip->ProgramError();
  std::string read;
  const Micros until = clock.Now() + 4'000'000;
  while (clock.Now() < until) {
    line->WaitFor(1, until - clock.Now());
    std::string more(line->Waiting(), '\0');
    line->Take({reinterpret_cast<std::uint8_t*>(more.data()), more.size()});
    read += more;
  }
  // From the first line end on; the last line may be cut by the end of the reading.
  const std::size_t first = read.find('\n');
  ASSERT_NE(first, std::string::npos) << read;
  std::istringstream lines(read.substr(first + 1));
  int good = 0;
  std::vector<std::string> bad;
  for (std::string text; std::getline(lines, text);) {
    if (lines.eof()) break;
    if (text + '\n' == kLine) {
      ++good;
    } else {
      bad.push_back(text);
    }
  }
  EXPECT_GE(good, 30);
  EXPECT_TRUE(bad.empty()) << bad.size() << " lines of " << good + bad.size()
                           << " came changed, the first: '" << bad.front() << "'";
  EXPECT_EQ(S51()->Dropped(), 0u);
}

TEST_F(S51Test, ACrystalTwiceAsFastGarblesTheGreeting) {
  // 22 MHz from the connect: the firmware's timer setup gives 19 kbaud against the host's 9600.
  Reset(true);
  ASSERT_TRUE(line->Write(Bytes("U")));
  ASSERT_EQ(ReadUntil("U", 2), "U");
  // Data byte 16H is 22 (MHz). The checksum brings the sum to zero: 01+00+00+02+16 = 19H, and
  // 100H-19H = E7H.
  ASSERT_TRUE(line->Write(Bytes(":0100000216E7")));
  ASSERT_EQ(ReadUntil(".\r\n", 2), ":0100000216E7.\r\n");
  Reset(false);
  ASSERT_TRUE(S51()->Running()) << chip->ProgramError();
  // Garbled output may never hold a line feed, so the wait is kept to 3 seconds.
  const std::string read = ReadUntil("\n", 3);
  EXPECT_FALSE(read.empty()) << "something arrives, garbled";
  EXPECT_EQ(read.find("Hello"), std::string::npos) << read;
}

}  // namespace
}  // namespace tarvisp::sim
