// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/cli.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "cli/board.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/options.h"
#include "cli/outlet.h"
#include "cli/output.h"
#include "cli/rates.h"
#include "cli/production.h"
#include "cli/ports.h"
#include "cli/report.h"
#include "device/cable.h"
#include "device/clock.h"
#include "device/line.h"
#include "firmware/image_file.h"
#ifdef TARVISP_WITH_SIM
#include "sim/ports.h"
#endif

namespace tarvisp::cli {

const char kLicenceLines[] =
    "Copyright (C) 2026-2027 the Tarvisp developers.\n"
    "Licence GPL-3.0-or-later <https://www.gnu.org/licenses/gpl-3.0.html>: you may change it and\n"
    "share it; there is NO WARRANTY, to the extent permitted by law.\n";
namespace {

// "-2" for board 2 of several; nothing for a board alone.
std::string BoardSuffix(std::size_t board, std::size_t boards) {
  return boards > 1 ? "-" + std::to_string(board) : "";
}

// Every file a read will write, for every board, must be writable before any board spends
// minutes reading. Several boards write files beside OUT, which must therefore be a file: a
// device, a pipe or standard output would get new files beside it instead (/dev/null-1).
bool CheckOutputs(const Options& options, Reporter& reporter) {
  const bool gang = options.ports.size() > 1;
  for (const Step& step : options.steps) {
    if (step.kind != StepKind::kRead) continue;
    for (std::size_t board = 0; board <= options.ports.size(); ++board) {
      // Board 0: OUT itself, which names the boards' files.
      const std::string path =
          board == 0 ? step.path : OutputPath(step.path, BoardSuffix(board, options.ports.size()));
      if (const OutputTarget target = ResolveOutput(path); gang && target.kind != nullptr) {
        reporter.Error(0, "read: " + reporter.Name(path) + " is " + target.kind +
                              ": with several ports, OUT must be a regular file or a new name "
                              "(each board writes its own file beside it: OUT-1, OUT-2 ...)");
        return false;
      }
      if (board == 0) continue;
      if (const std::string why = CheckOutput(path); !why.empty()) {
        reporter.Error(0, "read: " + reporter.Name(why));
        return false;
      }
    }
  }
  return true;
}

// Whether a read writes into standard output, which then carries nothing else.
bool ReadsToStandardOutput(const Options& options) {
  return std::any_of(options.steps.begin(), options.steps.end(), [](const Step& step) {
    return step.kind == StepKind::kRead && ResolveOutput(step.path).standardOutput;
  });
}

// One board named twice would fail as "in use" by this very program, or be turned away by its
// server as busy: said before any starts.
bool CheckPortsDiffer(const Options& options, Reporter& reporter) {
  const std::vector<std::string>& ports = options.ports;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const LineKind kind = KindOfLine(ports[i]);
#ifdef TARVISP_WITH_SIM
    for (std::size_t j = i + 1; j < ports.size() && sim::IsSimulatedPort(ports[i]); ++j) {
      if (sim::IsSimulatedPort(ports[j]) &&
          sim::SimulatedChipName(ports[i]) == sim::SimulatedChipName(ports[j])) {
        reporter.Error(0, "--port " + reporter.Name(ports[i]) + " and --port " +
                              reporter.Name(ports[j]) + " are one simulated chip");
        return false;
      }
    }
#endif
    if (kind == LineKind::kRegistered) continue;
    for (std::size_t j = i + 1; j < ports.size(); ++j) {
      if (KindOfLine(ports[j]) != kind) continue;
      if (SameDevice(ports[i], ports[j])) {
        reporter.Error(0, "--port " + reporter.Name(ports[i]) + " and --port " +
                              reporter.Name(ports[j]) +
                              " are one device: the same board named twice");
        return false;
      }
    }
  }
  return true;
}

// --progress json, asked before the options' end: a refused command line is then said in JSON too.
bool AsksForJson(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--progress=json" ||
        (args[i] == "--progress" && i + 1 < args.size() && args[i + 1] == "json")) {
      return true;
    }
  }
  return false;
}

