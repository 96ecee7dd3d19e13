// tarvisp-bench: how long the window's way and the command line's way take against the simulated
// chip, on the virtual clock, compared with what the line itself allows.
//
// Window path: the driver with its fixed pauses doing what the window's handlers do (Program:
// connect, every record, RunMode; Read and Verify: connect and 64 display windows). Command-line
// path: tarvisp-cli's own Board, waiting on replies and working in proportion to the content.
//
// The line limit of a run is the time its characters need on the wire at 10 bits each (what the
// host sends and what the chip answers and dumps; the echo travels back while the request is
// still being sent, so it is not counted) plus the chip's own erase, programming and blank-check
// time. Every number is virtual time: it does not depend on the machine or its load.
//
// The command-line path must meet its targets, or the program exits 1: ratio at most 1.10 for
// programming and reading full images, at most 1.2 for verifying a 4 KB firmware, and gang
// programming of four boards within 1.1 times one board. The connect's modem-line steps (2.4 s
// by default) are not line time, so the targets hold for the operations without the connect.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/board.h"
#include "cli/options.h"
#include "cli/report.h"
#include "device/chip.h"
#include "device/clock.h"
#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "sim/chip.h"
#include "sim/ports.h"

namespace {

namespace fs = std::filesystem;
using tarvisp::HANDLE;
using tarvisp::Micros;
using tarvisp::TarvispIsp;
using tarvisp::VirtualClock;
using tarvisp::sim::Chip;

constexpr char kDevice[] = "sim:bench";
constexpr std::uint32_t kWindow = 1024;
constexpr std::size_t kFirmwareBytes = 4096;
constexpr int kGangBoards = 4;

std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// What one run took and what the line allows for it.
struct Measure {
  bool ok = false;
  Micros took = 0;     // the whole run
  Micros connect = 0;  // of it, in connects
  int connects = 0;
  double limit = 0;  // seconds: characters on the wire and the chip's work
  double connectLimit = 0;

  double Seconds() const { return static_cast<double>(took) / 1e6; }
  double Ratio() const { return limit > 0 ? Seconds() / limit : 0; }
  double SecondsWithoutConnect() const { return static_cast<double>(took - connect) / 1e6; }
  double LimitWithoutConnect() const { return limit - connectLimit; }
  double RatioWithoutConnect() const {
    const double l = LimitWithoutConnect();
    return l > 0 ? SecondsWithoutConnect() / l : 0;
  }
};

double LineLimit(const Chip& chip, unsigned baud) {
  const tarvisp::sim::ChipStats& stats = chip.Stats();
  return static_cast<double>(stats.received + stats.answered) * 10.0 / baud +
         static_cast<double>(stats.working) / 1e6;
}

// --- The window path: the driver with the window's fixed pauses. ---

class WindowSession {
 public:
  explicit WindowSession(unsigned baud) { h_ = isp_.com().OpenDevice(kDevice, baud); }
  ~WindowSession() { isp_.com().Close(h_); }

  bool Connect() {
    const Micros before = clock_.Now();
    isp_.BootMode(h_);
    const bool ok = isp_.AutoBaud(h_) == 1 && isp_.SpecifyOscilator(h_, 18) == 1;
    clock_.Pause(25);
    connect_ += clock_.Now() - before;
    ++connects_;
    return ok;
  }
  bool Program(const std::string& hex) {
    const tarvisp::ProgramWalk walk = tarvisp::WalkProgramRecords(tarvisp::AsBytes(hex));
    if (!walk.Sendable() || !Connect()) return false;
    for (const tarvisp::HexRecord& record : walk.records) {
      isp_.ProgramData(h_, reinterpret_cast<const unsigned char*>(record.text.data()),
                       static_cast<int>(record.text.size()));
    }
    isp_.RunMode(h_);
    return true;
  }
  bool Read(std::vector<std::uint8_t>& image) {
    if (!Connect()) return false;
    image.assign(tarvisp::chip::kFlashSize, 0xFF);
    std::vector<unsigned char> text(4096);
    bool ok = true;
    for (std::uint32_t start = 0; start < image.size(); start += kWindow) {
      std::uint32_t length = 0;
      isp_.DisplayData(h_, text.data(), static_cast<unsigned short>(start),
                       static_cast<unsigned short>(start + kWindow - 1), 4096, &length);
      ok = TarvispIsp::GetData(text.data(), image.data() + start, start, start + kWindow - 1,
                               length) == 1 &&
           ok;
    }
    return ok;
  }

