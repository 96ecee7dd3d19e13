// SPDX-License-Identifier: GPL-3.0-or-later
#include "ops/session.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <array>
#include <bitset>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/dump.h"
#include "firmware/address_text.h"
#include "ops/mismatch.h"

#include "chip/tarvisp_chip.h"

namespace tarvisp::ops {
namespace {

bool AllErased(const std::uint8_t* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == chip::kErasedByte; });
}

void Tell(const ProgressFn& progress, const Progress& event) {
  if (progress) progress(event);
}

// A blank check that did not answer exactly "blank" leaves the window to be read, unless no dump
// could come either: the chip refused, fell silent, or the record never went.
bool WorthADump(IspOutcome outcome) {
  return outcome != IspOutcome::kRefused && outcome != IspOutcome::kSilent &&
         outcome != IspOutcome::kNotWritten;
}

// One data record's text, as the driver sends it.
std::string RecordText(std::span<const std::uint8_t> bytes, std::uint16_t at) {
  const std::string text = WriteHex(bytes, at, bytes.size());
  return text.substr(0, text.find('\n'));
}

Progress Windows(std::uint64_t done, std::uint64_t step) {
  return {.kind = Progress::Kind::kWindowsRead, .done = done, .total = kWindows, .step = step};
}

}  // namespace

