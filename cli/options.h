// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of tarvisp-cli: options, then commands that run in the order given.
//
//   ParsedArguments p = ParseArguments({"--port", "sim", "erase", "0,2", "program", "fw.hex"});
//   if (!p.error.empty()) -> usage error, exit 1
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ops/cable_setup.h"
#include "firmware/patch.h"
#include "cli/config.h"
#include "firmware/image.h"
#include "firmware/address_text.h"
#include "ops/monitor.h"
#include "ops/record_cut.h"

namespace tarvisp::cli {

struct Command;  // cli/commands.h: the table of commands

enum class StepKind {
  kErase,     // blocks, or the whole chip
  kBlank,     // blocks
  kProgram,   // path
  kVerify,    // path
  kRead,      // path
  kVector,    // boot vector and status byte
  kStatus00,  // boot vector FC, status byte 00
  kSecurityRead,
  kSecurityWrite,  // bits
  kRun,
  kProbe,    // which cable wiring and reset steps reach the board
  kMonitor,  // what the target's program prints, and what the user types to it
  kPorts,    // the system's serial ports, without a board (cli/ports.h)
  kInfo,     // files: what they hold, without a port
};

struct Step {
  StepKind kind = StepKind::kRun;
  const Command* command = nullptr;  // the table's entry that parsed it and runs it
  std::vector<int> blocks;           // kErase, kBlank: 0..4, ascending, no repeats
  bool wholeChip = false;            // kErase: the chip's full erase
  std::string path;                  // kProgram, kVerify, kRead; the first file of several
  std::vector<std::string> files;    // kProgram, kVerify, kInfo: every file, as given
  std::vector<int> bits;             // kSecurityWrite: 1..3, ascending, no repeats
  std::optional<AddressRange> range;  // kRead, kVerify: --range written after the command
};

// The options that describe a cable wired otherwise than the usual one (device/cable.h).
using ops::kInvertDtrOption;
using ops::kInvertRtsOption;
using ops::kResetMsOption;
using ops::kSwapLinesOption;

enum class ProgressMode { kAuto, kBar, kPlain, kJson, kNone };

struct Options {
  std::vector<std::string> ports;
  int osc = 18;  // whole MHz, the crystal truncated toward zero
  double xtalHz = 18e6;  // the crystal as given, for the rates its UART makes
  unsigned baud = 19200;
  bool baudAuto = false;  // --baud auto: `baud` is the fastest rate the crystal makes (cli/rates.h)
  // The fast way's data records: re-cut to this many data bytes, or the file's own (nothing).
  std::optional<std::size_t> recordBytes = ops::kDefaultRecordBytes;
  bool recordBytesGiven = false;
  // Each modem-line step of the connect and of run, when given; else the connect searches.
  std::optional<std::uint32_t> resetMs;
  // A command that resets the board instead of the modem lines, and its bound in seconds; or no
  // reset at all (the board put into its loader by hand).
  std::optional<std::string> resetCommand;
  std::optional<double> resetTimeout;
  bool noReset = false;
  bool swapLines = false;
  bool invertDtr = false;
  bool invertRts = false;
  int retries = 1;  // connect attempts after a failed one
  int recordRetries = ops::kDefaultRecordRetries;  // resends of a record the line spoiled
  bool trace = false;
  ProgressMode progress = ProgressMode::kAuto;
  bool eraseFirst = false;  // program --erase
  bool verifyAfter = true;  // program, unless --no-verify
  bool runAfter = false;    // program --run
  // verify and program's verify: every byte the file does not set must read FF, as well.
  bool whole = false;
  // A --range read while its command's operand is, until the command's step takes it.
  std::optional<AddressRange> pendingRange;
  // monitor: the line's rate, what ends it with exit 0 once it has arrived, its bound in
  // seconds, and the file that keeps a copy of what it shows.
  unsigned monitorBaud = ops::kDefaultMonitorBaud;
  std::optional<std::string> expect;
  std::optional<double> monitorSeconds;
  std::string monitorLog;
  // A number per board written into the image (--serial), the first from --serial-start or from
  // the counter file --serial-file; fixed bytes (--patch); the station log (--log).
  std::optional<SerialField> serial;
  std::optional<std::uint64_t> serialStart;
  std::string serialFile;
  std::vector<Patch> patches;
  std::string log;
  // --format: every file's format, read's OUT too; else by name and content.
  std::optional<FileFormat> format;
  bool help = false;
  bool version = false;
  bool showConfig = false;  // --show-config
  std::vector<Step> steps;
};

struct ParsedArguments {
  Options options;
  std::string error;  // empty when the arguments are good
  std::string shownConfig;  // --show-config's text
};

// `args` without the program name; settings from `variables` (cli/config.h), or none.
ParsedArguments ParseArguments(std::span<const std::string> args);
ParsedArguments ParseArguments(std::span<const std::string> args, const Variables& variables);

// The text of --help.
std::string Usage();

// A decimal whole number and nothing around it: "12", "-2"; nothing for "12x", " 12", "+12".
std::optional<int> Integer(std::string_view text);

}  // namespace tarvisp::cli
