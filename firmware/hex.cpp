#include "firmware/hex.h"

#include <algorithm>
#include <cstdio>

namespace tarvisp {
namespace {

// Everything of one record that the decoder and the walk both need.
struct RawRecord {
  std::size_t colon = 0;  // offset of the ':'
  std::size_t size = 0;   // characters from the ':' through the checksum: 2 x LL + 11
  std::uint8_t length = 0;
  std::uint16_t address = 0;
  std::uint8_t type = 0;
  std::array<std::uint8_t, 256> data{};
  std::uint8_t checksum = 0;  // as written in the record
  std::uint8_t computed = 0;  // the two's complement of the sum of the other bytes
};

// The single pass both readers share, so the records Program sends are exactly the records that
// were decoded.
class RecordScanner {
 public:
  explicit RecordScanner(std::span<const std::uint8_t> text) : text_(text) {}

  // Finds and decodes the next record. On anything but success, `stop` is the offset to report.
  // Returns kEndOfFile for "a record is in `out`" (its type says what it is).
  HexStatus Next(RawRecord& out, std::size_t& stop) {
    std::size_t passed = 0;
    while (true) {
      if (p_ >= text_.size()) {
        stop = text_.size();
        return HexStatus::kTextEnded;
      }
      if (passed == kRecordStartSearch) {
        stop = p_;
        return HexStatus::kNoRecordStart;
      }
      if (text_[p_] == ':') break;
      ++p_;
      ++passed;
    }
    out.colon = p_;
    stop = p_;
    const std::size_t left = text_.size() - p_;
    if (left < 9) return HexStatus::kRecordCut;
    out.length = Byte(p_ + 1);
    out.address = static_cast<std::uint16_t>(Byte(p_ + 3) << 8 | Byte(p_ + 5));
    out.type = Byte(p_ + 7);
    out.size = 2 * std::size_t{out.length} + 11;
    if (left < out.size) return HexStatus::kRecordCut;
    unsigned sum = out.length + (out.address >> 8) + (out.address & 0xFFu) + out.type;
    for (std::size_t i = 0; i < out.length; ++i) {
      out.data[i] = Byte(p_ + 9 + 2 * i);
      sum += out.data[i];
    }
    out.checksum = Byte(p_ + out.size - 2);
    out.computed = static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
    // The next search starts on the last checksum digit.
    p_ += out.size - 1;
    if (out.checksum != out.computed) return HexStatus::kChecksumError;
    return HexStatus::kEndOfFile;
  }

 private:
  std::uint8_t Byte(std::size_t at) const {
    return static_cast<std::uint8_t>(HexDigit(text_[at]) << 4 | HexDigit(text_[at + 1]));
  }

  std::span<const std::uint8_t> text_;
  std::size_t p_ = 0;
};

// Line and column of offsets asked for in ascending order, in one pass over the text.
class PositionCounter {
 public:
  explicit PositionCounter(std::span<const std::uint8_t> text) : text_(text) {}

