// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "chip/tarvisp_chip.h"
#include "cli/board.h"
#include "cli/output.h"

namespace tarvisp::cli {
namespace {

// "0,2", "1-3", "0,3-4": ascending, without repeats; nothing on a bad list.
std::optional<std::vector<int>> NumberList(std::string_view text, int low, int high) {
  // Each round takes the item before the next comma, so "1-3,2" first gives 1, 2, 3, 2; the sort
  // and the removal of repeats at the end make that 1, 2, 3. One bad item refuses the whole list,
  // so a caller never gets half of one.
  std::vector<int> out;
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // A list that ends in a comma, such as "0,", is refused here: the loop would otherwise stop on
    // the empty rest and take it as "0".
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;
    const std::size_t dash = item.find('-');
    // An item without a dash is a range of one: substr with npos takes the whole item and last
    // becomes a copy of first, so "2" is read as 2 to 2.
    std::optional<int> first = Integer(item.substr(0, dash));
    std::optional<int> last =
        dash == std::string_view::npos ? first : Integer(item.substr(dash + 1));
    // The bounds are checked before the range is written out, so a huge range such as 0-999999999
    // adds nothing to the vector. One that runs backwards, such as 3-1, is refused, not turned
    // round.
    if (!first || !last || *first < low || *last > high || *first > *last) return std::nullopt;
    for (int v = *first; v <= *last; ++v) out.push_back(v);
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Follows the block table, as long as that numbers its blocks from 0 without gaps. The usage
// entries below spell out 0-4 and five blocks by hand and have to change with the table.
constexpr int kLastBlock = static_cast<int>(chip::kBlocks.size()) - 1;

// Shared by erase and blank, so the step must arrive with its kind and command set: the kind
// decides whether chip is a valid word, the command gives the message its name. On an error the
// step is left as it was.
std::string ReadBlocks(const std::string& operand, Step& step) {
  const bool erase = step.kind == StepKind::kErase;
  if (operand == "all") {
    for (const chip::Block& b : chip::kBlocks) step.blocks.push_back(b.index);
  } else if (operand == "chip" && erase) {
    // The block list stays empty: this flag alone tells Board::Erase to take the whole chip, which
    // is more than "all", since the security bits go too.
    step.wholeChip = true;
  } else if (auto list = NumberList(operand, 0, kLastBlock)) {
    step.blocks = *list;
  } else {
    return std::string(step.command->name) + ": '" + operand + "' is not a list of blocks 0 to " +
           std::to_string(kLastBlock) + " (e.g. 0,2 or 1-3)" +
           (erase ? ", all or chip" : " or all");
  }
  return "";
}

// Takes the word unchecked, "-" included, which the read command has for standard output. The
// final path is worked out when the step runs, because it also depends on the board.
std::string ReadPath(const std::string& operand, Step& step) {
  step.path = operand;
  return "";
}

// A file to read, one of several: the reader takes regular files only, so "-" is no standard
// input here.
std::string ReadFile(const std::string& operand, Step& step) {
  if (operand == "-") {
    return std::string(step.command->name) +
           ": - would be standard input, which is not read: name the file (./- for a file "
           "named -)";
  }
  // When a step is given several files, path keeps the first one while files gathers them all in
  // the order given. FilesKey and FilesLabel go by files, not by path.
  if (step.files.empty()) step.path = operand;
  step.files.push_back(operand);
  return "";
}

// Fills the read pointer of commands without an operand, so that no entry of the table leaves it
// null.
std::string ReadNothing(const std::string&, Step&) {
  return "";
}

// One table entry serves both showing and programming. Without an operand the step keeps the kind
// it came with; with one it becomes a write, and the entry's action chooses by that kind. The kind
// changes only after the whole list has been accepted, so a mistyped list can't leave a write
// behind.
std::string ReadSecurityBits(const std::string& operand, Step& step) {
  if (operand.empty()) return "";
  // Taking the ends of the table as the limits needs kSecurityBits to be in ascending order of
  // number. The message below names 1 to 3 by hand.
  const auto list =
      NumberList(operand, chip::kSecurityBits.front().number, chip::kSecurityBits.back().number);
  if (!list) return "security: '" + operand + "' is not a list of security bits 1 to 3";
  step.kind = StepKind::kSecurityWrite;
  step.bits = *list;
  return "";
}

// "Blocks: 0 0000-1FFF, 1 2000-3FFF, ...": the blocks as erase and blank name them. One blank
// between words, so that help2man reads it as the text of the entry above, not as a list.
std::string BlockMap() {
  std::string map = "Blocks:";
  for (const chip::Block& b : chip::kBlocks) {
    // Block 1 gives ", 1 2000-3FFF", 13 characters and the terminating zero, so 24 leaves room;
    // snprintf would cut a longer item short instead of writing past the end.
    char item[24];
    std::snprintf(item, sizeof item, "%s %d %04X-%04X", b.index == 0 ? "" : ",", b.index, b.first,
                  b.last);
    map += item;
  }
  return map;
}

// The time limits come from the probe's own constants, so the help changes with them. It is built
// at run time for that reason, and MakeCommands has to keep the string alive.
std::string ProbeHelp() {
  return "for the bench: try the configured cable wiring, then swapped and inverted DTR and RTS, "
         "each with short and 800 ms reset steps (or the --reset-ms length alone), and tell which "
         "ones the boot loader answers; then the options that reach the board (exit 0), or what "
         "to check when none does (exit 2); also the port's driver and a record's round trip, "
         "with how to lower a USB adapter's latency timer when the answers wait for it. Takes at "
         "most " +
         std::to_string(kProbeSearchSeconds) + " s, or with --reset-ms MS at most " +
         std::to_string(kProbeStepsAtMost) + " x MS + " + std::to_string(kProbePinnedSeconds) +
         " s, on a local port; up to " + std::to_string(kProbeNetworkSeconds) +
         " s more on a network port";
}

// An entry gives, in this order: name, operand, the words for a missing operand, usage lines, step
// kind, whether it connects first, the reader and the action. The actions are plain function
// pointers, so a lambda here can't capture anything and takes all it needs from the step and the
// firmware set. info and ports have a null action and must not be run through it.
std::vector<Command> MakeCommands() {
  // UsageLine holds string_views, so these two strings must outlive the table. As ordinary locals
  // they would be gone on return and the usage text would read freed memory.
  static const std::string blockMap = BlockMap();
  static const std::string probeHelp = ProbeHelp();
  return {
      {"erase",
       Operand::kRequired,
       "a list of blocks (0-4), all, or chip (the whole chip, its security bits too)",
       {{"erase BLOCKS", "erase flash blocks, e.g. 0,2 or 1-3; all: all five blocks."},
        {"", blockMap},
        {"erase chip",
         "full chip erase: all flash, the security bits, boot vector and status byte"}},
       StepKind::kErase,
       true,
       ReadBlocks,
       [](Board& b, const Step& s, const FirmwareSet&) { return b.Erase(s.blocks, s.wholeChip); }},
      {"blank",
       Operand::kRequired,
       "a list of blocks (0-4) or all",
       {{"blank BLOCKS|all", "blank-check blocks; stops at the first block that is not blank"}},
       StepKind::kBlank,
       true,
       ReadBlocks,
       [](Board& b, const Step& s, const FirmwareSet&) { return b.Blank(s.blocks); }},
      {"program",
       Operand::kFiles,
       "a file",
       {{"program FILE...",
         "program the files, merged into one image, then verify. A file is Intel HEX or "
         "S-records by its content, binary when named FILE@ADDR (placed at ADDR, hexadecimal) "
         "or FILE.bin (at 0000H), or as --format says. Two files that set one address to "
         "different values are refused before anything is sent. Each further word that is no "
         "command is a further file (./NAME for one named like a command). Records whose data "
         "bytes are all FF are not sent: programming FF changes nothing in flash, erased or not "
         "(erase with --erase or erase to clear old data). Then the CRC-32 and SHA-256 of the "
         "files' bytes, from their lowest address to their highest, FF in the gaps (the binary "
         "objcopy makes of them, its gaps filled with FF)"}},
       StepKind::kProgram,
       true,
       ReadFile,
       [](Board& b, const Step& s, const FirmwareSet& f) {
         // at() throws when the key is not in the set, so the files of the step must have been
         // loaded under the same FilesKey before it runs. The label is for messages alone.
         return b.Program(*f.at(FilesKey(s)), FilesLabel(s));
       }},
      {"verify",
       Operand::kFiles,
       "a file",
       {{"verify FILE...",
         "compare the bytes the files set (merged as for program) with the chip; only the lines "
         "of the 1 KB windows where they set bytes are read back, nothing else (other data of "
         "the board's own, a serial number, passes). --whole: every byte they do not set must "
         "read FF too, which the chip blank-checks; --range R: only the bytes within R. A failed "
         "verify counts the bytes that differ, shows the first 8, and says when every difference "
         "is a bit at 0 where the file has 1 (the chip was probably not erased first). Then the "
         "checksums, as after program"}},
       StepKind::kVerify,
       true,
       ReadFile,
       [](Board& b, const Step& s, const FirmwareSet& f) {
         // A verify of the same files in the same order as a program step has the same key, so
         // both work on one decoded image.
         return b.Verify(*f.at(FilesKey(s)), FilesLabel(s), s.range);
       }},
      {"info",
       Operand::kFiles,
       "a file",
       {{"info FILE...",
         "without a port: each file's format, data records, address ranges, bytes, the blocks "
         "it touches, its start address, and the CRC-32 and SHA-256 of its bytes from the lowest "
         "to the highest address set, FF in the gaps; then the same for the merged image of "
         "several. Exit 1 on a file program would refuse, in the same words. With --progress "
         "json one JSON object a file on stdout. It stands alone on its command line"}},
       StepKind::kInfo,
       false,
       ReadFile,
       nullptr},
      {"read",
       Operand::kRequired,
       "an output file",
       {{"read OUT",
         "read the whole flash into OUT: Intel HEX with 16-byte records, S-records when OUT ends "
         "in .s19, .s28, .s37, .srec or .mot, raw binary when it ends in .bin, or as --format "
         "says. Each 1 KB window is blank-checked first and read back only when it holds "
         "data. A new file beside OUT is written and renamed onto it when complete (a device or "
         "a pipe is written into; a pipe must have a reader before the chip is read); a symbolic "
         "link is followed, except one another user made in a directory everyone writes into, "
         "such as /tmp. OUT - is standard output, which then carries the image alone: every "
         "message goes to stderr. --range R reads only the 16-byte lines holding R and writes "
         "R's bytes alone, at their addresses (a .bin holds them from R's first). Then the "
         "CRC-32 and SHA-256 of what was written"}},
       StepKind::kRead,
       true,
       ReadPath,
       [](Board& b, const Step& s, const FirmwareSet&) {
         // The suffix is asked of the board at run time, so one step run on several boards can
         // give each its own output path.
         return b.Read(OutputPath(s.path, b.OutputSuffix()), s.range);
       }},
      {"vector",
       Operand::kNone,
       "",
       {{"vector", "show the boot vector and the status byte"}},
       StepKind::kVector,
       true,
       ReadNothing,
       [](Board& b, const Step&, const FirmwareSet&) { return b.Vector(); }},
      {"status00",
       Operand::kNone,
       "",
       {{"status00",
         "erase boot vector and status byte, then program vector FC and status 00, so that the "
         "target starts its own program after a reset"}},
       StepKind::kStatus00,
       true,
       ReadNothing,
       [](Board& b, const Step&, const FirmwareSet&) { return b.Status00(); }},
      {"security",
       Operand::kNumbers,
       "",
       {{"security", "show the security bits"},
        {"security BITS", "program security bits, e.g. 1,2,3 (only erase chip clears them)"}},
       StepKind::kSecurityRead,
       true,
       ReadSecurityBits,
       [](Board& b, const Step& s, const FirmwareSet&) {
         // The table lists this command as a read; ReadSecurityBits changes the kind when bits
         // were given.
         return s.kind == StepKind::kSecurityWrite ? b.SecurityWrite(s.bits) : b.SecurityRead();
       }},
      {"run",
       Operand::kNone,
       "",
       {{"run",
         "reset the target into its program, without connecting (not on a line without modem "
         "lines). After a command that connected, it first reads the status byte and refuses "
         "when it is not 00, since every reset then starts the boot loader (status00 sets it)"}},
       StepKind::kRun,
       false,
       ReadNothing,
       [](Board& b, const Step&, const FirmwareSet&) { return b.RunTarget(); }},
      {"monitor",
       Operand::kNone,
       "",
       {{"monitor",
         "show what the target's program prints, at --monitor-baud, on standard output as it "
         "arrives. After run it keeps the port open, so the target is not reset again; alone it "
         "opens the port with DTR and RTS at once as run leaves them (on Linux the open itself "
         "raises DTR for a moment, which may restart a board whose reset follows DTR). It ends "
         "at --monitor-seconds, when --expect is met, or at Ctrl-C or SIGTERM. When standard "
         "input is a terminal, what you type goes to the target (with several ports, to the "
         "first), Ctrl-C included, and Ctrl-] ends. With several ports every board is watched "
         "at once, each line prefixed with its port. What a slow reader of its output does not "
         "take is dropped and counted; a reader that goes ends it with exit 1"}},
       StepKind::kMonitor,
       false,
       ReadNothing,
       [](Board& b, const Step&, const FirmwareSet&) { return b.Monitor(); }},
      {"probe",
       Operand::kNone,
       "",
       {{"probe", probeHelp}},
       StepKind::kProbe,
       false,
       ReadNothing,
       [](Board& b, const Step&, const FirmwareSet&) { return b.Probe(); }},
      // Runs without a board, before any is made (cli/cli.cpp): no run of its own.
      {"ports",
       Operand::kNone,
       "",
       {{"ports",
         "list the serial ports: device, driver, USB vendor:product, serial number, "
         "manufacturer, product and /dev/serial/by-id name (with --progress json one JSON "
         "object a line); alone, without --port"}},
       StepKind::kPorts,
       false,
       ReadNothing,
       nullptr},
  };
}

}  // namespace

std::string FilesKey(const Step& step) {
  std::string key;
  for (const std::string& file : step.files) key += file + '\0';
  return key;
}

// Not fit to be a key: a single file named "a + b" gives the same label as the two files a and b.
std::string FilesLabel(const Step& step) {
  std::string label;
  for (const std::string& file : step.files) label += (label.empty() ? "" : " + ") + file;
  return label;
}

// The table is built on the first call and not changed afterwards, so the span and pointers to its
// entries stay good until the program ends.
std::span<const Command> Commands() {
  static const std::vector<Command> commands = MakeCommands();
  return commands;
}

}  // namespace tarvisp::cli
