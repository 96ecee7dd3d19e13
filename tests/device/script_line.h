// SPDX-License-Identifier: GPL-3.0-or-later
// A scripted serial line for tests: records what the host does to it, with the virtual time of
// each act, and delivers scripted bytes at given virtual times. Registered under the prefix
// "script", so Com32 opens it like any port. All in this header, so that a fuzz target, which
// links only the plain libraries, can use it too.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/line.h"

namespace tarvisp::testing {

struct Script {
  enum class Act { kConfigure, kWrite, kTake, kDtr, kRts, kDiscard };
  struct Event {
    Micros at;
    Act act;
    std::string bytes{};  // kWrite, kTake
    bool high = false;    // kDtr, kRts
    unsigned baud = 0;    // kConfigure
  };

  // Called on every write with the bytes and the time; typically schedules the reply.
  std::function<void(const std::string& written, Micros at)> onWrite;
  bool configureOk = true;
  Micros diesAt = std::numeric_limits<Micros>::max();  // the line vanishes then
  Micros latencyAllowance = 0;                         // as a network port reports it
  bool modemLines = true;  // false: DTR and RTS changes fail, as on a pty or socket://

  // Filled by the line.
  std::vector<Event> events;
  std::vector<std::string> opened;  // device names, one per open
  int openLines = 0;
  bool dtr = false;
  bool rts = false;

  // Bytes that reach the host at `at`.
  void Arrive(Micros at, const std::string& bytes);
  // Bytes scheduled or received and not yet taken.
  std::size_t Unread() const;

  std::vector<std::string> Writes() const;
  std::vector<Event> Only(Act act) const;

  // Scheduled arrivals, in time order, and what has arrived.
  std::deque<std::pair<Micros, std::string>> pending;
  std::string inbox;
};

class ScriptLine final : public Line {
 public:
  ScriptLine(Script& script, Clock& clock);
  ~ScriptLine() override;

  bool Configure(unsigned baud) override;
  bool Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Waiting() override;
  std::size_t Take(std::span<std::uint8_t> buf) override;
  std::size_t WaitFor(std::size_t count, Micros timeout) override;
  bool Alive() override;
  bool SetDtr(bool high) override;
  bool SetRts(bool high) override;
  void DiscardInput() override;
  Micros LatencyAllowance() const override { return s_.latencyAllowance; }

 private:
  void Settle();

  Script& s_;
  Clock& clock_;
};

// Registers "script" for the life of the object; every line opened shares `script`.
class ScriptRegistration {
 public:
  explicit ScriptRegistration(Script& script);
  ~ScriptRegistration();
};

// --- Definitions ---
inline void Script::Arrive(Micros at, const std::string& bytes) {
  auto it = std::upper_bound(pending.begin(), pending.end(), at,
                             [](Micros t, const auto& p) { return t < p.first; });
  pending.insert(it, {at, bytes});
}

inline std::size_t Script::Unread() const {
  std::size_t n = inbox.size();
  for (const auto& p : pending) n += p.second.size();
  return n;
}

inline std::vector<std::string> Script::Writes() const {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (e.act == Act::kWrite) out.push_back(e.bytes);
  return out;
}

inline std::vector<Script::Event> Script::Only(Act act) const {
  std::vector<Event> out;
  for (const Event& e : events)
    if (e.act == act) out.push_back(e);
  return out;
}

inline ScriptLine::ScriptLine(Script& script, Clock& clock) : s_(script), clock_(clock) {
  ++s_.openLines;
}
inline ScriptLine::~ScriptLine() {
  --s_.openLines;
}

inline void ScriptLine::Settle() {
  const Micros now = std::min(clock_.Now(), s_.diesAt);
  while (!s_.pending.empty() && s_.pending.front().first <= now) {
    s_.inbox += s_.pending.front().second;
    s_.pending.pop_front();
  }
}

inline bool ScriptLine::Configure(unsigned baud) {
  s_.events.push_back({.at = clock_.Now(), .act = Script::Act::kConfigure, .baud = baud});
  return s_.configureOk;
}

inline bool ScriptLine::Write(std::span<const std::uint8_t> bytes) {
  if (!Alive()) return false;
  std::string text(bytes.begin(), bytes.end());
  const Micros at = clock_.Now();
  s_.events.push_back({.at = at, .act = Script::Act::kWrite, .bytes = text});
  if (s_.onWrite) s_.onWrite(text, at);
  return true;
}

inline std::size_t ScriptLine::Waiting() {
  Settle();
  return s_.inbox.size();
}

inline std::size_t ScriptLine::Take(std::span<std::uint8_t> buf) {
  Settle();
  const std::size_t n = std::min(buf.size(), s_.inbox.size());
  std::copy_n(s_.inbox.begin(), n, buf.begin());
  s_.events.push_back(
      {.at = clock_.Now(), .act = Script::Act::kTake, .bytes = s_.inbox.substr(0, n)});
  s_.inbox.erase(0, n);
  return n;
}

inline std::size_t ScriptLine::WaitFor(std::size_t count, Micros timeout) {
  const Micros deadline = clock_.Now() + timeout;
  for (;;) {
    Settle();
    if (s_.inbox.size() >= count || !Alive()) return s_.inbox.size();
    Micros next = s_.pending.empty() ? deadline : std::min(s_.pending.front().first, deadline);
    next = std::min(next, s_.diesAt);
    if (next <= clock_.Now()) return s_.inbox.size();  // deadline reached
    clock_.PauseMicros(next - clock_.Now());
  }
}

inline bool ScriptLine::Alive() {
  return clock_.Now() < s_.diesAt;
}

inline bool ScriptLine::SetDtr(bool high) {
  s_.events.push_back({.at = clock_.Now(), .act = Script::Act::kDtr, .high = high});
  s_.dtr = high;
  return s_.modemLines;
}

inline bool ScriptLine::SetRts(bool high) {
  s_.events.push_back({.at = clock_.Now(), .act = Script::Act::kRts, .high = high});
  s_.rts = high;
  return s_.modemLines;
}

inline void ScriptLine::DiscardInput() {
  Settle();
  s_.events.push_back({.at = clock_.Now(), .act = Script::Act::kDiscard});
  s_.inbox.clear();
}

inline ScriptRegistration::ScriptRegistration(Script& script) {
  RegisterLineFactory("script", [&script](const std::string& name, Clock& clock) {
    script.opened.push_back(name);
    return std::make_unique<ScriptLine>(script, clock);
  });
}
inline ScriptRegistration::~ScriptRegistration() {
  UnregisterLineFactory("script");
}

}  // namespace tarvisp::testing
