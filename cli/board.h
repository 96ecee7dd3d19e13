// SPDX-License-Identifier: GPL-3.0-or-later
// One target board on one port: its own clock, Com32 and driver, the commands of a run in order.
//
//   Board board(1, "sim", CableWiring{}, options, reporter, clock, "");
//   int exit = board.Run(options.steps, files);   // 0, or the exit code of the first failure
//
// The first command that needs the boot loader connects: the port is reopened, the target reset
// into its boot loader (short modem-line steps first, then the described ones; or the outside
// reset of --reset-command, or none with --no-reset), the baud rate synced and the crystal sent.
// The commands after it go on over that connect while the loader answers its status byte; one
// after run, monitor or probe connects again. The port stays open between commands so that run
// acts on it, and closes with the board.
//
// The driver waits on the chip's replies, not on the window's fixed pauses, and the work grows
// with the firmware, not with the flash: data records of only FF are not sent, read blank-checks
// each 1 KB window and dumps only those that hold data, verify dumps only the lines of the windows
// where the file sets bytes and reads nothing else (with --whole it blank-checks the rest).
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <ostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/outlet.h"
#include "cli/report.h"
#include "cli/station_log.h"
#include "device/cable.h"
#include "device/clock.h"
#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "ops/loaded_firmware.h"
#include "ops/mismatch.h"
#include "ops/monitor.h"
#include "ops/session.h"

namespace tarvisp::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,     // usage, or a file that cannot be read, decoded or written
  kExitConnect = 2,   // the port cannot be opened or the boot loader does not answer
  kExitCommand = 3,   // a command failed or was refused
  kExitMismatch = 4,  // verify mismatch, or a block that is not blank
  kExitExpect = 5,    // monitor: the target did not print the --expect text within its bound
};

// What the monitors of one run share: the first board reads the keyboard when standard input is
// a terminal, and Ctrl-] typed there ends every board's monitor; the log, made when the first
// monitor starts.
class MonitorDesk {
 public:
  // `logPath` empty: no log.
  MonitorDesk(std::string logPath, Reporter& reporter);
  ~MonitorDesk();
  MonitorDesk(const MonitorDesk&) = delete;
  MonitorDesk& operator=(const MonitorDesk&) = delete;

  // Makes the log, once, and hands it to the reporter: "" or why it cannot be written.
  std::string OpenLog();

  bool typing = false;             // tarvisp-cli's standard input is a terminal
  std::atomic<bool> ended{false};  // Ctrl-] was typed

 private:
  std::string logPath_;
  Reporter& reporter_;
  std::mutex mutex_;
  std::unique_ptr<Outlet> log_;
};

// "50 ms steps (short)": a reset as --trace and probe name it.
std::string Steps(const ops::ResetTry& reset);

// The longest a probe takes on a local port: kProbeSearchSeconds with the steps it chooses; with
// every step MS ms long (--reset-ms), kProbeStepsAtMost x MS + kProbePinnedSeconds. Each of the 8
// wirings costs at most a reset and one with the boot select left low, 3 steps each; one sync
// heard out to its 2 s of silence and two waits for a quiet line (0.3 s each); with both step
// lengths, a short reset too, and two syncs heard out. A network port adds up to
// kProbeNetworkSeconds to its silences.
inline constexpr int kProbeSearchSeconds = 65;
inline constexpr int kProbeStepsAtMost = 48;
inline constexpr int kProbePinnedSeconds = 21;
inline constexpr int kProbeNetworkSeconds = 40;

using ops::Firmware;

// Reads and decodes every file a program or verify step names, before any board is touched.
// False, with the message told, when one cannot be read, decoded or sent. Each message is one line
// naming the file; `warning` for one that does not stop the run.
using FirmwareTell = std::function<void(const std::string& text, bool warning)>;
bool LoadFirmware(const Options& options, FirmwareSet& files, const FirmwareTell& tell);
// The same, with each message a line "tarvisp-cli: TEXT" on `err`.
bool LoadFirmware(const Options& options, FirmwareSet& files, std::ostream& err);

