// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/chip.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "chip/tarvisp_chip.h"

namespace tarvisp::sim {

Chip::Chip(ChipSettings settings)
    : settings_(std::move(settings)),
      noise_(settings_.noiseSeed),
      noiseSeeded_(settings_.noiseSeed) {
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
  // A character sent at a rate the host's UART does not read reaches it as another, or as none.
  std::string arrived(1, static_cast<char>(out.byte));
  if (settings_.paced && !BaudsMatch(out.baud, hostBaud_))
    arrived = UartResample(arrived, out.baud, hostBaud_);
  for (const char ch : arrived) {
    const auto sent = static_cast<std::uint8_t>(ch);
    const std::uint8_t byte = NoiseHits(settings_.noiseToHost) ? Noisy(sent) : sent;
    if (settings_.adapterLatencyUs <= 0) {
      if (delivered_.size() < settings_.hostQueue) delivered_.push_back(byte);
      continue;
    }
    if (adapterHeld_.empty()) adapterSince_ = now_;
    adapterHeld_.push_back(byte);
    if (adapterHeld_.size() >= kAdapterPacket) FlushAdapter();
  }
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
    std::string answer = work.finish() + settings_.extraAfterAnswer;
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

void Chip::Process(const Incoming& arrived) {
  Crossed();
  if (unplugged_) return;
  const std::uint64_t index = receivedCount_++;
  ++stats_.received;
  if (faults_.dropReceived && *faults_.dropReceived == index) return;
  Incoming in = arrived;
  if (faults_.garbleReceived && *faults_.garbleReceived == index) in.byte = Garbled(in.byte);
  if (NoiseHits(settings_.noiseToChip)) in.byte = Noisy(in.byte);
  if (mode_ == ChipMode::kUserProgram && program_ && program_->Running()) {
    // The program's UART reads the host's character at its own rate; a rate the runner cannot
    // tell is taken to match.
    const char sent = static_cast<char>(in.byte);
    const unsigned baud = program_->Baud() != 0 ? program_->Baud() : in.baud;
    for (const char ch : UartResample(std::string_view(&sent, 1), in.baud, baud)) {
      program_->Receive(static_cast<std::uint8_t>(ch), now_);
    }
    return;
  }
  if (mode_ == ChipMode::kReset || mode_ == ChipMode::kUserProgram) return;
  if (now_ < deafUntil_) return;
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
  deafUntil_ = 0;
  recordState_ = RecordState::kIdle;
  // Characters already on the wire finish; the rest never leave.
  std::erase_if(outgoing_, [&](const Outgoing& out) { return out.start >= now_; });
  txFree_ = outgoing_.empty() ? now_ : std::max(now_, outgoing_.back().at);
}

void Chip::Boot(bool bootLoader) {
  mode_ = bootLoader ? ChipMode::kWaitingSync : ChipMode::kUserProgram;
  chipBaud_ = 0;
  uartBaud_ = 0;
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

// --- What the chip sends, and what garbles characters on the cable.

Micros Chip::Transmit(std::string_view bytes) {
  Micros lastStart = now_;
  if (faults_.silent || unplugged_) return lastStart;
  // Timed at the rate it measured: within the 3 % its characters are read at all, the few per
  // cent its own rate is off change no answer, and the line's times stay those of the host.
  const Micros charTime = CharacterTime(chipBaud_);
  auto send = [&](std::uint8_t byte) {
    const Micros start = std::max(now_, txFree_);
    txFree_ = start + charTime;
    lastStart = start;
    outgoing_.push_back({.start = start, .at = txFree_, .byte = byte, .baud = uartBaud_});
  };
  for (const char ch : bytes) {
    const std::uint64_t index = sentCount_++;
    const auto byte = static_cast<std::uint8_t>(ch);
    if (faults_.dropSent && *faults_.dropSent == index) {
      txFree_ = std::max(now_, txFree_) + charTime;  // garbled on the wire, still takes its time
    } else if (faults_.garbleSent && *faults_.garbleSent == index) {
      send(Garbled(byte));
    } else {
      send(byte);
    }
    if (faults_.extraAfter && *faults_.extraAfter == index) send(faults_.extra);
  }
  return lastStart;
}

std::uint8_t Chip::Garbled(std::uint8_t byte) const {
  if (faults_.garbleWith && *faults_.garbleWith != byte) return *faults_.garbleWith;
  return byte ^ 0x01;
}

// Drawn from the generator's raw output, not a standard distribution, whose results differ
// between standard libraries: a seed garbles alike everywhere.
bool Chip::NoiseHits(double probability) {
  if (!(probability > 0.0)) return false;
  if (noiseSeeded_ != settings_.noiseSeed) {
    noise_.seed(settings_.noiseSeed);
    noiseSeeded_ = settings_.noiseSeed;
  }
  return static_cast<double>(noise_() >> 11) * 0x1p-53 < probability;
}

std::uint8_t Chip::Noisy(std::uint8_t byte) {
  return static_cast<std::uint8_t>(byte ^ (1 + noise_() % 255));
}

}  // namespace tarvisp::sim
