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

#include "ops/monitor.h"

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
};

struct Step {
  StepKind kind = StepKind::kRun;
  const Command* command = nullptr;  // the table's entry that parsed it and runs it
  std::vector<int> blocks;           // kErase, kBlank: 0..4, ascending, no repeats
  bool wholeChip = false;            // kErase: the chip's full erase
  std::string path;                  // kProgram, kVerify, kRead
  std::vector<int> bits;             // kSecurityWrite: 1..3, ascending, no repeats
};

// The options that describe a cable wired otherwise than the usual one (device/cable.h).
inline constexpr char kSwapLinesOption[] = "--swap-lines";
inline constexpr char kInvertDtrOption[] = "--invert-dtr";
inline constexpr char kInvertRtsOption[] = "--invert-rts";
inline constexpr char kResetMsOption[] = "--reset-ms";

enum class ProgressMode { kAuto, kBar, kPlain, kJson, kNone };

struct Options {
  std::vector<std::string> ports;
  int osc = 18;  // whole MHz, the crystal truncated toward zero
  unsigned baud = 19200;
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
  // monitor: the line's rate, what ends it with exit 0 once it has arrived, its bound in
  // seconds, and the file that keeps a copy of what it shows.
  unsigned monitorBaud = ops::kDefaultMonitorBaud;
  std::optional<std::string> expect;
  std::optional<double> monitorSeconds;
  std::string monitorLog;
  bool help = false;
  bool version = false;
  std::vector<Step> steps;
};

struct ParsedArguments {
  Options options;
  std::string error;  // empty when the arguments are good
};

// `args` without the program name.
ParsedArguments ParseArguments(std::span<const std::string> args);

// The text of --help.
std::string Usage();

// A decimal whole number and nothing around it: "12", "-2"; nothing for "12x", " 12", "+12".
std::optional<int> Integer(std::string_view text);

}  // namespace tarvisp::cli
