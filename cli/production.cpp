// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/production.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "cli/board.h"
#include "cli/output.h"
#include "cli/serial_counter.h"
#include "device/line.h"
#include "firmware/address_text.h"
#include "firmware/digest.h"
#include "firmware/image_file.h"
#include "ops/loaded_firmware.h"

namespace tarvisp::cli {
namespace {

[[noreturn]] void Refuse(const std::string& option, const std::string& value,
                         const std::string& text) {
  throw CLI::ValidationError(option, "'" + value + "' " + text);
}

bool Has(const Options& o, StepKind kind) {
  return std::any_of(o.steps.begin(), o.steps.end(),
                     [kind](const Step& s) { return s.kind == kind; });
}

// Each program and verify file once, in the order given.
std::vector<std::string> FilesInOrder(const Options& options) {
  std::vector<std::string> paths;
  for (const Step& step : options.steps) {
    if (step.kind != StepKind::kProgram && step.kind != StepKind::kVerify) continue;
    for (const std::string& word : step.files) {
      std::string path = SplitFileName(word).path;
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
  }
  return paths;
}

// The log is none of the files the run reads or writes, nor a port: lines appended there would
// spoil it.
std::string LogClash(const Options& options) {
  const std::string& log = options.log;
  auto clash = [&](const std::string& other, const std::string& what) {
    return "--log " + log + " is " + (log == other ? "" : other + ", ") + what +
           "; the log would write into it";
  };
  for (const std::string& path : FilesInOrder(options)) {
    if (SameFile(log, path)) return clash(path, "a file the run programs or verifies");
  }
  for (const Step& step : options.steps) {
    if (step.kind != StepKind::kRead) continue;
    for (std::size_t board = 1; board <= options.ports.size(); ++board) {
      const std::string path = OutputPath(
          step.path, options.ports.size() > 1 ? "-" + std::to_string(board) : std::string());
      if (SameFile(log, path)) return clash(path, "the file read writes");
    }
  }
  if (!options.monitorLog.empty() && SameFile(log, options.monitorLog)) {
    return clash(options.monitorLog, "the monitor's log");
  }
  if (!options.serialFile.empty()) {
    for (const std::string& counter : {options.serialFile, options.serialFile + ".lock"}) {
      if (SameFile(log, counter)) return clash(counter, "the serial counter");
    }
  }
  for (const std::string& port : options.ports) {
    if (KindOfLine(port) == LineKind::kSystem && SameFile(log, port)) return clash(port, "a port");
  }
  return "";
}

}  // namespace

void DefineProductionOptions(CLI::App& app, Options& o) {
  app.add_option_function<std::string>(
         "--serial",
         [&o](const std::string& v) {
           std::string why;
           o.serial = ParseSerialField(v, why);
           if (!o.serial) Refuse("--serial", v, why);
         },
         "program: write a number per board into the image before it is sent, WIDTH bytes from "
         "ADDR (hexadecimal) as FORMAT: le (the default) or be, binary, least or most significant "
         "byte first; ascii or hex, WIDTH decimal or upper-case hexadecimal digits with leading "
         "zeros. With several ports each board gets the next number, in the order of the ports. "
         "The first number comes from --serial-start or --serial-file. Bytes the file sets to "
         "other values are refused")
      ->type_name("ADDR:WIDTH[:FORMAT]");
  app.add_option_function<std::string>(
         "--serial-start",
         [&o](const std::string& v) {
           std::uint64_t n = 0;
           const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
           if (v.empty() || v[0] < '0' || v[0] > '9' || ec != std::errc() ||
               end != v.data() + v.size()) {
             Refuse("--serial-start", v, "is not a decimal number from 0 to 18446744073709551615");
           }
           o.serialStart = n;
         },
         "the first board's serial number (decimal); on the command line only, never from "
         "a settings file or the environment, which would give every run the same numbers")
      ->type_name("N");
  app.add_option_function<std::string>(
         "--serial-file",
         [&o](const std::string& v) {
           if (v.empty()) throw CLI::ValidationError("--serial-file needs a file");
           o.serialFile = v;
         },
         "the file that holds the next serial number (decimal), shared by every run and station "
         "that names it: before the first connect the run locks F.lock, takes one number per "
         "board and writes the next one back (a new file renamed onto F, synced). A crash may "
         "skip numbers, never give one twice")
      ->type_name("F");
  app.add_option_function<std::vector<std::string>>(
         "--patch",
         [&o](const std::vector<std::string>& values) {
           for (const std::string& v : values) {
             std::string why;
             std::optional<Patch> patch = ParsePatch(v, why);
             if (!patch) Refuse("--patch", v, why);
             o.patches.push_back(std::move(*patch));
           }
         },
         "program and verify: write these bytes at ADDR (hexadecimal) into the image, e.g. "
         "F010=DEADBEEF; may be given several times. Bytes the file sets to other values are "
         "refused")
      ->type_name("ADDR=HEXBYTES")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option_function<std::string>(
         "--log",
         [&o](const std::string& v) {
           if (v.empty()) throw CLI::ValidationError("--log needs a file");
           if (v == kStandardOutputName) {
             Refuse("--log", v,
                    "would be standard output; the log must be a regular file (./- for a file "
                    "named -)");
           }
           o.log = v;
         },
         "the station log: append one JSON line per board to FILE (UTC time, version, host, "
         "port, files with their SHA-256, serial number, each command and its result, the first "
         "mismatch, duration, exit status), in one write, synced; never truncated. FILE must be "
         "a regular file of this user, not a link; one that cannot be written stops the run "
         "before any board is touched")
      ->type_name("FILE");
}

std::string CheckProductionOptions(const Options& o,
                                   const std::function<bool(const char*)>& fromCommandLine) {
  const bool programs = Has(o, StepKind::kProgram);
  if (o.serial && !o.serialStart && o.serialFile.empty()) {
    return "--serial needs the first number: --serial-start N or --serial-file F";
  }
  if (o.serialStart && !o.serialFile.empty()) {
    return "--serial-start and --serial-file both give the first number: use one";
  }
  if (!o.serial && (o.serialStart || !o.serialFile.empty())) {
    return std::string(o.serialStart ? "--serial-start" : "--serial-file") +
           " gives the number --serial writes, and no --serial is given";
  }
  if (o.serial && !programs && fromCommandLine("--serial")) {
    return "--serial applies to program, and no program command is given";
  }
  if (!o.patches.empty() && !programs && !Has(o, StepKind::kVerify) && fromCommandLine("--patch")) {
    return "--patch applies to program and verify, and neither is given";
  }
  if (o.serial && o.serialStart) {
    return SerialRangeError(*o.serial, *o.serialStart, std::max<std::size_t>(1, o.ports.size()));
  }
  return "";
}

std::string SerialRangeError(const SerialField& field, std::uint64_t first, std::size_t boards) {
  const std::uint64_t largest = LargestSerial(field);
  const std::uint64_t more = boards - 1;
  if (first <= largest && more <= largest - first) return "";
  const std::string last =
      more == 0 ? std::to_string(first)
                : std::to_string(first) + " to " +
                      (first > UINT64_MAX - more ? std::string("past 18446744073709551615")
                                                 : std::to_string(first + more));
  const bool digits = field.format == NumberFormat::kAscii || field.format == NumberFormat::kHex;
  return "the serial number " + last + " does not fit --serial's " + std::to_string(field.width) +
         (digits ? " digit" : " byte") + (field.width == 1 ? "" : "s") + " (" +
         std::string(FormatName(field.format)) + "; at most " + std::to_string(largest) + ")";
}

std::string PatchedFiles(const Options& options, const FirmwareSet& files,
                         std::optional<std::uint64_t> first, std::size_t boards,
                         std::vector<FirmwareSet>& out) {
  out.clear();
  if (options.patches.empty() && !first) return "";
  const std::size_t sets = first ? boards : 1;
  for (std::size_t board = 0; board < sets; ++board) {
    FirmwareSet own;
    for (const auto& entry : files) {
      // Named, not bound: the lambda below takes them, which clang 14 refuses for bindings.
      const std::string& key = entry.first;
      const std::unique_ptr<ops::Firmware>& file = entry.second;
      std::string path;  // the files as messages name them
      for (const ops::Firmware::Source& source : file->sources) {
        path += (path.empty() ? "" : " + ") + source.name;
      }
      FlashImage image = file->image;
      std::bitset<kFlashSize> set = file->sets;
      auto refuse = [&](const std::string& what, const Patch& patch, const PatchConflict& c) {
        const bool fileSets = file->sets.test(c.address);
        return what + " at " + PatchSpan(patch) + " would change " + AddressText(c.address) +
               " from " + HexByte(c.had) +
               (fileSets ? ", which " + path + " sets," : " (by --patch)") + " to " +
               HexByte(c.wanted) + "; nothing was sent";
      };
      for (const Patch& patch : options.patches) {
        if (const auto c = WritePatch(image, set, patch)) {
          return refuse("--patch " + PatchBytesText(patch), patch, *c);
        }
      }
      if (first) {
        const Patch number = SerialPatch(*options.serial, *first + board);
        if (const auto c = WritePatch(image, set, number)) {
          return refuse("the serial number " + std::to_string(*first + board), number, *c);
        }
      }
      auto patched = ops::Firmware::FromImage(image, set);
      patched->sources = file->sources;
      own.emplace(key, std::move(patched));
    }
    out.push_back(std::move(own));
  }
  return "";
}

bool Production::Prepare(const Options& options, const FirmwareSet& files, Reporter& reporter) {
  options_ = &options;
  files_ = &files;
  reporter_ = &reporter;
  const std::size_t boards = options.ports.size();
  auto stop = [&](const std::string& why) {
    reporter.Error(0, reporter.Name(why));
    return false;
  };
  if (!options.log.empty()) {
    if (const std::string clash = LogClash(options); !clash.empty()) return stop(clash);
    if (const std::string why = log_.Open(options.log, boards); !why.empty()) return stop(why);
    host_ = HostName();
    for (const auto& [key, file] : files) {
      for (const ops::Firmware::Source& source : file->sources) {
        const bool known = std::any_of(hashes_.begin(), hashes_.end(),
                                       [&](const LoggedFile& f) { return f.name == source.name; });
        if (!known) hashes_.push_back({source.name, source.sha256});
      }
    }
  }
  // Every board's image is made and judged before a number is taken from the counter file: a
  // refusal leaves it as it was.
  std::string error;
  const auto judge = [&](std::uint64_t first) {
    if (std::string why = SerialRangeError(*options.serial, first, boards); !why.empty()) {
      return why;
    }
    return PatchedFiles(options, files, first, boards, images_);
  };
  if (options.serial && !options.serialFile.empty()) {
    const SerialTake take = TakeSerials(options.serialFile, boards, judge);
    error = take.error;
    first_ = take.first;
  } else if (options.serial) {
    first_ = options.serialStart;
    error = judge(*first_);
  } else {
    error = PatchedFiles(options, files, std::nullopt, boards, images_);
  }
  if (!error.empty()) {
    first_.reset();
    return stop(error);
  }
  if (first_) {
    for (std::size_t i = 0; i < boards; ++i) {
      const Patch number = SerialPatch(*options.serial, *first_ + i);
      reporter.Serial(static_cast<int>(i + 1), *first_ + i, number.address,
                      "serial: " + std::to_string(*first_ + i) + " written at " +
                          PatchSpan(number) + " (" +
                          std::string(FormatName(options.serial->format)) + ": " +
                          PatchBytesText(number) + ")");
    }
  }
  return true;
}

const FirmwareSet& Production::FilesOf(std::size_t index) const {
  if (images_.empty()) return *files_;
  return images_[std::min(index, images_.size() - 1)];
}

std::optional<std::uint64_t> Production::SerialOf(std::size_t index) const {
  if (!first_) return std::nullopt;
  return *first_ + index;
}

BoardRecord Production::RecordOf(std::size_t index,
                                 std::chrono::system_clock::time_point start) const {
  BoardRecord record;
  record.start = start;
  record.host = host_;
  record.board = static_cast<int>(index + 1);
  record.port = options_->ports[index];
  record.usb = UsbIdentityOfPort(record.port);
  record.files = hashes_;
  record.serial = SerialOf(index);
  return record;
}

void Production::Begin(std::size_t index) {
  if (!log_.IsOpen()) return;
  BoardRecord record = RecordOf(index, std::chrono::system_clock::now());
  for (const Step& step : options_->steps) {
    LoggedStep begun;
    begun.command = std::string(step.command->name);
    begun.operand = StepOperand(step);
    begun.result = "interrupted";
    record.steps.push_back(std::move(begun));
  }
  std::string line = StationLogLine(record);
  constexpr std::string_view kExitZero = "0}";
  if (line.ends_with(kExitZero)) log_.Ready(index, line.substr(0, line.size() - kExitZero.size()));
}

int Production::Log(std::size_t index, const Board& board,
                    std::chrono::system_clock::time_point start, int code) {
  if (!log_.IsOpen()) return code;
  log_.Settled(index);
  BoardRecord record = RecordOf(index, start);
  record.steps = board.Logged();
  record.mismatch = board.FirstMismatch();
  record.seconds = static_cast<double>(board.Elapsed()) / 1e6;
  record.simulated = board.Simulated();
  record.exit = code;
  if (const std::string why = log_.Append(StationLogLine(record)); !why.empty()) {
    reporter_->Error(record.board, reporter_->Name(why));
    return std::max<int>(code, kExitUsage);
  }
  return code;
}

}  // namespace tarvisp::cli
