// GetData over arbitrary text and ranges. The first bytes choose the range; the rest is the text,
// in a buffer of exactly its size so that any read past it is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/tarvisp_isp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  std::uint32_t start = 0;
  std::memcpy(&start, data, 4);
  if (data[4] & 0x80) start &= 0xFFFF;  // mostly ranges the chip can answer
  // Span up to 64 KB, or below start when the flag says so.
  const std::uint32_t span = static_cast<std::uint32_t>((data[4] & 0x0F) << 12 | data[5] << 4);
  const std::uint32_t end = (data[4] & 0x40) ? start - 1 - (span & 0xFF) : start + span + 15;
  const std::vector<unsigned char> text(data + 6, data + size);

  // Room for end - start + 1 bytes and at least 16; end below start means no room is promised.
  // A huge range gets room only for what the text could hold: every line takes 32 characters
  // at least, so a parser writing more would be caught.
  std::size_t room = end >= start ? std::size_t{end - start} + 1 : 0;
  room = std::min(room, 16 * (text.size() / 32 + 1));
  std::vector<unsigned char> out(room < 16 ? 16 : room);
  const int result = tarvisp::TarvispIsp::GetData(text.data(), out.data(), start, end, text.size());
  if (result != 0 && result != 1) __builtin_trap();
  if (result == 1 && (end < start || (end - start + 1) % 16 != 0)) __builtin_trap();
  return 0;
}
