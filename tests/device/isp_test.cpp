// SPDX-License-Identifier: GPL-3.0-or-later
// The driver against a scripted line on the virtual clock: what it sends, when, and what it makes
// of the replies.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "tests/device/script_line.h"

namespace tarvisp {
namespace {

using testing::Script;
using testing::ScriptRegistration;
using Act = Script::Act;

constexpr Micros kMs = 1000;

std::string Echo(std::string written) {
  if (!written.empty() && written.back() == '\r') written.pop_back();
  return written;
}

class IspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = com.OpenDevice("script", 19200);
    ASSERT_GE(handle, 3);
    isp.com().SetTrace([this](const TraceEvent& e) {
      if (e.kind == TraceKind::kReceived) received.emplace_back(e.bytes.begin(), e.bytes.end());
    });
    Reset();
  }
  void TearDown() override { com.Close(handle); }

  void Reset() {
    script.events.clear();
    script.pending.clear();
    script.inbox.clear();
    script.onWrite = nullptr;
    received.clear();
  }
  // The loader's way: the echo of the record (not of its closing CR), then `answer`.
  void Answer(const std::string& answer, Micros after = 0) {
    script.onWrite = [this, answer, after](const std::string& w, Micros at) {
      script.Arrive(at, Echo(w));
      if (!answer.empty()) script.Arrive(at + after, answer);
    };
  }
  Micros WriteAt() const {
    auto writes = script.Only(Act::kWrite);
    return writes.empty() ? -1 : writes.front().at;
  }
  Micros FirstTakeAt() const {
    auto takes = script.Only(Act::kTake);
    return takes.empty() ? -1 : takes.front().at;
  }

  VirtualClock clock{1'000'000};
  Script script;
  ScriptRegistration registration{script};
  Com32 com{clock};
  TarvispIsp isp{clock};
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::vector<std::string> received;
};

using Call = std::function<int(TarvispIsp&, HANDLE)>;

struct CommandRow {
  const char* name;
  Call call;
  std::string text;      // exactly what goes on the line
  std::uint32_t read;    // bytes the reply read asks for; 0: none
  std::uint32_t buffer;  // the most the reply buffer takes
  std::string answer;    // a good answer: echo + answer is `read` characters
};

unsigned char g_out[2];
const std::vector<CommandRow>& Commands() {
  static const std::vector<CommandRow> rows = {
      {"EraseBlock0", &TarvispIsp::EraseBlock0, ":020000030100FA", 18, 20, ".\r\n"},
      {"EraseBlock1", &TarvispIsp::EraseBlock1, ":020000030120DA", 18, 20, ".\r\n"},
      {"EraseBlock2", &TarvispIsp::EraseBlock2, ":020000030140BA", 18, 20, ".\r\n"},
      {"EraseBlock3", &TarvispIsp::EraseBlock3, ":0200000301807A", 18, 20, ".\r\n"},
      {"EraseBlock4", &TarvispIsp::EraseBlock4, ":0200000301C03A", 18, 20, ".\r\n"},
      {"EraseBootVector", &TarvispIsp::EraseBootVector, ":020000030400F7", 18, 20, ".\r\n"},
      {"LockBit1", &TarvispIsp::LockBit1, ":020000030500F6", 18, 20, ".\r\n"},
      {"LockBit2", &TarvispIsp::LockBit2, ":020000030501F5", 18, 20, ".\r\n"},
      {"LockBit3", &TarvispIsp::LockBit3, ":020000030502F4", 18, 20, ".\r\n"},
      {"ProgramStatus 00", [](TarvispIsp& i, HANDLE h) { return i.ProgramStatus(h, 0x00); },
       ":03000003060000F4", 20, 20, ".\r\n"},
      {"ProgramStatus FF", [](TarvispIsp& i, HANDLE h) { return i.ProgramStatus(h, 0xFF); },
       ":030000030600FFF5", 20, 20, ".\r\n"},
      {"ProgramVector", &TarvispIsp::ProgramVector, ":030000030601FCF7", 20, 20, ".\r\n"},
      {"FullChipErase", &TarvispIsp::FullChipErase, ":0100000307F5", 16, 20, ".\r\n"},
      {"SpecifyOscilator 18", [](TarvispIsp& i, HANDLE h) { return i.SpecifyOscilator(h, 18); },
       ":0100000212EB", 16, 20, ".\r\n"},
      {"SpecifyOscilator 11", [](TarvispIsp& i, HANDLE h) { return i.SpecifyOscilator(h, 11); },
       ":010000020BF2", 16, 20, ".\r\n"},
      {"SpecifyOscilator 6", [](TarvispIsp& i, HANDLE h) { return i.SpecifyOscilator(h, 6); },
       ":0100000206F7", 16, 20, ".\r\n"},
      {"SpecifyOscilator 274", [](TarvispIsp& i, HANDLE h) { return i.SpecifyOscilator(h, 274); },
       ":0100000212EB", 16, 20, ".\r\n"},
      {"BlankCheck0", &TarvispIsp::BlankCheck0, ":0500000400001FFF01D8\r", 24, 30, ".\r\n"},
      {"BlankCheck1", &TarvispIsp::BlankCheck1, ":0500000420003FFF0198\r", 24, 30, ".\r\n"},
      {"BlankCheck2", &TarvispIsp::BlankCheck2, ":0500000440007FFF0138\r", 24, 30, ".\r\n"},
      {"BlankCheck3", &TarvispIsp::BlankCheck3, ":050000048000BFFF01B8\r", 24, 30, ".\r\n"},
      {"BlankCheck4", &TarvispIsp::BlankCheck4, ":05000004C000FFFF0138\r", 24, 30, ".\r\n"},
      {"ReadSecurityBits", [](TarvispIsp& i, HANDLE h) { return i.ReadSecurityBits(h, g_out); },
       ":020000050700F2", 20, 20, "0E.\r\n"},
      {"ReadStatusByte", [](TarvispIsp& i, HANDLE h) { return i.ReadStatusByte(h, g_out); },
       ":020000050701F1", 20, 20, "FF.\r\n"},
      {"ReadBootVector", [](TarvispIsp& i, HANDLE h) { return i.ReadBootVector(h, g_out); },
       ":020000050702F0", 20, 20, "FC.\r\n"},
      {"ProgramData EOF",
       [](TarvispIsp& i, HANDLE h) {
         return i.ProgramData(h, reinterpret_cast<const unsigned char*>(":00000001FF"), 11);
       },
       ":00000001FF", 14, 255, ".\r\n"},
      {"DirectLoadBaudRate", &TarvispIsp::DirectLoadBaudRate, ":020000060000F8", 0, 0, ""},
      {"ReadManufactureId", &TarvispIsp::ReadManufactureId, ":020000050000F9", 0, 0, ""},
      {"ReadDeviceId1", &TarvispIsp::ReadDeviceId1, ":020000050001F8", 0, 0, ""},
      {"ReadDeviceId2", &TarvispIsp::ReadDeviceId2, ":020000050002F7", 0, 0, ""},
  };
  return rows;
}

