#include "sim/chip.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "chip/tarvisp_chip.h"

namespace tarvisp::sim {

namespace {

using chip::RecordType;
using chip::WriteFunction;

// The loader's answers; what they mean for records it does not know is this model's choice.
constexpr char kDone = chip::kReplyDone;
constexpr char kChecksumError = chip::kReplyChecksumError;  // also: a record it cannot take

constexpr std::uint8_t Byte(auto value) {
  return static_cast<std::uint8_t>(value);
}

std::string Hex(unsigned value, int digits, bool lowerCase) {
  char text[8];
  std::snprintf(text, sizeof text, lowerCase ? "%0*x" : "%0*X", digits, value);
  return text;
}

}  // namespace

Chip::Chip(ChipSettings settings)
    : settings_(std::move(settings)), noiseState_(settings_.noiseSeed) {
  flash_.fill(chip::kErasedByte);
  // Powered with the cable idle (DTR and RTS low): the status byte decides.
  Boot(status_ != 0);
}

Chip::~Chip() {
  StopProgram();
}

void Chip::LoadFlash(std::span<const std::uint8_t> bytes, std::uint16_t at) {
  const std::size_t room = kChipFlashSize - at;
  std::copy_n(bytes.begin(), std::min(bytes.size(), room), flash_.begin() + at);
}

bool Chip::SecurityBit(int n) const {
  for (const chip::SecurityBit& bit : chip::kSecurityBits) {
    if (bit.number == n) return (security_ & bit.mask) != 0;
  }
  return false;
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

bool Chip::Noise(double chance) {
  if (chance <= 0.0) return false;
  // splitmix64: small, and the same sequence for a seed on every platform.
  std::uint64_t z = (noiseState_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / 9007199254740992.0 < chance;
}

std::uint8_t Chip::Garbled(std::uint8_t byte) {
  Noise(1.0);  // one more step of the generator picks the new value
  return static_cast<std::uint8_t>(byte ^ (1u + (noiseState_ >> 40) % 255u));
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
  adapterHeld_.clear();  // opening the port purges the adapter's buffers
  attached_ = true;
  if (program_ && program_->Running()) {
    // What the program sent while nobody listened is gone.
    program_->Advance(std::numeric_limits<Micros>::max());
    programPolledAt_ = now;
  }
  // Opening a tty raises both modem lines: RESET is held until the host says otherwise.
  rts_ = true;
  DriveDtr(true);
}

void Chip::Detach(Micros now) {
  AdvanceTo(now);
  // A program that runs goes on running for nobody, as a board's does; one that would start now
  // (RESET released by the closing) waits for a host end, which will reset the chip anyway.
  attached_ = false;
  // Closing a tty drops both modem lines: RESET released with RTS low.
  rts_ = false;
  DriveDtr(false);
  while (const auto next = NextChipEvent()) AdvanceTo(*next);
  incoming_.clear();
  outgoing_.clear();
  delivered_.clear();
  adapterHeld_.clear();
  lowLatency_ = false;  // the driver puts its flags back on close
  attached_ = false;
}

bool Chip::AskAdapterLowLatency() {
  if (settings_.adapterLatencyUs <= 0 || !settings_.adapterGrantsLowLatency) return false;
  lowLatency_ = true;
  return true;
}

Micros Chip::AdapterLatency() const {
  const Micros latency = std::max<Micros>(settings_.adapterLatencyUs, 0);
  return lowLatency_ ? std::min(latency, kLowLatencyUs) : latency;
}

void Chip::SetDtr(bool high, Micros at) {
  AdvanceTo(at);
  DriveDtr(high);
}

void Chip::DriveDtr(bool high) {
  if (high && !dtr_ && settings_.resetMinUs > 0) resetAt_ = now_ + settings_.resetMinUs;
  if (!high) resetAt_.reset();  // released before the circuit reset the chip: nothing happened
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

// On a tie a character arriving at the host goes first, then the adapter handing on what it
// holds, then the chip finishing its work, then a character reaching the chip; AdvanceTo runs
// them in this order.
std::optional<Micros> Chip::NextEvent() const {
  std::optional<Micros> next = NextChipEvent();
  if (const auto due = ProgramDueAt(); due && (!next || *due < *next)) next = due;
  return next;
}

std::optional<Micros> Chip::NextChipEvent() const {
  std::optional<Micros> next;
  auto consider = [&](Micros at) {
    if (!next || at < *next) next = at;
  };
  if (!outgoing_.empty()) consider(outgoing_.front().at);
  if (const auto flush = AdapterFlushAt()) consider(*flush);
  if (work_) consider(work_->at);
  if (!incoming_.empty()) consider(incoming_.front().at);
  if (resetAt_) consider(*resetAt_);
  return next;
}

void Chip::AdvanceTo(Micros t) {
  for (;;) {
    const std::optional<Micros> next = NextEvent();
    if (!next || *next > t) break;
    now_ = std::max(now_, *next);
    if (!outgoing_.empty() && outgoing_.front().at == *next) {
      ArriveAtHost();
    } else if (AdapterFlushAt() == *next) {
      FlushAdapter();
    } else if (work_ && work_->at == *next) {
      FinishWork();
    } else if (resetAt_ && *resetAt_ == *next) {
      resetAt_.reset();
      CableChanged();
    } else if (ProgramDueAt() == *next) {
      CollectProgramOutput();
    } else {
      const Incoming in = incoming_.front();
      incoming_.pop_front();
      Process(in);
    }
  }
  now_ = std::max(now_, t);
}

void Chip::ArriveAtHost() {
  const Outgoing out = outgoing_.front();
  outgoing_.pop_front();
  Crossed();
  if (unplugged_) return;
  // A character sent at another rate than the host reads reaches it as garbage: dropped.
  if (settings_.paced && out.baud != hostBaud_) return;
  if (settings_.adapterLatencyUs <= 0) {
    if (delivered_.size() < settings_.hostQueue) delivered_.push_back(out.byte);
    return;
  }
  if (adapterHeld_.empty()) adapterSince_ = now_;
  adapterHeld_.push_back(out.byte);
  if (adapterHeld_.size() >= kAdapterPacket) FlushAdapter();
}

std::optional<Micros> Chip::AdapterFlushAt() const {
  if (adapterHeld_.empty()) return std::nullopt;
  return adapterSince_ + AdapterLatency();
}

void Chip::FlushAdapter() {
  for (const std::uint8_t byte : adapterHeld_) {
    if (delivered_.size() < settings_.hostQueue) delivered_.push_back(byte);
  }
  adapterHeld_.clear();
}

void Chip::FinishWork() {
  Work work = std::move(*work_);
  work_.reset();
  if (work.finish) {
    std::string answer = work.finish();
    if (faults_.answerCut && answer.size() > *faults_.answerCut) {
      answer.resize(*faults_.answerCut);
    }
    // The loader waits on each character of its answer: busy until the last has left.
    stats_.answered += answer.size();
    const Micros lastStart = Transmit(answer);
    if (lastStart > now_) work_ = Work{.at = lastStart, .finish = {}};
  }
  if (!work_ && rxHeld_) {
    const Incoming held = *rxHeld_;
    rxHeld_.reset();
    HandleByte(held.byte, held.baud);
  }
}

void Chip::Crossed() {
  ++crossedCount_;
  if (faults_.lineDiesAfter && crossedCount_ >= *faults_.lineDiesAfter) Unplug();
}

void Chip::Unplug() {
  unplugged_ = true;
  StopProgram();
  incoming_.clear();
  outgoing_.clear();
  delivered_.clear();
  adapterHeld_.clear();
}

void Chip::Process(const Incoming& in) {
  Crossed();
  if (unplugged_) return;
  const std::uint64_t index = receivedCount_++;
  ++stats_.received;
  if (faults_.dropReceived && *faults_.dropReceived == index) return;
  Incoming heard = in;
  if ((faults_.garbleReceived && *faults_.garbleReceived == index) ||
      Noise(settings_.noiseToChip))
    heard.byte = Garbled(in.byte);
  if (heard.at < deafUntil_ && mode_ == ChipMode::kBootLoader) return;
  if (mode_ == ChipMode::kUserProgram && program_ && program_->Running()) {
    // The program's UART reads the host's character at its own rate; a rate the runner cannot
    // tell is taken to match.
    const char sent = static_cast<char>(heard.byte);
    const unsigned baud = program_->Baud() != 0 ? program_->Baud() : heard.baud;
    for (const char ch : UartResample(std::string_view(&sent, 1), heard.baud, baud)) {
      program_->Receive(static_cast<std::uint8_t>(ch), now_);
    }
    return;
  }
  if (mode_ == ChipMode::kReset || mode_ == ChipMode::kUserProgram) return;
  if (work_) {
    // The CPU is busy (erasing, programming, sending an answer): the UART keeps one character;
    // the next one overruns it and is lost.
    if (!rxHeld_) rxHeld_ = heard;
    return;
  }
  HandleByte(heard.byte, heard.baud);
}

// --- The cable.

void Chip::CableChanged() {
  if (faults_.heldInReset || (dtr_ && !resetAt_)) {
    if (mode_ != ChipMode::kReset) EnterReset();
    return;
  }
  if (dtr_) return;  // RESET held, not long enough yet
  if (mode_ == ChipMode::kReset) Boot(rts_ || status_ != 0x00);
}

void Chip::EnterReset() {
  mode_ = ChipMode::kReset;
  StopProgram();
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
  StopProgram();
  if (!bootLoader && attached_) StartProgram();
}

// --- The user's program.

void Chip::SetProgramRunner(std::unique_ptr<ProgramRunner> runner) {
  StopProgram();
  program_ = std::move(runner);
}

bool Chip::ProgramPolled() const {
  return program_ && program_->Running() && program_->PollInterval() > 0;
}

void Chip::StartProgram() {
  programError_.clear();
  if (!program_ || unplugged_) return;
  // The oscillator record gives whole megahertz.
  const std::uint32_t crystalHz = crystal_ != 0 ? crystal_ * 1'000'000u : kDefaultCrystalHz;
  programPolledAt_ = now_;
  if (!program_->Start(flash_, crystalHz, now_, &programError_) && programError_.empty()) {
    programError_ = "the program did not start";
  }
}

void Chip::StopProgram() {
  if (program_ && program_->Running()) program_->Stop();
}

std::optional<Micros> Chip::ProgramDueAt() const {
  if (!program_ || !program_->Running()) return std::nullopt;
  std::optional<Micros> due = program_->NextOutput();
  if (const Micros interval = program_->PollInterval(); interval > 0) {
    const Micros poll = std::max(programPolledAt_ + interval, now_);
    if (!due || poll < *due) due = poll;
  }
  return due;
}

void Chip::CollectProgramOutput() {
  programPolledAt_ = now_;
  for (const ProgramOutput& out : program_->Advance(now_)) {
    if (faults_.silent || unplugged_) continue;
    // The host's UART reads the program's characters at the host's rate; a program whose rate
    // is unknown is taken to match it.
    const unsigned baud = out.baud != 0 ? out.baud : hostBaud_;
    const std::string received = UartResample(out.bytes, baud, hostBaud_);
    const Micros charTime = CharacterTime(baud);
    Micros start = std::max({out.start, now_, txFree_});
    for (const char ch : received) {
      txFree_ = start + charTime;
      outgoing_.push_back({.start = start,
                           .at = txFree_,
                           .byte = static_cast<std::uint8_t>(ch),
                           .baud = hostBaud_});
      start = txFree_;
    }
  }
}

// --- The boot loader.

void Chip::HandleByte(std::uint8_t byte, unsigned baud) {
  const bool syncable = byte == chip::kAutoBaudChar && baud > 0 && baud <= settings_.maxBaud;
  if (mode_ == ChipMode::kWaitingSync) {
    if (syncable) {
      chipBaud_ = baud;
      mode_ = ChipMode::kBootLoader;
      Echo(byte);
      deafUntil_ = txFree_ + settings_.deafAfterSyncUs;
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
      if (byte == '\r') {
        if (settings_.echoRequestCr) Echo(byte);
        Execute();
      }
      return;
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
  std::string end = settings_.replyEnd;
  if (text == std::string(1, kChecksumError))
    for (int i = 1; i < settings_.checksumErrorLineEnds; ++i) end += settings_.replyEnd;
  return text + end + settings_.extraAfterAnswer;
}

std::string Chip::Answer(char ch) const {
  return Answer(std::string(1, ch));
}

void Chip::Schedule(Micros duration, std::function<std::string()> finish) {
  stats_.working += duration;
  work_ = Work{.at = now_ + duration, .finish = std::move(finish)};
}

void Chip::Refuse(char answer) {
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
    } else if ((faults_.garbleSent && *faults_.garbleSent == index) ||
               Noise(settings_.noiseToHost)) {
      send(Garbled(static_cast<std::uint8_t>(ch)));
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
  const std::vector<std::uint8_t>& bytes = recordBytes_;

  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  if (sum % 256 != 0) return Refuse(kChecksumError);
  if (faults_.answerWith) {
    return Refuse(*faults_.answerWith);
  }

  const std::size_t length = bytes[0];
  if (length > settings_.maxRecordData) return Refuse(kChecksumError);
  const auto address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  const std::uint8_t type = bytes[3];
  const std::vector<std::uint8_t> data(bytes.begin() + 4, bytes.end() - 1);
  auto done = [this] { return Answer(kDone); };

  switch (static_cast<RecordType>(type)) {
    case RecordType::kProgramData: {
      if (SecurityBit(1)) return Refuse(settings_.writeRefusal);
      // Flash cells only go from 1 to 0; only an erase brings the 1s back.
      return Schedule(static_cast<Micros>(length) * settings_.programByteUs, [this, address, data] {
        constexpr std::size_t page = chip::kPageBytes;
        for (std::size_t i = 0; i < data.size(); ++i) {
          // A page buffer wraps inside the page of the record's first address.
          const std::size_t at = settings_.pageBuffer
                                  ? (address & ~(page - 1)) | ((address + i) & (page - 1))
                                  : address + i;
          flash_[static_cast<std::uint16_t>(at)] &= data[i];
        }
        return Answer(kDone);
      });
    }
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
        if (SecurityBit(2)) {
          if (settings_.readRefusal == '\0') return;  // echoed, then silent
          return Refuse(settings_.readRefusal);
        }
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
          return text + settings_.extraAfterAnswer;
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
            nonBlank ? Hex(settings_.notBlankCode.value_or(static_cast<std::uint16_t>(*nonBlank)), 4,
                           settings_.lowerCaseHex)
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

  // Type 03: the write functions. Security bit 1 forbids every write but programming a security
  // bit and the full chip erase, which clears them.
  if (length < 1) return Refuse(kChecksumError);
  if (SecurityBit(1) && data[0] != Byte(WriteFunction::kProgramSecurityBit) &&
      data[0] != Byte(WriteFunction::kFullChipErase))
    return Refuse(settings_.writeRefusal);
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
