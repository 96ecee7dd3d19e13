// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tarvisp {
namespace {

// Checks reading, walking and writing of Intel HEX text, against literal texts and against each
// other. LoadHex decodes text into a flash image, WalkProgramRecords picks out the records to send
// to the chip from the same text, and WriteHex makes text from bytes. The two readers must stop at
// the same place for the same fault, but the walk also refuses records the decoder takes: too
// long, past the top, or overlapping with different data. Tests build an image here, load into it,
// then compare the status, the place and the bytes.
FlashImage Blank() {
  FlashImage image;
  image.fill(kErasedByte);
  return image;
}

// Uses LoadHex's default size limit; the tests of the large limit call LoadHex themselves.
HexLoadResult Load(const std::string& text, FlashImage& image) {
  return LoadHex(AsBytes(text), image);
}

// A value comes back for non-digits too, so it cannot show that a character was wrong: 'G' and '0'
// both give 0. A caller that must refuse bad characters has to test the character itself.
TEST(HexDigit, ReadsBothCasesAndGivesEveryOtherCharacterAValue) {
  const std::string digits = "0123456789ABCDEF";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(HexDigit(static_cast<unsigned char>(digits[i])), i);
    const char lower = static_cast<char>(std::tolower(digits[i]));
    EXPECT_EQ(HexDigit(static_cast<unsigned char>(lower)), i);
  }
  EXPECT_EQ(HexDigit(' '), 0);
  EXPECT_EQ(HexDigit('G'), 0);
  EXPECT_EQ(HexDigit('\r'), 13);
  // Staying below 16 for all 256 characters means two results always combine into one byte, high *
  // 16 + low.
  for (int c = 0; c < 256; ++c) EXPECT_LT(HexDigit(static_cast<unsigned char>(c)), 16);
}

// The result is the address of the last byte stored, not the one after it, and is empty when
// nothing was stored.
TEST(StoreRecord, StoresAndDropsBytesBeyondTheTop) {
  FlashImage image = Blank();
  const std::uint8_t data[] = {1, 2, 3};
  // Three bytes from 0030 end at 0030 + 3 - 1 = 0032.
  EXPECT_EQ(StoreRecord(image, 0x0030, data), 0x0032);
  EXPECT_EQ(image[0x30], 1);
  EXPECT_EQ(image[0x32], 3);
  // Bytes 1 and 2 fill FFFE and FFFF; the third has no address left and is dropped, not wrapped
  // round to 0000.
  EXPECT_EQ(StoreRecord(image, 0xFFFE, data), 0xFFFF);
  EXPECT_EQ(image[0xFFFE], 1);
  EXPECT_EQ(image[0xFFFF], 2);
  EXPECT_EQ(StoreRecord(image, 0x1234, {}), std::nullopt);
}

// One literal text per case; the image starts all FF.
struct LoadCase {
  // Becomes part of the test's name, so GoogleTest needs it unique and made of letters, digits and
  // underscores only.
  const char* name;
  std::string text;
  HexStatus status;
  std::size_t line;  // where the outcome is reported
  std::size_t column;
  // Address of the last byte stored by the last data record that held any; empty if no byte was
  // stored.
  std::optional<std::uint16_t> lastAddress;
  // Addresses not listed here must read FF after the load, so a case also states what must not be
  // written.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> bytes;  // expected image bytes
};

// Test listings name the case, not a dump of its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadTable : public testing::TestWithParam<LoadCase> {};

// Checks the outcome first and then the whole image, so a refused text must also leave exactly the
// bytes of the records before the fault.
TEST_P(LoadTable, DecodesAsTheLoaderDoes) {
  const LoadCase& c = GetParam();
  FlashImage image = Blank();
  const HexLoadResult r = Load(c.text, image);
  EXPECT_EQ(r.status, c.status) << DescribeHex(r);
  EXPECT_EQ(r.where.line, c.line) << DescribeHex(r);
  EXPECT_EQ(r.where.column, c.column) << DescribeHex(r);
  EXPECT_EQ(r.lastAddress, c.lastAddress);
  FlashImage expected = Blank();
  for (auto [address, value] : c.bytes) expected[address] = value;
  // Walks all 64 KB to catch a write at a wrong address. ASSERT stops at the first difference,
  // where EXPECT could print thousands.
  for (std::size_t a = 0; a < kFlashSize; ++a) {
    ASSERT_EQ(image[a], expected[a]) << "at " << std::hex << a;
  }
}

// The checksum brings the sum of the record's bytes to 0 modulo 256: 03 + 00 + 30 + 00 + 02 + 33 +
// 7A = E2, and 100 - E2 = 1E. The text is 17 characters long, so whatever is appended to it starts
// at column 18.
const std::string kRecord30 = ":0300300002337A1E";  // 02 33 7A at 0030
const std::vector<std::pair<std::uint16_t, std::uint8_t>> kBytes30 = {
    {0x30, 0x02}, {0x31, 0x33}, {0x32, 0x7A}};