// Every record goes out exactly as the loader expects it, and the read that follows asks for
// exactly the echo and the answer: the last of them arrives late, and one more byte later still.
TEST_F(IspTest, EveryCommandSendsItsRecordAndReadsItsCount) {
  for (const CommandRow& row : Commands()) {
    SCOPED_TRACE(row.name);
    Reset();
    const std::string reply = Echo(row.text) + row.answer;
    if (row.read > 0) {
      ASSERT_EQ(reply.size(), row.read);
      script.onWrite = [&](const std::string&, Micros at) {
        script.Arrive(at, reply.substr(0, reply.size() - 1));
        script.Arrive(at + 300 * kMs, reply.substr(reply.size() - 1));
        script.Arrive(at + 600 * kMs, "~");
      };
    } else {
      Answer("");
    }
    EXPECT_EQ(row.call(isp, handle), 1);
    EXPECT_EQ(script.Writes(), std::vector<std::string>{row.text});
    if (row.read > 0) {
      EXPECT_EQ(received, std::vector<std::string>{reply});
      EXPECT_EQ(clock.Now() - WriteAt(), 300 * kMs);
      EXPECT_EQ(script.Unread(), 1u);
    } else {
      EXPECT_TRUE(received.empty());
      EXPECT_EQ(clock.Now(), WriteAt());
      EXPECT_EQ(script.Unread(), Echo(row.text).size());  // the answer stays queued
    }
  }
}

// A reply far longer than asked for, all waiting when the read comes: the read takes it all off
// the line, and the command's reply buffer keeps what it holds.
TEST_F(IspTest, EveryReplyBufferHoldsItsCapacity) {
  for (const CommandRow& row : Commands()) {
    if (row.read == 0) continue;
    SCOPED_TRACE(row.name);
    Reset();
    Answer(row.answer + std::string(300, '~'));
    row.call(isp, handle);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_GE(received[0].size(), row.buffer);
    EXPECT_EQ(received[0].substr(0, row.read), Echo(row.text) + row.answer);
    EXPECT_EQ(script.Unread(), 0u);  // the surplus left the line with the read
  }
}

TEST_F(IspTest, AnswerWithChecksumErrorOrRefusalFails) {
  for (char bad : {chip::kReplyChecksumError, chip::kReplySecurityRefused}) {
    for (const CommandRow& row : Commands()) {
      if (row.read == 0) continue;
      SCOPED_TRACE(std::string(row.name) + " answered " + bad);
      Reset();
      g_out[0] = g_out[1] = '?';
      Answer(bad + row.answer.substr(1));
      EXPECT_EQ(row.call(isp, handle), 0);
      EXPECT_EQ(g_out[0], '?');
    }
  }
}

TEST_F(IspTest, CommandsOnAVanishedLineFail) {
  for (const CommandRow& row : Commands()) {
    SCOPED_TRACE(row.name);
    Reset();
    script.diesAt = clock.Now();
    Answer(row.answer);
    EXPECT_EQ(row.call(isp, handle), 0);
    EXPECT_TRUE(script.Writes().empty());
  }
}

