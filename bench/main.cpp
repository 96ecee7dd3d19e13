// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-bench: how long the window's way and the command line's way take against the simulated
// chip, on the virtual clock, compared with what the line itself allows.
//
// Window paths: the window itself, built offscreen on a virtual clock, its buttons' handlers run
// as clicks run them, in the described way and with fast transfers (when the window is built).
// Command-line path: tarvisp-cli's entry point with arguments. The connect's share of each run
// is read from what they tell: the window's connect notes, tarvisp-cli's --trace.
//
// The line limit of a run is the time its characters need on the wire at 10 bits each (what the
// host sends and what the chip answers and dumps; the echo travels back while the request is
// still being sent, so it is not counted) plus the chip's own erase, programming and blank-check
// time. Every number is virtual time: it does not depend on the machine or its load. The one
// exception is --real-clock (bench/real_clock.h): a full image's programming over a pty, and the
// CPU time it costs.
//
// The command-line path must meet its targets, or the program exits 1: ratio at most 1.10 for
// programming and reading full images, at most 1.2 for verifying a 4 KB firmware, and gang
// programming of four boards within 1.1 times one board. The window's fast transfers at 19200
// baud: at most 1.05 for a full image, 1.10 for reading and verifying 4 KB. The connect's
// modem-line steps (2.4 s by default) are not line time, so the targets hold for the operations
// without the connect.
//
// Behind a USB adapter with a 16 ms latency timer (the simulated cable's adapter), asked down to
// 1 ms by the host as a real port's driver is: granted, programming 64 KB, verifying and reading
// 4 KB meet 1.25 at 115200 baud and 1.10 at 19200 (the window's without Run's reset, also modem-
// line steps); not granted, the rows state what every record's wait for the timer costs.
//
// Longer records: the full image in the file's 16-byte records and re-cut into 64-byte ones meets
// 1.05 of the 64-byte records' limit at 19200 and 1.08 at 115200, at most 32 s at 115200 behind
// the adapter that keeps its 16 ms timer; --baud auto on an 11.0592 MHz board at most 0.2 of
// the time at 19200.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/station_log.h"
#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "firmware/hex.h"
#include "firmware/image.h"
#include "sim/chip.h"
#include "sim/ports.h"
#ifdef TARVISP_BENCH_REAL_CLOCK
#include "bench/real_clock.h"
#endif
#ifdef TARVISP_BENCH_WINDOW
#include "bench/window.h"
#endif

namespace {

namespace fs = std::filesystem;
using tarvisp::Micros;
using tarvisp::sim::Chip;

constexpr char kDevice[] = "sim:bench";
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
  // Nor the window's RunMode after programming: modem-line steps too, not line time.
  Micros run = 0;
  double RatioWithoutResets() const {
    const double l = LimitWithoutConnect();
    return l > 0 ? static_cast<double>(took - connect - run) / 1e6 / l : 0;
  }
};

double LineLimit(const Chip& chip, unsigned baud) {
  const tarvisp::sim::ChipStats& stats = chip.Stats();
  return static_cast<double>(stats.received + stats.answered) * 10.0 / baud +
         static_cast<double>(stats.working) / 1e6;
}

// --- The command line: tarvisp-cli's entry point, its JSON progress and trace read as they come.

// Hands every complete line written to it to `line`.
class LineReader : public std::streambuf {
 public:
  explicit LineReader(std::function<void(const std::string&)> line) : line_(std::move(line)) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c == '\n') {
      line_(text_);
      text_.clear();
    } else {
      text_ += static_cast<char>(c);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(s[i]));
    return n;
  }

 private:
  std::function<void(const std::string&)> line_;
  std::string text_;
};

// One board of a run, as its trace tells it, on the board's clock from its start.
struct BoardRun {
  // Its last event on the line, where every run here ends; its closing note ("done after
  // 12.12 s") rounds to 10 ms, and is taken instead only when it tells of time after that.
  Micros took = 0;
  Micros noted = 0;
  Micros connect = 0;  // from each connect's first reset to the boot loader's answer
  int connects = 0;
  bool connecting = false;
  Micros connectFrom = 0;
};

struct CliRun {
  int code = -1;
  std::vector<BoardRun> boards;  // board n at n - 1
};

