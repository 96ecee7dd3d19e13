// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated Tarvisp: flash, security bits, status byte, boot vector, the boot loader, the
// cable (DTR drives RESET, RTS selects the boot loader) and the timing of the line.
//
// The model is a discrete-event simulation on whatever time line its driver uses. The host end
// (SimLine in-process, the pty server of tarvisp-sim) tells it when each character it sends has
// finished arriving and when a modem line changes; the chip schedules its echo and answers as
// characters that arrive back at given times, and AdvanceTo(t) runs every event up to t.
//
//   Chip chip;
//   chip.Attach(now);                 // port opened: DTR and RTS raised, chip held in reset
//   chip.ConfigureHost(19200);
//   chip.SetDtr(false, now);          // RESET released: boot loader or user program
//   chip.Receive('U', now + 521);     // the 'U' has fully arrived 521 us later
//   chip.AdvanceTo(now + 1042);       // its echo has arrived back by then
//   chip.TakeDelivered(buf);
//
// Times passed in never go backwards. Not thread-safe: one host end drives one chip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "sim/program_runner.h"

namespace tarvisp::sim {

inline constexpr std::size_t kChipFlashSize = chip::kFlashSize;

// What the chip's documents leave open, as settings, with the model's defaults.
struct ChipSettings {
  // Erase times: flash erases are slow, whole sectors at a time. A block (8 or 16 KB) takes
  // 400 ms, the whole array 800 ms (erased in parallel, not block by block), the small sector
  // holding boot vector and status byte 200 ms.
  Micros blockEraseUs = 400'000;
  Micros fullEraseUs = 800'000;
  Micros vectorEraseUs = 200'000;
  // Byte programming, also of a security bit, the status byte or the boot vector.
  Micros programByteUs = 20;
  // The blank check reads flash about this fast and stops at the first byte that is not FF.
  Micros blankCheckByteUs = 6;
  // The shape of the answers, which the loader's documents leave open; the host takes each one.
  // The line end of every answer but the dump lines ("." CR LF, a one-byte answer, the blank
  // check's address): CR LF, LF or CR.
  std::string replyEnd = "\r\n";
  // What stands between the echo of a display request and its first dump line: nothing, CR, LF
  // or CR LF.
  std::string dumpLead;
  // How each dump line ends: CR LF, LF, LF CR or CR.
  std::string dumpLineEnd = "\r\n";
  // How many reply ends follow an "X", a forced one (ChipFaults::answerWith) too; the
  // second-source data sheets print two. Below 1 counts as 1.
  int checksumErrorLineEnds = 1;
  // More line-end characters after every answer (after its reply end) and every dump (after its
  // last line's end), as some loaders send a blank line. Not after a silent refusal.
  std::string extraAfterAnswer;
  // The answer to a write that a security bit forbids, 'R' or 'P', then the reply end. What the
  // bits forbid is the model's one rule, Chip::Refusal in sim/boot_loader.cpp.
  char writeRefusal = chip::kReplySecurityRefused;
  // The answer to a dump that security bit 2 forbids: 'R', 'L', or '\0' for none at all (the
  // request is echoed and the loader waits for the next record).
  char readRefusal = chip::kReplySecurityRefused;
  // The CR that closes a display or blank-check request is echoed too.
  bool echoRequestCr = false;
  // A blank check of a range that is not blank answers this code (four hex digits, in the case
  // lowerCaseHex gives) instead of the first address that is not FF.
  std::optional<std::uint16_t> notBlankCode;
  // After echoing the sync 'U' the loader is deaf this long: characters that arrive before its
  // echo has left it and this time has passed are lost, neither echoed nor taken.
  Micros deafAfterSyncUs = 0;
  // Flash programmed through a 128-byte page buffer: a data record's bytes land in the page of
  // its first address, wrapping at the page's end (a + i goes to (a & ~7F) + ((a + i) & 7F)).
  bool pageBuffer = false;
  // Hex digits of the dump lines, one-byte answers and the blank check's address in lower case.
  bool lowerCaseHex = false;
  // The longest data part of a record the loader's buffer takes; longer records are read to
  // their end and answered "X". 120 bytes: the longest record the host sends (252 characters).
  std::size_t maxRecordData = 120;
  // A record longer than maxRecordData is not refused: its bytes past the buffer wrap over the
  // buffer's start, the loader programs what the buffer holds and answers "." (a loader that
  // programs wrongly without a word; only a verify shows it).
  bool overlongWraps = false;
  // The board's crystal: the loader divides it to make the rate it measured from the 'U'
  // (rate = f / (32 x N), chip/uart_rate.h), and characters between host and chip cross only
  // while the two rates stay within 3 %; beyond that each side reads the other's as garbage.
  double crystalHz = 18e6;
  // The highest rate the loader syncs to; a 'U' sent faster is not recognised.
  unsigned maxBaud = 115200;
  // Answers to the identification reads (type 05, function 00); the documents give no values,
  // these are placeholders the host never judges.
  std::uint8_t manufacturerId = 0x54;
  std::uint8_t deviceId1 = 0xD6;
  std::uint8_t deviceId2 = 0x01;
  // A 'U' between records syncs again, echoed as after a reset. For a host end without modem
  // lines (a pseudo-terminal), which cannot reset the chip otherwise.
  bool resyncOnU = false;
  // Characters take 10 bit times each way. Off: they arrive at once (chip times still apply).
  bool paced = true;
  // What the host end's receive queue holds (a tty's buffer); more is lost.
  std::size_t hostQueue = 4096;
  // The board's reset circuit: RESET (DTR high) takes effect only once it has been held this
  // long; a shorter pulse leaves the chip as it was. 0: at once.
  Micros resetMinUs = 0;
  // A USB serial adapter on the host's side: what the chip sends reaches the host end only when
  // kAdapterPacket characters have gathered or this long after the first of them (an FTDI chip's
  // latency timer, 16 ms by default). 0: no adapter, each character arrives as it crosses.
  Micros adapterLatencyUs = 0;
  // Its driver grants a host end that asks for low latency a timer of kLowLatencyUs, as Linux's
  // ftdi_sio does for ASYNC_LOW_LATENCY. Off: a driver that ignores the request.
  bool adapterGrantsLowLatency = true;
  // Line noise: the chance that a character crossing the cable towards the chip, or towards the
  // host, arrives garbled (as another byte value, never the same). The model's own generator
  // (mt19937_64) draws them, seeded from noiseSeed when the chip is made and again whenever
  // noiseSeed has changed since: the same seed garbles the same characters on every run.
  double noiseToChip = 0.0;
  double noiseToHost = 0.0;
  std::uint64_t noiseSeed = 1;