// A reply that stops after the echo holds the read for the bound, then the command fails.
TEST_F(IspTest, ReplyCutShortFailsAfterTheBound) {
  for (const CommandRow& row : Commands()) {
    if (row.read == 0) continue;
    SCOPED_TRACE(row.name);
    Reset();
    g_out[0] = g_out[1] = '?';
    Answer("");
    EXPECT_EQ(row.call(isp, handle), 0);
    const Micros pause = row.text == ":00000001FF" ? 2 * kMs : 0;
    // An erase answers once the flash is erased: it is allowed 12 s.
    const std::string name = row.name;
    const bool erases = name.rfind("Erase", 0) == 0 || name == "FullChipErase";
    const Micros bound = erases ? 12'000 * kMs : kBegunReadBound;
    EXPECT_EQ(clock.Now() - WriteAt(), pause + kReadPauseMs * kMs + bound);
    EXPECT_EQ(g_out[0], '?');
  }
}

TEST_F(IspTest, InvalidHandlesSendNothingAndFail) {
  unsigned char dump[64];
  struct Extra {
    const char* name;
    Call call;
    int result;
    Micros elapsed;
  };
  std::vector<Extra> rows;
  for (const CommandRow& row : Commands()) rows.push_back({row.name, row.call, 0, 0});
  rows.push_back({"DisplayData",
                  [&](TarvispIsp& i, HANDLE h) { return i.DisplayData(h, dump, 0, 0x3FF, 64); }, 0,
                  kReadPauseMs * kMs});  // reads whatever its write did
  rows.push_back({"AutoBaud", &TarvispIsp::AutoBaud, 0, 0});
  rows.push_back({"BootMode", &TarvispIsp::BootMode, 1, 2400 * kMs});
  rows.push_back({"RunMode", &TarvispIsp::RunMode, 1, 1600 * kMs});
  for (HANDLE bad : {HANDLE{0}, INVALID_HANDLE_VALUE}) {
    for (const Extra& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " on " + std::to_string(bad));
      g_out[0] = g_out[1] = '?';
      const Micros start = clock.Now();
      EXPECT_EQ(row.call(isp, bad), row.result);
      EXPECT_EQ(clock.Now() - start, row.elapsed);
      EXPECT_EQ(g_out[0], '?');
    }
  }
  EXPECT_TRUE(script.events.empty());
}

TEST_F(IspTest, PausesBetweenWriteAndRead) {
  unsigned char dump[64];
  struct Row {
    const char* name;
    Call call;
    Micros gap;  // from the write to the read taking the reply
  } rows[] = {
      {"EraseBlock0", &TarvispIsp::EraseBlock0, 40 * kMs},
      {"ProgramData",
       [](TarvispIsp& i, HANDLE h) {
         return i.ProgramData(h, reinterpret_cast<const unsigned char*>(":00000001FF"), 11);
       },
       42 * kMs},
      {"DisplayData", [&](TarvispIsp& i, HANDLE h) { return i.DisplayData(h, dump, 0, 15, 64); },
       2040 * kMs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    Answer(".\r\n");
    row.call(isp, handle);
    EXPECT_EQ(FirstTakeAt() - WriteAt(), row.gap);
  }
  // The pauses are the policy's.
  Reset();
  Answer(".\r\n");
  isp.SetWaitPolicy(WaitPolicy{.modemStepMs = 800, .dataPauseMs = 7, .dumpPauseMs = 2000});
  isp.ProgramData(handle, reinterpret_cast<const unsigned char*>(":00000001FF"), 11);
  EXPECT_EQ(FirstTakeAt() - WriteAt(), 47 * kMs);
}

TEST_F(IspTest, BootModeAndRunModeStepTheModemLines) {
  struct Change {
    Act act;
    bool high;
    Micros at;
  };
  auto changes = [&](Micros start) {
    std::vector<Change> out;
    for (const auto& e : script.events)
      if (e.act == Act::kDtr || e.act == Act::kRts) out.push_back({e.act, e.high, e.at - start});
    return out;
  };
  auto same = [](const std::vector<Change>& a, const std::vector<Change>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].act != b[i].act || a[i].high != b[i].high || a[i].at != b[i].at) return false;
    return true;
  };

  Micros start = clock.Now();
  EXPECT_EQ(isp.BootMode(handle), 1);
  EXPECT_TRUE(same(changes(start), {{Act::kDtr, true, 0},
                                    {Act::kRts, true, 800 * kMs},
                                    {Act::kDtr, false, 1600 * kMs},
                                    {Act::kRts, false, 2400 * kMs}}));
  EXPECT_EQ(clock.Now() - start, 2400 * kMs);  // returns at once after RTS falls
  EXPECT_TRUE(script.Writes().empty());

  Reset();
  start = clock.Now();
  EXPECT_EQ(isp.RunMode(handle), 1);
  EXPECT_TRUE(same(changes(start), {{Act::kDtr, true, 0}, {Act::kDtr, false, 800 * kMs}}));
  EXPECT_EQ(clock.Now() - start, 1600 * kMs);
}