  HexPosition At(std::size_t offset) {
    offset = std::min(offset, text_.size());
    for (; at_ < offset; ++at_) {
      const std::uint8_t c = text_[at_];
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

std::string_view StatusText(HexStatus status) {
  switch (status) {
    case HexStatus::kEndOfFile:
      return "end-of-file record reached";
    case HexStatus::kTextEnded:
      return "the text ended before an end-of-file record";
    case HexStatus::kNoRecordStart:
      return "no record start ':' within 255 characters";
    case HexStatus::kRecordCut:
      return "the text ended inside a record";
    case HexStatus::kChecksumError:
      return "checksum does not match the record's bytes";
    case HexStatus::kTextTooLarge:
      return "larger than 196608 bytes";
    case HexStatus::kRecordTooLong:
      return "record too long to program";
  }
  return "";
}

}  // namespace

std::optional<std::uint16_t> StoreRecord(FlashSpan image, std::uint16_t address,
                                         std::span<const std::uint8_t> data) {
  const std::size_t room = kFlashSize - address;
  const std::size_t count = std::min(data.size(), room);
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
    case HexStatus::kRecordCut:
      return "File not intel hex format\n";
    case HexStatus::kChecksumError:
      return "Check sum error";
    case HexStatus::kTextTooLarge:
      return "File too large";
    case HexStatus::kRecordTooLong:
      return "Record too long";
  }
  return "";
}

HexPosition PositionOf(std::span<const std::uint8_t> text, std::size_t offset) {
  return PositionCounter(text).At(offset);
}

HexLoadResult ParseHex(std::span<const std::uint8_t> text, FlashSpan image) {
  HexLoadResult result;
  if (text.size() > kHexTextLimit) {
    result.status = HexStatus::kTextTooLarge;
    return result;
  }
  RecordScanner scanner(text);
  RawRecord rec;
  std::size_t stop = 0;
  while (true) {
    const HexStatus status = scanner.Next(rec, stop);
    if (status != HexStatus::kEndOfFile) {
      result.status = status;
      result.where = PositionOf(text, stop);
      result.checksumInRecord = rec.checksum;
      result.checksumComputed = rec.computed;
      return result;
    }
    if (rec.type == kRecordData && rec.length != 0) {
      const auto data = std::span<const std::uint8_t>(rec.data).first(rec.length);
      if (const auto last = StoreRecord(image, rec.address, data)) result.lastAddress = last;
      result.bytesDropped +=
          rec.length - std::min<std::size_t>(rec.length, kFlashSize - rec.address);
      ++result.dataRecords;
    }
    if (rec.type == kRecordEndOfFile) {
      result.status = HexStatus::kEndOfFile;
      result.where = PositionOf(text, rec.colon);
      return result;
    }
  }
}

HexLoadResult LoadHex(std::span<const std::uint8_t> text, FlashSpan image) {
  if (text.size() > kHexTextLimit) return ParseHex(text, image);
  std::fill(image.begin(), image.end(), kErasedByte);
  return ParseHex(text, image);
}

std::string DescribeHex(const HexLoadResult& result) {
  std::string out;
  if (result.status == HexStatus::kTextTooLarge) {
    return "File too large: more than " + std::to_string(kHexTextLimit) + " bytes";
  }
  out = "line " + std::to_string(result.where.line) + ", column " +
        std::to_string(result.where.column) + ": ";
  if (result.status == HexStatus::kEndOfFile) return out + std::string(StatusText(result.status));
  std::string_view message = HexMessage(result.status);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out += message;
  out += " (";
  out += StatusText(result.status);
  if (result.status == HexStatus::kChecksumError) {
    char values[48];
    std::snprintf(values, sizeof values, ": record says %02X, its bytes give %02X",
                  result.checksumInRecord, result.checksumComputed);
    out += values;
  }
  out += ")";
  return out;
}

ProgramWalk WalkProgramRecords(std::span<const std::uint8_t> text) {
  ProgramWalk walk;
  if (text.size() > kHexTextLimit) {
    walk.status = HexStatus::kTextTooLarge;
    return walk;
  }
  RecordScanner scanner(text);
  PositionCounter positions(text);
  RawRecord rec;
  std::size_t stop = 0;
  const auto fail = [&](HexStatus status, std::size_t offset) {
    walk.status = status;
    walk.where = positions.At(offset);
    walk.records.clear();
    walk.characters = 0;
    return walk;
  };
  while (true) {
    const HexStatus status = scanner.Next(rec, stop);
    if (status == HexStatus::kTextEnded) {
      walk.status = status;
      walk.where = positions.At(stop);
      return walk;
    }
    if (status != HexStatus::kEndOfFile) return fail(status, stop);
    if (rec.type != kRecordData && rec.type != kRecordEndOfFile) continue;
    if (rec.length > kMaxProgramDataBytes) {
      walk.recordLength = rec.length;
      return fail(HexStatus::kRecordTooLong, rec.colon);
    }
    HexRecord out;
    out.text = std::string_view(reinterpret_cast<const char*>(text.data()) + rec.colon, rec.size);
    out.where = positions.At(rec.colon);
    out.length = rec.length;
    out.address = rec.address;
    out.type = rec.type;
    walk.records.push_back(out);
    walk.characters += rec.size;
    if (rec.type == kRecordEndOfFile) {
      walk.status = HexStatus::kEndOfFile;
      walk.where = out.where;
      return walk;
    }
  }
}

std::string WriteHex(std::span<const std::uint8_t> data, std::uint16_t base,
                     std::size_t recordBytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  recordBytes = std::clamp<std::size_t>(recordBytes, 1, 255);
  data = data.first(std::min(data.size(), kFlashSize - base));
  std::string out;
  out.reserve((data.size() / recordBytes + 1) * (2 * recordBytes + 12) + 12);
  const auto put = [&out](std::uint8_t byte, unsigned& sum) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
    sum += byte;
  };
  for (std::size_t at = 0; at < data.size(); at += recordBytes) {
    const std::size_t count = std::min(recordBytes, data.size() - at);
    const std::size_t address = base + at;
    unsigned sum = 0;
    out += ':';
    put(static_cast<std::uint8_t>(count), sum);
    put(static_cast<std::uint8_t>(address >> 8), sum);
    put(static_cast<std::uint8_t>(address & 0xFF), sum);
    put(kRecordData, sum);
    for (std::size_t i = 0; i < count; ++i) put(data[at + i], sum);
    unsigned ignored = 0;
    put(static_cast<std::uint8_t>(0x100u - (sum & 0xFFu)), ignored);
    out += '\n';
  }
  out += ":00000001FF\n";
  return out;
}

}  // namespace tarvisp