// tarvisp-cli --port P... --baud B ARGS, in-process. `answered` runs as each connect's answer
// is reported, while the chip is where that connect left it.
CliRun RunTarvispCli(const std::vector<std::string>& ports, unsigned baud,
                     const std::vector<std::string>& args,
                     const std::function<void()>& answered = {}) {
  std::vector<std::string> all;
  for (const std::string& port : ports) all.insert(all.end(), {"--port", port});
  all.insert(all.end(), {"--baud", std::to_string(baud), "--progress", "json", "--trace"});
  all.insert(all.end(), args.begin(), args.end());
  CliRun run;
  run.boards.resize(ports.size());
  std::string errors;
  LineReader reader([&](const std::string& line) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) return;
    const std::string kind = event.value("event", "");
    if (kind == "error") errors += event.value("text", "") + "\n";
    const int board = event.value("board", 0);
    if (board < 1 || board > static_cast<int>(ports.size())) return;
    BoardRun& b = run.boards[static_cast<std::size_t>(board - 1)];
    if (kind == "note") {
      const std::string text = event.value("text", "");
      double seconds = 0;
      if (const std::size_t after = text.find(" after ");
          after != std::string::npos &&
          std::sscanf(text.c_str() + after, " after %lf s", &seconds) == 1) {
        b.noted = static_cast<Micros>(std::llround(seconds * 1e6));
      }
    }
    if (kind != "trace") return;
    const auto at = static_cast<Micros>(std::llround(event.value("seconds", 0.0) * 1e6));
    b.took = std::max(b.took, at);
    if (event.value("kind", "") != "connect") return;
    const std::string data = event.value("data", "");
    if (!b.connecting && (data.starts_with("reset with") || data.starts_with("straight to"))) {
      b.connecting = true;
      b.connectFrom = at;
    }
    if (b.connecting && data.ends_with(": the boot loader answered")) {
      b.connect += at - b.connectFrom;
      ++b.connects;
      b.connecting = false;
      if (answered) answered();
    }
  });
  std::ostream err(&reader);
  std::ostringstream out;
  run.code = tarvisp::cli::RunCli(all, out, err, {});
  for (BoardRun& b : run.boards) {
    if (b.noted > b.took + 5000) b.took = b.noted;
  }
  if (run.code != 0) std::fprintf(stderr, "tarvisp-bench: %s", errors.c_str());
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