TEST_F(IspTest, AutoBaudWantsItsOwnEchoAlone) {
  struct Row {
    const char* name;
    std::string reply;
    Micros after;
    int result;
  } rows[] = {
      {"silent chip", "", 0, 0},
      {"echo", "U", 0, 1},
      // A stray byte is no sync: only the 'U' itself comes back from the loader.
      {"another byte", std::string(1, '\0'), 0, 0},
      {"another letter", "u", 0, 0},
      {"echo within the pause", "U", 39 * kMs, 1},
      {"echo after the pause", "U", 41 * kMs, 0},
      {"two bytes", "UU", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    script.onWrite = [&](const std::string&, Micros at) {
      if (!row.reply.empty()) script.Arrive(at + row.after, row.reply);
    };
    EXPECT_EQ(isp.AutoBaud(handle), row.result);
    EXPECT_EQ(script.Writes(), std::vector<std::string>{"U"});
  }
}

// The chip scans a block before it answers; the echo is there long before the answer.
TEST_F(IspTest, BlankCheckJudgesTheWholeAnswer) {
  struct Row {
    const char* name;
    std::string answer;
    Micros after;  // the answer follows the echo this late
    int result;
  } rows[] = {
      {"blank, answered at once", ".\r\n", 0, 1},
      {"blank, answered after the scan", ".\r\n", 100 * kMs, 1},
      {"programmed byte late in the block", "3FF0\r\n", 100 * kMs, 0},
      {"programmed byte, answered at once", "2000\r\n", 0, 0},
      {"answer longer than the buffer", std::string(40, '7') + "\r\n", 0, 0},
      {"answer without a line end", "...", 0, 0},
      {"answer cut short late in the bound", "123", 9000 * kMs, 0},
      {"silent chip", "", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    if (row.name == std::string("silent chip")) {
      script.onWrite = nullptr;
    } else {
      Answer(row.answer, row.after);
    }
    EXPECT_EQ(isp.BlankCheck2(handle), row.result);
    EXPECT_LE(clock.Now() - WriteAt(), kReadPauseMs * kMs + kBegunReadBound);
  }
}

TEST_F(IspTest, OneByteReads) {
  unsigned char lock = 0x55;
  Answer("0e.\r\n");
  EXPECT_EQ(isp.ReadSecurityBits(handle, &lock), 1);
  EXPECT_EQ(lock, 0x0E);

  Reset();
  unsigned char status[3] = {'?', '?', '?'};
  Answer("fF.\r\n");
  EXPECT_EQ(isp.ReadStatusByte(handle, status), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(status), 3), "fF?");  // undecoded, no terminator

  // The two digits did not arrive: the output keeps its value.
  for (const char* cut : {"", "0"}) {
    SCOPED_TRACE(std::string("answer '") + cut + "'");
    Reset();
    lock = 0x55;
    Answer(cut);
    EXPECT_EQ(isp.ReadSecurityBits(handle, &lock), 0);
    EXPECT_EQ(lock, 0x55);
  }
  Reset();
  script.onWrite = nullptr;  // silent
  unsigned char vec[2] = {'?', '?'};
  EXPECT_EQ(isp.ReadBootVector(handle, vec), 0);
  EXPECT_EQ(vec[0], '?');
  EXPECT_EQ(clock.Now() - WriteAt(), kReadPauseMs * kMs);
}

TEST_F(IspTest, ProgramDataRecordLength) {
  // 252 characters: the longest record whose echo and answer fit the reply buffer.
  std::string longest(252, '0');
  longest[0] = ':';
  Answer(".\r\n");
  EXPECT_EQ(isp.ProgramData(handle, reinterpret_cast<const unsigned char*>(longest.data()), 252),
            1);
  EXPECT_EQ(script.Writes(), std::vector<std::string>{longest});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), 255u);

  for (int size : {253, 300, 0, -1}) {
    SCOPED_TRACE(size);
    Reset();
    std::string record(300, '0');
    const Micros start = clock.Now();
    EXPECT_EQ(isp.ProgramData(handle, reinterpret_cast<const unsigned char*>(record.data()), size),
              0);
    EXPECT_TRUE(script.events.empty());
    EXPECT_EQ(clock.Now(), start);
  }
}

std::string Hex4(unsigned v) {
  char s[5];
  std::snprintf(s, sizeof s, "%04X", v & 0xFFFF);
  return s;
}

// The loader's dump of start..end: one line per 16 bytes, byte value = low byte of the address.
std::string DumpLines(unsigned start, unsigned end, const std::string& lineEnd = "\r\n") {
  std::string text;
  for (unsigned a = start; a + 15 <= end; a += 16) {
    text += Hex4(a) + "=";
    for (unsigned k = 0; k < 16; ++k) text += Hex4(a + k).substr(2);
    text += lineEnd;
  }
  return text;
}

TEST_F(IspTest, DisplayDataCollectsTheWholeDumpForGetData) {
  const std::string request = ":05000004000003FF00F5\r";
  const std::string dump = DumpLines(0, 0x3FF);
  // The dump trickles in well within the 2000 ms pause.
  script.onWrite = [&](const std::string& w, Micros at) {
    script.Arrive(at, Echo(w) + "\r\n");
    for (std::size_t i = 0; i < dump.size(); i += 38)
      script.Arrive(at + static_cast<Micros>(i) * 520, dump.substr(i, 38));
  };
  std::vector<unsigned char> bufr(4096, 0xEE);
  std::uint32_t length = 0;
  EXPECT_EQ(isp.DisplayData(handle, bufr.data(), 0, 0x3FF, 4096, &length), 1);
  EXPECT_EQ(script.Writes(), std::vector<std::string>{request});
  EXPECT_EQ(FirstTakeAt() - WriteAt(), 2040 * kMs);
  EXPECT_EQ(length, 21 + 2 + dump.size());
  EXPECT_EQ(bufr[length], 0xEE);  // nothing added after the text

  std::vector<unsigned char> image(1024);
  EXPECT_EQ(TarvispIsp::GetData(bufr.data(), image.data(), 0, 0x3FF, length), 1);
  for (unsigned a = 0; a < 1024; ++a) ASSERT_EQ(image[a], a & 0xFF) << a;
}

