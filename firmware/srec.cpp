// SPDX-License-Identifier: GPL-3.0-or-later
#include "firmware/srec.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "firmware/image.h"

namespace tarvisp {
namespace {

constexpr bool IsBlank(std::uint8_t c) {
  return c == ' ' || c == '\t';
}

constexpr bool IsLineEnd(std::uint8_t c) {
  return c == '\r' || c == '\n';
}

constexpr std::array<std::uint8_t, 3> kByteOrderMark{0xEF, 0xBB, 0xBF};

// Address bytes of each type; 0 for none (S4 is reserved).
constexpr std::size_t AddressBytes(char type) {
  switch (type) {
    case '0':
    case '1':
    case '5':
    case '9':
      return 2;
    case '2':
    case '6':
    case '8':
      return 3;
    case '3':
    case '7':
      return 4;
    default:
      return 0;
  }
}

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> text, FlashSpan image, std::bitset<kFlashSize>& sets,
          SrecResult& result)
      : text_(text), image_(image), sets_(sets), result_(result), writerLine_(kFlashSize, 0) {}

  void Run() {
    std::size_t p = 0;
    if (text_.size() >= kByteOrderMark.size() &&
        std::equal(kByteOrderMark.begin(), kByteOrderMark.end(), text_.begin())) {
      p = kByteOrderMark.size();
    }
    std::size_t line = 1;
    while (p < text_.size()) {
      std::size_t end = p;
      while (end < text_.size() && !IsLineEnd(text_[end])) ++end;
      lineStart_ = line == 1 ? 0 : p;
      line_ = line;
      if (!Line(p, end)) return;
      if (end < text_.size())
        end += text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n' ? 2 : 1;
      p = end;
      ++line;
    }
    if (ended_ || counted_) {
      result_.status = SrecStatus::kEnded;
      result_.where = endWhere_;
    } else {
      result_.status = SrecStatus::kNoEndRecord;
      result_.where = PositionOf(text_, text_.size());
    }
  }

 private:
  HexPosition At(std::size_t offset) const {
    return {.offset = offset, .line = line_, .column = offset - lineStart_ + 1};
  }

  bool Stop(SrecStatus status, std::size_t at) {
    result_.status = status;
    result_.where = At(at);
    return false;
  }

  bool StopAt(SrecStatus status, std::size_t at) {
    result_.character = text_[at];
    return Stop(status, at);
  }

  // One line, [from, end): false when it stops the decoding.
  bool Line(std::size_t from, std::size_t end) {
    std::size_t q = from;
    while (q < end && IsBlank(text_[q])) ++q;
    if (q == end) return true;
    const bool record =
        text_[q] == 'S' && q + 1 < end && text_[q + 1] >= '0' && text_[q + 1] <= '9';
    // Text after a count that stands last ends the file there, as an end record does.
    if (!record && counted_) ended_ = true;
    if (ended_) {
      // Text after the end is passed over; a further record is two files joined.
      return record ? Stop(SrecStatus::kRecordAfterEnd, q) : true;
    }
    if (!record) return StopAt(SrecStatus::kNotRecord, text_[q] == 'S' && q + 1 < end ? q + 1 : q);
    const std::size_t start = q;
    result_.type = static_cast<char>(text_[q + 1]);
    const std::size_t addressBytes = AddressBytes(result_.type);
    if (addressBytes == 0) return Stop(SrecStatus::kReservedType, start);
    q += 2;
    std::array<std::uint8_t, 256> bytes{};
    std::size_t count = 0;
    unsigned sum = 0;
    // The count byte, then `count` bytes.
    for (std::size_t i = 0; i < 1 + count; ++i) {
      std::uint8_t byte = 0;
      for (int k = 0; k < 2; ++k, ++q) {
        if (q >= end) return Stop(SrecStatus::kRecordCut, end);
        if (!chip::IsHexDigit(text_[q])) return StopAt(SrecStatus::kNotHexDigit, q);
        byte = static_cast<std::uint8_t>(byte << 4 | HexDigit(text_[q]));
      }
      if (i == 0) {
        count = byte;
      } else {
        bytes[i - 1] = byte;
      }
      if (i < count) sum += byte;  // everything but the checksum
    }
    for (std::size_t t = q; t < end; ++t) {
      if (!IsBlank(text_[t])) return StopAt(SrecStatus::kTrailing, t);
    }
    if (count < addressBytes + 1) {
      result_.length = count;
      return Stop(SrecStatus::kBadCount, start);
    }
    const std::uint8_t checksum = bytes[count - 1];
    const auto computed = static_cast<std::uint8_t>(~sum & 0xFFu);
    if (checksum != computed) {
      result_.checksumInRecord = checksum;
      result_.checksumComputed = computed;
      return Stop(SrecStatus::kChecksumError, start);
    }
    std::uint32_t address = 0;
    for (std::size_t i = 0; i < addressBytes; ++i) address = address << 8 | bytes[i];
    const std::span<const std::uint8_t> data(bytes.data() + addressBytes, count - addressBytes - 1);
    result_.length = data.size();
    counted_ = false;
    switch (result_.type) {
      case '0':
        result_.header.assign(data.begin(), data.end());
        return true;
      case '1':
      case '2':
      case '3':
        return Data(start, address, data);
      case '5':
      case '6':
        if (!data.empty()) return Stop(SrecStatus::kBadCount, start);
        if (address != result_.dataRecords) {
          result_.address = address;
          return Stop(SrecStatus::kCountMismatch, start);
        }
        counted_ = true;
        endWhere_ = At(start);
        return true;
      default:  // '7', '8', '9'
        if (!data.empty()) return Stop(SrecStatus::kBadCount, start);
        result_.start = address;
        ended_ = true;
        endWhere_ = At(start);
        return true;
    }
  }

