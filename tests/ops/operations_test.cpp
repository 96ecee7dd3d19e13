// SPDX-License-Identifier: GPL-3.0-or-later
// The table of operations: every ending in tarvisp-cli's words, which ending a result falls on,
// and the window's text for a block that failed.
#include "ops/operations.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvisp::ops {
namespace {

// One row of the table: `op`, `outcome`, `stage`, `cause` and `letter` describe how an operation
// ended, and `words` and `verdict` are what that ending must give. The last two members have
// defaults, so a row names them only when the line was lost or kept delivering characters.
struct Case {
  Operation op;
  Outcome outcome;
  Stage stage;
  // Goes into both `r.cause` and `r.reply.outcome`, so the result and the reply inside it never
  // disagree about why the step failed.
  IspOutcome cause;
  // The chip's answer character, or 0 where the row has none. It shows up in the words: 'X' gives
  // "(answer X)".
  char letter;
  // The complete expected text, compared exactly; it also labels the row when a check fails, since
  // a row has no name of its own.
  std::string words;
  Verdict verdict;
  bool lineLost = false;
  std::size_t talking = 0;
};

// The list comes from ConnectChecklist() itself, so the rows check that it follows the failure
// text, not how it is worded. Rewording the list does not break them.
std::string Checklist() {
  return std::string(". Check that:\n") + ConnectChecklist();
}

// Every member filled, so that an ending shows only what its words name.
Result AllFilled(const Case& c, const HexRecord& record) {
  Result r = Result::Of(c.outcome, c.stage);
  r.cause = c.cause;
  r.reply.outcome = c.cause;
  r.reply.answer = c.letter;
  // 'L' is the refusal to read and 'R' the refusal to write; this flag goes with "forbids reading"
  // in the row answered L, where the R rows expect "forbids writing".
  r.reply.reads = c.letter == 'L';
  // Only an unexpected answer carries text. A garbled one stays empty, which is why those rows
  // expect `""` came back. The CR and LF must appear escaped in the words, as \r\n.
  r.reply.received = c.cause == IspOutcome::kUnexpected ? "?Q\r\n" : "";
  r.reply.firstNotBlank = 0x2345;
  // Block 1 is worded with its range, "Block1 (2000-3FFF)", in the erase and blank check rows.
  r.block = 1;
  r.bit = 2;
  // With `last` this gives the range 2345H-27FFH of the dump and blank range rows; a verify
  // mismatch names this address alone.
  r.address = 0x2345;
  r.last = 0x27FF;
  // Serves two endings: the byte verify found in the flash ("chip 5A, file 61") and the status
  // byte that keeps run from starting the program ("the status byte is 5A").
  r.chipByte = 0x5A;
  r.expectedByte = 0x61;
  // Only the address is kept, so the caller's record must outlive the result.
  r.record = &record;
  r.file.status = HexStatus::kRecordTooLong;
  r.openFailure = "no such device";
  // Empty means the line was not lost. A reply cut short is then worded "the answer stopped short
  // or the line failed"; otherwise this text takes the place of that reason.
  r.lineLost = c.lineLost ? "the server closed the connection" : "";
  r.talking = c.talking;
  r.detail = "the reset command 'relay' exited with status 1";
  return r;
}

// Operation's enumerators are used bare, while the other enums keep short prefixes because they
// share names: kSilent is both an Outcome and an IspOutcome, kProgram both an Operation and a
// Stage.
TEST(Operations, EveryEndingInTarvispCliWordsAndItsVerdict) {
  using enum Operation;
  using O = Outcome;
  using S = Stage;
  using I = IspOutcome;
  using V = Verdict;
  const std::string refusesWriting =
      "the chip refuses: a security bit forbids writing (it answered R); only a full chip erase "
      "(erase chip) clears the security bits";
  const std::string noModemLines =
      "sim:x has no modem lines that can be set (a pseudo-terminal, socket://, a server's port "
      "without them): no reset reaches the board through it. Reset the board into its program by "
      "hand or by the server";
  // The stage chooses which step is named: the vector operation failing at kReadStatus speaks of
  // the status byte, not the boot vector. Where no stage fits, as in the last row, the text falls
  // back to the operation alone, "erase failed".
  const Case cases[] = {
      {kConnect, O::kCannotOpen, S::kOpen, I::kOk, 0, "cannot open sim:x: no such device",
       V::kNotReached},
      // The line that went comes first, then a line that kept talking, then silence.
      {kConnect, O::kConnectFailed, S::kSync, I::kSilent, 0,
       "cannot connect through sim:x: the server closed the connection", V::kNotReached, true, 7},
      {kConnect, O::kConnectFailed, S::kSync, I::kSilent, 0,
       "Connect Fail: sim:x kept delivering characters (7 in 300 ms) and the boot loader's answer "
       "to 'U' was lost among them: the rest of an interrupted reply, or a program that prints. "
       "Try again once the line is quiet",
       V::kNotReached, false, 7},
      {kConnect, O::kConnectFailed, S::kOscillator, I::kSilent, 0,
       "Connect Fail: the boot loader on sim:x does not answer" + Checklist(), V::kNotReached},
      {kConnect, O::kConnectFailed, S::kSync, I::kNotWritten, 0,
       "Connect Fail: the boot loader on sim:x does not answer" + Checklist(), V::kNotReached},
      {kConnect, O::kConnectFailed, S::kSync, I::kGarbled, 0,
       "Connect Fail: the boot loader on sim:x answered the baud-rate sync wrongly (the line "
       "garbled the reply: \"\" came back)" +
           Checklist(),
       V::kNotReached},
      {kConnect, O::kConnectFailed, S::kOscillator, I::kUnexpected, 0,
       "Connect Fail: the boot loader on sim:x answered the crystal record wrongly (the chip "
       "answered \"?Q\\r\\n\", which none of its loaders answers)" +
           Checklist(),
       V::kNotReached},
      {kErase, O::kRefused, S::kEraseBlock, I::kRefused, 'R',
       "erase of Block1 (2000-3FFF) failed: " + refusesWriting, V::kFailed},
      {kFullChipErase, O::kSilent, S::kFullChipErase, I::kSilent, 0,
       "full chip erase failed: no answer from the chip", V::kFailed},
      {kBlank, O::kNotBlank, S::kBlankCheck, I::kNotBlank, 0,
       "Block1 not Blank (first byte other than FF at 2345H)", V::kDiffers},
      {kBlank, O::kChecksumError, S::kBlankCheck, I::kChecksumError, 'X',
       "blank check of Block1 (2000-3FFF) failed: the chip reports a checksum error (answer X)",
       V::kFailed},
      {kProgram, O::kFileRefused, S::kNone, I::kOk, 0,
       "program: fw.hex: line 1: a record of 0 data bytes is longer than the boot loader takes "
       "(120); write the file with shorter records",
       V::kFileRefused},
      {kProgram, O::kCutShort, S::kProgram, I::kCutShort, 0,
       "program: the record on line 7 of fw.hex (3 bytes at 0010H) failed: the server closed the "
       "connection",
       V::kFailed, true},
      {kVerify, O::kMismatch, S::kNone, I::kOk, 0,
       "verify: Verify Flash Error at 2345H: chip 5A, file 61 (fw.hex)", V::kDiffers},
      {kVerify, O::kGarbled, S::kDump, I::kOk, 0,
       "verify: reading 2345H-27FFH failed: the flash dump came back damaged or incomplete",
       V::kFailed},
      {kRead, O::kGarbled, S::kDump, I::kGarbled, 0,
       "read: reading 2345H-27FFH failed: the line garbled the reply: \"\" came back", V::kFailed},
      {kRead, O::kRefused, S::kBlankRange, I::kRefused, 'L',
       "read: blank check of 2345H-27FFH failed: the chip refuses: a security bit forbids reading "
       "(it answered L); only a full chip erase (erase chip) clears the security bits",
       V::kFailed},
      {kReadVector, O::kSilent, S::kReadVector, I::kSilent, 0,
       "vector: reading the boot vector failed: no answer from the chip", V::kFailed},
      {kReadVector, O::kUnexpected, S::kReadStatus, I::kUnexpected, 0,
       "vector: reading the status byte failed: the chip answered \"?Q\\r\\n\", which none of its "
       "loaders answers",
       V::kFailed},
      {kStatusByte00, O::kChecksumError, S::kEraseVector, I::kChecksumError, 'X',
       "status00: erasing boot vector and status byte failed: the chip reports a checksum error "
       "(answer X)",
       V::kFailed},
      {kStatusByte00, O::kRefused, S::kProgramVector, I::kRefused, 'R',
       "status00: programming the boot vector failed: " + refusesWriting, V::kFailed},
      {kStatusByte00, O::kCutShort, S::kProgramStatus, I::kCutShort, 0,
       "status00: programming the status byte failed: the answer stopped short or the line failed",
       V::kFailed},
      {kWriteSecurity, O::kRefused, S::kWriteSecurity, I::kRefused, 'R',
       "security: programming security bit 2 failed: " + refusesWriting, V::kFailed},
      {kReadSecurity, O::kCutShort, S::kReadSecurity, I::kNotWritten, 0,
       "security: reading the security bits failed: the record could not be sent (port closed or "
       "gone)",
       V::kFailed},
      {kRun, O::kNoReset, S::kRun, I::kOk, 0, "run: " + noModemLines, V::kFailed},
      // The outside reset: its failure is a connect failure, in its own words.
      {kConnect, O::kResetFailed, S::kReset, I::kOk, 0,
       "Connect Fail: the reset command 'relay' exited with status 1", V::kNotReached},
      {kRun, O::kResetFailed, S::kRun, I::kOk, 0,
       "Connect Fail: the reset command 'relay' exited with status 1", V::kNotReached},
      {kRun, O::kLeftAlone, S::kRun, I::kOk, 0,
       "run: no reset was made: --no-reset leaves the modem lines alone, so the board stays in "
       "its boot loader; reset it into its program by hand",
       V::kFailed},
      {kRun, O::kStatusNot00, S::kReadStatus, I::kOk, 0,
       "run: the status byte is 5A, so a reset starts the boot loader, not your program; status00 "
       "sets it to 00",
       V::kFailed},
      {kRun, O::kCannotOpen, S::kRun, I::kOk, 0, "cannot open sim:x: no such device",
       V::kNotReached},
      {kProbe, O::kCannotOpen, S::kOpen, I::kOk, 0, "cannot open sim:x: no such device",
       V::kNotReached},
      // What no other ending of the row words.
      {kErase, O::kSilent, S::kNone, I::kSilent, 0, "erase failed: no answer from the chip",
       V::kFailed},
  };
  HexRecord record;
  record.where.line = 7;
  record.length = 3;
  record.address = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const Result r = AllFilled(c, record);
    const Ending& ending = EndingOf(c.op, r);
    EXPECT_EQ(Words(c.op, ending, r, {.port = "sim:x", .file = "fw.hex"}), c.words);
    // Checked apart from the words because one operation can end in different verdicts: a blank
    // check that finds a byte is kDiffers, one that meets a checksum error is kFailed.
    EXPECT_EQ(ending.verdict, c.verdict);
  }
}

// The outcome here is kSilent, not kNotBlank, yet the window still says "not Blank": for a failed
// blank check the block number decides the text, not the cause.
TEST(Operations, TheWindowWordsABlockThatFailedItsCheckByTheBlock) {
  Result r = Result::Of(Outcome::kSilent, Stage::kBlankCheck);
  for (int block = 0; block < 5; ++block) {
    r.block = block;
    EXPECT_EQ(WindowText(EndingOf(Operation::kBlank, r), r),
              "Block" + std::to_string(block) + " not Blank");
  }
  r.block = 5;  // no such block: the row's text
  EXPECT_EQ(WindowText(EndingOf(Operation::kBlank, r), r), nullptr);
  // Block 1 is a valid number, so the null result here comes from the erase, not from the range
  // check above.
  r = Result::Of(Outcome::kSilent, Stage::kEraseBlock);
  r.block = 1;
  EXPECT_EQ(WindowText(EndingOf(Operation::kErase, r), r), nullptr);
}

}  // namespace
}  // namespace tarvisp::ops
