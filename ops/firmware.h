// A HEX file made ready for the chip: read and decoded once, checked before anything is sent.
//
//   std::unique_ptr<Firmware> fw = Firmware::FromText(std::move(bytes));
//   if (fw->Undecodable()) -> refuse it for everything (fw->problem)
//   if (const FileProblem* p = fw->RefusedForProgram()) -> refuse to program it, nothing sent
//
// Program sends the records as the file writes them, so every rule that keeps a file from being
// sent lives here, for the window (Program and Auto) and tarvisp-cli alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/hex.h"

namespace tarvisp::ops {

// Why a file is refused: the pass over the text that refused it (status, place, record), and
// one line for people naming the place.
struct FileProblem : HexScanResult {
  FileProblem() { status = HexStatus::kEndOfFile; }
  std::string text;

  bool any() const { return status != HexStatus::kEndOfFile; }
};

class Firmware {
 public:
  static std::unique_ptr<Firmware> FromText(std::vector<std::uint8_t> text);
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // The text did not decode: nothing can be done with it.
  bool Undecodable() const { return !load.ok(); }
  // Program would refuse it (undecodable, a record too long for the loader, one running past
  // FFFFH); nullptr when it can be sent.
  const FileProblem* RefusedForProgram() const {
    return sendProblem.any() ? &sendProblem : nullptr;
  }
  // True when a data record's bytes are all FF: programming them changes no flash cell.
  static bool OnlyErasedBytes(const HexRecord& record);

  std::vector<std::uint8_t> text;
  FlashImage image{};
  HexLoadResult load;
  ProgramWalk walk;             // views into `text`
  std::vector<int> blocks;      // the blocks its data records touch, ascending
  std::uint64_t dataBytes = 0;  // data bytes of its data records
  FileProblem problem;          // why it does not decode
  FileProblem sendProblem;      // why Program refuses it

 private:
  Firmware() = default;
};

}  // namespace tarvisp::ops
