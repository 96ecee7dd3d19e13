// tarvisp-bench: how long the driver takes against the simulated chip, on the virtual clock,
// compared with what the line itself allows.
//
// For every scenario and rate it prints the virtual seconds the driver took, the line limit and
// their ratio. The line limit is the time the characters that must cross the line take at the
// rate (10 bits each), plus the chip's own erase, programming and blank-check time. Characters
// that must cross: everything the host sends and every character the chip answers; the echo
// travels back while the request is still being sent, so it is not counted. The numbers do not
// depend on the machine: no real time passes.
//
// Scenarios are rows of a table; each prepares a fresh chip, then runs what is measured.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "device/chip.h"
#include "device/clock.h"
#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "sim/chip.h"
#include "sim/ports.h"

namespace {

using tarvisp::HANDLE;
using tarvisp::Micros;
using tarvisp::TarvispIsp;
using tarvisp::VirtualClock;
using tarvisp::sim::Chip;

constexpr char kDevice[] = "sim:bench";

std::vector<std::uint8_t> TestImage() {
  std::mt19937 random(2024);
  std::vector<std::uint8_t> image(tarvisp::chip::kFlashSize);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return image;
}

// One measured run: a port open on a fresh simulated chip, on its own virtual clock.
struct Session {
  explicit Session(unsigned rate) : baud(rate) {
    tarvisp::sim::ForgetSimulatedChips();
    h = isp.com().OpenDevice(kDevice, baud);
  }
  ~Session() {
    isp.com().Close(h);
    tarvisp::sim::ForgetSimulatedChips();
  }
  Chip& chip() { return tarvisp::sim::SimulatedChip(kDevice); }
  bool Connect() {
    isp.BootMode(h);
    return isp.AutoBaud(h) == 1 && isp.SpecifyOscilator(h, 18) == 1;
  }

  unsigned baud;
  VirtualClock clock;
  TarvispIsp isp{clock};
  HANDLE h = tarvisp::INVALID_HANDLE_VALUE;
};

struct Scenario {
  const char* name;
  std::function<bool(Session&)> prepare;  // not measured
  std::function<bool(Session&)> run;      // measured; false when the driver failed
};

bool ReadAllWindows(Session& s, const std::vector<std::uint8_t>& expected) {
  std::vector<unsigned char> text(4096);
  std::vector<std::uint8_t> image(tarvisp::chip::kFlashSize);
  for (unsigned start = 0; start < image.size(); start += 1024) {
    std::uint32_t length = 0;
    if (s.isp.DisplayData(s.h, text.data(), static_cast<unsigned short>(start),
                          static_cast<unsigned short>(start + 1023), 4096, &length) != 1 ||
        TarvispIsp::GetData(text.data(), image.data() + start, start, start + 1023, length) != 1) {
      return false;
    }
  }
  return image == expected;
}

bool ProgramImage(Session& s, const std::vector<std::uint8_t>& image) {
  const std::string hex = tarvisp::WriteHex(image, 0, 16);
  const tarvisp::ProgramWalk walk = tarvisp::WalkProgramRecords(tarvisp::AsBytes(hex));
  if (!walk.Sendable()) return false;
  for (const tarvisp::HexRecord& record : walk.records) {
    if (s.isp.ProgramData(s.h, reinterpret_cast<const unsigned char*>(record.text.data()),
                          static_cast<int>(record.text.size())) != 1) {
      return false;
    }
  }
  const auto flash = s.chip().Flash();
  return std::equal(image.begin(), image.end(), flash.begin());
}

std::vector<Scenario> Scenarios(const std::vector<std::uint8_t>& image) {
  return {
      {.name = "connect",
       .prepare = [](Session&) { return true; },
       .run = [](Session& s) { return s.Connect(); }},
      {.name = "read 64 windows",
       .prepare =
           [&image](Session& s) {
             s.chip().LoadFlash(image);
             return s.Connect();
           },
       .run = [&image](Session& s) { return ReadAllWindows(s, image); }},
      {.name = "program 64 KB (16-byte records)",
       .prepare = [](Session& s) { return s.Connect(); },
       .run = [&image](Session& s) { return ProgramImage(s, image); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(
        "Usage: tarvisp-bench\n"
        "Runs the driver against the simulated chip on the virtual clock and prints, per\n"
        "scenario and rate, the virtual seconds taken, the line limit and their ratio.");
    return 0;
  }
  tarvisp::sim::InstallSimulatedPorts();
  const std::vector<std::uint8_t> image = TestImage();
  const unsigned rates[] = {19200, 115200};

  std::printf("%-32s %7s %11s %11s %8s %10s\n", "scenario", "baud", "virtual s", "limit s", "ratio",
              "chars");
  bool allOk = true;
  for (const Scenario& scenario : Scenarios(image)) {
    for (const unsigned baud : rates) {
      Session session(baud);
      bool ok = session.h > 0 && scenario.prepare(session);
      session.chip().ResetStats();
      const Micros start = session.clock.Now();
      ok = ok && scenario.run(session);
      const Micros took = session.clock.Now() - start;

      const tarvisp::sim::ChipStats& stats = session.chip().Stats();
      const std::uint64_t chars = stats.received + stats.answered;
      const double limit =
          static_cast<double>(chars) * 10.0 / baud + static_cast<double>(stats.working) / 1e6;
      const double seconds = static_cast<double>(took) / 1e6;
      std::printf("%-32s %7u %11.3f %11.3f %8.2f %10llu%s\n", scenario.name, baud, seconds, limit,
                  limit > 0 ? seconds / limit : 0.0, static_cast<unsigned long long>(chars),
                  ok ? "" : "  FAILED");
      allOk = allOk && ok;
    }
  }
  return allOk ? 0 : 1;
}
