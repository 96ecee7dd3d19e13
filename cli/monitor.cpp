// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor command: Board::Monitor and what it needs of the terminal.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "cli/board.h"
#include "cli/keyboard.h"

namespace tarvisp::cli {
namespace {

// How long one look at the line waits: what arrives is shown and typed keys go out within it.
constexpr Micros kMonitorPoll = 20'000;

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds == std::trunc(seconds) ? "%.0f" : "%.1f", seconds);
  return text;
}

}  // namespace

MonitorDesk::MonitorDesk(std::string logPath, Reporter& reporter)
    : logPath_(std::move(logPath)), reporter_(reporter) {}

MonitorDesk::~MonitorDesk() {
  reporter_.SetMonitorLog(nullptr, "");
}

std::string MonitorDesk::OpenLog() {
  std::lock_guard lock(mutex_);
  if (logPath_.empty() || log_) return "";
  std::string why;
  log_ = cli::OpenLog(logPath_, why);
  if (log_) reporter_.SetMonitorLog(log_.get(), logPath_);
  return why;
}

int Board::MonitorStart() {
  if (desk_ != nullptr) {
    // Made now, not before: a run that fails before its monitor leaves the old file as it was.
    if (const std::string why = desk_->OpenLog(); !why.empty()) {
      return Fail(kExitUsage, "--monitor-log: " + reporter_.Name(why));
    }
  }
  if (!monitor_) monitor_ = std::make_unique<ops::Monitor>(session_);
  const unsigned baud = options_.monitorBaud;
  const ops::Result r =
      session_.IsOpen() ? monitor_->Start(baud) : monitor_->Open(port_, baud, wiring_);
  if (r.ok()) return kExitOk;
  return Fail(kExitConnect, "monitor: cannot use " + reporter_.Name(port_) + " at " +
                                std::to_string(baud) + " baud: " + r.openFailure);
}

int Board::Monitor() {
  if (const int code = MonitorStart(); code != kExitOk) return code;
  ops::Monitor& monitor = *monitor_;
  const std::string expect = options_.expect.value_or("");
  monitor.Expect(expect);
  const MonitorSignals signals;
  std::optional<Keyboard> keyboard;
  if (number_ == 1 && desk_ != nullptr && desk_->typing) keyboard.emplace();
  reporter_.MonitorBegin(number_, options_.monitorBaud, expect, options_.monitorSeconds,
                         keyboard && keyboard->Typing());

  // The simulated chip runs on simulated time, which here keeps pace with the real one: the
  // program prints as it would, and --monitor-seconds are seconds the user waits.
  const bool simulated = dynamic_cast<VirtualClock*>(&clock_) != nullptr;
  const auto realStart = std::chrono::steady_clock::now();
  const Micros start = clock_.Now();
  const bool bounded = options_.monitorSeconds.has_value();
  const Micros bound = static_cast<Micros>(std::llround(options_.monitorSeconds.value_or(0) * 1e6));

  Reporter::MonitorEnding ending;
  ending.expect = expect;
  std::string whyLost;
  std::string unwritable;
  for (;;) {
    if (signals.Raised()) {
      ending.reason = "signal";
      break;
    }
    if (unwritable = reporter_.MonitorFlush(); !unwritable.empty()) {
      ending.reason = "output closed";
      break;
    }
    if (desk_ != nullptr && desk_->ended) {
      ending.reason = "Ctrl-]";
      break;
    }
    const Micros ran = clock_.Now() - start;
    if (bounded && ran >= bound) {
      ending.reason = "time";
      break;
    }
    const ops::MonitorChunk chunk =
        monitor.Poll(bounded ? std::min(kMonitorPoll, bound - ran) : kMonitorPoll);
    if (!chunk.bytes.empty()) {
      ending.bytes += chunk.bytes.size();
      reporter_.MonitorOutput(number_, chunk.bytes);
    }
    if (chunk.expectationMet) {
      ending.reason = "expectation met";
      ending.met = true;
      break;
    }
    if (chunk.lost) {
      ending.reason = "line lost";
      whyLost = chunk.whyLost;
      break;
    }
    if (keyboard) {
      // Nothing while the program is in the background.
      std::string typed = keyboard->Take();
      const std::size_t escape = typed.find(kMonitorEscape);
      if (escape != std::string::npos) typed.resize(escape);
      // A line that went is told by the next look at it.
      if (!typed.empty() && !monitor.Send(typed)) {
        reporter_.Warning(number_, "monitor: what was typed did not leave the port");
      }
      if (escape != std::string::npos) {
        desk_->ended = true;
        ending.reason = "Ctrl-]";
        break;
      }
    }
    if (simulated) {
      const Micros ahead =
          (clock_.Now() - start) - std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - realStart)
                                       .count();
      if (ahead > 0) std::this_thread::sleep_for(std::chrono::microseconds(ahead));
    }
  }
  ending.seconds = clock_.Now() - start;
  keyboard.reset();  // the terminal is itself again before the last words
  monitor.Stop();
  reporter_.MonitorEnd(number_, ending);
  if (ran_ && ending.bytes == 0 && statusBeforeRun_ != 0x00) {
    reporter_.Note(number_,
                   "monitor: nothing came from the target; after run its program starts "
                   "only if the status byte is 00 (vector shows it, status00 sets it to "
                   "00)");
  }
  // A reader that went while the last of it waited.
  if (unwritable.empty()) unwritable = reporter_.MonitorFlush();

  if (!unwritable.empty()) return Fail(kExitUsage, "monitor: " + unwritable);
  if (ending.reason == "line lost") {
    return Fail(kExitCommand, "monitor: the line to " + reporter_.Name(port_) + " went" +
                                  (whyLost.empty() ? "" : ": " + whyLost));
  }
  if (!expect.empty() && !ending.met) {
    const std::string text = "monitor: the target did not print '" + reporter_.Name(expect) + "'";
    if (ending.reason == "time") {
      return Fail(kExitExpect, text + " within " + SecondsText(*options_.monitorSeconds) + " s");
    }
    return Fail(kExitExpect, text + " before the monitor ended (" + ending.reason + ")");
  }
  return kExitOk;
}

}  // namespace tarvisp::cli