// The place depends on the outcome. A good load reports the ':' of its end record; a bad checksum,
// a cut record, a refused base and a record after the end report the ':' of that record. A
// non-digit or stray character is reported where it stands, and a text without end record at its
// end. Lines and columns count from 1, so in :02000000GG01FD the first G is column 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTable,
    testing::Values(
        LoadCase{"OnlyEndRecord", ":00000001FF\r\n", HexStatus::kEndOfFile, 1, 1, {}, {}},
        LoadCase{"DataThenEnd", kRecord30 + "\r\n:00000001FF\r\n", HexStatus::kEndOfFile, 2, 1,
                 0x0032, kBytes30},
        LoadCase{"LowerCase", ":0300300002337a1e\n:00000001ff\n", HexStatus::kEndOfFile, 2, 1,
                 0x0032, kBytes30},
        // 'G' reads as 0 by HexDigit and the checksum would match: refused at the character.
        LoadCase{"NonDigitInLength",
                 ":G300300002337A1E\n:00000001FF\n",
                 HexStatus::kNotHexDigit,
                 1,
                 2,
                 {},
                 {}},
        LoadCase{"NonDigitInData", kRecord30 + "\n:02000000GG01FD\n:00000001FF\n",
                 HexStatus::kNotHexDigit, 2, 10, 0x0032, kBytes30},
        LoadCase{
            "NonDigitInChecksum", ":0300300002337A1G\n", HexStatus::kNotHexDigit, 1, 17, {}, {}},
        LoadCase{"LineEndInsideARecord",
                 ":0300300002337A\n1E\n:00000001FF\n",
                 HexStatus::kNotHexDigit,
                 1,
                 16,
                 {},
                 {}},
        LoadCase{"ChecksumError", kRecord30 + "\n:0300300002337A1F\n", HexStatus::kChecksumError, 2,
                 1, 0x0032, kBytes30},
        LoadCase{"ChecksumOfEndRecord", kRecord30 + "\n:00000001FE\n", HexStatus::kChecksumError, 2,
                 1, 0x0032, kBytes30},
        LoadCase{"ChecksumOfSkippedType",
                 ":020000040001F8\n" + kRecord30,
                 HexStatus::kChecksumError,
                 1,
                 1,
                 {},
                 {}},
        // Bases of 0 change nothing, so they are taken; any other would move the data.
        LoadCase{"ExtendedAddressOfZeroTaken",
                 ":020000040000FA\n:020000020000FC\n" + kRecord30 + "\n:00000001FF",
                 HexStatus::kEndOfFile, 4, 1, 0x0032, kBytes30},
        LoadCase{"LinearBaseRefused",
                 ":020000040001F9\n" + kRecord30 + "\n:00000001FF",
                 HexStatus::kBaseNotZero,
                 1,
                 1,
                 {},
                 {}},
        LoadCase{"SegmentBaseRefused", kRecord30 + "\n:020000020800F4\n:0100300011BE\n:00000001FF",
                 HexStatus::kBaseNotZero, 2, 1, 0x0032, kBytes30},
        LoadCase{"ExtendedAddressOfOneByteRefused",
                 ":0100000400FB\n:00000001FF",
                 HexStatus::kBaseNotZero,
                 1,
                 1,
                 {},
                 {}},
        LoadCase{"StartAddressRecordsSkipped",
                 ":0400000300002234A3\n:0400000500001234B1\n" + kRecord30 + "\n:00000001FF",
                 HexStatus::kEndOfFile, 4, 1, 0x0032, kBytes30},
        LoadCase{"EmptyDataRecordStoresNothing",
                 ":00003000D0\n:00000001FF\n",
                 HexStatus::kEndOfFile,
                 2,
                 1,
                 {},
                 {}},
        LoadCase{
            "EndRecordDataNotStored", ":02003001AABB68\n", HexStatus::kEndOfFile, 1, 1, {}, {}},
        // cat app.hex boot.hex > all.hex
        LoadCase{"RecordAfterEndRefused",
                 ":00000001FF\r\n\r\n" + kRecord30 + "\r\n:00000001FF\r\n",
                 HexStatus::kRecordAfterEnd,
                 3,
                 1,
                 {},
                 {}},
        LoadCase{"CtrlZAfterEnd", kRecord30 + "\r\n:00000001FF\r\n\x1A", HexStatus::kEndOfFile, 2,
                 1, 0x0032, kBytes30},
        LoadCase{"CtrlZsAndBlanksAfterEnd",
                 ":00000001FF\x1A\x1A\r\n\x1A \t\n",
                 HexStatus::kEndOfFile,
                 1,
                 1,
                 {},
                 {}},
        LoadCase{"CtrlZBeforeEnd", kRecord30 + "\x1A\n:00000001FF", HexStatus::kStrayCharacter, 1,
                 18, 0x0032, kBytes30},
        // The end record ends the load: what follows is passed over, but for a further record.
        LoadCase{"TextAfterCtrlZ",
                 ":00000001FF\r\n\x1A"
                 "eof",
                 HexStatus::kEndOfFile,
                 1,
                 1,
                 {},
                 {}},
        LoadCase{"TextLineAfterEnd", kRecord30 + "\n:00000001FF\nbuilt by make: 12:00\n",
                 HexStatus::kEndOfFile, 2, 1, 0x0032, kBytes30},
        LoadCase{"NulPaddingAfterEnd", kRecord30 + "\n:00000001FF\n" + std::string(512, '\0'),
                 HexStatus::kEndOfFile, 2, 1, 0x0032, kBytes30},
        LoadCase{"SignatureAfterEnd",
                 kRecord30 + "\n:00000001FF\n-----BEGIN SIGNATURE-----\n\x80\xFF\x01:\x7F\n"
                             "-----END SIGNATURE-----\n",
                 HexStatus::kEndOfFile, 2, 1, 0x0032, kBytes30},
        LoadCase{"RecordAfterTextAfterEnd", kRecord30 + "\n:00000001FF\nnotes\n  \t:0100320011BC\n",
                 HexStatus::kRecordAfterEnd, 4, 4, 0x0032, kBytes30},
        // The second file begins right after the first one's Ctrl-Z, NUL padding or its own
        // byte-order mark.
        LoadCase{"RecordAfterCtrlZAfterEnd",
                 kRecord30 + "\r\n:00000001FF\r\n\x1A:0100320011BC\r\n:00000001FF\r\n",
                 HexStatus::kRecordAfterEnd, 3, 2, 0x0032, kBytes30},
        LoadCase{"RecordAfterNulsAfterEnd",
                 kRecord30 + "\n:00000001FF\n" + std::string(3, '\0') + ":0100320011BC",
                 HexStatus::kRecordAfterEnd, 3, 4, 0x0032, kBytes30},
        LoadCase{"RecordAfterByteOrderMarkAfterEnd",
                 kRecord30 + "\n:00000001FF\n\xEF\xBB\xBF:0100320011BC\n",
                 HexStatus::kRecordAfterEnd, 3, 4, 0x0032, kBytes30},
        LoadCase{"ByteOrderMarkAtTheStart", "\xEF\xBB\xBF" + kRecord30 + "\r\n:00000001FF\r\n",
                 HexStatus::kEndOfFile, 2, 1, 0x0032, kBytes30},
        LoadCase{"ByteOrderMarkLater", kRecord30 + "\r\n\xEF\xBB\xBF:00000001FF\r\n",
                 HexStatus::kStrayCharacter, 2, 1, 0x0032, kBytes30},
        LoadCase{"RecordOnTheEndRecordsLine",
                 ":00000001FF  :0100320011BC\n",
                 HexStatus::kRecordAfterEnd,
                 1,
                 14,
                 {},
                 {}},
        // Later records win; the last address follows the last record, not the highest.
        LoadCase{"OverlapLaterWins",
                 ":02003100AABB68\n:02001000556633\n" + kRecord30 + "\n:0100320011BC\n:00000001FF",
                 HexStatus::kEndOfFile,
                 5,
                 1,
                 0x0032,
                 {{0x10, 0x55}, {0x11, 0x66}, {0x30, 0x02}, {0x31, 0x33}, {0x32, 0x11}}},
        LoadCase{"LastAddressNotHighest",
                 kRecord30 + "\n:02001000556633\n:00000001FF",
                 HexStatus::kEndOfFile,
                 3,
                 1,
                 0x0011,
                 {{0x10, 0x55}, {0x11, 0x66}, {0x30, 0x02}, {0x31, 0x33}, {0x32, 0x7A}}},
        LoadCase{"ByteBeyondTopDropped",
                 ":02FFFF001234BA\n:00000001FF\n",
                 HexStatus::kEndOfFile,
                 2,
                 1,
                 0xFFFF,
                 {{0xFFFF, 0x12}}},
        LoadCase{"Empty", "", HexStatus::kTextEnded, 1, 1, {}, {}},
        LoadCase{"BlanksOnly", "\r\n \t\n", HexStatus::kTextEnded, 3, 1, {}, {}},
        // Nothing outside a record is skipped unread.
        LoadCase{"NoColonShort", "hello\n", HexStatus::kStrayCharacter, 1, 1, {}, {}},
        LoadCase{"NoColonLong", std::string(300, 'x'), HexStatus::kStrayCharacter, 1, 1, {}, {}},
        LoadCase{"RecordWithoutColon", kRecord30 + "\n0300400002337A0E\n:00000001FF",
                 HexStatus::kStrayCharacter, 2, 1, 0x0032, kBytes30},
        LoadCase{"StrayLine", kRecord30 + "\r\n\r\nstray text\r\n:00000001FF\r\n",
                 HexStatus::kStrayCharacter, 3, 1, 0x0032, kBytes30},
        LoadCase{"TextAfterChecksum", kRecord30 + " ; note\n:00000001FF",
                 HexStatus::kStrayCharacter, 1, 19, 0x0032, kBytes30},
        LoadCase{"ByteBeforeFirstRecord",
                 "\xEF\xBB:00000001FF",  // a byte-order mark that lost a byte
                 HexStatus::kStrayCharacter,
                 1,
                 1,
                 {},
                 {}},
        LoadCase{"BlanksBetweenRecords", " \t" + kRecord30 + " \t\r\n\n\t:00000001FF \r\n",
                 HexStatus::kEndOfFile, 3, 2, 0x0032, kBytes30},
        // A ':' is the start of the next record, not a character outside one.
        LoadCase{"TwoRecordsOnALine", kRecord30 + ":00000001FF", HexStatus::kEndOfFile, 1, 18,
                 0x0032, kBytes30},
        LoadCase{"NoEndRecord", kRecord30 + "\r\n", HexStatus::kTextEnded, 2, 1, 0x0032, kBytes30},
        LoadCase{"CutInChecksum", kRecord30 + "\n:0300400002337A", HexStatus::kRecordCut, 2, 1,
                 0x0032, kBytes30},
        LoadCase{"CutInHeader", ":0300", HexStatus::kRecordCut, 1, 1, {}, {}},
        LoadCase{"ColonAlone", "\n\n  :", HexStatus::kRecordCut, 3, 3, {}, {}},
        LoadCase{"LengthBeyondText", ":FF0000000102", HexStatus::kRecordCut, 1, 1, {}, {}},
        // The line end stands where the 255 data bytes it announces should go on.
        LoadCase{"LengthBeyondLine",
                 ":FF0000000102\n:00000001FF\n",
                 HexStatus::kNotHexDigit,
                 1,
                 14,
                 {},
                 {}},
        LoadCase{"LeadLimitKept",
                 std::string(254, ' ') + ":00000001FF",
                 HexStatus::kEndOfFile,
                 1,
                 255,
                 {},
                 {}},
        LoadCase{"LeadLimitPassed",
                 std::string(255, ' ') + ":00000001FF",
                 HexStatus::kNoRecordStart,
                 1,
                 256,
                 {},
                 {}},
        // After a record the search starts on its last checksum digit: 253 more may stand.
        LoadCase{"GapLimitKept", kRecord30 + std::string(253, '\n') + ":00000001FF",
                 HexStatus::kEndOfFile, 254, 1, 0x0032, kBytes30},
        LoadCase{"GapLimitPassed", kRecord30 + std::string(254, ' ') + ":00000001FF",
                 HexStatus::kNoRecordStart, 1, 272, 0x0032, kBytes30},
        // The original never read past the end record, so no limit applies there.
        LoadCase{"NoLimitAfterEnd",
                 ":00000001FF" + std::string(1000, '\n') + "\x1A",
                 HexStatus::kEndOfFile,
                 1,
                 1,
                 {},
                 {}}),
    [](const testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

// The two checksums are kept apart in the result so that the description can show both.
TEST(LoadHex, ReportsTheChecksumsOfAFailingRecord) {
  FlashImage image = Blank();
  const HexLoadResult r = Load("\n\n  :0300300002337A1F\n", image);
  ASSERT_EQ(r.status, HexStatus::kChecksumError);
  EXPECT_EQ(r.checksumInRecord, 0x1F);
  EXPECT_EQ(r.checksumComputed, 0x1E);
  EXPECT_EQ(DescribeHex(r),
            "line 3, column 3: Check sum error (checksum does not match the record's bytes: record "
            "says 1F, its bytes give 1E)");
}

// Five different faults share one message, so the text alone does not tell them apart; code that
// must distinguish them has to look at the status.
TEST(LoadHex, MessagesAreTheLoadersOwn) {
  for (HexStatus status :
       {HexStatus::kTextEnded, HexStatus::kNoRecordStart, HexStatus::kStrayCharacter,
        HexStatus::kRecordCut, HexStatus::kNotHexDigit}) {
    // The line end belongs to the message. DescribeHex leaves it out when it puts its own detail
    // after the message.
    EXPECT_EQ(HexMessage(status), "File not intel hex format\n");
  }
  EXPECT_EQ(HexMessage(HexStatus::kChecksumError), "Check sum error");
  EXPECT_EQ(HexMessage(HexStatus::kBaseNotZero),
            "Extended address record with a base other than 0");
  EXPECT_EQ(HexMessage(HexStatus::kRecordAfterEnd), "Record after the end of file record");
  EXPECT_EQ(HexMessage(HexStatus::kRecordPastTop), "Record runs past FFFFH");
}

// What people read for each refusal: the place, the loader's message, and what stands there.
TEST(DescribeHex, NamesThePlaceAndWhatStandsThere) {
  // The base in the text is worked out from the record. Type 04 gives the upper 16 bits, so 0001
  // becomes 00010000H; type 02 gives a value to multiply by 16, so 0800 becomes 00008000H. The
  // words about 64 KB appear for the first, which lies above FFFFH, and not for the second.
  const struct {
    std::string text;
    std::string description;
  } rows[] = {
      {kRecord30 + "\nstray\n",
       "line 2, column 1: File not intel hex format (only blanks may stand outside a record: 's' "
       "stands there)"},
      {"\x07:00000001FF",
       "line 1, column 1: File not intel hex format (only blanks may stand outside a record: byte "
       "07H stands there)"},
      {":02000000GG01FD\n",
       "line 1, column 10: File not intel hex format (a record holds hex digits only: 'G' stands "
       "there)"},
      {":0300300002337A\n",
       "line 1, column 16: File not intel hex format (a record holds hex digits only: a line end "
       "stands there)"},
      {"\n:020000040001F9\n",
       "line 2, column 1: Extended address record with a base other than 0 (records go to the "
       "chip with their 16-bit address alone; a type 04 record sets the base 00010000H, beyond "
       "the chip's 64 KB)"},
      {":020000020800F4\n",
       "line 1, column 1: Extended address record with a base other than 0 (records go to the "
       "chip with their 16-bit address alone; a type 02 record sets the base 00008000H)"},
      {":0100000400FB\n",
       "line 1, column 1: Extended address record with a base other than 0 (records go to the "
       "chip with their 16-bit address alone; a type 04 record of length 1, not 2)"},
      {":00000001FF\n:00000001FF\n",
       "line 2, column 1: Record after the end of file record (the end-of-file record before it "
       "ends the file; were two files joined?)"},
  };
  for (const auto& row : rows) {
    FlashImage image = Blank();
    EXPECT_EQ(DescribeHex(Load(row.text, image)), row.description);
  }
}

// The second load writes address 0 only, so data left at 0030 or at the top could come only from
// the first. Two loads into one image therefore do not merge.
TEST(LoadHex, EveryLoadStartsFromAnErasedImage) {
  FlashImage image = Blank();
  ASSERT_TRUE(Load(":02FFFE00AABB9C\n" + kRecord30 + "\n:00000001FF\n", image).ok());
  // Makes sure the first load did reach the top; without it the FF check at the end could pass for
  // nothing.
  ASSERT_EQ(image[0xFFFF], 0xBB);
  const HexLoadResult r = Load(":01000000AA55\n:00000001FF\n", image);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.lastAddress, 0x0000);
  EXPECT_EQ(image[0], 0xAA);
  EXPECT_TRUE(std::all_of(image.begin() + 1, image.end(), [](auto b) { return b == 0xFF; }));
}

