// SPDX-License-Identifier: GPL-3.0-or-later
// What a simulated chip keeps between runs, as a board keeps it: flash, security bits, status
// byte and boot vector, in a state file of its own.
//
//   std::string error;
//   std::vector<std::string> warnings;
//   auto kept = KeptChip::Open("/home/me/.local/state/tarvisp/sim-1.state", error, warnings);
//   if (!kept) fail(error);                  // in use by another program, a link, a pipe ...
//   kept->Loaded().ApplyTo(chip);            // erased when there was no state or it was damaged
//   ...
//   kept->Keep(chip, warnings, true);        // written when it changed
//
// The lock (flock on FILE.lock) is held while the object lives, so two programs never work on one
// chip. A state file is replaced whole (a temporary file beside it, synced, renamed over it), so
// it is never half-written. One that is damaged or from another format is moved aside (FILE.damaged,
// FILE.other-version), never deleted, and the chip starts erased. A state file that is a link, a
// pipe, a device or another user's is refused without being opened for reading. POSIX only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/chip.h"

namespace tarvisp::sim {

// The contents that survive reset, power and the end of a program.
struct ChipContents {
  std::array<std::uint8_t, kChipFlashSize> flash;
  std::uint8_t security = 0;
  std::uint8_t status = chip::kErasedByte;
  std::uint8_t vector = chip::kDefaultBootVector;

  ChipContents();  // a factory-fresh chip: flash erased, no security bit, status FF, vector FC
  static ChipContents Of(const Chip& chip);
  void ApplyTo(Chip& chip) const;
  bool operator==(const ChipContents&) const = default;
};

// The state file's bytes, and back. Decode says why it refuses: *otherVersion tells a file of
// another format version from a damaged one.
std::vector<std::uint8_t> EncodeState(const ChipContents& contents);
std::optional<ChipContents> DecodeState(std::span<const std::uint8_t> bytes, std::string& why,
                                        bool& otherVersion);

// The folder of the simulated chips' state files: $XDG_STATE_HOME/tarvisp, or
// ~/.local/state/tarvisp when XDG_STATE_HOME is unset, empty or not an absolute path. Empty
// when neither can be found (no home).
std::string StateFolder();
// The state file of the chip behind a port name: "sim" and "sim:1" are one chip, sim-1.state;
// "sim:b" is sim-b.state. Empty, with *why, for a name that cannot stand in a file name (letters,
// digits, '-', '_' and '.' only, at most 64, not starting with '.').
std::string StateFileOf(const std::string& port, std::string* why);

class KeptChip {
 public:
  // Takes the lock and reads the state; nullptr with `error` when the chip is in use (then
  // *inUse, which may be null) or its state file is refused. What is kept aside goes into
  // `warnings`. The folder of `path` is made (mode 700) when it is missing.
  static std::unique_ptr<KeptChip> Open(const std::string& path, std::string& error,
                                        std::vector<std::string>& warnings,
                                        bool* inUse = nullptr);
  ~KeptChip();
  KeptChip(const KeptChip&) = delete;
  KeptChip& operator=(const KeptChip&) = delete;

  const std::string& Path() const { return path_; }
  // What the chip held when it was opened (erased when there was nothing to read).
  const ChipContents& Loaded() const { return saved_; }
  // Writes the chip's contents when they differ from the file's: at once when `now`, else at most
  // every half second of real time (a run on the virtual clock changes the flash thousands of
  // times a second). False when the file could not be written, with a warning the first time.
  bool Keep(const Chip& chip, std::vector<std::string>& warnings, bool now);

 private:
  KeptChip(std::string path, int lockFd);
  bool Save(const ChipContents& contents, std::string& error);

  std::string path_;
  int lockFd_ = -1;
  ChipContents saved_;
  std::int64_t checkedAtUs_ = 0;  // real time of the last comparison
  bool failing_ = false;          // the last save failed and was said
};

}  // namespace tarvisp::sim