  bool operator==(const ChipSettings&) const = default;
};

// What an FTDI adapter sends the host at most in one USB packet (64 bytes, 2 of them status).
inline constexpr std::size_t kAdapterPacket = 62;
// The latency timer the adapter's driver sets when asked for low latency.
inline constexpr Micros kLowLatencyUs = 1000;

// Faults a test switches on with Chip::SetFaults. Counts start at the SetFaults call; "n-th"
// counts from 0. Set fields by name (ChipFaults f; f.silent = true;): GCC 12 warns about
// designated initializers that leave fields out.
struct ChipFaults {
  bool silent = false;  // nothing at all leaves the chip
  bool noEcho = false;  // no character is echoed (the sync 'U' included); answers still go out
  std::optional<std::uint64_t> dropSent;      // the chip's n-th sent character never arrives
  std::optional<std::uint64_t> dropReceived;  // the n-th character reaching the chip is lost
  std::optional<std::uint64_t> extraAfter;    // a stray `extra` follows the n-th sent character
  std::uint8_t extra = '?';
  // The chip's n-th sent character, the n-th character reaching the chip, arrives garbled: as
  // `garbleWith`, or as its value XOR 01 when that is unset or the same character.
  std::optional<std::uint64_t> garbleSent;
  std::optional<std::uint64_t> garbleReceived;
  std::optional<std::uint8_t> garbleWith;
  std::optional<std::size_t> answerCut;  // every answer stops after this many characters
  std::optional<char> answerWith;        // every record answered so ('X', 'R'), nothing done
  // The cable goes dead once this many characters have crossed it, both ways counted: the
  // host end reads and writes fail, and the device cannot be opened until Replug().
  std::optional<std::uint64_t> lineDiesAfter;
  bool heldInReset = false;  // RESET never released: the chip stays silent
};

// What has crossed the cable and what the chip spent, since the last ResetStats.
struct ChipStats {
  std::uint64_t received = 0;  // characters that reached the chip
  std::uint64_t echoed = 0;    // characters it echoed as they came
  std::uint64_t answered = 0;  // characters of its answers (dump lines included)
  Micros working = 0;          // erasing, programming, blank checking
};

enum class ChipMode {
  kReset,        // RESET held (DTR high)
  kWaitingSync,  // boot loader waiting for 'U'
  kBootLoader,   // boot loader synced, reading records
  kUserProgram,  // the user's program: neither echoes nor answers
};

class Chip {
 public:
  explicit Chip(ChipSettings settings = {});
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // --- Contents that survive reset, power and closing the port.
  std::span<const std::uint8_t, kChipFlashSize> Flash() const { return flash_; }
  // Writes flash directly (a test's or the command line's initial image), no 1-to-0 rule;
  // bytes beyond FFFF are dropped.
  void LoadFlash(std::span<const std::uint8_t> bytes, std::uint16_t at = 0);
  void EraseFlash() { flash_.fill(chip::kErasedByte); }
  // As the chip reports them: bit 1, 2, 3 (values 2, 4, 8) for security bits 1, 2, 3.
  std::uint8_t SecurityBits() const { return security_; }
  bool SecurityBit(int n) const;  // n = 1, 2, 3
  void SetSecurityBits(std::uint8_t bits) { security_ = static_cast<std::uint8_t>(bits & 0x0E); }
  std::uint8_t StatusByte() const { return status_; }
  void SetStatusByte(std::uint8_t value) { status_ = value; }
  std::uint8_t BootVector() const { return vector_; }
  void SetBootVector(std::uint8_t value) { vector_ = value; }