TEST_F(IspTest, DisplayDataNeverStoresBeyondItsBuffer) {
  const std::string dump = DumpLines(0, 0x3FF);
  script.onWrite = [&](const std::string& w, Micros at) { script.Arrive(at, Echo(w) + dump); };
  std::vector<unsigned char> bufr(100);  // exact size, so a sanitizer sees any overrun
  std::uint32_t length = 0;
  // What does not fit is no whole dump.
  EXPECT_EQ(isp.DisplayData(handle, bufr.data(), 0, 0x3FF, 100, &length), 0);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(script.Unread(), 0u);  // the surplus left the line with the read
  std::vector<unsigned char> image(1024);
  EXPECT_EQ(TarvispIsp::GetData(bufr.data(), image.data(), 0, 0x3FF, length), 0);
}

// --- Reply-driven waits (the command line's policy) ----------------------------------------------

class ReplyDrivenTest : public IspTest {
 protected:
  void SetUp() override {
    IspTest::SetUp();
    WaitPolicy wait;
    wait.mode = WaitMode::kReplyDriven;
    isp.SetWaitPolicy(wait);
  }
  // The policy's defaults: nothing at all came back; a pause within a reply; an erase.
  static constexpr Micros kSilent = 2000 * kMs;
  static constexpr Micros kPause = 5000 * kMs;
  static constexpr Micros kErase = 12000 * kMs;
  static bool Erases(const std::string& name) {
    return name.rfind("Erase", 0) == 0 || name == "FullChipErase";
  }
  // The answer the loader gives a command that the table reads nothing of.
  static std::string AnswerOf(const CommandRow& row) {
    return row.read > 0 ? row.answer : std::string("54.\r\n");
  }
};

// The same characters go out; the call returns the moment the answer's line end is in, with no
// pause, and leaves what follows queued.
TEST_F(ReplyDrivenTest, EveryCommandReturnsWhenItsWholeReplyIsIn) {
  for (const CommandRow& row : Commands()) {
    SCOPED_TRACE(row.name);
    Reset();
    const bool reads = std::string(row.name) != "DirectLoadBaudRate";
    const std::string reply = Echo(row.text) + AnswerOf(row);
    script.onWrite = [&](const std::string&, Micros at) {
      script.Arrive(at + 5 * kMs, reply.substr(0, reply.size() - 1));
      script.Arrive(at + 7 * kMs, reply.substr(reply.size() - 1));
      script.Arrive(at + 9 * kMs, "~");
    };
    EXPECT_EQ(row.call(isp, handle), 1);
    EXPECT_EQ(script.Writes(), std::vector<std::string>{row.text});
    EXPECT_EQ(isp.LastResult().outcome, IspOutcome::kOk);
    if (reads) {
      EXPECT_EQ(clock.Now() - WriteAt(), 7 * kMs);
      EXPECT_EQ(script.Unread(), 1u);  // only the stray character
    } else {
      EXPECT_EQ(clock.Now(), WriteAt());  // its answer may come at another rate
    }
  }
}

// A silent chip, one that stops after its echo, or one that stops inside its echo: the command
// fails after the pause bound (only the sync 'U', which finds out whether a chip is there at all,
// is held to the shorter silence). Only an erase may be silent longer after its echo, since the
// chip answers when the erase is done.
TEST_F(ReplyDrivenTest, SilenceEndsACommandWithinTheBound) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& echo)> reply;
    IspOutcome outcome;
  } cases[] = {
      {"silent", [](const std::string&) { return std::string(); }, IspOutcome::kSilent},
      {"stops after the echo", [](const std::string& e) { return e; }, IspOutcome::kCutShort},
      {"stops inside the echo", [](const std::string& e) { return e.substr(0, 5); },
       IspOutcome::kCutShort},
  };
  for (const Case& c : cases) {
    for (const CommandRow& row : Commands()) {
      if (std::string(row.name) == "DirectLoadBaudRate") continue;
      SCOPED_TRACE(std::string(c.name) + ": " + row.name);
      Reset();
      const std::string reply = c.reply(Echo(row.text));
      script.onWrite = [&](const std::string&, Micros at) {
        if (!reply.empty()) script.Arrive(at + 3 * kMs, reply);
      };
      g_out[0] = g_out[1] = '?';
      EXPECT_EQ(row.call(isp, handle), 0);
      EXPECT_EQ(isp.LastResult().outcome, c.outcome);
      EXPECT_EQ(g_out[0], '?');
      const bool waitsForErase = Erases(row.name) && reply.size() == Echo(row.text).size();
      EXPECT_EQ(clock.Now() - WriteAt(),
                reply.empty() ? kPause : 3 * kMs + (waitsForErase ? kErase : kPause));
    }
  }
}

