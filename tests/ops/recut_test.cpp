// SPDX-License-Identifier: GPL-3.0-or-later
// The fast way's re-cut records against the simulated chip on the virtual clock: what crosses
// the wire, the fallback for a loader with a shorter buffer, a loader that programs long records
// wrongly, and the rates a chip's crystal makes.
#include <gtest/gtest.h>

#include <bitset>
#include <optional>
#include <string>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "device/tarvisp_isp.h"
#include "ops/session.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/support/chip_data.h"

namespace tarvisp::ops {
namespace {

constexpr char kDevice[] = "sim:recut";

// Data records as the chip read them: address and length.
struct Sent {
  std::uint32_t address;
  std::uint32_t length;
};
std::vector<Sent> DataRecords(const std::vector<std::string>& records) {
  std::vector<Sent> out;
  for (const std::string& r : records) {
    if (r.size() < 11 || r.substr(7, 2) != "00") continue;
    out.push_back({static_cast<std::uint32_t>(std::stoul(r.substr(3, 4), nullptr, 16)),
                   static_cast<std::uint32_t>(std::stoul(r.substr(1, 2), nullptr, 16))});
  }
  return out;
}

class RecutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    sim::InstallSimulatedPorts();
  }
  void TearDown() override {
    session.Close();
    sim::ForgetSimulatedChips();
  }
  sim::Chip& chip() { return sim::SimulatedChip(kDevice); }
  Result Connect(unsigned baud = 19200) {
    EXPECT_TRUE(session.OpenDevice(kDevice, baud));
    const Result r = session.Connect(18);
    chip().ClearRecords();
    return r;
  }
  // Bytes set at [at, at + count), each unlike its neighbours.
  void Set(std::uint32_t at, std::uint32_t count) {
    const std::vector<std::uint8_t> bytes = testing::Pattern(count, at);
    for (std::uint32_t i = 0; i < count; ++i) {
      image[at + i] = bytes[i];
      sets.set(at + i);
    }
  }
  std::unique_ptr<Firmware> File() { return Firmware::FromImage(image, sets); }
  bool ChipHolds() const {
    for (std::uint32_t a = 0; a < kFlashSize; ++a)
      if (sets.test(a) && sim::SimulatedChip(kDevice).Flash()[a] != image[a]) return false;
    return true;
  }

  FlashImage image = [] {
    FlashImage i;
    i.fill(0xFF);
    return i;
  }();
  std::bitset<kFlashSize> sets;
  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, Way::kFast};
};

TEST_F(RecutTest, TheImageGoesInRecordsOfTheLengthAskedWithinPages) {
  Set(0x0010, 0x200);
  for (std::uint32_t a = 0x0100; a < 0x0140; ++a) image[a] = 0xFF;  // a file's FF: not sent
  const auto file = File();
  ASSERT_TRUE(Connect().ok());
  std::vector<Progress> events;
  const Result r = session.Program(*file, [&](const Progress& p) { events.push_back(p); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.passedOver, 4u) << "the file's four 16-byte records of only FF";
  EXPECT_TRUE(ChipHolds());
  const std::vector<Sent> sent = DataRecords(chip().Records());
  ASSERT_FALSE(sent.empty());
  std::size_t full = 0;
  for (const Sent& s : sent) {
    EXPECT_LE(s.length, kDefaultRecordBytes);
    EXPECT_EQ(s.address / chip::kPageBytes, (s.address + s.length - 1) / chip::kPageBytes)
        << std::hex << s.address << " crosses a page";
    EXPECT_FALSE(s.address >= 0x0100 && s.address < 0x0140);
    full += s.length == kDefaultRecordBytes ? 1 : 0;
  }
  EXPECT_GE(full, 5u);
  EXPECT_EQ(chip().Records().back(), ":00000001FF") << "the end record goes last";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().done, file->dataBytes) << "the bar ends full";
  for (const Progress& p : events) EXPECT_EQ(p.kind, Progress::Kind::kRecord);
}

