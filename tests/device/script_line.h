// A scripted serial line for tests: records what the host does to it, with the virtual time of
// each act, and delivers scripted bytes at given virtual times. Registered under the prefix
// "script", so Com32 opens it like any port.
#pragma once

#include <deque>
#include <functional>
#include <limits>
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

}  // namespace tarvisp::testing
