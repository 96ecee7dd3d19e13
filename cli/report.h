// SPDX-License-Identifier: GPL-3.0-or-later
// Everything tarvisp-cli tells its user: results on stdout; progress, notes, errors and the trace
// on stderr, as a bar, plain lines or JSON lines. Safe to call from every board's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/outlet.h"
#include "cli/text.h"
#include "device/clock.h"
#include "device/com32.h"
#include "ops/operations.h"

namespace tarvisp::cli {

// Boards are numbered from 1 in the order of their --port options; board 0 is the run as a whole
// (a file refused before any board starts).
class Reporter {
 public:
  // `mode` is resolved already: kBar, kPlain, kJson or kNone. `out` may be `err` itself, when
  // standard output carries what a read writes.
  Reporter(std::ostream& out, std::ostream& err, ProgressMode mode, std::vector<std::string> ports);

  // A name (a file, a port) or a one-line text holding one, as this mode shows it: Printable in
  // the plain modes, as it is in JSON, which escapes it itself.
  std::string Name(std::string_view text) const;

  void Result(int board, std::string_view text);   // stdout
  // A result or an error with more to it than its text: in JSON an `event` of its own with the
  // text and `fields` (on stdout too, as a result is, unless an error); else a result or an
  // error line.
  void Detail(int board, std::string_view event, std::string_view text,
              const nlohmann::ordered_json& fields, bool error);
  void Note(int board, std::string_view text);     // stderr; not in mode none
  void Error(int board, std::string_view text);    // stderr, always
  void Warning(int board, std::string_view text);  // stderr, always
  // A line the reset command wrote: stderr, always ("reset: LINE"; in JSON a "reset-output" event).
  void ResetOutput(int board, std::string_view line);
  // An operation with `total` units ("bytes" or "blocks"), timed on the board's clock; shown and
  // in JSON by its row's name.
  void Begin(int board, ops::Operation operation, std::uint64_t total, std::string_view unit,
             Micros now);
  void Advance(int board, std::uint64_t done, Micros now);
  void End(int board, bool ok, Micros now);
  // One line a trace event; `since` is the board's start on the same clock.
  void Trace(int board, const TraceEvent& event, Micros since);
  // A trace line in words among the events: which reset a connect tries, and how it went.
  void TraceNote(int board, std::string_view text, Micros at, Micros since);
  // A monitor begins on `board` at `baud`; `expect` empty when none was given.
  void MonitorBegin(int board, unsigned baud, std::string_view expect,
                    std::optional<double> seconds, bool typing);
  // What the target sent, as it came: raw on stdout for one board; with several, whole lines
  // prefixed with the port (the rest of a line waits for its end or MonitorEnd). In JSON, lines
  // on stdout as "output" events. A copy goes to the monitor's log, when one is set. What the
  // outlets do not take in time is dropped, counted and told at MonitorEnd.
  void MonitorOutput(int board, std::string_view bytes);
  // Writes what waits for a slow reader of the monitor's outlets, without waiting. Why they
  // cannot go on ("cannot write standard output: its reader went before the end"), or "": then
  // the monitors end.
  std::string MonitorFlush();
  // How a monitor ended.
  struct MonitorEnding {
    std::string reason;  // "expectation met", "time", "signal", "Ctrl-]", "line lost"
    std::string expect;  // empty when none was given
    bool met = false;
    std::uint64_t bytes = 0;  // received
    Micros seconds = 0;       // how long it ran, on the board's clock
  };
  // The last monitor to end gives the outlets' readers kOutletDrainMs to take what waits.
  void MonitorEnd(int board, const MonitorEnding& ending);
  // Where what the monitors show goes, instead of `out` as it is; `sharedWithErrors`: it is the
  // file the messages go to (a terminal, 2>&1), so a line of the target left unfinished is ended
  // before a message. Set before any monitor begins.
  void SetMonitorOutput(Outlet* shown, bool sharedWithErrors);
  // The monitor's log at `name`; null: none. Written under the reporter's lock.
  void SetMonitorLog(Outlet* log, std::string name);

  // The last lines of a run of several boards; `serials`, when given, the number each board got.
  void Summary(const std::vector<int>& exitCodes, const std::vector<std::string>& outcomes,
               const std::vector<std::optional<std::uint64_t>>& serials = {});
  // The serial number `board` gets, written at `address`: `text` as a result line, in JSON a
  // "serial" event with the number.
  void Serial(int board, std::uint64_t number, std::uint16_t address, std::string_view text);
  // Called with every result line as it is shown, under the reporter's lock (the station log
  // keeps them).
  using ResultTap = std::function<void(int board, std::string_view text)>;
  void SetResultTap(ResultTap tap);

 private:
  struct Task {
    std::string operation;
    std::string unit;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    Micros start = 0;
    Micros now = 0;
    bool active = false;
    int shownPercent = -1;
  };

  std::string Prefix(int board) const;  // "" for one board, "[n port] " for several
  // "50/100 bytes", "7.0/64.0 KB", "2/5 blocks"; without the total: "64.0 KB".
  std::string Amount(const Task& t, bool withTotal) const;
  std::string Rate(const Task& t) const;
  // stderr lines in bar mode must not run into the bar.
  void LineToErr(const std::string& line);
  // Warning, under the lock.
  void WarningLine(int board, std::string_view text);
  void DrawBar();
  void ClearBar();
  // A line of --progress json: {"event":..., "board":n, "port":..., then the members of `fields`},
  // written to stderr and returned.
  std::string JsonLine(std::string_view event, int board, const nlohmann::ordered_json& fields,
                       bool toErr = true);
  // The first `length` bytes of the monitor's line under way on `board`, shown as a line
  // (several boards, or JSON).
  void EmitMonitorLine(int board, std::size_t length);
  // A copy for the log, counted as dropped when it does not go.
  void Log(int board, std::string_view text, std::size_t bytes, bool whole);
  // A line of the target that stdout carries unfinished ends before `stream` says more there.
  void EndTargetLine(std::ostream& stream);

  std::ostream& out_;
  std::ostream& err_;
  ProgressMode mode_;
  std::vector<std::string> ports_;
  std::vector<Task> tasks_;
  bool barShown_ = false;
  std::unique_ptr<Outlet> outAsItIs_;  // `out`, until SetMonitorOutput
  Outlet* shown_ = nullptr;
  bool sharedWithErrors_ = false;
  bool outGone_ = false;   // its reader went: nothing more is written to stdout
  bool midLine_ = false;   // the target's bytes on stdout end inside a line
  int monitorsRunning_ = 0;
  Outlet* log_ = nullptr;
  std::string logName_;
  std::vector<std::string> monitorLines_;  // per board: the line under way, with several boards
  std::vector<std::uint64_t> dropped_;     // per board: bytes stdout did not take in time
  std::vector<std::uint64_t> logDropped_;  // per board: bytes the log did not take in time
  ResultTap tap_;
  std::mutex mutex_;
};

}  // namespace tarvisp::cli