int TruncatedMHz(double mhz) {
  if (std::isnan(mhz)) return 0;
  if (mhz >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (mhz <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(mhz);
}

std::optional<int> WholeMHz(double mhz) {
  if (!(mhz >= chip::kMinCrystalMHz && mhz < chip::kMaxCrystalMHz + 1.0)) return std::nullopt;
  return TruncatedMHz(mhz);
}

Session::Session(TarvispIsp& isp, Way way, std::optional<std::uint32_t> pinnedStepMs)
    : isp_(isp), way_(way), pinnedStepMs_(pinnedStepMs) {
  SetWay(way);
}

Session::~Session() {
  Close();
}

void Session::SetWay(Way way) {
  way_ = way;
  // Run has no answer to tell a reset that did not take from one that did, so it keeps the
  // described steps unless a length is pinned; the fast connect sets its own for each reset, the
  // described one keeps the described steps.
  const std::uint32_t step =
      way == Way::kFast ? pinnedStepMs_.value_or(kDescribedStepMs) : kDescribedStepMs;
  WaitPolicy policy =
      way == Way::kFast ? WaitPolicy::ReplyDriven(step, static_cast<std::uint32_t>(recordRetries_))
                        : WaitPolicy::FixedPauses();
  policy.modemStepMs = step;
  isp_.SetWaitPolicy(policy);
}

void Session::SetPinnedStepMs(std::optional<std::uint32_t> stepMs) {
  pinnedStepMs_ = stepMs;
  SetWay(way_);
}

void Session::SetRecordRetries(int retries) {
  recordRetries_ = std::clamp(retries, 0, kMaxRecordRetries);
  SetWay(way_);
}

bool Session::OpenPort(int port, unsigned baud, const CableWiring& wiring) {
  Close();
  port_ = port;
  device_.clear();
  baud_ = baud;
  wiring_ = wiring;
  modemLines_.reset();
  isp_.ForgetAnswerTail();
  handle_ = OpenLines([&] { return isp_.com().Open(port, baud, wiring); });
  if (!IsOpen()) handle_ = INVALID_HANDLE_VALUE;
  return IsOpen();
}

bool Session::OpenDevice(const std::string& device, unsigned baud, const CableWiring& wiring) {
  Close();
  port_ = 0;
  device_ = device;
  baud_ = baud;
  wiring_ = wiring;
  modemLines_.reset();
  isp_.ForgetAnswerTail();
  handle_ = OpenLines([&] { return isp_.com().OpenDevice(device, baud, wiring); });
  if (!IsOpen()) handle_ = INVALID_HANDLE_VALUE;
  return IsOpen();
}

bool Session::Reopen() {
  if (!device_.empty()) return OpenDevice(device_, baud_, wiring_);
  if (port_ != 0) return OpenPort(port_, baud_, wiring_);
  Close();
  return false;
}

void Session::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) isp_.com().Close(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  connected_ = false;
}

HANDLE Session::OpenLines(const std::function<HANDLE()>& open) {
  if (HoldsResetOnOpen()) return open();
  // A board reset by other means must not be held in reset by the port: RESET released at once.
  isp_.com().SetLinesOnOpen(Com32::LinesOnOpen::kRunning);
  const HANDLE handle = open();
  isp_.com().SetLinesOnOpen(Com32::LinesOnOpen::kResetHeld);
  return handle;
}

void Session::SetOutsideReset(OutsideReset reset) {
  outside_ = std::move(reset);
  leftAlone_ = false;
}

void Session::LeaveResetAlone() {
  outside_ = {};
  leftAlone_ = true;
}

bool Session::StillAnswers(std::optional<std::uint8_t>& status) {
  status.reset();
  if (!Connected()) return false;
  // A live loader answers a one-byte read in a few character times; one that was reset meanwhile
  // waits for its 'U' and says nothing.
  WaitPolicy brief = isp_.waitPolicy();
  brief.pauseMs = std::min<std::uint32_t>(brief.pauseMs, kStillAnswersMs);
  brief.echoMs = std::min<std::uint32_t>(brief.echoMs, kStillAnswersMs);
  brief.resends = 0;
  const TarvispIsp::WaitScope scope(isp_, brief);
  unsigned char chars[2] = {0, 0};
  const bool read = isp_.ReadStatusByte(handle_, chars) == 1 && chip::IsHexDigit(chars[0]) &&
                    chip::IsHexDigit(chars[1]);
  if (read) {
    status = static_cast<std::uint8_t>(chip::HexDigit(chars[0]) << 4 | chip::HexDigit(chars[1]));
  }
  // A loader whose security bits forbid the read still answers over this connect.
  connected_ = read || isp_.LastResult().outcome == IspOutcome::kRefused;
  return connected_;
}

Result Session::CannotOpen(Stage stage) const {
  Result r = Result::Of(Outcome::kCannotOpen, stage);
  r.openError = isp_.com().LastOpenError();
  r.openFailure = isp_.com().LastOpenFailure();
  return r;
}

Result Session::Failed(Stage stage, Outcome whenFailed) const {
  const IspResult& last = isp_.LastResult();
  Result r;
  r.stage = stage;
  r.cause = last.outcome;
  r.reply = last;
  r.outcome = whenFailed != Outcome::kDone ? whenFailed : OutcomeOf(last.outcome);
  if (last.outcome == IspOutcome::kNotBlank) r.address = last.firstNotBlank;
  r.lineLost = isp_.com().WhyLost(handle_);
  return r;
}

void Session::Notify(const ConnectNote& note) const {
  if (notes_) notes_(note);
}

std::vector<ResetTry> Session::Resets() const {
  using Kind = ResetTry::Kind;
  if (outside_) return {{.kind = Kind::kOutside, .stepMs = 0}};
  if (leftAlone_) return {{.kind = Kind::kLeftAlone, .stepMs = 0}};
  if (way_ == Way::kDescribed) {
    return {{.kind = Kind::kDescribed, .stepMs = kDescribedStepMs}};
  }
  if (modemLines_ == false) return {{.kind = Kind::kNone, .stepMs = 0}};
  if (pinnedStepMs_) return {{.kind = Kind::kPinned, .stepMs = *pinnedStepMs_}};
  const ResetTry shortSteps{.kind = Kind::kShort, .stepMs = kShortStepMs};
  const ResetTry described{.kind = Kind::kDescribed, .stepMs = kDescribedStepMs};
  // A board that needed the long reset needs it on every connect of the run.
  if (found_ == kDescribedStepMs) return {described, shortSteps};
  return {shortSteps, described};
}

std::uint32_t Session::BriefSyncMs() const {
  // 'U' out and its echo back are 20 bit times; 100 ms more covers a USB adapter's latency
  // timer and a loader that starts a little after RESET falls.
  const unsigned baud = std::max(baud_, 1u);
  return 100 + static_cast<std::uint32_t>((20'000 + baud - 1) / baud);
}

bool Session::HasModemLines() const {
  return Com32::HasModemLines(handle_);
}

void Session::LearnModemLines() {
  if (way_ != Way::kFast || !HoldsResetOnOpen()) return;
  modemLines_ = HasModemLines();
  if (*modemLines_ || toldNoModemLines_) return;
  toldNoModemLines_ = true;
  ConnectNote note;
  note.kind = ConnectNote::Kind::kNoModemLines;
  Notify(note);
}

std::uint32_t Session::RetryPauseMs(int attempt) {
  if (attempt <= 1) return 0;
  std::uint32_t pause = kRetryPauseMs;
  for (int i = 2; i < attempt && pause < kRetryPauseMaxMs; ++i) pause *= 2;
  return std::min(pause, kRetryPauseMaxMs);
}

WaitPolicy Session::ResetPolicy(const ResetTry& reset) const {
  WaitPolicy policy = isp_.waitPolicy();
  if (way_ != Way::kFast) return policy;  // the described steps and waits, as they are
  policy.modemStepMs = reset.stepMs;
  if (reset.kind == ResetTry::Kind::kShort) {
    policy.silentMs = std::min(policy.silentMs, BriefSyncMs());
    policy.brief = true;
  }
  return policy;
}

bool Session::ResetAndSync(const ResetTry& reset, BootSelect bootSelect) {
  const bool fast = way_ == Way::kFast;
  const TarvispIsp::WaitScope scope(isp_, ResetPolicy(reset));
  resetFailure_.clear();
  if (reset.kind == ResetTry::Kind::kNone || reset.kind == ResetTry::Kind::kLeftAlone) {
    // No modem lines, or a board reset by hand: the board is in its boot loader or it is not.
  } else if (reset.kind == ResetTry::Kind::kOutside) {
    resetFailure_ = outside_ ? outside_(bootSelect == BootSelect::kRaised ? ResetInto::kBootLoader
                                                                          : ResetInto::kProgram)
                             : "no reset command is set";
    if (!resetFailure_.empty()) return false;
  } else if (bootSelect == BootSelect::kRaised) {
    isp_.BootMode(handle_);
  } else {
    // RESET is held since the port opened; one step more holds it as long as BootMode does.
    isp_.com().clock().Pause(isp_.waitPolicy().modemStepMs);
    isp_.RunMode(handle_);
  }
  // What the line still carries is not this sync's answer: a chip stalled through an earlier try
  // that echoes its 'U' only now, the rest of a dump whose reader was cut off.
  discarded_ = 0;
  quiet_ = true;
  if (fast) {
    const Micros quiet = Micros{kQuietMs} * 1000 + 2 * CharacterMicros(baud_);
    discarded_ =
        isp_.com().DiscardUntilQuiet(handle_, quiet, Micros{kQuietBoundMs} * 1000, &quiet_);
  }
  bool synced = isp_.AutoBaud(handle_) == 1;
  // Text in place of the echo after a quiet line: the rest of that dump came after a pause (a
  // loaded machine or a network server holding it back) and the echo follows it just the same.
  const bool talkedAgain = fast && isp_.LastResult().outcome == IspOutcome::kGarbled;
  if (!synced && (!quiet_ || talkedAgain)) {
    // The 'U' went out while the line still talked, most often a dump cut off earlier on a line
    // that cannot reset the chip: its echo follows the rest of that text, within the sync's bound.
    synced = isp_.com().DiscardThrough(handle_, chip::kAutoBaudChar,
                                       Micros{isp_.waitPolicy().silentMs} * 1000, nullptr);
  }
  return synced;
}

Result Session::TryReset(int mhz, const ResetTry& reset, BootSelect bootSelect) {
  const bool fast = way_ == Way::kFast;
  connected_ = false;
  const bool synced = ResetAndSync(reset, bootSelect);
  if (!resetFailure_.empty()) {
    Result r = Result::Of(Outcome::kResetFailed, Stage::kReset);
    r.detail = resetFailure_;
    return r;
  }
  if (!synced) {
    Result r = Failed(Stage::kSync, Outcome::kConnectFailed);
    if (!quiet_) r.talking = discarded_;
    return r;
  }
  if (fast) isp_.com().clock().Pause(kListenAfterSyncMs);
  if (isp_.SpecifyOscilator(handle_, mhz) != 1) {
    return Failed(Stage::kOscillator, Outcome::kConnectFailed);
  }
  isp_.com().clock().Pause(kAfterConnectMs);
  connected_ = true;
  return {};
}

Result Session::Connect(int mhz, int attempts) {
  // The oscillator record carries one byte: a crystal outside it would send another frequency.
  if (!WholeMHz(mhz)) {
    return Result::Of(Outcome::kConnectFailed, Stage::kOscillator);
  }
  attempts = std::max(attempts, 1);
  Result last = CannotOpen(Stage::kOpen);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    ConnectNote note;
    note.attempt = attempt;
    note.attempts = attempts;
    note.pausedMs = RetryPauseMs(attempt);
    isp_.com().clock().Pause(note.pausedMs);
    Notify(note);
    std::vector<ResetTry> resets;
    for (std::size_t i = 0; i == 0 || i < resets.size(); ++i) {
      // A fresh port for every reset but the first: whatever a failed one left queued goes with
      // the old handle, and the lines start as after an open, RESET held.
      const bool fresh = attempt > 1 || i > 0;
      if (fresh ? !Reopen() : !IsOpen()) {
        last = CannotOpen(Stage::kOpen);
        break;
      }
      if (i == 0) {
        LearnModemLines();
        resets = Resets();
      }
      note.kind = ConnectNote::Kind::kReset;
      note.reset = resets[i];
      Notify(note);
      last = TryReset(mhz, resets[i]);
      note.kind = last.ok() ? ConnectNote::Kind::kAnswered : ConnectNote::Kind::kNoAnswer;
      note.result = last;
      note.discarded = discarded_;
      note.quiet = quiet_;
      Notify(note);
      // The reset command's failure is its own: another attempt would only run it again.
      if (last.outcome == Outcome::kResetFailed) return last;
      // A line that is gone answers no further reset; the next attempt opens it again.
      if (!last.lineLost.empty()) break;
      // Once the loader answers the sync, this reset reaches it: a longer one would do no better.
      if (last.ok() || last.stage != Stage::kSync) {
        if (resets.size() > 1) found_ = resets[i].stepMs;
        if (last.ok()) return last;
        break;
      }
    }
  }
  return last;
}

// Runs `command` on each block in order, telling when each begins and ends; stops at the first
// that fails.
Result Session::EachBlock(std::span<const int> blocks, const ProgressFn& progress, Stage stage,
                          int (TarvispIsp::*command)(HANDLE, int)) {
  std::uint64_t done = 0;
  for (const int b : blocks) {
    Tell(progress,
         {.kind = Progress::Kind::kBlockBegins, .block = b, .done = done, .total = blocks.size()});
    const bool ok = (isp_.*command)(handle_, b) == 1;
    Tell(progress, {.kind = Progress::Kind::kBlockEnds,
                    .block = b,
                    .done = ++done,
                    .total = blocks.size(),
                    .step = 1});
    if (!ok) {
      Result r = Failed(stage);
      r.block = b;
      return r;
    }
  }
  return {};
}

Result Session::EraseBlocks(std::span<const int> blocks, const ProgressFn& progress) {
  return EachBlock(blocks, progress, Stage::kEraseBlock, &TarvispIsp::EraseBlock);
}

Result Session::FullChipErase() {
  if (isp_.FullChipErase(handle_) != 1) return Failed(Stage::kFullChipErase);
  return {};
}

Result Session::BlankCheck(std::span<const int> blocks, const ProgressFn& progress) {
  return EachBlock(blocks, progress, Stage::kBlankCheck, &TarvispIsp::BlankCheck);
}

bool Session::SendRecord(std::string_view text) {
  return isp_.ProgramData(handle_, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) == 1;
}

void Session::SetRecordBytes(std::optional<std::size_t> bytes) {
  if (bytes) bytes = std::clamp(*bytes, kMinRecordBytes, kMaxRecordBytes);
  recordBytes_ = bytes;
}

std::string ShorterRecordsWords(const Progress& event) {
  return "the chip answered X to every try of a " + std::to_string(event.step) +
         "-byte record at " + AddressText(event.address & 0xFFFF) + ": it and the records after it go as " +
         std::to_string(kFallbackRecordBytes) + "-byte records";
}

Result Session::Program(const Firmware& firmware, const ProgressFn& progress) {
  if (const FileProblem* problem = firmware.Refused()) {
    Result r = Result::Of(Outcome::kFileRefused);
    r.file = *problem;
    return r;
  }
  if (way_ == Way::kFast && recordBytes_) return ProgramCut(firmware, progress);
  return ProgramFileRecords(firmware, progress);
}

Result Session::ProgramFileRecords(const Firmware& firmware, const ProgressFn& progress) {
  Result passed;
  std::uint64_t done = 0;
  const auto failed = [&](const HexRecord& rec, std::uint32_t address) {
    Result r = Failed(Stage::kProgram);
    r.record = &rec;
    r.address = address;
    r.passedOver = passed.passedOver;
    r.split = passed.split;
    return r;
  };
  for (const HexRecord& rec : firmware.walk.records) {
    const std::uint64_t step = rec.type == kRecordData ? rec.length : 0;
    done += step;
    const std::uint32_t first = rec.address;
    constexpr auto kPage = static_cast<std::uint32_t>(chip::kPageBytes);
    const std::uint32_t pageEnd = (first / kPage + 1) * kPage;
    if (way_ == Way::kDescribed) {
      if (!SendRecord(rec.text)) return failed(rec, first);
    } else if (rec.type == kRecordData && rec.length > 0 && first + rec.length > pageEnd) {
      // The family's page buffer takes a record's bytes within one page: one record each side
      // of the boundary, each with its own checksum.
      ++passed.split;
      std::vector<std::uint8_t> bytes(rec.length);
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(chip::HexDigit(rec.text[9 + 2 * i]) << 4 |
                                             chip::HexDigit(rec.text[10 + 2 * i]));
      const std::size_t head = pageEnd - first;
      for (const auto& [from, count] : {std::pair{std::size_t{0}, head},
                                        std::pair{head, bytes.size() - head}}) {
        const std::span<const std::uint8_t> part(bytes.data() + from, count);
        if (AllErased(part.data(), part.size())) {
          ++passed.passedOver;
          continue;
        }
        const auto at = static_cast<std::uint16_t>(first + from);
        if (!SendRecord(RecordText(part, at))) return failed(rec, at);
      }
    } else if (Firmware::OnlyErasedBytes(rec)) {
      ++passed.passedOver;
    } else if (!SendRecord(rec.text)) {
      return failed(rec, first);
    }
    Tell(
        progress,
        {.kind = Progress::Kind::kRecord, .done = done, .total = firmware.dataBytes, .step = step});
  }
  return passed;
}

Result Session::ProgramCut(const Firmware& firmware, const ProgressFn& progress) {
  const FlashImage& image = firmware.image;
  std::bitset<kFlashSize> sent;
  // The file's record that set `address` last, for the words of a failure.
  const auto recordAt = [&](std::uint32_t address) -> const HexRecord* {
    const HexRecord* found = nullptr;
    for (const HexRecord& rec : firmware.walk.records)
      if (rec.type == kRecordData && address >= rec.address && address < rec.address + rec.length)
        found = &rec;
    return found;
  };
  const auto failed = [&](std::uint32_t address) {
    Result r = Failed(Stage::kProgram);
    r.record = recordAt(address);
    r.address = address;
    return r;
  };
  const auto cut = [&](std::uint32_t from) {
    return fellBack_ ? CutRecords(image, firmware.sets, kFallbackRecordBytes,
                                  kFallbackRecordBytes, from)
                     : CutRecords(image, firmware.sets, *recordBytes_, chip::kPageBytes, from);
  };
  std::vector<CutRecord> records = cut(0);
  std::uint64_t done = 0;
  std::uint32_t readBackUpTo = kFallbackRecordBytes;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CutRecord rec = records[i];
    const auto bytes = std::span(image).subspan(rec.address, rec.length);
    if (!SendRecord(RecordText(bytes, static_cast<std::uint16_t>(rec.address)))) {
      // A loader whose buffer is shorter reads a longer record to its end and answers X, try
      // after try; the line's X would not come every time. A try the line spoiled besides (the
      // last one too) hides no "." : the tries it did not spoil were all X.
      const IspOutcome last = isp_.LastResult().outcome;
      const bool refusedLength =
          !fellBack_ && rec.length > kFallbackRecordBytes && isp_.ChecksumErrorsOfLast() > 0 &&
          (last == IspOutcome::kChecksumError || last == IspOutcome::kGarbled ||
           last == IspOutcome::kUnexpected) &&
          isp_.com().WhyLost(handle_).empty();
      if (!refusedLength) return failed(rec.address);
      fellBack_ = true;
      Tell(progress, {.kind = Progress::Kind::kShorterRecords,
                      .done = done,
                      .total = firmware.dataBytes,
                      .step = rec.length,
                      .address = rec.address});
      std::vector<CutRecord> rest = cut(rec.address);
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(i), records.end());
      records.insert(records.end(), rest.begin(), rest.end());
      --i;
      continue;
    }
    // A loader whose buffer is shorter may take a longer record, program it wrongly and answer
    // "." all the same; where no verify follows, the first record of each longer length is read
    // back before the others trust it.
    if (readBackLonger_ && !fellBack_ && rec.length > readBackUpTo) {
      readBackUpTo = rec.length;
      if (std::optional<Result> wrong = ReadBackRecord(image, rec)) {
        wrong->record = recordAt(wrong->address);
        return *wrong;
      }
      if (fellBack_) {
        std::vector<CutRecord> rest = cut(rec.address + rec.length);
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(i) + 1, records.end());
        records.insert(records.end(), rest.begin(), rest.end());
      }
    }
    for (std::uint32_t k = 0; k < rec.length; ++k) sent.set(rec.address + k);
    done += rec.length;
    Tell(progress, {.kind = Progress::Kind::kRecord,
                    .done = std::min<std::uint64_t>(done, firmware.dataBytes),
                    .total = firmware.dataBytes,
                    .step = rec.length});
  }
  // The file's records of only FF that no record carried: the same count as the file's own way.
  Result passed;
  for (const HexRecord& rec : firmware.walk.records) {
    if (rec.type != kRecordData) {
      // The end record goes as the file has it, after the data.
      if (!SendRecord(rec.text)) {
        Result r = Failed(Stage::kProgram);
        r.record = &rec;
        r.address = rec.address;
        return r;
      }
      continue;
    }
    if (!Firmware::OnlyErasedBytes(rec)) continue;
    bool carried = false;
    for (std::uint32_t k = 0; k < rec.length && !carried; ++k) carried = sent.test(rec.address + k);
    if (!carried) ++passed.passedOver;
  }
  if (done < firmware.dataBytes)
    Tell(progress, {.kind = Progress::Kind::kRecord,
                    .done = firmware.dataBytes,
                    .total = firmware.dataBytes,
                    .step = firmware.dataBytes - done});
  return passed;
}