// A loader whose buffer takes 32 bytes answers X to every try of a 64-byte record: the session
// says so once and goes on in 16-byte records aligned to 16, and the flash is right.
TEST_F(RecutTest, ALoaderWithAShorterBufferGetsSixteenByteRecordsFromTheRefusedOneOn) {
  Set(0x0000, 20);
  Set(0x0104, 0x300);
  const auto file = File();
  ASSERT_TRUE(Connect().ok());
  chip().Settings().maxRecordData = 32;
  std::vector<Progress> notes;
  const Result r = session.Program(*file, [&](const Progress& p) {
    if (p.kind == Progress::Kind::kShorterRecords) notes.push_back(p);
  });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(ChipHolds());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].address, 0x0104u);
  EXPECT_EQ(notes[0].step, 64u);
  EXPECT_NE(ShorterRecordsWords(notes[0]).find("64-byte record at 0104H"), std::string::npos)
      << ShorterRecordsWords(notes[0]);
  EXPECT_TRUE(session.FellBack());
  const std::vector<Sent> sent = DataRecords(chip().Records());
  ASSERT_GE(sent.size(), 2u + 4u);
  EXPECT_EQ(sent[0].length, 20u);
  for (std::size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(sent[i].address, 0x0104u) << "sent again as often as --record-retries allow";
    EXPECT_EQ(sent[i].length, 64u);
  }
  for (std::size_t i = 5; i < sent.size(); ++i) {
    EXPECT_LE(sent[i].length, kFallbackRecordBytes);
    EXPECT_EQ(sent[i].address / 16, (sent[i].address + sent[i].length - 1) / 16);
  }

  // The next program of the session starts with the short records.
  chip().ClearRecords();
  ASSERT_TRUE(session.Program(*file).ok());
  for (const Sent& s : DataRecords(chip().Records())) EXPECT_LE(s.length, kFallbackRecordBytes);
}

// The line spoils the reply to the last try of the record the loader refuses: the tries it did
// read were X, so the fallback still comes, and one garbled character does not end the run.
TEST_F(RecutTest, AReplyTheLineSpoiledAmongTheRefusedTriesStillFallsBack) {
  Set(0x0100, 0x100);
  const auto file = File();
  ASSERT_TRUE(Connect().ok());
  chip().Settings().maxRecordData = 32;
  // A 64-byte record's echo is 139 characters, its answer X CR LF: the fourth try's echo.
  sim::ChipFaults garbled;
  garbled.garbleSent = 3 * 142 + 20;
  chip().SetFaults(garbled);
  const Result r = session.Program(*file);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.outcome);
  EXPECT_TRUE(session.FellBack());
  EXPECT_TRUE(ChipHolds());
}

// The line loses the last character of a record: its echo stops one short and the loader waits
// in silence for the rest. Sent again, it starts afresh at its ':'.
TEST_F(RecutTest, ARecordWhoseLastCharacterTheLineLostIsSentAgain) {
  Set(0x0100, 0x40);
  const auto file = File();
  ASSERT_TRUE(Connect().ok());
  sim::ChipFaults lost;
  lost.dropReceived = 138;  // the 139th character of the 64-byte record: its checksum's last digit
  chip().SetFaults(lost);
  const std::uint64_t before = isp.Resends();
  const Result r = session.Program(*file);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.outcome);
  EXPECT_TRUE(ChipHolds());
  EXPECT_EQ(isp.Resends(), before + 1);
}

// Every record answered X, the short ones too: a failure at the record, never done.
TEST_F(RecutTest, ALoaderThatRefusesTheShortRecordsTooFails) {
  Set(0x0200, 0x80);
  const auto file = File();
  ASSERT_TRUE(Connect().ok());
  chip().Settings().maxRecordData = 8;
  const Result r = session.Program(*file);
  EXPECT_EQ(r.outcome, Outcome::kChecksumError);
  EXPECT_EQ(r.stage, Stage::kProgram);
  EXPECT_EQ(r.address, 0x0200u);
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(r.record->address, 0x0200u) << "the file's record that holds the address";
}

// A loader that takes a longer record, programs it wrongly and answers "." is caught by the
// verify that follows, and the file's own 16-byte records program it right.
TEST_F(RecutTest, ALoaderThatProgramsLongRecordsWronglyIsCaughtByTheVerify) {
  Set(0x0400, 0x100);
  const auto file = File();
  ASSERT_TRUE(Connect().ok());
  chip().Settings().maxRecordData = 32;
  chip().Settings().overlongWraps = true;
  ASSERT_TRUE(session.Program(*file).ok()) << "the loader said nothing";
  FlashImage read;
  Result v = session.Verify(file->image, read);
  EXPECT_EQ(v.outcome, Outcome::kMismatch);

  chip().EraseFlash();
  session.SetRecordBytes(std::nullopt);
  ASSERT_TRUE(session.Program(*file).ok());
  v = session.Verify(file->image, read);
  EXPECT_TRUE(v.ok());
}

// Dump requests the chip read (display data, not blank checks).
std::size_t Dumps(const std::vector<std::string>& records) {
  std::size_t n = 0;
  for (const std::string& r : records) n += r.size() == 21 && r.substr(7, 2) == "04" && r.substr(17, 2) == "00";
  return n;
}

