// SPDX-License-Identifier: GPL-3.0-or-later
// A HEX file made ready for the chip: read and decoded once, checked before anything is sent.
//
//   std::unique_ptr<Firmware> fw = Firmware::FromText(std::move(bytes));
//   if (const FileProblem* p = fw->Refused()) -> neither program nor verify it
//                                                (DescribeHex(*p) says why; the window its own way)
//
// One verdict for every use: a file that Program would not send as it stands (undecodable, a
// record too long for the loader or running past FFFFH, records overlapping with different data)
// is not verified either, since its image is not what programming it could leave in the chip.
// The rule lives here for the window and tarvisp-cli alike.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/hex.h"

namespace tarvisp::ops {

// Why a file is refused: the pass over the text that refused it (status, place, record). Each
// front end words it once: tarvisp-cli with DescribeHex, the window in its own language.
struct FileProblem : HexScanResult {
  FileProblem() { status = HexStatus::kEndOfFile; }

  bool any() const { return status != HexStatus::kEndOfFile; }
};

class Firmware {
 public:
  // `limit`: the most bytes of text taken; a longer text is refused as too large.
  static std::unique_ptr<Firmware> FromText(std::vector<std::uint8_t> text,
                                            std::size_t limit = kHexTextLimit);
  // An image put together from elsewhere (other formats, several files, numbers written in):
  // the bytes `sets` names, as 16-byte records aligned to 16 in address order, so that it is
  // programmed and verified through the same records and rules as a file.
  static std::unique_ptr<Firmware> FromImage(const FlashImage& image,
                                             const std::bitset<kFlashSize>& sets);
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // The text did not decode (the loader's own refusals).
  bool Undecodable() const { return !load.ok(); }
  // Why the file is neither programmed nor verified; nullptr when it can be used.
  const FileProblem* Refused() const { return problem.any() ? &problem : nullptr; }
  // True when a data record holds bytes and all of them are FF: programming them changes no
  // flash cell. An empty record holds none, so it is no such record.
  static bool OnlyErasedBytes(const HexRecord& record);

  std::vector<std::uint8_t> text;
  FlashImage image{};
  HexLoadResult load;
  ProgramWalk walk;             // views into `text`
  std::vector<int> blocks;      // the blocks its data records touch, ascending
  // The addresses its data records set; every other byte of `image` is FF by default only.
  std::bitset<kFlashSize> sets;
  // Data bytes of its data records as they are sent, a byte that a later record repeats again;
  // walk.flashBytes counts each address once.
  std::uint64_t dataBytes = 0;
  FileProblem problem;          // why it is refused
  // The files it was made from, as named, with the SHA-256 of their bytes as read; filled by
  // whoever read them.
  struct Source {
    std::string name;
    std::string sha256;
  };
  std::vector<Source> sources;

 private:
  Firmware() = default;
};

}  // namespace tarvisp::ops
