// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated chip's boot loader (sim/chip.h): its records as it reads them, character by
// character, and what each one does.
#include <algorithm>
#include <cmath>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "chip/uart_rate.h"
#include "sim/chip.h"

namespace tarvisp::sim {

namespace {

using chip::RecordType;
using chip::WriteFunction;

// The loader's answers; what they mean for records it does not know is this model's choice.
constexpr char kDone = chip::kReplyDone;
constexpr char kChecksumError = chip::kReplyChecksumError;  // also: a record it cannot take
constexpr std::size_t kPageBytes = 128;  // the page buffer of ChipSettings::pageBuffer

constexpr std::uint8_t Byte(auto value) {
  return static_cast<std::uint8_t>(value);
}

std::string Hex(unsigned value, int digits, bool lowerCase) {
  char text[8];
  std::snprintf(text, sizeof text, lowerCase ? "%0*x" : "%0*X", digits, value);
  return text;
}

}  // namespace

void Chip::HandleByte(std::uint8_t byte, unsigned baud) {
  // The loader measures the 'U' and divides its crystal as near to that rate as it can.
  const double made = chip::UartRate(settings_.crystalHz, baud);
  const bool syncable = byte == chip::kAutoBaudChar && baud > 0 && baud <= settings_.maxBaud &&
                        (made > 0 || !settings_.paced);
  const bool resync = recordState_ == RecordState::kIdle && settings_.resyncOnU;
  if (syncable && (mode_ == ChipMode::kWaitingSync || resync)) {
    chipBaud_ = baud;
    uartBaud_ = settings_.paced ? static_cast<unsigned>(std::lround(made)) : baud;
    mode_ = ChipMode::kBootLoader;
    Echo(byte);
    // Deaf from the moment its echo has left.
    if (settings_.deafAfterSyncUs > 0) {
      deafUntil_ = std::max(now_, txFree_) + settings_.deafAfterSyncUs;
    }
    return;
  }
  if (mode_ == ChipMode::kWaitingSync) return;
  // A character at a rate the loader's UART does not make reads as another one, or as none.
  if (settings_.paced && !BaudsMatch(baud, uartBaud_)) {
    const char sent = static_cast<char>(byte);
    for (const char ch : UartResample(std::string_view(&sent, 1), baud, uartBaud_))
      HandleRecordByte(static_cast<std::uint8_t>(ch));
    return;
  }
  HandleRecordByte(byte);
}

void Chip::HandleRecordByte(std::uint8_t byte) {
  // A ':' starts a record whatever came before it.
  if (byte == ':') {
    StartRecord();
    Echo(byte);
    return;
  }
  switch (recordState_) {
    case RecordState::kIdle:
      return;
    case RecordState::kAwaitCr:
      if (byte != '\r') return;
      if (settings_.echoRequestCr) Echo(byte);
      return Execute();
    case RecordState::kRecord:
      break;
  }
  Echo(byte);
  recordText_.push_back(static_cast<char>(byte));
  if (!chip::IsHexDigit(byte)) {
    records_.push_back(recordText_);
    recordState_ = RecordState::kIdle;
    Refuse(kChecksumError);
    return;
  }
  if (++digits_ % 2 == 1) {
    highNibble_ = chip::HexDigit(byte);
    return;
  }
  recordBytes_.push_back(static_cast<std::uint8_t>(highNibble_ << 4 | chip::HexDigit(byte)));
  // LL, AAAA, TT, the data and CC: 5 + LL bytes.
  if (digits_ == 2 * (5 + std::size_t{recordBytes_[0]})) {
    if (recordBytes_[3] == Byte(RecordType::kDisplayOrBlankCheck)) {
      recordState_ = RecordState::kAwaitCr;
    } else {
      Execute();
    }
  }
}

void Chip::StartRecord() {
  recordState_ = RecordState::kRecord;
  recordText_ = ":";
  recordBytes_.clear();
  digits_ = 0;
}

void Chip::Echo(std::uint8_t byte) {
  if (faults_.noEcho) return;
  ++stats_.echoed;
  const char ch = static_cast<char>(byte);
  Transmit(std::string_view(&ch, 1));
}

std::string Chip::Answer(std::string text) const {
  return text + settings_.replyEnd;
}

std::string Chip::Answer(char ch) const {
  if (ch != kChecksumError) return Answer(std::string(1, ch));
  std::string text(1, ch);
  for (int i = 0; i < std::max(1, settings_.checksumErrorLineEnds); ++i) text += settings_.replyEnd;
  return text;
}

void Chip::Schedule(Micros duration, std::function<std::string()> finish) {
  stats_.working += duration;
  work_ = Work{.at = now_ + duration, .finish = std::move(finish)};
}

void Chip::Refuse(char answer) {
  Schedule(0, [this, answer] { return Answer(answer); });
}

void Chip::Execute() {
  records_.push_back(recordText_);
  recordState_ = RecordState::kIdle;
  const std::vector<std::uint8_t>& bytes = recordBytes_;

  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  if (sum % 256 != 0) return Refuse(kChecksumError);
  if (faults_.answerWith) {
    return Refuse(*faults_.answerWith);
  }

  const std::size_t length = bytes[0];
  const bool overlong = length > settings_.maxRecordData;
  if (overlong && !settings_.overlongWraps) return Refuse(kChecksumError);
  const auto address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  const std::uint8_t type = bytes[3];
  std::vector<std::uint8_t> data(bytes.begin() + 4, bytes.end() - 1);
  if (overlong && settings_.maxRecordData > 0) {
    std::vector<std::uint8_t> buffer(settings_.maxRecordData);
    for (std::size_t i = 0; i < data.size(); ++i) buffer[i % buffer.size()] = data[i];
    data = std::move(buffer);
  }
  auto done = [this] { return Answer(kDone); };
  if (const std::optional<char> refusal = Refusal(AccessOf(type, data))) {
    if (*refusal != '\0') Refuse(*refusal);
    return;
  }

  switch (static_cast<RecordType>(type)) {
    case RecordType::kProgramData:
      return Schedule(static_cast<Micros>(length) * settings_.programByteUs, [this, address, data] {
        ProgramData(address, data);
        return Answer(kDone);
      });
    case RecordType::kEndOfFile:
      return Schedule(0, done);
    case RecordType::kSpecifyOscillator:
      if (length < 1) return Refuse(kChecksumError);
      crystal_ = data[0];
      return Schedule(0, done);
    case RecordType::kDirectLoadBaudRate:
      // The rate loaded takes effect with the loader's next sync; this model keeps the synced one.
      return Schedule(0, done);
    case RecordType::kWriteFunction:
      break;
    case RecordType::kDisplayOrBlankCheck: {
      if (length != 5) return Refuse(kChecksumError);
      const unsigned first = data[0] << 8 | data[1];
      const unsigned last = data[2] << 8 | data[3];
      if (last < first) return Refuse(kChecksumError);
      if (data[4] == Byte(chip::DisplaySubFunction::kDisplayData)) {
        return Schedule(0, [this, first, last] {
          const bool lower = settings_.lowerCaseHex;
          std::string text = settings_.dumpLead;
          for (unsigned line = first; line <= last; line += chip::kDumpLineBytes) {
            text += Hex(line, 4, lower) + "=";
            for (unsigned i = 0; i < chip::kDumpLineBytes; ++i) {
              text += Hex(flash_[(line + i) & 0xFFFF], 2, lower);
            }
            text += settings_.dumpLineEnd;
          }
          return text;
        });
      }
      if (data[4] == Byte(chip::DisplaySubFunction::kBlankCheck)) {
        unsigned scanned = 0;
        std::optional<unsigned> nonBlank;
        for (unsigned a = first; a <= last; ++a) {
          ++scanned;
          if (flash_[a] != chip::kErasedByte) {
            nonBlank = a;
            break;
          }
        }
        const std::string answer =
            nonBlank ? Hex(settings_.notBlankCode.value_or(*nonBlank), 4, settings_.lowerCaseHex)
                     : std::string(1, kDone);
        return Schedule(scanned * settings_.blankCheckByteUs,
                        [this, answer] { return Answer(answer); });
      }
      return Refuse(kChecksumError);
    }
    case RecordType::kReadFunction: {
      if (length != 2) return Refuse(kChecksumError);
      const auto value = ReadValue(data[0], data[1]);
      if (!value) return Refuse(kChecksumError);
      const std::string answer = Hex(*value, 2, settings_.lowerCaseHex) + kDone;
      return Schedule(0, [this, answer] { return Answer(answer); });
    }
    default:
      return Refuse(kChecksumError);
  }

  // Type 03: the write functions.
  if (length < 1) return Refuse(kChecksumError);
  switch (static_cast<WriteFunction>(data[0])) {
    case WriteFunction::kEraseBlock: {
      if (length != 2) break;
      for (const chip::Block& block : chip::kBlocks) {
        if (block.blockByte != data[1]) continue;
        return Schedule(settings_.blockEraseUs, [this, block] {
          std::fill(flash_.begin() + block.first, flash_.begin() + block.last + 1,
                    chip::kErasedByte);
          return Answer(kDone);
        });
      }
      break;
    }
    case WriteFunction::kEraseBootVector:
      if (length != 2 || data[1] != 0x00) break;
      return Schedule(settings_.vectorEraseUs, [this] {
        vector_ = chip::kErasedByte;
        status_ = chip::kErasedByte;
        return Answer(kDone);
      });
    case WriteFunction::kProgramSecurityBit:
      if (length != 2) break;
      for (const chip::SecurityBit& bit : chip::kSecurityBits) {
        if (bit.selector != data[1]) continue;
        return Schedule(settings_.programByteUs, [this, mask = bit.mask] {
          security_ |= mask;
          return Answer(kDone);
        });
      }
      break;
    case WriteFunction::kProgramStatusOrVector:
      if (length != 3) break;
      // Like flash, these bytes only lose 1-bits when programmed.
      if (data[1] == chip::kSelectStatusByte) {
        return Schedule(settings_.programByteUs, [this, value = data[2]] {
          status_ &= value;
          return Answer(kDone);
        });
      }
      if (data[1] == chip::kSelectBootVector) {
        return Schedule(settings_.programByteUs, [this, value = data[2]] {
          vector_ &= value;
          return Answer(kDone);
        });
      }
      break;
    case WriteFunction::kFullChipErase:
      if (length != 1) break;
      return Schedule(settings_.fullEraseUs, [this] {
        flash_.fill(chip::kErasedByte);
        security_ = 0;
        vector_ = chip::kDefaultBootVector;
        status_ = chip::kErasedByte;
        return Answer(kDone);
      });
  }
  return Refuse(kChecksumError);
}

Chip::Access Chip::AccessOf(std::uint8_t type, std::span<const std::uint8_t> data) {
  switch (static_cast<RecordType>(type)) {
    case RecordType::kProgramData:
      return Access::kWrite;
    case RecordType::kWriteFunction:
      if (data.empty()) return Access::kOther;
      switch (static_cast<WriteFunction>(data[0])) {
        case WriteFunction::kEraseBlock:
        case WriteFunction::kEraseBootVector:
        case WriteFunction::kProgramStatusOrVector:
          return Access::kWrite;
        default:
          return Access::kOther;
      }
    case RecordType::kDisplayOrBlankCheck:
      return data.size() == 5 && data[4] == Byte(chip::DisplaySubFunction::kDisplayData)
                 ? Access::kDisplay
                 : Access::kOther;
    default:
      return Access::kOther;
  }
}

// The security bits' rule, kept here alone. Bit 1 forbids every write to the flash or to the
// boot vector and status byte: data records, block erases, erasing the boot vector, programming
// the status byte or the boot vector. Programming a security bit stays allowed, and so does the
// full chip erase, which clears the bits. Bit 2 forbids display data (a dump of the flash); blank
// checks and the one-byte reads stay allowed. Bit 3 forbids nothing the loader is asked.
std::optional<char> Chip::Refusal(Access access) const {
  if (access == Access::kWrite && SecurityBit(1)) return settings_.writeRefusal;
  if (access == Access::kDisplay && SecurityBit(2)) return settings_.readRefusal;
  return std::nullopt;
}

void Chip::ProgramData(std::uint16_t address, std::span<const std::uint8_t> data) {
  // Flash cells only go from 1 to 0; only an erase brings the 1s back.
  if (!settings_.pageBuffer) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      flash_[static_cast<std::uint16_t>(address + i)] &= data[i];
    }
    return;
  }
  // The buffer holds one page, addressed by the low seven bits: a byte past the page's end
  // lands at its start, and a later byte for the same cell replaces the earlier one.
  std::array<std::optional<std::uint8_t>, kPageBytes> page;
  for (std::size_t i = 0; i < data.size(); ++i) page[(address + i) % kPageBytes] = data[i];
  const std::size_t base = address & ~(kPageBytes - 1);
  for (std::size_t i = 0; i < kPageBytes; ++i) {
    if (page[i]) flash_[base + i] &= *page[i];
  }
}

std::optional<std::uint8_t> Chip::ReadValue(std::uint8_t function, std::uint8_t selector) const {
  switch (static_cast<chip::ReadFunction>(function)) {
    case chip::ReadFunction::kReadInfo:
      if (selector == chip::kReadSecurityBits) return security_;
      if (selector == chip::kReadStatusByte) return status_;
      if (selector == chip::kReadBootVector) return vector_;
      break;
    case chip::ReadFunction::kIdentification:
      if (selector == chip::kManufacturerId) return settings_.manufacturerId;
      if (selector == chip::kDeviceId1) return settings_.deviceId1;
      if (selector == chip::kDeviceId2) return settings_.deviceId2;
      break;
  }
  return std::nullopt;
}

}  // namespace tarvisp::sim