std::optional<Result> Session::ReadBackRecord(const FlashImage& image, const CutRecord& rec) {
  // The dump lines that hold the record.
  constexpr auto kLine = static_cast<std::uint32_t>(chip::kDumpLineBytes);
  const std::uint32_t first = rec.address / kLine * kLine;
  const std::uint32_t last = (rec.address + rec.length + kLine - 1) / kLine * kLine - 1;
  std::vector<unsigned char> reply(kDumpBuffer);
  std::vector<unsigned char> held(last - first + 1);
  for (int round = 0; round <= recordRetries_; ++round) {
    std::uint32_t length = 0;
    if (isp_.DisplayData(handle_, reply.data(), static_cast<unsigned short>(first),
                         static_cast<unsigned short>(last), kDumpBuffer, &length) != 1) {
      // Only a reply the line damaged is asked again: a refusal, silence or a lost line is not.
      if (isp_.LastResult().outcome != IspOutcome::kGarbled || !isp_.com().WhyLost(handle_).empty())
        break;
      continue;
    }
    if (TarvispIsp::GetData(reply.data(), held.data(), first, last, length) != 1) continue;
    for (std::uint32_t a = rec.address; a < rec.address + rec.length; ++a) {
      if (held[a - first] == image[a]) continue;
      fellBack_ = true;
      Result r = Result::Of(Outcome::kMismatch, Stage::kProgram);
      r.address = a;
      r.chipByte = held[a - first];
      r.expectedByte = image[a];
      return r;
    }
    return std::nullopt;
  }
  // Unread, so unproven: the rest goes in the short records every loader takes.
  fellBack_ = true;
  return std::nullopt;
}