// 12 goes to FFFF and 34 has no address left. The record still counts as one data record, and the
// load succeeds, so bytesDropped is where a caller learns of the loss.
TEST(LoadHex, CountsBytesDroppedBeyondTheTop) {
  FlashImage image = Blank();
  const HexLoadResult r = Load(":02FFFF001234BA\n:00000001FF\n", image);
  EXPECT_EQ(r.bytesDropped, 1u);
  EXPECT_EQ(r.dataRecords, 1u);
}

// The size is checked before the image is erased: the marker at address 5 survives, and 0030 does
// not receive the record's first byte.
TEST(LoadHex, RefusesTooLargeTextBeforeChangingAnything) {
  FlashImage image = Blank();
  image[5] = 0x12;
  std::string text = kRecord30 + "\n:00000001FF\n";
  // The records are good and line ends may follow the end record without limit, so the size is the
  // only thing left to refuse.
  text.resize(kHexTextLimit + 1, '\n');
  const HexLoadResult r = Load(text, image);
  EXPECT_EQ(r.status, HexStatus::kTextTooLarge);
  EXPECT_EQ(r.lastAddress, std::nullopt);
  EXPECT_EQ(image[5], 0x12);
  EXPECT_EQ(image[0x30], 0xFF);
  EXPECT_EQ(WalkProgramRecords(AsBytes(text)).status, HexStatus::kTextTooLarge);
  // The limit itself is still allowed; one byte less than before turns the refusal into a good
  // load.
  text.resize(kHexTextLimit);
  EXPECT_TRUE(Load(text, image).ok());
}

