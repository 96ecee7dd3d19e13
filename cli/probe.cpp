// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli probe: which cable wiring and which reset steps reach the boot loader, for the bench.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cli/board.h"
#include "cli/rates.h"
#include "chip/uart_rate.h"
#include "cli/latency.h"
#include "cli/options.h"

namespace tarvisp::cli {
namespace {

// The configured wiring first, then every other: swapped lines, and each pin inverted or not.
std::vector<CableWiring> WiringsToTry(const CableWiring& configured) {
  std::vector<CableWiring> wirings = {configured};
  for (int bits = 0; bits < 8; ++bits) {
    const CableWiring w{
        .swap = (bits & 1) != 0, .invertDtr = (bits & 2) != 0, .invertRts = (bits & 4) != 0};
    if (w != configured) wirings.push_back(w);
  }
  return wirings;
}

std::string WiringName(const CableWiring& wiring) {
  return wiring.Usual() ? "usual wiring" : ops::CableOptionsLine({.wiring = wiring, .stepMs = std::nullopt});
}

// How a try went, for its line of the report.
std::string Answer(const ops::Result& r) {
  if (r.ok()) return "the boot loader answered 'U' and the crystal record";
  const bool silent = r.cause == IspOutcome::kSilent || r.cause == IspOutcome::kNotWritten;
  if (r.stage == ops::Stage::kSync) {
    return silent ? "no answer to 'U'"
                  : std::string("a wrong answer to 'U' (") + Describe(r.cause) + ")";
  }
  return std::string("answered 'U', not the crystal record (") + Describe(r.cause) + ")";
}

struct Reached {
  CableWiring wiring;
  std::optional<std::uint32_t> stepMs;  // nothing on a line without modem lines
  bool bootSelectKnown = true;
};

}  // namespace

int Board::Probe() {
  const std::string name = reporter_.Name(port_);
  reporter_.Note(number_, "probing " + name + " at " + std::to_string(options_.baud) +
                              " baud, crystal " + std::to_string(options_.osc) + " MHz");
  // Opens the port through `wiring`, so that the lines start as that cable leaves them; the
  // probe's exit code when it does not open.
  auto open = [&](const CableWiring& wiring) -> std::optional<int> {
    if (session_.OpenDevice(port_, options_.baud, wiring)) return std::nullopt;
    const ops::Result r = session_.CannotOpen(ops::Stage::kOpen);
    session_.Close();
    return Failure(r, ops::Operation::kProbe);
  };
  if (const std::string driver = DriverReport(port_); !driver.empty()) {
    reporter_.Result(number_, "probe: " + driver);
  }
  // A line that went answers no further try: said in its words, not as a board that is silent.
  auto lineWent = [&](const std::string& lost) {
    session_.Close();
    return Fail(kExitConnect, "probe: cannot connect through " + name + ": " + lost);
  };
  // Measured once, on the first try that reaches the loader; told after the wirings.
  std::optional<std::string> trip;
  std::string lostMeasuring;
  auto measureRoundTrip = [&]() -> std::string {
    ops::RoundTrip measured;
    const ops::Result r = session_.MeasureRoundTrip(measured);
    if (!r.ok()) {
      lostMeasuring = LineLost(r);
      return std::string("round trip not measured: reading the boot vector failed (") +
             (lostMeasuring.empty() ? Describe(r.cause) : lostMeasuring.c_str()) + ")";
    }
    const HANDLE h = session_.handle();
    return RoundTripReport(port_, measured, Com32::LowLatencyOf(h),
                           isp_.com().LatencyAllowance(h) > 0);
  };
  std::vector<Reached> reached;
  bool modemLinesAsked = false;
  bool modemLines = true;
  for (const CableWiring& wiring : WiringsToTry(wiring_)) {
    std::optional<ops::ResetTry> answered;
    for (ops::ResetTry reset : session_.Resets()) {
      if (const std::optional<int> failed = open(wiring)) return *failed;
      if (!modemLinesAsked) {
        modemLinesAsked = true;
        modemLines = session_.HasModemLines();
        if (!modemLines) {
          reporter_.Result(number_, "probe: " + ops::NoModemLines(name, "its boot loader"));
          // One try, whose sync waits the whole silence bound: there is nothing to fall back to.
          reset = {.kind = ops::ResetTry::Kind::kNone, .stepMs = 0};
        }
      }
      const ops::Result r = session_.TryReset(options_.osc, reset);
      const std::string lost = r.ok() ? "" : LineLost(r);
      reporter_.Result(number_, "probe: " +
                                    (modemLines ? WiringName(wiring) + ", " + Steps(reset)
                                                : std::string("without a reset")) +
                                    ": " + (lost.empty() ? Answer(r) : "the line went"));
      if (!lost.empty()) return lineWent(lost);
      if (r.ok() && !answered) answered = reset;
      if (r.ok() && !trip) {
        trip = measureRoundTrip();
        if (!lostMeasuring.empty()) {
          reporter_.Result(number_, "probe: " + *trip);
          return lineWent(lostMeasuring);
        }
      }
      if (!modemLines) break;
    }
    if (!modemLines) {
      if (answered) reached.push_back({.wiring = wiring, .stepMs = std::nullopt});
      break;
    }
    if (!answered) continue;
    // With the boot select left low only a loader that starts on every reset answers; then the
    // boot-select line of this wiring cannot be told from the others.
    if (const std::optional<int> failed = open(wiring)) return *failed;
    const ops::Result alone = session_.TryReset(options_.osc, *answered, ops::BootSelect::kLow);
    if (const std::string lost = alone.ok() ? "" : LineLost(alone); !lost.empty()) {
      reporter_.Result(number_,
                       "probe: " + WiringName(wiring) + ", boot select left low: the line went");
      return lineWent(lost);
    }
    const bool known = !alone.ok() && alone.stage == ops::Stage::kSync;
    reporter_.Result(
        number_, "probe: " + WiringName(wiring) + ", boot select left low: " +
                     (known ? "no answer, so the boot loader starts when this wiring selects it"
                            : "the boot loader answered too, as it does on every reset when the "
                              "status byte is not 00: the boot-select line is undetermined"));
    reached.push_back({.wiring = wiring, .stepMs = answered->stepMs, .bootSelectKnown = known});
  }
  session_.Close();

  if (reached.empty()) {
    return Fail(kExitConnect, "probe: the boot loader on " + name +
                                  " answered none of the tries. Check that:\n" +
                                  ops::ConnectChecklist());
  }
  // A wiring whose boot-select line proved itself first; otherwise in the order tried.
  std::stable_partition(reached.begin(), reached.end(),
                        [](const Reached& r) { return r.bootSelectKnown; });
  for (const Reached& r : reached) {
    const std::string options = ops::CableOptionsLine({.wiring = r.wiring, .stepMs = r.stepMs});
    reporter_.Result(number_, "probe: reaches the board: " +
                                  (options.empty() ? std::string(ops::kNoCableOptions) : options) +
                                  (r.bootSelectKnown ? "" : " (boot select undetermined)"));
  }
  if (trip) reporter_.Result(number_, "probe: " + *trip);
  reporter_.Result(number_, "probe: rates a crystal of " + CrystalWords(options_.xtalHz) +
                                " makes within 3 % (--baud): " + RatesFor(options_.xtalHz) +
                                "; --baud auto takes " +
                                std::to_string(chip::AutoRate(options_.xtalHz, kBaudRates)));
  return kExitOk;
}

}  // namespace tarvisp::cli