  // --- What the chip is doing and has heard.
  ChipMode Mode() const { return mode_; }
  unsigned SyncedBaud() const { return chipBaud_; }
  // The rate its UART makes for it from the crystal (0 before a sync).
  unsigned UartBaud() const { return uartBaud_; }
  std::uint8_t CrystalMhz() const { return crystal_; }
  // The text of every complete record the boot loader read, in order (the closing CR of a
  // type-04 request not included).
  const std::vector<std::string>& Records() const { return records_; }
  void ClearRecords() { records_.clear(); }
  const ChipStats& Stats() const { return stats_; }
  void ResetStats() { stats_ = {}; }

  ChipSettings& Settings() { return settings_; }
  const ChipSettings& Settings() const { return settings_; }

  // --- The user's program (sim/program_runner.h). The runner is started when the chip leaves
  // reset into the user program with a host end attached, and stopped by a reset and by the
  // chip's end; when the host end goes, it runs on for nobody, as a board's program does.
  // nullptr: the user program stays silent. Replacing the runner stops the old one.
  void SetProgramRunner(std::unique_ptr<ProgramRunner> runner);
  ProgramRunner* Program() const { return program_.get(); }
  // A program runs whose output the chip cannot foresee (s51): NextEvent() comes at least every
  // PollInterval() and a host end on a VirtualClock paces it with real time.
  bool ProgramPolled() const;
  // The last error starting the program (s51 failed); empty when it started.
  const std::string& ProgramError() const { return programError_; }
  void SetFaults(const ChipFaults& faults);
  const ChipFaults& Faults() const { return faults_; }
  // The cable is dead (lineDiesAfter): no host end may open it.
  bool Unplugged() const { return unplugged_; }
  // Connects the cable again and clears the faults.
  void Replug();

  // --- The host end. Times must not go backwards.
  // A host end was connected at `now` (the port opened): like a tty open, it raises DTR and RTS.
  void Attach(Micros now);
  // The host end went away at `now`: DTR and RTS fall, the chip finishes what it is doing with
  // nobody listening, and everything in flight is dropped.
  void Detach(Micros now);
  bool Attached() const { return attached_; }
  // The rate the host end sends and receives at. Characters cross only when both sides agree.
  void ConfigureHost(unsigned baud) { hostBaud_ = baud; }
  unsigned HostBaud() const { return hostBaud_; }
  // Duration of one character (start, 8 data bits, stop) at `baud`; 0 when not paced.
  Micros CharacterTime(unsigned baud) const;

  // The host end's driver asks the adapter for low latency (Line::AskLowLatency); true when the
  // timer is now kLowLatencyUs. The host end gives it back when it detaches.
  bool AskAdapterLowLatency();
  // The adapter's latency timer as it runs now; 0 without an adapter.
  Micros AdapterLatency() const;

  void SetDtr(bool high, Micros at);
  void SetRts(bool high, Micros at);
  // For a host end without modem lines: the chip starts its boot loader at `at` as if reset with
  // RTS high.
  void StartBootLoader(Micros at);
  // A character sent by the host at the host's rate finishes arriving at the chip at `arrival`.
  void Receive(std::uint8_t byte, Micros arrival);

  // Runs every event up to and including `t`.
  void AdvanceTo(Micros t);
  // The time of the earliest event not yet run; nothing when the chip is at rest.
  std::optional<Micros> NextEvent() const;
  Micros Now() const { return now_; }

  // Characters that have arrived at the host end and wait to be taken.
  std::size_t Delivered() const { return delivered_.size(); }
  std::size_t TakeDelivered(std::span<std::uint8_t> buf);
  void DiscardDelivered() { delivered_.clear(); }