class Board {
 public:
  // `port` is what Com32 opens, through a cable of `wiring`.
  // `outputSuffix` goes before the extension of every file a read writes ("-2": out-2.hex).
  Board(int number, std::string port, const CableWiring& wiring, const Options& options,
        Reporter& reporter, Clock& clock, std::string outputSuffix);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  int Run(const std::vector<Step>& steps, const FirmwareSet& files);
  // One line: "ok" or what failed, with the exit code.
  const std::string& Outcome() const { return outcome_; }
  // Time on the board's clock spent connecting (modem-line steps, sync, crystal), over all steps.
  Micros ConnectTime() const { return connectTime_; }
  // Time on the board's clock from construction to the end of Run.
  Micros Elapsed() const { return elapsed_; }
  // What goes before the extension of every file a read writes ("-2": out-2.hex).
  const std::string& OutputSuffix() const { return outputSuffix_; }
  // What the station log keeps of the run: every step and how it went, with the results it
  // printed (handed in through KeepResult), and the first byte a verify found different.
  const std::vector<LoggedStep>& Logged() const { return logged_; }
  const std::optional<LoggedMismatch>& FirstMismatch() const { return mismatch_; }
  void KeepResult(std::string_view text);
  // Its clock is the simulated chip's.
  bool Simulated() const;

  // The commands, as the command table runs them; each returns kExitOk or the exit code.
  int Erase(const std::vector<int>& blocks, bool wholeChip);
  int Blank(const std::vector<int>& blocks);
  int Program(const Firmware& file, const std::string& path);
  // `range`: only the bytes within it (the verify command's --range; program's verify has none).
  int Verify(const Firmware& file, const std::string& path,
             const std::optional<AddressRange>& range);
  int Read(const std::string& path, const std::optional<AddressRange>& range);
  int Vector();
  int Status00();
  int SecurityRead();
  int SecurityWrite(const std::vector<int>& bits);
  int RunTarget();
  // Shows what the target prints, sends what the user types (cli/monitor.cpp).
  int Monitor();
  // Shared by the boards of a run; none: the keyboard is not read.
  void SetMonitorDesk(MonitorDesk* desk) { desk_ = desk; }
  // Tries the cable wirings and reset step lengths one after the other and reports which reach
  // the boot loader (cli/probe.cpp).
  int Probe();

 private:
  int Connect();
  // The connect a step needs: the one of the steps before while the loader still answers, else
  // a fresh one.
  int Reconnect();
  // Run's words on the status byte before it resets: kExitOk to go on.
  int CheckStatusBeforeRun();
  // The outside reset of --reset-command for the session.
  std::string ResetByCommand(ops::ResetInto into);
  // A connect's attempts as notes, and under --trace its resets.
  void Tell(const ops::ConnectNote& note);
  // The one place an operation's outcome becomes a message and an exit code (kExitOk for done):
  // the words and the verdict of its ending in the operation's row (ops/operations.h).
  int Failure(const ops::Result& r, ops::Operation operation);
  // Ends the progress of an operation, then as Failure.
  int Finish(const ops::Result& r, ops::Operation operation);
  ops::ProgressFn Tracker(std::uint64_t scale);
  int Fail(int code, const std::string& text);
  // A verify that found differences: its words, the differences, their summary (exit 4).
  int Mismatched(const ops::Result& r, const ops::MismatchReport& report);
  // The checksums of `bytes` of `image` after `operation`, when it names any.
  void Checksums(std::string_view operation, const FlashImage& image,
                 const std::bitset<kFlashSize>& bytes);
  // read --range: the range's bytes alone.
  int ReadRange(const std::string& path, AddressRange range);
  // Puts the port to the monitor's rate: the one open now, else opened with the lines as run
  // leaves them.
  int MonitorStart();
  // Why the line of the open port went, in words ("the server closed the connection: ...", "the
  // port went away"); empty while it is up.
  std::string LineLost(const ops::Result& r) const;

  int number_;
  std::string port_;
  CableWiring wiring_;
  const Options& options_;
  Reporter& reporter_;
  Clock& clock_;
  std::string outputSuffix_;
  TarvispIsp isp_;
  ops::Session session_;
  // Started by RunTarget when a monitor follows, so that the program's first characters arrive
  // at the monitor's rate; the monitor step goes on with it.
  std::unique_ptr<ops::Monitor> monitor_;
  bool monitorNext_ = false;  // the step after the current one is a monitor
  MonitorDesk* desk_ = nullptr;
  ops::Result last_;
  std::string subject_;  // the file the current program or verify works with
  Micros since_ = 0;
  Micros connectTime_ = 0;
  Micros elapsed_ = 0;
  std::string outcome_ = "ok";
  std::vector<LoggedStep> logged_;
  std::size_t current_ = 0;  // the step running, in logged_
  std::optional<LoggedMismatch> mismatch_;
  // A connect of this run holds: the steps since it were commands of the boot loader.
  bool connected_ = false;
  // The status byte that connect read before run, if it did; a run was made.
  std::optional<std::uint8_t> statusBeforeRun_;
  bool ran_ = false;
};

}  // namespace tarvisp::cli
