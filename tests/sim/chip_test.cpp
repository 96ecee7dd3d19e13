// SPDX-License-Identifier: GPL-3.0-or-later
// The chip model alone, through its in-process line on the virtual clock.
#include "sim/chip.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/clock.h"
#include "sim/ports.h"
#include "sim/sim_line.h"

namespace tarvisp::sim {
namespace {

// 10 / 19200 s is 520.83 us. The timing tests compare for equality against whole multiples of this
// rounded value, so 18 characters must take 18 * 521 = 9378 us and not 9375.
constexpr Micros kChar19200 = 521;  // 10 bits at 19200 baud, rounded to the microsecond

// The span borrows the text's storage and leaves out a literal's closing NUL, so it must be used
// before the text goes away.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A record's text with its checksum; blanks in `hexBytes` are dropped:
// Record("02 0000 03 0100") == ":020000030100FA".
std::string Record(std::string_view hexBytes) {
  std::string digits;
  for (const char ch : hexBytes) {
    if (ch != ' ') digits += ch;
  }
  unsigned sum = 0;
  // The digits are summed in pairs. With an odd count the last digit stays in the record but is
  // left out of the sum.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    sum += static_cast<unsigned>(std::stoul(digits.substr(i, 2), nullptr, 16));
  }
  char cc[3];
  // The outer modulo covers a sum that is a multiple of 256: 256 - 0 would give 100 hex, three
  // digits where cc holds two and the NUL. For 02 0000 03 0100 the sum is 6, and 256 - 6 = 250
  // gives FA.
  std::snprintf(cc, sizeof cc, "%02X", (256 - sum % 256) % 256);
  return ":" + digits + cc;
}

// Starts from default faults and applies one change. A plain function pointer is enough because
// the lambdas passed in capture nothing, and it lets a table row carry its fault as a value.
ChipFaults Faults(void (*set)(ChipFaults&)) {
  ChipFaults faults;
  set(faults);
  return faults;
}

class ChipLineTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // The new line is built before assignment destroys an old one. Tests that reopen therefore call
  // Close() first, so that the old line's teardown cannot act on the chip after the new line has
  // opened. A failed assertion leaves this helper, not the calling test.
  void Open(unsigned baud = 19200) {
    line = std::make_unique<SimLine>(chip, clock);
    ASSERT_TRUE(line->Configure(baud));
  }
  // Destroying the line acts on the chip, since DTR drops. The chip itself lives on in the shared
  // pointer with its flash and settings.
  void Close() { line.reset(); }

  // RESET released with RTS high, both lines low afterwards.
  void ResetIntoBootLoader() {
    // DTR set holds the chip in reset, and RTS is sampled when DTR falls. RTS must therefore stay
    // set across the release; dropping it earlier would leave the choice to the status byte.
    line->SetDtr(true);
    line->SetRts(true);
    clock.Pause(800);
    line->SetDtr(false);
    clock.Pause(800);
    line->SetRts(false);
  }
  // Begins with a reset, so it works from whatever mode an earlier step left, the user program
  // included. The single 'U' fixes the chip's rate at the one the line has at that moment.
  void Connect() {
    ResetIntoBootLoader();
    ASSERT_EQ(Exchange("U"), "U");
  }

  void Send(std::string_view text) { ASSERT_TRUE(line->Write(Bytes(text))); }

