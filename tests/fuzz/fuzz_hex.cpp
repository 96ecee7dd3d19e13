// SPDX-License-Identifier: GPL-3.0-or-later
// The HEX decoder and the programming walk over arbitrary bytes: no read past the text, both refuse
// the same files at the same place, each refusal points at what it names, and the records the
// walk would send rebuild exactly the image the decoder made.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "firmware/hex.h"

using namespace tarvisp;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsHexDigit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsBlank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> text(data, size);
  static FlashImage image;
  const HexLoadResult load = LoadHex(text, image);
  Check(load.where.offset <= size);
  Check(!load.lastAddress || load.dataRecords > 0);
  // A refusal at a character names that character; one at a record stands on its ':'.
  const std::size_t at = load.where.offset;
  switch (load.status) {
    case HexStatus::kStrayCharacter:
      Check(at < size && data[at] == load.character && data[at] != ':' && !IsBlank(data[at]));
      break;
    case HexStatus::kNotHexDigit:
      Check(at < size && data[at] == load.character && !IsHexDigit(data[at]));
      break;
    case HexStatus::kRecordCut:
    case HexStatus::kChecksumError:
    case HexStatus::kBaseNotZero:
    case HexStatus::kRecordAfterEnd:
      Check(at < size && data[at] == ':');
      break;
    case HexStatus::kEndOfFile: {
      Check(at < size && data[at] == ':');
      // After the end record's checksum no line starts with ':' (blanks, Ctrl-Z, NUL and
      // byte-order marks before it count as none).
      bool lineStart = true;
      for (std::size_t i = at + 11 + 2 * (HexDigit(data[at + 1]) * 16u + HexDigit(data[at + 2]));
           i < size; ++i) {
        Check(!(lineStart && data[i] == ':'));
        if (size - i >= 3 && data[i] == 0xEF && data[i + 1] == 0xBB && data[i + 2] == 0xBF) {
          i += 2;
        } else if (data[i] == '\r' || data[i] == '\n') {
          lineStart = true;
        } else if (data[i] != ' ' && data[i] != '\t' && data[i] != 0x1A && data[i] != 0) {
          lineStart = false;
        }
      }
      break;
    }
    default:
      break;
  }

  const ProgramWalk walk = WalkProgramRecords(text);
  Check(walk.where.offset <= size);
  Check(walk.Sendable() || walk.records.empty());
  std::size_t characters = 0;
  for (const HexRecord& rec : walk.records) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(rec.text.data());
    Check(begin >= data && begin + rec.text.size() <= data + size);
    Check(rec.text.size() == 2 * std::size_t{rec.length} + 11 && rec.text.front() == ':');
    Check(rec.type == kRecordData || rec.type == kRecordEndOfFile);
    Check(rec.length <= kMaxProgramDataBytes);
    Check(rec.type != kRecordData || rec.address + std::size_t{rec.length} <= kFlashSize);
    characters += rec.text.size();
  }
  Check(characters == walk.characters);

  // Both readers share one scanner: they stop at the same place for the same reason, unless the
  // walk refused a record it cannot send first.
  const bool unsendable = walk.status == HexStatus::kRecordTooLong ||
                          walk.status == HexStatus::kRecordPastTop ||
                          walk.status == HexStatus::kRecordOverlaps;
  if (!unsendable) {
    Check(walk.status == load.status);
    Check(walk.where.offset == load.where.offset);
  } else {
    Check(walk.where.offset <= load.where.offset);
    Check(data[walk.where.offset] == ':');
  }
  // Nothing is sent of a file the decoder refuses.
  Check(!walk.Sendable() || load.ok());

  // What programming sends is what was decoded: every record alone, in order, rebuilds the image.
  if (load.ok() && walk.status == HexStatus::kEndOfFile) {
    static FlashImage rebuilt;
    rebuilt.fill(kErasedByte);
    for (const HexRecord& rec : walk.records) {
      if (rec.type != kRecordData) continue;
      // Alone, a record ends where its text does; its data is stored all the same.
      const HexLoadResult one = ParseHex(AsBytes(rec.text), rebuilt);
      Check(one.dataRecords == (rec.length != 0 ? 1u : 0u));
    }
    Check(rebuilt == image);
    // No two records sent disagree about a byte: in any order they leave the same image, which
    // is what a flash that only clears bits ends up holding.
    rebuilt.fill(kErasedByte);
    for (auto rec = walk.records.rbegin(); rec != walk.records.rend(); ++rec) {
      if (rec->type == kRecordData) ParseHex(AsBytes(rec->text), rebuilt);
    }
    Check(rebuilt == image);

    // The writer's text of the last record's neighbourhood decodes back to the same bytes.
    if (load.lastAddress) {
      const std::size_t from = *load.lastAddress & ~std::size_t{0xFF};
      const std::span<const std::uint8_t> window(image.data() + from, 0x100);
      FlashImage back;
      Check(LoadHex(AsBytes(WriteHex(window, static_cast<std::uint16_t>(from))), back).ok());
      Check(std::equal(window.begin(), window.end(), back.begin() + from));
    }
  }
  return 0;
}
