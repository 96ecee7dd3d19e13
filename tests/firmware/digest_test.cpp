// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/digest.h"

#include <gtest/gtest.h>

#include <bitset>
#include <string_view>
#include <vector>

#include "firmware/hex.h"
#include "firmware/laid_out.h"

namespace tarvisp {
namespace {

// The published check values of both algorithms, and the empty input.
TEST(Digest, KnownValues) {
  struct Case {
    std::string_view text, crc, sha;
  };
  const Case cases[] = {
      {"", "00000000", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"123456789", "cbf43926",
       "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"},
      {"abc", "352441c2", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    const Digests d = Digest(AsBytes(c.text));
    EXPECT_EQ(d.crc32Hex(), c.crc) << c.text;
    EXPECT_EQ(d.sha256Hex(), c.sha) << c.text;
  }
}

TEST(Digest, AWholeErasedFlash) {
  const std::vector<std::uint8_t> erased(kFlashSize, kErasedByte);
  const Digests d = Digest(erased);
  // As Python's zlib.crc32(b"\xff" * 65536) gives.
  EXPECT_EQ(d.crc32Hex(), "deab7e4e");
}

// Nothing set lays out nothing; one byte set at either end of the flash is a run of one.
TEST(LaidOut, TheEdgesOfTheFlash) {
  FlashImage image;
  image.fill(0x5A);
  std::bitset<kFlashSize> sets;
  EXPECT_TRUE(LaidOut(image, sets).bytes.empty());
  sets.set(0xFFFF);
  LaidOutBytes run = LaidOut(image, sets);
  EXPECT_EQ(run.first, 0xFFFFu);
  EXPECT_EQ(run.bytes, std::vector<std::uint8_t>{0x5A});
  sets.set(0);
  run = LaidOut(image, sets);
  ASSERT_EQ(run.bytes.size(), kFlashSize);
  EXPECT_EQ(run.bytes[1], kErasedByte) << "a gap reads FF whatever the image holds there";
  EXPECT_EQ(run.bytes.back(), 0x5A);
}

}  // namespace
}  // namespace tarvisp
