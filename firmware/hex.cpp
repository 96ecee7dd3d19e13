// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/hex.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace tarvisp {
namespace {

// Everything of one record that the decoder and the walk both need.
struct RawRecord {
  std::size_t colon = 0;  // offset of the ':'
  std::size_t size = 0;   // characters from the ':' through the checksum: 2 x LL + 11
  // The record's LL field: how many entries of `data` are valid.
  std::uint8_t length = 0;
  std::uint16_t address = 0;
  std::uint8_t type = 0;
  // LL is one byte, so at most 255 entries are filled and indexing by it stays inside.
  std::array<std::uint8_t, 256> data{};
  std::uint8_t checksum = 0;  // as written in the record
  std::uint8_t computed = 0;  // the two's complement of the sum of the other bytes
};

// What may stand between records before the end record. Ctrl-Z and NUL are not among them: they
// pass only after it.
constexpr bool IsBlank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// UTF-8's byte-order mark, which an editor saving "UTF-8 with BOM" puts at a file's start.
constexpr std::array<std::uint8_t, 3> kByteOrderMark{0xEF, 0xBB, 0xBF};

// Line and column of offsets asked for in ascending order, in one pass over the text.
class PositionCounter {
 public:
  // Keeps a view, not a copy: the text must outlive the counter.
  explicit PositionCounter(std::span<const std::uint8_t> text) : text_(text) {}

  // `at_` never moves back, so an offset below an earlier one would get the later one's line and
  // column. Columns count bytes: a byte-order mark takes up three.
  HexPosition At(std::size_t offset) {
    offset = std::min(offset, text_.size());
    for (; at_ < offset; ++at_) {
      const std::uint8_t c = text_[at_];
      // A CR directly before an LF counts as a column and the LF ends the line, so CR LF is one
      // line end; a CR alone ends a line too.
      if (c == '\n' || (c == '\r' && (at_ + 1 >= text_.size() || text_[at_ + 1] != '\n'))) {
        ++pos_.line;
        pos_.column = 1;
      } else {
        ++pos_.column;
      }
    }
    pos_.offset = offset;
    return pos_;
  }

 private:
  std::span<const std::uint8_t> text_;
  std::size_t at_ = 0;
  HexPosition pos_;
};

// What a step of the scan returns when nothing stops it.
constexpr HexStatus kGoOn = HexStatus::kEndOfFile;

// The one pass both readers share, so that the records Program sends are exactly the records
// that were decoded, and a file is refused by both or by neither.
class RecordScanner {
 public:
  explicit RecordScanner(std::span<const std::uint8_t> text) : text_(text), positions_(text) {}

