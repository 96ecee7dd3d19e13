// SPDX-License-Identifier: GPL-3.0-or-later
// The S-record decoder over arbitrary bytes: no read past the text, every refusal points at what
// it names, at the line and column the HEX decoder would count, and what it takes writes back,
// in S-records and in Intel HEX, to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "firmware/image.h"
#include "firmware/image_file.h"
#include "firmware/srec.h"

using namespace tarvisp;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsHexDigit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> text(data, size);
  static FlashImage image;
  static std::bitset<kFlashSize> sets;
  const SrecResult r = LoadSrec(text, image, sets);
  const std::size_t at = r.where.offset;
  Check(at <= size);
  const HexPosition counted = PositionOf(text, at);
  Check(counted.line == r.where.line && counted.column == r.where.column);
  switch (r.status) {
    case SrecStatus::kNotRecord:
      // A line's first character, or what follows its 'S' in the place of a type digit.
      Check(at < size && data[at] == r.character);
      Check((at > 0 && data[at - 1] == 'S') || (data[at] != ' ' && data[at] != '\t'));
      break;
    case SrecStatus::kTrailing:
      Check(at < size && data[at] == r.character && data[at] != ' ' && data[at] != '\t');
      break;
    case SrecStatus::kNotHexDigit:
      Check(at < size && data[at] == r.character && !IsHexDigit(data[at]));
      break;
    case SrecStatus::kRecordCut:
      Check(at == size || data[at] == '\r' || data[at] == '\n');
      break;
    case SrecStatus::kReservedType:
    case SrecStatus::kBadCount:
    case SrecStatus::kChecksumError:
    case SrecStatus::kPastTop:
    case SrecStatus::kOverlaps:
    case SrecStatus::kCountMismatch:
    case SrecStatus::kRecordAfterEnd:
    case SrecStatus::kEnded:
      Check(at + 1 < size && data[at] == 'S' && data[at + 1] >= '0' && data[at + 1] <= '9');
      break;
    default:
      break;
  }
  // Bytes the records do not set stay erased: every byte that is not FF is one they set.
  std::size_t setNotErased = 0;
  for (std::size_t a = sets._Find_first(); a < kFlashSize; a = sets._Find_next(a)) {
    setNotErased += image[a] != kErasedByte;
  }
  Check(static_cast<std::size_t>(std::count_if(image.begin(), image.end(), [](std::uint8_t b) {
          return b != kErasedByte;
        })) == setNotErased);
  if (!r.ok()) return 0;

  // What was taken writes back to the same bytes, in either text format.
  for (FileFormat format : {FileFormat::kSrecord, FileFormat::kIntelHex}) {
    const std::string written = WriteImage(format, image, sets);
    const DecodedFile back = DecodeFile(AsBytes(written), format, 0);
    Check(back.ok());
    Check(back.image.sets == sets);
    for (std::size_t a = sets._Find_first(); a < kFlashSize; a = sets._Find_next(a)) {
      Check(back.image.bytes[a] == image[a]);
    }
  }
  return 0;
}
