// SPDX-License-Identifier: GPL-3.0-or-later
// The driver against the simulated chip: Com32 opens "sim:..." through the port table, TarvispIsp
// talks to the chip on the virtual clock.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "sim/chip.h"
#include "sim/ports.h"

namespace tarvisp::sim {
namespace {

using Image = std::vector<std::uint8_t>;

// Starts from a default ChipFaults and lets the callback change it, so a test names only the
// fields its fault needs and the others keep their defaults.
ChipFaults Faults(const std::function<void(ChipFaults&)>& set) {
  ChipFaults faults;
  set(faults);
  return faults;
}

// The standard fixes the output of mt19937 for a given seed, so one seed gives the same image on
// every platform. Each byte is the low eight bits of one draw.
Image RandomImage(unsigned seed) {
  std::mt19937 random(seed);
  Image image(chip::kFlashSize);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return image;
}

class DriverOnChip : public ::testing::Test {
 protected:
  void SetUp() override {
    // Simulated chips keep their flash and security bits when a port closes, so they are dropped
    // before the first open; otherwise a test would start with what an earlier one left in the
    // chip.
    ForgetSimulatedChips();
    InstallSimulatedPorts();
    Open();
  }
  void TearDown() override {
    com.Close(h);
    ForgetSimulatedChips();
  }

  // The ASSERT needs a function returning void, and its failure leaves only Open: the caller runs
  // on with a bad handle, though the test is already marked as failed.
  void Open(unsigned baud = 19200) {
    h = com.OpenDevice(kDevice, baud);
    ASSERT_GT(h, 0);
  }
  void Reopen() {
    // The close comes first because a device that is still open refuses a second open, as
    // SeveralChipsInOneProcess shows.
    com.Close(h);
    Open();
  }
  Chip& chip() { return SimulatedChip(kDevice); }

  // The window's connect procedure.
  bool Connect() {
    isp.BootMode(h);
    // The && matters: when the sync fails, the oscillator record is never sent, which
    // ChipHeldInResetFailsTheConnect checks through the empty record list.
    return isp.AutoBaud(h) == 1 && isp.SpecifyOscilator(h, 18) == 1;
  }

  // Follows the driver's convention of 1 for success and 0 for failure. It stops at the first
  // record that is not accepted, so the records before it are already in flash.
  int ProgramImage(const Image& image) {
    const std::string hex = WriteHex(image);
    const ProgramWalk walk = WalkProgramRecords(AsBytes(hex));
    EXPECT_TRUE(walk.Sendable());
    for (const HexRecord& record : walk.records) {
      const auto* text = reinterpret_cast<const unsigned char*>(record.text.data());
      if (isp.ProgramData(h, text, static_cast<int>(record.text.size())) != 1) return 0;
    }
    return 1;
  }

  // The window's read: 64 windows of 1024 bytes into one reused 4096-byte buffer.
  bool ReadImage(Image& image) {
    image.assign(chip::kFlashSize, 0);
    std::vector<unsigned char> text(4096);
    for (unsigned window = 0; window < 64; ++window) {
      // The last window starts at 63 * 1024 = 64512 and ends at 65535, the highest address that
      // still fits the unsigned short parameters.
      const unsigned start = window * 1024;
      std::uint32_t length = 0;
      if (isp.DisplayData(h, text.data(), static_cast<unsigned short>(start),
                          static_cast<unsigned short>(start + 1023),
                          static_cast<std::uint32_t>(text.size()), &length) != 1) {
        return false;
      }
      // The buffer is reused, so text of an earlier window may lie behind this one's; the length
      // DisplayData stored tells GetData how much belongs to this window.
      if (TarvispIsp::GetData(text.data(), image.data() + start, start, start + 1023, length) !=
          1) {
        return false;
      }
    }
    return true;
  }

