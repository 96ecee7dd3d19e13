// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of several layers give the chip: the connect's crystal record and flash contents
// that tell every byte from its neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvisp::testing {

// The crystal record the connect sends for 18 MHz.
inline const std::string kOsc18 = ":0100000212EB";

// `count` bytes, each unlike its neighbours; another seed gives other bytes at the same places.
inline std::vector<std::uint8_t> Pattern(std::size_t count, unsigned seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

}  // namespace tarvisp::testing
