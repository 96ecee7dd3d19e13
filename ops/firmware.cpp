/*
 * Builds a Firmware from HEX text and records why it may not be used. The text moves into the
 * object first, because the walk's records are views into it; LoadHex then fills the image, and a
 * failure there ends the work with problem and sendProblem alike. Otherwise WalkProgramRecords
 * lists the records, and sendProblem keeps the first reason found against sending them. The byte
 * count and the touched blocks are derived from those records.
 */
#include "ops/firmware.h"

#include <algorithm>
#include <cstdio>

#include "device/chip.h"

namespace tarvisp::ops {
namespace {

std::vector<int> BlocksTouched(const ProgramWalk& walk) {
  std::vector<int> blocks;
  for (const HexRecord& rec : walk.records) {
    // An empty record must be left out: at address 0 its length less one would wrap to the largest
    // unsigned value, be cut to FFFFH and seem to touch the whole flash.
    if (rec.type != kRecordData || rec.length == 0) continue;
    const unsigned first = rec.address;
    const unsigned last = std::min<unsigned>(first + rec.length - 1u, 0xFFFFu);
    for (const chip::Block& b : chip::kBlocks) {
      if (first <= b.last && last >= b.first) blocks.push_back(b.index);
    }
  }
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  return blocks;
}

std::string LineText(const HexPosition& where) {
  return "line " + std::to_string(where.line);
}

}  // namespace

std::unique_ptr<Firmware> Firmware::FromText(std::vector<std::uint8_t> text) {
  std::unique_ptr<Firmware> fw(new Firmware());
  fw->text = std::move(text);
  fw->load = LoadHex(fw->text, fw->image);
  if (!fw->load.ok()) {
    fw->problem = {.status = fw->load.status, .where = fw->load.where, .text = DescribeHex(fw->load)};
    fw->sendProblem = fw->problem;
    return fw;
  }
  fw->walk = WalkProgramRecords(fw->text);
  if (fw->walk.status == HexStatus::kRecordTooLong) {
    fw->sendProblem = {.status = fw->walk.status,
                       .where = fw->walk.where,
                       .recordLength = fw->walk.recordLength,
                       .text = LineText(fw->walk.where) + ": a record of " +
                               std::to_string(fw->walk.recordLength) +
                               " data bytes is longer than the boot loader takes (" +
                               std::to_string(kMaxProgramDataBytes) + ")"};
  } else if (!fw->walk.Sendable()) {
    fw->sendProblem = {.status = fw->walk.status, .where = fw->walk.where};
    fw->sendProblem.text = LineText(fw->walk.where) + ": " + std::string(HexMessage(fw->walk.status));
  }
  // A problem the walk already reported is not replaced here. The sum of address and length is one
  // past the last byte: 16 bytes at FFF0H give 10000H and fit, 17 give 10001H and do not.
  for (const HexRecord& rec : fw->walk.records) {
    if (rec.type != kRecordData) continue;
    // Records go to the chip unchanged: one that runs past the top would reach addresses the
    // decoded image, and so the verify, leave out.
    if (!fw->sendProblem.any() && rec.address + std::size_t{rec.length} > kFlashSize) {
      char at[8];
      std::snprintf(at, sizeof at, "%04XH", rec.address);
      fw->sendProblem = {.where = rec.where,
                         .recordLength = rec.length,
                         .address = rec.address,
                         .pastTop = true,
                         .text = LineText(rec.where) + ": a record of " +
                                 std::to_string(rec.length) + " data bytes at " + at +
                                 " runs past FFFFH, the top of the flash"};
    }
    fw->dataBytes += rec.length;
  }
  fw->blocks = BlocksTouched(fw->walk);
  return fw;
}

bool Firmware::OnlyErasedBytes(const HexRecord& record) {
  if (record.type != kRecordData) return false;
  // ':' LL AAAA TT, then two digits a data byte.
  const std::size_t first = 9;
  // Text too short for the length it announces gives false, so the loop cannot index past its end;
  // two data bytes need 9 + 4 = 13 characters.
  if (record.text.size() < first + 2u * record.length) return false;
  for (std::size_t i = 0; i < 2u * record.length; ++i) {
    const char c = record.text[first + i];
    if (c != 'F' && c != 'f') return false;
  }
  return true;
}

}  // namespace tarvisp::ops