  VirtualClock& clock() { return clock_; }
  Micros connectTime() const { return connect_; }
  int connects() const { return connects_; }
  bool open() const { return h_ > 0; }

 private:
  VirtualClock clock_;
  TarvispIsp isp_{clock_};
  HANDLE h_ = tarvisp::INVALID_HANDLE_VALUE;
  Micros connect_ = 0;
  int connects_ = 0;
};

// --- The command-line path: tarvisp-cli's Board. ---

struct CliRun {
  Micros took = 0;
  Micros connect = 0;
  int connects = 0;
  int code = -1;
};

// Runs `args` (commands and their options; the port is added) on `port` with its own clock.
CliRun RunBoard(const std::string& port, unsigned baud, std::vector<std::string> args,
                const std::string& suffix = "") {
  std::vector<std::string> all = {"--port",     port,  "--baud", std::to_string(baud),
                                  "--progress", "none"};
  all.insert(all.end(), args.begin(), args.end());
  const tarvisp::cli::ParsedArguments parsed = tarvisp::cli::ParseArguments(all);
  CliRun run;
  std::ostringstream out, err;
  tarvisp::cli::FirmwareSet files;
  if (!parsed.error.empty() || !tarvisp::cli::LoadFirmware(parsed.options, files, err)) {
    std::fprintf(stderr, "tarvisp-bench: %s%s\n", parsed.error.c_str(), err.str().c_str());
    return run;
  }
  tarvisp::cli::Reporter reporter(out, err, tarvisp::cli::ProgressMode::kNone, {port});
  VirtualClock clock;
  tarvisp::cli::Board board(1, port, tarvisp::CableWiring{}, parsed.options, reporter, clock,
                            suffix);
  run.code = board.Run(parsed.options.steps, files);
  run.took = board.Elapsed();
  run.connect = board.ConnectTime();
  for (const tarvisp::cli::Step& step : parsed.options.steps) {
    run.connects += step.kind == tarvisp::cli::StepKind::kRun ? 0 : 1;
  }
  if (run.code != 0) std::fprintf(stderr, "tarvisp-bench: %s", err.str().c_str());
  return run;
}

struct Files {
  fs::path dir;
  std::vector<std::uint8_t> full;      // 64 KB of random bytes
  std::vector<std::uint8_t> firmware;  // 4 KB of random bytes at 0000
  std::string fullHex, firmwareHex;    // their Intel HEX, 16-byte records
  std::string fullPath, firmwarePath, outPath;

