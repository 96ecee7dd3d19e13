#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli/board.h"
#include "cli/options.h"
#include "cli/report.h"
#include "device/cable.h"
#include "device/clock.h"
#ifdef TARVISP_WITH_SIM
#include "sim/ports.h"
#endif

namespace tarvisp::cli {
namespace {

namespace fs = std::filesystem;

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
    boards.push_back(std::make_unique<Board>(number, port, wiring, options, reporter, *clock,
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
