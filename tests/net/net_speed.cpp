// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-net-speed: how close to the line's own limit tarvisp-cli programs a full 64 KB image
// through ser2net, on the loopback, to tarvisp-sim pacing its line at 19200 baud.
//
// The line limit comes from the simulated chip on the virtual clock, as tarvisp-bench computes
// it: the run's characters at 10 bits each plus the chip's programming time. The same run then
// goes over the pseudo-terminal itself and through ser2net as rfc2217://, both on the real clock,
// each with tarvisp-cli's own Board. The connect's modem-line steps are not line time and are left
// out of the ratios. Takes about four minutes; exits 1 when the network run misses 1.10 times the
// limit or an operation fails. Real time: run it on a machine that is otherwise idle.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/board.h"
#include "cli/options.h"
#include "cli/report.h"
#include "device/cable.h"
#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "tests/net/net_support.h"
#include "tests/support/sim_process.h"

namespace {

using tarvisp::Micros;
namespace fs = std::filesystem;

constexpr unsigned kBaud = 19200;
constexpr double kTarget = 1.10;

struct Run {
  int code = -1;
  double seconds = 0;  // without the connect
  double elapsed = 0;  // with it
};

Run RunBoard(const std::string& port, const std::vector<std::string>& commands,
             tarvisp::Clock& clock) {
  std::vector<std::string> args = {"--port",     port,  "--baud", std::to_string(kBaud),
                                   "--progress", "none"};
  args.insert(args.end(), commands.begin(), commands.end());
  const tarvisp::cli::ParsedArguments parsed = tarvisp::cli::ParseArguments(args);
  std::ostringstream out, err;
  tarvisp::cli::FirmwareSet files;
  Run run;
  if (!parsed.error.empty() || !tarvisp::cli::LoadFirmware(parsed.options, files, err)) {
    std::fprintf(stderr, "tarvisp-net-speed: %s%s\n", parsed.error.c_str(), err.str().c_str());
    return run;
  }
  tarvisp::cli::Reporter reporter(out, err, tarvisp::cli::ProgressMode::kNone, {port});
  {
    tarvisp::cli::Board board(1, port, tarvisp::CableWiring{}, parsed.options, reporter, clock, "");
    run.code = board.Run(parsed.options.steps, files);
    run.seconds = static_cast<double>(board.Elapsed() - board.ConnectTime()) / 1e6;
    run.elapsed = static_cast<double>(board.Elapsed()) / 1e6;
  }
  if (run.code != 0)
    std::fprintf(stderr, "tarvisp-net-speed: %s: %s", port.c_str(), err.str().c_str());
  return run;
}

// Seconds the run's characters need on the wire, plus the chip's own work, without the connect.
double LineLimit(const std::string& hex) {
  using tarvisp::sim::Chip;
  auto limit = [](const Chip& chip) {
    const tarvisp::sim::ChipStats& s = chip.Stats();
    return static_cast<double>(s.received + s.answered) * 10.0 / kBaud +
           static_cast<double>(s.working) / 1e6;
  };
  tarvisp::sim::InstallSimulatedPorts();
  tarvisp::sim::ForgetSimulatedChips();
  Chip& connectChip = tarvisp::sim::SimulatedChip("sim:connect");
  {
    tarvisp::VirtualClock clock;
    tarvisp::TarvispIsp isp(clock);
    const tarvisp::HANDLE h = isp.com().OpenDevice("sim:connect", kBaud);
    connectChip.ResetStats();
    isp.BootMode(h);
    isp.AutoBaud(h);
    isp.SpecifyOscilator(h, 18);
    isp.com().Close(h);
  }
  const double connect = limit(connectChip);
  Chip& chip = tarvisp::sim::SimulatedChip("sim:speed");
  chip.ResetStats();
  tarvisp::VirtualClock clock;
  if (RunBoard("sim:speed", {"program", hex, "--no-verify"}, clock).code != 0) return 0;
  return limit(chip) - connect;
}

// The commands of one run share its connect: `vector vector vector` through ser2net in front of
// the pseudo-terminal (a server that never acknowledges a modem-line change, so each connect
// waits for that) against `vector` alone, the median of five runs each.
int CommandsShareTheConnect() {
  constexpr double kSharedTarget = 1.2;
  tarvisp::testing::TempDir dir("speed");
  tarvisp::testing::SimProcess sim({});
  const std::string pty = sim.Path();
  if (pty.empty()) return 1;
  tarvisp::testing::Ser2net server(dir.path(), pty);
  if (!server.Ready()) {
    std::fprintf(stderr, "tarvisp-net-speed: ser2net did not start: %s\n", server.Log().c_str());
    return 1;
  }
  auto median = [&](const std::vector<std::string>& commands) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      const Run run = RunBoard(server.Url("rfc2217"), commands, tarvisp::RealClock::Instance());
      if (run.code != 0) return -1.0;
      times.push_back(run.elapsed);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const double one = median({"vector"});
  const double three = median({"vector", "vector", "vector"});
  if (one <= 0 || three <= 0) return 1;
  std::printf(
      "through ser2net (rfc2217://), median of 5: vector %.2f s, vector vector vector "
      "%.2f s, %.3f times (target %.1f)\n",
      one, three, three / one, kSharedTarget);
  return three / one <= kSharedTarget ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--vector") == 0) {
    if (!tarvisp::testing::Ser2net::Installed()) {
      std::fputs("tarvisp-net-speed: ser2net is not installed\n", stderr);
      return 1;
    }
    return CommandsShareTheConnect();
  }
  if (argc > 1) {
    std::puts(
        "Usage: tarvisp-net-speed [--vector]\n"
        "Programs a full 64 KB image at 19200 baud over tarvisp-sim's pseudo-terminal and through\n"
        "ser2net as rfc2217:// on 127.0.0.1, and prints each against the line limit, without the\n"
        "connect. Exits 1 when the network run is slower than 1.10 times the limit.\n"
        "--vector: vector vector vector through ser2net against vector alone, with the\n"
        "connect (a few seconds); exits 1 above 1.2 times.");
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 1;
  }
  if (!tarvisp::testing::Ser2net::Installed()) {
    std::fputs("tarvisp-net-speed: ser2net is not installed\n", stderr);
    return 1;
  }
  tarvisp::testing::TempDir dir("speed");
  std::mt19937 random(2024);
  std::vector<std::uint8_t> image(tarvisp::chip::kFlashSize);
  for (auto& b : image) b = static_cast<std::uint8_t>(random());
  const std::string hex = (dir / "full.hex").string();
  std::ofstream(hex, std::ios::binary) << tarvisp::WriteHex(image, 0, 16);

  const double limit = LineLimit(hex);
  if (limit <= 0) return 1;
  std::printf("line limit without the connect: %.2f s\n", limit);

  tarvisp::testing::SimProcess sim({});
  const std::string pty = sim.Path();
  if (pty.empty()) return 1;
  const std::vector<std::string> program = {"program", hex, "--no-verify"};
  const Run local = RunBoard(pty, program, tarvisp::RealClock::Instance());
  std::printf("over the pseudo-terminal:       %.2f s, %.3f times the limit\n", local.seconds,
              local.seconds / limit);

  tarvisp::testing::Ser2net server(dir.path(), pty);
  if (!server.Ready()) {
    std::fprintf(stderr, "tarvisp-net-speed: ser2net did not start: %s\n", server.Log().c_str());
    return 1;
  }
  const Run net = RunBoard(server.Url("rfc2217"), program, tarvisp::RealClock::Instance());
  const double ratio = net.seconds / limit;
  std::printf("through ser2net (rfc2217://):   %.2f s, %.3f times the limit (target %.2f)\n",
              net.seconds, ratio, kTarget);
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average at the end: %.2f\n", load[0]);
  return local.code == 0 && net.code == 0 && ratio <= kTarget ? 0 : 1;
}