  // Reads the whole text. `onRecord(const RawRecord&)` sees every sound record in file order and
  // returns kGoOn, or a status that stops the scan (the callback fills the details of `result`).
  // Returns `result.status`.
  template <class OnRecord>
  HexStatus Run(HexScanResult& result, OnRecord&& onRecord) {
    std::size_t p = 0;
    std::size_t passed = 0;  // characters looked at since the last record
    std::optional<std::size_t> endRecord;
    // After the end record: only spaces, tabs, Ctrl-Z, NUL padding or a byte-order mark stood
    // since it or since the last line end, so a ':' here starts a line of its own (the second
    // of two files joined, whatever the first ended with).
    bool lineStart = false;
    // Every way out of Run passes through here, so status and position are always set together.
    const auto stop = [&](HexStatus status, std::size_t at) {
      result.status = status;
      result.where = positions_.At(at);
      return status;
    };
    // No character of the file's: passed over at its start, and after the end record.
    if (IsByteOrderMark(0)) p = kByteOrderMark.size();
    while (true) {
      // Success is reported at the end record's ':', not at the end of the text. An empty text has
      // no end record and gives kTextEnded.
      if (p >= text_.size()) {
        if (endRecord) return stop(HexStatus::kEndOfFile, *endRecord);
        return stop(HexStatus::kTextEnded, text_.size());
      }
      // Tested before the character is looked at, so a ':' that comes after kRecordStartSearch
      // blanks is already too late. The limit no longer applies once the end record was read.
      if (!endRecord && passed == kRecordStartSearch) return stop(HexStatus::kNoRecordStart, p);
      const std::uint8_t c = text_[p];
      if (endRecord) {
        // The end record ends the load; only a further record is a fault (two files joined).
        if (c == ':' && lineStart) return stop(HexStatus::kRecordAfterEnd, p);
        if (c == '\r' || c == '\n') {
          lineStart = true;
        } else if (IsByteOrderMark(p)) {
          // Skipped as a whole: its first byte taken alone would clear lineStart, and a joined
          // second file that begins with the mark would go unnoticed.
          p += kByteOrderMark.size();
          continue;
        } else if (c != ' ' && c != '\t' && c != kCtrlZ && c != '\0') {
          // Other text after the end record is tolerated, and a ':' within such a line is not
          // taken for a record until the next line end.
          lineStart = false;
        }
        ++p;
        continue;
      }
      if (c == ':') {
        RawRecord rec;
        // The order matters: a record is decoded, then its base is checked, and only then does the
        // callback see it. A bad digit is reported at its own place, other faults at the record's
        // ':'.
        if (const HexStatus status = Decode(p, rec, result); status != kGoOn)
          return stop(status, status == HexStatus::kNotHexDigit ? badDigit_ : p);
        if (const HexStatus status = CheckBase(rec, result); status != kGoOn)
          return stop(status, p);
        if (const HexStatus status = onRecord(rec); status != kGoOn) return stop(status, p);
        // Set after the callback, which can still refuse the end record itself. The type alone
        // decides; length and address are not looked at.
        if (rec.type == kRecordEndOfFile) {
          endRecord = p;
          lineStart = true;
        }
        // Lands just behind the checksum, so the next ':' may follow without a line end.
        p += rec.size;
        passed = 1;  // the search for the next ':' starts on the last checksum digit
        continue;
      }
      if (!IsBlank(c)) {
        result.character = c;
        return stop(HexStatus::kStrayCharacter, p);
      }
      ++p;
      ++passed;
    }
  }

  // Where a record starts, for callers that report it.
  HexPosition At(std::size_t offset) { return positions_.At(offset); }

 private:
  // `at` must not lie past the end of the text, or the unsigned subtraction would wrap around.
  bool IsByteOrderMark(std::size_t at) const {
    return text_.size() - at >= kByteOrderMark.size() &&
           std::equal(kByteOrderMark.begin(), kByteOrderMark.end(), text_.begin() + at);
  }

  // Decodes the record at `colon`. Every character up to its checksum must be a hex digit.
  HexStatus Decode(std::size_t colon, RawRecord& out, HexScanResult& result) {
    out.colon = colon;
    std::size_t at = colon + 1;
    std::uint8_t byte = 0;
    // Reads two digits into `byte` and leaves `at` behind them. Running out of text is kRecordCut;
    // a wrong character, even a line end, is kNotHexDigit, with its place in badDigit_ for Run.
    const auto next = [&]() -> HexStatus {
      for (int k = 0; k < 2; ++k, ++at) {
        if (at >= text_.size()) return HexStatus::kRecordCut;
        if (!chip::IsHexDigit(text_[at])) {
          badDigit_ = at;
          result.character = text_[at];
          return HexStatus::kNotHexDigit;
        }
      }
      byte = static_cast<std::uint8_t>(HexDigit(text_[at - 2]) << 4 | HexDigit(text_[at - 1]));
      return kGoOn;
    };
    HexStatus status = next();
    if (status != kGoOn) return status;
    out.length = byte;
    // The 11 are ':' (1), length (2), address (4), type (2) and checksum (2). With LL = 10H the
    // record has 2 x 16 + 11 = 43 characters.
    out.size = 2 * std::size_t{out.length} + 11;
    unsigned sum = byte;
    std::array<std::uint8_t, 3> header{};  // address high, low, type
    for (std::uint8_t& b : header) {
      if ((status = next()) != kGoOn) return status;
      b = byte;
      sum += byte;
    }
    out.address = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
    out.type = header[2];
    for (std::size_t i = 0; i < out.length; ++i) {
      if ((status = next()) != kGoOn) return status;
      out.data[i] = byte;
      sum += byte;
    }
    if ((status = next()) != kGoOn) return status;
    out.checksum = byte;
    // For :0300300002337A1E the bytes before the checksum add up to E2H, and 100H - E2H = 1EH. A
    // sum ending in 00 gives 100H, which the cast turns into 00.
    out.computed = static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
    if (out.checksum != out.computed) {
      result.checksumInRecord = out.checksum;
      result.checksumComputed = out.computed;
      return HexStatus::kChecksumError;
    }
    return kGoOn;
  }

