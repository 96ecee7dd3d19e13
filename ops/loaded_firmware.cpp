// SPDX-License-Identifier: GPL-3.0-or-later
#include "ops/loaded_firmware.h"

#include <algorithm>

#include "chip/tarvisp_chip.h"
#include "firmware/image.h"

namespace tarvisp::ops {
namespace {

std::vector<int> BlocksTouched(const ProgramWalk& walk) {
  std::vector<int> blocks;
  for (const HexRecord& rec : walk.records) {
    if (rec.type != kRecordData || rec.length == 0) continue;
    const unsigned first = rec.address;
    // The end is inclusive and cut at the top of the flash: 32 bytes at 3FF0H run to 400FH, 16 at
    // FFF8H to FFFFH rather than 10007H.
    const unsigned last = std::min<unsigned>(first + rec.length - 1u, 0xFFFFu);
    for (const chip::Block& b : chip::kBlocks) {
      if (first <= b.last && last >= b.first) blocks.push_back(b.index);
    }
  }
  std::sort(blocks.begin(), blocks.end());
  // unique drops only equal neighbours, so the sort has to come before it.
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  return blocks;
}

}  // namespace

std::unique_ptr<Firmware> Firmware::FromText(std::vector<std::uint8_t> text, std::size_t limit) {
  std::unique_ptr<Firmware> fw(new Firmware());
  fw->text = std::move(text);
  fw->load = LoadHex(fw->text, fw->image, limit);
  if (!fw->load.ok()) {
    // Only the HexScanResult part is copied, the part FileProblem shares with the load result; its
    // status is what makes Refused() return the problem.
    static_cast<HexScanResult&>(fw->problem) = fw->load;
    return fw;
  }
  fw->walk = WalkProgramRecords(fw->text, limit);
  if (!fw->walk.Sendable()) {
    static_cast<HexScanResult&>(fw->problem) = fw->walk;
  }
  for (const HexRecord& rec : fw->walk.records) {
    if (rec.type != kRecordData) continue;
    // Two records giving the same 16 bytes add 32 here but mark 16 addresses in sets.
    fw->dataBytes += rec.length;
    // A sendable walk holds no record past FFFFH.
    for (unsigned i = 0; i < rec.length; ++i) fw->sets.set(rec.address + i);
  }
  fw->blocks = BlocksTouched(fw->walk);
  return fw;
}

std::unique_ptr<Firmware> Firmware::FromImage(const FlashImage& image,
                                              const std::bitset<kFlashSize>& sets) {
  // Going through HEX text fills walk, blocks and dataBytes by the same path as a file, and the
  // records then view text that the new object owns.
  const std::string text = WriteImage(FileFormat::kIntelHex, image, sets);
  return FromText(std::vector<std::uint8_t>(text.begin(), text.end()), kLargeHexTextLimit);
}

bool Firmware::OnlyErasedBytes(const HexRecord& record) {
  // Without the length test an empty record would skip the loop below and return true.
  if (record.type != kRecordData || record.length == 0) return false;
  // ':' LL AAAA TT, then two digits a data byte.
  const std::size_t first = 9;
  if (record.text.size() < first + 2u * record.length) return false;
  for (std::size_t i = 0; i < 2u * record.length; ++i) {
    const char c = record.text[first + i];
    if (c != 'F' && c != 'f') return false;
  }
  return true;
}

}  // namespace tarvisp::ops
