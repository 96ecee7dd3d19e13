// SPDX-License-Identifier: GPL-3.0-or-later
// The operations both front ends run and the ways each one ends, in one table: a row an
// operation, with its id, the word tarvisp-cli and its JSON call it by, the window's status texts,
// and its endings: for each, the outcome and the stage it stopped at, the members of Result it
// fills, what a script is told, tarvisp-cli's words, and the window's status text where it has its
// own. The static_asserts below and in operations.cpp check the rows at compile time.
//
//   const ops::Result r = session.Verify(reference, chipImage);
//   if (!r.ok()) {
//     const ops::Ending& e = ops::EndingOf(ops::Operation::kVerify, r);
//     tarvisp-cli: Words(kVerify, e, r, {.port = ..., .file = ...}), its exit code from e.verdict
//     the window:  WindowText(e, r), else Row(kVerify).windowFailed
//   }
//
// Neither front end lists outcomes of its own. An outcome an operation gains is an ending in its
// row and the code in session.cpp that gives it; a window text of its own is translated in
// translations/tarvisp_th.ts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chip/tarvisp_chip.h"
#include "device/line.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "ops/loaded_firmware.h"

// Marks the window's status texts for its translation: lupdate reads it as QT_TRANSLATE_NOOP (see
// app/CMakeLists.txt), in the window's context. The texts themselves are plain English.
#define TARVISP_WINDOW_TEXT(context, text) text

namespace tarvisp::ops {

enum class Outcome {
  kDone,
  kCannotOpen,     // the port did not open: Result::openError says why
  kConnectFailed,  // the boot loader did not answer the connect (Result::cause says how)
  kRefused,        // the loader answered R, P or L: a security bit forbids it (Result::reply)
  kChecksumError,  // the loader answered X
  kSilent,         // nothing came back
  kCutShort,       // the reply stopped before its end, or the line failed
  kGarbled,        // the line garbled the reply (its echo, or a dump that does not decode)
  kUnexpected,     // an answer that is none of the family's words (Result::reply shows it)
  kNotBlank,       // Result::block (block checks) and Result::address
  kMismatch,       // Result::address, chipByte, expectedByte
  kFileRefused,    // Result::file says why; nothing was sent
  kNoReset,        // run: the line has no modem lines that can be set, so nothing reset the board
  kResetFailed,    // the reset made outside this program failed: Result::detail says how
  kLeftAlone,      // run: the reset is left to the user, so nothing reset the board
  kStatusNot00,    // run: the status byte (Result::chipByte) starts the boot loader on a reset
};

// What was being done when an operation stopped.
enum class Stage {
  kNone,
  kOpen,
  kSync,
  kOscillator,
  kEraseBlock,
  kFullChipErase,
  kBlankCheck,  // a block's blank check
  kProgram,     // Result::record
  kBlankRange,  // a run of windows, Result::address to Result::last
  kDump,        // a window's dump, Result::address to Result::last
  kReadVector,
  kReadStatus,
  kEraseVector,
  kProgramVector,
  kProgramStatus,
  kReadSecurity,
  kWriteSecurity,  // Result::bit
  kRun,
  kReset,    // the reset made outside this program, before the sync
  kMonitor,  // a monitor's open or its switch to the monitor's rate (ops/monitor.h)
};

// How an operation ended. Which members mean something is the business of its ending's row:
// Ending::fills names them.
struct Result {
  Outcome outcome = Outcome::kDone;
  Stage stage = Stage::kNone;
  IspOutcome cause = IspOutcome::kOk;  // the driver's verdict on the exchange that failed
  IspResult reply;                     // and all it said of it: the letter, what came back
  int block = -1;
  int bit = 0;
  std::uint32_t address = 0;
  std::uint32_t last = 0;
  std::uint8_t chipByte = 0;
  std::uint8_t expectedByte = 0;
  const HexRecord* record = nullptr;       // kProgram: the record that failed (in the firmware)
  FileProblem file;                        // kFileRefused
  OpenError openError = OpenError::kNone;  // kCannotOpen
  std::string openFailure;                 // kCannotOpen: the reason in words
  // The line went while the operation ran, in words: "the server closed the connection: ...".
  // Then no answer was to be had, whatever `outcome` says of the reply.
  std::string lineLost;
  // kConnectFailed at kSync: the characters the line kept delivering for kQuietBoundMs before the
  // 'U' went (the rest of an interrupted reply, a program that prints); 0 when it fell quiet.
  std::size_t talking = 0;
  // Program: the records of only FF that the fast way did not send (they change no flash cell).
  std::size_t passedOver = 0;
  // kResetFailed: what the outside reset did, in words.
  std::string detail;
  // Program: the file's records that the fast way sent as two, split at a page boundary.
  std::size_t split = 0;