  // Records are sent with their 16-bit address: a base other than 0 would put data elsewhere.
  static HexStatus CheckBase(const RawRecord& rec, HexScanResult& result) {
    if (rec.type != kRecordExtendedSegment && rec.type != kRecordExtendedLinear) return kGoOn;
    // A base record of the wrong length has no usable value and gets 0 here, so the test below
    // must ask for the length as well, or such a record would pass as base 0.
    const std::uint32_t value = rec.length == 2 ? std::uint32_t{rec.data[0]} << 8 | rec.data[1] : 0;
    if (rec.length == 2 && value == 0) return kGoOn;
    result.recordType = rec.type;
    result.recordLength = rec.length;
    // A segment counts in units of 16 bytes, a linear base in units of 64 KB: 1000H in a segment
    // record and 0001H in a linear one both mean 10000H.
    result.address = rec.type == kRecordExtendedSegment ? value << 4 : value << 16;
    return HexStatus::kBaseNotZero;
  }

  std::span<const std::uint8_t> text_;
  PositionCounter positions_;
  std::size_t badDigit_ = 0;  // kNotHexDigit: the offending character
};

// The reason behind a status; DescribeHex puts it in parentheses after the shorter HexMessage.
std::string_view StatusText(HexStatus status) {
  switch (status) {
    case HexStatus::kEndOfFile:
      return "end-of-file record reached";
    case HexStatus::kTextEnded:
      return "the text ended before an end-of-file record";
    case HexStatus::kNoRecordStart:
      return "no record start ':' within 255 characters";
    case HexStatus::kStrayCharacter:
      return "only blanks may stand outside a record";
    case HexStatus::kRecordCut:
      return "the text ended inside a record";
    case HexStatus::kNotHexDigit:
      return "a record holds hex digits only";
    case HexStatus::kChecksumError:
      return "checksum does not match the record's bytes";
    case HexStatus::kBaseNotZero:
      return "records go to the chip with their 16-bit address alone";
    case HexStatus::kRecordAfterEnd:
      return "the end-of-file record before it ends the file; were two files joined?";
    case HexStatus::kTextTooLarge:
      return "larger than the text limit";
    case HexStatus::kRecordTooLong:
      return "too long to program";
    case HexStatus::kRecordPastTop:
      return "the chip's flash ends at FFFFH";
    case HexStatus::kRecordOverlaps:
      return "flash cells only lose bits: the chip would hold neither record's bytes";
  }
  return "";
}

}  // namespace

std::string CharacterName(std::uint8_t c) {
  switch (c) {
    case '\r':
    case '\n':
      return "a line end";
    case ' ':
      return "a space";
    case '\t':
      return "a tab";
    case kCtrlZ:
      return "Ctrl-Z (1AH)";
    default:
      break;
  }
  char text[16];
  // Printable ASCII is shown in quotes; control characters, DEL and bytes from 80H up are shown as
  // hex, so the message itself stays plain ASCII.
  if (c > 0x20 && c < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte %02XH", c);
  }
  return text;
}

