// SPDX-License-Identifier: GPL-3.0-or-later
// The user's program in the simulated chip: the UART rule between program and host, the rate a
// timer setup gives, and a scripted program on the virtual clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/clock.h"
#include "sim/chip.h"
#include "sim/program_runner.h"
#include "sim/s51_program.h"
#include "sim/sim_line.h"

namespace tarvisp::sim {
namespace {

constexpr char kGreeting[] = "Hello from Tarvisp\r\n";

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UartRuleTest, PassesWithinThreePercentAndGarblesBeyond) {
  const std::string text = "Hello from Tarvisp\r\n\x80\xFF";
  struct Case {
    unsigned tx, rx;
    bool passes;
  } cases[] = {
      {9600, 9600, true},     {9549, 9600, true},  // an 11 MHz crystal against 9600 baud
      {9888, 9600, true},     {9312, 9600, true},    {9600, 9888, true},    {9940, 9600, false},
      {9260, 9600, false},    {10'000, 9600, false}, {19'200, 9600, false}, {4800, 9600, false},
      {115'200, 9600, false}, {9600, 0, false},      {0, 9600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tx << " baud read at " << c.rx);
    EXPECT_EQ(BaudsMatch(c.tx, c.rx), c.passes);
    const std::string read = UartResample(text, c.tx, c.rx);
    if (c.passes) {
      EXPECT_EQ(read, text);
    } else {
      EXPECT_NE(read, text);
    }
  }
  // Twice the rate: each character's second half reads as a character of its own or is lost;
  // half the rate: two characters run into one.
  EXPECT_NE(UartResample("U", 19'200, 9600).size(), 0u);
  EXPECT_LT(UartResample(text, 4800, 9600).size(), text.size() * 2 + 1);
  EXPECT_LE(UartResample(text, 19'200, 9600).size(), text.size() / 2 + 1);
}

TEST(UartBaudTest, TimerSetups) {
  // SCON mode 1, timer 1 mode 2 running, as the demo firmware sets it.
  UartSetup t1{.scon = 0x50, .pcon = 0x00, .tmod = 0x20, .tcon = 0x40, .th1 = 0xFD};
  EXPECT_EQ(UartBaud(t1, 11'059'200, true), 9600u);
  EXPECT_EQ(UartBaud(t1, 11'000'000, true), 9549u);
  t1.pcon = 0x80;  // SMOD doubles it
  EXPECT_EQ(UartBaud(t1, 11'059'200, true), 19'200u);
  UartSetup stopped = t1;
  stopped.tcon = 0;
  EXPECT_EQ(UartBaud(stopped, 11'059'200, true), 0u);
  UartSetup counting = t1;
  counting.tmod = 0x60;
  EXPECT_EQ(UartBaud(counting, 11'059'200, true), 0u);
  // Timer 2 for sending only (TCLK); receiving still on timer 1.
  UartSetup t2 = t1;
  t2.pcon = 0;
  t2.t2con = 0x10;
  t2.rcap2 = 0xFFDC;  // 65536 - 36: 11.0592 MHz / 32 / 36 = 9600
  EXPECT_EQ(UartBaud(t2, 11'059'200, true), 9600u);
  EXPECT_EQ(UartBaud(t2, 22'118'400, false), 19'200u);
  EXPECT_EQ(UartBaud(UartSetup{.scon = 0x90, .pcon = 0x80}, 12'000'000, true), 375'000u);
}

// A chip whose program is scripted, on the virtual clock, at the host's 9600 baud.
// Output that comes in bursts leaves at the line's rate; what waits is held up to four seconds'
// worth, the rest dropped and counted; a time line that jumps back carries nothing for the jump.
TEST(UartPacerTest, CarriesAtTheRateHoldsFourSecondsAndDropsTheRest) {
  UartPacer pacer;
  pacer.Reset(0);
  constexpr std::size_t kHeld = 3840;  // four seconds at 960 characters a second
  ASSERT_EQ(UartPacer::Capacity(9600), kHeld);
  pacer.Add(std::string(500, 'a'), 9600);
  EXPECT_EQ(pacer.Take(0, 9600), "") << "no time, no characters";
  EXPECT_EQ(pacer.Take(100'000, 9600).size(), 96u);  // 10 bits a character
  EXPECT_EQ(pacer.Take(150'000, 9600).size(), 48u);
  pacer.Add(std::string(4000, 'b'), 9600);
  EXPECT_EQ(pacer.Held(), kHeld);
  EXPECT_EQ(pacer.Dropped(), 4000u - (kHeld - 356u));
  const std::string taken = pacer.Take(4'150'000, 9600);
  EXPECT_EQ(taken.size(), kHeld);
  EXPECT_EQ(taken.substr(0, 356), std::string(356, 'a')) << "oldest first";
  EXPECT_EQ(pacer.Held(), 0u);

  // A minute later the line's credit has not piled up beyond what is held at most.
  pacer.Add(std::string(5000, 'c'), 9600);
  EXPECT_EQ(pacer.Dropped(), (4000u - (kHeld - 356u)) + (5000u - kHeld));
  EXPECT_EQ(pacer.Take(64'150'000, 9600).size(), kHeld);
  // A new time line from 0: nothing leaves for the jump back, then the rate again.
  pacer.Add(std::string(100, 'd'), 9600);
  EXPECT_EQ(pacer.Take(0, 9600), "");
  EXPECT_EQ(pacer.Take(10'000, 9600), std::string(9, 'd'));
  pacer.Add(std::string(300, 'e'), 0);
  EXPECT_EQ(pacer.Take(20'000, 0).size(), 115u) << "an unknown rate is taken as 115200";
}

class ScriptedProgramTest : public ::testing::Test {
 protected:
  void Install(unsigned programBaud) {
    auto program = std::make_unique<ScriptedProgram>(kGreeting, programBaud);
    program_ = program.get();
    chip->SetProgramRunner(std::move(program));
    chip->SetStatusByte(0x00);
    line = std::make_unique<SimLine>(chip, clock);
    ASSERT_TRUE(line->Configure(9600));
  }
  void Reset(bool bootLoader) {
    line->SetDtr(true);
    line->SetRts(bootLoader);
    clock.Pause(100);
    line->SetDtr(false);
  }
  std::string Read(std::size_t count, Micros timeout) {
    line->WaitFor(count, timeout);
    std::string text(line->Waiting(), '\0');
    line->Take({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    return text;
  }

  VirtualClock clock;
  std::shared_ptr<Chip> chip = std::make_shared<Chip>();
  std::unique_ptr<SimLine> line;
  ScriptedProgram* program_ = nullptr;
};

TEST_F(ScriptedProgramTest, ProgramRateDecidesWhatTheHostReads) {
  struct Case {
    unsigned programBaud;
    bool passes;
  } cases[] = {{9600, true},    {9549, true},    {9888, true},
               {10'000, false}, {19'200, false}, {4800, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.programBaud);
    Install(c.programBaud);
    const Micros released = clock.Now() + 100'000;
    Reset(false);
    ASSERT_EQ(chip->Mode(), ChipMode::kUserProgram);
    const std::string read = Read(sizeof kGreeting - 1, 1'000'000);
    if (c.passes) {
      EXPECT_EQ(read, kGreeting);
      // The start delay, then 20 characters of 10 bits at the program's rate.
      EXPECT_NEAR(static_cast<double>(clock.Now() - released), 1000 + 20 * 1e7 / c.programBaud, 20);
    } else {
      EXPECT_NE(read, kGreeting);
    }
    // And what the host sends comes back the same way.
    ASSERT_TRUE(line->Write(Bytes("ok")));
    const std::string echo = Read(2, 100'000);
    if (c.passes) {
      EXPECT_EQ(echo, "ok");
    } else {
      EXPECT_NE(echo, "ok");
    }
    line.reset();
  }
}

TEST_F(ScriptedProgramTest, ResetsStartAndEndTheProgram) {
  Install(9600);
  EXPECT_EQ(program_->Starts(), 0) << "opening the port holds the chip in reset";
  Reset(false);
  EXPECT_EQ(program_->Starts(), 1);
  EXPECT_EQ(program_->CrystalHz(), kDefaultCrystalHz) << "no connect gave a crystal";
  EXPECT_EQ(Read(sizeof kGreeting - 1, 1'000'000), kGreeting);

  // Into the boot loader: the program ends and the loader answers; the connect's oscillator
  // record (11 MHz) is the crystal of the next run.
  Reset(true);
  EXPECT_FALSE(program_->Running());
  EXPECT_EQ(program_->Stops(), 1);
  ASSERT_TRUE(line->Write(Bytes("U")));
  EXPECT_EQ(Read(1, 100'000), "U");
  ASSERT_TRUE(line->Write(Bytes(":010000020BF2")));
  EXPECT_EQ(Read(16, 100'000), ":010000020BF2.\r\n");
  Reset(false);
  EXPECT_EQ(program_->CrystalHz(), 11'000'000u);
  EXPECT_TRUE(program_->Running());

  // Closing the port leaves it running, as on a board; the next open holds RESET and ends it.
  line.reset();
  EXPECT_TRUE(program_->Running());
  line = std::make_unique<SimLine>(chip, clock);
  EXPECT_FALSE(program_->Running());
  EXPECT_EQ(program_->Stops(), 2);

  // A runner that is replaced is stopped.
  Reset(false);
  ASSERT_TRUE(program_->Running());
  chip->SetProgramRunner(nullptr);
  EXPECT_EQ(Read(1, 100'000), "") << "without a runner the user program is silent";
}

TEST_F(ScriptedProgramTest, StatusByteFFKeepsTheBootLoader) {
  Install(9600);
  chip->SetStatusByte(0xFF);
  Reset(false);
  EXPECT_EQ(chip->Mode(), ChipMode::kWaitingSync);
  EXPECT_EQ(program_->Starts(), 0);
}

}  // namespace
}  // namespace tarvisp::sim
