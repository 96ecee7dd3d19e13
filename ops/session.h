// SPDX-License-Identifier: GPL-3.0-or-later
// The chip operations that the window, tarvisp-cli and the benchmark run, on one port session.
//
//   TarvispIsp isp(clock);
//   ops::Session session(isp, ops::Way::kFast);
//   session.OpenDevice("/dev/ttyUSB0");             // or OpenPort(2) through the port table
//   ops::Result r = session.Connect(18);            // reset, sync, crystal
//   if (r.ok()) r = session.Program(firmware, progress);
//   // r.outcome says what happened; each front end words it from its row (ops/operations.h).
//
// The connect of the fast way resets the target with short modem-line steps first and falls back
// to the described 800 ms steps when the boot loader does not answer; a step length given to the
// constructor pins that one instead. On a line without modem lines (a pseudo-terminal, socket://)
// it resets nothing and goes straight to the sync. Before the sync it lets the line fall quiet,
// so that what an interrupted operation left on it is not taken for the answer. Attempts after
// the first wait a little longer each. The described way resets exactly as described, once.
//
// The session owns the port it opened and closes it when it ends. The driver it works through is
// borrowed: the window keeps its own, as described, and sets nothing on it but the wait policy of
// the session's way.
//
// Two ways. kDescribed is the window's as described: the driver's fixed pauses, Read and Verify
// dump all 64 windows of 1 KB, Program sends every record. kFast waits on the chip's replies, does
// not send data records of only FF (programming FF changes no cell), and Read and Verify
// blank-check windows first and dump only those that hold data or that the reference expects to
// hold data; a Verify over some addresses alone reads nothing else. For one command the chip
// receives the same characters either way.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/cable.h"
#include "device/com32.h"
#include "device/line.h"
#include "device/tarvisp_isp.h"
#include "firmware/address_text.h"
#include "firmware/hex.h"
#include "ops/loaded_firmware.h"
#include "ops/mismatch.h"
#include "ops/operations.h"
#include "ops/record_cut.h"