  // Lets the chip run until it falls quiet and takes everything that came back. A chip that
  // never falls quiet fails the test rather than hang it.
  std::string Drain() {
    int events = 0;
    while (const auto next = chip->NextEvent()) {
      if (++events > 1'000'000) {
        ADD_FAILURE() << "the chip does not come to rest";
        break;
      }
      clock.PauseMicros(std::max<Micros>(*next - clock.Now(), 1));
      line->Waiting();
    }
    std::string text(line->Waiting(), '\0');
    line->Take({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    return text;
  }
  std::string Exchange(std::string_view text) {
    Send(text);
    return Drain();
  }
  // Sends a record (and the CR of a type-04 request) and returns what followed its echo.
  std::string Answer(const std::string& record) {
    const bool request = record.size() >= 9 && record.substr(7, 2) == "04";
    const std::string reply = Exchange(request ? record + "\r" : record);
    EXPECT_EQ(reply.substr(0, record.size()), record) << "echo";
    return reply.size() >= record.size() ? reply.substr(record.size()) : "";
  }

  VirtualClock clock;
  std::shared_ptr<Chip> chip = std::make_shared<Chip>();
  std::unique_ptr<SimLine> line;
};

TEST_F(ChipLineTest, UEchoedOnceAfterOneCharacterTimeEachWay) {
  ResetIntoBootLoader();
  Send("xyz:");  // anything but 'U' is ignored before the sync
  EXPECT_EQ(Drain(), "");
  const Micros start = clock.Now();
  Send("U");
  EXPECT_EQ(clock.Now() - start, kChar19200) << "a write lasts its transmission";
  EXPECT_EQ(line->Waiting(), 0u);
  EXPECT_EQ(line->WaitFor(1, 1'000'000), 1u);
  EXPECT_EQ(clock.Now() - start, 2 * kChar19200);
  // WaitFor counts without taking, so the 'U' from the previous wait is still there. Asking for
  // two makes it run to its timeout and return 1, which rules out a second echo.
  EXPECT_EQ(line->WaitFor(2, 100'000), 1u) << "exactly one character";
  EXPECT_EQ(chip->Mode(), ChipMode::kBootLoader);
  EXPECT_EQ(chip->SyncedBaud(), 19200u);
}

// The user program starts in one combination: RTS low at release and a status byte of zero. The
// 0x01 row shows that a single set bit is enough to stay in the boot loader.
TEST_F(ChipLineTest, CableDecidesBootLoaderOrUserProgram) {
  struct Case {
    bool rtsAtRelease;
    std::uint8_t status;
    ChipMode mode;
  } cases[] = {
      {true, 0x00, ChipMode::kWaitingSync},  {true, 0xFF, ChipMode::kWaitingSync},
      {false, 0xFF, ChipMode::kWaitingSync}, {false, 0x00, ChipMode::kUserProgram},
      {false, 0x01, ChipMode::kWaitingSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rts " << c.rtsAtRelease << " status " << int{c.status});
    chip->SetStatusByte(c.status);
    line->SetDtr(true);
    EXPECT_EQ(chip->Mode(), ChipMode::kReset);
    // This 'U' must be lost, not kept for later: after the release a fresh 'U' has to bring back
    // exactly one character.
    EXPECT_EQ(Exchange("U"), "") << "held in reset";
    line->SetRts(c.rtsAtRelease);
    clock.Pause(800);
    line->SetDtr(false);
    line->SetRts(false);
    EXPECT_EQ(chip->Mode(), c.mode);
    EXPECT_EQ(Exchange("U"), c.mode == ChipMode::kWaitingSync ? "U" : "");
  }
}

TEST_F(ChipLineTest, OpeningThePortHoldsResetUntilDtrFalls) {
  EXPECT_EQ(chip->Mode(), ChipMode::kReset);
  Close();
  EXPECT_EQ(chip->Mode(), ChipMode::kWaitingSync) << "closing drops DTR; status FF";
}

TEST_F(ChipLineTest, RecordsAnsweredAfterTheirEcho) {
  Connect();
  // The rows run in order on one synced chip, so a refused record must leave the loader ready for
  // the next one. For the first row 01 + 00 + 00 + 02 + 12 = 15 hex, and 100 - 15 = EB.
  struct Case {
    std::string record;
    std::string answer;
  } cases[] = {
      {":0100000212EB", ".\r\n"},              // crystal 18 MHz
      {":0100000212EC", "X\r\n"},              // checksum off by one
      {":0100000212eb", ".\r\n"},              // lower-case digits read alike
      {":00000001FF", ".\r\n"},                // end of file
      {":020000060000F8", ".\r\n"},            // direct baud load
      {":020000050700F2", "00.\r\n"},          // security bits
      {":020000050701F1", "FF.\r\n"},          // status byte
      {":020000050702F0", "FC.\r\n"},          // boot vector
      {":020000050000F9", "54.\r\n"},          // manufacturer id
      {Record("02 0000 05 0001"), "D6.\r\n"},  // device id 1
      {Record("02 0000 05 0703"), "X\r\n"},    // no such read
      {Record("02 0000 03 0110"), "X\r\n"},    // no block starts at 1000
      {Record("01 0000 09 08"), "X\r\n"},      // no such record type
      {Record("01 0000 03 01"), "X\r\n"},      // erase without a block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(Answer(c.record), c.answer);
  }
  EXPECT_EQ(chip->CrystalMhz(), 0x12);
  // 'G' is echoed before the X, and the answer comes without waiting for the bytes the length 01
  // announced.
  EXPECT_EQ(Exchange(":01G"), ":01GX\r\n") << "a stray character ends the record at once";
}

TEST_F(ChipLineTest, CharactersBetweenRecordsAreIgnored) {
  Connect();
  // Nothing outside a record is echoed, not even 'U', because the chip is already synced and
  // resyncing is off by default.
  EXPECT_EQ(Exchange("\r\nU 12"), "");
  EXPECT_EQ(Answer(":020000050702F0"), "FC.\r\n");
}

TEST_F(ChipLineTest, ColonRestartsARecord) {
  Connect();
  // The abandoned ":0200" has been echoed by the time the second ':' arrives, so it stays in the
  // reply, but it gets no answer of its own.
  EXPECT_EQ(Exchange(":0200:020000050702F0"), ":0200:020000050702F0FC.\r\n");
}

TEST_F(ChipLineTest, EraseAnswersAfterItsOwnTime) {
  Connect();
  chip->LoadFlash(std::vector<std::uint8_t>(0x10000, 0x00));
  const Micros start = clock.Now();
  Send(Record("02 0000 03 0120"));
  // 18 characters are the 15 of the echoed record and the 3 of ".\r\n".
  EXPECT_EQ(line->WaitFor(18, 10'000'000), 18u);
  // The erase starts when the record's last character has arrived, so that character's echo falls
  // inside the 400 ms and adds nothing: 7815 + 400000 + 1563 = 409378 us.
  EXPECT_EQ(clock.Now() - start, 15 * kChar19200 + 400'000 + 3 * kChar19200);
  for (unsigned a : {0x1FFFu, 0x4000u}) EXPECT_EQ(chip->Flash()[a], 0x00) << a;
  for (unsigned a : {0x2000u, 0x3FFFu}) EXPECT_EQ(chip->Flash()[a], 0xFF) << a;
}

TEST_F(ChipLineTest, EveryBlockEraseClearsExactlyItsBlock) {
  Connect();
  struct Case {
    std::string selector;
    unsigned first, last;
  } cases[] = {{"00", 0x0000, 0x1FFF},
               {"20", 0x2000, 0x3FFF},
               {"40", 0x4000, 0x7FFF},
               {"80", 0x8000, 0xBFFF},
               {"C0", 0xC000, 0xFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // 5A has both set and cleared bits, so a byte outside the block that was erased or zeroed
    // would show.
    chip->LoadFlash(std::vector<std::uint8_t>(0x10000, 0x5A));
    ASSERT_EQ(Answer(Record("02 0000 03 01" + c.selector)), ".\r\n");
    for (unsigned a = 0; a < 0x10000; ++a) {
      const bool inside = a >= c.first && a <= c.last;
      // ASSERT rather than EXPECT stops at the first wrong address instead of reporting up to
      // 65536 of them.
      ASSERT_EQ(chip->Flash()[a], inside ? 0xFF : 0x5A) << std::hex << a;
    }
  }
}

TEST_F(ChipLineTest, ProgrammingOnlyClearsBits) {
  Connect();
  const Micros start = clock.Now();
  const std::string record = Record("04 1234 00 F00F3CFF");
  EXPECT_EQ(Answer(record), ".\r\n");
  // The 20 us a byte hide behind the echo of the last character.
  EXPECT_EQ(clock.Now() - start, static_cast<Micros>(record.size() + 4) * kChar19200);
  // The second pass is ANDed with the first: 0F & 33 = 03 and FF & 00 = 00, while programming FF
  // leaves F0 and 3C as they were.
  EXPECT_EQ(Answer(Record("04 1234 00 FF33FF00")), ".\r\n");
  const auto flash = chip->Flash();
  EXPECT_EQ(flash[0x1234], 0xF0);
  EXPECT_EQ(flash[0x1235], 0x03);
  EXPECT_EQ(flash[0x1236], 0x3C);
  EXPECT_EQ(flash[0x1237], 0x00);
  EXPECT_EQ(flash[0x1238], 0xFF);
}

TEST_F(ChipLineTest, ProgrammingTimeShowsOnAFastLine) {
  Close();
  Open(115200);
  Connect();
  const Micros start = clock.Now();
  // 120 bytes: 2400 us of programming against an 87 us echo.
  std::string body = "78000000";
  for (int i = 0; i < 120; ++i) body += "00";
  const std::string record = Record(body);
  EXPECT_EQ(Answer(record), ".\r\n");
  // The 251 characters take 21837 us, programming 2400 us and the answer 261 us, 24498 us in all.
  // The last echo is missing from the sum because it ends while programming still runs.
  EXPECT_EQ(clock.Now() - start, static_cast<Micros>(record.size()) * 87 + 2400 + 3 * 87);
}

TEST_F(ChipLineTest, RecordLongerThanTheLoaderTakesIsRefused) {
  Connect();
  // 79 hex is 121 data bytes, one more than the 120 accepted in the test above. The data is all
  // 00, so a byte programmed before the refusal would show at address 0.
  std::string body = "79000000";
  for (int i = 0; i < 121; ++i) body += "00";
  EXPECT_EQ(Answer(Record(body)), "X\r\n");
  EXPECT_EQ(chip->Flash()[0], 0xFF);
}

TEST_F(ChipLineTest, DisplayDataLinesAndCarriageReturnNotEchoed) {
  Connect();
  std::vector<std::uint8_t> bytes(32);
  // The values climb from 00 to D9 without wrapping (31 * 7 = 217), so all 32 differ and a swapped
  // or shifted byte changes the dump.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  chip->LoadFlash(bytes, 0x0100);
  const std::string request = Record("05 0000 04 0100 011F 00");
  EXPECT_EQ(Exchange(request), request) << "nothing happens until the CR";
  EXPECT_EQ(Exchange("\r"),
            "0100=00070E151C232A31383F464D545B6269\r\n"
            "0110=70777E858C939AA1A8AFB6BDC4CBD2D9\r\n");
}

// What the loader's documents leave open, as the settings have it: the lead before the first
// dump line, the dump lines' end, the case of hex digits, the other answers' line end.
TEST_F(ChipLineTest, AnswersTakeTheShapeTheSettingsGive) {
  // AB and CD, like the addresses FE00 and BCDE and the value EA below, contain hex letters.
  // Digits alone would look the same in either case.
  std::vector<std::uint8_t> bytes(16, 0xAB);
  bytes.resize(32, 0xCD);
  chip->LoadFlash(bytes, 0xFE00);
  chip->LoadFlash(std::vector<std::uint8_t>{0x00}, 0xBCDE);
  chip->SetBootVector(0xEA);
  chip->SetStatusByte(0xEA);
  struct Case {
    const char* lead;
    const char* lineEnd;
    bool lower;
    const char* answerEnd;
    std::string byte, address, done;
  } cases[] = {
      {"", "\r\n", false, "\r\n", "EA.\r\n", "BCDE\r\n", ".\r\n"},
      {"\r", "\n", true, "\n", "ea.\n", "bcde\n", ".\n"},
      {"\n", "\n\r", false, "\r\n", "EA.\r\n", "BCDE\r\n", ".\r\n"},
      {"\r\n", "\r\n", true, "\n", "ea.\n", "bcde\n", ".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte + c.lead);
    // A reference into the chip, so the assignments take effect directly and hold until the next
    // row overwrites them.
    ChipSettings& settings = chip->Settings();
    settings.dumpLead = c.lead;
    settings.dumpLineEnd = c.lineEnd;
    settings.lowerCaseHex = c.lower;
    settings.replyEnd = c.answerEnd;
    Connect();
    std::string dump = c.lead;
    for (int n = 0; n < 2; ++n) {
      dump += n == 0 ? "FE00=" : "FE10=";
      for (int i = 0; i < 16; ++i) dump += n == 0 ? "AB" : "CD";
      dump += c.lineEnd;
    }
    if (c.lower) {
      // The cast to unsigned char is needed because tolower is undefined for negative values. The
      // CR and LF characters pass through unchanged.
      for (char& ch : dump) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(Answer(Record("05 0000 04 FE00 FE1F 00")), dump);
    EXPECT_EQ(Answer(":020000050702F0"), c.byte);
    // The final 01 selects a blank check where 00 above selects a display. Its answer is the
    // address of the 00 byte loaded at BCDE, and it ends with replyEnd, not with dumpLineEnd.
    EXPECT_EQ(Answer(Record("05 0000 04 BC00 BCFF 01")), c.address);
    EXPECT_EQ(Answer(":0100000212EB"), c.done);
  }
}

TEST_F(ChipLineTest, BlankCheckScansUntilTheFirstProgrammedByte) {
  Connect();
  // 21 characters and the CR, which starts the scan but is not echoed; hence substr(0, 21) for the
  // echo and 22 character times for sending.
  const std::string block3 = ":050000048000BFFF01B8\r";
  Micros start = clock.Now();
  EXPECT_EQ(Exchange(block3), block3.substr(0, 21) + ".\r\n");
  // A blank block is read to its end: 16384 bytes at 6 us are 98304 us, followed by the 3
  // characters of the answer.
  EXPECT_EQ(clock.Now() - start, 22 * kChar19200 + 16384 * 6 + 3 * kChar19200);

  // One cleared bit in the block's last byte. The scan takes as long as for a blank block, but the
  // answer has 6 characters instead of 3.
  chip->LoadFlash(std::vector<std::uint8_t>{0x7F}, 0xBFFF);
  start = clock.Now();
  EXPECT_EQ(Exchange(block3), block3.substr(0, 21) + "BFFF\r\n");
  EXPECT_EQ(clock.Now() - start, 22 * kChar19200 + 16384 * 6 + 6 * kChar19200);

  chip->LoadFlash(std::vector<std::uint8_t>{0x00}, 0x8010);
  start = clock.Now();
  EXPECT_EQ(Exchange(block3), block3.substr(0, 21) + "8010\r\n");
  // 8010 is the 17th byte of the block, so the scan takes 17 * 6 = 102 us. The programmed byte at
  // BFFF is not reached.
  EXPECT_EQ(clock.Now() - start, 22 * kChar19200 + 17 * 6 + 6 * kChar19200);
}

TEST_F(ChipLineTest, SecurityBitsRefuseWhatTheyGuard) {
  Connect();
  chip->LoadFlash(std::vector<std::uint8_t>{0x12}, 0x0000);
  EXPECT_EQ(Answer(":020000030500F6"), ".\r\n");  // security bit 1
  EXPECT_EQ(Answer(":020000050700F2"), "02.\r\n");
  EXPECT_EQ(Answer(Record("01 0000 00 00")), "R\r\n") << "no programming";
  EXPECT_EQ(Answer(Record("05 0000 04 0000 000F 00")), "0000=12FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n")
      << "bit 1 leaves reading alone";
  EXPECT_EQ(Answer(":020000030501F5"), ".\r\n");  // security bit 2
  EXPECT_EQ(Answer(Record("05 0000 04 0000 000F 00")), "R\r\n") << "no display";
  EXPECT_EQ(Answer(":0500000400001FFF01D8"), "0000\r\n") << "blank check still answers";
  EXPECT_EQ(Answer(":020000030502F4"), ".\r\n");  // security bit 3
  // Security bits 1, 2 and 3 are reported as 02, 04 and 08, so all three together read 0E.
  EXPECT_EQ(Answer(":020000050700F2"), "0E.\r\n");
  EXPECT_EQ(chip->SecurityBits(), 0x0E);

  EXPECT_EQ(Answer(":0100000307F5"), ".\r\n");  // full chip erase clears them
  EXPECT_EQ(chip->SecurityBits(), 0x00);
  EXPECT_EQ(chip->Flash()[0], 0xFF);
  EXPECT_EQ(Answer(Record("01 0000 00 00")), ".\r\n");
}

TEST_F(ChipLineTest, StatusByteAndBootVector) {
  Connect();
  EXPECT_EQ(Answer(":020000030400F7"), ".\r\n");  // erases both
  EXPECT_EQ(Answer(":020000050702F0"), "FF.\r\n");
  EXPECT_EQ(Answer(":030000030601FCF7"), ".\r\n");
  EXPECT_EQ(Answer(":03000003060000F4"), ".\r\n");
  EXPECT_EQ(chip->BootVector(), 0xFC);
  EXPECT_EQ(chip->StatusByte(), 0x00);
  // Programming FF over 00 is answered as done yet changes nothing, since only an erase sets bits.
  EXPECT_EQ(Answer(":030000030600FFF5"), ".\r\n");
  EXPECT_EQ(chip->StatusByte(), 0x00) << "programming cannot set bits again";

  // Status 00: a reset with RTS low now starts the user program.
  line->SetDtr(true);
  // RTS is still low from the end of Connect(), so the status byte alone decides at this release.
  clock.Pause(800);
  line->SetDtr(false);
  EXPECT_EQ(chip->Mode(), ChipMode::kUserProgram);
  EXPECT_EQ(Exchange("U:020000050702F0"), "");

  chip->SetSecurityBits(0x02);
  chip->LoadFlash(std::vector<std::uint8_t>{0x00}, 0x4321);
  // Connect() raises RTS, which reaches the boot loader even though the status byte is 00. The
  // full erase then works despite security bit 1, which refuses programming.
  Connect();
  EXPECT_EQ(Answer(":0100000307F5"), ".\r\n");
  EXPECT_EQ(chip->StatusByte(), 0xFF);
  EXPECT_EQ(chip->BootVector(), 0xFC);
  EXPECT_EQ(chip->SecurityBits(), 0x00);
  EXPECT_EQ(chip->Flash()[0x4321], 0xFF);
}

TEST_F(ChipLineTest, ResetCancelsAnEraseUnderWay) {
  Connect();
  chip->LoadFlash(std::vector<std::uint8_t>(16, 0x00));
  Send(":020000030100FA");
  // The pause must end before the 400 ms erase does, otherwise the reset would find nothing to
  // cancel.
  clock.Pause(100);
  line->SetDtr(true);
  EXPECT_EQ(Drain().size(), 15u) << "the echo only";
  EXPECT_EQ(chip->Flash()[0], 0x00);
}

TEST_F(ChipLineTest, ClosingThePortLetsAnEraseFinish) {
  Connect();
  chip->LoadFlash(std::vector<std::uint8_t>(16, 0x00));
  Send(":020000030100FA");
  // The test lets no further time pass: closing alone must see the erase through. Closing drops
  // DTR, whereas the reset in the previous test raises it.
  Close();
  EXPECT_EQ(chip->Flash()[0], 0xFF);
}

TEST_F(ChipLineTest, CharactersSentWhileBusyOverrunTheUart) {
  Connect();
  // The second request arrives during the erase: its ':' waits in the UART, the rest is lost.
  EXPECT_EQ(Exchange(":020000030100FA:020000050702F0"), ":020000030100FA.\r\n:");
  // The ':' that waited in the UART is echoed after the answer and opens a record, but only the
  // erase record was completed.
  EXPECT_EQ(chip->Records().size(), 1u);
}

TEST_F(ChipLineTest, CharactersAtAnotherRateAreLost) {
  Connect();
  // Configure changes the host's side alone. The chip keeps its synced 19200 baud, so going back
  // to that rate works without a new reset.
  ASSERT_TRUE(line->Configure(9600));
  EXPECT_EQ(Exchange(":020000050702F0"), "");
  ASSERT_TRUE(line->Configure(19200));
  EXPECT_EQ(Answer(":020000050702F0"), "FC.\r\n");
}

TEST_F(ChipLineTest, USyncsAgainOnlyWhenSetTo) {
  Connect();
  EXPECT_EQ(Exchange("U"), "");
  // With this set, a 'U' at a new rate moves the chip to that rate without a reset. The exchange
  // before it shows the default, where a second 'U' gets no echo.
  chip->Settings().resyncOnU = true;
  ASSERT_TRUE(line->Configure(115200));
  EXPECT_EQ(Exchange("U"), "U");
  EXPECT_EQ(chip->SyncedBaud(), 115200u);
  EXPECT_EQ(Answer(":020000050702F0"), "FC.\r\n");
}

TEST_F(ChipLineTest, UAboveTheHighestRateIsNotRecognised) {
  Close();
  Open(230400);
  ResetIntoBootLoader();
  EXPECT_EQ(Exchange("U"), "");
  EXPECT_EQ(chip->Mode(), ChipMode::kWaitingSync);
}

// --- The chip family: what the second-source loaders' data sheets document and what real boards
// leave open.

// The shapes the family's loaders give their answers, each setting alone and then together:
// what follows the echo of a dump request, a one-byte read, a blank check that finds data and
// one that does not, a record done and a checksum error.
TEST_F(ChipLineTest, AnswersTakeTheFamilysShapes) {
  chip->LoadFlash(std::vector<std::uint8_t>(16, 0xAB), 0xFE00);
  chip->LoadFlash(std::vector<std::uint8_t>{0x00}, 0xBCDE);
  std::string upper = "FE00=", lower = "fe00=";
  for (int i = 0; i < 16; ++i) {
    upper += "AB";
    lower += "ab";
  }
  struct Case {
    const char* name;
    void (*set)(ChipSettings&);
    std::string dump, read, notBlank, blank, done, bad;
  } cases[] = {
      {"defaults", [](ChipSettings&) {}, upper + "\r\n", "FC.\r\n", "BCDE\r\n", ".\r\n", ".\r\n",
       "X\r\n"},
      {"CR alone",
       [](ChipSettings& s) {
         s.replyEnd = "\r";
         s.dumpLead = "\r";
         s.dumpLineEnd = "\r";
       },
       "\r" + upper + "\r", "FC.\r", "BCDE\r", ".\r", ".\r", "X\r"},
      {"X and two line ends", [](ChipSettings& s) { s.checksumErrorLineEnds = 2; }, upper + "\r\n",
       "FC.\r\n", "BCDE\r\n", ".\r\n", ".\r\n", "X\r\n\r\n"},
      {"a blank line after each answer", [](ChipSettings& s) { s.extraAfterAnswer = "\r\n"; },
       upper + "\r\n\r\n", "FC.\r\n\r\n", "BCDE\r\n\r\n", ".\r\n\r\n", ".\r\n\r\n", "X\r\n\r\n"},
      {"request's CR echoed", [](ChipSettings& s) { s.echoRequestCr = true; },
       "\r" + upper + "\r\n", "FC.\r\n", "\rBCDE\r\n", "\r.\r\n", ".\r\n", "X\r\n"},
      {"not-blank code", [](ChipSettings& s) { s.notBlankCode = 0x0001; }, upper + "\r\n",
       "FC.\r\n", "0001\r\n", ".\r\n", ".\r\n", "X\r\n"},
      {"all at once, LF",
       [](ChipSettings& s) {
         s.replyEnd = "\n";
         s.dumpLineEnd = "\n";
         s.checksumErrorLineEnds = 2;
         s.extraAfterAnswer = "\n";
         s.echoRequestCr = true;
         s.notBlankCode = 0xE0F1;
         s.lowerCaseHex = true;
       },
       "\r" + lower + "\n\n", "fc.\n\n", "\re0f1\n\n", "\r.\n\n", ".\n\n", "X\n\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip->Settings() = {};
    c.set(chip->Settings());
    Connect();
    EXPECT_EQ(Answer(Record("05 0000 04 FE00 FE0F 00")), c.dump);
    EXPECT_EQ(Answer(":020000050702F0"), c.read);
    EXPECT_EQ(Answer(Record("05 0000 04 BC00 BCFF 01")), c.notBlank);
    EXPECT_EQ(Answer(Record("05 0000 04 0000 00FF 01")), c.blank);
    EXPECT_EQ(Answer(":0100000212EB"), c.done);
    EXPECT_EQ(Answer(":0100000212EC"), c.bad);
  }
  EXPECT_EQ(Exchange(":01G"), ":01GX\n\n\n") << "a record cut short is answered X as well";
}

// The security bits' rule: bit 1 refuses everything that writes the flash, the boot vector or
// the status byte, bit 2 the dump; each in the letter the settings give. A refused record
// changes nothing; an allowed write does its work.
TEST_F(ChipLineTest, SecurityBitsGuardEveryWriteAndTheDump) {
  chip->Settings().writeRefusal = 'P';
  chip->Settings().readRefusal = 'L';
  const std::string dump = "0000=12" + std::string(30, 'F') + "\r\n";
  struct Case {
    std::uint8_t bits;
    std::string record;
    std::string answer;
    bool changes;  // the flash, boot vector, status byte or security bits
  } cases[] = {
      {0x02, Record("01 0000 00 00"), "P\r\n", false},               // data record
      {0x02, Record("02 0000 03 0100"), "P\r\n", false},             // block erase
      {0x02, Record("02 0000 03 0400"), "P\r\n", false},             // erase boot vector
      {0x02, Record("03 0000 03 0600 00"), "P\r\n", false},          // program status byte
      {0x02, Record("03 0000 03 0601 12"), "P\r\n", false},          // program boot vector
      {0x02, Record("02 0000 03 0501"), ".\r\n", true},              // program security bit 2
      {0x02, Record("01 0000 03 07"), ".\r\n", true},                // full chip erase
      {0x02, Record("05 0000 04 0000 000F 00"), dump, false},        // dump
      {0x02, Record("05 0000 04 0000 000F 01"), "0000\r\n", false},  // blank check
      {0x02, ":020000050700F2", "02.\r\n", false},                   // read security bits
      {0x04, Record("05 0000 04 0000 000F 00"), "L\r\n", false},
      {0x04, Record("05 0000 04 0000 000F 01"), "0000\r\n", false},
      {0x04, ":020000050700F2", "04.\r\n", false},
      {0x04, Record("01 0000 00 00"), ".\r\n", true},
      {0x04, Record("02 0000 03 0100"), ".\r\n", true},
      {0x04, Record("03 0000 03 0601 12"), ".\r\n", true},
      {0x08, Record("05 0000 04 0000 000F 00"), dump, false},
      {0x08, Record("02 0000 03 0400"), ".\r\n", true},
  };
  auto state = [&] {
    std::vector<std::uint8_t> s(chip->Flash().begin(), chip->Flash().end());
    s.insert(s.end(), {chip->BootVector(), chip->StatusByte(), chip->SecurityBits()});
    return s;
  };
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    chip->EraseFlash();
    chip->LoadFlash(std::vector<std::uint8_t>{0x12});
    chip->SetBootVector(0xFC);
    chip->SetStatusByte(0xFF);
    chip->SetSecurityBits(c.bits);
    const auto before = state();
    EXPECT_EQ(Answer(c.record), c.answer);
    EXPECT_EQ(state() != before, c.changes);
  }
}

TEST_F(ChipLineTest, ASilentReadRefusalAnswersNothingAndWaitsForTheNextRecord) {
  chip->Settings().readRefusal = '\0';
  chip->SetSecurityBits(0x04);
  Connect();
  const std::string request = Record("05 0000 04 0000 000F 00");
  EXPECT_EQ(Exchange(request + "\r"), request) << "the echo and nothing more";
  EXPECT_EQ(chip->Records().back(), request);
  EXPECT_EQ(Answer(":020000050700F2"), "04.\r\n");
}

// A loader that needs a while after the sync before it listens: what arrives before its 'U'
// has left and the time has passed is lost; the first character after it is heard.
TEST_F(ChipLineTest, DeafAfterTheSyncLosesWhatComesTooSoon) {
  const std::string record = ":020000050702F0";
  ResetIntoBootLoader();
  EXPECT_EQ(Exchange("U" + record), "U" + record + "FC.\r\n") << "by default it hears at once";

  chip->Settings().deafAfterSyncUs = 5000;
  struct Case {
    Micros pause;  // after the echo of the 'U' has arrived
    std::string reply;
  } cases[] = {
      {0, ""},                      // the ':' and eight more lost: the rest is no record
      {5000 - kChar19200 - 1, ""},  // the ':' arrives 1 us too soon
      {5000 - kChar19200, record + "FC.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause);
    Connect();
    clock.PauseMicros(c.pause);
    EXPECT_EQ(Exchange(record), c.reply);
    EXPECT_EQ(Answer(record), "FC.\r\n") << "heard once the time has passed";
  }
  chip->Settings().resyncOnU = true;
  EXPECT_EQ(Exchange("U"), "U");
  EXPECT_EQ(Exchange(record), "") << "deaf after every sync";
}

// Through a 128-byte page buffer a record that crosses a page's end wraps to the page's start,
// and a later byte for a cell replaces an earlier one; a record inside one page programs right.
TEST_F(ChipLineTest, PageBufferWrapsARecordThatCrossesAPage) {
  chip->Settings().maxRecordData = 129;
  std::string long129 = "81 0200 00 0F";
  for (int i = 0; i < 127; ++i) long129 += "FF";
  long129 += "F0";
  struct Case {
    bool pageBuffer;
    std::string record;
    std::vector<std::pair<unsigned, std::uint8_t>> cells;
  } cases[] = {
      {false,
       Record("04 017E 00 11223344"),
       {{0x017E, 0x11}, {0x017F, 0x22}, {0x0180, 0x33}, {0x0181, 0x44}, {0x0100, 0xFF}}},
      {true,
       Record("04 017E 00 11223344"),
       {{0x017E, 0x11}, {0x017F, 0x22}, {0x0100, 0x33}, {0x0101, 0x44}, {0x0180, 0xFF}}},
      {true, Record("04 0180 00 11223344"), {{0x0180, 0x11}, {0x0183, 0x44}, {0x0100, 0xFF}}},
      {false, Record("04 FFFE 00 11223344"), {{0xFFFF, 0x22}, {0x0000, 0x33}, {0xFF80, 0xFF}}},
      {true, Record("04 FFFE 00 11223344"), {{0xFFFF, 0x22}, {0xFF80, 0x33}, {0x0000, 0xFF}}},
      {false, Record(long129), {{0x0200, 0x0F}, {0x0280, 0xF0}}},
      {true, Record(long129), {{0x0200, 0xF0}, {0x0280, 0xFF}}},
  };
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + (c.pageBuffer ? " through the page buffer" : ""));
    chip->Settings().pageBuffer = c.pageBuffer;
    chip->EraseFlash();
    EXPECT_EQ(Answer(c.record), ".\r\n");
    for (const auto& [at, value] : c.cells) EXPECT_EQ(chip->Flash()[at], value) << std::hex << at;
  }
}

// A garbled character leaves the loader where the next record is read normally: a ':' lost, a
// length that makes the record wait for more, a wrong digit answered X, a request's CR lost.
TEST_F(ChipLineTest, GarbledCharactersNeverStallTheLoader) {
  const std::string read = ":020000050702F0";
  const std::string blank = Record("05 0000 04 0000 00FF 01");
  struct Case {
    std::string sent;
    std::uint64_t garbled;  // index into `sent`
    std::string reply;
  } cases[] = {
      {read, 0, ""},                       // ';' is no record
      {read, 1, ":120000050702F0"},        // 18 data bytes announced: still reading
      {read, 8, ":020000040702F0"},        // a display request waiting for its CR
      {read, 14, ":020000050702F1X\r\n"},  // checksum
      {blank + "\r", 21, blank},           // the CR garbled: still waiting for it
  };
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.garbled);
    ChipFaults faults;
    faults.garbleReceived = c.garbled;
    chip->SetFaults(faults);
    EXPECT_EQ(Exchange(c.sent), c.reply);
    EXPECT_EQ(Answer(read), "FC.\r\n");
  }
}

// Line noise at the rates set: towards the host it only replaces characters; towards the chip
// it spoils records. The same seed garbles the same characters, another seed others.
TEST_F(ChipLineTest, NoiseGarblesAtItsRateAndByItsSeed) {
  const std::string record = ":020000050702F0";
  const std::string clean = record + "FC.\r\n";
  constexpr int kRecords = 300;
  // What came back for each record, on a fresh chip with `settings`.
  auto run = [&](const ChipSettings& settings) {
    Close();
    chip = std::make_shared<Chip>(settings);
    Open();
    Connect();
    std::vector<std::string> replies;
    for (int i = 0; i < kRecords; ++i) replies.push_back(Exchange(record));
    return replies;
  };

  ChipSettings toHost;
  toHost.noiseToHost = 0.05;
  toHost.noiseSeed = 7;
  const std::vector<std::string> heard = run(toHost);
  int garbled = 0;
  for (const std::string& reply : heard) {
    ASSERT_EQ(reply.size(), clean.size()) << "replaced, never lost or added";
    for (std::size_t i = 0; i < clean.size(); ++i) garbled += reply[i] != clean[i];
  }
  const double chars = static_cast<double>(kRecords) * static_cast<double>(clean.size());
  EXPECT_NEAR(garbled / chars, 0.05, 0.01);
  EXPECT_EQ(run(toHost), heard) << "the same seed";
  toHost.noiseSeed = 8;
  EXPECT_NE(run(toHost), heard) << "another seed";

  ChipSettings toChip;
  toChip.noiseToChip = 0.01;
  int answered = 0, refused = 0;
  for (const std::string& reply : run(toChip)) {
    answered += reply == clean;
    refused += reply.ends_with("X\r\n");
  }
  // A record of 15 characters comes through with a chance of 0.99^15, 86 %.
  EXPECT_NEAR(answered, 0.86 * kRecords, 0.05 * kRecords);
  EXPECT_GT(refused, 0);
}

// Noise both ways over a long stream of every kind of record: the chip always comes to rest,
// and once the line is clean again every record is answered as before the noise.
TEST_F(ChipLineTest, NoiseNeverStallsTheLoader) {
  chip->LoadFlash(std::vector<std::uint8_t>(32, 0x5A), 0x0100);
  std::string data = "10 0200 00";
  for (int i = 0; i < 16; ++i) data += "A5";
  const std::vector<std::string> records = {":020000050702F0",
                                            Record("05 0000 04 0100 011F 00"),
                                            Record("05 0000 04 0000 00FF 01"),
                                            Record(data),
                                            ":0100000212EB",
                                            Record("02 0000 05 0700")};
  Connect();
  std::vector<std::string> clean;
  for (const std::string& r : records) clean.push_back(Answer(r));

  chip->Settings().noiseToChip = 0.03;
  chip->Settings().noiseToHost = 0.03;
  int exact = 0;
  constexpr int kRecords = 600;
  for (int i = 0; i < kRecords; ++i) {
    const std::size_t n = static_cast<std::size_t>(i) % records.size();
    const bool request = records[n].substr(7, 2) == "04";
    const std::string reply = Exchange(request ? records[n] + "\r" : records[n]);
    exact += reply == records[n] + clean[n];
    ASSERT_FALSE(chip->NextEvent()) << "at rest after record " << i;
  }
  EXPECT_GT(exact, 0);
  EXPECT_LT(exact, kRecords);

  chip->Settings().noiseToChip = 0;
  chip->Settings().noiseToHost = 0;
  for (std::size_t n = 0; n < records.size(); ++n) {
    SCOPED_TRACE(records[n]);
    EXPECT_EQ(Answer(records[n]), clean[n]);
  }
}

// --- Faults.

TEST_F(ChipLineTest, FaultsShowOnTheLine) {
  struct Case {
    const char* name;
    void (*set)(ChipFaults&);
    std::string reply;  // to ":020000050702F0" (read boot vector) on a synced chip
  } cases[] = {
      {"silent", [](ChipFaults& f) { f.silent = true; }, ""},
      {"no echo", [](ChipFaults& f) { f.noEcho = true; }, "FC.\r\n"},
      {"lost sent", [](ChipFaults& f) { f.dropSent = 3; }, ":02000050702F0FC.\r\n"},
      {"lost received", [](ChipFaults& f) { f.dropReceived = 3; }, ":02000050702F0"},
      {"garbled sent", [](ChipFaults& f) { f.garbleSent = 3; }, ":021000050702F0FC.\r\n"},
      {"garbled sent as",
       [](ChipFaults& f) {
         f.garbleSent = 17;
         f.garbleWith = 'R';
       },
       ":020000050702F0FCR\r\n"},
      {"garbled as itself",
       [](ChipFaults& f) {
         f.garbleSent = 15;
         f.garbleWith = 'F';
       },
       ":020000050702F0GC.\r\n"},
      {"garbled received", [](ChipFaults& f) { f.garbleReceived = 3; }, ":021000050702F0X\r\n"},
      {"added",
       [](ChipFaults& f) {
         f.extraAfter = 16;
         f.extra = '#';
       },
       ":020000050702F0FC#.\r\n"},
      {"cut short", [](ChipFaults& f) { f.answerCut = 2; }, ":020000050702F0FC"},
      {"answers X", [](ChipFaults& f) { f.answerWith = 'X'; }, ":020000050702F0X\r\n"},
      {"answers R", [](ChipFaults& f) { f.answerWith = 'R'; }, ":020000050702F0R\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    chip->SetFaults(Faults(c.set));
    EXPECT_EQ(Exchange(":020000050702F0"), c.reply);
    chip->SetFaults({});
  }
}

TEST_F(ChipLineTest, ForcedAnswerDoesNothing) {
  Connect();
  chip->LoadFlash(std::vector<std::uint8_t>(16, 0x00));
  chip->SetFaults(Faults([](ChipFaults& f) { f.answerWith = 'R'; }));
  EXPECT_EQ(Answer(":020000030100FA"), "R\r\n");
  // The erase would have set this byte to FF, so 00 shows that the forced reply replaces the
  // action and not just its text.
  EXPECT_EQ(chip->Flash()[0], 0x00);
}

TEST_F(ChipLineTest, HeldInResetNeverAnswers) {
  chip->SetFaults(Faults([](ChipFaults& f) { f.heldInReset = true; }));
  ResetIntoBootLoader();
  EXPECT_EQ(Exchange("U"), "");
  EXPECT_EQ(chip->Mode(), ChipMode::kReset);
  chip->SetFaults({});
  // Clearing the fault does not by itself sync the chip; the new reset and 'U' do.
  Connect();
}

TEST_F(ChipLineTest, LineDiesAfterSoManyCharacters) {
  Connect();
  chip->SetFaults(Faults([](ChipFaults& f) { f.lineDiesAfter = 20; }));
  // 15 out while the echo comes back: the fifth echoed character is the last.
  EXPECT_FALSE(line->Write(Bytes(":020000050702F0")));
  // The characters echoed before the line died cannot be read any more either.
  EXPECT_EQ(line->WaitFor(20, 1'000'000), 0u) << "a dead line reads nothing";
  EXPECT_FALSE(line->Alive());
  EXPECT_FALSE(line->Write(Bytes("U")));
  EXPECT_TRUE(chip->Unplugged());
}

// --- Chips by name.

// A USB adapter on the host's side: what the chip sends waits in it until a packet's worth has
// gathered or its timer has run since the first character.
TEST_F(ChipLineTest, AdapterHoldsAnswersUntilAPacketOrItsTimer) {
  chip->Settings().adapterLatencyUs = 16'000;
  Connect();
  // Echo and answer, 20 characters, are all in by the timer: one delivery, 16 ms after the first.
  Micros start = clock.Now();
  Send(":020000050702F0");
  EXPECT_EQ(line->WaitFor(1, 1'000'000), 20u);
  // One character time to send the ':' and one for its echo, which starts the timer. The 20th
  // character is in after 21 character times, 10941 us, well before the delivery at 17042 us.
  EXPECT_EQ(clock.Now() - start, 2 * kChar19200 + 16'000);
  Drain();

  // Two dump lines after the echo at 115200 baud: the 62nd character fills a packet 5.4 ms after
  // the first, long before the timer.
  Close();
  Open(115200);
  Connect();
  chip->LoadFlash(std::vector<std::uint8_t>(32, 0x5A), 0x0100);
  const std::string request = Record("05 0000 04 0100 011F 00");
  // The request is sent and its echo drained first, so the packet counted below holds dump
  // characters only.
  EXPECT_EQ(Exchange(request), request);
  start = clock.Now();
  Send("\r");
  EXPECT_EQ(line->WaitFor(1, 1'000'000), kAdapterPacket);
  EXPECT_LT(clock.Now() - start, 16'000);
  // Each dump line has 5 + 32 + 2 = 39 characters. WaitFor took none of them, so all 78 are
  // drained: the packet of 62 and the 16 that waited for a timer of their own.
  EXPECT_EQ(Drain().size(), 2 * 39u) << "the rest after its own timer";
  EXPECT_GT(clock.Now() - start, 16'000);
}

TEST_F(ChipLineTest, AdapterRunsAtOneMillisecondWhileTheHostHasLowLatency) {
  for (const bool grants : {true, false}) {
    SCOPED_TRACE(grants ? "granted" : "ignored");
    chip->Settings().adapterLatencyUs = 16'000;
    chip->Settings().adapterGrantsLowLatency = grants;
    Close();
    Open();
    const LowLatency asked = line->AskLowLatency();
    EXPECT_EQ(asked.answer, grants ? LowLatency::Answer::kGranted : LowLatency::Answer::kIgnored);
    EXPECT_EQ(chip->AdapterLatency(), grants ? 1000 : 16'000);
    Connect();
    const Micros start = clock.Now();
    Send(":020000050702F0");
    // Sending takes 15 * 521 = 7815 us. With a 1 ms timer the first echoes are delivered within
    // that time; with 16 ms the first delivery is due at 17042 us.
    EXPECT_EQ(line->Waiting() > 0, grants) << "echoes while the record is still going out";
    EXPECT_EQ(Drain(), ":020000050702F0FC.\r\n");
    // The answer's last character reaches the adapter 21 characters after the start.
    if (grants) {
      EXPECT_LE(clock.Now() - start, 21 * kChar19200 + 1000);
    } else {
      // With the long timer, echo and answer arrive in one delivery, timed from the first echoed
      // character and not from the last.
      EXPECT_EQ(clock.Now() - start, 2 * kChar19200 + 16'000);
    }
    Close();
    EXPECT_EQ(chip->AdapterLatency(), 16'000) << "given back when the port closes";
    // The next round closes this line again, and after the last round AskLowLatency needs an open
    // one.
    Open();
  }
  chip->Settings().adapterLatencyUs = 0;
  EXPECT_EQ(line->AskLowLatency().answer, LowLatency::Answer::kNotAsked) << "no adapter";
}

TEST(SimulatedChips, OneChipPerNameKeptAcrossReopen) {
  // Chips are kept by name outside the test, so it forgets them at the start and at the end.
  // Otherwise chips left by one test would turn up in another.
  ForgetSimulatedChips();
  VirtualClock clock;
  {
    auto line = OpenSimulatedLine("sim", clock);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(OpenSimulatedLine("sim", clock), nullptr) << "in use";
    auto other = OpenSimulatedLine("sim:b", clock);
    EXPECT_NE(other, nullptr) << "another chip";
    SimulatedChip("sim").LoadFlash(std::vector<std::uint8_t>{0x42}, 0x100);
    SimulatedChip("sim").SetStatusByte(0x00);
  }
  // Reopening on a different clock, set to an earlier or later time, must not disturb what the
  // chip has stored.
  VirtualClock later(5);
  auto again = OpenSimulatedLine("sim", later);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(SimulatedChip("sim").Flash()[0x100], 0x42);
  EXPECT_EQ(SimulatedChip("sim").StatusByte(), 0x00);
  EXPECT_EQ(SimulatedChip("sim:b").Flash()[0x100], 0xFF);
  // The name has to be released before the next open; while this line lives, opening "sim" gives
  // nullptr.
  again.reset();

  SimulatedChip("sim").SetFaults(Faults([](ChipFaults& f) { f.lineDiesAfter = 1; }));
  {
    auto line = OpenSimulatedLine("sim", clock);
    ASSERT_NE(line, nullptr);
    // The first 'U' uses up the single character allowed. The result of Write is ignored because
    // the state of the line is checked next.
    line->Write(Bytes("UU"));
    EXPECT_FALSE(line->Alive());
  }
  EXPECT_EQ(OpenSimulatedLine("sim", clock), nullptr) << "unplugged";
  SimulatedChip("sim").Replug();
  // The line returned here is a temporary and is destroyed at the end of the statement, so no line
  // holds the chip when it is forgotten.
  EXPECT_NE(OpenSimulatedLine("sim", clock), nullptr);
  ForgetSimulatedChips();
  EXPECT_EQ(SimulatedChip("sim").Flash()[0x100], 0xFF) << "factory-fresh after forgetting";
  ForgetSimulatedChips();
}

}  // namespace
}  // namespace tarvisp::sim