std::optional<std::uint16_t> StoreRecord(FlashSpan image, std::uint16_t address,
                                         std::span<const std::uint8_t> data) {
  // At least 1, since a 16-bit address lies inside the flash. Four bytes at FFFEH find room for 2:
  // those are stored, the rest is dropped, and FFFFH is returned.
  const std::size_t room = kFlashSize - address;
  const std::size_t count = std::min(data.size(), room);
  // Only empty data gets here, and then no last address exists.
  if (count == 0) return std::nullopt;
  std::copy_n(data.begin(), count, image.begin() + address);
  return static_cast<std::uint16_t>(address + count - 1);
}

std::string_view HexMessage(HexStatus status) {
  switch (status) {
    case HexStatus::kEndOfFile:
      return "";
    case HexStatus::kTextEnded:
    case HexStatus::kNoRecordStart:
    case HexStatus::kStrayCharacter:
    case HexStatus::kRecordCut:
    case HexStatus::kNotHexDigit:
      // Five different faults share this text, line feed included; DescribeHex strips the line
      // feed and adds the reason that tells them apart.
      return "File not intel hex format\n";
    case HexStatus::kChecksumError:
      return "Check sum error";
    case HexStatus::kBaseNotZero:
      return "Extended address record with a base other than 0";
    case HexStatus::kRecordAfterEnd:
      return "Record after the end of file record";
    case HexStatus::kTextTooLarge:
      return "File too large";
    case HexStatus::kRecordTooLong:
      return "Record too long";
    case HexStatus::kRecordPastTop:
      return "Record runs past FFFFH";
    case HexStatus::kRecordOverlaps:
      return "Records overlap with different data";
  }
  return "";
}

// Counts from the start of the text on every call; for many positions in one text, a single
// counter asked in ascending order is cheaper.
HexPosition PositionOf(std::span<const std::uint8_t> text, std::size_t offset) {
  return PositionCounter(text).At(offset);
}

// Does not clear `image`: cells no record covers keep their bytes, and where records overlap the
// later one wins. When the scan stops at a fault, the records before it have already been stored.
// A text over the limit leaves the image untouched.
HexLoadResult ParseHex(std::span<const std::uint8_t> text, FlashSpan image, std::size_t limit) {
  HexLoadResult result;
  if (text.size() > limit) {
    result.status = HexStatus::kTextTooLarge;
    result.textLimit = limit;
    return result;
  }
  RecordScanner(text).Run(result, [&](const RawRecord& rec) {
    if (rec.type == kRecordData && rec.length != 0) {
      const auto data = std::span<const std::uint8_t>(rec.data).first(rec.length);
      // The end of the last record in file order, not the highest address: 16 bytes at 0100H
      // followed by 16 at 0000H leave 000FH.
      if (const auto last = StoreRecord(image, rec.address, data)) result.lastAddress = last;
      // The part StoreRecord cut off at the top: 4 bytes at FFFEH add 2.
      result.bytesDropped +=
          rec.length - std::min<std::size_t>(rec.length, kFlashSize - rec.address);
      ++result.dataRecords;
    }
    if ((rec.type == kRecordStartSegment || rec.type == kRecordStartLinear) && rec.length == 4) {
      const std::uint32_t value =
          std::uint32_t{rec.data[0]} << 24 | rec.data[1] << 16 | rec.data[2] << 8 | rec.data[3];
      // A linear start is the address itself. A segment start holds segment and offset: 1000H and
      // 0010H give 1000H x 16 + 10H = 10010H.
      result.startAddress =
          rec.type == kRecordStartLinear ? value : (value >> 16) * 16 + (value & 0xFFFFu);
    }
    // Records of other types are passed over without an effect on the image.
    return kGoOn;
  });
  return result;
}

HexLoadResult LoadHex(std::span<const std::uint8_t> text, FlashSpan image, std::size_t limit) {
  // Erases only when ParseHex will go on to read the text, so an oversized file leaves the image
  // as it was. A file refused halfway does not: the old contents are gone by then.
  if (text.size() <= limit) std::fill(image.begin(), image.end(), kErasedByte);
  return ParseHex(text, image, limit);
}