TEST(LoadHex, BinaryGarbageNeverReadsPastTheText) {
  // Every prefix of a valid file: sanitizers catch a read beyond the vector's end.
  const std::string text =
      kRecord30 + "\r\n:10010000000102030405060708090A0B0C0D0E0F77\r\n:00000001FF";
  for (std::size_t n = 0; n <= text.size(); ++n) {
    // A view into the full text would have readable bytes after its end, and reading too far would
    // go unnoticed. A vector of its own ends with the prefix.
    const std::vector<std::uint8_t> prefix(text.begin(), text.begin() + n);
    FlashImage image = Blank();
    const HexLoadResult r = LoadHex(prefix, image);
    // The text has no line end after the end record, so leaving out even one character cuts that
    // record and the load must fail.
    EXPECT_EQ(r.ok(), n == text.size()) << n;
    // Equal to n is allowed: a text that ends too early is reported at its end, one past the last
    // character.
    EXPECT_LE(r.where.offset, n);
    // Both readers must agree for each prefix, or programming could send a file that the loader
    // refuses.
    EXPECT_EQ(WalkProgramRecords(prefix).Sendable(), r.ok());
  }
}

TEST(PositionOf, CountsEveryKindOfLineEnd) {
  const std::string text = "a\r\nb\nc\rd";
  const HexPosition d = PositionOf(AsBytes(text), 7);
  EXPECT_EQ(d.line, 4u);
  EXPECT_EQ(d.column, 1u);
  const HexPosition b = PositionOf(AsBytes(text), 3);
  EXPECT_EQ(b.line, 2u);
  EXPECT_EQ(b.column, 1u);
  EXPECT_EQ(PositionOf(AsBytes(text), 1).column, 2u);  // the CR of CR LF is still line 1
}

