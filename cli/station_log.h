// SPDX-License-Identifier: GPL-3.0-or-later
// The station log (--log FILE): one JSON line per board per run, appended to a file that only
// grows, so that a production line can say of every board when, through which port, with which
// files, which serial number and how each command went.
//
//   StationLog log;
//   if (std::string why = log.Open("station.jsonl", boards); !why.empty()) -> exit 1, no board
//   ... log.Append(StationLogLine(record));
//
// A line goes in one write to the file opened for appending, then is synced to the disk; the
// boards of a gang take turns, and other tarvisp-cli processes wait on the file's lock, so lines
// never interleave. A write that fails leaves no part of its line. The log must be a regular file
// of this user: a link, a pipe, a device or another user's file is refused, and so is a disk that
// cannot take the run's lines. The file itself differs by system: station_log_posix.cpp,
// station_log_win32.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/port_discovery.h"

namespace tarvisp::cli {

struct Step;  // cli/options.h

// The room a run wants on the log's disk for each board's line: far more than a line takes.
inline constexpr std::uint64_t kLogRoomPerLine = 64 * 1024;

class StationLog {
 public:
  StationLog() = default;
  ~StationLog();
  StationLog(const StationLog&) = delete;
  StationLog& operator=(const StationLog&) = delete;

  // Opens (or makes) `path` to append `lines` lines: "" or why it cannot, in words naming it.
  std::string Open(const std::string& path, std::size_t lines);
  bool IsOpen() const { return handle_ != kNone; }
  // `line` and a line end, whole or not at all: "" or why not.
  std::string Append(const std::string& line);

  // A line kept ready for board `index` (from 0) while it runs, ending in "exit": without the
  // value: should a signal end the program before the board's own line, it is appended with the
  // signal's exit status (128 + its number), so that no board touched is missing from the log.
  void Ready(std::size_t index, std::string lineWithoutExit);
  // The board's own line follows: the ready one is dropped.
  void Settled(std::size_t index);

 private:
  static constexpr std::intptr_t kNone = -1;
  std::string path_;
  std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE on Windows
  std::mutex mutex_;
  std::vector<std::string> ready_;  // each board's ready line, which the signal handler may write
};

// The machine's name, as the system gives it; "" when it gives none.
std::string HostName();

struct LoggedFile {
  std::string name;    // as given on the command line
  std::string sha256;  // of the file's bytes as read
};

struct LoggedStep {
  std::string command;
  std::string operand;  // "" when it takes none
  // "ok", "failed", or "not run" after a failure; "interrupted" in a line a signal cut short.
  std::string result = "not run";
  int exit = 0;
  std::vector<std::string> results;  // what it printed as its results
  std::string error;                 // what failed, in words
};

struct LoggedMismatch {
  std::uint32_t address = 0;
  std::uint8_t chip = 0;
  std::uint8_t file = 0;
};

struct BoardRecord {
  std::chrono::system_clock::time_point start;
  std::string host;
  int board = 1;
  std::string port;
  std::optional<UsbIdentity> usb;  // the port's adapter, when it is a USB one
  std::vector<LoggedFile> files;
  std::optional<std::uint64_t> serial;
  std::vector<LoggedStep> steps;
  std::optional<LoggedMismatch> mismatch;
  double seconds = 0;      // on the board's clock
  bool simulated = false;  // that clock is the simulated chip's
  int exit = 0;
};

// A step's operand as the command line gave it: "fw.hex", "0,2", "chip", "1,3".
std::string StepOperand(const Step& step);

// "2027-01-04T09:43:06.123Z"
std::string UtcTime(std::chrono::system_clock::time_point at);

// The record as one line of JSON, without its line end.
std::string StationLogLine(const BoardRecord& record);

}  // namespace tarvisp::cli