std::string DescribeHex(const HexScanResult& result) {
  char at[8];
  // Masked to four digits so that the text fits `at`; the base message below prints the full
  // address itself.
  std::snprintf(at, sizeof at, "%04XH", result.address & 0xFFFFu);
  const std::string line = "line " + std::to_string(result.where.line);
  switch (result.status) {
    case HexStatus::kTextTooLarge:
      return "File too large: more than " + std::to_string(result.textLimit) + " bytes";
    // The refusals of sending: what the decoder takes but the boot loader would not.
    case HexStatus::kRecordTooLong:
      return line + ": a record of " + std::to_string(result.recordLength) +
             " data bytes is longer than the boot loader takes (" +
             std::to_string(kMaxProgramDataBytes) + ")";
    case HexStatus::kRecordPastTop:
      return line + ": a record of " + std::to_string(result.recordLength) + " data bytes at " +
             at + " runs past FFFFH, the top of the flash";
    case HexStatus::kRecordOverlaps:
      return line + " overlaps line " + std::to_string(result.overlappedLine) + " at address " +
             at + " with different data";
    default:
      break;
  }
  std::string out = "line " + std::to_string(result.where.line) + ", column " +
                    std::to_string(result.where.column) + ": ";
  // Success has an empty HexMessage, so it takes its sentence from StatusText and skips the
  // parentheses.
  if (result.status == HexStatus::kEndOfFile) return out + std::string(StatusText(result.status));
  std::string_view message = HexMessage(result.status);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out += message;
  out += " (";
  out += StatusText(result.status);
  char detail[160] = "";
  switch (result.status) {
    case HexStatus::kStrayCharacter:
    case HexStatus::kNotHexDigit:
      out += ": ";
      out += CharacterName(result.character);
      out += " stands there";
      break;
    case HexStatus::kChecksumError:
      std::snprintf(detail, sizeof detail, ": record says %02X, its bytes give %02X",
                    result.checksumInRecord, result.checksumComputed);
      break;
    case HexStatus::kBaseNotZero:
      // Length 2 means the base itself was the fault: segment 0F00H gives 0000F000H, refused
      // although it is within 64 KB, while 1000H gives 00010000H and the added remark.
      if (result.recordLength == 2) {
        std::snprintf(detail, sizeof detail, "; a type %02X record sets the base %08XH%s",
                      result.recordType, result.address,
                      result.address > 0xFFFF ? ", beyond the chip's 64 KB" : "");
      } else {
        std::snprintf(detail, sizeof detail, "; a type %02X record of length %zu, not 2",
                      result.recordType, result.recordLength);
      }
      break;
    default:
      break;
  }
  out += detail;
  out += ")";
  return out;
}