// Where no verify follows (the window's Program), the first record of each longer length is
// read back: a loader that programs it wrongly and answers "." ends the Program at the wrong
// byte, never done, and the session's next Program goes in 16-byte records. A right one costs
// one dump; flash a security bit keeps from being read goes in 16-byte records.
TEST_F(RecutTest, WithoutAVerifyTheFirstLongerRecordIsReadBack) {
  Set(0x0400, 0x100);
  const auto file = File();
  session.SetReadBackLongerRecords(true);
  ASSERT_TRUE(Connect().ok());
  ASSERT_TRUE(session.Program(*file).ok());
  EXPECT_TRUE(ChipHolds());
  EXPECT_EQ(Dumps(chip().Records()), 1u);
  EXPECT_FALSE(session.FellBack());

  chip().EraseFlash();
  chip().Settings().maxRecordData = 32;
  chip().Settings().overlongWraps = true;
  chip().ClearRecords();
  const Result wrong = session.Program(*file);
  EXPECT_EQ(wrong.outcome, Outcome::kMismatch);
  EXPECT_EQ(wrong.stage, Stage::kProgram);
  EXPECT_EQ(wrong.address, 0x0400u);
  EXPECT_EQ(wrong.expectedByte, image[0x0400]);
  EXPECT_NE(wrong.chipByte, image[0x0400]);
  ASSERT_NE(wrong.record, nullptr);
  EXPECT_EQ(DataRecords(chip().Records()).size(), 1u) << "nothing after the wrong record";
  EXPECT_TRUE(session.FellBack());
  chip().EraseFlash();
  ASSERT_TRUE(session.Program(*file).ok());
  EXPECT_TRUE(ChipHolds());

  Session other{isp, Way::kFast};
  session.Close();
  other.SetReadBackLongerRecords(true);
  sim::ForgetSimulatedChips();
  ASSERT_TRUE(other.OpenDevice(kDevice, 19200));
  ASSERT_TRUE(other.Connect(18).ok());
  chip().SetSecurityBits(4);  // bit 2: no dumps
  chip().ClearRecords();
  ASSERT_TRUE(other.Program(*file).ok());
  EXPECT_TRUE(ChipHolds());
  EXPECT_TRUE(other.FellBack());
  const std::vector<Sent> sent = DataRecords(chip().Records());
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].length, kDefaultRecordBytes);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LE(sent[i].length, kFallbackRecordBytes);
  other.Close();
}

// The line took the CR of the blank check that covers the flash beyond the file: the loader waits
// for it in silence. Verify asks once more rather than dumping sixty windows.
TEST_F(RecutTest, ABlankCheckWhoseCrTheLineTookIsAskedAgain) {
  Set(0x0000, 0x1000);
  const auto file = File();
  ASSERT_TRUE(Connect().ok());
  ASSERT_TRUE(session.Program(*file).ok());
  sim::ChipFaults lost;
  lost.dropReceived = 4 * 22 + 21;  // four dump requests of 22 characters, then the check's CR
  chip().SetFaults(lost);
  FlashImage read;
  int dumped = 0;
  const Result r = session.Verify(file->image, read, {}, &dumped);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(dumped, 4);
}

// The chip's UART divides its crystal: a rate it makes within 3 % connects, one it makes further
// off garbles both ways and the connect fails.
TEST_F(RecutTest, TheChipsCrystalDecidesWhichRatesConnect) {
  struct Case {
    double crystalHz;
    unsigned baud;
    unsigned uart;  // the rate the chip makes; 0: it does not connect
  };
  const Case cases[] = {
      {18e6, 19200, 19397},     {18e6, 115200, 112500},   {11.0592e6, 115200, 115200},
      {14.7456e6, 115200, 115200}, {12e6, 115200, 0},     {16e6, 57600, 0},
      {16e6, 38400, 38462},     {24e6, 57600, 57692},     {12e6, 19200, 18750},
  };
  for (const Case& c : cases) {
    sim::ForgetSimulatedChips();
    chip().Settings().crystalHz = c.crystalHz;
    const Result r = Connect(c.baud);
    EXPECT_EQ(r.ok(), c.uart != 0) << c.crystalHz << " Hz at " << c.baud;
    if (c.uart != 0) {
      EXPECT_EQ(chip().UartBaud(), c.uart) << c.crystalHz << " Hz at " << c.baud;
    }
    session.Close();
  }
}

}  // namespace
}  // namespace tarvisp::ops