  bool Data(std::size_t start, std::uint32_t address, std::span<const std::uint8_t> data) {
    if (address >= kFlashSize || address + data.size() > kFlashSize) {
      result_.address = address;
      return Stop(SrecStatus::kPastTop, start);
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      const std::size_t at = address + i;
      if (writerLine_[at] != 0 && image_[at] != data[i]) {
        result_.address = static_cast<std::uint32_t>(at);
        result_.overlappedLine = writerLine_[at];
        return Stop(SrecStatus::kOverlaps, start);
      }
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      image_[address + i] = data[i];
      sets_.set(address + i);
      writerLine_[address + i] = static_cast<std::uint32_t>(line_);
    }
    ++result_.dataRecords;
    return true;
  }

  std::span<const std::uint8_t> text_;
  FlashSpan image_;
  std::bitset<kFlashSize>& sets_;
  SrecResult& result_;
  std::vector<std::uint32_t> writerLine_;  // the line of the record that set each address; 0: none
  std::size_t lineStart_ = 0;
  std::size_t line_ = 1;
  bool ended_ = false;
  // The last record was a count that matched: srec_cat ends so when it knows no start address,
  // and a file cut short cannot end with one.
  bool counted_ = false;
  HexPosition endWhere_;
};

std::string_view Explanation(SrecStatus status) {
  switch (status) {
    case SrecStatus::kEnded:
      return "end record reached";
    case SrecStatus::kNoEndRecord:
      return "the text ended before an end record: S7, S8, S9, or a count S5 or S6 last";
    case SrecStatus::kNotRecord:
      return "a line holds a record, 'S' and its type digit, or blanks";
    case SrecStatus::kReservedType:
      return "S4 records are reserved";
    case SrecStatus::kNotHexDigit:
      return "a record holds hex digits only";
    case SrecStatus::kRecordCut:
      return "the line ends before the bytes the record's count announces";
    case SrecStatus::kTrailing:
      return "more than the record's count announces";
    case SrecStatus::kBadCount:
      return "the record's count does not fit its type";
    case SrecStatus::kChecksumError:
      return "checksum does not match the record's bytes";
    case SrecStatus::kPastTop:
      return "the chip's flash ends at FFFFH";
    case SrecStatus::kOverlaps:
      return "flash cells only lose bits: the chip would hold neither record's bytes";
    case SrecStatus::kCountMismatch:
      return "a count record that does not match the data records before it";
    case SrecStatus::kRecordAfterEnd:
      return "the end record before it ends the file; were two files joined?";
    case SrecStatus::kTextTooLarge:
      return "larger than the text limit";
  }
  return "";
}

}  // namespace

