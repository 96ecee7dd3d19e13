#include "sim/chip.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tarvisp::sim {

namespace {

// Record types and write functions the boot loader knows.
constexpr std::uint8_t kTypeData = 0x00;
constexpr std::uint8_t kTypeEndOfFile = 0x01;
constexpr std::uint8_t kTypeCrystal = 0x02;
constexpr std::uint8_t kTypeWrite = 0x03;
constexpr std::uint8_t kTypeDisplay = 0x04;
constexpr std::uint8_t kTypeRead = 0x05;
constexpr std::uint8_t kTypeBaudLoad = 0x06;

constexpr std::uint8_t kWriteEraseBlock = 0x01;
constexpr std::uint8_t kWriteEraseVector = 0x04;
constexpr std::uint8_t kWriteSecurityBit = 0x05;
constexpr std::uint8_t kWriteConfigByte = 0x06;
constexpr std::uint8_t kWriteFullErase = 0x07;

// The five flash blocks, named in an erase record by the high byte of their first address.
struct Block {
  std::uint8_t selector;
  std::uint16_t first;
  std::uint16_t last;
};
constexpr Block kBlocks[] = {
    {.selector = 0x00, .first = 0x0000, .last = 0x1FFF},
    {.selector = 0x20, .first = 0x2000, .last = 0x3FFF},
    {.selector = 0x40, .first = 0x4000, .last = 0x7FFF},
    {.selector = 0x80, .first = 0x8000, .last = 0xBFFF},
    {.selector = 0xC0, .first = 0xC000, .last = 0xFFFF},
};

constexpr std::uint8_t kFactoryVector = 0xFC;

std::optional<std::uint8_t> DigitValue(std::uint8_t ch) {
  if (ch >= '0' && ch <= '9') return static_cast<std::uint8_t>(ch - '0');
  if (ch >= 'A' && ch <= 'F') return static_cast<std::uint8_t>(ch - 'A' + 10);
  if (ch >= 'a' && ch <= 'f') return static_cast<std::uint8_t>(ch - 'a' + 10);
  return std::nullopt;
}

std::string Hex(unsigned value, int digits) {
  char text[8];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

const char* ModeName(ChipMode mode) {
  switch (mode) {
    case ChipMode::kReset:
      return "reset";
    case ChipMode::kWaitingSync:
      return "boot loader, waiting for U";
    case ChipMode::kBootLoader:
      return "boot loader";
    case ChipMode::kUserProgram:
      return "user program";
  }
  return "?";
}

Chip::Chip(ChipSettings settings) : settings_(std::move(settings)) {
  flash_.fill(0xFF);
  // Powered with the cable idle (DTR and RTS low): the status byte decides.
  Boot(status_ != 0);
}

void Chip::LoadFlash(std::span<const std::uint8_t> bytes, std::uint16_t at) {
  const std::size_t room = kChipFlashSize - at;
  std::copy_n(bytes.begin(), std::min(bytes.size(), room), flash_.begin() + at);
}

void Chip::SetFaults(const ChipFaults& faults) {
  faults_ = faults;
  sentCount_ = receivedCount_ = crossedCount_ = 0;
  if (faults_.heldInReset) {
    if (mode_ != ChipMode::kReset) EnterReset();
  } else {
    CableChanged();
  }
}

void Chip::Replug() {
  unplugged_ = false;
  SetFaults({});
}

Micros Chip::CharacterTime(unsigned baud) const {
  if (!settings_.paced || baud == 0) return 0;
  return (10'000'000 + baud / 2) / baud;
}

// --- The host end.

void Chip::Attach(Micros now) {
  // Nothing is in flight between two host ends (Detach ran the chip to rest), so a new host end
  // may bring its own time line.
  now_ = now;
  txFree_ = now;
  delivered_.clear();
  attached_ = true;
  // Opening a tty raises both modem lines: RESET is held until the host says otherwise.
  dtr_ = true;
  rts_ = true;
  CableChanged();
}

void Chip::Detach(Micros now) {
  AdvanceTo(now);
  // Closing a tty drops both modem lines: RESET released with RTS low.
  dtr_ = false;
  rts_ = false;
  CableChanged();
  while (const auto next = NextEvent()) AdvanceTo(*next);
  incoming_.clear();
  outgoing_.clear();
  delivered_.clear();
  attached_ = false;
}

void Chip::SetDtr(bool high, Micros at) {
  AdvanceTo(at);
  dtr_ = high;
  CableChanged();
}

void Chip::SetRts(bool high, Micros at) {
  AdvanceTo(at);
  rts_ = high;
  CableChanged();
}

void Chip::StartBootLoader(Micros at) {
  AdvanceTo(at);
  EnterReset();
  if (!faults_.heldInReset) Boot(true);
}

void Chip::Receive(std::uint8_t byte, Micros arrival) {
  if (unplugged_) return;
  incoming_.push_back({.at = std::max(arrival, now_), .byte = byte, .baud = hostBaud_});
}

std::size_t Chip::TakeDelivered(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), delivered_.size());
  std::copy_n(delivered_.begin(), n, buf.begin());
  delivered_.erase(delivered_.begin(), delivered_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

// --- Events.

std::optional<Micros> Chip::NextEvent() const {
  std::optional<Micros> next;
  auto consider = [&](Micros at) {
    if (!next || at < *next) next = at;
  };
  if (!outgoing_.empty()) consider(outgoing_.front().at);
  if (work_) consider(work_->at);
  if (!incoming_.empty()) consider(incoming_.front().at);
  return next;
}

void Chip::AdvanceTo(Micros t) {
  enum { kNone, kOut, kWork, kIn } kind;
  for (;;) {
    // On a tie a character arriving at the host goes first, then the chip finishing its work,
    // then a character reaching the chip.
    kind = kNone;
    Micros at = t;
    auto consider = [&](Micros when, decltype(kind) k) {
      if (when <= t && (kind == kNone || when < at)) {
        at = when;
        kind = k;
      }
    };
    if (!outgoing_.empty()) consider(outgoing_.front().at, kOut);
    if (work_) consider(work_->at, kWork);
    if (!incoming_.empty()) consider(incoming_.front().at, kIn);
    if (kind == kNone) break;
    now_ = std::max(now_, at);
    switch (kind) {
      case kOut: {
        const Outgoing out = outgoing_.front();
        outgoing_.pop_front();
        Crossed();
        if (unplugged_) break;
        // A character sent at another rate than the host reads reaches it as garbage: dropped.
        if (settings_.paced && out.baud != hostBaud_) break;
        if (delivered_.size() < settings_.hostQueue) delivered_.push_back(out.byte);
        break;
      }
      case kWork: {
        Work work = std::move(*work_);
        work_.reset();
        if (work.finish) {
          std::string answer = work.finish();
          if (faults_.answerCut && answer.size() > *faults_.answerCut) {
            answer.resize(*faults_.answerCut);
          }
          // The loader waits on each character of its answer: busy until the last has left.
          const Micros lastStart = Transmit(answer);
          if (lastStart > now_) work_ = Work{.at = lastStart, .finish = {}};
        }
        if (!work_ && rxHeld_) {
          const Incoming held = *rxHeld_;
          rxHeld_.reset();
          HandleByte(held.byte, held.baud);
        }
        break;
      }
      case kIn: {
        const Incoming in = incoming_.front();
        incoming_.pop_front();
        Process(in);
        break;
      }
      case kNone:
        break;
    }
  }
  now_ = std::max(now_, t);
}

void Chip::Crossed() {
  ++crossedCount_;
  if (faults_.lineDiesAfter && crossedCount_ >= *faults_.lineDiesAfter) Unplug();
}

void Chip::Unplug() {
  unplugged_ = true;
  incoming_.clear();
  outgoing_.clear();
  delivered_.clear();
}

void Chip::Process(const Incoming& in) {
  Crossed();
  if (unplugged_) return;
  const std::uint64_t index = receivedCount_++;
  if (faults_.dropReceived && *faults_.dropReceived == index) return;
  if (mode_ == ChipMode::kReset || mode_ == ChipMode::kUserProgram) return;
  if (work_) {
    // The CPU is busy (erasing, programming, sending an answer): the UART keeps one character;
    // the next one overruns it and is lost.
    if (!rxHeld_) rxHeld_ = in;
    return;
  }
  HandleByte(in.byte, in.baud);
}

// --- The cable.

void Chip::CableChanged() {
  if (dtr_ || faults_.heldInReset) {
    if (mode_ != ChipMode::kReset) EnterReset();
    return;
  }
  if (mode_ == ChipMode::kReset) Boot(rts_ || status_ != 0x00);
}

void Chip::EnterReset() {
  mode_ = ChipMode::kReset;
  work_.reset();
  rxHeld_.reset();
  recordState_ = RecordState::kIdle;
  // Characters already on the wire finish; the rest never leave.
  std::erase_if(outgoing_, [&](const Outgoing& out) { return out.start >= now_; });
  txFree_ = outgoing_.empty() ? now_ : std::max(now_, outgoing_.back().at);
}

void Chip::Boot(bool bootLoader) {
  mode_ = bootLoader ? ChipMode::kWaitingSync : ChipMode::kUserProgram;
  chipBaud_ = 0;
  recordState_ = RecordState::kIdle;
}

// --- The boot loader.

void Chip::HandleByte(std::uint8_t byte, unsigned baud) {
  const bool syncable = byte == 'U' && baud > 0 && baud <= settings_.maxBaud;
  if (mode_ == ChipMode::kWaitingSync) {
    if (syncable) {
      chipBaud_ = baud;
      mode_ = ChipMode::kBootLoader;
      Echo(byte);
    }
    return;
  }
  if (recordState_ == RecordState::kIdle && settings_.resyncOnU && syncable) {
    chipBaud_ = baud;
    Echo(byte);
    return;
  }
  // A character at another rate than the loader synced to arrives as a framing error.
  if (settings_.paced && baud != chipBaud_) return;

  switch (recordState_) {
    case RecordState::kIdle:
      if (byte == ':') {
        StartRecord();
        Echo(byte);
      }
      return;
    case RecordState::kAwaitCr:
      if (byte == '\r') {
        Execute();
      } else if (byte == ':') {
        StartRecord();
        Echo(byte);
      }
      return;
    case RecordState::kRecord:
      break;
  }

  if (byte == ':') {
    StartRecord();
    Echo(byte);
    return;
  }
  Echo(byte);
  recordText_.push_back(static_cast<char>(byte));
  const auto digit = DigitValue(byte);
  if (!digit) {
    records_.push_back(recordText_);
    recordState_ = RecordState::kIdle;
    Refuse("X");
    return;
  }
  if (++digits_ % 2 == 1) {
    highNibble_ = *digit;
    return;
  }
  recordBytes_.push_back(static_cast<std::uint8_t>(highNibble_ << 4 | *digit));
  // LL, AAAA, TT, the data and CC: 5 + LL bytes.
  if (digits_ == 2 * (5 + std::size_t{recordBytes_[0]})) {
    if (recordBytes_[3] == kTypeDisplay) {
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
  const char ch = static_cast<char>(byte);
  Transmit(std::string_view(&ch, 1));
}

std::string Chip::Answer(std::string text) const {
  return text + settings_.replyEnd;
}

void Chip::Schedule(Micros duration, std::function<std::string()> finish) {
  work_ = Work{.at = now_ + duration, .finish = std::move(finish)};
}

void Chip::Refuse(const char* answer) {
  Schedule(0, [this, answer] { return Answer(answer); });
}

Micros Chip::Transmit(std::string_view bytes) {
  Micros lastStart = now_;
  if (faults_.silent || unplugged_) return lastStart;
  const Micros charTime = CharacterTime(chipBaud_);
  auto send = [&](std::uint8_t byte) {
    const Micros start = std::max(now_, txFree_);
    txFree_ = start + charTime;
    lastStart = start;
    outgoing_.push_back({.start = start, .at = txFree_, .byte = byte, .baud = chipBaud_});
  };
  for (const char ch : bytes) {
    const std::uint64_t index = sentCount_++;
    if (faults_.dropSent && *faults_.dropSent == index) {
      txFree_ = std::max(now_, txFree_) + charTime;  // garbled on the wire, still takes its time
    } else {
      send(static_cast<std::uint8_t>(ch));
    }
    if (faults_.extraAfter && *faults_.extraAfter == index) send(faults_.extra);
  }
  return lastStart;
}

void Chip::Execute() {
  records_.push_back(recordText_);
  recordState_ = RecordState::kIdle;
  const std::vector<std::uint8_t> bytes = recordBytes_;

  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  if (sum % 256 != 0) return Refuse("X");
  if (faults_.answerWith) {
    const std::string answer(1, *faults_.answerWith);
    return Schedule(0, [this, answer] { return Answer(answer); });
  }

  const std::size_t length = bytes[0];
  if (length > settings_.maxRecordData) return Refuse("X");
  const auto address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  const std::uint8_t type = bytes[3];
  const std::vector<std::uint8_t> data(bytes.begin() + 4, bytes.end() - 1);
  auto done = [this] { return Answer("."); };

  switch (type) {
    case kTypeData: {
      if (SecurityBit(1)) return Refuse("R");
      // Flash cells only go from 1 to 0; only an erase brings the 1s back.
      return Schedule(static_cast<Micros>(length) * settings_.programByteUs, [this, address, data] {
        for (std::size_t i = 0; i < data.size(); ++i) {
          flash_[static_cast<std::uint16_t>(address + i)] &= data[i];
        }
        return Answer(".");
      });
    }
    case kTypeEndOfFile:
      return Schedule(0, done);
    case kTypeCrystal:
      if (length < 1) return Refuse("X");
      crystal_ = data[0];
      return Schedule(0, done);
    case kTypeBaudLoad:
      // The rate loaded takes effect with the loader's next sync; this model keeps the synced one.
      return Schedule(0, done);
    case kTypeWrite:
      break;
    case kTypeDisplay: {
      if (length != 5) return Refuse("X");
      const unsigned first = data[0] << 8 | data[1];
      const unsigned last = data[2] << 8 | data[3];
      if (last < first) return Refuse("X");
      if (data[4] == 0x00) {
        if (SecurityBit(2)) return Refuse("R");
        return Schedule(0, [this, first, last] {
          std::string text;
          for (unsigned line = first; line <= last; line += 16) {
            text += Hex(line, 4) + "=";
            for (unsigned i = 0; i < 16; ++i) text += Hex(flash_[(line + i) & 0xFFFF], 2);
            text += settings_.replyEnd;
          }
          return text;
        });
      }
      if (data[4] == 0x01) {
        unsigned scanned = 0;
        std::optional<unsigned> nonBlank;
        for (unsigned a = first; a <= last; ++a) {
          ++scanned;
          if (flash_[a] != 0xFF) {
            nonBlank = a;
            break;
          }
        }
        const std::string answer = nonBlank ? Hex(*nonBlank, 4) : ".";
        return Schedule(scanned * settings_.blankCheckByteUs,
                        [this, answer] { return Answer(answer); });
      }
      return Refuse("X");
    }
    case kTypeRead: {
      if (length != 2) return Refuse("X");
      std::optional<std::uint8_t> value;
      if (data[0] == 0x07 && data[1] == 0x00) value = security_;
      if (data[0] == 0x07 && data[1] == 0x01) value = status_;
      if (data[0] == 0x07 && data[1] == 0x02) value = vector_;
      if (data[0] == 0x00 && data[1] == 0x00) value = settings_.manufacturerId;
      if (data[0] == 0x00 && data[1] == 0x01) value = settings_.deviceId1;
      if (data[0] == 0x00 && data[1] == 0x02) value = settings_.deviceId2;
      if (!value) return Refuse("X");
      const std::string answer = Hex(*value, 2) + ".";
      return Schedule(0, [this, answer] { return Answer(answer); });
    }
    default:
      return Refuse("X");
  }

  // Type 03: the write functions.
  if (length < 1) return Refuse("X");
  switch (data[0]) {
    case kWriteEraseBlock: {
      if (length != 2) break;
      for (const Block& block : kBlocks) {
        if (block.selector != data[1]) continue;
        return Schedule(settings_.blockEraseUs, [this, block] {
          std::fill(flash_.begin() + block.first, flash_.begin() + block.last + 1, 0xFF);
          return Answer(".");
        });
      }
      break;
    }
    case kWriteEraseVector:
      if (length != 2 || data[1] != 0x00) break;
      return Schedule(settings_.vectorEraseUs, [this] {
        vector_ = 0xFF;
        status_ = 0xFF;
        return Answer(".");
      });
    case kWriteSecurityBit:
      if (length != 2 || data[1] > 2) break;
      return Schedule(settings_.programByteUs, [this, bit = data[1] + 1] {
        security_ = static_cast<std::uint8_t>(security_ | 1 << bit);
        return Answer(".");
      });
    case kWriteConfigByte:
      if (length != 3 || data[1] > 1) break;
      return Schedule(settings_.programByteUs, [this, which = data[1], value = data[2]] {
        (which == 0 ? status_ : vector_) &= value;
        return Answer(".");
      });
    case kWriteFullErase:
      if (length != 1) break;
      return Schedule(settings_.fullEraseUs, [this] {
        flash_.fill(0xFF);
        security_ = 0;
        vector_ = kFactoryVector;
        status_ = 0xFF;
        return Answer(".");
      });
    default:
      break;
  }
  return Refuse("X");
}

}  // namespace tarvisp::sim