// Only the text of each record, in sending order, so a whole walk can be compared with a list of
// literals.
std::vector<std::string> Texts(const ProgramWalk& walk) {
  std::vector<std::string> out;
  for (const HexRecord& r : walk.records) out.emplace_back(r.text);
  return out;
}

// Blanks, the extended address record with base 0 and the start address record are left out,
// though they are checked like the rest. The lower-case record must keep its case, which shows
// that the text is passed on and not written anew.
TEST(ProgramWalk, SendsDataAndEndRecordsExactlyAsWritten) {
  const std::string text =
      "\r\n:020000040000FA\r\n:0300300002337a1e\r\n\r\n\t \r\n"
      ":10010000000102030405060708090A0B0C0D0E0F77\r\n:0400000300002234A3\r\n:00000001FF\r\n"
      "\x1A";
  const ProgramWalk walk = WalkProgramRecords(AsBytes(text));
  ASSERT_EQ(walk.status, HexStatus::kEndOfFile);
  ASSERT_TRUE(walk.Sendable());
  EXPECT_EQ(Texts(walk), (std::vector<std::string>{
                             ":0300300002337a1e",
                             ":10010000000102030405060708090A0B0C0D0E0F77",
                             ":00000001FF",
                         }));
  // A record takes 1 + 2 * (5 + length) characters: the ':' and two digits each for length, type,
  // checksum and the two address bytes, plus the data. Lengths 3, 16 and 0 give 17, 43 and 11;
  // line ends are not counted.
  EXPECT_EQ(walk.characters, 17u + 43u + 11u);
  // Lines are those of the file, with blank lines and skipped records counted, not the record's
  // place in the list.
  EXPECT_EQ(walk.records[1].where.line, 6u);
  EXPECT_EQ(walk.records[1].address, 0x0100);
  EXPECT_EQ(walk.records[1].length, 16);
  EXPECT_EQ(walk.records[2].type, kRecordEndOfFile);
  EXPECT_EQ(walk.where.line, 8u);
}

