// SPDX-License-Identifier: GPL-3.0-or-later
#include "ops/monitor.h"

#include <algorithm>

namespace tarvisp::ops {

// An empty text is met from the start, which also keeps the size less one in Feed from wrapping.
// met_ is set from text_, so text_ must be declared before it.
Expectation::Expectation(std::string text) : text_(std::move(text)), met_(text_.empty()) {}

bool Expectation::Feed(std::string_view bytes) {
  if (met_ || bytes.empty()) return met_;
  // What came before that may still begin the text, then the new bytes: a text split at any
  // point across chunks is found whole here.
  std::string seen = tail_;
  seen.append(bytes);
  if (seen.find(text_) != std::string::npos) {
    met_ = true;
    tail_.clear();
    return true;
  }
  // One character less than the text is enough, as the whole text would have been found above: for
  // "READY", "xREA" is kept and "DY" completes it.
  const std::size_t keep = std::min(seen.size(), text_.size() - 1);
  tail_ = seen.substr(seen.size() - keep);
  return false;
}

bool Expectation::Feed(std::span<const std::uint8_t> bytes) {
  return Feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The session is held by reference and the destructor's Stop may use it, so it must outlive the
// monitor.
Monitor::Monitor(Session& session) : session_(session) {}

Monitor::~Monitor() {
  Stop();
}

Result Monitor::Refused(OpenError why, const std::string& words) const {
  Result r = Result::Of(Outcome::kCannotOpen, Stage::kMonitor);
  r.openError = why;
  r.openFailure = words;
  return r;
}

Result Monitor::Start(unsigned baud) {
  if (!session_.IsOpen()) return Refused(OpenError::kNone, "no port is open");
  Com32& com = session_.isp().com();
  const unsigned before = running_ ? baud_ : session_.baud();
  if (baud != before && com.SetBaud(session_.handle(), baud) == 0) {
    // A line that took part of the settings gets its old rate back.
    com.SetBaud(session_.handle(), before);
    return Refused(OpenError::kSettingsRefused,
                   "this port refuses " + std::to_string(baud) + " baud");
  }
  // A further Start while running changes the rate only: the start time, a noted loss and the rate
  // to go back to all stay. With a session at 9600, Start(19200) and then Start(115200) still has
  // Stop return to 9600.
  if (!running_) {
    sessionBaud_ = before;
    startedAt_ = com.clock().Now();
    lost_ = false;
  }
  running_ = true;
  baud_ = baud;
  return {};
}

Result Monitor::Open(const std::string& device, unsigned baud, const CableWiring& wiring) {
  Stop();
  Com32& com = session_.isp().com();
  // Com32 opens only at the loader's rates; any other the line accepts follows at once.
  const unsigned openBaud = Com32::AcceptedBaud(baud) ? baud : kDefaultMonitorBaud;
  com.SetLinesOnOpen(Com32::LinesOnOpen::kRunning);
  const bool opened = session_.OpenDevice(device, openBaud, wiring);
  // Put back before the result is looked at, so that a failed open does not leave later opens with
  // kRunning.
  com.SetLinesOnOpen(Com32::LinesOnOpen::kResetHeld);
  if (!opened) return session_.CannotOpen(Stage::kMonitor);
  const Result r = Start(baud);
  if (!r.ok()) {
    session_.Close();
    return r;
  }
  // Set only once Start has succeeded; it makes Stop close the port instead of restoring a rate.
  opened_ = true;
  return r;
}

void Monitor::Expect(std::string text) {
  expectation_ = Expectation(std::move(text));
}

MonitorChunk Monitor::Poll(Micros timeout) {
  MonitorChunk chunk;
  if (!running_) return chunk;
  Com32& com = session_.isp().com();
  if (!lost_) {
    chunk.bytes.resize(kMonitorChunk);
    std::uint32_t got = 0;
    const int alive =
        com.ReadMore(session_.handle(), &got, reinterpret_cast<unsigned char*>(chunk.bytes.data()),
                     static_cast<std::uint32_t>(kMonitorChunk), timeout);
    chunk.bytes.resize(got);
    // Bytes that came with the loss are still handed out and searched; from the next call on the
    // read is skipped and only the loss is reported again.
    lost_ = alive == 0;
    // Lets expectationMet be true for one chunk only, the one that completes the expected text.
    const bool before = expectation_.Met();
    chunk.expectationMet = !before && expectation_.Feed(chunk.bytes);
  }
  if (lost_) {
    chunk.lost = true;
    chunk.whyLost = com.WhyLost(session_.handle());
  }
  return chunk;
}

bool Monitor::Send(std::span<const std::uint8_t> bytes) {
  if (!running_ || lost_) return false;
  if (bytes.empty()) return true;
  return session_.isp().com().Write(session_.handle(), static_cast<int>(bytes.size()),
                                    bytes.data()) != 0;
}

bool Monitor::Send(std::string_view bytes) {
  return Send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Monitor::Stop() {
  if (!running_) return;
  running_ = false;
  if (opened_) {
    opened_ = false;
    session_.Close();
    return;
  }
  if (session_.IsOpen() && baud_ != sessionBaud_) {
    session_.isp().com().SetBaud(session_.handle(), sessionBaud_);
  }
}

}  // namespace tarvisp::ops
