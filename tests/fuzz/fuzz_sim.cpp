// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated chip's boot loader fed arbitrary characters, modem-line changes and pauses: it
// must never touch memory it should not, never send more than it may, and always come to rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "device/clock.h"
#include "sim/chip.h"
#include "sim/sim_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvisp::VirtualClock clock;
  // The first byte's bits choose among the loader's variants, noise included.
  const std::uint8_t variant = size > 0 ? data[0] : 0;
  tarvisp::sim::ChipSettings settings;
  settings.resyncOnU = variant & 0x01;
  settings.echoRequestCr = variant & 0x02;
  settings.pageBuffer = variant & 0x04;
  if (variant & 0x08) settings.noiseToChip = settings.noiseToHost = 0.05;
  if (variant & 0x10) settings.deafAfterSyncUs = 2000;
  if (variant & 0x20) settings.readRefusal = '\0';
  if (variant & 0x40) {
    settings.checksumErrorLineEnds = 2;
    settings.extraAfterAnswer = "\r\n";
  }
  if (variant & 0x80) settings.notBlankCode = 0x0001;
  auto chip = std::make_shared<tarvisp::sim::Chip>(settings);
  tarvisp::sim::SimLine line(chip, clock);
  line.Configure(115200);
  line.SetDtr(false);
  line.SetRts(false);
  std::uint8_t sink[8192];
  // Bytes F8 to FE are commands to the harness; the rest go down the line.
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    switch (b) {
      case 0xF8: line.SetDtr(true); break;
      case 0xF9: line.SetDtr(false); break;
      case 0xFA: line.SetRts(true); break;
      case 0xFB: line.SetRts(false); break;
      case 0xFC: clock.Pause(500); break;
      case 0xFD: line.Take(sink); break;
      case 0xFE: line.Configure(19200); break;
      default: line.Write({&b, 1}); break;
    }
    if (line.Waiting() > chip->Settings().hostQueue) __builtin_trap();
  }
  // Everything scheduled ends: the chip comes to rest.
  int events = 0;
  while (const auto next = chip->NextEvent()) {
    clock.PauseMicros(std::max<tarvisp::Micros>(*next - clock.Now(), 1));
    line.Waiting();
    if (++events > 1'000'000) __builtin_trap();
  }
  return 0;
}