// The loader refuses it, so programming sends none of it either.
TEST(ProgramWalk, AFileWithoutEndRecordIsNotSent) {
  // The same record twice is no conflict, as both put the same bytes there, so the missing end
  // record is the only reason to refuse.
  const ProgramWalk walk = WalkProgramRecords(AsBytes(kRecord30 + "\n" + kRecord30 + "\n"));
  EXPECT_EQ(walk.status, HexStatus::kTextEnded);
  EXPECT_FALSE(walk.Sendable());
  EXPECT_TRUE(walk.records.empty());
}

// One data record at address 0, without its line end. The length is also passed as the bytes per
// record, so WriteHex puts all data into the first line; the cut at the first line end removes the
// end record.
std::string DataRecord(std::size_t length) {
  std::vector<std::uint8_t> data(length, 0x5A);
  std::string hex = WriteHex(data, 0, length);
  return hex.substr(0, hex.find('\n'));
}

// The length limit holds for data records alone, and one record over it empties the whole walk,
// including the good record before it.
TEST(ProgramWalk, RefusesAFileHoldingARecordTooLongToProgram) {
  const std::string ok = DataRecord(kMaxProgramDataBytes);
  // The 11 characters are the ':', two for the length, four for the address, two for the type and
  // two for the checksum; 120 data bytes make 251 in all.
  ASSERT_EQ(ok.size(), 2 * kMaxProgramDataBytes + 11);
  const ProgramWalk fits = WalkProgramRecords(AsBytes(ok + "\n:00000001FF\n"));
  EXPECT_EQ(fits.status, HexStatus::kEndOfFile);
  // The data record and the end record, which is sent too.
  EXPECT_EQ(fits.records.size(), 2u);

  // The long record covers 0000 to 0078 and so also clashes with the bytes at 0030. The walk must
  // name the length, not the overlap.
  const std::string text =
      kRecord30 + "\n" + DataRecord(kMaxProgramDataBytes + 1) + "\n:00000001FF\n";
  const ProgramWalk walk = WalkProgramRecords(AsBytes(text));
  EXPECT_EQ(walk.status, HexStatus::kRecordTooLong);
  EXPECT_FALSE(walk.Sendable());
  EXPECT_TRUE(walk.records.empty());
  EXPECT_EQ(walk.where.line, 2u);
  EXPECT_EQ(walk.recordLength, kMaxProgramDataBytes + 1);
  EXPECT_EQ(DescribeHex(walk),
            "line 2: a record of 121 data bytes is longer than the boot loader takes (120)");

  // The decoder itself takes records of any length; only sending them is refused.
  FlashImage image = Blank();
  EXPECT_TRUE(Load(text, image).ok());
  // A long record of a skipped type is never sent, so it refuses nothing.
  std::string skipped = DataRecord(200);
  // The type takes characters 7 and 8, after the ':', the length and the address.
  skipped[8] = '3';  // type 03, a start address: the checksum changes by 3
  // The type raises the sum of the bytes by 3, so the checksum must fall by 3 to bring the total
  // back to 0. Here E8 becomes E5; the cast to eight bits keeps the result right if the
  // subtraction goes below 0.
  const std::uint8_t cc = static_cast<std::uint8_t>(
      HexDigit(static_cast<unsigned char>(skipped[skipped.size() - 2])) * 16 +
      HexDigit(static_cast<unsigned char>(skipped.back())) - 3);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  skipped[skipped.size() - 2] = kDigits[cc >> 4];
  skipped.back() = kDigits[cc & 15];
  EXPECT_EQ(WalkProgramRecords(AsBytes(skipped + "\n:00000001FF\n")).status, HexStatus::kEndOfFile);
}