// A USB serial adapter between chip and host; none by default. And the line's noise: the chance
// that a character arrives garbled, each way, seeded.
struct Adapter {
  Micros latencyUs = 0;
  bool grantsLowLatency = true;  // its driver honours the host's request for 1 ms
  const char* name = "";
  double noise = 0;
  std::uint64_t seed = 1;
};
constexpr Adapter kAdapters[] = {
    {.latencyUs = 16'000, .grantsLowLatency = true, .name = "16 ms adapter, low latency granted"},
    {.latencyUs = 16'000, .grantsLowLatency = false, .name = "16 ms adapter, not granted"},
};
constexpr Op kAdapterOps[] = {Op::kProgramFull, Op::kVerifyFirmware, Op::kReadFirmware};

Chip& FreshChip(const std::vector<std::uint8_t>& flash, const Adapter& adapter = {}) {
  tarvisp::sim::ForgetSimulatedChips();
  Chip& chip = tarvisp::sim::SimulatedChip(kDevice);
  chip.Settings().adapterLatencyUs = adapter.latencyUs;
  chip.Settings().adapterGrantsLowLatency = adapter.grantsLowLatency;
  chip.Settings().noiseToChip = chip.Settings().noiseToHost = adapter.noise;
  chip.Settings().noiseSeed = adapter.seed;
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

#ifdef TARVISP_BENCH_WINDOW
tarvisp::bench::Window* window = nullptr;  // the window's application, while main runs

Measure MeasureWindow(Op op, bool fast, unsigned baud, const Files& f, double connectLimit,
                      const Adapter& adapter = {}) {
  using tarvisp::bench::Click;
  Measure m;
  Chip& chip = FreshChip(Before(op, f), adapter);
  std::string hex;
  std::vector<Click> clicks;
  switch (op) {
    case Op::kProgramFull:
      hex = f.fullPath;
      clicks = {Click::kProgram};
      break;
    case Op::kProgramVerifyFirmware:
      hex = f.firmwarePath;
      clicks = {Click::kProgram, Click::kVerify};
      break;
    case Op::kVerifyFirmware:
      hex = f.firmwarePath;
      clicks = {Click::kVerify};
      break;
    case Op::kReadFirmware:
    case Op::kReadFull:
      clicks = {Click::kReadFlash};
      break;
  }
  const tarvisp::bench::WindowRun run = window->Run(kDevice, baud, fast, hex, clicks);
  const std::vector<std::uint8_t> expected = After(op, f);
  const bool read = op == Op::kReadFirmware || op == Op::kReadFull;
  m.ok = run.ok && run.connects > 0 &&
         (read ? std::equal(run.image.begin(), run.image.end(), expected.begin())
               : std::equal(chip.Flash().begin(), chip.Flash().end(), expected.begin()));
  m.took = run.took;
  m.connect = run.connect;
  m.run = run.run;
  m.connects = run.connects;
  m.limit = LineLimit(chip, baud);
  m.connectLimit = connectLimit * m.connects;
  return m;
}
#endif

Measure MeasureCli(Op op, unsigned baud, const Files& f, double connectLimit,
                   const Adapter& adapter = {}, const std::vector<std::string>& extra = {}) {
  Measure m;
  Chip& chip = FreshChip(Before(op, f), adapter);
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
  args.insert(args.end(), extra.begin(), extra.end());
  const CliRun run = RunTarvispCli({kDevice}, baud, args);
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
  const BoardRun& board = run.boards.front();
  // Every run connects: none seen means the trace no longer tells it, and the split is wrong.
  m.ok = ok && board.connects > 0;
  m.took = board.took;
  m.connect = board.connect;
  m.connects = board.connects;
  m.limit = LineLimit(chip, baud);
  m.connectLimit = connectLimit * m.connects;
  return m;
}

// The line limit of one connect: its 'U', the crystal record and their answers, as the chip
// counted them when the connect of tarvisp-cli's `vector` was answered.
double ConnectLimit(unsigned baud) {
  Chip& chip = FreshChip({});
  double limit = 0;
  RunTarvispCli({kDevice}, baud, {"vector"}, [&] {
    if (limit == 0) limit = LineLimit(chip, baud);
  });
  return limit;
}

// The connect alone, as tarvisp-cli makes it before reading the boot vector, on a board whose
// reset circuit needs RESET held `resetMinMs`; `pinned` adds --reset-ms 800, today's only reset.
double ConnectSeconds(unsigned baud, std::uint32_t resetMinMs, bool pinned, bool* ok) {
  Chip& chip = FreshChip({});
  chip.Settings().resetMinUs = Micros{resetMinMs} * 1000;
  // The board runs its program (status byte 00): only a reset it takes brings up the loader.
  chip.SetStatusByte(0x00);
  chip.SetDtr(true, chip.Now());
  chip.SetDtr(false, chip.Now() + Micros{resetMinMs} * 1000 + 1000);
  std::vector<std::string> args;
  if (pinned) args = {"--reset-ms", "800"};
  args.push_back("vector");
  const CliRun run = RunTarvispCli({kDevice}, baud, args);
  *ok = run.code == 0;
  return static_cast<double>(run.boards.front().connect) / 1e6;
}

// tarvisp-cli's gang: every board programs and verifies the firmware on its own thread, chip
// and clock. Returns the longest board's virtual time.
Micros GangTime(unsigned baud, const Files& f, bool* ok) {
  tarvisp::sim::ForgetSimulatedChips();
  std::vector<std::string> ports;
  for (int i = 0; i < kGangBoards; ++i) ports.push_back("sim:gang" + std::to_string(i));
  const CliRun run = RunTarvispCli(ports, baud, {"program", f.firmwarePath});
  Micros longest = 0;
  for (const BoardRun& board : run.boards) longest = std::max(longest, board.took);
  *ok = run.code == 0;
  tarvisp::sim::ForgetSimulatedChips();
  return longest;
}
// The station log's cost per board on the real clock: a board's line (program and verify with
// their results, a serial number, a file's hash) built, written and synced to a log on the disk
// of the bench's files. Median and 95th percentile in ms, or nothing when the log cannot be used.
std::optional<std::pair<double, double>> LogCostMs(const fs::path& dir) {
  constexpr int kLines = 200;
  tarvisp::cli::StationLog log;
  if (!log.Open((dir / "station.jsonl").string(), kLines).empty()) return std::nullopt;
  tarvisp::cli::BoardRecord record;
  record.host = tarvisp::cli::HostName();
  record.port = "/dev/ttyUSB0";
  record.files = {{(dir / "firmware.hex").string(), std::string(64, '0')}};
  tarvisp::cli::LoggedStep program;
  program.command = "program";
  program.operand = record.files[0].name;
  program.result = "ok";
  program.results = {"program: Program Flash OK (4096 bytes from " + program.operand + ")",
                     "verify: Verify Flash OK. (64 KB match " + program.operand +
                         ": 4 KB read back, the rest blank-checked)"};
  record.steps = {program, program};
  std::vector<double> ms;
  for (int i = 0; i < kLines; ++i) {
    const auto start = std::chrono::steady_clock::now();
    record.start = std::chrono::system_clock::now();
    record.serial = 1000 + i;
    record.board = 1 + i % kGangBoards;
    if (!log.Append(tarvisp::cli::StationLogLine(record)).empty()) return std::nullopt;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return std::make_pair(ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
}

// The 4 KB firmware as Intel HEX, 256 bytes of calibration at 8000H as S-records and a 16-byte
// serial number at F000H as binary, merged; against the same bytes in one HEX file. Program and
// verify on one board each; the two runs' times, and whether both succeeded.
std::pair<Micros, Micros> MergedTimes(unsigned baud, const Files& f, bool* ok) {
  tarvisp::Image image;
  const auto place = [&](std::size_t at, const std::vector<std::uint8_t>& bytes) {
    tarvisp::Image part;
    std::copy(bytes.begin(), bytes.end(), part.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = 0; i < bytes.size(); ++i) part.sets.set(at + i);
    std::vector<std::uint32_t> owners;
    tarvisp::Merge(image, owners, part, 1);
    return part;
  };
  place(0, f.firmware);
  const tarvisp::Image cal = place(0x8000, RandomBytes(256, 7));
  const std::vector<std::uint8_t> serial = RandomBytes(16, 8);
  place(0xF000, serial);
  const std::string calPath = (f.dir / "cal.s19").string();
  const std::string serialPath = (f.dir / "serial.bin").string();
  const std::string onePath = (f.dir / "merged.hex").string();
  std::ofstream(calPath, std::ios::binary)
      << tarvisp::WriteImage(tarvisp::FileFormat::kSrecord, cal.bytes, cal.sets);
  std::ofstream(serialPath, std::ios::binary) << std::string(serial.begin(), serial.end());
  std::ofstream(onePath, std::ios::binary)
      << tarvisp::WriteImage(tarvisp::FileFormat::kIntelHex, image.bytes, image.sets);
  const auto time = [&](const std::vector<std::string>& files) {
    FreshChip({});
    std::vector<std::string> args = {"program"};
    args.insert(args.end(), files.begin(), files.end());
    const CliRun run = RunTarvispCli({kDevice}, baud, args);
    *ok = *ok && run.code == 0 &&
          std::equal(image.bytes.begin(), image.bytes.end(),
                     tarvisp::sim::SimulatedChip(kDevice).Flash().begin());
    return run.boards.front().took;
  };
  *ok = true;
  const Micros merged = time({f.firmwarePath, calPath, serialPath + "@F000"});
  return {merged, time({onePath})};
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

enum class Path { kWindow, kWindowFast, kCli };
const char* PathName(Path path) {
  switch (path) {
    case Path::kWindow:
      return "window";
    case Path::kWindowFast:
      return "window, fast transfers";
    case Path::kCli:
      return "tarvisp-cli";
  }
  return "?";
}

// `path`'s run of `op`; nothing for the window's paths when the window is not built.
std::optional<Measure> MeasurePath(Path path, Op op, unsigned baud, const Files& f,
                                   double connectLimit, const Adapter& adapter = {}) {
  if (path == Path::kCli) return MeasureCli(op, baud, f, connectLimit, adapter);
#ifdef TARVISP_BENCH_WINDOW
  return MeasureWindow(op, path == Path::kWindowFast, baud, f, connectLimit, adapter);
#else
  return std::nullopt;
#endif
}

struct Target {
  std::string what;
  double value;
  double limit;
  // Timed on the real clock, which a busy machine stretches: shown against its limit, but the
  // bench's verdict stays the simulated line's, so that it means the same on every machine.
  bool realClock = false;
};

// The CPU a full image's programming may cost on the real clock, whatever the machine's load.
constexpr double kRealClockCpuTarget = 0.3;

// The production line's rows at 19200: verifying the 4 KB firmware on a chip that holds other
// data elsewhere reads only the firmware's windows; a 16-byte range read, connect included.
void ProductionRows(const Files& f, std::vector<Target>& targets, bool& allOk) {
  constexpr unsigned kBaud = 19200;
  const double connectLimit = ConnectLimit(kBaud);
  std::vector<std::uint8_t> flash = f.FirmwareImage();
  const std::vector<std::uint8_t> other = RandomBytes(0x2000, 7);
  std::copy(other.begin(), other.end(), flash.begin() + 0x8000);
  std::copy_n(other.begin(), 16, flash.begin() + 0xF000);
  // What each run's display and blank-check requests may cover.
  auto run = [&](const std::vector<std::string>& args, unsigned lowest, unsigned highest) {
    Chip& chip = FreshChip(flash);
    const CliRun cli = RunTarvispCli({kDevice}, kBaud, args);
    Measure m;
    m.ok = cli.code == 0 && cli.boards.front().connects > 0;
    for (const std::string& r : chip.Records()) {
      if (r.size() != 21 || r.substr(7, 2) != "04") continue;
      const auto first = static_cast<unsigned>(std::stoul(r.substr(9, 4), nullptr, 16));
      const auto last = static_cast<unsigned>(std::stoul(r.substr(13, 4), nullptr, 16));
      m.ok = m.ok && first >= lowest && last <= highest;
    }
    m.took = cli.boards.front().took;
    m.connect = cli.boards.front().connect;
    m.connects = cli.boards.front().connects;
    m.limit = LineLimit(chip, kBaud);
    m.connectLimit = connectLimit * m.connects;
    return m;
  };
  const Measure verify = run({"verify", f.firmwarePath}, 0x0000, kFirmwareBytes - 1);
  std::printf("| verify a 4 KB firmware, the chip holding other data elsewhere | %u | tarvisp-cli "
              "| %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |%s\n",
              kBaud, verify.Seconds(), verify.limit, verify.Ratio(),
              verify.SecondsWithoutConnect(), verify.LimitWithoutConnect(),
              verify.RatioWithoutConnect(), verify.ok ? "" : " FAILED");
  targets.push_back({"tarvisp-cli: verify a 4 KB firmware beside other data at 19200, times the "
                     "line time of its windows",
                     verify.RatioWithoutConnect(), 1.05});
  const std::string out = (f.dir / "serial.hex").string();
  Measure range = run({"read", out, "--range", "F000:16"}, 0xF000, 0xF00F);
  std::ifstream in(out, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  tarvisp::FlashImage image;
  range.ok = range.ok && tarvisp::LoadHex(tarvisp::AsBytes(text), image).ok() &&
             std::equal(image.begin() + 0xF000, image.begin() + 0xF010, flash.begin() + 0xF000);
  std::printf("| read --range F000:16 | %u | tarvisp-cli | %.2f | %.2f | %.2f | %.2f | %.2f | "
              "%.2f |%s\n",
              kBaud, range.Seconds(), range.limit, range.Ratio(), range.SecondsWithoutConnect(),
              range.LimitWithoutConnect(), range.RatioWithoutConnect(), range.ok ? "" : " FAILED");
  targets.push_back({"tarvisp-cli: read --range F000:16 at 19200, connect included (s)",
                     range.Seconds(), 0.5});
  allOk = allOk && verify.ok && range.ok;
}

// --real-clock: the full image programmed at 115200 over tarvisp-sim's pseudo-terminal, against
// the same run on the virtual clock.
int RealClockMain(const Files& f, const std::vector<std::string>& extra) {
#ifdef TARVISP_BENCH_REAL_CLOCK
  constexpr unsigned kBaud = 115200;
  const Measure virtualRun =
      MeasureCli(Op::kProgramFull, kBaud, f, ConnectLimit(kBaud), Adapter{}, extra);
  std::vector<std::string> args{"program", f.fullPath, "--no-verify"};
  args.insert(args.end(), extra.begin(), extra.end());
  const tarvisp::bench::RealClockRun real = tarvisp::bench::RunOnPty(kBaud, args);
  if (!real.ok) std::fprintf(stderr, "tarvisp-bench: %s\n", real.why.c_str());
  const double cpu = real.userCpu + real.systemCpu;
  std::puts(
      "| operation | baud | wall s | virtual s | line limit s | CPU s (user + system) | "
      "context switches (voluntary + forced) |");
  std::puts("|---|---:|---:|---:|---:|---:|---:|");
  std::printf(
      "| program a full 64 KB image over a pty | %u | %.2f | %.2f | %.2f | %.3f (%.3f + %.3f) "
      "| %ld (%ld + %ld) |%s\n",
      kBaud, real.wall, virtualRun.Seconds(), virtualRun.limit, cpu, real.userCpu, real.systemCpu,
      real.voluntarySwitches + real.forcedSwitches, real.voluntarySwitches, real.forcedSwitches,
      real.ok && virtualRun.ok ? "" : " FAILED");
  const bool met = cpu <= kRealClockCpuTarget;
  std::printf("\nTarget: CPU %.3f s <= %.2f s %s\n", cpu, kRealClockCpuTarget,
              met ? "ok" : "MISSED");
  return real.ok && virtualRun.ok && met ? 0 : 1;
#else
  (void)f;
  (void)extra;
  std::fputs("tarvisp-bench: --real-clock is not built here (no tarvisp-sim)\n", stderr);
  return 1;
#endif
}

// Longer records and the crystal's rate: the full image in the file's 16-byte records and re-cut
// into 64-byte ones, on a clean line and behind a 16 ms adapter that keeps its timer, and
// --baud auto on an 11.0592 MHz board against 19200. Its own table; its targets join the rest.
void RecordRows(const Files& f, std::vector<Target>& targets, bool& allOk) {
  std::puts(
      "\n| program a full 64 KB image | baud | records | virtual s | line limit s | ratio | "
      "without connect: s | limit s | ratio | to the 64-byte limit |");
  std::puts("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|");
  const Adapter notGranted = kAdapters[1];
  for (const Adapter* adapter : {static_cast<const Adapter*>(nullptr), &notGranted}) {
    for (const unsigned baud : {19200u, 115200u}) {
      const double connectLimit = ConnectLimit(baud);
      const Adapter none{};
      const Adapter& a = adapter != nullptr ? *adapter : none;
      const Measure m64 =
          MeasureCli(Op::kProgramFull, baud, f, connectLimit, a, {"--record-bytes", "64"});
      const Measure m16 =
          MeasureCli(Op::kProgramFull, baud, f, connectLimit, a, {"--record-bytes", "file"});
      const std::string where = adapter != nullptr ? "behind a 16 ms adapter, not granted" : "clean line";
      for (const auto& [m, records] : {std::pair{&m16, "the file's 16 bytes"},
                                       std::pair{&m64, "64 bytes, page-aligned"}}) {
        std::printf("| %s | %u | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |%s\n",
                    where.c_str(), baud, records, m->Seconds(), m->limit, m->Ratio(),
                    m->SecondsWithoutConnect(), m->LimitWithoutConnect(), m->RatioWithoutConnect(),
                    m64.LimitWithoutConnect() > 0
                        ? m->SecondsWithoutConnect() / m64.LimitWithoutConnect()
                        : 0.0,
                    m->ok ? "" : " FAILED");
        allOk = allOk && m->ok;
      }
      const std::string at = " at " + std::to_string(baud);
      if (adapter == nullptr) {
        targets.push_back({"tarvisp-cli: 64 KB in 64-byte records" + at + " (to their limit)",
                           m64.RatioWithoutConnect(), baud >= 115200 ? 1.08 : 1.05});
      } else if (baud >= 115200) {
        targets.push_back({"tarvisp-cli: 64 KB in 64-byte records" + at + ", " + a.name + " (s)",
                           m64.SecondsWithoutConnect(), 32});
      }
    }
  }
  // The board's crystal makes 115200 exactly: --baud auto takes it.
  const std::vector<std::string> crystal{"--xtal", "11.0592", "--record-bytes", "64"};
  std::vector<std::string> automatic = crystal;
  automatic.insert(automatic.end(), {"--baud", "auto"});
  const Measure slow = MeasureCli(Op::kProgramFull, 19200, f, ConnectLimit(19200), {}, crystal);
  const Measure fast = MeasureCli(Op::kProgramFull, 115200, f, ConnectLimit(115200), {}, automatic);
  const double share = slow.Seconds() > 0 ? fast.Seconds() / slow.Seconds() : 0;
  std::printf("| --baud auto, 11.0592 MHz crystal (115200) | auto | 64 bytes, page-aligned | %.2f "
              "| %.2f | %.2f | %.2f | %.2f | %.2f | %.2f of 19200 (%.2f s) |%s\n",
              fast.Seconds(), fast.limit, fast.Ratio(), fast.SecondsWithoutConnect(),
              fast.LimitWithoutConnect(), fast.RatioWithoutConnect(), share, slow.Seconds(),
              fast.ok && slow.ok ? "" : " FAILED");
  allOk = allOk && fast.ok && slow.ok;
  targets.push_back({"tarvisp-cli: 64 KB, --baud auto at 11.0592 MHz (times 19200)", share, 0.2});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(
        "Usage: tarvisp-bench\n"
        "Runs the chip operations as the window runs them (described and fast transfers) and as\n"
        "tarvisp-cli runs them against the simulated chip on the virtual clock, at 19200 and\n"
        "115200 baud, and prints a Markdown table: virtual seconds, the line limit and their\n"
        "ratio, with and without the connect; also behind a USB adapter with a 16 ms latency\n"
        "timer, with low latency (1 ms) granted and not; the full image in 16-byte and 64-byte\n"
        "records, and with --baud auto on an 11.0592 MHz board. Exits 1 when the command line or the\n"
        "window's fast transfers miss a target, or an operation fails. The window runs offscreen\n"
        "(QT_QPA_PLATFORM=offscreen unless set); built without it, its rows say \"not built\".\n"
        "\n"
        "Usage: tarvisp-bench --real-clock [ARG...]\n"
        "Programs the full 64 KB image at 115200 baud on the real clock over the pseudo-\n"
        "terminal of a tarvisp-sim it starts, ARGs added to tarvisp-cli's command line, and\n"
        "prints the wall time, the same run's virtual time and line limit, and the CPU time and\n"
        "context switches tarvisp-cli took (the simulator's not counted). Exits 1 when the run\n"
        "fails or its CPU time exceeds 0.3 s. --record-bytes file measures the file's own\n"
        "16-byte records (a program without verify sends them unless told otherwise).");
    return 0;
  }
  const bool realClock = argc > 1 && std::strcmp(argv[1], "--real-clock") == 0;
  tarvisp::sim::InstallSimulatedPorts();
  Files files;
  if (!MakeFiles(files)) {
    std::fputs("tarvisp-bench: cannot write the test files\n", stderr);
    return 1;
  }
  if (realClock) {
    const int code = RealClockMain(files, std::vector<std::string>(argv + 2, argv + argc));
    std::error_code ec;
    fs::remove_all(files.dir, ec);
    return code;
  }
#ifdef TARVISP_BENCH_WINDOW
  tarvisp::bench::Window app(argc, argv, (files.dir / "settings").string());
  window = &app;
#endif
  const unsigned rates[] = {19200, 115200};
  std::vector<Target> targets;
  bool allOk = true;

  std::puts(
      "| operation | baud | path | virtual s | line limit s | ratio | without connect: s | "
      "limit s | ratio |");
  std::puts("|---|---:|---|---:|---:|---:|---:|---:|---:|");
  for (const unsigned baud : rates) {
    const double connectLimit = ConnectLimit(baud);
    if (connectLimit <= 0) {
      std::fprintf(stderr, "tarvisp-bench: no connect answered at %u baud\n", baud);
      allOk = false;
    }
    Micros singleProgramVerify = 0;
    for (const Row& row : kRows) {
      for (const Path path : {Path::kWindow, Path::kWindowFast, Path::kCli}) {
        const std::optional<Measure> measured =
            MeasurePath(path, row.op, baud, files, connectLimit);
        if (!measured) {
          std::printf("| %s | %u | %s | not built | | | | | |\n", row.name, baud, PathName(path));
          continue;
        }
        const Measure& m = *measured;
        std::printf("| %s | %u | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |%s\n", row.name,
                    baud, PathName(path), m.Seconds(), m.limit, m.Ratio(),
                    m.SecondsWithoutConnect(), m.LimitWithoutConnect(), m.RatioWithoutConnect(),
                    m.ok ? "" : " FAILED");
        allOk = allOk && m.ok;
        const std::string what =
            std::string(PathName(path)) + ": " + row.name + " at " + std::to_string(baud);
        if (path == Path::kWindowFast && baud == 19200) {
          if (row.op == Op::kProgramFull) targets.push_back({what, m.RatioWithoutConnect(), 1.05});
          if (row.op == Op::kReadFirmware || row.op == Op::kVerifyFirmware)
            targets.push_back({what, m.RatioWithoutConnect(), 1.10});
        }
        if (path != Path::kCli) continue;
        if (row.op == Op::kProgramFull || row.op == Op::kReadFull) {
          targets.push_back({what, m.RatioWithoutConnect(), 1.10});
        } else if (row.op == Op::kVerifyFirmware) {
          targets.push_back({what, m.RatioWithoutConnect(), 1.2});
        } else if (row.op == Op::kProgramVerifyFirmware) {
          singleProgramVerify = m.took;
          targets.push_back({what + ", with the connect", m.Ratio(), baud >= 115200 ? 1.25 : 1.10});
        }
      }
    }
    // Behind a USB adapter whose latency timer the host asks down to 1 ms: granted, or not.
    for (const Adapter& adapter : kAdapters) {
      for (const Op op : kAdapterOps) {
        const Row& row = *std::find_if(std::begin(kRows), std::end(kRows),
                                       [op](const Row& r) { return r.op == op; });
        for (const Path path : {Path::kWindowFast, Path::kCli}) {
          const std::optional<Measure> measured =
              MeasurePath(path, op, baud, files, connectLimit, adapter);
          if (!measured) {
            std::printf("| %s, %s | %u | %s | not built | | | | | |\n", row.name, adapter.name,
                        baud, PathName(path));
            continue;
          }
          const Measure& m = *measured;
          std::printf("| %s, %s | %u | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |%s\n",
                      row.name, adapter.name, baud, PathName(path), m.Seconds(), m.limit, m.Ratio(),
                      m.SecondsWithoutConnect(), m.LimitWithoutConnect(), m.RatioWithoutConnect(),
                      m.ok ? "" : " FAILED");
          allOk = allOk && m.ok;
          if (adapter.grantsLowLatency) {
            targets.push_back({std::string(PathName(path)) + ": " + row.name + ", " + adapter.name +
                                   " at " + std::to_string(baud) +
                                   (m.run > 0 ? ", without Run's reset" : ""),
                               m.RatioWithoutResets(), baud >= 115200 ? 1.25 : 1.10});
          }
        }
      }
    }

    // A noisy line, one character in 3000 garbled each way: what it spoils is sent again. The
    // mean of several seeds against the clean line's time, at 19200.
    if (baud == 19200) {
      constexpr int kSeeds = 20;
      for (const Path path : {Path::kWindowFast, Path::kCli}) {
        const std::optional<Measure> clean =
            MeasurePath(path, Op::kProgramVerifyFirmware, baud, files, connectLimit);
        if (!clean) {
          std::printf("| program and verify a 4 KB firmware, noise 1 in 3000 | %u | %s | not built "
                      "| | | | | |\n",
                      baud, PathName(path));
          continue;
        }
        double total = 0;
        int succeeded = 0;
        for (int seed = 1; seed <= kSeeds; ++seed) {
          const Adapter noisy{.name = "noise", .noise = 1.0 / 3000,
                              .seed = static_cast<std::uint64_t>(seed)};
          const std::optional<Measure> m =
              MeasurePath(path, Op::kProgramVerifyFirmware, baud, files, connectLimit, noisy);
          if (!m || !m->ok) continue;
          ++succeeded;
          total += m->Seconds();
        }
        const double mean = succeeded > 0 ? total / succeeded : 0;
        const double ratio = clean->Seconds() > 0 ? mean / clean->Seconds() : 0;
        std::printf("| program and verify a 4 KB firmware, noise 1 in 3000 each way (mean of %d of "
                    "%d seeds) | %u | %s | %.2f | | %.2f of the clean line (%.2f s) | | | |%s\n",
                    succeeded, kSeeds, baud, PathName(path), mean, ratio, clean->Seconds(),
                    succeeded * 100 >= 95 * kSeeds ? "" : " FAILED");
        allOk = allOk && succeeded * 100 >= 95 * kSeeds;
        targets.push_back({std::string(PathName(path)) +
                               ": program and verify a 4 KB firmware, noise 1 in 3000 at 19200 "
                               "(times the clean line)",
                           ratio, 1.10});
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

    bool mergedOk = false;
    const auto [merged, one] = MergedTimes(baud, files, &mergedOk);
    const double mergedRatio = one > 0 ? static_cast<double>(merged) / static_cast<double>(one) : 0;
    std::printf(
        "| a merged image of three files (4 KB HEX, 256 B S-record, 16 B binary): program and "
        "verify | %u | tarvisp-cli | %.2f | | %.3f of the same bytes in one file (%.2f s) | | | "
        "|%s\n",
        baud, static_cast<double>(merged) / 1e6, mergedRatio, static_cast<double>(one) / 1e6,
        mergedOk ? "" : " FAILED");
    allOk = allOk && mergedOk;
    targets.push_back(
        {"three files merged at " + std::to_string(baud) + " (times one file)", mergedRatio, 1.01});

    // The connect: short modem-line steps first, the described 800 ms ones when the board needs
    // them. A board that needs RESET held 500 ms answers only the long steps.
    bool okFast = false, okSlow = false, okPinned = false;
    const double fast = ConnectSeconds(baud, 0, false, &okFast);
    const double slow = ConnectSeconds(baud, 500, false, &okSlow);
    const double pinned = ConnectSeconds(baud, 500, true, &okPinned);
    std::printf(
        "| connect, a board that answers a short reset | %u | tarvisp-cli | %.2f | | | | | |%s\n",
        baud, fast, okFast ? "" : " FAILED");
    std::printf(
        "| connect, a board that needs the long reset | %u | tarvisp-cli | %.2f | | +%.2f s on 800 "
        "ms steps alone (%.2f s) | | | |%s\n",
        baud, slow, slow - pinned, pinned, okSlow && okPinned ? "" : " FAILED");
    allOk = allOk && okFast && okSlow && okPinned;
    targets.push_back({"connect to a fast board at " + std::to_string(baud) + " (s)", fast, 0.4});
    targets.push_back(
        {"connect to a slow board at " + std::to_string(baud) + " (s beyond 800 ms steps alone)",
         slow - pinned, 1.3});
  }

  RecordRows(files, targets, allOk);
  // Real time, unlike every row above: the disk's sync is the cost.
  if (const auto cost = LogCostMs(files.dir)) {
    std::printf("| the station log: one board's line built, written and synced | | tarvisp-cli | "
                "%.3f ms (median) | | 95th percentile %.3f ms, real clock | | | |\n",
                cost->first, cost->second);
    targets.push_back({"station log per board, median (ms, real clock)", cost->first, 1.0, true});
  } else {
    std::puts("| the station log: one board's line | | tarvisp-cli | FAILED | | | | | |");
    allOk = false;
  }
  ProductionRows(files, targets, allOk);

  std::puts(
      "\nTargets for tarvisp-cli and the window's fast transfers (ratios without the connect's "
      "modem-line steps unless said):");
  for (const Target& t : targets) {
    const bool met = t.value > 0 && t.value <= t.limit;
    std::printf("  %-60s %.3f <= %.2f %s\n", t.what.c_str(), t.value, t.limit,
                met ? "ok" : t.realClock ? "over (real clock: a busy machine)" : "MISSED");
    if (!t.realClock) allOk = allOk && met;
  }
  std::error_code ec;
  fs::remove_all(files.dir, ec);
  return allOk ? 0 : 1;
}