Result Session::DumpWindow(FlashImage& image, std::uint32_t start, std::uint32_t bytes) {
  std::vector<unsigned char> reply(kDumpBuffer);
  const auto first = static_cast<unsigned short>(start);
  const auto last = static_cast<unsigned short>(start + bytes - 1);
  std::uint32_t length = 0;
  const bool shown =
      isp_.DisplayData(handle_, reply.data(), first, last, kDumpBuffer, &length) == 1;
  const bool decoded =
      TarvispIsp::GetData(reply.data(), image.data() + start, first, last, length) == 1;
  if (shown && decoded) return {};
  if (shown && way_ == Way::kFast && recordRetries_ > 0)
    return DumpWindowAgain(image, start, bytes, std::span(reply.data(), length));
  // A dump whose exchange went well but whose lines do not decode is a damaged line, not data.
  Result r = shown ? Result::Of(Outcome::kGarbled, Stage::kDump) : Failed(Stage::kDump);
  r.address = first;
  r.last = last;
  return r;
}

Result Session::DumpWindowAgain(FlashImage& image, std::uint32_t start, std::uint32_t bytes,
                                std::span<const std::uint8_t> reply) {
  const auto first = static_cast<std::uint16_t>(start);
  const auto last = static_cast<std::uint16_t>(start + bytes - 1);
  std::vector<bool> whole = SalvageDump(reply, first, last, std::span(image.data() + start, bytes));
  std::vector<unsigned char> again(kDumpBuffer);
  for (int round = 0; round < recordRetries_; ++round) {
    // One request for each run of lines that did not come whole.
    bool missing = false;
    for (std::size_t line = 0; line < whole.size();) {
      if (whole[line]) {
        ++line;
        continue;
      }
      std::size_t end = line;
      while (end < whole.size() && !whole[end]) ++end;
      missing = true;
      const auto from = static_cast<std::uint16_t>(start + line * chip::kDumpLineBytes);
      const auto to = static_cast<std::uint16_t>(start + end * chip::kDumpLineBytes - 1);
      std::uint32_t got = 0;
      if (isp_.DisplayData(handle_, again.data(), from, to, kDumpBuffer, &got) != 1) {
        Result r = Failed(Stage::kDump);
        r.address = from;
        r.last = to;
        return r;
      }
      const std::vector<bool> more = SalvageDump(
          std::span(again.data(), got), from, to,
          std::span(image.data() + start + line * chip::kDumpLineBytes, (end - line) * 16));
          for (std::size_t k = 0; k < more.size(); ++k) whole[line + k] = whole[line + k] || more[k];
      line = end;
    }
    if (!missing) break;
  }
  if (std::all_of(whole.begin(), whole.end(), [](bool w) { return w; })) return {};
  Result r = Result::Of(Outcome::kGarbled, Stage::kDump);
  r.address = first;
  r.last = last;
  return r;
}