// These are faults both readers know, and each must be reported with the same status at the same
// offset. The texts open with a good record, so an empty list shows that the walk throws away what
// it had gathered before the fault.
TEST(ProgramWalk, StopsWhereTheDecoderStops) {
  for (const std::string& text : {
           kRecord30 + "\n:0300300002337A1F\n:00000001FF\n",
           kRecord30 + std::string(300, ' ') + ":00000001FF\n",
           kRecord30 + "\n:030030",
           kRecord30 + "\n:02000000GG01FD\n:00000001FF\n",
           kRecord30 + "\nstray\n:00000001FF\n",
           kRecord30 + "\n:020000040001F9\n:00000001FF\n",
           kRecord30 + "\n:00000001FF\n" + kRecord30 + "\n:00000001FF\n",
           kRecord30 + "\n",
       }) {
    FlashImage image = Blank();
    const HexLoadResult load = Load(text, image);
    const ProgramWalk walk = WalkProgramRecords(AsBytes(text));
    EXPECT_EQ(walk.status, load.status) << text;
    EXPECT_EQ(walk.where.offset, load.where.offset) << text;
    EXPECT_FALSE(walk.Sendable());
    EXPECT_TRUE(walk.records.empty());
  }
}

// FFFF + 2 goes one past the last address. The loader merely drops such a byte, but the walk
// refuses the file, since the record would be sent to the chip as written.
TEST(ProgramWalk, RefusesADataRecordRunningPastTheTop) {
  const std::string text = kRecord30 + "\n:02FFFF001234BA\n:00000001FF\n";
  const ProgramWalk walk = WalkProgramRecords(AsBytes(text));
  EXPECT_EQ(walk.status, HexStatus::kRecordPastTop);
  EXPECT_FALSE(walk.Sendable());
  EXPECT_TRUE(walk.records.empty());
  EXPECT_EQ(walk.where.line, 2u);
  // The address is where the record starts, not that of the first byte beyond the top.
  EXPECT_EQ(walk.address, 0xFFFFu);
  EXPECT_EQ(walk.recordLength, 2u);
  EXPECT_EQ(DescribeHex(walk),
            "line 2: a record of 2 data bytes at FFFFH runs past FFFFH, the top of the flash");

  // The decoder takes the file and leaves the byte beyond the top out.
  FlashImage image = Blank();
  const HexLoadResult load = Load(text, image);
  EXPECT_TRUE(load.ok());
  EXPECT_EQ(load.bytesDropped, 1u);

  // Up to the top exactly, and an empty record at the top, are fine.
  for (const char* fits : {":01FFFF005DA4\n:00000001FF\n", ":00FFFF0002\n:00000001FF\n"}) {
    EXPECT_TRUE(WalkProgramRecords(AsBytes(fits)).Sendable()) << fits;
  }
}

// Programming only clears bits: two records putting different bytes at one address would leave
// the AND of both in the chip, so the walk refuses them. The decoder keeps the later one.
TEST(ProgramWalk, RefusesRecordsThatOverlapWithDifferentData) {
  // Overlap is judged by the bytes, not the addresses alone, so repeating the same data is taken.
  // Where several addresses differ, the lowest is named: AA BB CC against BB BB FF differs at 0030
  // and 0032, and 0030 is reported. FF over data is refused as well, because 33 AND FF leaves 33
  // in the chip where the decoder's image holds FF.
  const struct {
    const char* name;
    std::string text;
    HexStatus status;
    std::size_t line = 0;  // kRecordOverlaps: the later record, the earlier, the first address
    std::size_t overlapped = 0;
    std::uint32_t address = 0;
  } rows[] = {
      {"same bytes again", kRecord30 + "\n" + kRecord30 + "\n:00000001FF\n", HexStatus::kEndOfFile},
      {"same byte inside", kRecord30 + "\n:01003100339B\n:00000001FF\n", HexStatus::kEndOfFile},
      {"touching, not overlapping", kRecord30 + "\n:0100330011BB\n:00000001FF\n",
       HexStatus::kEndOfFile},
      {"one byte differs", kRecord30 + "\n:0100320011BC\n:00000001FF\n", HexStatus::kRecordOverlaps,
       2, 1, 0x32},
      {"first difference named", ":03003000AABBCC9C\n:0300300000BBFF13\n:00000001FF\n",
       HexStatus::kRecordOverlaps, 2, 1, 0x30},
      // The earlier line named is the last that put the byte there.
      {"last writer named", kRecord30 + "\n:01003100339B\n:01003100448A\n:00000001FF\n",
       HexStatus::kRecordOverlaps, 3, 2, 0x31},
      {"not the first record", ":0100300002CD\n:02004000556603\n:010041007747\n:00000001FF\n",
       HexStatus::kRecordOverlaps, 3, 2, 0x41},
      {"FF over data", kRecord30 + "\n:01003100FFCF\n:00000001FF\n", HexStatus::kRecordOverlaps, 2,
       1, 0x31},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProgramWalk walk = WalkProgramRecords(AsBytes(row.text));
    EXPECT_EQ(walk.status, row.status) << DescribeHex(walk);
    FlashImage image = Blank();
    EXPECT_TRUE(Load(row.text, image).ok()) << "the decoder takes it: the later record wins";
    // The rows taken have no overlap, so there are no lines or address to compare.
    if (row.status != HexStatus::kRecordOverlaps) continue;
    EXPECT_FALSE(walk.Sendable());
    EXPECT_TRUE(walk.records.empty());
    EXPECT_EQ(walk.where.line, row.line);
    EXPECT_EQ(walk.overlappedLine, row.overlapped);
    EXPECT_EQ(walk.address, row.address);
  }
  // The blank first line moves both records down by one, so the description must give lines of the
  // file and not numbers of records.
  const ProgramWalk walk =
      WalkProgramRecords(AsBytes("\n" + kRecord30 + "\n:0100320011BC\n:00000001FF\n"));
  EXPECT_EQ(DescribeHex(walk), "line 3 overlaps line 2 at address 0032H with different data");
}

