// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/digest.h"

#include <zlib.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace tarvisp {
namespace {

// Computes a CRC-32 through zlib and a SHA-256 through the system's or OpenSSL's library, and
// prints either as lower-case hex. Digest runs both over the same bytes and keeps the raw values;
// text is made only when a Digests is asked for it.
std::string HexDigits(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  // A null buffer asks zlib for its starting value, which is also the result for empty input: 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  // zlib takes a uInt length: feed it in slices that fit.
  while (done < bytes.size()) {
    const std::size_t n =
        std::min<std::size_t>(bytes.size() - done, std::numeric_limits<uInt>::max());
    // The running value goes back in, so the slices give the same CRC as one call over all the
    // bytes.
    crc = crc32(crc, bytes.data() + done, static_cast<uInt>(n));
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
#ifdef _WIN32
  // The system's provider; a failure there is the system's, not the data's.
  BCRYPT_ALG_HANDLE sha = nullptr;
  const bool ok =
      BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
      BCryptHash(sha, nullptr, 0, const_cast<PUCHAR>(bytes.data()),
                 static_cast<ULONG>(bytes.size()), out.data(), static_cast<ULONG>(out.size())) == 0;
  // Closed before the throw below, so a failed hash does not leak the provider handle.
  if (sha != nullptr) BCryptCloseAlgorithmProvider(sha, 0);
  if (!ok) throw std::runtime_error("SHA-256 is not available from the system");
#else
  unsigned int length = 0;
  // Success is 1 here, not 0, and the digest must fill all 32 bytes of `out`.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    throw std::runtime_error("SHA-256 is not available from libcrypto");
  }
#endif
  return out;
}

}  // namespace

std::string Digests::crc32Hex() const {
  // Eight digits and the NUL; leading zeros stay, so 1A2BH gives "00001a2b".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc32));
  return text;
}

std::string Digests::sha256Hex() const {
  return HexDigits(sha256);
}

// Throws what Sha256 throws, so a caller gets both digests or none.
Digests Digest(std::span<const std::uint8_t> bytes) {
  return Digests{Crc32(bytes), Sha256(bytes)};
}

}  // namespace tarvisp
