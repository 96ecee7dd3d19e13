// The record encoding and the flash-dump parser: pure functions, no line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/tarvisp_isp.h"

namespace tarvisp {
namespace {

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
    buffer.push_back(0x55);
    EXPECT_EQ(TarvispIsp::CheckSum(buffer.data(), n), 1);
    EXPECT_EQ(buffer[static_cast<std::size_t>(n)], row.sum);
    EXPECT_EQ(buffer[0], ':');  // the colon is no part of the sum
  }
}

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
  for (int c = 0; c < 256; ++c) EXPECT_LE(TarvispIsp::aschex(static_cast<unsigned char>(c)), 15);
}

std::string Hex(unsigned v, int digits) {
  char s[9];
  std::snprintf(s, sizeof s, "%0*X", digits, v);
  return s;
}

std::string Echo(unsigned start, unsigned end, unsigned sub = 0) {
  unsigned char record[11] = {':',
                              5,
                              0,
                              0,
                              4,
                              static_cast<unsigned char>(start >> 8),
                              static_cast<unsigned char>(start),
                              static_cast<unsigned char>(end >> 8),
                              static_cast<unsigned char>(end),
                              static_cast<unsigned char>(sub),
                              0};
  unsigned sum = 0;
  for (int i = 1; i < 10; ++i) sum += record[i];
  std::string text = ":";
  for (int i = 1; i < 10; ++i) text += Hex(record[i], 2);
  return text + Hex((256 - sum % 256) % 256, 2);
}

// Line of `address` with bytes address+k (low byte), as the loader prints it.
std::string Line(unsigned address) {
  std::string text = Hex(address, 4) + "=";
  for (unsigned k = 0; k < 16; ++k) text += Hex((address + k) & 0xFF, 2);
  return text + "\r\n";
}

std::string Dump(unsigned start, unsigned end) {
  std::string text = Echo(start, end) + "\r\n";
  for (unsigned a = start; a + 15 <= end; a += 16) text += Line(a);
  return text;
}

int Parse(const std::string& text, std::vector<unsigned char>& out, unsigned start, unsigned end) {
  // Exactly the text, so that a sanitizer sees any read past it.
  std::vector<unsigned char> in(text.begin(), text.end());
  return TarvispIsp::GetData(in.data(), out.data(), start, end, in.size());
}

TEST(GetData, DecodesAWholeWindow) {
  const std::string text = Dump(0, 0x3FF);
  ASSERT_EQ(text.substr(0, 21), ":05000004000003FF00F5");
  std::vector<unsigned char> out(1024, 0xEE);
  EXPECT_EQ(Parse(text, out, 0, 0x3FF), 1);
  for (unsigned a = 0; a < 1024; ++a) ASSERT_EQ(out[a], a & 0xFF) << a;

  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<unsigned char> out2(1024);
  EXPECT_EQ(Parse(lower, out2, 0, 0x3FF), 1);
  EXPECT_EQ(out2, out);
}

TEST(GetData, Mismatches) {
  const std::string good = Dump(0, 0x3FF);
  struct Row {
    const char* name;
    std::string text;
    unsigned start, end;
    int result;
    std::size_t decoded;  // bytes of bufout that must hold decoded data
  } rows[] = {
      {"echoed end address differs", Echo(0, 0x7FF) + good.substr(21), 0, 0x3FF, 0, 0},
      {"echoed start address differs", Echo(0x10, 0x3FF) + good.substr(21), 0, 0x3FF, 0, 0},
      {"third line out of sequence",
       Echo(0, 0x3FF) + "\r\n" + Line(0) + Line(0x10) + Line(0x30) + Line(0x40), 0, 0x3FF, 0, 32},
      {"range not a whole number of lines", Echo(0, 8) + "\r\n" + Line(0), 0, 8, 0, 16},
      {"no colon within reach", std::string(1000, ' ') + good, 0, 0x3FF, 0, 0},
      {"colon at the edge of reach", std::string(999, ' ') + good, 0, 0x3FF, 1, 1024},
      {"other record ahead is skipped",
       ":020000030100FA\r\n" + Echo(0, 0x1F, 1) + "\r\n" + Dump(0, 0x1F), 0, 0x1F, 1, 32},
      {"no '=' within reach", Echo(0, 0xF) + std::string(1000, ' ') + Line(0), 0, 0xF, 0, 0},
      {"text ends inside the header", good.substr(0, 15), 0, 0x3FF, 0, 0},
      {"text ends inside a line", good.substr(0, 23 + 38 + 20), 0, 0x3FF, 0, 16},
      {"text ends after a line", Echo(0, 0x1F) + "\r\n" + Line(0), 0, 0x1F, 0, 16},
      {"empty text", "", 0, 0xF, 0, 0},
      {"end below start", Dump(0x20, 0x2F), 0x20, 0x1F, 0, 0},
      {"start beyond 16 bits", Dump(0, 0xF), 0x10000, 0x1000F, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> out(std::max(16u, row.end - row.start + 1), 0xEE);
    EXPECT_EQ(Parse(row.text, out, row.start, row.end), row.result);
    for (std::size_t i = 0; i < row.decoded; ++i) ASSERT_EQ(out[i], (row.start + i) & 0xFF) << i;
    if (row.decoded < out.size()) {
      EXPECT_EQ(out[row.decoded], 0xEE);
    }
  }
}

}  // namespace
}  // namespace tarvisp
