// SPDX-License-Identifier: GPL-3.0-or-later
// Checksums of flash bytes, as a board is compared with a build: CRC-32 as zlib and `crc32`
// compute it, SHA-256 as `sha256sum` prints it.
//
//   Digests d = Digest(bytes);
//   std::printf("CRC-32 %s SHA-256 %s\n", d.crc32Hex().c_str(), d.sha256Hex().c_str());
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tarvisp {

struct Digests {
  std::uint32_t crc32 = 0;
  std::array<std::uint8_t, 32> sha256{};

  std::string crc32Hex() const;   // eight lower-case digits
  std::string sha256Hex() const;  // 64 lower-case digits
};

Digests Digest(std::span<const std::uint8_t> bytes);

}  // namespace tarvisp