namespace tarvisp::ops {

enum class Way { kDescribed, kFast };

// How often the fast way sends a spoiled record again (tarvisp-cli's --record-retries).
inline constexpr int kDefaultRecordRetries = 3;
inline constexpr int kMaxRecordRetries = 10;

// The window reads and verifies the flash in windows of 1 KB.
inline constexpr std::uint32_t kWindowBytes = 1024;
inline constexpr int kWindows = static_cast<int>(chip::kFlashSize / kWindowBytes);
// A range read blank-checks a request of more bytes than this before it dumps it.
inline constexpr std::uint32_t kBlankCheckAbove = 64;
// The reply buffer of one window's dump: the echo and 64 lines of 39 characters fit.
inline constexpr std::uint32_t kDumpBuffer = 4096;
// The fast way's pause between the sync's echo and the oscillator record: some of the family's
// loaders need up to 20 ms after their echo of 'U' before they listen again. A record sent into
// that time would be lost, and one sent again could come back twice behind a slow adapter.
inline constexpr std::uint32_t kListenAfterSyncMs = 20;
// The pause after the oscillator record's answer before the first command.
inline constexpr std::uint32_t kAfterConnectMs = 25;
// The described modem-line step of the connect's reset and of run.
inline constexpr std::uint32_t kDescribedStepMs = 800;
// The fast way's first reset: RESET held 100 ms and released with the boot select still high for
// 50 ms covers the RC reset circuits of the usual boards (time constants of tens of ms), and the
// whole connect takes about 0.2 s. A board it does not reset costs the fallback 0.15 s and the
// brief sync wait.
inline constexpr std::uint32_t kShortStepMs = 50;
// Before the fast way's sync the line must be quiet this long (and two characters more): longer
// than a USB adapter's latency timer holds bytes back (16 ms by default on FTDI chips). What comes
// meanwhile (the rest of a dump whose reader was cut off) is thrown away, for at most
// kQuietBoundMs in all, so that a program that keeps printing cannot hold the connect.
inline constexpr std::uint32_t kQuietMs = 30;
inline constexpr std::uint32_t kQuietBoundMs = 300;
// The pause before the second attempt of a connect; it doubles for each further one, up to
// kRetryPauseMaxMs, so that a refused server or a board being plugged in gets time.
inline constexpr std::uint32_t kRetryPauseMs = 250;
inline constexpr std::uint32_t kRetryPauseMaxMs = 2000;
// How long a connect that still holds may take to answer a one-byte read before the next command
// connects afresh (a network port adds its allowance): far above a live loader's few ms.
inline constexpr std::uint32_t kStillAnswersMs = 300;

// One reset of a connect and the length of each of its modem-line steps. The sync after the short
// steps listens only briefly: a board they did not reset stays silent, and the fallback should not
// wait a whole silence bound for it.
struct ResetTry {
  // kNone: a line without modem lines, on which no reset reaches the board (stepMs 0).
  // kOutside: the reset made outside this program (SetOutsideReset); kLeftAlone: none, the board
  // is put into its loader by hand (LeaveResetAlone). Neither moves a modem line (stepMs 0).
  enum class Kind { kShort, kDescribed, kPinned, kNone, kOutside, kLeftAlone };
  Kind kind = Kind::kDescribed;
  std::uint32_t stepMs = kDescribedStepMs;
};

// The reset leaves the boot-select line low: RunMode's reset, after which only a loader that
// starts on every reset (status byte not 00) answers. The probe tells the lines apart with it.
enum class BootSelect { kRaised, kLow };

// What an outside reset is asked for: the boot loader (a connect) or the program (run).
enum class ResetInto { kBootLoader, kProgram };
// Resets the board by other means than the modem lines (a relay, a GPIO, a hub port switched off
// and on): "" once done, else what went wrong in words, naming what was run.
using OutsideReset = std::function<std::string(ResetInto into)>;

// Progress as an operation goes: a block begins and ends (erase, blank check), a record was sent
// or passed over (program: `done` and `total` in data bytes, `step` this record's), windows were
// read (read and verify: `done` and `total` in windows of 1 KB, `step` the windows just covered).
//
// kShorterRecords, once a program: the loader answered X to every try of a record of `step` data
// bytes at `address`; it and every record after it go as records of kFallbackRecordBytes.
// ShorterRecordsWords says so.
struct Progress {
  // kBytesRead: a range read, `done` and `total` in bytes of its lines.
  enum class Kind { kBlockBegins, kBlockEnds, kRecord, kWindowsRead, kShorterRecords, kBytesRead };
  Kind kind = Kind::kRecord;
  int block = -1;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t step = 0;
  std::uint32_t address = 0;
};
using ProgressFn = std::function<void(const Progress&)>;
// The words of a kShorterRecords event, for every front end.
std::string ShorterRecordsWords(const Progress& event);

// What a connect tells its caller as it goes (tarvisp-cli's notes and --trace).
struct ConnectNote {
  enum class Kind {
    kAttempt,       // an attempt begins: `attempt` of `attempts`, after `pausedMs`
    kNoModemLines,  // the line has none: no reset reaches the board (told once a session)
    kReset,         // a reset of `reset` begins, on a port just opened
    kAnswered,      // the boot loader answered the sync and the crystal after `reset`
    kNoAnswer,      // it did not: `result` says how
  };
  Kind kind = Kind::kAttempt;
  int attempt = 1;
  int attempts = 1;
  std::uint32_t pausedMs = 0;
  ResetTry reset;
  Result result;
  // kAnswered, kNoAnswer: the characters thrown away before the sync, and whether the line fell
  // quiet (false: it kept talking for kQuietBoundMs and the sync went out regardless).
  std::size_t discarded = 0;
  bool quiet = true;
};
using ConnectNoteFn = std::function<void(const ConnectNote&)>;

// How long a record's answer takes to come back, against what the line itself needs for it.
struct RoundTrip {
  Micros median = 0;  // from a record's last character sent to its answer's last one received
  Micros line = 0;    // the characters in that time: the last one's echo and the answer
  int samples = 0;
  // What the median spends beyond the line: a USB adapter's latency timer, a network.
  Micros Excess() const { return median > line ? median - line : 0; }
};

// What a verify compares, and where its differences go.
struct VerifyScope {
  // The addresses compared: a file's own bytes (Firmware::sets), all of them for the whole-flash
  // check (an address the file does not set must read FF), either within a range.
  std::bitset<kFlashSize> compare;
  // Set: every difference is counted here and the compare goes on past the first; the result
  // then names the lowest.
  MismatchReport* report = nullptr;
};

class Session {
 public:
  // `pinnedStepMs`: every modem-line step of the connect and of run; without it the fast way's
  // connect searches, and run takes the described steps.
  Session(TarvispIsp& isp, Way way, std::optional<std::uint32_t> pinnedStepMs = std::nullopt);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opening closes whatever was open. False when the port did not open (CannotOpen says why).
  // COM1..4 through the port table.
  bool OpenPort(int port, unsigned baud = 19200, const CableWiring& wiring = {});
  bool OpenDevice(const std::string& device, unsigned baud = 19200, const CableWiring& wiring = {});
  // Closes and opens again what was opened last.
  bool Reopen();
  void Close();
  bool IsOpen() const { return handle_ != 0 && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  // The rate the port was opened at.
  unsigned baud() const { return baud_; }
  // kCannotOpen at `stage`, with why the last open failed.
  Result CannotOpen(Stage stage) const;

  Way way() const { return way_; }
  void SetWay(Way way);
  // The length of every modem-line step of the fast way's connect and of run; nothing: the
  // connect searches and run takes the described steps. The described way's connect keeps its
  // own steps whatever is pinned.
  void SetPinnedStepMs(std::optional<std::uint32_t> stepMs);
  std::optional<std::uint32_t> pinnedStepMs() const { return pinnedStepMs_; }
  // The fast way: how often a record whose reply the line spoiled is sent again, and a damaged
  // dump line or a differing one read again (0 to kMaxRecordRetries). The described way sends once.
  void SetRecordRetries(int retries);
  int recordRetries() const { return recordRetries_; }
  // The fast way's data records: the image re-cut into page-aligned records of this many data
  // bytes (kMinRecordBytes to kMaxRecordBytes; kDefaultRecordBytes unless set), or, with nothing,
  // the file's own records split at the pages. A loader that answers X to every try of a longer
  // record gets kFallbackRecordBytes from that record on, for the rest of the session. The
  // described way sends the file's records as they are.
  void SetRecordBytes(std::optional<std::size_t> bytes);
  std::optional<std::size_t> recordBytes() const { return recordBytes_; }
  // True once a loader of this session has refused the longer records.
  bool FellBack() const { return fellBack_; }
  // For a Program no verify follows: the first re-cut record of each length above
  // kFallbackRecordBytes is read back. Flash that does not hold it ends the Program as a
  // kMismatch at its address, and the session goes on in kFallbackRecordBytes; flash that cannot
  // be read back (a security bit) gets kFallbackRecordBytes for the rest.
  void SetReadBackLongerRecords(bool on) { readBackLonger_ = on; }
  TarvispIsp& isp() { return isp_; }

  // Resets the target into its boot loader, syncs the baud rate and sends the crystal (whole MHz,
  // chip::kMinCrystalMHz..kMaxCrystalMHz). Each of `attempts` runs the resets of Resets() in
  // order until the loader answers; every reset but an attempt's first on an open port starts on
  // a port opened again, as after a failed attempt.
  Result Connect(int mhz, int attempts = 1);
  // The resets a connect tries, in order: the described ones in the described way; no reset in
  // the fast way on a port a connect found without modem lines; the pinned steps; else the short
  // steps and the described ones, the last that reached the board first.
  std::vector<ResetTry> Resets() const;
  // The step length that last reached the board in a search, if one did.
  std::optional<std::uint32_t> FoundStepMs() const { return found_; }
  // Told of every attempt and reset of Connect; empty: nothing is told.
  void SetConnectNotes(ConnectNoteFn notes) { notes_ = std::move(notes); }
  // One reset, the sync and the crystal on the port as it is (the probe opens it first). In the
  // described way the driver's own steps and waits are kept.
  Result TryReset(int mhz, const ResetTry& reset, BootSelect bootSelect = BootSelect::kRaised);
  // False on a line whose modem lines the open could not set (a pseudo-terminal, socket://), where
  // no reset reaches the board.
  bool HasModemLines() const;
  // The pause before attempt `attempt` (1 for the first, which has none) of a connect.
  static std::uint32_t RetryPauseMs(int attempt);

  // Blocks 0..4 in the order given; stops at the first that fails.
  Result EraseBlocks(std::span<const int> blocks, const ProgressFn& progress = {});
  Result FullChipErase();
  // Stops at the first block that is not blank (kNotBlank with the block and, where the chip
  // named it, the address) or whose check failed.
  Result BlankCheck(std::span<const int> blocks, const ProgressFn& progress = {});
  // Sends the firmware's records; nothing when it was refused.
  Result Program(const Firmware& firmware, const ProgressFn& progress = {});
  // The whole flash into `image`. In the fast way windows the chip reports blank become FF;
  // `windowsWithData` counts the windows dumped.
  Result Read(FlashImage& image, const ProgressFn& progress = {}, int* windowsWithData = nullptr);
  // The whole 16-byte lines holding `range` into image (its other bytes untouched), in requests
  // of at most a window's worth. In the fast way a request of more than kBlankCheckAbove bytes
  // is blank-checked first, and what is dumped stands once two readings agree.
  Result ReadRange(FlashImage& image, AddressRange range, const ProgressFn& progress = {});
  // Compares all 64 KB of the chip with `reference`; `chipImage` receives what was read (in the
  // fast way, FF where a blank check proved it). `windowsDumped` counts the windows dumped.
  Result Verify(const FlashImage& reference, FlashImage& chipImage, const ProgressFn& progress = {},
                int* windowsDumped = nullptr);
  // The same over the addresses scope.compare names alone: in the fast way a window holding none
  // of them is not read at all, and a dump covers only the lines that hold them. The described
  // way reads the whole flash as ever and compares those addresses.
  Result Verify(const FlashImage& reference, const VerifyScope& scope, FlashImage& chipImage,
                const ProgressFn& progress = {}, int* windowsDumped = nullptr);
  // The two characters of each, as the chip sent them.
  Result ReadVectorAndStatus(unsigned char vector[2], unsigned char status[2]);
  // Boot vector FC, status byte 00.
  Result StatusByte00();
  // Security bits 1..3, in the order given.
  Result WriteSecurity(std::span<const int> bits);
  Result ReadSecurity(std::uint8_t& bits);
  // Resets the target into its program through the open port, without connecting. On a line
  // without modem lines (a pseudo-terminal, socket://) no reset reaches the board: kNoReset.
  Result Run();
  // On a connected loader: reads the boot vector `count` times and measures each round trip.
  Result MeasureRoundTrip(RoundTrip& out, int count = 9);

  // The connect and run reset through `reset` instead of the modem lines, which then stay as the
  // port's open leaves them: RESET released, boot select low.
  void SetOutsideReset(OutsideReset reset);
  // Neither the connect nor run resets: the modem lines stay as after the port's open, RESET
  // released, and run fails (Outcome::kLeftAlone).
  void LeaveResetAlone();
  // True from a connect that answered until the port is opened again, closed or run resets the
  // board: the commands after it may go on over that connect.
  bool Connected() const { return connected_ && IsOpen(); }
  // On a connect that still holds: reads the status byte as one short record, with a brief bound
  // (a loader that has stopped answering costs little before a fresh connect). False, and no
  // longer Connected, when it does not answer; `status` is the byte when it does, nothing when
  // the loader refused to read it (an answer all the same).
  bool StillAnswers(std::optional<std::uint8_t>& status);

 private:
  Result Failed(Stage stage, Outcome whenFailed = Outcome::kDone) const;
  void Notify(const ConnectNote& note) const;
  // How long the sync of a short try listens: the 'U' and its echo, and some slack.
  std::uint32_t BriefSyncMs() const;
  // The waits of one reset and its sync: the fast way's step length and, after short steps, a
  // brief listen for the echo; the described way's as they are.
  WaitPolicy ResetPolicy(const ResetTry& reset) const;
  // The reset and the sync of TryReset, under ResetPolicy; true when the loader echoed 'U'.
  bool ResetAndSync(const ResetTry& reset, BootSelect bootSelect);
  // The fast way, on a port just opened: whether it has modem lines; told once a session when not.
  void LearnModemLines();
  // Whether the port's open holds RESET, as the modem-line resets expect.
  bool HoldsResetOnOpen() const { return !outside_ && !leftAlone_; }
  // Opens through Com32 with the lines as the reset in use needs them.
  HANDLE OpenLines(const std::function<HANDLE()>& open);
  // A dump of image[start .. start + bytes), whole 16-byte lines, at most a window's worth.
  Result DumpWindow(FlashImage& image, std::uint32_t start, std::uint32_t bytes = kWindowBytes);
  Result EachBlock(std::span<const int> blocks, const ProgressFn& progress, Stage stage,
                   int (TarvispIsp::*command)(HANDLE, int));

  // The fast way: a window's dump, with the lines the line spoiled read again.
  Result DumpWindowAgain(FlashImage& image, std::uint32_t start, std::uint32_t bytes,
                         std::span<const std::uint8_t> reply);
  // The fast way: the lines of image[start ..] that differ from `other` (a reading of the same
  // lines, or the file they must hold) read again until two readings agree or one matches
  // `other`; the image keeps the last reading. False when a line never settled.
  bool SettleLines(FlashImage& image, std::span<const std::uint8_t> other, std::uint32_t start);
  // The fast way's Read: a window dumped twice, its differing lines settled.
  Result DumpWindowTwice(FlashImage& image, std::uint32_t start,
                         std::uint32_t bytes = kWindowBytes);
  // Sends one record's text as the driver takes it.
  bool SendRecord(std::string_view text);
  // The fast way's Program with the file's own records, split at pages; and with records re-cut.
  Result ProgramFileRecords(const Firmware& firmware, const ProgressFn& progress);
  Result ProgramCut(const Firmware& firmware, const ProgressFn& progress);
  // Reads back what `rec` programmed: nothing when it holds the image's bytes (or could not be
  // read, which falls back to the short records); the first mismatch otherwise.
  std::optional<Result> ReadBackRecord(const FlashImage& image, const CutRecord& rec);

  TarvispIsp& isp_;
  Way way_;
  int recordRetries_ = kDefaultRecordRetries;
  std::optional<std::size_t> recordBytes_ = kDefaultRecordBytes;
  bool fellBack_ = false;
  bool readBackLonger_ = false;
  std::optional<std::uint32_t> pinnedStepMs_;
  std::optional<std::uint32_t> found_;
  std::optional<bool> modemLines_;  // of the port open now, once a connect has asked
  bool toldNoModemLines_ = false;
  std::size_t discarded_ = 0;  // by the last TryReset before its sync
  bool quiet_ = true;
  ConnectNoteFn notes_;
  OutsideReset outside_;
  bool leftAlone_ = false;
  std::string resetFailure_;  // of the last outside reset, "" when it was done
  bool connected_ = false;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  // What to open again.
  int port_ = 0;
  std::string device_;
  unsigned baud_ = 19200;
  CableWiring wiring_;
};

// A crystal in megahertz truncated toward zero, as the oscillator record and the settings file
// take it; held within int's range (NaN gives 0).
int TruncatedMHz(double mhz);
// The crystal's whole megahertz as the oscillator record carries it, or nothing when that is
// outside chip::kMinCrystalMHz..kMaxCrystalMHz (NaN too). The one check of a crystal: the
// window's data exchange, tarvisp-cli's --xtal and Connect all ask it.
std::optional<int> WholeMHz(double mhz);

}  // namespace tarvisp::ops
