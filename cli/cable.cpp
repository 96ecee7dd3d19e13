/*
 * Gives an unusually wired cable a device name of its own, so that code opening ports by name
 * needs no knowledge of wiring. WireCable stores the real device and its wiring in a table shared
 * by the whole process; opening that name later looks both up, opens the device and wraps it in a
 * line that redirects the modem lines. A mutex guards the table.
 */
#include "cli/cable.h"

#include <map>
#include <mutex>
#include <utility>

#include "device/tty_line.h"

namespace tarvisp::cli {
namespace {

constexpr char kCablePrefix[] = "cable";

class CableLine final : public Line {
 public:
  CableLine(std::unique_ptr<Line> inner, const CableWiring& wiring)
      : inner_(std::move(inner)), wiring_(wiring) {}

  bool Configure(unsigned baud) override { return inner_->Configure(baud); }
  bool Write(std::span<const std::uint8_t> bytes) override { return inner_->Write(bytes); }
  std::size_t Waiting() override { return inner_->Waiting(); }
  std::size_t Take(std::span<std::uint8_t> buf) override { return inner_->Take(buf); }
  std::size_t WaitFor(std::size_t count, Micros timeout) override {
    return inner_->WaitFor(count, timeout);
  }
  bool Alive() override { return inner_->Alive(); }
  bool SetDtr(bool high) override { return Drive(true, high); }
  bool SetRts(bool high) override { return Drive(false, high); }
  void DiscardInput() override { inner_->DiscardInput(); }

 private:
  // `dtr`: the line the usual cable has on DTR (RESET). The inversions belong to the port's pins,
  // whichever input of the board they reach.
  bool Drive(bool dtr, bool high) {
    // Both != act as exclusive or. The swap picks the pin first, then that pin's own inversion
    // sets the level: with swap and invertRts, SetDtr(true) becomes SetRts(false).
    const bool pinDtr = dtr != wiring_.swap;
    const bool level = high != (pinDtr ? wiring_.invertDtr : wiring_.invertRts);
    return pinDtr ? inner_->SetDtr(level) : inner_->SetRts(level);
  }

  std::unique_ptr<Line> inner_;
  CableWiring wiring_;
};

struct Cables {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, CableWiring>> byName;
};

Cables& TheCables() {
  static Cables cables;
  return cables;
}

std::unique_ptr<Line> OpenCable(const std::string& name, Clock& clock) {
  // Copied out so that the mutex is free before the port opens: a slow open holds up no other
  // board, and a device that is itself a cable name can take the lock again.
  std::pair<std::string, CableWiring> entry;
  {
    Cables& c = TheCables();
    std::lock_guard lock(c.mutex);
    auto it = c.byName.find(name);
    if (it == c.byName.end()) return nullptr;
    entry = it->second;
  }
  auto inner = OpenPlainLine(entry.first, clock);
  if (!inner) return nullptr;
  return WrapCable(std::move(inner), entry.second);
}

}  // namespace

std::unique_ptr<Line> WrapCable(std::unique_ptr<Line> inner, const CableWiring& wiring) {
  return std::make_unique<CableLine>(std::move(inner), wiring);
}

std::unique_ptr<Line> OpenPlainLine(const std::string& device, Clock& clock) {
  if (LineFactory factory = FindLineFactory(device)) return factory(device, clock);
  return TtyLine::Open(device, clock);
}

std::string WireCable(const std::string& device, const CableWiring& wiring) {
  if (wiring.Usual()) return device;
  Cables& c = TheCables();
  std::lock_guard lock(c.mutex);
  if (c.byName.empty()) RegisterLineFactory(kCablePrefix, OpenCable);
  // Entries are never removed, so the size yields a fresh number: 1 for the first cable, 3 for the
  // third, even when the device was wired before.
  const std::string name = std::string(kCablePrefix) + ":" + std::to_string(c.byName.size() + 1);
  c.byName[name] = {device, wiring};
  return name;
}

}  // namespace tarvisp::cli
