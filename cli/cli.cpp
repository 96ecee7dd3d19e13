#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli/board.h"
#include "cli/cable.h"
#include "cli/options.h"
#include "cli/report.h"
#include "device/chip.h"
#include "device/clock.h"
#include "firmware/hex.h"
#include "firmware/hex_file.h"
#ifdef TARVISP_WITH_SIM
#include "sim/ports.h"
#endif

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

std::vector<int> BlocksTouched(const ProgramWalk& walk) {
  std::vector<int> blocks;
  for (const HexRecord& rec : walk.records) {
    if (rec.type != kRecordData || rec.length == 0) continue;
    const unsigned first = rec.address;
    const unsigned last = std::min<unsigned>(first + rec.length - 1u, 0xFFFFu);
    for (const chip::Block& b : chip::kBlocks) {
      if (first <= b.last && last >= b.first) blocks.push_back(b.index);
    }
  }
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  return blocks;
}

// A read's output must be writable before any board spends minutes reading.
bool CheckOutputs(const Options& options, std::ostream& err) {
  for (const Step& step : options.steps) {
    if (step.kind != StepKind::kRead) continue;
    std::error_code ec;
    if (fs::is_directory(step.path, ec)) {
      err << "tarvisp-cli: read: " << step.path << " is a directory\n";
      return false;
    }
    const OutputTarget target = ResolveOutput(step.path);
    if (target.direct) {
      if (::access(target.file.c_str(), W_OK) != 0) {
        err << "tarvisp-cli: read: cannot write " << step.path << '\n';
        return false;
      }
      continue;
    }
    const fs::path path(target.file);
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (!fs::is_directory(dir, ec) || ::access(dir.c_str(), W_OK) != 0) {
      err << "tarvisp-cli: read: cannot write into " << dir.string() << '\n';
      return false;
    }
  }
  return true;
}

bool IsSimulated(const std::string& port) {
#ifdef TARVISP_WITH_SIM
  const std::string prefix = sim::kSimulatedPortPrefix;
  return port == prefix || port.rfind(prefix + ":", 0) == 0;
#else
  (void)port;
  return false;
#endif
}

}  // namespace

bool LoadFirmware(const Options& options, FirmwareSet& files, std::ostream& err) {
  std::vector<std::string> programmed;
  for (const Step& step : options.steps) {
    if (step.kind == StepKind::kProgram) programmed.push_back(step.path);
  }
  for (const Step& step : options.steps) {
    if (step.kind != StepKind::kProgram && step.kind != StepKind::kVerify) continue;
    if (files.count(step.path) != 0) continue;
    auto file = std::make_unique<Firmware>();
    file->path = step.path;
    std::string error;
    if (!ReadHexFile(step.path, file->text, error)) {
      err << "tarvisp-cli: " << error << '\n';
      return false;
    }
    const HexLoadResult load = LoadHex(file->text, file->image);
    if (!load.ok()) {
      err << "tarvisp-cli: " << step.path << ": " << DescribeHex(load) << '\n';
      return false;
    }
    const bool programs =
        std::find(programmed.begin(), programmed.end(), step.path) != programmed.end();
    if (load.bytesDropped != 0 && !programs) {
      err << "tarvisp-cli: " << step.path << ": warning: " << load.bytesDropped
          << " data bytes lie beyond FFFFH and are left out\n";
    }
    file->walk = WalkProgramRecords(file->text);
    // Only sending needs short records; a verify compares the decoded image whatever they are.
    if (file->walk.status == HexStatus::kRecordTooLong && programs) {
      err << "tarvisp-cli: " << step.path << ": line " << file->walk.where.line << ": a record of "
          << file->walk.recordLength << " data bytes is longer than the boot loader takes ("
          << kMaxProgramDataBytes << "); write the file with shorter records\n";
      return false;
    }
    // Records go to the chip unchanged: one that runs past the top would reach addresses the
    // decoded image, and so the verify, leave out.
    for (const HexRecord& rec : file->walk.records) {
      if (!programs || rec.type != kRecordData) continue;
      if (rec.address + std::size_t{rec.length} > kFlashSize) {
        char at[8];
        std::snprintf(at, sizeof at, "%04XH", rec.address);
        err << "tarvisp-cli: " << step.path << ": line " << rec.where.line << ": a record of "
            << int{rec.length} << " data bytes at " << at
            << " runs past FFFFH, the top of the flash\n";
        return false;
      }
    }
    for (const HexRecord& rec : file->walk.records) {
      if (rec.type == kRecordData) file->dataBytes += rec.length;
    }
    file->blocks = BlocksTouched(file->walk);
    files.emplace(step.path, std::move(file));
  }
  return true;
}

int RunCli(std::span<const std::string> args, std::ostream& out, std::ostream& err,
           const CliEnvironment& environment) {
  const ParsedArguments parsed = ParseArguments(args);
  const Options& options = parsed.options;
  if (!parsed.error.empty()) {
    err << "tarvisp-cli: " << parsed.error << "\nTry 'tarvisp-cli --help'.\n";
    return kExitUsage;
  }
  if (options.help) {
    out << kUsage;
    return kExitOk;
  }
  if (options.version) {
    out << "tarvisp-cli " << TARVISP_VERSION << '\n';
    return kExitOk;
  }

  FirmwareSet files;
  if (!LoadFirmware(options, files, err) || !CheckOutputs(options, err)) return kExitUsage;

#ifdef TARVISP_WITH_SIM
  sim::InstallSimulatedPorts();
#endif
  ProgressMode mode = options.progress;
  if (mode == ProgressMode::kAuto) {
    mode = environment.stderrIsTerminal ? ProgressMode::kBar : ProgressMode::kPlain;
  }
  Reporter reporter(out, err, mode, options.ports);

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
    boards.push_back(std::make_unique<Board>(number, port, WireCable(port, wiring), options,
                                             reporter, *clock,
                                             gang ? "-" + std::to_string(number) : ""));
  }

  std::vector<int> codes(boards.size(), kExitOk);
  if (!gang) {
    codes[0] = boards[0]->Run(options.steps, files);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < boards.size(); ++i) {
      threads.emplace_back([&, i] { codes[i] = boards[i]->Run(options.steps, files); });
    }
    for (std::thread& t : threads) t.join();
    std::vector<std::string> outcomes;
    for (const auto& board : boards) outcomes.push_back(board->Outcome());
    reporter.Summary(codes, outcomes);
  }
  boards.clear();  // ports close before the clocks go
  return *std::max_element(codes.begin(), codes.end());
}

}  // namespace tarvisp::cli
