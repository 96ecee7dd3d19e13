// SPDX-License-Identifier: GPL-3.0-or-later
// The record encoding: pure functions, no line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/tarvisp_isp.h"

namespace tarvisp {
namespace {

// CheckSum must write at index n, just past the record, leave the colon out and return 1. The
// first row sums to 02+03+01 = 06, so FA is stored; the third sums to 109 hex, of which 09 counts,
// giving F7.
TEST(CheckSum, StoresTheTwosComplementAfterTheBytes) {
  struct Row {
    std::vector<unsigned char> record;  // ':' then LL AAAA TT data
    unsigned char sum;
  } rows[] = {
      {{':', 0x02, 0x00, 0x00, 0x03, 0x01, 0x00}, 0xFA},
      {{':', 0x01, 0x00, 0x00, 0x02, 0x12}, 0xEB},
      {{':', 0x03, 0x00, 0x00, 0x03, 0x06, 0x01, 0xFC}, 0xF7},  // the sum wraps
      {{':', 0x00, 0x00, 0x00, 0x00}, 0x00},
  };
  for (auto& row : rows) {
    std::vector<unsigned char> buffer = row.record;
    const int n = static_cast<int>(buffer.size());
    // Makes room for the sum at index n. The filler is not zero, so the all-zero row passes only
    // if 0x00 is really written.
    buffer.push_back(0x55);
    EXPECT_EQ(TarvispIsp::CheckSum(buffer.data(), n), 1);
    EXPECT_EQ(buffer[static_cast<std::size_t>(n)], row.sum);
    EXPECT_EQ(buffer[0], ':');  // the colon is no part of the sum
  }
}

// The count of 4 includes the colon: bytes 1 to 3 fill out[1] to out[6], and the '#' at either end
// must survive.
TEST(Hextoa, WritesUpperCasePairsFromPositionOne) {
  const unsigned char in[] = {':', 0xA0, 0x9F, 0x0A};
  unsigned char out[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  TarvispIsp::hextoa(in, out, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "#A09F0A#");
}

TEST(Aschex, DecodesEitherCaseAndNeverLeavesTheNibble) {
  struct Row {
    unsigned char c;
    unsigned char value;
  } rows[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'a', 10}, {'F', 15}, {'f', 15}, {'G', 0}};
  for (auto row : rows) EXPECT_EQ(TarvispIsp::aschex(row.c), row.value) << row.c;
  // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
  for (int c = 0; c < 256; ++c) EXPECT_LE(TarvispIsp::aschex(static_cast<unsigned char>(c)), 15);
}

}  // namespace
}  // namespace tarvisp