SrecResult LoadSrec(std::span<const std::uint8_t> text, FlashSpan image,
                    std::bitset<kFlashSize>& sets, std::size_t limit) {
  SrecResult result;
  if (text.size() > limit) {
    result.status = SrecStatus::kTextTooLarge;
    result.textLimit = limit;
    return result;
  }
  std::fill(image.begin(), image.end(), kErasedByte);
  sets.reset();
  Decoder(text, image, sets, result).Run();
  return result;
}

std::string DescribeSrec(const SrecResult& r) {
  if (r.status == SrecStatus::kTextTooLarge) {
    return "File too large: more than " + std::to_string(r.textLimit) + " bytes";
  }
  std::string out =
      "line " + std::to_string(r.where.line) + ", column " + std::to_string(r.where.column) + ": ";
  if (r.ok()) return out + std::string(Explanation(r.status));
  char detail[160] = "";
  switch (r.status) {
    case SrecStatus::kChecksumError:
      out += "Check sum error";
      std::snprintf(detail, sizeof detail, ": record says %02X, its bytes give %02X",
                    r.checksumInRecord, r.checksumComputed);
      break;
    case SrecStatus::kPastTop:
      out += "Record runs past FFFFH";
      std::snprintf(detail, sizeof detail, ": an S%c record of %zu data bytes at %04XH", r.type,
                    r.length, r.address);
      if (r.address > 0xFFFF) {  // S2 and S3 reach beyond the flash even without data
        std::snprintf(detail, sizeof detail, ": an S%c record at %XH, beyond the chip's 64 KB",
                      r.type, r.address);
      }
      break;
    case SrecStatus::kOverlaps:
      out += "Records overlap with different data";
      std::snprintf(detail, sizeof detail, ": this record and line %zu's set %04XH differently",
                    r.overlappedLine, r.address);
      break;
    case SrecStatus::kCountMismatch:
      out += "Record count mismatch";
      std::snprintf(detail, sizeof detail, ": S%c says %u, %zu data records stand before it",
                    r.type, r.address, r.dataRecords);
      break;
    case SrecStatus::kRecordAfterEnd:
      out += "Record after the end record";
      break;
    case SrecStatus::kNotRecord:
    case SrecStatus::kNotHexDigit:
    case SrecStatus::kTrailing:
      out += "File not S-record format";
      detail[0] = ':';
      detail[1] = ' ';
      std::snprintf(detail + 2, sizeof detail - 2, "%s stands there",
                    CharacterName(r.character).c_str());
      break;
    case SrecStatus::kBadCount:
      out += "File not S-record format";
      if (r.type >= '5') {
        std::snprintf(detail, sizeof detail,
                      ": an S%c record holds no data, and this one holds %zu %s", r.type, r.length,
                      r.length == 1 ? "byte" : "bytes");
      } else {
        std::snprintf(detail, sizeof detail,
                      ": a count of %zu leaves no room for an S%c record's address and checksum",
                      r.length, r.type);
      }
      break;
    default:
      out += "File not S-record format";
      break;
  }
  return out + " (" + std::string(Explanation(r.status)) + detail + ")";
}

std::string WriteSrec(const FlashImage& image, const std::bitset<kFlashSize>& sets) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  std::size_t records = 0;
  const auto record = [&](char type, std::uint16_t address, std::span<const std::uint8_t> data) {
    unsigned sum = 0;
    const auto put = [&](std::uint8_t byte) {
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
      sum += byte;
    };
    out += 'S';
    out += type;
    put(static_cast<std::uint8_t>(data.size() + 3));
    put(static_cast<std::uint8_t>(address >> 8));
    put(static_cast<std::uint8_t>(address & 0xFF));
    for (std::uint8_t b : data) put(b);
    const auto checksum = static_cast<std::uint8_t>(~sum & 0xFFu);
    put(checksum);
    out += '\n';
  };
  record('0', 0, {});
  ForEachRun(sets, 16, [&](std::size_t first, std::size_t count) {
    record('1', static_cast<std::uint16_t>(first), std::span(image).subspan(first, count));
    ++records;
  });
  // S5 counts up to FFFFH records; 64 KB in 16-byte runs is at most 4096.
  record('5', static_cast<std::uint16_t>(records), {});
  record('9', 0, {});
  return out;
}

}  // namespace tarvisp