// The monitor's log follows the rule of a read's OUT (no link another user made in a shared
// folder, a pipe must have its reader), and is none of the files the run reads or writes, however
// named: the log is emptied when the monitor starts. Said before any port is touched.
bool CheckMonitorLog(const Options& options, Reporter& reporter) {
  const std::string& log = options.monitorLog;
  if (log.empty()) return true;
  auto refuse = [&](const std::string& why) {
    reporter.Error(0, "--monitor-log: " + reporter.Name(why));
    return false;
  };
  if (const char* stream = StandardStream(log)) {
    return refuse(log + " is this run's " + stream + "; the log would write over it");
  }
  // "fw.hex is the file program reads", "f.lnk is fw.hex, the file program reads"
  auto same = [&](const std::string& other, const std::string& what) {
    return refuse(log + " is " + (log == other ? "" : other + ", ") + what +
                  "; the log would write over it");
  };
  for (const Step& step : options.steps) {
    if (step.kind == StepKind::kProgram || step.kind == StepKind::kVerify) {
      for (const std::string& word : step.files) {
        const std::string file = SplitFileName(word).path;
        if (SameFile(log, word) || SameFile(log, file)) {
          return same(file, "the file " + std::string(step.command->name) + " reads");
        }
      }
    }
    if (step.kind != StepKind::kRead) continue;
    for (std::size_t board = 1; board <= options.ports.size(); ++board) {
      const std::string path = OutputPath(step.path, BoardSuffix(board, options.ports.size()));
      if (SameFile(log, path)) return same(path, "the file read writes");
    }
  }
  for (const std::string& port : options.ports) {
    if (KindOfLine(port) == LineKind::kSystem && SameFile(log, port)) {
      return same(port, "the port the monitor watches");
    }
  }
  if (const std::string why = CheckOutput(log); !why.empty()) return refuse(why);
  return true;
}

// Closes the pipes and devices CheckOutputs opened and no read wrote.
struct OutputsReleased {
  ~OutputsReleased() { ReleaseOutputs(); }
};

// While the run lasts the simulated chips are kept in their state files, and what those say goes
// to the run's messages.
struct KeptChipWarnings {
  KeptChipWarnings(bool keeping, Reporter& reporter) : keep(keeping) {
#ifdef TARVISP_WITH_SIM
    if (keep) {
      sim::KeepSimulatedChips(
          [&reporter](const std::string& text) { reporter.Warning(0, reporter.Name(text)); });
    }
#endif
  }
  ~KeptChipWarnings() {
#ifdef TARVISP_WITH_SIM
    if (keep) sim::StopKeepingSimulatedChips();
#endif
  }
  bool keep;
};

bool IsSimulated(const std::string& port) {
#ifdef TARVISP_WITH_SIM
  return sim::IsSimulatedPort(port);
#else
  (void)port;
  return false;
#endif
}

// Every usb: port made the devices it names, said before any board starts. The exit status of a
// pattern that names none (2), or several where one was asked for (1), said; else kExitOk.
int ChooseUsbPorts(Options& options, std::ostream& out, std::ostream& err, ProgressMode mode) {
  const bool patterns = std::any_of(options.ports.begin(), options.ports.end(),
                                    [](const std::string& port) { return IsUsbPattern(port); });
  if (!patterns) return kExitOk;
  const ChosenPorts chosen = ChoosePorts(options.ports, [] { return ListSerialPorts(); });
  Reporter reporter(out, err, mode, {});
  if (!chosen.error.empty()) {
    reporter.Error(0, reporter.Name(chosen.error));
    return chosen.exitCode;
  }
  for (const std::string& note : chosen.notes) reporter.Note(0, reporter.Name(note));
  for (const std::string& warning : chosen.warnings) reporter.Warning(0, reporter.Name(warning));
  options.ports = chosen.ports;
  return kExitOk;
}

