// Every command of the driver against a line that answers with the fuzz input: split into chunks
// that arrive at chosen virtual times, maybe on a line that vanishes. Whatever comes back, the
// driver stays inside its buffers and never waits longer than its pauses and the read bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/com32.h"
#include "device/line.h"
#include "device/tarvisp_isp.h"

namespace {

using tarvisp::Micros;

// The far end's script: after every write, these chunks arrive at these delays.
struct Plan {
  std::vector<std::pair<Micros, std::string>> chunks;
  Micros diesAfter = -1;  // relative to the first write; -1: never
};
Plan g_plan;

class FuzzLine final : public tarvisp::Line {
 public:
  explicit FuzzLine(tarvisp::Clock& clock) : clock_(clock) {}
  bool Configure(unsigned) override { return true; }
  bool Write(std::span<const std::uint8_t>) override {
    if (!Alive()) return false;
    const Micros now = clock_.Now();
    if (g_plan.diesAfter >= 0 && diesAt_ == kNever) diesAt_ = now + g_plan.diesAfter;
    for (const auto& [delay, bytes] : g_plan.chunks) {
      auto it = std::upper_bound(pending_.begin(), pending_.end(), now + delay,
                                 [](Micros t, const auto& p) { return t < p.first; });
      pending_.insert(it, {now + delay, bytes});
    }
    return true;
  }
  std::size_t Waiting() override {
    Settle();
    return inbox_.size();
  }
  std::size_t Take(std::span<std::uint8_t> buf) override {
    Settle();
    const std::size_t n = std::min(buf.size(), inbox_.size());
    std::copy_n(inbox_.begin(), n, buf.begin());
    inbox_.erase(0, n);
    return n;
  }
  std::size_t WaitFor(std::size_t count, Micros timeout) override {
    const Micros deadline = clock_.Now() + timeout;
    for (;;) {
      Settle();
      if (inbox_.size() >= count || !Alive()) return inbox_.size();
      Micros next = pending_.empty() ? deadline : std::min(pending_.front().first, deadline);
      next = std::min(next, diesAt_);
      if (next <= clock_.Now()) return inbox_.size();
      clock_.PauseMicros(next - clock_.Now());
    }
  }
  bool Alive() override { return clock_.Now() < diesAt_; }
  bool SetDtr(bool) override { return true; }
  bool SetRts(bool) override { return true; }
  void DiscardInput() override { inbox_.clear(); }

 private:
  static constexpr Micros kNever = INT64_MAX;
  void Settle() {
    const Micros now = std::min(clock_.Now(), diesAt_);
    while (!pending_.empty() && pending_.front().first <= now) {
      inbox_ += pending_.front().second;
      pending_.pop_front();
    }
  }
  tarvisp::Clock& clock_;
  std::deque<std::pair<Micros, std::string>> pending_;
  std::string inbox_;
  Micros diesAt_ = kNever;
};

// Input: [command and wait mode][dies][delay len bytes...]...
Plan PlanFrom(const std::uint8_t* data, std::size_t size) {
  Plan plan;
  if (size > 0 && data[0] & 0x80) plan.diesAfter = Micros{data[0] & 0x7F} * 10'000;
  std::size_t i = 1;
  while (i + 2 <= size) {
    // Up to 25.5 s: beyond the read bound as well as within the pauses.
    const Micros delay = Micros{data[i]} * 100'000 / (data[i] & 1 ? 1 : 50);
    const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    plan.chunks.push_back({delay, std::string(data + i + 2, data + i + 2 + len)});
    i += 2 + len;
  }
  return plan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    tarvisp::RegisterLineFactory("fuzz", [](const std::string&, tarvisp::Clock& clock) {
      return std::make_unique<FuzzLine>(clock);
    });
    return true;
  }();
  (void)registered;
  if (size < 2) return 0;
  g_plan = PlanFrom(data + 1, size - 1);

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
  const tarvisp::HANDLE h = com.OpenDevice("fuzz", 19200);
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
  const Micros silence = Micros{isp.waitPolicy().silenceMs} * 1000;
  const Micros limit =
      replyDriven ? com.ReadBound() + static_cast<Micros>(g_plan.chunks.size() + 2) * silence
                  : 2'040'000 + com.ReadBound();
  if (clock.Now() - start > limit) __builtin_trap();
  com.Close(h);
  return 0;
}
