#include "device/cable.h"

#include <utility>

namespace tarvisp {
namespace {

class CableLine final : public Line {
 public:
  CableLine(std::unique_ptr<Line> inner, const CableWiring& wiring)
      : inner_(std::move(inner)), wiring_(wiring) {}

  bool Configure(unsigned baud) override { return inner_->Configure(baud); }
  bool Write(std::span<const std::uint8_t> bytes) override { return inner_->Write(bytes); }
  std::size_t Waiting() override { return inner_->Waiting(); }
  std::size_t Take(std::span<std::uint8_t> buf) override { return inner_->Take(buf); }
  std::size_t WaitFor(std::size_t count, Micros timeout) override {
    return inner_->WaitFor(count, timeout);
  }
  bool Alive() override { return inner_->Alive(); }
  bool SetDtr(bool high) override { return Drive(true, high); }
  bool SetRts(bool high) override { return Drive(false, high); }
  void DiscardInput() override { inner_->DiscardInput(); }
  std::intptr_t SystemHandle() const override { return inner_->SystemHandle(); }
  Micros LatencyAllowance() const override { return inner_->LatencyAllowance(); }
  LowLatency AskLowLatency() override { return inner_->AskLowLatency(); }

 private:
  // `dtr`: the line the usual cable has on DTR (RESET). The inversions belong to the port's pins,
  // whichever input of the board they reach.
  bool Drive(bool dtr, bool high) {
    const bool pinDtr = dtr != wiring_.swap;
    const bool level = high != (pinDtr ? wiring_.invertDtr : wiring_.invertRts);
    return pinDtr ? inner_->SetDtr(level) : inner_->SetRts(level);
  }

  std::unique_ptr<Line> inner_;
  CableWiring wiring_;
};

}  // namespace

std::unique_ptr<Line> WrapCable(std::unique_ptr<Line> inner, const CableWiring& wiring) {
  return std::make_unique<CableLine>(std::move(inner), wiring);
}

}  // namespace tarvisp
