// SPDX-License-Identifier: GPL-3.0-or-later
// Every command of the driver against a line that answers with the fuzz input: split into chunks
// that arrive at chosen virtual times, maybe on a line that vanishes. Whatever comes back, the
// driver stays inside its buffers and never waits longer than its pauses and the read bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "tests/device/script_line.h"

namespace {

using tarvisp::Micros;
using tarvisp::testing::Script;

// Input: [command and wait mode][dies][delay len bytes...]... After every write, the chunks
// arrive at their delays; the line may vanish a while after the first write. Returns the number
// of chunks.
std::size_t PlanFrom(const std::uint8_t* data, std::size_t size, Script& script) {
  Micros diesAfter = -1;  // -1: never
  if (size > 0 && data[0] & 0x80) diesAfter = Micros{data[0] & 0x7F} * 10'000;
  std::vector<std::pair<Micros, std::string>> chunks;
  std::size_t i = 1;
  while (i + 2 <= size) {
    // Up to 25.5 s: beyond the read bound as well as within the pauses.
    const Micros delay = Micros{data[i]} * 100'000 / (data[i] & 1 ? 1 : 50);
    const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    chunks.push_back({delay, std::string(data + i + 2, data + i + 2 + len)});
    i += 2 + len;
  }
  const std::size_t count = chunks.size();
  script.onWrite = [&script, arrivals = std::move(chunks), diesAfter](const std::string&,
                                                                      Micros at) {
    if (diesAfter >= 0 && script.diesAt == std::numeric_limits<Micros>::max())
      script.diesAt = at + diesAfter;
    for (const auto& [delay, bytes] : arrivals) script.Arrive(at + delay, bytes);
  };
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Script script;
  static const tarvisp::testing::ScriptRegistration registration(script);
  if (size < 2) return 0;
  script = Script{};  // a fresh far end for every input
  const std::size_t chunks = PlanFrom(data + 1, size - 1, script);

  tarvisp::VirtualClock clock;
  tarvisp::Com32 com(clock);
  tarvisp::TarvispIsp isp(clock);
  // The window's fixed pauses or the command line's reply-driven waits: same records, other reads.
  const bool replyDriven = (data[0] / 28) % 2 == 1;
  if (replyDriven) {
    tarvisp::WaitPolicy policy = isp.waitPolicy();
    policy.mode = tarvisp::WaitMode::kReplyDriven;
    isp.SetWaitPolicy(policy);
  }
  const tarvisp::HANDLE h = com.OpenDevice("script", 19200);
  if (h < 3) __builtin_trap();

  // Exact sizes, so that a sanitizer sees any write past them.
  std::vector<unsigned char> one(1, 0x5A), two(2, 0x5A), dump(4096);
  const std::string record = ":10000000000102030405060708090A0B0C0D0E0F78";
  const auto* rec = reinterpret_cast<const unsigned char*>(record.data());
  std::uint32_t length = 0;
  const Micros start = clock.Now();
  int result = 0;
  switch (data[0] % 28) {
    case 0:
      result = isp.AutoBaud(h);
      break;
    case 1:
      result = isp.SpecifyOscilator(h, 18);
      break;
    case 2:
      result = isp.DirectLoadBaudRate(h);
      break;
    case 3:
      result = isp.EraseBlock(h, data[0] % 5);
      break;
    case 4:
      result = isp.EraseBootVector(h);
      break;
    case 5:
      result = isp.ProgramVector(h);
      break;
    case 6:
      result = isp.FullChipErase(h);
      break;
    case 7:
      result = isp.ProgramStatus(h, data[0]);
      break;
    case 8:
      result = isp.LockBit1(h);
      break;
    case 9:
      result = isp.LockBit2(h);
      break;
    case 10:
      result = isp.LockBit3(h);
      break;
    case 11:
      result = isp.ProgramData(h, rec, static_cast<int>(record.size()));
      break;
    case 12:
      result = isp.BlankCheck(h, data[0] % 5);
      break;
    case 13:
      result = isp.ReadSecurityBits(h, one.data());
      break;
    case 14:
      result = isp.ReadStatusByte(h, two.data());
      break;
    case 15:
      result = isp.ReadBootVector(h, two.data());
      break;
    case 16:
      result = isp.ReadManufactureId(h);
      break;
    case 17:
      result = isp.ReadDeviceId1(h);
      break;
    case 18:
      result = isp.ReadDeviceId2(h);
      break;
    default: {
      const unsigned short first = static_cast<unsigned short>((data[0] % 64) * 1024);
      const unsigned short last = static_cast<unsigned short>(first + 1023);
      result = isp.DisplayData(h, dump.data(), first, last, static_cast<std::uint32_t>(dump.size()),
                               &length);
      if (length > dump.size()) __builtin_trap();
      std::vector<unsigned char> text(dump.begin(), dump.begin() + length);
      std::vector<unsigned char> image(1024);
      tarvisp::TarvispIsp::GetData(text.data(), image.data(), first, last, text.size());
      break;
    }
  }
  if (result != 0 && result != 1) __builtin_trap();
  // The longest any command may take: the dump pause, the read pause and the bound; waiting on
  // replies, the bound and one silence per chunk that keeps the reply trickling in.
  const tarvisp::WaitPolicy& wait = isp.waitPolicy();
  const Micros pause = Micros{wait.pauseMs} * 1000;
  const Micros limit = replyDriven ? Micros{wait.silentMs + wait.eraseMs} * 1000 +
                                         static_cast<Micros>(chunks + 2) * pause
                                   : 2'040'000 + com.ReadBound();
  if (clock.Now() - start > limit) __builtin_trap();
  com.Close(h);
  return 0;
}
