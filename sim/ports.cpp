// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/ports.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "sim/sim_line.h"
#ifndef _WIN32
#include "sim/chip_state.h"
#endif

namespace tarvisp::sim {

namespace {

#ifndef _WIN32
// Keeps one simulated chip per name for the whole process, opens lines to them and, where state
// files are supported, carries their contents from run to run. An open finds or makes the chip,
// loads its state file if keeping is on, and gives the line a callback that writes the file back.
// The public functions lock the registry before using it; EntryFor, TakeStateFile and Save don't
// lock it themselves. Keeping has to be switched on before an open for that open to use a file.
struct Kept {
  std::shared_ptr<KeptChip> file;
  bool nowhere = false;  // no folder for the state: kept for this process only, said once
};
#else
// Empty on Windows, so that Entry has the same shape on both platforms.
struct Kept {};
#endif

struct Entry {
  std::shared_ptr<Chip> chip;
  Kept kept;
};

// The map never moves its entries, so an Entry reference stays valid while other chips are added,
// until the map is cleared.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Entry> chips;
  bool keeping = false;
  ChipWarnings warn;
  ~Registry();
};

// Built at the first call and destroyed at the program's end, when its destructor writes the state
// files.
Registry& Chips() {
  static Registry registry;
  return registry;
}

// Warnings come from the threads of a gang's boards: one at a time.
void Warn(const ChipWarnings& warn, const std::vector<std::string>& warnings) {
  // Separate from the registry's mutex, which may already be held here. A `warn` callback must
  // therefore not call functions that lock the registry: it would wait for its own thread.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  for (const std::string& text : warnings) {
    if (warn) {
      warn(text);
    } else {
      std::fprintf(stderr, "warning: %s\n", text.c_str());
    }
  }
}

#ifndef _WIN32
// Writes what changed; at the end of the program nobody is left to hear a warning but stderr.
void Save(Entry& entry, const ChipWarnings& warn) {
  if (!entry.kept.file) return;
  std::vector<std::string> warnings;
  entry.kept.file->Keep(*entry.chip, warnings, true);
  Warn(warn, warnings);
}
#endif

// Saves chips with an open line too, unlike ForgetSimulatedChips.
Registry::~Registry() {
#ifndef _WIN32
  for (auto& [name, entry] : chips) Save(entry, nullptr);
#endif
}

Entry& EntryFor(Registry& registry, const std::string& name) {
  Entry& entry = registry.chips[SimulatedChipName(name)];
  // operator[] adds an empty entry for a new name, and the null chip marks it as not set up yet.
  if (!entry.chip) {
    entry.chip = std::make_shared<Chip>();
    entry.chip->SetProgramRunner(DefaultProgramRunner());
  }
  return entry;
}

#ifndef _WIN32
// Takes the chip's state file at its first open while the chips are kept; false when it cannot
// be used, with the reason given to OpenLine.
bool TakeStateFile(Registry& registry, const std::string& name, Entry& entry) {
  // Nothing to do when keeping is off, the file is already held, or the missing folder was already
  // reported.
  if (!registry.keeping || entry.kept.file || entry.kept.nowhere) return true;
  if (StateFolder().empty()) {
    entry.kept.nowhere = true;
    Warn(registry.warn, {"neither XDG_STATE_HOME nor HOME names a folder: the simulated chip " +
                         SimulatedChipName(name) + " keeps its contents for this run only"});
    return true;
  }
  std::string error;
  const std::string path = StateFileOf(name, &error);
  if (path.empty()) {
    RefuseRegisteredOpen(OpenError::kOther, error);
    return false;
  }
  std::vector<std::string> warnings;
  bool inUse = false;
  std::unique_ptr<KeptChip> file = KeptChip::Open(path, error, warnings, &inUse);
  // Passed on before the result is tested, so warnings reach the user even when the open fails.
  Warn(registry.warn, warnings);
  if (!file) {
    RefuseRegisteredOpen(inUse ? OpenError::kInUse : OpenError::kOther, error);
    return false;
  }
  // The file is stored only after its contents are applied; a failed open leaves `kept` empty, so
  // the next open tries again.
  file->Loaded().ApplyTo(*entry.chip);
  entry.kept.file = std::move(file);
  return true;
}
#endif

}  // namespace

std::string SimulatedChipName(const std::string& port) {
  return port == kSimulatedPortPrefix ? std::string(kSimulatedPortPrefix) + ":1" : port;
}

void KeepSimulatedChips(ChipWarnings warn) {
  Registry& registry = Chips();
  std::lock_guard lock(registry.mutex);
#ifndef _WIN32
  registry.keeping = true;
#endif
  registry.warn = std::move(warn);
}

void StopKeepingSimulatedChips() {
  Registry& registry = Chips();
  std::lock_guard lock(registry.mutex);
#ifndef _WIN32
  for (auto& [name, entry] : registry.chips) {
    // Must come before `kept` is reset, since Save needs the file.
    if (!entry.chip->Attached()) Save(entry, registry.warn);
    entry.kept = {};  // an open line holds its file, and writes it, until it closes
  }
#endif
  registry.keeping = false;
  registry.warn = nullptr;
}

void KeepSimulatedChipsNow() {
#ifndef _WIN32
  Registry& registry = Chips();
  std::lock_guard lock(registry.mutex);
  for (auto& [name, entry] : registry.chips) Save(entry, registry.warn);
#endif
}

// Makes the chip if needed but doesn't take its state file; that waits for OpenSimulatedLine.
Chip& SimulatedChip(const std::string& name) {
  Registry& registry = Chips();
  std::lock_guard lock(registry.mutex);
  return *EntryFor(registry, name).chip;
}

void ForgetSimulatedChips() {
  Registry& registry = Chips();
  std::lock_guard lock(registry.mutex);
#ifndef _WIN32
  for (auto& [name, entry] : registry.chips) {
    if (!entry.chip->Attached()) Save(entry, registry.warn);
  }
#endif
  registry.chips.clear();
}

std::unique_ptr<Line> OpenSimulatedLine(const std::string& name, Clock& clock) {
  Registry& registry = Chips();
  std::unique_lock lock(registry.mutex);
  Entry& entry = EntryFor(registry, name);
  // Tested before TakeStateFile, so a file is never loaded into a chip that is in use.
  if (entry.chip->Attached() || entry.chip->Unplugged()) return nullptr;
#ifndef _WIN32
  if (!TakeStateFile(registry, name, entry)) return nullptr;
  auto line = std::make_unique<SimLine>(entry.chip, clock);
  if (std::shared_ptr<KeptChip> file = entry.kept.file) {
    Chip* chip = entry.chip.get();
    // Holds the file by shared_ptr, so it outlasts a reset of the entry, but the chip by plain
    // pointer, which relies on the chip living as long as the line.
    line->SetKeeper([file, chip](bool closing) {
      std::vector<std::string> warnings;
      file->Keep(*chip, warnings, closing);
      if (!warnings.empty()) Warn(Chips().warn, warnings);
    });
  }
  return line;
#else
  return std::make_unique<SimLine>(entry.chip, clock);
#endif
}

}  // namespace tarvisp::sim
