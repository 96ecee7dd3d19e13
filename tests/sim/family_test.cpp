// SPDX-License-Identifier: GPL-3.0-or-later
// Every operation, in both ways, against the chip family's documented answers and what the
// description leaves open: each ends with the right flash, or fails; nothing reads as success that
// is not. Refusals by the family's letters name the security bit. A noisy line: what it spoils is
// sent or read again in the fast way. On the virtual clock, in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "firmware/hex.h"
#include "ops/loaded_firmware.h"
#include "ops/session.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/support/chip_data.h"

namespace tarvisp::ops {
namespace {

using sim::Chip;
using sim::ChipSettings;
using testing::Pattern;

constexpr char kDevice[] = "sim:family";

// 4 KB at 1234H in records of 40 bytes: many of them cross a 128-byte page.
const std::string kFileText = WriteHex(Pattern(4096, 5), 0x1234, 40);

struct Variant {
  const char* name;
  std::function<void(ChipSettings&)> set;
  bool described;  // the described way, with its fixed counts and single send, takes it
};

const Variant kVariants[] = {
    {"documented", [](ChipSettings&) {}, true},
    {"CR alone", [](ChipSettings& s) { s.replyEnd = s.dumpLineEnd = "\r"; }, false},
    {"an echoed request CR", [](ChipSettings& s) { s.echoRequestCr = true; }, true},
    {"blank lines after answers and dumps", [](ChipSettings& s) { s.extraAfterAnswer = "\r\n"; },
     true},
    {"a code for not blank", [](ChipSettings& s) { s.notBlankCode = 0x0000; }, true},
    {"deaf 20 ms after the sync", [](ChipSettings& s) { s.deafAfterSyncUs = 20'000; }, true},
    {"a 9 s erase", [](ChipSettings& s) { s.blockEraseUs = s.fullEraseUs = 9'000'000; }, true},
    // The file's records cross pages: only the fast way splits them.
    {"a page buffer", [](ChipSettings& s) { s.pageBuffer = true; }, false},
};

class FamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ForgetSimulatedChips();
    sim::InstallSimulatedPorts();
    firmware = Firmware::FromText(std::vector<std::uint8_t>(kFileText.begin(), kFileText.end()));
    ASSERT_EQ(firmware->Refused(), nullptr);
  }
  void TearDown() override {
    session.Close();
    sim::ForgetSimulatedChips();
  }
  Chip& chip() { return sim::SimulatedChip(kDevice); }
  Result Connect(Way way) {
    session.SetWay(way);
    if (!session.OpenDevice(kDevice)) return session.CannotOpen(Stage::kOpen);
    return session.Connect(18);
  }
  bool ChipHoldsFile() {
    return std::equal(firmware->image.begin(), firmware->image.end(), chip().Flash().begin());
  }

  VirtualClock clock;
  TarvispIsp isp{clock};
  Session session{isp, Way::kFast};
  std::unique_ptr<Firmware> firmware;
};

// Program, verify, read, blank checks, erases, the boot vector and the security bits.
TEST_F(FamilyTest, EveryOperationInBothWaysAgainstEveryVariant) {
  for (const Variant& v : kVariants) {
    for (const Way way : {Way::kDescribed, Way::kFast}) {
      SCOPED_TRACE(std::string(v.name) + (way == Way::kFast ? ", fast" : ", described"));
      sim::ForgetSimulatedChips();
      v.set(chip().Settings());
      const bool takes = way == Way::kFast || v.described;
      const Result connected = Connect(way);
      if (!connected.ok()) {
        EXPECT_FALSE(takes) << "connect failed";
        continue;
      }
      std::vector<std::string> failed;
      // Runs `op`; what it reports as success must be true of the chip.
      const auto check = [&](const char* name, const std::function<Result()>& op,
                             const std::function<bool()>& truth) {
        const Result r = op();
        if (!r.ok()) {
          failed.push_back(name);
        } else {
          EXPECT_TRUE(truth()) << name << " reported success";
        }
      };
      const auto holds = [&] { return ChipHoldsFile(); };
      // The described way sends the file's records as they are: only its verify can tell what a
      // page buffer made of them.
      check("program", [&] { return session.Program(*firmware); },
            [&] { return way == Way::kDescribed || holds(); });
      FlashImage chipImage{};
      check("verify", [&] { return session.Verify(firmware->image, chipImage); }, holds);
      FlashImage read{};
      check("read", [&] { return session.Read(read); },
            [&] { return std::equal(read.begin(), read.end(), chip().Flash().begin()); });
      const int dataBlock[] = {0};
      const int emptyBlock[] = {3};
      const Result notBlank = session.BlankCheck(dataBlock);
      EXPECT_FALSE(notBlank.ok()) << "a block holding data read as blank";
      if (notBlank.outcome != Outcome::kNotBlank) failed.push_back("blank check of data");
      check("blank check", [&] { return session.BlankCheck(emptyBlock); }, [] { return true; });
      unsigned char vector[2] = {}, status[2] = {};
      check("vector", [&] { return session.ReadVectorAndStatus(vector, status); },
            [&] { return vector[0] == 'F' && vector[1] == 'C'; });
      const int bit[] = {3};
      check("security write", [&] { return session.WriteSecurity(bit); },
            [&] { return chip().SecurityBit(3); });
      std::uint8_t bits = 0;
      check("security read", [&] { return session.ReadSecurity(bits); },
            [&] { return bits == chip().SecurityBits(); });
      check("erase", [&] { return session.EraseBlocks(dataBlock); },
            [&] { return chip().Flash()[0x1234] == 0xFF; });
      check("full chip erase", [&] { return session.FullChipErase(); }, [&] {
        return std::all_of(chip().Flash().begin(), chip().Flash().end(),
                           [](std::uint8_t b) { return b == 0xFF; }) &&
               chip().SecurityBits() == 0;
      });
      if (takes) {
        EXPECT_TRUE(failed.empty()) << "failed: " << failed.front();
      } else {
        EXPECT_FALSE(failed.empty()) << "the described way cannot take this variant";
      }
    }
  }
}

// A security bit forbids writing or reading: the chip's answer, in any of the family's letters,
// is a refusal that names the bit, never retried, in both ways.
TEST_F(FamilyTest, RefusalsNameTheSecurityBitInEveryLetter) {
  const struct {
    char write, read;
  } letters[] = {{'R', 'R'}, {'P', 'L'}};
  for (const auto& [write, read] : letters) {
    for (const Way way : {Way::kDescribed, Way::kFast}) {
      SCOPED_TRACE(std::string(1, write) + read + (way == Way::kFast ? " fast" : " described"));
      sim::ForgetSimulatedChips();
      chip().Settings().writeRefusal = write;
      chip().Settings().readRefusal = read;
      chip().LoadFlash(Pattern(1024, 2), 0x0000);
      chip().SetSecurityBits(0x02 | 0x04);  // bits 1 and 2: no writing, no reading
      ASSERT_TRUE(Connect(way).ok());
      const std::uint64_t resends = isp.Resends();
      const int block[] = {0};
      for (const auto& [name, r, letter, reading] :
           {std::tuple{"erase", session.EraseBlocks(block), write, false},
            std::tuple{"program", session.Program(*firmware), write, false},
            std::tuple{"status00", session.StatusByte00(), write, false}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r.outcome, Outcome::kRefused);
        EXPECT_EQ(r.reply.answer, letter);
        EXPECT_EQ(r.reply.ForbidsReading(), reading);
        EXPECT_EQ(Describe(r.reply), std::string("the chip refuses: a security bit forbids writing "
                                                 "(it answered ") +
                                         letter +
                                         "); only a full chip erase (erase chip) clears the "
                                         "security bits");
      }
      FlashImage image{};
      const Result r = session.Read(image);
      EXPECT_EQ(r.outcome, Outcome::kRefused);
      EXPECT_TRUE(r.reply.ForbidsReading());
      EXPECT_NE(Describe(r.reply).find("forbids reading (it answered " + std::string(1, read)),
                std::string::npos);
      EXPECT_EQ(isp.Resends(), resends) << "a refusal is never sent again";
      EXPECT_EQ(chip().Flash()[0], Pattern(1024, 2)[0]) << "nothing was erased";
    }
  }
}

// One character in 3000 garbled each way: the fast way sends again what the line spoiled, and no
// run reports success with the wrong flash.
TEST_F(FamilyTest, ANoisyLineStillProgramsAndVerifies) {
  int succeeded = 0;
  std::uint64_t resent = 0;
  for (int run = 0; run < 100; ++run) {
    sim::ForgetSimulatedChips();
    ChipSettings& s = chip().Settings();
    s.noiseToChip = s.noiseToHost = 1.0 / 3000;
    s.noiseSeed = static_cast<std::uint64_t>(run) + 1;
    chip().Replug();
    chip().SetSecurityBits(0);
    const std::uint64_t before = isp.Resends();
    Result r = Connect(Way::kFast);
    if (r.ok()) r = session.Program(*firmware);
    FlashImage chipImage{};
    if (r.ok()) r = session.Verify(firmware->image, chipImage);
    resent += isp.Resends() - before;
    if (r.ok()) {
      ++succeeded;
      EXPECT_TRUE(ChipHoldsFile()) << "run " << run << " reported success with the wrong flash";
    }
    session.Close();
  }
  EXPECT_GE(succeeded, 95);
  EXPECT_GT(resent, 0u) << "the noise spoiled nothing: the test tests nothing";
}

// The described way sends once: a record the line spoiled is the end of its program, as
// described; the fast way sends it again.
TEST_F(FamilyTest, TheDescribedWaySendsOnce) {
  chip().Settings().checksumErrorLineEnds = 2;
  ASSERT_TRUE(Connect(Way::kDescribed).ok());
  sim::ChipFaults f;
  f.garbleReceived = 30;  // inside the first data record
  chip().SetFaults(f);
  const Result r = session.Program(*firmware);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.stage, Stage::kProgram);
  EXPECT_EQ(isp.Resends(), 0u);
  ASSERT_TRUE(Connect(Way::kFast).ok());
  chip().SetFaults(f);
  EXPECT_TRUE(session.Program(*firmware).ok());
  EXPECT_EQ(isp.Resends(), 1u);
  EXPECT_TRUE(ChipHoldsFile());
}

// A record that draws no echo at all lost its ':' on the line, or the chip is dead: it goes once
// more after a second, and a dead chip is still reported within 10 s.
TEST_F(FamilyTest, NoEchoSendsOnceMoreAndADeadChipIsStillReported) {
  ASSERT_TRUE(Connect(Way::kFast).ok());
  session.SetRecordBytes(std::nullopt);  // the bound below leaves 100 ms for a 16-byte record
  sim::ChipFaults lost;
  lost.dropReceived = 0;  // the first record's ':'
  chip().SetFaults(lost);
  EXPECT_TRUE(session.Program(*firmware).ok());
  EXPECT_EQ(isp.Resends(), 1u);
  EXPECT_TRUE(ChipHoldsFile());

  const std::uint64_t before = isp.Resends();
  sim::ChipFaults dead;
  dead.silent = true;
  chip().SetFaults(dead);
  const Micros start = clock.Now();
  const Result r = session.Program(*firmware);
  EXPECT_EQ(r.outcome, Outcome::kSilent);
  EXPECT_EQ(isp.Resends(), before + 1) << "silence after the pause bound is not sent again";
  const WaitPolicy policy = WaitPolicy::ReplyDriven();
  EXPECT_LE(clock.Now() - start, Micros{policy.echoMs + policy.pauseMs + 100} * 1000);
  EXPECT_LE(clock.Now() - start, Micros{10'000'000});
}

}  // namespace
}  // namespace tarvisp::ops