// The least dense common form of a whole image, one data byte a record with CR LF, is what the
// large limit is computed from; it loads under that limit and not under the window's.
TEST(LoadHex, AWholeImageInOneByteRecordsFitsTheLargeLimit) {
  FlashImage image;
  // Neighbouring addresses get different values, 01, 0E, 1B and so on, so a byte stored one
  // address off shows in the comparison with the original.
  for (std::size_t a = 0; a < kFlashSize; ++a) image[a] = static_cast<std::uint8_t>(a * 13 + 1);
  std::string text;
  // WriteHex ends its lines with LF alone; a CR goes in before each to get the longer form.
  for (const char c : WriteHex(image, 0, 1)) {
    if (c == '\n') text += '\r';
    text += c;
  }
  // A record of one byte takes 13 characters and CR LF, 15 in all. 65536 of them make 983040, and
  // the end record with its line end adds 13, which gives 983053.
  ASSERT_EQ(text.size(), kSparsestFullImageText);
  EXPECT_GT(kLargeHexTextLimit, text.size() + text.size() / 2) << "room to spare";

  FlashImage back = Blank();
  // The same text fails under the default limit, so callers that expect such files must pass the
  // large one, to the loader and the walk alike.
  EXPECT_EQ(Load(text, back).status, HexStatus::kTextTooLarge);
  const HexLoadResult r = LoadHex(AsBytes(text), back, kLargeHexTextLimit);
  ASSERT_TRUE(r.ok()) << DescribeHex(r);
  EXPECT_EQ(back, image);
  EXPECT_TRUE(WalkProgramRecords(AsBytes(text), kLargeHexTextLimit).Sendable());

  // Only line ends are added after the end record, so the size alone is at fault. The number in
  // the message is the limit passed in, 1966106, twice the 983053 of the full image.
  text.resize(kLargeHexTextLimit + 1, '\n');
  const HexLoadResult over = LoadHex(AsBytes(text), back, kLargeHexTextLimit);
  EXPECT_EQ(over.status, HexStatus::kTextTooLarge);
  EXPECT_EQ(DescribeHex(over), "File too large: more than 1966106 bytes");
  EXPECT_EQ(DescribeHex(WalkProgramRecords(AsBytes(text), kLargeHexTextLimit)),
            "File too large: more than 1966106 bytes");
}

// The first fault in file order is the one reported, whichever reader finds it.
TEST(ProgramWalk, ReportsTheFirstFaultOfTheFile) {
  const std::string text = ":02FFFF001234BA\nstray\n:00000001FF\n";
  EXPECT_EQ(WalkProgramRecords(AsBytes(text)).status, HexStatus::kRecordPastTop);
  FlashImage image = Blank();
  const HexLoadResult load = Load(text, image);
  EXPECT_EQ(load.status, HexStatus::kStrayCharacter);
  EXPECT_EQ(load.where.line, 2u);
}

// The digits are written in upper case and the lines end in LF.
TEST(WriteHex, WritesSixteenByteRecordsAndAnEndRecord) {
  const std::uint8_t data[] = {0x02, 0x33, 0x7A};
  EXPECT_EQ(WriteHex(data, 0x0030), ":0300300002337A1E\n:00000001FF\n");
  // One more than a record holds: 16 bytes go to FFE0 and the last to FFF0, in a record of length
  // 1 with its own address.
  std::vector<std::uint8_t> seventeen(17, 0);
  EXPECT_EQ(WriteHex(seventeen, 0xFFE0),
            ":10FFE0000000000000000000000000000000000011\n:01FFF0000010\n:00000001FF\n");
  // No data still gives an end record, so the result is a complete file that loads as an erased
  // image.
  EXPECT_EQ(WriteHex({}, 0), ":00000001FF\n");
}

// What WriteHex makes from a full image has to stay under the default limit, or a saved file could
// not be loaded again.
TEST(WriteHex, AWholeImageRoundTripsAndFitsTheLoader) {
  FlashImage image;
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto& b : image) b = static_cast<std::uint8_t>(random());
  const std::string text = WriteHex(image);
  EXPECT_LE(text.size(), kHexTextLimit);
  // 65536 / 16 = 4096 data records and one end record. No record is left out for holding only FF,
  // and the walk below must find the same number.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4097);
  FlashImage back = Blank();
  const HexLoadResult r = Load(text, back);
  ASSERT_TRUE(r.ok()) << DescribeHex(r);
  EXPECT_EQ(r.lastAddress, 0xFFFF);
  EXPECT_EQ(back, image);
  const ProgramWalk walk = WalkProgramRecords(AsBytes(text));
  EXPECT_EQ(walk.records.size(), 4097u);
}

// Of the 32 bytes only the first 16 fit, at FFF0 to FFFF. The rest are left out; a second record
// would have to start at 10000, which four address digits cannot hold.
TEST(WriteHex, NeverWritesPastTheTop) {
  std::vector<std::uint8_t> data(32, 0x11);
  const std::string text = WriteHex(data, 0xFFF0);
  EXPECT_EQ(text, ":10FFF00011111111111111111111111111111111F1\n:00000001FF\n");
}

}  // namespace
}  // namespace tarvisp