// What the loader may answer, and what the driver makes of it.
TEST_F(ReplyDrivenTest, TheWholeReplyIsJudged) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& echo)> reply;
    IspOutcome outcome;
  } cases[] = {
      {"checksum error", [](const std::string& e) { return e + "X\r\n"; },
       IspOutcome::kChecksumError},
      {"security refusal", [](const std::string& e) { return e + "R\r\n"; }, IspOutcome::kRefused},
      {"a character of the echo changed",
       [](const std::string& e) { return e.substr(0, 3) + "#" + e.substr(4) + ".\r\n"; },
       IspOutcome::kGarbled},
      {"a stray character in the echo",
       [](const std::string& e) { return e.substr(0, 3) + "?" + e.substr(3) + ".\r\n"; },
       IspOutcome::kGarbled},
  };
  for (const Case& c : cases) {
    for (const CommandRow& row : Commands()) {
      if (row.read == 0) continue;
      SCOPED_TRACE(std::string(c.name) + ": " + row.name);
      Reset();
      const std::string reply = c.reply(Echo(row.text));
      script.onWrite = [&](const std::string&, Micros at) { script.Arrive(at, reply); };
      EXPECT_EQ(row.call(isp, handle), 0);
      EXPECT_EQ(isp.LastResult().outcome, c.outcome);
    }
  }
}

// The family's words and nothing else, however the loader ends its lines: "." done (blank), X,
// R, P and L, four digits for "not blank", two digits and "." for a byte. Anything else is an
// unexpected answer, never done, never blank, never data.
TEST_F(ReplyDrivenTest, TheFamilysWordsAndNothingElse) {
  for (const CommandRow& row : Commands()) {
    if (row.read == 0) continue;
    const bool oneByte = row.answer.size() == 5;
    const bool blank = std::string(row.name).rfind("BlankCheck", 0) == 0;
    const std::string word = row.answer.substr(0, row.answer.size() - 2);
    const IspOutcome good = IspOutcome::kOk;
    const struct {
      std::string answer;
      IspOutcome outcome;
    } answers[] = {
        {word + "\n", good},
        {word + "\r", good},
        {word + "\n\r", good},
        {"\r\n\r\n" + word + "\r\n", good},
        {"X\r\n\r\n", IspOutcome::kChecksumError},
        {"P\r\n", IspOutcome::kRefused},
        {"L\r\n", IspOutcome::kRefused},
        {"K\r\n", IspOutcome::kUnexpected},
        {"..\r\n", IspOutcome::kUnexpected},
        {oneByte ? "3c*\r\n" : blank ? "041\r\n" : "00\r\n", IspOutcome::kUnexpected},
        {oneByte ? "G0.\r\n" : blank ? "04123\r\n" : "0\r\n", IspOutcome::kUnexpected},
        {oneByte ? ".\r\n" : blank ? "0412\r\n" : "?\r\n",
         oneByte ? IspOutcome::kUnexpected : blank ? IspOutcome::kNotBlank : IspOutcome::kUnexpected},
        {word + "\r\n?", IspOutcome::kUnexpected},
    };
    for (const auto& a : answers) {
      SCOPED_TRACE(std::string(row.name) + ": " + a.answer);
      Reset();
      isp.ForgetAnswerTail();  // each answer is another loader's
      const std::string reply = Echo(row.text) + a.answer;
      script.onWrite = [&](const std::string&, Micros at) { script.Arrive(at + kMs, reply); };
      g_out[0] = g_out[1] = '?';
      EXPECT_EQ(row.call(isp, handle), a.outcome == IspOutcome::kOk ? 1 : 0);
      EXPECT_EQ(isp.LastResult().outcome, a.outcome);
      if (a.outcome != IspOutcome::kOk) {
        EXPECT_EQ(g_out[0], '?') << "nothing read as data";
      }
      // A CR alone is whole once no LF follows it at once.
      EXPECT_LE(clock.Now() - WriteAt(), 4 * kMs) << "no wait beyond the answer's line end";
    }
  }
}

// Any range, in both wait modes; the answer tells blank, the first byte that is not, or failure.
TEST_F(ReplyDrivenTest, BlankCheckOfARange) {
  const std::string request = ":05000004040007FF01EC\r";
  for (const WaitMode mode : {WaitMode::kReplyDriven, WaitMode::kFixedPauses}) {
    WaitPolicy wait;
    wait.mode = mode;
    isp.SetWaitPolicy(wait);
    struct Row {
      std::string answer;
      int result;
      IspOutcome outcome;
      std::uint16_t first;
    } rows[] = {
        {".\r\n", 1, IspOutcome::kOk, 0},
        {"0412\r\n", 0, IspOutcome::kNotBlank, 0x0412},
        {"R\r\n", 0, IspOutcome::kRefused, 0},
        {"", 0, IspOutcome::kSilent, 0},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.answer + (mode == WaitMode::kReplyDriven ? " reply-driven" : " fixed"));
      Reset();
      script.onWrite = [&](const std::string& w, Micros at) {
        if (!row.answer.empty()) script.Arrive(at + 6 * kMs, Echo(w) + row.answer);
      };
      EXPECT_EQ(isp.BlankCheckRange(handle, 0x0400, 0x07FF), row.result);
      EXPECT_EQ(script.Writes(), std::vector<std::string>{request});
      EXPECT_EQ(isp.LastResult().outcome, row.outcome);
      EXPECT_EQ(isp.LastResult().firstNotBlank, row.first);
    }
  }
  EXPECT_EQ(isp.BlankCheckRange(handle, 0x0800, 0x07FF), 0);  // end below start: nothing sent
}

