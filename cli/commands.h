// SPDX-License-Identifier: GPL-3.0-or-later
// The commands of tarvisp-cli, one entry each: the parser makes its subcommands from this table,
// the usage text lists them from it, and a board runs each step through its entry's action. The
// parser reads the table without knowing the board: only commands.cpp, which holds the actions,
// includes cli/board.h.
//
//   for (const Command& c : Commands()) ...          // "erase", "blank", "program", ...
//   int code = step.command->run(board, step, files);
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace tarvisp::ops {
class Firmware;  // ops/loaded_firmware.h
}

namespace tarvisp::cli {

class Board;  // cli/board.h: runs the steps

// The files of a run, read and decoded once for every board, by FilesKey of their step.
using FirmwareSet = std::map<std::string, std::unique_ptr<ops::Firmware>>;

enum class Operand {
  kNone,
  kRequired,  // the next word, whatever it is: a file may be named like a command
  kNumbers,   // optional: the next word when it starts with a digit
  kFiles,     // the next word, whatever it is, then every further word that is no command
};

struct UsageLine {
  std::string_view synopsis;  // "erase BLOCKS"; empty: a line more of the entry above
  std::string_view text;      // wrapped to the usage's width
};

struct Command {
  std::string_view name;
  Operand operand;
  std::string_view needs;  // what a missing operand should have been: "a HEX file"
  std::vector<UsageLine> usage;
  StepKind kind;
  bool connects;  // every command but run connects to the boot loader first
  // Fills the step from the operand ("" when an optional one is absent); the usage error, or "".
  std::string (*read)(const std::string& operand, Step& step);
  // Null for a command that runs on no board (info).
  int (*run)(Board& board, const Step& step, const FirmwareSet& files);
};

// The files of a program, verify or info step as one key of a FirmwareSet, and as messages name
// them ("a.hex + c.bin@F000").
std::string FilesKey(const Step& step);
std::string FilesLabel(const Step& step);

std::span<const Command> Commands();

}  // namespace tarvisp::cli