bool Session::SettleLines(FlashImage& image, std::span<const std::uint8_t> other,
                          std::uint32_t start) {
  if (way_ != Way::kFast) return true;
  constexpr std::uint32_t kLine = chip::kDumpLineBytes;
  std::vector<unsigned char> reply(kDumpBuffer);
  bool settled = true;
  for (std::uint32_t at = 0; at + kLine <= other.size(); at += kLine) {
    const auto mine = [&] { return std::span(image.data() + start + at, kLine); };
    const std::span<const std::uint8_t> theirs = other.subspan(at, kLine);
    if (std::ranges::equal(mine(), theirs)) continue;
    // No checksum guards a dump line: a digit the line turned into another reads as data. A
    // reading stands once another agrees with it.
    bool agreed = false;
    for (int round = 0; round < recordRetries_ && !agreed; ++round) {
      std::array<std::uint8_t, kLine> fresh{};
      std::uint32_t got = 0;
      const auto first = static_cast<std::uint16_t>(start + at);
      const auto last = static_cast<std::uint16_t>(start + at + kLine - 1);
      if (isp_.DisplayData(handle_, reply.data(), first, last, kDumpBuffer, &got) != 1 ||
          TarvispIsp::GetData(reply.data(), fresh.data(), first, last, got) != 1)
        continue;
      agreed = std::ranges::equal(fresh, mine()) || std::ranges::equal(fresh, theirs);
      std::ranges::copy(fresh, mine().begin());
    }
    settled = settled && agreed;
  }
  return settled;
}

