#include "cli/cli.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "cli/board.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/report.h"
#include "device/cable.h"
#include "device/clock.h"
#ifdef TARVISP_WITH_SIM
#include "sim/ports.h"
#endif

namespace tarvisp::cli {
namespace {

// "-2" for board 2 of several; nothing for a board alone.
std::string BoardSuffix(std::size_t board, std::size_t boards) {
  return boards > 1 ? "-" + std::to_string(board) : "";
}

// Every file a read will write, for every board, must be writable before any board spends
// minutes reading.
bool CheckOutputs(const Options& options, std::ostream& err) {
  for (const Step& step : options.steps) {
    if (step.kind != StepKind::kRead) continue;
    for (std::size_t board = 1; board <= options.ports.size(); ++board) {
      const std::string path = OutputPath(step.path, BoardSuffix(board, options.ports.size()));
      if (const std::string why = CheckOutput(path); !why.empty()) {
        err << "tarvisp-cli: read: " << why << '\n';
        return false;
      }
    }
  }
  return true;
}

bool IsSimulated(const std::string& port) {
#ifdef TARVISP_WITH_SIM
  return sim::IsSimulatedPort(port);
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
    out << Usage();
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
                                             BoardSuffix(i + 1, options.ports.size())));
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