// A dump is read until its last expected line, however it trickles in; one that stops is a
// failure after the bound on silence, and a refusal ends the reply at once.
TEST_F(ReplyDrivenTest, DisplayDataReadsUntilTheLastLine) {
  std::vector<unsigned char> bufr(4096);
  std::uint32_t length = 0;
  // Loaders differ in the line ends around and between the lines; the last one is read too, so
  // that nothing of the dump is left for the next command.
  const struct {
    const char* name;
    std::string between;
    std::string lineEnd;
  } forms[] = {
      {"lines right after the echo", "", "\r\n"},
      {"a line end after the echo", "\r\n", "\r\n"},
      {"an LF after the echo, LF CR lines", "\n", "\n\r"},
      {"a CR after the echo, LF lines", "\r", "\n"},
  };
  for (const auto& [name, between, lineEnd] : forms) {
    SCOPED_TRACE(name);
    const std::string dump = DumpLines(0, 0x3FF, lineEnd);
    const std::size_t chunk = 36 + lineEnd.size();
    Reset();
    Micros last = 0;
    script.onWrite = [&](const std::string& w, Micros at) {
      script.Arrive(at, Echo(w) + between);
      for (std::size_t i = 0; i < dump.size(); i += chunk) {
        last = at + static_cast<Micros>(i + chunk) * 520;
        script.Arrive(last, dump.substr(i, chunk));
      }
      script.Arrive(last + kMs, "~");
    };
    EXPECT_EQ(isp.DisplayData(handle, bufr.data(), 0, 0x3FF, 4096, &length), 1);
    EXPECT_EQ(script.Writes(), std::vector<std::string>{":05000004000003FF00F5\r"});
    EXPECT_EQ(clock.Now(), last);
    EXPECT_EQ(length, 21 + between.size() + dump.size());
    EXPECT_EQ(script.Unread(), 1u) << "only the stray character";
    std::vector<unsigned char> image(1024);
    EXPECT_EQ(TarvispIsp::GetData(bufr.data(), image.data(), 0, 0x3FF, length), 1);
    EXPECT_EQ(image[0x3FF], 0xFF);
  }

  Reset();
  const std::string dump = DumpLines(0, 0x3FF);
  const std::string half = dump.substr(0, dump.size() / 2);
  script.onWrite = [&](const std::string& w, Micros at) { script.Arrive(at, Echo(w) + half); };
  EXPECT_EQ(isp.DisplayData(handle, bufr.data(), 0, 0x3FF, 4096, &length), 0);
  EXPECT_EQ(isp.LastResult().outcome, IspOutcome::kCutShort);
  EXPECT_EQ(clock.Now() - WriteAt(), kPause);

  Reset();
  Answer("R\r\n");
  EXPECT_EQ(isp.DisplayData(handle, bufr.data(), 0, 0x3FF, 4096, &length), 0);
  EXPECT_EQ(isp.LastResult().outcome, IspOutcome::kRefused);
  EXPECT_EQ(clock.Now(), WriteAt());
}

// A chip that goes on sending, never silent for the bound, and never ends its line is answering
// garbage: the command fails after a line's worth of characters, not once its buffer is full.
TEST_F(ReplyDrivenTest, GarbageWithoutALineEndEndsAfterALine) {
  constexpr Micros kEvery = 900 * kMs;
  const auto* record =
      reinterpret_cast<const unsigned char*>(":10000000000102030405060708090A0B0C0D0E0F78");
  std::vector<unsigned char> bufr(4096);
  struct Row {
    const char* name;
    std::function<int()> call;
    Micros within;
  } rows[] = {
      {"an answer (buffer of 255)", [&] { return isp.ProgramData(handle, record, 43); },
       17 * kEvery},
      {"a dump (buffer of 4096)",
       [&] { return isp.DisplayData(handle, bufr.data(), 0, 0x3FF, 4096); }, 67 * kEvery},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    script.onWrite = [&](const std::string& w, Micros at) {
      script.Arrive(at, Echo(w));
      for (Micros k = 1; k <= 5000; ++k) script.Arrive(at + k * kEvery, "=");
    };
    EXPECT_EQ(row.call(), 0);
    EXPECT_LE(clock.Now() - WriteAt(), row.within);
  }
}

