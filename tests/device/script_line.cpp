/*
 * Plays a serial line from a Script that the test holds: scheduled bytes move from pending to
 * inbox once the clock reaches their time, and what the host does is appended to events. Settle()
 * makes that move and runs before a method looks at the inbox, so no thread is needed. ScriptLine
 * holds only references, so lines opened on one Script share its queues, and the Script and the
 * clock must outlive them.
 */
#include "tests/device/script_line.h"

#include <algorithm>
#include <memory>

namespace tarvisp::testing {

void Script::Arrive(Micros at, const std::string& bytes) {
  // upper_bound places the new bytes after those already due at the same time, so chunks with
  // equal times keep the order of the calls.
  auto it = std::upper_bound(pending.begin(), pending.end(), at,
                             [](Micros t, const auto& p) { return t < p.first; });
  pending.insert(it, {at, bytes});
}

std::size_t Script::Unread() const {
  std::size_t n = inbox.size();
  for (const auto& p : pending) n += p.second.size();
  return n;
}

std::vector<std::string> Script::Writes() const {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (e.act == Act::kWrite) out.push_back(e.bytes);
  return out;
}

std::vector<Script::Event> Script::Only(Act act) const {
  std::vector<Event> out;
  for (const Event& e : events)
    if (e.act == act) out.push_back(e);
  return out;
}

ScriptLine::ScriptLine(Script& script, Clock& clock) : s_(script), clock_(clock) {
  ++s_.openLines;
}
ScriptLine::~ScriptLine() {
  --s_.openLines;
}

void ScriptLine::Settle() {
  // The clock is capped at diesAt: bytes due at that very moment still arrive, later ones stay in
  // pending.
  const Micros now = std::min(clock_.Now(), s_.diesAt);
  while (!s_.pending.empty() && s_.pending.front().first <= now) {
    s_.inbox += s_.pending.front().second;
    s_.pending.pop_front();
  }
}

bool ScriptLine::Configure(unsigned baud) {
  s_.events.push_back({.at = clock_.Now(), .act = Script::Act::kConfigure, .baud = baud});
  return s_.configureOk;
}

bool ScriptLine::Write(std::span<const std::uint8_t> bytes) {
  if (!Alive()) return false;
  std::string text(bytes.begin(), bytes.end());
  const Micros at = clock_.Now();
  s_.events.push_back({.at = at, .act = Script::Act::kWrite, .bytes = text});
  // The callback runs after the event is logged and may call Arrive(); a reply due at `at` is
  // there at the next Settle().
  if (s_.onWrite) s_.onWrite(text, at);
  return true;
}

std::size_t ScriptLine::Waiting() {
  Settle();
  return s_.inbox.size();
}

std::size_t ScriptLine::Take(std::span<std::uint8_t> buf) {
  Settle();
  const std::size_t n = std::min(buf.size(), s_.inbox.size());
  std::copy_n(s_.inbox.begin(), n, buf.begin());
  s_.events.push_back(
      {.at = clock_.Now(), .act = Script::Act::kTake, .bytes = s_.inbox.substr(0, n)});
  s_.inbox.erase(0, n);
  return n;
}

std::size_t ScriptLine::WaitFor(std::size_t count, Micros timeout) {
  const Micros deadline = clock_.Now() + timeout;
  for (;;) {
    Settle();
    if (s_.inbox.size() >= count || !Alive()) return s_.inbox.size();
    // Sleeps to whichever comes first: the next arrival, the deadline or the line's death. With 2
    // bytes due at 10 and 2 at 40, a wait for 3 from time 0 with timeout 100 pauses to 10, then to
    // 40, and returns 4.
    Micros next = s_.pending.empty() ? deadline : std::min(s_.pending.front().first, deadline);
    next = std::min(next, s_.diesAt);
    if (next <= clock_.Now()) return s_.inbox.size();  // deadline reached
    clock_.PauseMicros(next - clock_.Now());
  }
}

bool ScriptLine::Alive() {
  return clock_.Now() < s_.diesAt;
}

bool ScriptLine::SetDtr(bool high) {
  s_.events.push_back({.at = clock_.Now(), .act = Script::Act::kDtr, .high = high});
  s_.dtr = high;
  return true;
}

bool ScriptLine::SetRts(bool high) {
  s_.events.push_back({.at = clock_.Now(), .act = Script::Act::kRts, .high = high});
  s_.rts = high;
  return true;
}

void ScriptLine::DiscardInput() {
  // Bytes already due are moved in first and so dropped; those due later still arrive.
  Settle();
  s_.events.push_back({.at = clock_.Now(), .act = Script::Act::kDiscard});
  s_.inbox.clear();
}

ScriptRegistration::ScriptRegistration(Script& script) {
  // The factory keeps a reference to script, so the Script must outlive the registration.
  RegisterLineFactory("script", [&script](const std::string& name, Clock& clock) {
    script.opened.push_back(name);
    return std::make_unique<ScriptLine>(script, clock);
  });
}
ScriptRegistration::~ScriptRegistration() {
  UnregisterLineFactory("script");
}

}  // namespace tarvisp::testing
