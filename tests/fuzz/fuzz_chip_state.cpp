// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated chip's state file over arbitrary bytes: a file is taken only when it is exactly
// the encoding of what it yields. Then a state made of the input, spoiled by one bit or cut short
// where the input says, is never taken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/chip_state.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvisp::sim::ChipContents;
  using tarvisp::sim::DecodeState;
  using tarvisp::sim::EncodeState;
  const std::span<const std::uint8_t> input(data, size);
  std::string why;
  bool otherVersion = false;
  if (const auto read = DecodeState(input, why, otherVersion)) {
    const std::vector<std::uint8_t> again = EncodeState(*read);
    Check(std::equal(again.begin(), again.end(), input.begin(), input.end()));
  } else {
    Check(!why.empty());
  }

  if (size < 4) return 0;
  ChipContents made;
  made.security = static_cast<std::uint8_t>(data[0] & 0x0E);
  made.status = data[1];
  made.vector = data[2];
  std::copy_n(data + 4, std::min(size - 4, made.flash.size()), made.flash.begin());
  std::vector<std::uint8_t> bytes = EncodeState(made);
  const auto read = DecodeState(bytes, why, otherVersion);
  Check(read && *read == made);
  const std::size_t at = (static_cast<std::size_t>(data[3]) * 7919 + size) % bytes.size();
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  Check(!DecodeState(cut, why, otherVersion));
  bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1u << (data[3] & 7)));
  Check(!DecodeState(bytes, why, otherVersion));
  return 0;
}
