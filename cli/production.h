// SPDX-License-Identifier: GPL-3.0-or-later
// What a production line adds to a run of tarvisp-cli: a serial number per board and fixed bytes
// written into the image (--serial, --serial-start, --serial-file, --patch), and the station log
// (--log). Everything here is decided before the first board connects: a number that does not
// fit, bytes that would change the file's own data, a counter file or a log that cannot be used
// each stop the run with nothing sent.
//
//   Production production;
//   if (!production.Prepare(options, files, reporter)) return kExitUsage;
//   board i: Run(steps, production.FilesOf(i)); production.Log(i, board, start, code)
#pragma once

#include <functional>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/station_log.h"

namespace CLI {
class App;
}

namespace tarvisp::cli {

class Board;

// --serial, --serial-start, --serial-file, --patch, --log.
void DefineProductionOptions(CLI::App& app, Options& options);
// Why these options do not go together or with the commands given; "" when they do.
// `fromCommandLine` tells an option given there from one a settings file or the environment
// gave, which waits for its command instead.
std::string CheckProductionOptions(const Options& options,
                                   const std::function<bool(const char*)>& fromCommandLine);

// Why the numbers first .. first + boards - 1 cannot go into `field`, or "".
std::string SerialRangeError(const SerialField& field, std::uint64_t first, std::size_t boards);

// The images of every board: the files with the patches and the board's number written in.
// `first` is the first board's number (none without --serial). `out` gets one set per board, or
// one for all when no number differs between them, or none when nothing is written. The error
// names the file, the address and both bytes.
std::string PatchedFiles(const Options& options, const FirmwareSet& files,
                         std::optional<std::uint64_t> first, std::size_t boards,
                         std::vector<FirmwareSet>& out);

class Production {
 public:
  // Opens the log, takes the numbers, writes them and the patches into each board's image and
  // says which number goes to which board. False, with the error told, when the run must stop.
  bool Prepare(const Options& options, const FirmwareSet& files, Reporter& reporter);
  // The files board `index` (from 0) programs and verifies.
  const FirmwareSet& FilesOf(std::size_t index) const;
  std::optional<std::uint64_t> SerialOf(std::size_t index) const;
  // Before board `index` is touched: a line that says it was begun, for the log to take should a
  // signal end the run before the board's own line.
  void Begin(std::size_t index);
  // The board's line in the log, when there is one: its exit code, made at least kExitUsage when
  // the line cannot be written.
  int Log(std::size_t index, const Board& board, std::chrono::system_clock::time_point start,
          int code);

 private:
  // The board's line as far as the run knows it before the board's own results.
  BoardRecord RecordOf(std::size_t index, std::chrono::system_clock::time_point start) const;

  const Options* options_ = nullptr;
  const FirmwareSet* files_ = nullptr;
  Reporter* reporter_ = nullptr;
  std::vector<FirmwareSet> images_;
  std::optional<std::uint64_t> first_;
  std::vector<LoggedFile> hashes_;
  std::string host_;
  StationLog log_;
};

}  // namespace tarvisp::cli
