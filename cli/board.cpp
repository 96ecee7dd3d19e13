// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/board.h"

#include <algorithm>
#include <cstdio>

#include "chip/tarvisp_chip.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/output.h"
#include "cli/rates.h"
#include "cli/verify_words.h"
#include "cli/reset_command.h"
#include "firmware/hex_file.h"
#include "sim/ports.h"

namespace tarvisp::cli {
namespace {

// Separates with a comma and no blank, so {0, 2, 4} gives "0,2,4"; an empty list gives an empty
// string.
std::string Join(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// tarvisp-cli's exit code for each of the table's verdicts, in their order.
constexpr ExitCode kExitFor[] = {kExitOk, kExitUsage, kExitConnect, kExitCommand, kExitMismatch};
// Failure and Mismatched index the table by the verdict's number, so a verdict added without an
// exit code must stop the build. The check covers the count alone: a reordered enum still compiles
// and needs the table reordered by hand.
static_assert(std::size(kExitFor) == static_cast<std::size_t>(ops::Verdict::kCount));

// Two characters as the chip sent them, readable whatever they are.
std::string Shown(const unsigned char chars[2]) {
  // The array holds two characters with no terminating zero, so it is copied character by
  // character. Anything outside 20 to 7E becomes '?', which keeps control characters off the
  // terminal: 'F' followed by a CR gives "F?".
  std::string out;
  for (int i = 0; i < 2; ++i) {
    out += chars[i] >= 0x20 && chars[i] < 0x7F ? static_cast<char>(chars[i]) : '?';
  }
  return out;
}

}  // namespace

// Words for a reset in the connect trace. The first three kinds return early because they have no
// step length to show; of the rest, whatever is neither short nor described is named as pinned. A
// short reset with stepMs 50 reads "50 ms steps (short)".
std::string Steps(const ops::ResetTry& reset) {
  if (reset.kind == ops::ResetTry::Kind::kNone) return "no reset";
  if (reset.kind == ops::ResetTry::Kind::kOutside) return "the reset command";
  if (reset.kind == ops::ResetTry::Kind::kLeftAlone) return "no reset (--no-reset)";
  const char* kind = reset.kind == ops::ResetTry::Kind::kShort       ? "short"
                     : reset.kind == ops::ResetTry::Kind::kDescribed ? "described"
                                                                     : "pinned by --reset-ms";
  return std::to_string(reset.stepMs) + " ms steps (" + kind + ")";
}

// Adapts the overload below to a plain stream, one prefixed line per message. The lambda holds
// `err` by reference, so it must not outlive this call.
bool LoadFirmware(const Options& options, FirmwareSet& files, std::ostream& err) {
  return LoadFirmware(options, files, [&err](const std::string& text, bool warning) {
    err << "tarvisp-cli: " << (warning ? "warning: " : "") << text << '\n';
  });
}

// Two passes: the first loads what the program and verify steps name, the second refuses a verify
// without a byte to compare. It stops at the first failure after telling it once; `files` may then
// already hold the sets loaded before.
bool LoadFirmware(const Options& options, FirmwareSet& files, const FirmwareTell& tell) {
  for (const Step& step : options.steps) {
    if (step.kind != StepKind::kProgram && step.kind != StepKind::kVerify) continue;
    const std::string key = FilesKey(step);
    // Steps that name the same files share one loaded set, so a program followed by a verify of
    // the same file parses it once.
    if (files.count(key) != 0) continue;
    // Program and verify judge a file alike.
    std::string error;
    std::unique_ptr<Firmware> file = LoadFiles(step.files, options.format, error);
    if (!file) {
      tell(error, false);
      return false;
    }
    files.emplace(key, std::move(file));
  }
  // A verify that compares nothing would pass whatever the chip holds.
  for (const Step& step : options.steps) {
    // at() finds its key here: the first pass has either loaded the files of each verify step or
    // returned false.
    if (step.kind != StepKind::kVerify ||
        Compared(*files.at(FilesKey(step)), options.whole, step.range).any())
      continue;
    const std::string where =
        step.range
            ? " in " + AddressText(step.range->first) + "-" + AddressText(step.range->last)
            : "";
    tell("verify: " + FilesLabel(step) + (step.files.size() > 1 ? " set" : " sets") +
             " no byte" + where +
             ": nothing to compare (--whole compares every byte" +
             (step.range ? " of the range" : "") + ", FF where the file sets nothing)",
         false);
    return false;
  }
  return true;
}

// Makes the session and its callbacks but opens no port; Connect or RunTarget does that. The
// callbacks capture `this`, so the board has to stay at its address for as long as the session may
// call them.
Board::Board(int number, std::string port, const CableWiring& wiring, const Options& options,
             Reporter& reporter, Clock& clock, std::string outputSuffix)
    : number_(number),
      port_(std::move(port)),
      wiring_(wiring),
      options_(options),
      reporter_(reporter),
      clock_(clock),
      outputSuffix_(std::move(outputSuffix)),
      isp_(clock),
      session_(isp_, ops::Way::kFast, options.resetMs),
      since_(clock.Now()) {
  if (options_.trace) {
    isp_.com().SetTrace([this](const TraceEvent& e) { reporter_.Trace(number_, e, since_); });
  }
  session_.SetConnectNotes([this](const ops::ConnectNote& note) { Tell(note); });
  session_.SetRecordRetries(options.recordRetries);
  session_.SetRecordBytes(options.recordBytes);
  // Without a verify (--no-verify --record-bytes N), a loader whose buffer is shorter and that
  // says nothing is caught by reading back the first record of each longer length.
  session_.SetReadBackLongerRecords(!options.verifyAfter);
  // The simulated chip stands for the board the options describe: its UART divides that crystal.
  if (sim::IsSimulatedPort(port_)) sim::SimulatedChip(port_).Settings().crystalHz = options.xtalHz;
  // With both options given the command wins: the session is told to leave the reset alone only
  // when there is no command.
  if (options_.resetCommand) {
    session_.SetOutsideReset([this](ops::ResetInto into) { return ResetByCommand(into); });
  } else if (options_.noReset) {
    session_.LeaveResetAlone();
  }
}

// Called by the session in place of its own reset. It tells the command which way to reset, "boot"
// or "run", passes the command's output lines to the reporter under this board's number, and hands
// the outcome text back to the session unchanged.
std::string Board::ResetByCommand(ops::ResetInto into) {
  const ResetCommand reset{.command = *options_.resetCommand,
                           .into = into == ops::ResetInto::kBootLoader ? "boot" : "run",
                           .port = port_,
                           .seconds = options_.resetTimeout.value_or(kDefaultResetSeconds)};
  if (options_.trace) {
    reporter_.TraceNote(number_, "running the reset command with TARVISP_RESET=" + reset.into,
                        clock_.Now(), since_);
  }
  return RunResetCommand(reset,
                         [this](std::string_view line) { reporter_.ResetOutput(number_, line); });
}

Board::~Board() = default;

// The result's own reason comes first, since it says more than a dead port can. An empty answer
// means that no reason is known: either there is no line behind the handle or the line is still
// alive.
std::string Board::LineLost(const ops::Result& r) const {
  if (!r.lineLost.empty()) return r.lineLost;
  // A local port cannot say why; that it is gone (a USB adapter pulled, the far end of a
  // pseudo-terminal closed) is still worth more than a silent board's checklist.
  Line* line = Com32::LineOf(session_.handle());
  return line != nullptr && !line->Alive() ? "the port went away" : "";
}

// The common end of a failed step: it reports the text, stores it with the step being run and
// makes it the board's outcome, then gives `code` back so that a caller can return the call
// itself. The index check covers a call made while no step is logged.
int Board::Fail(int code, const std::string& text) {
  reporter_.Error(number_, text);
  if (current_ < logged_.size()) logged_[current_].error = text;
  outcome_ = text + " (exit " + std::to_string(code) + ")";
  return code;
}

// Turns a session result into an exit code. A good result returns at once and changes nothing, so
// callers can wrap a session call in it directly. `subject_` supplies the file name in the words,
// so it must be set before an operation on a file can fail.
int Board::Failure(const ops::Result& r, ops::Operation operation) {
  if (r.ok()) return kExitOk;
  // The first mismatch of the board is the one kept; a later one does not replace it.
  if (r.outcome == ops::Outcome::kMismatch && !mismatch_) {
    mismatch_ = LoggedMismatch{r.address, r.chipByte, r.expectedByte};
  }
  const ops::Ending& ending = ops::EndingOf(operation, r);
  return Fail(kExitFor[static_cast<std::size_t>(ending.verdict)],
              ops::Words(operation, ending, r, {.port = reporter_.Name(port_), .file = subject_}));
}

// Logs all steps before running any, so that the steps after a failure still appear in the log
// with their names and operands. Then the steps run in order until one fails, and that step's code
// becomes the board's.
int Board::Run(const std::vector<Step>& steps, const FirmwareSet& files) {
  int code = kExitOk;
  for (const Step& step : steps) {
    LoggedStep logged;
    logged.command = std::string(step.command->name);
    logged.operand = StepOperand(step);
    logged_.push_back(std::move(logged));
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // RunTarget needs to know this before it resets the target: the monitor has to be listening by
    // then, not one step later.
    monitorNext_ = i + 1 < steps.size() && steps[i + 1].kind == StepKind::kMonitor;
    // Set before the connect, because a failed connect goes through Fail, which writes to the
    // entry that `current_` selects.
    current_ = i;
    if (step.command->connects) {
      // Counts the time of a failed connect too, and the short status query when an earlier
      // connect still holds.
      const Micros before = clock_.Now();
      code = Reconnect();
      connectTime_ += clock_.Now() - before;
    }
    // A step whose connect failed does not run its command; the connect's code stands as the
    // step's result.
    if (code == kExitOk) {
      code = step.command->run(*this, step, files);
      // Run resets the board, a monitor changes the line's rate, a probe tries other resets.
      if (!step.command->connects) connected_ = false;
    }
    logged_[i].result = code == kExitOk ? "ok" : "failed";
    logged_[i].exit = code;
    if (code != kExitOk) break;
  }
  elapsed_ = clock_.Now() - since_;
  const bool simulated = dynamic_cast<VirtualClock*>(&clock_) != nullptr;
  char took[80];
  // Micros divided by 1e6 gives seconds: 1234567 shows as "1.23 s".
  std::snprintf(took, sizeof took, "%s after %.2f s%s", code == kExitOk ? "done" : "stopped",
                static_cast<double>(elapsed_) / 1e6, simulated ? " of simulated time" : "");
  std::string note = took;
  // What the line spoiled and a resend repaired: a cable worth a look.
  // The tries of the longer record a loader refused were its buffer's doing, said in their note.
  std::uint64_t resent = isp_.Resends();
  // With recordRetries 3 and 5 resends, a fallback leaves 2 to blame on the line. The min keeps
  // the unsigned count from wrapping below zero when there were fewer resends than retries.
  if (session_.FellBack()) resent -= std::min<std::uint64_t>(resent, session_.recordRetries());
  if (resent != 0) {
    const std::string again = std::to_string(resent) + (resent == 1 ? " record" : " records") +
                              " sent again (the line spoiled their replies)";
    // The closing note mentions the resends after a failure as well; the outcome takes them on
    // success alone, as a failure's outcome already ends in its exit code.
    note += "; " + again;
    if (code == kExitOk) outcome_ += ", " + again;
  }
  reporter_.Note(number_, note);
  return code;
}

// Adds a result text to the step being run; with no step logged, the text is dropped.
void Board::KeepResult(std::string_view text) {
  if (current_ < logged_.size()) logged_[current_].results.emplace_back(text);
}

// Judged by the clock and not by the port's name: a board on a VirtualClock reports simulated
// seconds.
bool Board::Simulated() const {
  return dynamic_cast<VirtualClock*>(&clock_) != nullptr;
}

int Board::Connect() {
  // A fresh port: whatever an earlier command left queued goes with the old handle. One that does
  // not open is opened again by the connect's next attempt.
  session_.OpenDevice(port_, options_.baud, wiring_);
  // The option counts retries and the session counts attempts: 2 retries make 3 attempts. The
  // result stays in `last_` after the call.
  last_ = session_.Connect(options_.osc, options_.retries + 1);
  if (options_.noReset && last_.outcome == ops::Outcome::kConnectFailed) {
    // The checklist that follows is a wired board's; this one waits for a hand.
    reporter_.Note(number_,
                   "--no-reset made no reset: the board answers only once it has been put into "
                   "its boot loader by hand");
  }
  return Failure(last_, ops::Operation::kConnect);
}

// Gives a step a boot loader that answers, at the lowest cost: if an earlier step left a connect,
// one status query tests it, and a full connect with its reset follows only when that query gets
// no answer.
int Board::Reconnect() {
  std::optional<std::uint8_t> status;
  // StillAnswers can succeed and leave `status` empty: the loader refused the read. A refusal is
  // an answer too, so the connect still holds.
  if (connected_ && session_.StillAnswers(status)) {
    if (options_.trace) {
      char text[96];
      // The 0 is a filler for the format: when `status` is empty this text is not used.
      std::snprintf(text, sizeof text,
                    "the connect holds: the boot loader answered its status "
                    "byte (%02X)",
                    status.value_or(0));
      reporter_.TraceNote(number_,
                          status ? text
                                 : "the connect holds: the boot loader refused to read its "
                                   "status byte",
                          clock_.Now(), since_);
    }
    return kExitOk;
  }
  // The first connect of a run passes this by in silence; the note is for a connect that held
  // before and was lost.
  if (connected_) {
    reporter_.Note(number_,
                   "the boot loader stopped answering over the connect of the commands "
                   "before: connecting again");
  }
  const int code = Connect();
  // A failed connect clears the flag as well, so no later query relies on it.
  connected_ = code == kExitOk;
  return code;
}

// Receives the session's notes while Connect is running. The attempts are shown to everybody; the
// resets, answers and missing modem lines are detail for the trace.
void Board::Tell(const ops::ConnectNote& note) {
  using Kind = ops::ConnectNote::Kind;
  // The attempt number appears from the second on, as "(attempt 2 of 3)", so a board that answers
  // at once gives a plain line.
  if (note.kind == Kind::kAttempt) {
    reporter_.Note(number_, "connecting to " + reporter_.Name(port_) + " at " +
                                RateChosen(options_) + ", crystal " +
                                std::to_string(options_.osc) + " MHz" +
                                (note.attempt > 1 ? " (attempt " + std::to_string(note.attempt) +
                                                        " of " + std::to_string(note.attempts) + ")"
                                                  : ""));
    return;
  }
  if (!options_.trace) return;
  if (note.kind == Kind::kNoModemLines) {
    reporter_.TraceNote(number_, ops::NoModemLines(reporter_.Name(port_), "its boot loader"),
                        clock_.Now(), since_);
    return;
  }
  using ResetKind = ops::ResetTry::Kind;
  // The start of the sentence says how the board was reset; the answer or the failure is added to
  // it below.
  std::string text = note.reset.kind == ResetKind::kNone
                         ? std::string("straight to 'U', without a reset")
                     : note.reset.kind == ResetKind::kLeftAlone
                         ? std::string("straight to 'U': --no-reset leaves the reset to you")
                         : "reset with " + Steps(note.reset);
  if (note.kind == Kind::kAnswered) text += ": the boot loader answered";
  if (note.kind == Kind::kNoAnswer) {
    // The stage tells two faults apart: with kSync the loader did not answer 'U' at all, otherwise
    // the rate was agreed and the record after it failed.
    text += note.result.stage == ops::Stage::kSync ? ": no answer to 'U'"
                                                   : ": 'U' answered, the crystal record failed";
    text += " (" +
            (note.result.lineLost.empty() ? Describe(note.result.reply)
                                          : note.result.lineLost) +
            ")";
  }
  // Says how many stray characters were thrown away and whether the line was quiet by the time 'U'
  // went out, which helps to explain a 'U' that got no answer.
  if (note.kind != Kind::kReset && note.discarded != 0) {
    text += "; " + std::to_string(note.discarded) + " characters left on the line were dropped " +
            (note.quiet ? "before 'U'" : "and it had not fallen quiet when 'U' went");
  }
  reporter_.TraceNote(number_, text, clock_.Now(), since_);
}

// Reports the progress of one operation as the reporter shows it.
ops::ProgressFn Board::Tracker(std::uint64_t scale) {
  // `scale` converts the session's count into the unit given to Begin. A full read counts windows,
  // so Read passes the bytes per window: 3 windows of 1024 show as 3072 bytes. The other callers
  // count in their own unit and pass 1.
  return [this, scale](const ops::Progress& p) {
    if (p.kind == ops::Progress::Kind::kBlockBegins) return;
    if (p.kind == ops::Progress::Kind::kShorterRecords) {
      reporter_.Note(number_, ops::ShorterRecordsWords(p));
      return;
    }
    reporter_.Advance(number_, p.done * scale, clock_.Now());
  };
}

// Ends the progress display before Failure prints, so that an error does not land in the middle of
// it.
int Board::Finish(const ops::Result& r, ops::Operation operation) {
  reporter_.End(number_, r.ok(), clock_.Now());
  return Failure(r, operation);
}

// A full erase ignores `blocks`. Program calls this with the blocks its file touches, so an erase
// that comes with a program leaves the other blocks alone.
int Board::Erase(const std::vector<int>& blocks, bool wholeChip) {
  if (wholeChip) {
    reporter_.Begin(number_, ops::Operation::kFullChipErase, 1, "chip", clock_.Now());
    const ops::Result r = session_.FullChipErase();
    // FullChipErase takes no progress callback, so its single step is counted here, and only when
    // it went well.
    if (r.ok()) reporter_.Advance(number_, 1, clock_.Now());
    if (const int code = Finish(r, ops::Operation::kFullChipErase); code != kExitOk) return code;
    reporter_.Result(number_, "erase: Full Chip Erase OK");
    return kExitOk;
  }
  reporter_.Begin(number_, ops::Operation::kErase, blocks.size(), "blocks", clock_.Now());
  // The session call is an argument of Finish, so the erase has run to its end before the progress
  // display is closed.
  if (const int code = Finish(session_.EraseBlocks(blocks, Tracker(1)), ops::Operation::kErase);
      code != kExitOk)
    return code;
  reporter_.Result(number_, "erase: blocks " + Join(blocks) + " erased");
  return kExitOk;
}

int Board::Blank(const std::vector<int>& blocks) {
  reporter_.Begin(number_, ops::Operation::kBlank, blocks.size(), "blocks", clock_.Now());
  if (const int code = Finish(session_.BlankCheck(blocks, Tracker(1)), ops::Operation::kBlank);
      code != kExitOk)
    return code;
  reporter_.Result(number_, "blank: Block Blank OK (blocks " + Join(blocks) + ")");
  return kExitOk;
}

// Erases, programs, verifies and runs, as the options ask. Each part returns at once on failure,
// so flash that was not erased is not programmed and a program that failed its verify is not
// started.
int Board::Program(const Firmware& file, const std::string& path) {
  subject_ = reporter_.Name(path);
  // A file that touches no block skips the erase, so EraseBlocks is not asked to erase an empty
  // list.
  if (options_.eraseFirst && !file.blocks.empty()) {
    reporter_.Note(number_, "erasing the blocks " + subject_ + " touches: " + Join(file.blocks));
    if (const int code = Erase(file.blocks, false); code != kExitOk) return code;
  }
  reporter_.Begin(number_, ops::Operation::kProgram, file.dataBytes, "bytes", clock_.Now());
  const ops::Result r = session_.Program(file, Tracker(1));
  if (const int code = Finish(r, ops::Operation::kProgram); code != kExitOk) return code;
  const std::size_t skipped = r.passedOver;
  std::string text =
      "program: Program Flash OK (" + std::to_string(file.walk.flashBytes) + " bytes from " +
      subject_;
  if (skipped != 0) {
    text += "; " + std::to_string(skipped) + (skipped == 1 ? " record" : " records") +
            " of only FF not sent";
  }
  reporter_.Result(number_, text + ")");
  Checksums("program", file.image, file.sets);
  if (options_.verifyAfter) {
    // No range: the check after programming covers all that the file sets, or the whole flash with
    // --whole.
    if (const int code = Verify(file, path, std::nullopt); code != kExitOk) return code;
  }
  if (options_.runAfter) return RunTarget();
  return kExitOk;
}

// Compares the chip with the file on the bytes chosen by Compared: those the file sets, or with
// --whole the others too, cut down to `range` when there is one. Serves both the verify command
// and the check that follows Program.
int Board::Verify(const Firmware& file, const std::string& path,
                  const std::optional<AddressRange>& range) {
  subject_ = reporter_.Name(path);
  FlashImage chipImage;
  // Starts as erased flash reads, so a byte the session does not store stays FF.
  chipImage.fill(chip::kErasedByte);
  int dumped = 0;
  ops::MismatchReport report;
  const std::bitset<kFlashSize> compared = Compared(file, options_.whole, range);
  std::string within;
  if (range) within = " within " + AddressText(range->first) + "-" + AddressText(range->last);
  if (compared.none()) {
    // Only program's own verify of a file that sets nothing gets here: the run refuses the rest.
    reporter_.Result(number_, "verify: nothing to compare: " + subject_ + " sets no byte");
    return kExitOk;
  }
  // Progress in the bytes compared: those of the windows passed.
  std::vector<std::uint64_t> before(ops::kWindows + 1, 0);
  // First counts the compared bytes of window w in before[w + 1], leaving before[0] at 0 for no
  // window passed.
  for (std::uint32_t a = 0; a < kFlashSize; ++a)
    before[a / ops::kWindowBytes + 1] += compared.test(a) ? 1 : 0;
  // Running totals: with 10 compared bytes in window 0, none in window 1 and 5 in window 2, the
  // table begins 0, 10, 10, 15, so three windows passed show 15 bytes done.
  for (std::size_t w = 1; w < before.size(); ++w) before[w] += before[w - 1];
  // Holds `before` by reference, so it is good only for the Verify call below. The min keeps a
  // count past the last window inside the table.
  const auto progress = [this, &before](const ops::Progress& p) {
    reporter_.Advance(number_, before[std::min<std::size_t>(p.done, ops::kWindows)], clock_.Now());
  };
  reporter_.Begin(number_, ops::Operation::kVerify, compared.count(), "bytes", clock_.Now());
  const ops::Result r = session_.Verify(file.image, {.compare = compared, .report = &report},
                                        chipImage, progress, &dumped);
  // Ends the display here and not through Finish, because a mismatch needs the report that Failure
  // does not take.
  reporter_.End(number_, r.ok(), clock_.Now());
  if (r.outcome == ops::Outcome::kMismatch) return Mismatched(r, report);
  if (const int code = Failure(r, ops::Operation::kVerify); code != kExitOk) return code;
  const std::string windows = std::to_string(dumped) + " of 64 windows read back";
  if (options_.whole) {
    const std::size_t n = compared.count();
    reporter_.Result(number_, "verify: Verify Flash OK. (" +
                                  (n == kFlashSize ? std::string("64 KB") : std::to_string(n) +
                                                                               " bytes") +
                                  within + " match " + subject_ +
                                  ", FF where it sets nothing: " + windows +
                                  ", the rest blank-checked)");
  } else {
    reporter_.Result(number_, "verify: Verify Flash OK. (the " + std::to_string(compared.count()) +
                                  " bytes " + subject_ + (file.sources.size() > 1 ? " set" : " sets") + within +
                                  " match: " + windows +
                                  ", nothing else read)");
  }
  // The checksum covers the bytes the file sets within the range, even with --whole, where more
  // bytes were compared.
  Checksums("verify", file.image, file.sets & RangeBits(range));
  return kExitOk;
}

// Does for a mismatch what Failure and Fail do for other endings, and adds the details of the
// report. The error comes first, then the detail, then the hint about flash that was not erased,
// if there is one.
int Board::Mismatched(const ops::Result& r, const ops::MismatchReport& report) {
  const ops::Ending& ending = ops::EndingOf(ops::Operation::kVerify, r);
  const std::string words = ops::Words(ops::Operation::kVerify, ending, r,
                                       {.port = reporter_.Name(port_), .file = subject_});
  reporter_.Error(number_, words);
  if (current_ < logged_.size()) logged_[current_].error = words;
  // Takes the report's first difference; when the report lists none, the address and bytes in the
  // result stand in.
  if (!mismatch_) {
    mismatch_ = report.first.empty()
                    ? LoggedMismatch{r.address, r.chipByte, r.expectedByte}
                    : LoggedMismatch{report.first.front().address, report.first.front().chip,
                                     report.first.front().file};
  }
  const Detail detail = MismatchDetail("verify", report);
  reporter_.Detail(number_, detail.event, detail.text, detail.fields, true);
  if (const std::string hint = NotErasedWords("verify", report); !hint.empty())
    reporter_.Error(number_, hint);
  const int code = kExitFor[static_cast<std::size_t>(ending.verdict)];
  // The outcome carries the summary of the differences as well, while the step's log entry keeps
  // the plain words.
  outcome_ = words + "; " + MismatchSummary(report) + " (exit " + std::to_string(code) + ")";
  return code;
}

// Reports the checksums of the bytes marked in `bytes`; with none to lay out it reports nothing.
// The subtraction gives the bytes of the run that are not marked: a run of 12 with 8 marked gives
// 4.
void Board::Checksums(std::string_view operation, const FlashImage& image,
                      const std::bitset<kFlashSize>& bytes) {
  const LaidOutBytes run = LaidOut(image, bytes);
  if (run.bytes.empty()) return;
  const Detail detail = ChecksumDetail(operation, run, run.bytes.size() - bytes.count());
  reporter_.Detail(number_, detail.event, detail.text, detail.fields, false);
}

// Reads the whole flash, or leaves a range to ReadRange. The file is written after the read has
// succeeded, so a failed read does not touch an existing file.
int Board::Read(const std::string& path, const std::optional<AddressRange>& range) {
  if (range) return ReadRange(path, *range);
  FlashImage image;
  int withData = 0;
  reporter_.Begin(number_, ops::Operation::kRead, kFlashSize, "bytes", clock_.Now());
  const ops::Result r = session_.Read(image, Tracker(ops::kWindowBytes), &withData);
  if (const int code = Finish(r, ops::Operation::kRead); code != kExitOk) return code;
  std::bitset<kFlashSize> everything;
  // Marks all addresses as present, so that the file holds the erased bytes too.
  everything.set();
  const FileFormat format = OutputFormat(path, options_.format);
  const WrittenFile written = WriteFlashFile(path, format, image, everything);
  // The chip was read well and only the file failed, so the exit code is that of a usage error and
  // not of a failed command.
  if (!written.error.empty()) return Fail(kExitUsage, "read: " + reporter_.Name(written.error));
  reporter_.Result(number_, "read: Read Flash OK (64 KB written to " + reporter_.Name(path) + ", " +
                                std::string(FormatName(format)) + "; " + std::to_string(withData) +
                                " of 64 windows hold data)");
  Checksums("read", image, RangeBits(std::nullopt));
  return kExitOk;
}

int Board::ReadRange(const std::string& path, AddressRange range) {
  FlashImage image;
  image.fill(chip::kErasedByte);
  constexpr std::uint32_t kLine = chip::kDumpLineBytes;
  // The chip dumps whole lines of 16 bytes, so progress counts the lines that the range touches:
  // 0105 to 0123 runs from 0100 to 0130, 48 bytes for a range of 31. The sum is made in 32 bits
  // because a range ending at FFFF rounds up to 10000.
  const std::uint32_t lines = std::uint32_t{range.last} / kLine * kLine + kLine -
                              std::uint32_t{range.first} / kLine * kLine;
  reporter_.Begin(number_, ops::Operation::kRead, lines, "bytes", clock_.Now());
  const ops::Result r = session_.ReadRange(image, range, Tracker(1));
  if (const int code = Finish(r, ops::Operation::kRead); code != kExitOk) return code;
  const FileFormat format = OutputFormat(path, options_.format);
  // Only the bytes of the range go into the file, although the lines read may hold neighbours on
  // both sides.
  const WrittenFile written = WriteFlashFile(path, format, image, RangeBits(range));
  if (!written.error.empty()) return Fail(kExitUsage, "read: " + reporter_.Name(written.error));
  // For a binary file the text adds the start address: such a file carries no addresses, so
  // whoever loads it needs to be told.
  reporter_.Result(number_, "read: Read Flash OK (" + std::to_string(range.size()) +
                                (range.size() == 1 ? " byte, " : " bytes, ") +
                                AddressText(range.first) + "-" + AddressText(range.last) +
                                ", written to " + reporter_.Name(path) + ", " +
                                std::string(FormatName(format)) +
                                (format == FileFormat::kBinary
                                     ? " from " + AddressText(range.first)
                                     : std::string()) +
                                ")");
  Checksums("read", image, RangeBits(range));
  return kExitOk;
}

int Board::Vector() {
  // Two characters for each byte, as the chip sent them. The '?' stand until a reply replaces
  // them.
  unsigned char vector[2] = {'?', '?'};
  unsigned char status[2] = {'?', '?'};
  if (const int code =
          Failure(session_.ReadVectorAndStatus(vector, status), ops::Operation::kReadVector);
      code != kExitOk)
    return code;
  reporter_.Result(number_, "boot vector " + Shown(vector) + ", status byte " + Shown(status));
  return kExitOk;
}

int Board::Status00() {
  if (const int code = Failure(session_.StatusByte00(), ops::Operation::kStatusByte00);
      code != kExitOk)
    return code;
  reporter_.Result(number_, "status00: Write Status Byte to 00H OK");
  return kExitOk;
}

int Board::SecurityRead() {
  std::uint8_t bits = 0;
  if (const int code = Failure(session_.ReadSecurity(bits), ops::Operation::kReadSecurity);
      code != kExitOk)
    return code;
  std::string text = "security bits:";
  for (const chip::SecurityBit& bit : chip::kSecurityBits) {
    // Tests the mask from the chip's table, not the bit's number: a security byte of 06 holds
    // masks 02 and 04 and gives "1 set, 2 set, 3 clear".
    text += " " + std::to_string(bit.number) + ((bits & bit.mask) != 0 ? " set" : " clear");
    if (bit.number < 3) text += ",";
  }
  reporter_.Result(number_, text);
  return kExitOk;
}

int Board::SecurityWrite(const std::vector<int>& bits) {
  if (const int code = Failure(session_.WriteSecurity(bits), ops::Operation::kWriteSecurity);
      code != kExitOk)
    return code;
  reporter_.Result(number_, "security: Write Security bit OK (bits " + Join(bits) + ")");
  return kExitOk;
}

// Stops a run only when the status byte is known and is not 00. Without a connect, an answer or
// the right to read the byte, it passes and leaves `statusBeforeRun_` empty, which RunTarget then
// words with care.
int Board::CheckStatusBeforeRun() {
  // Cleared first, so that the value from an earlier run is not taken for this one.
  statusBeforeRun_.reset();
  // Nothing is reset with --no-reset: that failure says it all.
  if (!connected_ || options_.noReset) return kExitOk;
  std::optional<std::uint8_t> status;
  // Not answered or refused: unknown, as the result then says.
  if (!session_.StillAnswers(status) || !status) return kExitOk;
  statusBeforeRun_ = status;
  if (*status == 0x00) return kExitOk;
  // No session call has failed here, so the failure is built by hand to go through the same words
  // and exit codes as the others; chipByte carries the value found.
  ops::Result r = ops::Result::Of(ops::Outcome::kStatusNot00, ops::Stage::kReadStatus);
  r.chipByte = *status;
  return Failure(r, ops::Operation::kRun);
}

// Resets the target into its program. It is reached from Program as well, after the verify when
// there is one, so it relies on nothing but the board's own state. The status check has to come
// before the reset, while the boot loader can still answer.
int Board::RunTarget() {
  // A reset starts the program only when the status byte is 00: read over the connect of the
  // commands before, when there is one, before anything is reset.
  if (const int code = CheckStatusBeforeRun(); code != kExitOk) return code;
  // The reset ends the boot loader's session. Board::Run clears the flag only after commands that
  // do not connect, so for a program step that also runs the target it must happen here.
  connected_ = false;
  ran_ = true;
  // Run does not connect: it resets the target through the port that is open, opening it first
  // when this run has not.
  if (!session_.IsOpen() && !session_.OpenDevice(port_, options_.baud, wiring_)) {
    return Failure(session_.CannotOpen(ops::Stage::kRun), ops::Operation::kRun);
  }
  if (monitorNext_) {
    // The program's first characters come at the monitor's rate, while run still waits.
    if (const int code = MonitorStart(); code != kExitOk) return code;
  }
  // The monitor, when one follows, was started above: started after this call it would miss what
  // the program sends first.
  if (const int code = Failure(session_.Run(), ops::Operation::kRun); code != kExitOk) return code;
  // An empty status does not compare equal to 00, so an unknown byte gets the second text, which
  // promises no start.
  reporter_.Result(number_, statusBeforeRun_ == 0x00
                                ? "run: target reset into its program"
                                : "run: target reset; its program starts only if the status byte "
                                  "is 00 (vector shows it, status00 sets it to 00)");
  // The simulated chip runs the program on s51; without it nothing runs, which a silent monitor
  // would blame on the firmware.
  if (sim::IsSimulatedPort(port_)) {
    // A program that cannot be simulated gives a note and not a failure: the reset itself worked,
    // so the step still ends well.
    if (const std::string why = sim::SimulatedChip(port_).ProgramError(); !why.empty()) {
      reporter_.Note(number_, "the simulated chip cannot run the program: " + why +
                                  "; it stays silent until it is reset into its boot loader");
    }
  }
  return kExitOk;
}

}  // namespace tarvisp::cli
