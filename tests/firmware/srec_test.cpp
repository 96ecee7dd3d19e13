// SPDX-License-Identifier: GPL-3.0-or-later
// The S-record decoder against files that hold what they should and files that do not, each
// refusal at its line and column.
#include "firmware/srec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "firmware/image.h"

namespace tarvisp {
namespace {

// One record with its count and checksum worked out: Rec('1', "F000", "0102") is S105F0000102F7.
std::string Rec(char type, const std::string& address, const std::string& data,
                int checksumOffset = 0) {
  const std::string body = address + data;
  // The count byte opens the sum, as the checksum covers it along with address and data. For
  // address 0000 and data 0102 the count is 2 + 2 + 1 = 5, the sum 5 + 1 + 2 = 8, and its
  // complement F7.
  unsigned sum = static_cast<unsigned>(body.size() / 2 + 1);
  for (std::size_t i = 0; i < body.size(); i += 2) {
    sum += static_cast<unsigned>(std::stoul(body.substr(i, 2), nullptr, 16));
  }
  char tail[8];
  // The complement of an unsigned is wider than a byte, so the mask must come last, or more than
  // two digits would be printed. An offset of 1 turns that F7 into F8, a record wrong in nothing
  // but its checksum.
  std::snprintf(tail, sizeof tail, "%02X", (~sum + static_cast<unsigned>(checksumOffset)) & 0xFFu);
  char count[4];
  std::snprintf(count, sizeof count, "%02X", static_cast<unsigned>(body.size() / 2 + 1));
  return std::string("S") + type + count + body + tail;
}

struct Decoded {
  SrecResult result;
  FlashImage image;
  std::bitset<kFlashSize> sets;
};

Decoded Decode(const std::string& text) {
  Decoded d;
  d.result = LoadSrec(AsBytes(text), d.image, d.sets);
  return d;
}

// The files spell the same three bytes with 16, 24 and 32-bit addresses, so one set of
// expectations serves them all; only start differs.
TEST(Srec, DecodesEveryAddressWidthAndItsEndRecords) {
  const struct {
    const char* name;
    std::string text;
    std::uint32_t start;
  } files[] = {
      {"S1 and S9",
       Rec('0', "0000", "414243") + "\n" + Rec('1', "F000", "0102") + "\n" +
           Rec('1', "0010", "AA") + "\n" + Rec('9', "1234", "") + "\n",
       0x1234},
      {"S2 and S8",
       Rec('2', "00F000", "0102") + "\r\n" + Rec('2', "000010", "AA") + "\r\n" +
           Rec('8', "000100", "") + "\r\n",
       0x100},
      {"S3 and S7, lower case, blanks, blank lines, a byte-order mark",
       "\xEF\xBB\xBF  " + Rec('3', "0000F000", "0102") + " \t\n\n\r" + Rec('3', "00000010", "aa") +
           "\n" + Rec('5', "0002", "") + "\n" + Rec('7', "00000000", ""),
       0},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    std::string text = f.text;
    // Lower-case digits read as upper-case ones.
    if (std::string(f.name).find("lower") != std::string::npos) {
      // Only A changes, which leaves mixed case within one byte: the S5 and S7 records here both
      // carry the checksum FA and now end in Fa. The checksum is taken over values, so it still
      // holds.
      for (char& c : text) c = c == 'A' ? 'a' : c;
    }
    const Decoded d = Decode(text);
    ASSERT_TRUE(d.result.ok()) << DescribeSrec(d.result);
    EXPECT_EQ(d.result.dataRecords, 2u);
    EXPECT_EQ(d.result.start, f.start);
    // Three set in all, and the three named below, so nothing else was marked.
    EXPECT_EQ(d.sets.count(), 3u);
    EXPECT_TRUE(d.sets.test(0xF000) && d.sets.test(0xF001) && d.sets.test(0x10));
    EXPECT_EQ(d.image[0xF000], 0x01);
    EXPECT_EQ(d.image[0xF001], 0x02);
    EXPECT_EQ(d.image[0x10], 0xAA);
    EXPECT_EQ(d.image[0x11], kErasedByte);
  }
  EXPECT_EQ(Decode(files[0].text).result.header, "ABC");
}

TEST(Srec, TakesWhatToolsWriteAroundTheData) {
  // srec_cat ends with its count when it knows no start address; text after the end passes,
  // as do the same bytes given twice.
  const Decoded counted = Decode(Rec('1', "0000", "01") + "\n" + Rec('5', "0001", "") + "\n");
  EXPECT_TRUE(counted.result.ok()) << DescribeSrec(counted.result);
  EXPECT_FALSE(counted.result.start);
  const Decoded padded =
      Decode(Rec('1', "0000", "01") + "\r\n" + Rec('5', "0001", "") + "\r\n\x1A");
  EXPECT_TRUE(padded.result.ok()) << DescribeSrec(padded.result);
  const Decoded joined = Decode(Rec('1', "0000", "01") + "\n" + Rec('5', "0001", "") + "\n--\n" +
                                Rec('1', "0001", "02"));
  EXPECT_EQ(joined.result.status, SrecStatus::kRecordAfterEnd);
  EXPECT_EQ(joined.result.where.line, 4u);
  const Decoded trailer = Decode(Rec('1', "0000", "0102") + "\n" + Rec('1', "0001", "02") + "\n" +
                                 Rec('9', "0000", "") + "\nsigned: someone\n\x1A");
  EXPECT_TRUE(trailer.result.ok()) << DescribeSrec(trailer.result);
  // Three data bytes arrive for two addresses: 0001H gets 02 from both records, which is no
  // conflict.
  EXPECT_EQ(trailer.sets.count(), 2u);
}

TEST(Srec, RefusesAtTheLineAndColumn) {
  // The leading line feed puts the end record on a line of its own, so a faulty record before it
  // is refused for its own sake and not for a missing end.
  const std::string s9 = "\n" + Rec('9', "0000", "");
  const std::string good = Rec('1', "0000", "0102");
  const struct {
    const char* name;
    std::string text;
    SrecStatus status;
    // Lines and columns count from 1. The good record is 14 characters, so a stray digit after it
    // stands at column 15, as does the end of a text that stops there.
    std::size_t line;
    std::size_t column;
    const char* words;  // part of DescribeSrec's line
  } cases[] = {
      {"garbage line", good + "\nhello" + s9, SrecStatus::kNotRecord, 2, 1, "'h' stands there"},
      {"S without a type digit", good + "\nSX" + s9, SrecStatus::kNotRecord, 2, 2, "'X'"},
      {"reserved S4", Rec('4', "0000", "") + s9, SrecStatus::kReservedType, 1, 1, "reserved"},
      {"not a hex digit", "S1050000G102F7" + s9, SrecStatus::kNotHexDigit, 1, 9, "'G'"},
      {"cut short", "S105000001" + s9, SrecStatus::kRecordCut, 1, 11, "line ends before"},
      {"more than its count", good + "00" + s9, SrecStatus::kTrailing, 1, 15, "'0'"},
      {"count too small", "S10200FD" + s9, SrecStatus::kBadCount, 1, 1,
       "a count of 2 leaves no room for an S1 record's address and checksum"},
      {"data in an end record", Rec('9', "0000", "00"), SrecStatus::kBadCount, 1, 1,
       "an S9 record holds no data, and this one holds 1 byte"},
      {"checksum", Rec('1', "0000", "0102", 1) + s9, SrecStatus::kChecksumError, 1, 1,
       "Check sum error (checksum does not match the record's bytes: record says"},
      {"past FFFFH", Rec('1', "FFFF", "0102") + s9, SrecStatus::kPastTop, 1, 1,
       "Record runs past FFFFH"},
      {"beyond 64 KB", good + "\n" + Rec('2', "010000", "01") + s9, SrecStatus::kPastTop, 2, 1,
       "beyond the chip's 64 KB"},
      {"overlap", good + "\n\n" + Rec('1', "0001", "03") + s9, SrecStatus::kOverlaps, 3, 1,
       "this record and line 1's set 0001H differently"},
      {"count that differs", good + "\n" + Rec('5', "0002", "") + s9, SrecStatus::kCountMismatch, 2,
       1, "S5 says 2, 1 data records"},
      {"no end record", good + "\n", SrecStatus::kNoEndRecord, 2, 1, "before an end record"},
      {"empty", "", SrecStatus::kNoEndRecord, 1, 1, "before an end record"},
      {"a count followed by data", good + "\n" + Rec('5', "0001", "") + "\n" + good,
       SrecStatus::kNoEndRecord, 3, 15, "before an end record"},
      {"two files joined", good + s9 + "\n" + good + s9, SrecStatus::kRecordAfterEnd, 3, 1,
       "were two files joined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(c.text);
    EXPECT_EQ(d.result.status, c.status);
    EXPECT_EQ(d.result.where.line, c.line);
    EXPECT_EQ(d.result.where.column, c.column);
    // One status can cover several causes: kBadCount stands for a count too small as well as for
    // data in an end record, and the words tell them apart.
    EXPECT_NE(DescribeSrec(d.result).find(c.words), std::string::npos) << DescribeSrec(d.result);
  }
  // A refused record stores nothing; what came before it stays.
  const Decoded overlap = Decode(good + "\n" + Rec('1', "0001", "0304"));
  EXPECT_EQ(overlap.result.status, SrecStatus::kOverlaps);
  EXPECT_EQ(overlap.sets.count(), 2u);
  EXPECT_EQ(overlap.image[1], 0x02);
  // Address 2 was free, as the clash is at address 1 alone. It still has to stay erased: a record
  // is stored whole or not at all.
  EXPECT_EQ(overlap.image[2], kErasedByte);
  std::string big(100, ' ');
  FlashImage image;
  std::bitset<kFlashSize> sets;
  const SrecResult r = LoadSrec(AsBytes(big), image, sets, 99);
  EXPECT_EQ(r.status, SrecStatus::kTextTooLarge);
  EXPECT_EQ(DescribeSrec(r), "File too large: more than 99 bytes");
}

TEST(Srec, WhatWeWriteReadsBackToTheSameBytes) {
  std::mt19937 random(7);
  FlashImage image;
  std::bitset<kFlashSize> sets;
  for (std::size_t a = 0; a < kFlashSize; ++a) {
    image[a] = static_cast<std::uint8_t>(random());
    // About one address in five is set, which breaks the image into short runs with gaps the
    // writer must not fill.
    if (random() % 5 == 0) sets.set(a);
  }
  // The top address is set whatever the draw, so the data has to reach exactly to FFFFH.
  sets.set(0xFFFF);
  const std::string text = WriteSrec(image, sets);
  const Decoded d = Decode(text);
  ASSERT_TRUE(d.result.ok()) << DescribeSrec(d.result);
  EXPECT_EQ(d.sets, sets);
  for (std::size_t a = 0; a < kFlashSize; ++a) {
    // Addresses that are not set hold random bytes here but are not written out, so there is
    // nothing to compare them with.
    if (sets.test(a)) {
      ASSERT_EQ(d.image[a], image[a]) << a;
    }
  }
  // With nothing set, the random image leaves no trace: an empty header, a count of 0 and a start
  // of 0, each with 3 + 0 complemented to FC.
  EXPECT_EQ(WriteSrec(image, {}), "S0030000FC\nS5030000FC\nS9030000FC\n");
}

}  // namespace
}  // namespace tarvisp
