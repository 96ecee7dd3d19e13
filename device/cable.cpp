// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/cable.h"

#include <utility>

namespace tarvisp {
namespace {

class CableLine final : public ForwardingLine {
 public:
  CableLine(std::unique_ptr<Line> inner, const CableWiring& wiring)
      : ForwardingLine(std::move(inner)), wiring_(wiring) {}

  bool SetDtr(bool high) override { return Drive(true, high); }
  bool SetRts(bool high) override { return Drive(false, high); }
  // What arrives is the inner line's: so is its wait for the quiet.
  std::size_t WaitQuiet(std::size_t count, Micros silence) override {
    return inner().WaitQuiet(count, silence);
  }

 private:
  // `dtr`: the line the usual cable has on DTR (RESET). The inversions belong to the port's pins,
  // whichever input of the board they reach.
  bool Drive(bool dtr, bool high) {
    const bool pinDtr = dtr != wiring_.swap;
    const bool level = high != (pinDtr ? wiring_.invertDtr : wiring_.invertRts);
    return pinDtr ? inner().SetDtr(level) : inner().SetRts(level);
  }

  CableWiring wiring_;
};

}  // namespace

std::unique_ptr<Line> WrapCable(std::unique_ptr<Line> inner, const CableWiring& wiring) {
  return std::make_unique<CableLine>(std::move(inner), wiring);
}

}  // namespace tarvisp