  bool ok() const { return outcome == Outcome::kDone; }
  static Result Of(Outcome outcome, Stage stage = Stage::kNone) {
    Result r;
    r.outcome = outcome;
    r.stage = stage;
    return r;
  }
};

// The outcome of the driver's last exchange as an operation's outcome.
Outcome OutcomeOf(IspOutcome outcome);

// The operations, in the order of kOperations.
enum class Operation {
  kConnect,
  kErase,  // blocks
  kFullChipErase,
  kBlank,
  kProgram,
  kVerify,
  kRead,
  kReadVector,  // and the status byte
  kStatusByte00,
  kWriteSecurity,
  kReadSecurity,
  kRun,
  kProbe,  // tarvisp-cli's: which wirings and resets reach the board (its port's open)
  kCount
};

// The members of Result an ending fills, beyond its outcome and stage.
struct Field {
  static constexpr unsigned kReply = 1u << 0;  // cause and reply: the driver's exchange
  static constexpr unsigned kLineLost = 1u << 1;
  static constexpr unsigned kBlock = 1u << 2;
  static constexpr unsigned kBit = 1u << 3;
  static constexpr unsigned kAddress = 1u << 4;
  static constexpr unsigned kLast = 1u << 5;   // with kAddress, a range
  static constexpr unsigned kBytes = 1u << 6;  // chipByte and expectedByte
  static constexpr unsigned kRecord = 1u << 7;
  static constexpr unsigned kFile = 1u << 8;
  static constexpr unsigned kOpen = 1u << 9;  // openError and openFailure
  static constexpr unsigned kTalking = 1u << 10;
  static constexpr unsigned kCounts = 1u << 11;  // passedOver and split
  static constexpr unsigned kDetail = 1u << 12;
  // What a failed exchange with the driver leaves: its verdict, and the line if it went.
  static constexpr unsigned kExchange = kReply | kLineLost;
  static constexpr unsigned kRange = kAddress | kLast;
};

// What a script is told of an ending; tarvisp-cli's exit codes stand for these, in this order.
enum class Verdict {
  kDone,
  kFileRefused,  // a file that is not sent as it stands
  kNotReached,   // the port does not open or the boot loader does not answer
  kFailed,       // a command failed or was refused
  kDiffers,      // the chip's contents are not what was asked: not blank, a mismatch
  kCount
};

// Beyond its outcome and stage, what a result must show for an ending to word it.
enum class When {
  kAlways,
  kLineLost,    // the line went
  kTalking,     // the line kept talking through the connect's sync
  kSilent,      // nothing came back, or the record never went
  kExchangeOk,  // the driver's exchange went well: the operation judged what came
};

constexpr unsigned OutcomeBit(Outcome outcome) {
  return 1u << static_cast<unsigned>(outcome);
}
inline constexpr unsigned kAnyOutcome = ~0u;

// One way an operation ends other than done.
struct Ending {
  unsigned outcomes = kAnyOutcome;            // the outcomes it words, OutcomeBit each
  std::optional<Stage> stage = std::nullopt;  // where it stopped; none: anywhere
  When when = When::kAlways;
  unsigned fills = 0;  // Field bits
  Verdict verdict = Verdict::kFailed;
  // tarvisp-cli's words, with {placeholders} for the members it fills and for what the front end
  // names (operations.cpp lists them).
  std::string_view words;
  // The window's status text instead of its row's failed one: one, or one a block by
  // Result::block.
  std::span<const char* const> window = {};
};

struct OperationRow {
  Operation id;
  std::string_view name;  // tarvisp-cli's word for it, in its messages and JSON
  // The window's status texts when it ends done and when it fails; none for what the window
  // does not word through them.
  const char* windowDone = nullptr;
  const char* windowFailed = nullptr;
  unsigned doneFills = 0;  // what a done result fills (Field bits)
  // In order; the first that matches words a result, and the last matches every one.
  std::span<const Ending> endings;
};

// --- The endings -------------------------------------------------------------------------------

// A failed exchange with the driver at `stage`; `more`: what else the result fills.
constexpr Ending ExchangeFailed(Stage stage, std::string_view words, unsigned more = 0) {
  return {.stage = stage, .fills = Field::kExchange | more, .words = words};
}

inline constexpr Ending kAnyFailure{.fills = Field::kExchange, .words = "{op} failed: {cause}"};

inline constexpr Ending kCannotOpen{.outcomes = OutcomeBit(Outcome::kCannotOpen),
                                    .fills = Field::kOpen,
                                    .verdict = Verdict::kNotReached,
                                    .words = "cannot open {port}: {openFailure}"};

inline constexpr Ending kResetFailed{.outcomes = OutcomeBit(Outcome::kResetFailed),
                                     .fills = Field::kDetail,
                                     .verdict = Verdict::kNotReached,
                                     .words = "Connect Fail: {detail}"};

inline constexpr unsigned kConnectFailed = OutcomeBit(Outcome::kConnectFailed);
// The checklist is for a board that does not answer on a line that is up.
inline constexpr Ending kConnectEndings[] = {
    kCannotOpen,
    kResetFailed,
    {.outcomes = kConnectFailed,
     .when = When::kLineLost,
     .fills = Field::kExchange,
     .verdict = Verdict::kNotReached,
     .words = "cannot connect through {port}: {lineLost}"},
    {.outcomes = kConnectFailed,
     .stage = Stage::kSync,
     .when = When::kTalking,
     .fills = Field::kExchange | Field::kTalking,
     .verdict = Verdict::kNotReached,
     .words =
         "Connect Fail: {port} kept delivering characters ({talking} in {quietBoundMs} ms) and "
         "the boot loader's answer to 'U' was lost among them: the rest of an interrupted "
         "reply, or a program that prints. Try again once the line is quiet"},
    {.outcomes = kConnectFailed,
     .when = When::kSilent,
     .fills = Field::kExchange,
     .verdict = Verdict::kNotReached,
     .words = "Connect Fail: the boot loader on {port} does not answer. Check that:\n{checklist}"},
    {.outcomes = kConnectFailed,
     .stage = Stage::kSync,
     .fills = Field::kExchange,
     .verdict = Verdict::kNotReached,
     .words = "Connect Fail: the boot loader on {port} answered the baud-rate sync wrongly "
              "({cause}). Check that:\n{checklist}"},
    {.outcomes = kConnectFailed,
     .stage = Stage::kOscillator,
     .fills = Field::kExchange,
     .verdict = Verdict::kNotReached,
     .words = "Connect Fail: the boot loader on {port} answered the crystal record wrongly "
              "({cause}). Check that:\n{checklist}"},
    kAnyFailure,
};

inline constexpr Ending kEraseEndings[] = {
    ExchangeFailed(Stage::kEraseBlock, "erase of {blockName} failed: {cause}", Field::kBlock),
    kAnyFailure,
};

inline constexpr Ending kFullChipEraseEndings[] = {
    ExchangeFailed(Stage::kFullChipErase, "full chip erase failed: {cause}"),
    kAnyFailure,
};

// A block that failed its check reads as not blank in the window, as described.
inline constexpr const char* kNotBlankTexts[] = {
    TARVISP_WINDOW_TEXT("CTarvispDlg", "Block0 not Blank"),
    TARVISP_WINDOW_TEXT("CTarvispDlg", "Block1 not Blank"),
    TARVISP_WINDOW_TEXT("CTarvispDlg", "Block2 not Blank"),
    TARVISP_WINDOW_TEXT("CTarvispDlg", "Block3 not Blank"),
    TARVISP_WINDOW_TEXT("CTarvispDlg", "Block4 not Blank"),
};
inline constexpr Ending kBlankEndings[] = {
    {.outcomes = OutcomeBit(Outcome::kNotBlank),
     .stage = Stage::kBlankCheck,
     .fills = Field::kExchange | Field::kBlock | Field::kAddress,
     .verdict = Verdict::kDiffers,
     .words = "Block{block} not Blank ({notBlankAt})",
     .window = kNotBlankTexts},
    {.stage = Stage::kBlankCheck,
     .fills = Field::kExchange | Field::kBlock,
     .words = "blank check of {blockName} failed: {cause}",
     .window = kNotBlankTexts},
    kAnyFailure,
};

inline constexpr Ending kProgramEndings[] = {
    {.outcomes = OutcomeBit(Outcome::kFileRefused),
     .stage = Stage::kNone,
     .fills = Field::kFile,
     .verdict = Verdict::kFileRefused,
     .words = "{op}: {file}: {refusal}"},
    ExchangeFailed(Stage::kProgram,
                   "{op}: the record on line {line} of {file} ({length} bytes at {recordAddress}) "
                   "failed: {cause}",
                   Field::kRecord | Field::kAddress | Field::kCounts),
    kAnyFailure,
};

// Verify's first; the rest are read's.
inline constexpr Ending kVerifyEndings[] = {
    {.outcomes = OutcomeBit(Outcome::kMismatch),
     .stage = Stage::kNone,
     .fills = Field::kAddress | Field::kBytes,
     .verdict = Verdict::kDiffers,
     .words = "{op}: Verify Flash Error at {address}: chip {chip}, file {expected} ({file})"},
    // A dump whose lines do not decode is a damaged line, not the chip's contents.
    {.stage = Stage::kDump,
     .when = When::kExchangeOk,
     .fills = Field::kRange,
     .words = "{op}: reading {range} failed: the flash dump came back damaged or incomplete"},
    ExchangeFailed(Stage::kDump, "{op}: reading {range} failed: {cause}", Field::kRange),
    ExchangeFailed(Stage::kBlankRange, "{op}: blank check of {range} failed: {cause}",
                   Field::kRange),
    kAnyFailure,
};
inline constexpr std::span<const Ending> kReadEndings = std::span(kVerifyEndings).subspan(1);

inline constexpr Ending kVectorEndings[] = {
    ExchangeFailed(Stage::kReadVector, "{op}: reading the boot vector failed: {cause}"),
    ExchangeFailed(Stage::kReadStatus, "{op}: reading the status byte failed: {cause}"),
    kAnyFailure,
};

inline constexpr Ending kStatusByte00Endings[] = {
    ExchangeFailed(Stage::kEraseVector,
                   "{op}: erasing boot vector and status byte failed: {cause}"),
    ExchangeFailed(Stage::kProgramVector, "{op}: programming the boot vector failed: {cause}"),
    ExchangeFailed(Stage::kProgramStatus, "{op}: programming the status byte failed: {cause}"),
    kAnyFailure,
};

inline constexpr Ending kWriteSecurityEndings[] = {
    ExchangeFailed(Stage::kWriteSecurity, "{op}: programming security bit {bit} failed: {cause}",
                   Field::kBit),
    kAnyFailure,
};

inline constexpr Ending kReadSecurityEndings[] = {
    ExchangeFailed(Stage::kReadSecurity, "{op}: reading the security bits failed: {cause}"),
    kAnyFailure,
};

// Nothing answers a run: a line whose modem lines cannot be set resets nothing.
inline constexpr Ending kRunEndings[] = {
    kCannotOpen,
    {.outcomes = OutcomeBit(Outcome::kNoReset),
     .stage = Stage::kRun,
     .words = "{op}: {noModemLines}"},
    kResetFailed,
    {.outcomes = OutcomeBit(Outcome::kLeftAlone),
     .stage = Stage::kRun,
     .words = "{op}: no reset was made: --no-reset leaves the modem lines alone, so the board "
              "stays in its boot loader; reset it into its program by hand"},
    {.outcomes = OutcomeBit(Outcome::kStatusNot00),
     .stage = Stage::kReadStatus,
     .fills = Field::kBytes,
     .words = "{op}: the status byte is {chip}, so a reset starts the boot loader, not your "
              "program; status00 sets it to 00"},
    kAnyFailure,
};

inline constexpr Ending kProbeEndings[] = {kCannotOpen, kAnyFailure};

// --- The operations ----------------------------------------------------------------------------

inline constexpr std::array kOperations = {
    OperationRow{.id = Operation::kConnect, .name = "connect", .endings = kConnectEndings},
    OperationRow{.id = Operation::kErase,
                 .name = "erase",
                 .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Selected Block Erase OK."),
                 .windowFailed = TARVISP_WINDOW_TEXT("CTarvispDlg", "Selected Block Erase Error"),
                 .endings = kEraseEndings},
    OperationRow{.id = Operation::kFullChipErase,
                 .name = "erase",
                 .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Full Chip Erase OK"),
                 .windowFailed = TARVISP_WINDOW_TEXT("CTarvispDlg", "Full Chip Erase Error"),
                 .endings = kFullChipEraseEndings},
    // Its endings word a block that failed, each block in its own words.
    OperationRow{.id = Operation::kBlank,
                 .name = "blank",
                 .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Block Blank OK"),
                 .endings = kBlankEndings},
    OperationRow{.id = Operation::kProgram,
                 .name = "program",
                 .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Program Flash OK"),
                 .windowFailed = TARVISP_WINDOW_TEXT("CTarvispDlg", "Program Flash Error"),
                 .doneFills = Field::kCounts,
                 .endings = kProgramEndings},
    OperationRow{.id = Operation::kVerify,
                 .name = "verify",
                 .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Verify Flash OK."),
                 .windowFailed = TARVISP_WINDOW_TEXT("CTarvispDlg", "Verify Flash Error"),
                 .endings = kVerifyEndings},
    OperationRow{.id = Operation::kRead,
                 .name = "read",
                 .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Read Flash OK"),
                 .windowFailed = TARVISP_WINDOW_TEXT("CTarvispDlg", "Read Flash Error"),
                 .endings = kReadEndings},
    OperationRow{
        .id = Operation::kReadVector,
        .name = "vector",
        .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Read Vector and Status Byte OK"),
        .windowFailed = TARVISP_WINDOW_TEXT("CTarvispDlg", "Read Vector and Status Byte Error"),
        .endings = kVectorEndings},
    OperationRow{.id = Operation::kStatusByte00,
                 .name = "status00",
                 .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Write Status Byte to 00H OK"),
                 .windowFailed = TARVISP_WINDOW_TEXT("CTarvispDlg", "Write Status Byte Error"),
                 .endings = kStatusByte00Endings},
    OperationRow{.id = Operation::kWriteSecurity,
                 .name = "security",
                 .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Write Security bit OK"),
                 .windowFailed = TARVISP_WINDOW_TEXT("CTarvispDlg", "Write Security bit Error"),
                 .endings = kWriteSecurityEndings},
    OperationRow{.id = Operation::kReadSecurity,
                 .name = "security",
                 .windowDone = TARVISP_WINDOW_TEXT("CTarvispDlg", "Read Security bit OK"),
                 .windowFailed = TARVISP_WINDOW_TEXT("CTarvispDlg", "Read Security bit Error"),
                 .endings = kReadSecurityEndings},
    OperationRow{.id = Operation::kRun, .name = "run", .endings = kRunEndings},
    OperationRow{.id = Operation::kProbe, .name = "probe", .endings = kProbeEndings},
};

static_assert(kOperations.size() == static_cast<std::size_t>(Operation::kCount));
static_assert(
    [] {
      for (std::size_t i = 0; i < kOperations.size(); ++i)
        if (static_cast<std::size_t>(kOperations[i].id) != i) return false;
      return true;
    }(),
    "kOperations rows must follow the order of Operation");
static_assert(
    [] {
      for (const OperationRow& row : kOperations) {
        if (row.endings.empty()) return false;
        const Ending& last = row.endings.back();
        if (last.outcomes != kAnyOutcome || last.stage || last.when != When::kAlways) return false;
      }
      return true;
    }(),
    "every row's last ending words whatever the others do not");
static_assert(
    [] {
      for (const OperationRow& row : kOperations)
        for (const Ending& e : row.endings) {
          const bool perBlock = e.window.size() == chip::kBlocks.size();
          if (e.window.size() > 1 && !perBlock) return false;
          if (perBlock && (e.fills & Field::kBlock) == 0) return false;
        }
      return true;
    }(),
    "an ending's window text is one, or one for each block of an ending that fills the block");

constexpr const OperationRow& Row(Operation op) {
  return kOperations[static_cast<std::size_t>(op)];
}

// --- Wording -----------------------------------------------------------------------------------

// The first of the row's endings that words a result that did not end done.
const Ending& EndingOf(Operation op, const Result& result);

// What a front end names in its own way.
struct Names {
  std::string port;  // {port}
  std::string file;  // {file}: the file a program or verify works with
  // What a refusal says clears the security bits: the front end's full chip erase.
  std::string_view fullErase = "erase chip";
};

// tarvisp-cli's words for `result` of `op`, as `ending` has them.
std::string Words(Operation op, const Ending& ending, const Result& result, const Names& names);

// The window's status text of `ending` for `result`; nullptr: the row's failed one.
const char* WindowText(const Ending& ending, const Result& result);

// The members of `result` that hold other than their defaults, as Field bits.
unsigned Filled(const Result& result);

// The usual causes of a boot loader that does not answer, one numbered line each (the Connect
// Fail dialog's checklist).
const char* ConnectChecklist();
// That `port` has no modem lines and the board must be reset by hand `into` its boot loader or
// its program.
std::string NoModemLines(const std::string& port, const std::string& into);
// Why a file is neither programmed nor verified, and what helps where something does.
std::string RefusalWords(const FileProblem& problem);

}  // namespace tarvisp::ops
