// The demo firmware (tests/data/hello.hex) on s51 behind the in-process simulated chip, on the
// real clock. Skipped where s51 is not installed. Bounds are wide: a busy machine runs s51
// slowly.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>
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

// Signal 0 delivers nothing and only tests that the process exists. A killed child that nobody has
// waited for still exists, so true also means reaped. Needs a positive pid, as -1 addresses many
// processes.
bool ProcessGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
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
  // RTS is set while DTR still holds the chip in reset, so the choice stands when dropping DTR
  // releases it.
  void Reset(bool bootLoader) {
    line->SetDtr(true);
    line->SetRts(bootLoader);
    clock.Pause(50);
    line->SetDtr(false);
  }
  // Reads until `text` has come or `seconds` passed; generous: a busy machine runs s51 slowly.
  std::string ReadUntil(std::string_view text, int seconds = 20) {
    // Searches all that has been gathered, so a text split over several reads is still found. The
    // result may run past the text, and on timeout holds whatever came.
    std::string read;
    const Micros deadline = clock.Now() + Micros{seconds} * 1'000'000;
    while (read.find(text) == std::string::npos && clock.Now() < deadline) {
      // Wakes at least every 100 ms to check the deadline, even on a silent line.
      line->WaitFor(1, 100'000);
      std::string more(line->Waiting(), '\0');
      line->Take({reinterpret_cast<std::uint8_t*>(more.data()), more.size()});
      read += more;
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