Result Session::DumpWindowTwice(FlashImage& image, std::uint32_t start, std::uint32_t bytes) {
  if (Result r = DumpWindow(image, start, bytes); !r.ok()) return r;
  if (way_ != Way::kFast || recordRetries_ == 0) return {};
  std::array<std::uint8_t, kWindowBytes> first{};
  std::copy_n(image.begin() + start, bytes, first.begin());
  if (Result r = DumpWindow(image, start, bytes); !r.ok()) return r;
  if (SettleLines(image, std::span(first).first(bytes), start)) return {};
  // Readings that never agreed are no contents of the chip.
  Result r = Result::Of(Outcome::kGarbled, Stage::kDump);
  r.address = start;
  r.last = start + bytes - 1;
  return r;
}

Result Session::Read(FlashImage& image, const ProgressFn& progress, int* windowsWithData) {
  int withData = 0;
  Result failed;
  const auto stop = [&](Result r) {
    if (windowsWithData != nullptr) *windowsWithData = withData;
    return r;
  };
  for (std::uint32_t w = 0; w < static_cast<std::uint32_t>(kWindows); ++w) {
    const std::uint32_t start = w * kWindowBytes;
    if (way_ == Way::kDescribed) {
      // Every window is dumped, as described, even after one failed; the first failure counts.
      Result r = DumpWindow(image, start);
      if (!r.ok() && failed.ok()) failed = r;
      ++withData;
    } else {
      const auto first = static_cast<unsigned short>(start);
      const auto last = static_cast<unsigned short>(start + kWindowBytes - 1);
      // A blank window costs one short record instead of a 2.5 KB dump; a window whose check did
      // not answer exactly "blank" is read.
      if (isp_.BlankCheckRange(handle_, first, last) == 1) {
        std::fill_n(image.begin() + start, kWindowBytes, chip::kErasedByte);
      } else if (!WorthADump(isp_.LastResult().outcome)) {
        Result r = Failed(Stage::kBlankRange);
        r.address = first;
        r.last = last;
        return stop(r);
      } else {
        ++withData;
        // What is read is all the caller gets: it stands only once two readings agree.
        if (Result r = DumpWindowTwice(image, start); !r.ok()) return stop(r);
      }
    }
    Tell(progress, Windows(w + 1, 1));
  }
  return stop(failed);
}

