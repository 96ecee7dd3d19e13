/*
 * Keeps one simulated chip per device name in a process-wide, mutex-guarded map and opens host
 * lines onto it. Lookups go through one helper that creates a missing chip, so reopening a name
 * finds the same chip state.
 */
#include "sim/ports.h"

#include <map>
#include <mutex>

#include "sim/sim_line.h"

namespace tarvisp::sim {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Chip>> chips;
};

Registry& Chips() {
  static Registry registry;
  return registry;
}

std::shared_ptr<Chip> ChipFor(const std::string& name) {
  Registry& registry = Chips();
  std::lock_guard lock(registry.mutex);
  std::shared_ptr<Chip>& chip = registry.chips[name];
  if (!chip) {
    chip = std::make_shared<Chip>();
    chip->SetProgramRunner(DefaultProgramRunner());
  }
  return chip;
}

}  // namespace

Chip& SimulatedChip(const std::string& name) {
  // The registry's own shared_ptr keeps the chip alive after this temporary one is gone.
  return *ChipFor(name);
}

void ForgetSimulatedChips() {
  Registry& registry = Chips();
  std::lock_guard lock(registry.mutex);
  registry.chips.clear();
}

std::unique_ptr<Line> OpenSimulatedLine(const std::string& name, Clock& clock) {
  std::shared_ptr<Chip> chip = ChipFor(name);
  if (chip->Attached() || chip->Unplugged()) return nullptr;
  return std::make_unique<SimLine>(std::move(chip), clock);
}

}  // namespace tarvisp::sim