// A busy machine or a network serial server stalls a line for a second or more in the middle of
// a reply: that is a pause, not a chip that stopped. A network port has its allowance on top.
TEST_F(ReplyDrivenTest, PausesWithinAReplyAreNotFailures) {
  const std::string dump = DumpLines(0, 0x3FF);
  std::vector<unsigned char> bufr(4096);
  std::uint32_t length = 0;
  const struct {
    const char* name;
    Micros allowance;
    Micros stall;
    int result;
  } rows[] = {
      {"a stall of 1.2 s", 0, 1200 * kMs, 1},
      {"a stall just within the bound", 0, kPause - kMs, 1},
      {"a stall beyond it", 0, kPause + kMs, 0},
      {"a network port's stall", 2000 * kMs, kPause + 1500 * kMs, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    script.latencyAllowance = row.allowance;
    script.onWrite = [&](const std::string& w, Micros at) {
      script.Arrive(at, Echo(w) + dump.substr(0, 1000));
      script.Arrive(at + row.stall, dump.substr(1000));
    };
    EXPECT_EQ(isp.DisplayData(handle, bufr.data(), 0, 0x3FF, 4096, &length), row.result);
    // The same for one-byte answers: a stall after the echo.
    Reset();
    script.onWrite = [&](const std::string& w, Micros at) {
      script.Arrive(at, Echo(w));
      script.Arrive(at + row.stall, "FC.\r\n");
    };
    unsigned char vec[2] = {};
    EXPECT_EQ(isp.ReadBootVector(handle, vec), row.result);
  }
  script.latencyAllowance = 0;
}

TEST_F(ReplyDrivenTest, AutoBaudWantsItsEchoAlone) {
  struct Row {
    const char* reply;
    int result;
    Micros took;
  } rows[] = {{"U", 1, 2 * kMs}, {"", 0, kSilent}, {"UU", 0, 2 * kMs}, {"x", 0, 2 * kMs}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    Reset();
    const std::string reply = row.reply;
    script.onWrite = [&](const std::string&, Micros at) {
      if (!reply.empty()) script.Arrive(at + 2 * kMs, reply);
    };
    EXPECT_EQ(isp.AutoBaud(handle), row.result);
    EXPECT_EQ(script.Writes(), std::vector<std::string>{"U"});
    EXPECT_EQ(clock.Now() - WriteAt(), row.took);
  }
}

// The window's fixed pauses stay as they are; the outcome is reported there too.
TEST_F(IspTest, FixedPausesReportTheOutcomeToo) {
  Answer("2000\r\n");
  EXPECT_EQ(isp.BlankCheck1(handle), 0);
  EXPECT_EQ(isp.LastResult().outcome, IspOutcome::kNotBlank);
  EXPECT_EQ(isp.LastResult().firstNotBlank, 0x2000);
  Reset();
  Answer("R\r\n");
  EXPECT_EQ(isp.EraseBlock1(handle), 0);
  EXPECT_EQ(isp.LastResult().outcome, IspOutcome::kRefused);
  Reset();
  Answer(".\r\n");
  EXPECT_EQ(isp.EraseBlock1(handle), 1);
  EXPECT_EQ(isp.LastResult().outcome, IspOutcome::kOk);
  EXPECT_EQ(clock.Now() - WriteAt(), kReadPauseMs * kMs);
}

// Replies of every shape and timing, some close to the right one: in either wait mode the
// driver stays inside its buffers (the sanitizer build checks) and within its bounds. A reply-
// driven wait ends at the latest one silence bound after the last character, or the erase bound.
TEST_F(ReplyDrivenTest, AnyReplyKeepsTheDriverInItsBuffersAndBounds) {
  std::mt19937 random(1234);
  const std::string alphabet = ":0123456789ABCDEF=.XR\r\n?";
  for (int round = 0; round < 3000; ++round) {
    const bool replyDriven = round % 2 == 0;
    WaitPolicy wait;
    wait.mode = replyDriven ? WaitMode::kReplyDriven : WaitMode::kFixedPauses;
    isp.SetWaitPolicy(wait);
    Reset();
    const std::size_t which = random() % (Commands().size() + 1);
    const bool display = which == Commands().size();
    const std::string request =
        display ? std::string(":05000004000003FF00F5") : Echo(Commands()[which].text);
    // A good reply, then cut, garbled or stretched.
    std::string reply = request + (display ? DumpLines(0, 0x3FF) : AnswerOf(Commands()[which]));
    if (random() % 2 != 0) reply.resize(random() % (reply.size() + 1));
    for (int k = random() % 4; k > 0; --k) {
      const std::size_t at = random() % (reply.size() + 1);
      reply.insert(reply.begin() + static_cast<std::ptrdiff_t>(at),
                   alphabet[random() % alphabet.size()]);
    }
    if (random() % 8 == 0)
      reply += std::string(random() % 5000, alphabet[random() % alphabet.size()]);
    std::vector<std::pair<Micros, std::string>> chunks;
    Micros at = 0;
    for (std::size_t i = 0; i < reply.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random() % 600, reply.size() - i);
      at += static_cast<Micros>(random() % 4 == 0 ? random() % 1'500'000 : random() % 3000);
      chunks.push_back({at, reply.substr(i, n)});
      i += n;
    }
    script.onWrite = [&](const std::string&, Micros now) {
      for (const auto& [delay, bytes] : chunks) script.Arrive(now + delay, bytes);
    };
    SCOPED_TRACE(std::to_string(round));
    std::vector<unsigned char> dump(4096);
    std::uint32_t length = 0;
    const Micros start = clock.Now();
    const int result = display ? isp.DisplayData(handle, dump.data(), 0, 0x3FF, 4096, &length)
                               : Commands()[which].call(isp, handle);
    ASSERT_TRUE(result == 0 || result == 1);
    ASSERT_LE(length, 4096u);
    const Micros took = clock.Now() - start;
    const Micros last = chunks.empty() ? 0 : chunks.back().first;
    if (replyDriven) {
      ASSERT_LE(took, last + kErase);
    } else {
      ASSERT_LE(took, 2040 * kMs + kBegunReadBound);
    }
    if (result == 1 && replyDriven && !display && Commands()[which].read > 0) {
      ASSERT_EQ(isp.LastResult().outcome, IspOutcome::kOk);
    }
  }
}

}  // namespace
}  // namespace tarvisp
