// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "device/isp_answers.h"
#include "firmware/address_text.h"

namespace tarvisp::cli {
namespace {

constexpr int kBarWidth = 30;
// The longest monitor line shown whole; a longer one goes out in pieces of this length.
constexpr std::size_t kMonitorLineMax = 4096;

using Json = nlohmann::ordered_json;

double Seconds(Micros us) {
  return static_cast<double>(us) / 1e6;
}

// Seconds to the millisecond, as a JSON number.
double Milliseconds(Micros us) {
  // Rounds at the third decimal: 1234567 us becomes 1234.567, then 1235, then 1.235.
  return std::round(static_cast<double>(us) / 1e3) / 1e3;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

Reporter::Reporter(std::ostream& out, std::ostream& err, ProgressMode mode,
                   std::vector<std::string> ports)
    : out_(out),
      err_(err),
      mode_(mode),
      ports_(std::move(ports)),
      tasks_(ports_.size() + 1),
      outAsItIs_(StreamOutlet(out)),
      shown_(outAsItIs_.get()),
      monitorLines_(ports_.size() + 1),
      dropped_(ports_.size() + 1),
      logDropped_(ports_.size() + 1) {}

void Reporter::SetMonitorOutput(Outlet* shown, bool sharedWithErrors) {
  std::lock_guard lock(mutex_);
  shown_ = shown != nullptr ? shown : outAsItIs_.get();
  sharedWithErrors_ = sharedWithErrors;
}

void Reporter::SetMonitorLog(Outlet* log, std::string name) {
  std::lock_guard lock(mutex_);
  log_ = log;
  logName_ = std::move(name);
}

void Reporter::EndTargetLine(std::ostream& stream) {
  if (!midLine_) return;
  midLine_ = false;
  shown_->Write("", false);  // what waits goes first
  stream << '\n';
}

std::string Reporter::Name(std::string_view text) const {
  return mode_ == ProgressMode::kJson ? std::string(text) : Printable(text);
}

std::string Reporter::Prefix(int board) const {
  // The test on `board` also protects the index below: board 0 has no port, and board - 1 would
  // wrap to a huge value.
  if (ports_.size() <= 1 || board <= 0) return "";
  return "[" + std::to_string(board) + " " + Name(ports_[static_cast<std::size_t>(board - 1)]) +
         "] ";
}

std::string Reporter::JsonLine(std::string_view event, int board, const Json& fields, bool toErr) {
  Json line = {{"event", std::string(event)}};
  if (board > 0) {
    line["board"] = board;
    line["port"] = ports_[static_cast<std::size_t>(board - 1)];
  }
  line.update(fields);
  std::string text = JsonText(line);
  if (toErr) LineToErr(text);
  return text;
}

// Returns to the start of the line and erases to its end. Without a bar on screen it writes
// nothing, so callers need not check first.
void Reporter::ClearBar() {
  if (barShown_) {
    err_ << "\r\x1b[K";
    barShown_ = false;
  }
}

void Reporter::LineToErr(const std::string& line) {
  if (sharedWithErrors_) EndTargetLine(err_);
  ClearBar();
  err_ << line << '\n';
  if (mode_ == ProgressMode::kBar) DrawBar();
  err_.flush();
}

void Reporter::Result(int board, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (tap_) tap_(board, text);
  if (mode_ == ProgressMode::kJson) {
    // On both streams: stderr keeps every event in order, stdout only the results.
    const std::string line = JsonLine("result", board, {{"text", std::string(text)}});
    if (&out_ != &err_ && !outGone_) out_ << line << '\n';
  } else if (!outGone_) {
    if (&out_ == &err_) ClearBar();
    EndTargetLine(out_);
    out_ << Prefix(board) << text << '\n';
    if (&out_ == &err_ && mode_ == ProgressMode::kBar) DrawBar();
  }
  out_.flush();
}

void Reporter::Detail(int board, std::string_view event, std::string_view text,
                      const Json& fields, bool error) {
  if (mode_ != ProgressMode::kJson) return error ? Error(board, text) : Result(board, text);
  std::lock_guard lock(mutex_);
  Json all = {{"text", std::string(text)}};
  all.update(fields);
  const std::string line = JsonLine(event, board, all);
  if (!error && &out_ != &err_ && !outGone_) out_ << line << '\n';
  out_.flush();
}

void Reporter::Note(int board, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (mode_ == ProgressMode::kNone) return;
  if (mode_ == ProgressMode::kJson) {
    JsonLine("note", board, {{"text", std::string(text)}});
  } else {
    LineToErr(Prefix(board) + std::string(text));
  }
}

void Reporter::Error(int board, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (mode_ == ProgressMode::kJson) {
    JsonLine("error", board, {{"text", std::string(text)}});
  } else {
    LineToErr("tarvisp-cli: " + Prefix(board) + std::string(text));
  }
}

void Reporter::Warning(int board, std::string_view text) {
  std::lock_guard lock(mutex_);
  WarningLine(board, text);
}

void Reporter::ResetOutput(int board, std::string_view line) {
  std::lock_guard lock(mutex_);
  if (mode_ == ProgressMode::kJson) {
    JsonLine("reset-output", board, {{"text", std::string(line)}});
  } else {
    LineToErr(Prefix(board) + "reset: " + Printable(line));
  }
}

void Reporter::WarningLine(int board, std::string_view text) {
  if (mode_ == ProgressMode::kJson) {
    JsonLine("warning", board, {{"text", std::string(text)}});
  } else {
    LineToErr("tarvisp-cli: " + Prefix(board) + "warning: " + std::string(text));
  }
}

std::string Reporter::Amount(const Task& t, bool withTotal) const {
  // The total picks the unit, not the amount done, so both numbers share one unit and it does not
  // change midway. With a total of 65536 bytes, 7168 done reads 7.0/64.0 KB; a total below 10240
  // stays in bytes.
  const bool kilobytes = t.unit == "bytes" && t.total >= 10 * 1024;
  auto number = [&](std::uint64_t units) {
    return kilobytes ? Fixed(static_cast<double>(units) / 1024.0, 1) : std::to_string(units);
  };
  return number(t.done) + (withTotal ? "/" + number(t.total) : "") + " " +
         (kilobytes ? std::string("KB") : t.unit);
}

std::string Reporter::Rate(const Task& t) const {
  const double seconds = Seconds(t.now - t.start);
  // No rate for blocks, nor before the clock has moved, which also avoids dividing by zero.
  // Callers take the empty string to mean that the rate is left out.
  if (t.unit != "bytes" || seconds <= 0) return "";
  // An average since Begin, not a current speed: 65536 bytes after 8 s is 8192 a second, shown as
  // 8.0 KB/s.
  const double rate = static_cast<double>(t.done) / seconds;
  return rate >= 1024 ? Fixed(rate / 1024.0, 1) + " KB/s" : Fixed(rate, 0) + " B/s";
}

void Reporter::Begin(int board, ops::Operation operation, std::uint64_t total,
                     std::string_view unit, Micros now) {
  std::lock_guard lock(mutex_);
  Task& t = tasks_[static_cast<std::size_t>(board)];
  t = Task{std::string(ops::Row(operation).name), std::string(unit), total, 0, now, now, true, 0};
  switch (mode_) {
    case ProgressMode::kJson:
      JsonLine("begin", board,
               {{"operation", t.operation}, {"total", total}, {"unit", std::string(unit)}});
      break;
    case ProgressMode::kPlain:
      LineToErr(Prefix(board) + t.operation + ": " + std::to_string(total) + " " + t.unit);
      break;
    case ProgressMode::kBar:
      DrawBar();
      err_.flush();
      break;
    case ProgressMode::kAuto:
    case ProgressMode::kNone:
      break;
  }
}

void Reporter::Advance(int board, std::uint64_t done, Micros now) {
  std::lock_guard lock(mutex_);
  Task& t = tasks_[static_cast<std::size_t>(board)];
  // An Advance before Begin or after End is ignored.
  if (!t.active) return;
  // Clamped so that the percentage cannot pass 100; DrawBar subtracts the filled part from the
  // width and converts the result to an unsigned size.
  t.done = std::min(done, t.total);
  t.now = now;
  // An operation with nothing to do counts as complete, which avoids dividing by zero. Integer
  // division rounds down, so with a nonzero total 100 appears only once all units are done.
  const int percent = t.total == 0 ? 100 : static_cast<int>(t.done * 100 / t.total);
  switch (mode_) {
    case ProgressMode::kJson:
      // One line a percent at most, so that a 64 KB read does not print thousands.
      if (percent == t.shownPercent) return;
      t.shownPercent = percent;
      JsonLine("progress", board,
               {{"operation", t.operation},
                {"done", t.done},
                {"total", t.total},
                {"unit", t.unit},
                {"seconds", Milliseconds(t.now - t.start)}});
      break;
    case ProgressMode::kPlain: {
      // One line for each new ten percent: after a line at 10%, 14% is skipped (1 equals 1) and
      // 23% is shown (2 against 1). The line for 100% is left to End.
      if (percent / 10 == t.shownPercent / 10 || percent == 100) return;
      t.shownPercent = percent;
      const std::string rate = Rate(t);
      LineToErr(Prefix(board) + t.operation + " " + std::to_string(percent) + "% (" +
                Amount(t, true) + (rate.empty() ? "" : ", " + rate) + ")");
      break;
    }
    case ProgressMode::kBar:
      // Amount and rate are part of the bar, so they too are refreshed only when the percentage
      // changes.
      if (percent == t.shownPercent) return;
      t.shownPercent = percent;
      DrawBar();
      err_.flush();
      break;
    case ProgressMode::kAuto:
    case ProgressMode::kNone:
      break;
  }
}

void Reporter::End(int board, bool ok, Micros now) {
  std::lock_guard lock(mutex_);
  Task& t = tasks_[static_cast<std::size_t>(board)];
  if (!t.active) return;
  t.now = now;
  // Must come before LineToErr below, which redraws the bar from the active tasks; otherwise the
  // finished operation would be drawn again. When no other board is active, the bar goes away.
  t.active = false;
  const std::string seconds = Fixed(Seconds(t.now - t.start), 1) + " s";
  switch (mode_) {
    case ProgressMode::kJson:
      JsonLine("end", board,
               {{"operation", t.operation},
                {"ok", ok},
                {"done", t.done},
                {"total", t.total},
                {"seconds", Milliseconds(t.now - t.start)}});
      break;
    case ProgressMode::kPlain:
    case ProgressMode::kBar: {
      std::string line = Prefix(board) + t.operation + (ok ? " done: " : " failed after ") +
                         Amount(t, false) + " in " + seconds;
      // A failed operation shows how far it got and how long it took, but no rate.
      if (const std::string rate = Rate(t); ok && !rate.empty()) line += " (" + rate + ")";
      LineToErr(line);
      break;
    }
    case ProgressMode::kAuto:
    case ProgressMode::kNone:
      break;
  }
}

// Builds the bar anew from the active tasks. One port gets a full bar with amount and rate;
// several share the line with just a number, operation and percentage each. It does not flush:
// callers do that. Slot 0 is skipped, so work for the run as a whole has no bar.
void Reporter::DrawBar() {
  std::string line;
  int active = 0;
  for (std::size_t b = 1; b < tasks_.size(); ++b) active += tasks_[b].active ? 1 : 0;
  if (active == 0) {
    ClearBar();
    return;
  }
  for (std::size_t b = 1; b < tasks_.size(); ++b) {
    const Task& t = tasks_[b];
    if (!t.active) continue;
    const int percent = t.total == 0 ? 100 : static_cast<int>(t.done * 100 / t.total);
    if (ports_.size() > 1) {
      if (!line.empty()) line += "  ";
      line += "[" + std::to_string(b) + "] " + t.operation + " " + std::to_string(percent) + "%";
      continue;
    }
    // At 50% this is 50 * 30 / 100 = 15 hashes, followed by 15 dashes.
    const int filled = percent * kBarWidth / 100;
    char head[32];
    std::snprintf(head, sizeof head, "%-8s [", t.operation.c_str());
    line = head + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] ";
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    line += pct;
    line += "  " + Amount(t, true);
    if (const std::string rate = Rate(t); !rate.empty()) line += "  " + rate;
  }
  // Erases first, because a shorter bar would leave the tail of the longer one behind it.
  // barShown_ tells ClearBar there is something to erase.
  err_ << "\r\x1b[K" << line;
  barShown_ = true;
}

void Reporter::Trace(int board, const TraceEvent& event, Micros since) {
  std::lock_guard lock(mutex_);
  const std::string at = Fixed(Seconds(event.at - since), 6);
  std::string what;
  std::string direction;
  switch (event.kind) {
    case TraceKind::kSent:
      direction = "sent";
      what = VisibleBytes(event.bytes);
      break;
    case TraceKind::kReceived:
      direction = "received";
      what = VisibleBytes(event.bytes);
      break;
    case TraceKind::kDtr:
      direction = "dtr";
      what = event.high ? "high" : "low";
      break;
    case TraceKind::kRts:
      direction = "rts";
      what = event.high ? "high" : "low";
      break;
    case TraceKind::kLowLatency:
      direction = "low-latency";
      what = std::string(event.text);
      break;
    case TraceKind::kNote:
      direction = "note";
      what = std::string(event.text);
      break;
  }
  if (mode_ == ProgressMode::kJson) {
    JsonLine("trace", board,
             {{"seconds", Seconds(event.at - since)}, {"kind", direction}, {"data", what}});
    return;
  }
  std::string arrow = event.kind == TraceKind::kSent         ? "-> "
                      : event.kind == TraceKind::kReceived   ? "<- "
                      : event.kind == TraceKind::kLowLatency ? ""
                      : event.kind == TraceKind::kNote       ? ""
                      : event.kind == TraceKind::kDtr        ? "DTR "
                                                             : "RTS ";
  LineToErr(Prefix(board) + "trace " + at + " " + arrow + what);
}

void Reporter::TraceNote(int board, std::string_view text, Micros at, Micros since) {
  std::lock_guard lock(mutex_);
  if (mode_ == ProgressMode::kJson) {
    JsonLine("trace", board,
             {{"seconds", Seconds(at - since)}, {"kind", "connect"}, {"data", std::string(text)}});
    return;
  }
  LineToErr(Prefix(board) + "trace " + Fixed(Seconds(at - since), 6) + " " + std::string(text));
}

void Reporter::MonitorBegin(int board, unsigned baud, std::string_view expect,
                            std::optional<double> seconds, bool typing) {
  std::lock_guard lock(mutex_);
  ++monitorsRunning_;
  if (mode_ == ProgressMode::kJson) {
    Json fields = {{"baud", baud}, {"typing", typing}};
    if (!expect.empty()) fields["expect"] = std::string(expect);
    if (seconds) fields["seconds"] = *seconds;
    JsonLine("monitor", board, fields);
    return;
  }
  if (mode_ == ProgressMode::kNone) return;
  std::string text = "monitor: " + Name(ports_[static_cast<std::size_t>(board - 1)]) + " at " +
                     std::to_string(baud) + " baud";
  if (!expect.empty()) text += ", waiting for '" + Name(expect) + "'";
  if (seconds) {
    text += " for up to " + Fixed(*seconds, *seconds == std::trunc(*seconds) ? 0 : 1) + " s";
  }
  if (typing) text += "; keys go to the target, Ctrl-] ends";
  LineToErr(Prefix(board) + text);
}

void Reporter::MonitorOutput(int board, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const auto b = static_cast<std::size_t>(board);
  if (ports_.size() <= 1) Log(board, bytes, bytes.size(), false);
  if (mode_ != ProgressMode::kJson && ports_.size() <= 1) {
    const std::size_t dropped = shown_->Write(bytes, false);
    dropped_[b] += dropped;
    if (!bytes.empty()) midLine_ = dropped != 0 || bytes.back() != '\n';
    return;
  }
  std::string& line = monitorLines_[b];
  for (const char c : bytes) {
    line += c;
    if (c == '\n') {
      EmitMonitorLine(board, line.size());
    } else if (line.size() >= kMonitorLineMax) {
      // A target that never ends its line is still shown, a piece at a time, each ending
      // between characters.
      EmitMonitorLine(board, line.size() - UnfinishedUtf8(line));
    }
  }
}

std::string Reporter::MonitorFlush() {
  std::lock_guard lock(mutex_);
  shown_->Write("", false);
  if (log_ != nullptr) log_->Write("", false);
  if (!shown_->Broken().empty()) {
    outGone_ = true;
    return "cannot write standard output: " + shown_->Broken();
  }
  if (log_ != nullptr && !log_->Broken().empty()) {
    return "cannot write the log " + Name(logName_) + ": " + log_->Broken();
  }
  return "";
}

void Reporter::Log(int board, std::string_view text, std::size_t bytes, bool whole) {
  if (log_ != nullptr && log_->Write(text, whole) != 0) {
    logDropped_[static_cast<std::size_t>(board)] += bytes;
  }
}

void Reporter::EmitMonitorLine(int board, std::size_t length) {
  std::string& line = monitorLines_[static_cast<std::size_t>(board)];
  length = std::min(length, line.size());
  if (length == 0) return;
  const std::string piece = line.substr(0, length);
  line.erase(0, length);
  const std::string ended = piece.back() == '\n' ? "" : "\n";
  if (sharedWithErrors_) ClearBar();
  // A line goes whole or not at all: a reader of JSON lines never gets half of one.
  const std::string shown = mode_ == ProgressMode::kJson
                                ? JsonLine("output", board, {{"text", piece}}, false) + '\n'
                                : Prefix(board) + piece + ended;
  if (shown_->Write(shown, true) != 0) dropped_[static_cast<std::size_t>(board)] += piece.size();
  if (ports_.size() > 1) Log(board, Prefix(board) + piece + ended, piece.size(), true);
}

void Reporter::MonitorEnd(int board, const MonitorEnding& ending) {
  std::lock_guard lock(mutex_);
  EmitMonitorLine(board, std::string::npos);
  const auto b = static_cast<std::size_t>(board);
  if (--monitorsRunning_ <= 0) {
    dropped_[b] += shown_->Drain();
    if (log_ != nullptr) logDropped_[b] += log_->Drain();
  }
  const std::string seconds = Fixed(Seconds(ending.seconds), 2) + " s";
  if (mode_ == ProgressMode::kJson) {
    if (!ending.expect.empty()) {
      JsonLine("expect", board,
               {{"text", ending.expect},
                {"met", ending.met},
                {"seconds", Milliseconds(ending.seconds)}});
    }
    Json fields = {{"reason", ending.reason},
                   {"bytes", ending.bytes},
                   {"seconds", Milliseconds(ending.seconds)},
                   {"dropped", dropped_[b]}};
    if (log_ != nullptr) fields["logDropped"] = logDropped_[b];
    JsonLine("monitor-end", board, fields);
    return;
  }
  if (logDropped_[b] != 0) {
    WarningLine(board, std::to_string(logDropped_[b]) + " bytes not written to the log " +
                           Name(logName_) + ": its reader did not take them in time");
  }
  if (mode_ == ProgressMode::kNone) return;
  if (ending.met) {
    LineToErr(Prefix(board) + "monitor: '" + Name(ending.expect) + "' arrived after " + seconds);
  }
  LineToErr(Prefix(board) + "monitor ended (" + ending.reason + ") after " + seconds + ", " +
            std::to_string(ending.bytes) + " bytes received" +
            (dropped_[b] == 0 ? ""
                              : ", " + std::to_string(dropped_[b]) +
                                    " bytes not shown: standard output did not take them in time"));
}

void Reporter::Summary(const std::vector<int>& exitCodes,
                       const std::vector<std::string>& outcomes,
                       const std::vector<std::optional<std::uint64_t>>& serials) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < exitCodes.size(); ++i) {
    const int board = static_cast<int>(i + 1);
    std::optional<std::uint64_t> serial;
    if (i < serials.size()) serial = serials[i];
    if (mode_ == ProgressMode::kJson) {
      Json fields = {{"exit", exitCodes[i]}, {"outcome", outcomes[i]}};
      if (serial) fields["serial"] = *serial;
      const std::string line = JsonLine("summary", board, fields);
      if (&out_ != &err_ && !outGone_) out_ << line << '\n';
    } else if (!outGone_) {
      ClearBar();
      const std::string number = serial ? "serial " + std::to_string(*serial) + ", " : "";
      out_ << "board " << board << " " << Name(ports_[i]) << ": " << number << outcomes[i] << '\n';
    }
  }
  out_.flush();
}

void Reporter::Serial(int board, std::uint64_t number, std::uint16_t address,
                      std::string_view text) {
  std::lock_guard lock(mutex_);
  if (mode_ == ProgressMode::kJson) {
    const std::string line =
        JsonLine("serial", board,
                 {{"serial", number}, {"address", HexDigits4(address)}, {"text", std::string(text)}});
    if (&out_ != &err_ && !outGone_) out_ << line << '\n';
  } else if (!outGone_) {
    if (&out_ == &err_) ClearBar();
    out_ << Prefix(board) << text << '\n';
  }
  out_.flush();
}

void Reporter::SetResultTap(ResultTap tap) {
  std::lock_guard lock(mutex_);
  tap_ = std::move(tap);
}

}  // namespace tarvisp::cli