  std::vector<std::uint8_t> FirmwareImage() const {
    std::vector<std::uint8_t> image(tarvisp::chip::kFlashSize, 0xFF);
    std::copy(firmware.begin(), firmware.end(), image.begin());
    return image;
  }
};

enum class Op { kProgramFull, kProgramVerifyFirmware, kVerifyFirmware, kReadFirmware, kReadFull };

struct Row {
  Op op;
  const char* name;
};
constexpr Row kRows[] = {
    {Op::kProgramFull, "program a full 64 KB image"},
    {Op::kProgramVerifyFirmware, "program and verify a 4 KB firmware"},
    {Op::kVerifyFirmware, "verify a 4 KB firmware"},
    {Op::kReadFirmware, "read a chip holding 4 KB"},
    {Op::kReadFull, "read a full chip"},
};

Chip& FreshChip(const std::vector<std::uint8_t>& flash) {
  tarvisp::sim::ForgetSimulatedChips();
  Chip& chip = tarvisp::sim::SimulatedChip(kDevice);
  if (!flash.empty()) chip.LoadFlash(flash);
  chip.ResetStats();
  return chip;
}

// What the chip must hold before `op`.
std::vector<std::uint8_t> Before(Op op, const Files& f) {
  switch (op) {
    case Op::kVerifyFirmware:
    case Op::kReadFirmware:
      return f.FirmwareImage();
    case Op::kReadFull:
      return f.full;
    case Op::kProgramFull:
    case Op::kProgramVerifyFirmware:
      break;
  }
  return {};
}
// What the chip's flash, or the flash read back, must be after `op`.
std::vector<std::uint8_t> After(Op op, const Files& f) {
  return op == Op::kProgramFull || op == Op::kReadFull ? f.full : f.FirmwareImage();
}

Measure MeasureWindow(Op op, unsigned baud, const Files& f, double connectLimit) {
  Measure m;
  Chip& chip = FreshChip(Before(op, f));
  WindowSession s(baud);
  if (!s.open()) return m;
  const Micros start = s.clock().Now();
  std::vector<std::uint8_t> image;
  bool ok = false;
  switch (op) {
    case Op::kProgramFull:
      ok = s.Program(f.fullHex);
      image.assign(chip.Flash().begin(), chip.Flash().end());
      break;
    case Op::kProgramVerifyFirmware:
      ok = s.Program(f.firmwareHex) && s.Read(image);
      break;
    case Op::kVerifyFirmware:
    case Op::kReadFirmware:
    case Op::kReadFull:
      ok = s.Read(image);
      break;
  }
  m.ok = ok && image == After(op, f);
  m.took = s.clock().Now() - start;
  m.connect = s.connectTime();
  m.connects = s.connects();
  m.limit = LineLimit(chip, baud);
  m.connectLimit = connectLimit * m.connects;
  return m;
}

Measure MeasureCli(Op op, unsigned baud, const Files& f, double connectLimit) {
  Measure m;
  Chip& chip = FreshChip(Before(op, f));
  std::vector<std::string> args;
  switch (op) {
    case Op::kProgramFull:
      args = {"program", f.fullPath, "--no-verify"};
      break;
    case Op::kProgramVerifyFirmware:
      args = {"program", f.firmwarePath};
      break;
    case Op::kVerifyFirmware:
      args = {"verify", f.firmwarePath};
      break;
    case Op::kReadFirmware:
    case Op::kReadFull:
      args = {"read", f.outPath};
      break;
  }
  const CliRun run = RunBoard(kDevice, baud, args);
  bool ok = run.code == 0;
  if (op == Op::kReadFirmware || op == Op::kReadFull) {
    std::ifstream in(f.outPath, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    tarvisp::FlashImage image;
    const std::vector<std::uint8_t> expected = After(op, f);
    ok = ok && tarvisp::LoadHex(tarvisp::AsBytes(text), image).ok() &&
         std::equal(image.begin(), image.end(), expected.begin());
  } else {
    ok = ok && std::equal(chip.Flash().begin(), chip.Flash().end(), After(op, f).begin());
  }
  m.ok = ok;
  m.took = run.took;
  m.connect = run.connect;
  m.connects = run.connects;
  m.limit = LineLimit(chip, baud);
  m.connectLimit = connectLimit * m.connects;
  return m;
}

// The line limit of one connect: its 'U', the crystal record and their answers.
double ConnectLimit(unsigned baud) {
  Chip& chip = FreshChip({});
  WindowSession s(baud);
  s.Connect();
  return LineLimit(chip, baud);
}

// Every board programs and verifies the firmware on its own thread, chip and clock. Returns the
// longest board's virtual time.
Micros GangTime(unsigned baud, const Files& f, bool* ok) {
  tarvisp::sim::ForgetSimulatedChips();
  std::vector<CliRun> runs(kGangBoards);
  std::vector<std::thread> threads;
  for (int i = 0; i < kGangBoards; ++i) {
    threads.emplace_back([&, i] {
      runs[static_cast<std::size_t>(i)] =
          RunBoard("sim:gang" + std::to_string(i), baud, {"program", f.firmwarePath});
    });
  }
  for (std::thread& t : threads) t.join();
  Micros longest = 0;
  *ok = true;
  for (const CliRun& run : runs) {
    longest = std::max(longest, run.took);
    *ok = *ok && run.code == 0;
  }
  tarvisp::sim::ForgetSimulatedChips();
  return longest;
}

bool MakeFiles(Files& f) {
  std::error_code ec;
  f.dir = fs::temp_directory_path(ec) / ("tarvisp-bench-" + std::to_string(::getpid()));
  fs::create_directories(f.dir, ec);
  if (ec) return false;
  f.full = RandomBytes(tarvisp::chip::kFlashSize, 2024);
  f.firmware = RandomBytes(kFirmwareBytes, 51);
  f.fullHex = tarvisp::WriteHex(f.full, 0, 16);
  f.firmwareHex = tarvisp::WriteHex(f.firmware, 0, 16);
  f.fullPath = (f.dir / "full.hex").string();
  f.firmwarePath = (f.dir / "firmware.hex").string();
  f.outPath = (f.dir / "out.hex").string();
  std::ofstream(f.fullPath, std::ios::binary) << f.fullHex;
  std::ofstream(f.firmwarePath, std::ios::binary) << f.firmwareHex;
  return fs::exists(f.fullPath) && fs::exists(f.firmwarePath);
}

struct Target {
  std::string what;
  double value;
  double limit;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(
        "Usage: tarvisp-bench\n"
        "Runs the window's way (fixed pauses) and tarvisp-cli's way (reply-driven) against the\n"
        "simulated chip on the virtual clock, at 19200 and 115200 baud, and prints a Markdown\n"
        "table: virtual seconds, the line limit and their ratio, with and without the connect.\n"
        "Exits 1 when the command line misses a target or an operation fails.");
    return 0;
  }
  tarvisp::sim::InstallSimulatedPorts();
  Files files;
  if (!MakeFiles(files)) {
    std::fputs("tarvisp-bench: cannot write the test files\n", stderr);
    return 1;
  }
  const unsigned rates[] = {19200, 115200};
  std::vector<Target> targets;
  bool allOk = true;

  std::puts(
      "| operation | baud | path | virtual s | line limit s | ratio | without connect: s | "
      "limit s | ratio |");
  std::puts("|---|---:|---|---:|---:|---:|---:|---:|---:|");
  for (const unsigned baud : rates) {
    const double connectLimit = ConnectLimit(baud);
    Micros singleProgramVerify = 0;
    for (const Row& row : kRows) {
      for (const bool cli : {false, true}) {
        const Measure m = cli ? MeasureCli(row.op, baud, files, connectLimit)
                              : MeasureWindow(row.op, baud, files, connectLimit);
        std::printf("| %s | %u | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |%s\n", row.name,
                    baud, cli ? "tarvisp-cli" : "window", m.Seconds(), m.limit, m.Ratio(),
                    m.SecondsWithoutConnect(), m.LimitWithoutConnect(), m.RatioWithoutConnect(),
                    m.ok ? "" : " FAILED");
        allOk = allOk && m.ok;
        if (!cli) continue;
        const std::string what = std::string(row.name) + " at " + std::to_string(baud);
        if (row.op == Op::kProgramFull || row.op == Op::kReadFull) {
          targets.push_back({what, m.RatioWithoutConnect(), 1.10});
        } else if (row.op == Op::kVerifyFirmware) {
          targets.push_back({what, m.RatioWithoutConnect(), 1.2});
        } else if (row.op == Op::kProgramVerifyFirmware) {
          singleProgramVerify = m.took;
        }
      }
    }
    bool gangOk = false;
    const Micros gang = GangTime(baud, files, &gangOk);
    const double gangRatio = singleProgramVerify > 0 ? static_cast<double>(gang) /
                                                           static_cast<double>(singleProgramVerify)
                                                     : 0;
    std::printf(
        "| %d boards at once: program and verify a 4 KB firmware | %u | tarvisp-cli | "
        "%.2f | | %.2f of one board | | | |%s\n",
        kGangBoards, baud, static_cast<double>(gang) / 1e6, gangRatio, gangOk ? "" : " FAILED");
    allOk = allOk && gangOk;
    targets.push_back({"gang of " + std::to_string(kGangBoards) + " at " + std::to_string(baud) +
                           " (times one board)",
                       gangRatio, 1.10});
  }

  std::puts("\nTargets for tarvisp-cli (ratios without the connect's modem-line steps):");
  for (const Target& t : targets) {
    const bool met = t.value > 0 && t.value <= t.limit;
    std::printf("  %-60s %.3f <= %.2f %s\n", t.what.c_str(), t.value, t.limit,
                met ? "ok" : "MISSED");
    allOk = allOk && met;
  }
  std::error_code ec;
  fs::remove_all(files.dir, ec);
  return allOk ? 0 : 1;
}