  static constexpr const char* kDevice = "sim:driver";
  // The order of these members is their order of construction: isp is built on clock, and com is a
  // reference into isp. Moving one above what it depends on would use an object not yet
  // constructed.
  VirtualClock clock;
  TarvispIsp isp{clock};
  Com32& com = isp.com();
  HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(DriverOnChip, ConnectTakesTheWindowsTime) {
  const Micros start = clock.Now();
  ASSERT_TRUE(Connect());
  // 2.4 s of modem lines, two reads with their 40 ms pauses, 'U' and 13 characters.
  const Micros took = clock.Now() - start;
  // A character is 10 bits, which at 19200 baud takes about 521 us. The 14 characters give a lower
  // bound of 2,487,294 us; the upper bound leaves room for six more character times.
  EXPECT_GE(took, 2'480'000 + 14 * 521);
  EXPECT_LE(took, 2'480'000 + 20 * 521);
  EXPECT_EQ(chip().Mode(), ChipMode::kBootLoader);
  EXPECT_EQ(chip().CrystalMhz(), 18);
  // 12 is hexadecimal for the 18 MHz passed in, and EB brings the sum of the record's bytes to
  // zero: 01 + 02 + 12 + EB = 100H.
  EXPECT_EQ(chip().Records(), std::vector<std::string>{":0100000212EB"});
}

// Com32 asks every line it opens for low latency, through whatever cable; the chip's adapter
// runs at 1 ms until the port closes.
TEST_F(DriverOnChip, OpenAsksTheAdapterForLowLatencyUntilClose) {
  com.Close(h);
  // Set while the port is closed, so that 16 ms is the value the open has to lower and the close
  // has to bring back.
  chip().Settings().adapterLatencyUs = 16'000;
  std::vector<std::string> traced;
  com.SetTrace([&](const TraceEvent& e) {
    if (e.kind == TraceKind::kLowLatency) traced.emplace_back(e.text);
  });
  for (const CableWiring wiring : {CableWiring{}, CableWiring{.swap = true}}) {
    // Cleared for each wiring, so the comparison below also proves that one open asks exactly
    // once.
    traced.clear();
    h = com.OpenDevice(kDevice, 19200, wiring);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Com32::LowLatencyOf(h).answer, LowLatency::Answer::kGranted);
    EXPECT_EQ(chip().AdapterLatency(), 1000);
    EXPECT_EQ(traced, std::vector<std::string>{
                          "asked the driver for low latency (ASYNC_LOW_LATENCY): granted (the "
                          "simulated adapter's timer: 16 ms -> 1 ms)"});
    com.Close(h);
    EXPECT_EQ(chip().AdapterLatency(), 16'000);
  }
}

TEST_F(DriverOnChip, ConnectNeedsTheRightLineOrder) {
  // Each case pairs a status byte with a sequence on the modem lines. With status 00 only RTS held
  // high at the release of RESET leads to the boot loader; with status FF a plain run sequence
  // gets there too.
  struct Case {
    const char* name;
    std::uint8_t status;
    std::function<void(Com32&, HANDLE, Clock&)> lines;
    bool connects;
  } cases[] = {
      {"boot sequence, status 00", 0x00,
       [&](Com32&, HANDLE handle, Clock&) { isp.BootMode(handle); }, true},
      {"run sequence, status 00", 0x00, [&](Com32&, HANDLE handle, Clock&) { isp.RunMode(handle); },
       false},
      {"RTS raised after the release, status 00", 0x00,
       [](Com32& c, HANDLE handle, Clock& k) {
         c.SetDtr(handle);
         k.Pause(800);
         // This releases RESET while RTS has not been raised yet. RTS follows 800 ms later, too
         // late to count, although the whole sequence lasts 2.4 s just like BootMode's.
         c.ClearDtr(handle);
         k.Pause(800);
         c.SetRts(handle);
         k.Pause(800);
         c.ClearRts(handle);
       },
       false},
      {"no reset at all after open", 0x00, [](Com32&, HANDLE, Clock&) {}, false},
      {"run sequence, status FF", 0xFF, [&](Com32&, HANDLE handle, Clock&) { isp.RunMode(handle); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    // The status byte has to be in place before the lines move, because the chip chooses its mode
    // at the reset they cause.
    chip().SetStatusByte(c.status);
    c.lines(com, h, clock);
    // Connect() is not used here: it would run BootMode first and so hide the line sequence under
    // test.
    const bool connected = isp.AutoBaud(h) == 1 && isp.SpecifyOscilator(h, 18) == 1;
    EXPECT_EQ(connected, c.connects);
  }
}

TEST_F(DriverOnChip, UserProgramIgnoresTheConnect) {
  chip().SetStatusByte(0x00);
  isp.RunMode(h);
  EXPECT_EQ(chip().Mode(), ChipMode::kUserProgram);
  const Micros start = clock.Now();
  EXPECT_EQ(isp.AutoBaud(h), 0);
  EXPECT_EQ(clock.Now() - start, 521 + 40'000) << "the write, then the read's pause";
  EXPECT_TRUE(chip().Records().empty());
}

TEST_F(DriverOnChip, FullImageRoundTrip) {
  ASSERT_TRUE(Connect());
  // Filling the flash with 00 leaves no block blank, so the blank checks below can pass only if
  // the erases really worked.
  chip().LoadFlash(Image(chip::kFlashSize, 0x00));
  for (int block = 0; block < 5; ++block) EXPECT_EQ(isp.EraseBlock(h, block), 1) << block;
  for (int block = 0; block < 5; ++block) EXPECT_EQ(isp.BlankCheck(h, block), 1) << block;

  const Image image = RandomImage(7);
  ASSERT_EQ(ProgramImage(image), 1);
  // Looks at the chip's flash directly, before reading through the driver, so a fault in
  // programming is told apart from one in reading.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), chip().Flash().begin()));
  for (int block = 0; block < 5; ++block) EXPECT_EQ(isp.BlankCheck(h, block), 0) << block;

  Image read;
  ASSERT_TRUE(ReadImage(read));
  EXPECT_EQ(read, image);

  // The contents stay with the chip when the port closes.
  Reopen();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(ReadImage(read));
  EXPECT_EQ(read, image);
}

TEST_F(DriverOnChip, ProgrammingOverOldContentsNeedsAnErase) {
  ASSERT_TRUE(Connect());
  chip().LoadFlash(Image(chip::kFlashSize, 0x0F));
  const Image image = RandomImage(3);
  ASSERT_EQ(ProgramImage(image), 1) << "the chip answers '.' all the same";
  Image read;
  ASSERT_TRUE(ReadImage(read));
  EXPECT_NE(read, image);
  // Programming can only turn ones into zeros, so the result is old AND new: A5 written over 0F
  // leaves 05. Any image byte with a bit set in its high half therefore reads back wrong.
  EXPECT_EQ(read[0], image[0] & 0x0F);
}

TEST_F(DriverOnChip, LateByteMakesTheBlockNotBlank) {
  ASSERT_TRUE(Connect());
  for (const chip::Block& block : chip::kBlocks) {
    SCOPED_TRACE(block.index);
    chip().EraseFlash();
    // One cleared bit at the block's last address is the hardest case: a check that ends a byte
    // early misses it, and one that runs past its block's end reports the wrong block.
    chip().LoadFlash(Image{0xFE}, block.last);
    for (const chip::Block& other : chip::kBlocks) {
      EXPECT_EQ(isp.BlankCheck(h, other.index), other.index == block.index ? 0 : 1) << other.index;
    }
  }
}

TEST_F(DriverOnChip, SecurityBits) {
  ASSERT_TRUE(Connect());
  // Preset to a value the chip will not return here, so a call that reports success without
  // storing anything is noticed.
  unsigned char lock = 0xAA;
  EXPECT_EQ(isp.ReadSecurityBits(h, &lock), 1);
  EXPECT_EQ(lock, 0x00);

  EXPECT_EQ(isp.LockBit1(h), 1);
  EXPECT_EQ(isp.ReadSecurityBits(h, &lock), 1);
  // Security bit n shows as 1 << n: bit 1 gives 02, and bits 1 to 3 together give 02 + 04 + 08 =
  // 0E.
  EXPECT_EQ(lock, 0x02);
  // Writes 00 to address 0000, so flash byte 0 tells whether the chip took it: FF after the
  // refusal, 00 once the full erase has lifted the lock. The length 13 leaves out the string's
  // terminating null.
  const unsigned char record[] = ":0100000000FF";
  EXPECT_EQ(isp.ProgramData(h, record, 13), 0) << "refused with R";
  EXPECT_EQ(chip().Flash()[0], 0xFF);

  EXPECT_EQ(isp.LockBit2(h), 1);
  std::vector<unsigned char> text(4096);
  EXPECT_EQ(isp.DisplayData(h, text.data(), 0, 1023, 4096), 0) << "refused with R";
  // Bit 2 stops the display of data but not the blank check, which still finds block 0 blank
  // because the record above was refused.
  EXPECT_EQ(isp.BlankCheck0(h), 1);

  EXPECT_EQ(isp.LockBit3(h), 1);
  EXPECT_EQ(isp.ReadSecurityBits(h, &lock), 1);
  EXPECT_EQ(lock, 0x0E);

  // Only a full chip erase clears them, with everything else.
  Reopen();
  ASSERT_TRUE(Connect());
  EXPECT_EQ(isp.ReadSecurityBits(h, &lock), 1);
  EXPECT_EQ(lock, 0x0E);
  EXPECT_EQ(isp.FullChipErase(h), 1);
  EXPECT_EQ(isp.ReadSecurityBits(h, &lock), 1);
  EXPECT_EQ(lock, 0x00);
  EXPECT_EQ(isp.ProgramData(h, record, 13), 1);
  EXPECT_EQ(chip().Flash()[0], 0x00);
}

TEST_F(DriverOnChip, StatusByteBootVectorAndRunMode) {
  ASSERT_TRUE(Connect());
  // The driver delivers two hex digits as characters, without a terminator, so the strings below
  // are built from a begin and an end pointer.
  unsigned char status[2] = {'?', '?'};
  unsigned char vector[2] = {'?', '?'};
  EXPECT_EQ(isp.ReadStatusByte(h, status), 1);
  EXPECT_EQ(std::string(status, status + 2), "FF");
  EXPECT_EQ(isp.ReadBootVector(h, vector), 1);
  EXPECT_EQ(std::string(vector, vector + 2), "FC");

  // RunMode with status FF: the boot loader starts again.
  EXPECT_EQ(isp.RunMode(h), 1);
  EXPECT_EQ(chip().Mode(), ChipMode::kWaitingSync);
  // The reset in RunMode ended the session, so the chip needs a new sync before it takes further
  // records.
  ASSERT_TRUE(Connect());

  // The window's "Status Byte 00".
  EXPECT_EQ(isp.EraseBootVector(h), 1);
  EXPECT_EQ(isp.ReadBootVector(h, vector), 1);
  EXPECT_EQ(std::string(vector, vector + 2), "FF");
  EXPECT_EQ(isp.ProgramVector(h), 1);
  EXPECT_EQ(isp.ProgramStatus(h, 0x00), 1);
  EXPECT_EQ(isp.ReadStatusByte(h, status), 1);
  EXPECT_EQ(std::string(status, status + 2), "00");
  EXPECT_EQ(isp.ReadBootVector(h, vector), 1);
  EXPECT_EQ(std::string(vector, vector + 2), "FC");

  // Now RunMode really leaves the boot loader.
  EXPECT_EQ(isp.RunMode(h), 1);
  EXPECT_EQ(chip().Mode(), ChipMode::kUserProgram);
  EXPECT_EQ(isp.AutoBaud(h), 0);
  // BootMode still gets in: RTS is high when RESET is released.
  EXPECT_TRUE(Connect());
}

TEST_F(DriverOnChip, SeveralChipsInOneProcess) {
  Com32 other(clock);
  const HANDLE h2 = other.OpenDevice("sim:other", 19200);
  ASSERT_GT(h2, 0);
  // The result is deliberately not stored in h, which still holds the open port that the rest of
  // the test and TearDown use.
  EXPECT_EQ(com.OpenDevice(kDevice, 19200), INVALID_HANDLE_VALUE) << "in use";
  // The two chips get different fill bytes, so the 22s read back below can only have come from the
  // chip behind com.
  SimulatedChip("sim:other").LoadFlash(Image(16, 0x11));
  chip().LoadFlash(Image(16, 0x22));
  ASSERT_TRUE(Connect());
  std::vector<unsigned char> text(4096);
  std::uint32_t length = 0;
  ASSERT_EQ(isp.DisplayData(h, text.data(), 0, 15, 4096, &length), 1);
  Image read(16);
  ASSERT_EQ(TarvispIsp::GetData(text.data(), read.data(), 0, 15, length), 1);
  EXPECT_EQ(read, Image(16, 0x22));
  other.Close(h2);
}

// Every fault ends in a definite result within the read bound; nothing hangs or overflows.
TEST_F(DriverOnChip, FaultsGiveTheDriversResults) {
  struct Case {
    const char* name;
    std::function<void(ChipFaults&)> fault;
    std::function<int(TarvispIsp&, HANDLE)> command;
    int result;
  };
  auto eraseBlock0 = [](TarvispIsp& driver, HANDLE port) { return driver.EraseBlock0(port); };
  // Folds return value and output into one number: 1 is success with the right digits, 2 success
  // with wrong ones, 0 failure with the output untouched, 3 failure that overwrote its first
  // character.
  auto readVector = [](TarvispIsp& driver, HANDLE port) {
    unsigned char v[2] = {'?', '?'};
    const int r = driver.ReadBootVector(port, v);
    // On failure the output is left alone.
    return r == 1 ? (std::string(v, v + 2) == "FC" ? 1 : 2) : (v[0] == '?' ? 0 : 3);
  };
  auto program = [](TarvispIsp& driver, HANDLE port) {
    // Sixteen data bytes, 00 to 0F, sum to 78H; with the count 10H that makes 88H, and the
    // checksum 78 completes 100H. The text is 1 + 8 + 32 + 2 = 43 characters long.
    const unsigned char record[] = ":10000000000102030405060708090A0B0C0D0E0F78";
    return driver.ProgramData(port, record, 43);
  };
  auto blank = [](TarvispIsp& driver, HANDLE port) { return driver.BlankCheck0(port); };
  const Case cases[] = {
      {"silent: an erase whose echo does not come back fails",
       [](ChipFaults& f) { f.silent = true; }, eraseBlock0, 0},
      {"silent: a read gets no digits", [](ChipFaults& f) { f.silent = true; }, readVector, 0},
      {"no echo: the answer alone is short", [](ChipFaults& f) { f.noEcho = true; }, readVector, 0},
      {"a character of the echo lost", [](ChipFaults& f) { f.dropSent = 4; }, readVector, 0},
      {"a character lost on the way in", [](ChipFaults& f) { f.dropReceived = 4; }, program, 0},
      {"a character added before the digits",
       [](ChipFaults& f) {
         f.extraAfter = 14;
         f.extra = '#';
       },
       readVector, 0},
      {"a character added in an erase's echo", [](ChipFaults& f) { f.extraAfter = 3; }, eraseBlock0,
       0},
      {"answer cut short", [](ChipFaults& f) { f.answerCut = 1; }, eraseBlock0, 0},
      {"answer cut short, blank check", [](ChipFaults& f) { f.answerCut = 1; }, blank, 0},
      {"X answer", [](ChipFaults& f) { f.answerWith = 'X'; }, eraseBlock0, 0},
      {"R answer", [](ChipFaults& f) { f.answerWith = 'R'; }, program, 0},
      {"X answer to a read", [](ChipFaults& f) { f.answerWith = 'X'; }, readVector, 0},
      {"line dies in the echo", [](ChipFaults& f) { f.lineDiesAfter = 30; }, program, 0},
      {"line dies in the answer", [](ChipFaults& f) { f.lineDiesAfter = 31; }, eraseBlock0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the reopen because a device whose line has died cannot be opened until it is
    // replugged.
    chip().Replug();
    Reopen();
    ASSERT_TRUE(Connect());
    // Set only after the connect, so the handshake goes through and the fault meets just the
    // command under test.
    chip().SetFaults(Faults(c.fault));
    const Micros start = clock.Now();
    EXPECT_EQ(c.command(isp, h), c.result);
    // An erase may answer up to 12 s after its echo.
    EXPECT_LE(clock.Now() - start, Micros{WaitPolicy{}.eraseMs} * 1000 + 1'000'000);
    // The next session starts clean.
    chip().Replug();
    Reopen();
    EXPECT_TRUE(Connect());
  }
}

TEST_F(DriverOnChip, DeadLineFailsEveryCommandAndTheReopen) {
  ASSERT_TRUE(Connect());
  // The line dies inside the first erase record and stays dead, so the later commands fail as
  // well, and the failed read must leave lock at its preset 55.
  chip().SetFaults(Faults([](ChipFaults& f) { f.lineDiesAfter = 10; }));
  EXPECT_EQ(isp.EraseBlock0(h), 0);
  EXPECT_EQ(isp.FullChipErase(h), 0);
  unsigned char lock = 0x55;
  EXPECT_EQ(isp.ReadSecurityBits(h, &lock), 0);
  EXPECT_EQ(lock, 0x55);
  EXPECT_EQ(isp.AutoBaud(h), 0);
  com.Close(h);
  h = com.OpenDevice(kDevice, 19200);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "the device is gone";
  chip().Replug();
  Open();
  EXPECT_TRUE(Connect());
}

TEST_F(DriverOnChip, ChipHeldInResetFailsTheConnect) {
  chip().SetFaults(Faults([](ChipFaults& f) { f.heldInReset = true; }));
  const Micros start = clock.Now();
  EXPECT_FALSE(Connect());
  // One 'U' and one read pause follow the 2.4 s of modem lines, 2,440,521 us in all: a failed sync
  // is not tried again.
  EXPECT_EQ(clock.Now() - start, 2'400'000 + 521 + 40'000);
  EXPECT_TRUE(chip().Records().empty()) << "no oscillator record after a failed sync";
}

TEST_F(DriverOnChip, LostCharacterLeavesTheNextRecordUsable) {
  ASSERT_TRUE(Connect());
  // The count starts at 0 with the ':', so index 10 is the second 1 of the data byte 11. The chip
  // then holds 12 of 13 characters and goes on waiting, and byte 0 stays FF.
  chip().SetFaults(Faults([](ChipFaults& f) { f.dropReceived = 10; }));
  const unsigned char first[] = ":0100000011EE";
  const unsigned char second[] = ":0100010022DC";
  EXPECT_EQ(isp.ProgramData(h, first, 13), 0);
  EXPECT_EQ(isp.ProgramData(h, second, 13), 1) << "its ':' starts a new record";
  EXPECT_EQ(chip().Flash()[0], 0xFF);
  EXPECT_EQ(chip().Flash()[1], 0x22);
}

// Like the window's clock: pauses overshoot and time moves on while code runs.
class SloppyClock final : public Clock {
 public:
  // Each look at the clock moves it on by 3 us, so a loop that polls for a deadline ends even
  // without pausing. That is why now_ is mutable in a const method.
  Micros Now() const override { return now_ += 3; }
  // A zero or negative pause counts as zero but still costs the 137 us overshoot, so time never
  // runs backwards.
  void PauseMicros(Micros us) override { now_ += std::max<Micros>(us, 0) + 137; }

 private:
  mutable Micros now_ = 1'000'000;
};

TEST(DriverOnAnyClock, RoundTripOnAClockThatOversleeps) {
  ForgetSimulatedChips();
  InstallSimulatedPorts();
  SloppyClock clock;
  TarvispIsp isp(clock);
  const HANDLE h = isp.com().OpenDevice("sim:sloppy", 115200);
  ASSERT_GT(h, 0);
  isp.BootMode(h);
  ASSERT_EQ(isp.AutoBaud(h), 1);
  ASSERT_EQ(isp.SpecifyOscilator(h, 11), 1);
  EXPECT_EQ(isp.EraseBlock3(h), 1);
  EXPECT_EQ(isp.BlankCheck3(h), 1);
  Image data(1024);
  // The values wrap at 256, for example i = 20 gives 260, stored as 4. As 13 is odd, every 256
  // bytes in a row contain each byte value once.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  const std::string hex = WriteHex(data, 0x8000, 32);
  for (const HexRecord& record : WalkProgramRecords(AsBytes(hex)).records) {
    ASSERT_EQ(isp.ProgramData(h, reinterpret_cast<const unsigned char*>(record.text.data()),
                              static_cast<int>(record.text.size())),
              1);
  }
  // Turning from blank to not blank shows that the records for 8000H landed in block 3, the one
  // erased above.
  EXPECT_EQ(isp.BlankCheck3(h), 0);
  std::vector<unsigned char> text(4096);
  std::uint32_t length = 0;
  ASSERT_EQ(isp.DisplayData(h, text.data(), 0x8000, 0x83FF, 4096, &length), 1);
  Image read(1024);
  ASSERT_EQ(TarvispIsp::GetData(text.data(), read.data(), 0x8000, 0x83FF, length), 1);
  EXPECT_EQ(read, data);
  // This test has no fixture, so it closes its port and drops its chip itself.
  isp.com().Close(h);
  ForgetSimulatedChips();
}

}  // namespace
}  // namespace tarvisp::sim