int RunCommands(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                const CliEnvironment& environment) {
  const ParsedArguments parsed = ParseArguments(args, environment.variables);
  Options options = parsed.options;  // usb: ports become the devices they name
  if (!parsed.error.empty()) {
    if (AsksForJson(args)) {
      Reporter(out, err, ProgressMode::kJson, {}).Error(0, parsed.error);
    } else {
      err << "tarvisp-cli: " << Printable(parsed.error) << "\nTry 'tarvisp-cli --help'.\n";
    }
    return kExitUsage;
  }
  if (options.help) {
    out << Usage();
    return kExitOk;
  }
  if (options.version) {
    out << "tarvisp-cli " << TARVISP_VERSION << "\n" << kLicenceLines;
    return kExitOk;
  }
  if (options.showConfig) {
    out << parsed.shownConfig;
    return kExitOk;
  }

#ifdef TARVISP_WITH_SIM
  sim::InstallSimulatedPorts();
#endif
  ProgressMode mode = options.progress;
  if (mode == ProgressMode::kAuto) {
    mode = environment.stderrIsTerminal ? ProgressMode::kBar : ProgressMode::kPlain;
  }
  if (options.steps.front().kind == StepKind::kPorts) {
    Reporter lister(out, err, mode, {});
    return ListPorts(ListSerialPorts(), out, lister, mode == ProgressMode::kJson);
  }
  if (const int code = ChooseUsbPorts(options, out, err, mode); code != kExitOk) return code;
  // What a read writes to standard output must come back as it was read: the results go with
  // the other messages.
  const bool alone = options.ports.size() == 1;
  Reporter reporter(alone && ReadsToStandardOutput(options) ? err : out, err, mode, options.ports);
  const KeptChipWarnings keptChipWarnings(environment.keepSimulatedChips, reporter);

  if (options.steps.front().kind == StepKind::kInfo) {
    return RunInfo(options, out, reporter, mode == ProgressMode::kJson);
  }

  FirmwareSet files;
  const OutputsReleased released;
  const auto tell = [&reporter](const std::string& text, bool warning) {
    warning ? reporter.Warning(0, reporter.Name(text)) : reporter.Error(0, reporter.Name(text));
  };
  if (!CheckPortsDiffer(options, reporter) || !LoadFirmware(options, files, tell) ||
      !CheckOutputs(options, reporter) || !CheckMonitorLog(options, reporter)) {
    return kExitUsage;
  }
  if (const std::string warning = RateWarning(options); !warning.empty()) {
    reporter.Warning(0, warning);
  }
  const bool monitors = std::any_of(options.steps.begin(), options.steps.end(),
                                    [](const Step& s) { return s.kind == StepKind::kMonitor; });
  if (monitors && ReadsToStandardOutput(options)) {
    reporter.Error(0,
                   "monitor shows what the target prints on standard output, which a read to "
                   "standard output must carry alone");
    return kExitUsage;
  }
  // Last of the checks: it takes serial numbers from a counter file, which a later refusal would
  // waste.
  Production production;
  if (!production.Prepare(options, files, reporter)) return kExitUsage;
  // What the target prints reaches standard output without waiting on its reader.
  std::unique_ptr<Outlet> shown;
  if (monitors) {
    shown = environment.outputDescriptor >= 0 ? DescriptorOutlet(environment.outputDescriptor)
                                              : StreamOutlet(out);
    reporter.SetMonitorOutput(shown.get(), environment.outputsShared || &out == &err);
  }
  MonitorDesk desk(options.monitorLog, reporter);
  desk.typing = environment.stdinIsTerminal;

  const CableWiring wiring{
      .swap = options.swapLines, .invertDtr = options.invertDtr, .invertRts = options.invertRts};
  const bool gang = options.ports.size() > 1;
  std::vector<std::unique_ptr<Clock>> clocks;
  std::vector<std::unique_ptr<Board>> boards;
  for (std::size_t i = 0; i < options.ports.size(); ++i) {
    const std::string& port = options.ports[i];
    Clock* clock = &RealClock::Instance();
    if (IsSimulated(port)) {
      // The simulated chip runs on simulated time: a two-minute read ends at once.
      clocks.push_back(std::make_unique<VirtualClock>());
      clock = clocks.back().get();
    }
    const int number = static_cast<int>(i + 1);
    boards.push_back(std::make_unique<Board>(number, port, wiring, options, reporter, *clock,
                                             BoardSuffix(i + 1, options.ports.size())));
    boards.back()->SetMonitorDesk(&desk);
  }

  // Each board's results also go to its line in the station log; a board's results come from its
  // own thread.
  reporter.SetResultTap([&boards](int board, std::string_view text) {
    if (board > 0) boards[static_cast<std::size_t>(board - 1)]->KeepResult(text);
  });
  std::vector<int> codes(boards.size(), kExitOk);
  const auto runBoard = [&](std::size_t i) {
    const auto start = std::chrono::system_clock::now();
    production.Begin(i);
    const int code = boards[i]->Run(options.steps, production.FilesOf(i));
    codes[i] = production.Log(i, *boards[i], start, code);
  };
  if (!gang) {
    runBoard(0);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < boards.size(); ++i) threads.emplace_back(runBoard, i);
    for (std::thread& t : threads) t.join();
    std::vector<std::string> outcomes;
    std::vector<std::optional<std::uint64_t>> serials;
    for (std::size_t i = 0; i < boards.size(); ++i) {
      outcomes.push_back(boards[i]->Outcome());
      serials.push_back(production.SerialOf(i));
    }
    reporter.Summary(codes, outcomes, serials);
  }
  reporter.SetResultTap(nullptr);
  boards.clear();  // ports close before the clocks go
  reporter.SetMonitorOutput(nullptr, false);
  return *std::max_element(codes.begin(), codes.end());
}

}  // namespace

int RunCli(std::span<const std::string> args, std::ostream& out, std::ostream& err,
           const CliEnvironment& environment) {
  const int code = RunCommands(args, out, err, environment);
  // A script reads the results from standard output (a full disk, a closed descriptor): an exit
  // status of success must mean they are there.
  if (out.flush().fail()) {
    const ProgressMode mode = AsksForJson(args) ? ProgressMode::kJson : ProgressMode::kPlain;
    Reporter(err, err, mode, {}).Error(0, "cannot write the results to standard output");
    return std::max<int>(code, kExitUsage);
  }
  return code;
}

}  // namespace tarvisp::cli
