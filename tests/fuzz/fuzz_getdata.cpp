// SPDX-License-Identifier: GPL-3.0-or-later
// GetData over arbitrary text and ranges. The first bytes choose the range; the rest is the text,
// in a buffer of exactly its size so that any read past it is caught. The output buffer holds
// exactly the range, so that any write beyond it is caught too.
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

  // Exactly end - start + 1 bytes when the chip could answer the range; one byte otherwise, as
  // nothing may be written then.
  const bool answerable = end >= start && end <= 0xFFFF;
  const std::size_t room = answerable ? std::size_t{end - start} + 1 : 1;
  constexpr unsigned char kUntouched = 0xA5;
  std::vector<unsigned char> out(room, kUntouched);
  const int result = tarvisp::TarvispIsp::GetData(text.data(), out.data(), start, end, text.size());
  if (result != 0 && result != 1) __builtin_trap();
  if (result == 1 && (!answerable || room % 16 != 0)) __builtin_trap();
  // A dump that is not taken whole leaves nothing behind.
  if (result == 0) {
    for (const unsigned char b : out)
      if (b != kUntouched) __builtin_trap();
  }
  return 0;
}