Result Session::ReadRange(FlashImage& image, AddressRange range, const ProgressFn& progress) {
  constexpr std::uint32_t kLine = chip::kDumpLineBytes;
  const std::uint32_t from = range.first / kLine * kLine;
  const std::uint32_t to = std::uint32_t{range.last} / kLine * kLine + kLine;
  for (std::uint32_t start = from; start < to; start += kWindowBytes) {
    const std::uint32_t bytes = std::min(kWindowBytes, to - start);
    const auto first = static_cast<unsigned short>(start);
    const auto last = static_cast<unsigned short>(start + bytes - 1);
    // Beyond a few lines a blank check costs less than the dump it may spare; a check that did
    // not answer exactly "blank" is read.
    const bool checked = way_ == Way::kFast && bytes > kBlankCheckAbove;
    if (checked && isp_.BlankCheckRange(handle_, first, last) == 1) {
      std::fill_n(image.begin() + start, bytes, chip::kErasedByte);
    } else if (checked && !WorthADump(isp_.LastResult().outcome)) {
      Result r = Failed(Stage::kBlankRange);
      r.address = first;
      r.last = last;
      return r;
    } else if (Result r = DumpWindowTwice(image, start, bytes); !r.ok()) {
      return r;
    }
    Tell(progress, {.kind = Progress::Kind::kBytesRead,
                    .done = start + bytes - from,
                    .total = to - from,
                    .step = bytes});
  }
  return {};
}

Result Session::Verify(const FlashImage& reference, FlashImage& chipImage,
                       const ProgressFn& progress, int* windowsDumped) {
  VerifyScope whole;
  whole.compare.set();
  return Verify(reference, whole, chipImage, progress, windowsDumped);
}

Result Session::Verify(const FlashImage& reference, const VerifyScope& scope,
                       FlashImage& chipImage, const ProgressFn& progress, int* windowsDumped) {
  const std::bitset<kFlashSize>& compared = scope.compare;
  MismatchReport* report = scope.report;
  // The chip's bytes of [from, to) against the reference where compared: the first difference,
  // or with a report every one counted and the compare going on.
  auto compare = [&](std::uint32_t from, std::uint32_t to) -> Result {
    // Where nothing is compared the chip's own byte is expected, so that a line differing only
    // there is not read again.
    std::vector<std::uint8_t> expected(reference.begin() + from, reference.begin() + to);
    for (std::uint32_t a = from; a < to; ++a)
      if (!compared.test(a)) expected[a - from] = chipImage[a];
    SettleLines(chipImage, expected, from);
    for (std::uint32_t a = from; a < to; ++a) {
      if (!compared.test(a) || chipImage[a] == reference[a]) continue;
      if (report != nullptr) {
        report->Add(a, chipImage[a], reference[a]);
        continue;
      }
      Result r = Result::Of(Outcome::kMismatch, Stage::kNone);
      r.address = a;
      r.chipByte = chipImage[a];
      r.expectedByte = reference[a];
      return r;
    }
    return {};
  };
  // With a report, the lowest difference it holds once everything compared is read.
  auto finish = [&](Result r) {
    if (!r.ok() || report == nullptr || !report->any()) return r;
    const Mismatch& m = report->first.front();
    r = Result::Of(Outcome::kMismatch, Stage::kNone);
    r.address = m.address;
    r.chipByte = m.chip;
    r.expectedByte = m.file;
    return r;
  };
  if (way_ == Way::kDescribed) {
    // The whole flash, then all of it compared; a read that failed proves nothing.
    if (Result r = Read(chipImage, progress, windowsDumped); !r.ok()) return r;
    return finish(compare(0, chip::kFlashSize));
  }

  // Windows where a compared byte is other than FF are dumped and compared, from the first line
  // that holds a compared byte to the last; where every compared byte must read FF the chip's
  // blank check tests them, for a whole run of such windows at once. A window holding no
  // compared byte is not read at all.
  struct Window {
    bool touched = false;
    bool holdsData = false;
    std::uint32_t low = 0;   // the lowest and highest compared address
    std::uint32_t high = 0;
  };
  const std::uint32_t windows = kWindows;
  std::vector<Window> plan(windows);
  for (std::uint32_t w = 0; w < windows; ++w) {
    Window& p = plan[w];
    for (std::uint32_t a = w * kWindowBytes; a < (w + 1) * kWindowBytes; ++a) {
      if (!compared.test(a)) continue;
      if (!p.touched) p.low = a;
      p.touched = true;
      p.high = a;
      p.holdsData = p.holdsData || reference[a] != chip::kErasedByte;
    }
  }
  int dumped = 0;
  for (const Window& p : plan) dumped += p.holdsData ? 1 : 0;
  const auto count = [&] {
    if (windowsDumped != nullptr) *windowsDumped = dumped;
  };
  auto dumpAndCompare = [&](std::uint32_t window) -> Result {
    constexpr std::uint32_t kLine = chip::kDumpLineBytes;
    const std::uint32_t start = plan[window].low / kLine * kLine;
    const std::uint32_t end = plan[window].high / kLine * kLine + kLine;
    if (Result r = DumpWindow(chipImage, start, end - start); !r.ok()) return r;
    return compare(start, end);
  };
  // A run of windows whose compared bytes must all read FF.
  std::function<Result(std::uint32_t, std::uint32_t)> checkRun = [&](std::uint32_t w,
                                                                     std::uint32_t end) -> Result {
    const auto first = static_cast<unsigned short>(plan[w].low);
    const auto last = static_cast<unsigned short>(plan[end - 1].high);
    bool blank = isp_.BlankCheckRange(handle_, first, last) == 1;
    // Its echo came and then nothing: the line took the CR that closes the request, and the
    // loader still waits for it. Asking once more costs less than dumping the whole run.
    if (!blank && recordRetries_ > 0 && end - w > 1 &&
        isp_.LastResult().outcome == IspOutcome::kCutShort && isp_.LastResult().echoOnly &&
        isp_.com().WhyLost(handle_).empty())
      blank = isp_.BlankCheckRange(handle_, first, last) == 1;
    if (blank) {
      std::fill(chipImage.begin() + first, chipImage.begin() + last + 1, chip::kErasedByte);
      return {};
    }
    const IspResult named = isp_.LastResult();
    if (!WorthADump(named.outcome)) {
      Result r = Failed(Stage::kBlankRange);
      r.address = first;
      r.last = last;
      return r;
    }
    // Not exactly "blank": the window of the address the chip named goes first, so that a real
    // difference is found at once. Counting every difference, a window that held one shows the
    // digits were an address, and the windows each side are checked anew; otherwise (the
    // digits of "not blank" are not always an address) every window of the run is read.
    std::optional<std::uint32_t> at;
    if (named.outcome == IspOutcome::kNotBlank && named.firstNotBlank >= first &&
        named.firstNotBlank <= last)
      at = named.firstNotBlank / kWindowBytes;
    if (at) {
      const std::size_t before = report != nullptr ? report->count : 0;
      ++dumped;
      if (Result r = dumpAndCompare(*at); !r.ok()) return r;
      if (report != nullptr && report->count > before) {
        if (*at > w)
          if (Result r = checkRun(w, *at); !r.ok()) return r;
        return *at + 1 < end ? checkRun(*at + 1, end) : Result{};
      }
    }
    for (std::uint32_t k = w; k < end; ++k) {
      if (at && k == *at) continue;
      ++dumped;
      if (Result r = dumpAndCompare(k); !r.ok()) return r;
    }
    return {};
  };
  for (std::uint32_t w = 0; w < windows;) {
    std::uint32_t end = w + 1;
    if (!plan[w].touched) {
      while (end < windows && !plan[end].touched) ++end;
    } else if (plan[w].holdsData) {
      if (Result r = dumpAndCompare(w); !r.ok()) return count(), r;
    } else {
      while (end < windows && plan[end].touched && !plan[end].holdsData) ++end;
      if (Result r = checkRun(w, end); !r.ok()) return count(), r;
    }
    Tell(progress, Windows(end, end - w));
    w = end;
  }
  count();
  return finish({});
}