// Collects the records to send without changing their text, and refuses what ParseHex would cut or
// overwrite. The records hold views into `text`, which must outlive the walk.
ProgramWalk WalkProgramRecords(std::span<const std::uint8_t> text, std::size_t limit) {
  ProgramWalk walk;
  if (text.size() > limit) {
    walk.status = HexStatus::kTextTooLarge;
    walk.textLimit = limit;
    return walk;
  }
  RecordScanner scanner(text);
  // Fills in the details only; Run adds status and position when the callback returns.
  const auto refuse = [&](HexStatus status, const RawRecord& rec) {
    walk.recordLength = rec.length;
    walk.address = rec.address;
    return status;
  };
  // Each address's byte so far, and which record (index + 1 in walk.records) put it there.
  std::vector<std::uint8_t> written(kFlashSize);
  // 0 means that no record has written the address yet, which is why indexes are stored one
  // higher.
  std::vector<std::uint32_t> writer(kFlashSize, 0);
  scanner.Run(walk, [&](const RawRecord& rec) {
    // Start addresses and zero bases are checked by the scan but not collected for sending.
    if (rec.type != kRecordData && rec.type != kRecordEndOfFile) return kGoOn;
    if (rec.length > kMaxProgramDataBytes) return refuse(HexStatus::kRecordTooLong, rec);
    // Must come before the loop below, which indexes both tables by address. 16 bytes at FFF0H end
    // exactly at the top and pass; 17 do not.
    if (rec.type == kRecordData && rec.address + std::size_t{rec.length} > kFlashSize)
      return refuse(HexStatus::kRecordPastTop, rec);
    if (rec.type == kRecordData) {
      for (std::size_t i = 0; i < rec.length; ++i) {
        const std::size_t at = rec.address + i;
        // Repeating the same byte at an address is allowed; only a different one is a conflict.
        if (writer[at] == 0 || written[at] == rec.data[i]) continue;
        walk.recordLength = rec.length;
        walk.address = static_cast<std::uint32_t>(at);
        walk.overlappedLine = walk.records[writer[at] - 1].where.line;
        return HexStatus::kRecordOverlaps;
      }
      // The place this record will take in walk.records, plus one; it holds because every record
      // that gets this far is pushed below.
      const auto index = static_cast<std::uint32_t>(walk.records.size() + 1);
      // Counted before the fill marks these addresses, so a repeated byte counts once: 16 bytes at
      // 0000H and 16 matching ones at 0008H give 16 + 8 = 24.
      walk.flashBytes += static_cast<std::size_t>(
          std::count(writer.begin() + rec.address, writer.begin() + rec.address + rec.length, 0u));
      std::copy_n(rec.data.begin(), rec.length, written.begin() + rec.address);
      std::fill_n(writer.begin() + rec.address, rec.length, index);
    }
    HexRecord out;
    // From the ':' through the checksum exactly as the file has it, letter case included, without
    // the line end.
    out.text = std::string_view(reinterpret_cast<const char*>(text.data()) + rec.colon, rec.size);
    out.where = scanner.At(rec.colon);
    out.length = rec.length;
    out.address = rec.address;
    out.type = rec.type;
    walk.records.push_back(out);
    walk.characters += rec.size;
    return kGoOn;
  });
  // All or nothing: a refusal in the middle must not leave the sound records before it to be sent.
  // Status, position and details stay for DescribeHex.
  if (!walk.Sendable()) {
    walk.records.clear();
    walk.characters = 0;
    walk.flashBytes = 0;
  }
  return walk;
}

std::string WriteHex(std::span<const std::uint8_t> data, std::uint16_t base,
                     std::size_t recordBytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // 0 would keep the loop below from advancing, and more than 255 does not fit the one-byte length
  // field.
  recordBytes = std::clamp<std::size_t>(recordBytes, 1, 255);
  // Cuts off what would run past the top, so each record's address fits its four digits.
  data = data.first(std::min(data.size(), kFlashSize - base));
  std::string out;
  // An upper bound: a full record takes 2 x recordBytes + 11 characters and a line feed, the end
  // record 12 in all.
  out.reserve((data.size() / recordBytes + 1) * (2 * recordBytes + 12) + 12);
  const auto put = [&out](std::uint8_t byte, unsigned& sum) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
    sum += byte;
  };
  for (std::size_t at = 0; at < data.size(); at += recordBytes) {
    // The last record is shorter when the data does not divide evenly.
    const std::size_t count = std::min(recordBytes, data.size() - at);
    const std::size_t address = base + at;
    unsigned sum = 0;
    out += ':';
    put(static_cast<std::uint8_t>(count), sum);
    put(static_cast<std::uint8_t>(address >> 8), sum);
    put(static_cast<std::uint8_t>(address & 0xFF), sum);
    put(kRecordData, sum);
    for (std::size_t i = 0; i < count; ++i) put(data[at + i], sum);
    // The checksum goes through `put` as well but must not count towards itself. DEH ADH at 0010H
    // sum to 19DH with length and address; 100H - 9DH = 63H, giving :02001000DEAD63.
    unsigned ignored = 0;
    put(static_cast<std::uint8_t>(0x100u - (sum & 0xFFu)), ignored);
    out += '\n';
  }
  // Written even for empty data, so the result always ends with the record the scanner asks for.
  out += ":00000001FF\n";
  return out;
}

}  // namespace tarvisp