 private:
  struct Incoming {
    Micros at;
    std::uint8_t byte;
    unsigned baud;
  };
  struct Outgoing {
    Micros start;  // leaves the chip
    Micros at;     // has fully arrived at the host end
    std::uint8_t byte;
    unsigned baud;
  };
  // The command under way: done at `at`, then `finish` gives the answer.
  struct Work {
    Micros at;
    std::function<std::string()> finish;
  };
  enum class RecordState { kIdle, kRecord, kAwaitCr };
  // What a record does, as the security bits judge it.
  enum class Access { kOther, kWrite, kDisplay };

  void ArriveAtHost();  // the earliest outgoing character reaches the host end
  void FlushAdapter();  // what the adapter holds goes on to the host end
  std::optional<Micros> AdapterFlushAt() const;
  void FinishWork();  // the command under way is done: its answer goes out
  void Process(const Incoming& in);
  void HandleByte(std::uint8_t byte, unsigned baud);
  void HandleRecordByte(std::uint8_t byte);
  void StartRecord();
  void Execute();
  std::string Answer(std::string text) const;
  std::string Answer(char ch) const;
  static Access AccessOf(std::uint8_t type, std::span<const std::uint8_t> data);
  // What the security bits answer a record that would do `access`: nothing when they allow it,
  // '\0' when the loader stays silent.
  std::optional<char> Refusal(Access access) const;
  // Programs a data record's bytes, through the page buffer when the chip has one.
  void ProgramData(std::uint16_t address, std::span<const std::uint8_t> data);
  // Garbling: the faults' replacement, and the line noise's chance and replacement.
  std::uint8_t Garbled(std::uint8_t byte) const;
  bool NoiseHits(double probability);
  std::uint8_t Noisy(std::uint8_t byte);
  std::optional<std::uint8_t> ReadValue(std::uint8_t function, std::uint8_t selector) const;
  void Schedule(Micros duration, std::function<std::string()> finish);
  // Answers at once with `answer` and the reply end, doing nothing.
  void Refuse(char answer);
  // Queues characters to leave the chip no earlier than now; returns when the last one starts.
  Micros Transmit(std::string_view bytes);
  void Echo(std::uint8_t byte);
  void CableChanged();
  // DTR changes to `high` at now_.
  void DriveDtr(bool high);
  void EnterReset();
  void Boot(bool bootLoader);
  void Crossed();
  void Unplug();
  void StartProgram();
  void StopProgram();
  void CollectProgramOutput();
  std::optional<Micros> ProgramDueAt() const;
  std::optional<Micros> NextChipEvent() const;  // NextEvent() but the program's

  ChipSettings settings_;
  ChipFaults faults_;
  std::array<std::uint8_t, kChipFlashSize> flash_;
  std::uint8_t security_ = 0;
  std::uint8_t status_ = 0xFF;
  std::uint8_t vector_ = chip::kDefaultBootVector;
  std::uint8_t crystal_ = 0;

  bool dtr_ = false;
  bool rts_ = false;
  ChipMode mode_ = ChipMode::kReset;
  unsigned chipBaud_ = 0;
  unsigned uartBaud_ = 0;
  unsigned hostBaud_ = 9600;
  bool attached_ = false;
  bool unplugged_ = false;

  RecordState recordState_ = RecordState::kIdle;
  std::string recordText_;
  std::vector<std::uint8_t> recordBytes_;
  std::size_t digits_ = 0;
  std::uint8_t highNibble_ = 0;
  std::vector<std::string> records_;
  ChipStats stats_;

  Micros now_ = 0;
  Micros txFree_ = 0;
  std::deque<Incoming> incoming_;
  std::deque<Outgoing> outgoing_;
  std::optional<Work> work_;
  std::optional<Incoming> rxHeld_;  // the UART's one received byte while the CPU is busy
  std::optional<Micros> resetAt_;   // RESET held: when it takes effect (resetMinUs)
  Micros deafUntil_ = 0;            // deafAfterSyncUs: the loader hears nothing before this
  std::deque<std::uint8_t> delivered_;
  // The adapter's buffer, since when it holds anything, and whether the host asked for low latency.
  std::deque<std::uint8_t> adapterHeld_;
  Micros adapterSince_ = 0;
  bool lowLatency_ = false;

  std::unique_ptr<ProgramRunner> program_;
  std::string programError_;
  Micros programPolledAt_ = 0;  // when the running program was last advanced

  std::uint64_t sentCount_ = 0;
  std::uint64_t receivedCount_ = 0;
  std::uint64_t crossedCount_ = 0;

  std::mt19937_64 noise_;
  std::uint64_t noiseSeeded_ = 0;  // the seed noise_ was last seeded with
};

}  // namespace tarvisp::sim