Result Session::ReadVectorAndStatus(unsigned char vector[2], unsigned char status[2]) {
  if (isp_.ReadBootVector(handle_, vector) != 1) return Failed(Stage::kReadVector);
  if (isp_.ReadStatusByte(handle_, status) != 1) return Failed(Stage::kReadStatus);
  return {};
}

Result Session::MeasureRoundTrip(RoundTrip& out, int count) {
  out = {};
  std::vector<Micros> trips;
  Micros line = 0;
  for (int i = 0; i < count; ++i) {
    unsigned char vector[2];
    if (isp_.ReadBootVector(handle_, vector) != 1) return Failed(Stage::kReadVector);
    const IspTiming& t = isp_.LastTiming();
    // The last character cannot have left before the whole record's time on the wire, whenever
    // the write returned.
    const Micros oneChar = CharacterMicros(baud_);
    const Micros lastSent = std::max(t.written, t.began + oneChar * Micros{t.sentChars});
    trips.push_back(std::max<Micros>(t.answered - lastSent, 0));
    line = oneChar * (1 + Micros{t.answerChars});
  }
  if (trips.empty()) return {};
  std::sort(trips.begin(), trips.end());
  out = {.median = trips[trips.size() / 2], .line = line, .samples = count};
  return {};
}

Result Session::StatusByte00() {
  if (isp_.EraseBootVector(handle_) != 1) return Failed(Stage::kEraseVector);
  if (isp_.ProgramVector(handle_) != 1) return Failed(Stage::kProgramVector);
  if (isp_.ProgramStatus(handle_, 0x00) != 1) return Failed(Stage::kProgramStatus);
  return {};
}

Result Session::WriteSecurity(std::span<const int> bits) {
  for (const int bit : bits) {
    const int ok = bit == 1   ? isp_.LockBit1(handle_)
                   : bit == 2 ? isp_.LockBit2(handle_)
                              : isp_.LockBit3(handle_);
    if (ok != 1) {
      Result r = Failed(Stage::kWriteSecurity);
      r.bit = bit;
      return r;
    }
  }
  return {};
}

Result Session::ReadSecurity(std::uint8_t& bits) {
  unsigned char lock = 0;
  if (isp_.ReadSecurityBits(handle_, &lock) != 1) return Failed(Stage::kReadSecurity);
  bits = lock;
  return {};
}

Result Session::Run() {
  if (!IsOpen()) return CannotOpen(Stage::kRun);
  connected_ = false;
  if (leftAlone_) return Result::Of(Outcome::kLeftAlone, Stage::kRun);
  if (outside_) {
    Result r = Result::Of(Outcome::kResetFailed, Stage::kRun);
    r.detail = outside_(ResetInto::kProgram);
    return r.detail.empty() ? Result{} : r;
  }
  // Nothing answers a run, so a line whose modem lines cannot be set would reset nothing and
  // still look done. The described way keeps its steps all the same.
  const bool resets = HasModemLines();
  WaitPolicy policy = isp_.waitPolicy();
  policy.modemStepMs = pinnedStepMs_.value_or(kDescribedStepMs);
  const TarvispIsp::WaitScope scope(isp_, policy);
  if (resets || way_ == Way::kDescribed) isp_.RunMode(handle_);
  return resets ? Result{} : Result::Of(Outcome::kNoReset, Stage::kRun);
}

}  // namespace tarvisp::ops
