#include "cli/board.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "device/chip.h"
#include "firmware/hex_file.h"

namespace tarvisp::cli {
namespace {

// The window reads and verifies the flash in 64 windows of 1 KB into a 4 KB reply buffer.
constexpr std::uint32_t kWindowBytes = 1024;
constexpr std::uint32_t kReplyBuffer = 4096;
// The pause after the oscillator record's answer before the first command.
constexpr std::uint32_t kAfterConnectMs = 25;

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04XH", value & 0xFFFFu);
  return text;
}

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

std::string Join(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

std::string BlockName(int block) {
  const chip::Block& b = chip::kBlocks[static_cast<std::size_t>(block)];
  char text[40];
  std::snprintf(text, sizeof text, "Block%d (%04X-%04X)", block, b.first, b.last);
  return text;
}

// Two characters as the chip sent them, readable whatever they are.
std::string Shown(const unsigned char chars[2]) {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    out += chars[i] >= 0x20 && chars[i] < 0x7F ? static_cast<char>(chars[i]) : '?';
  }
  return out;
}

bool AllErased(const std::uint8_t* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == chip::kErasedByte; });
}

std::vector<int> BlocksTouched(const ProgramWalk& walk) {
  std::vector<int> blocks;
  for (const HexRecord& rec : walk.records) {
    if (rec.type != kRecordData || rec.length == 0) continue;
    const unsigned first = rec.address;
    const unsigned last = std::min<unsigned>(first + rec.length - 1u, 0xFFFFu);
    for (const chip::Block& b : chip::kBlocks) {
      if (first <= b.last && last >= b.first) blocks.push_back(b.index);
    }
  }
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  return blocks;
}

}  // namespace

bool LoadFirmware(const Options& options, FirmwareSet& files, std::ostream& err) {
  std::vector<std::string> programmed;
  for (const Step& step : options.steps) {
    if (step.kind == StepKind::kProgram) programmed.push_back(step.path);
  }
  for (const Step& step : options.steps) {
    if (step.kind != StepKind::kProgram && step.kind != StepKind::kVerify) continue;
    if (files.count(step.path) != 0) continue;
    auto file = std::make_unique<Firmware>();
    file->path = step.path;
    std::string error;
    if (!ReadHexFile(step.path, file->text, error)) {
      err << "tarvisp-cli: " << error << '\n';
      return false;
    }
    const HexLoadResult load = LoadHex(file->text, file->image);
    if (!load.ok()) {
      err << "tarvisp-cli: " << step.path << ": " << DescribeHex(load) << '\n';
      return false;
    }
    const bool programs =
        std::find(programmed.begin(), programmed.end(), step.path) != programmed.end();
    if (load.bytesDropped != 0 && !programs) {
      err << "tarvisp-cli: " << step.path << ": warning: " << load.bytesDropped
          << " data bytes lie beyond FFFFH and are left out\n";
    }
    file->walk = WalkProgramRecords(file->text);
    // Only sending needs short records; a verify compares the decoded image whatever they are.
    if (file->walk.status == HexStatus::kRecordTooLong && programs) {
      err << "tarvisp-cli: " << step.path << ": line " << file->walk.where.line << ": a record of "
          << file->walk.recordLength << " data bytes is longer than the boot loader takes ("
          << kMaxProgramDataBytes << "); write the file with shorter records\n";
      return false;
    }
    // Records go to the chip unchanged: one that runs past the top would reach addresses the
    // decoded image, and so the verify, leave out.
    for (const HexRecord& rec : file->walk.records) {
      if (rec.type != kRecordData) continue;
      if (programs && rec.address + std::size_t{rec.length} > kFlashSize) {
        err << "tarvisp-cli: " << step.path << ": line " << rec.where.line << ": a record of "
            << int{rec.length} << " data bytes at " << Hex4(rec.address)
            << " runs past FFFFH, the top of the flash\n";
        return false;
      }
      file->dataBytes += rec.length;
    }
    file->blocks = BlocksTouched(file->walk);
    files.emplace(step.path, std::move(file));
  }
  return true;
}

bool OnlyErasedBytes(const HexRecord& record) {
  if (record.type != kRecordData) return false;
  // ':' LL AAAA TT, then two digits a data byte.
  const std::size_t first = 9;
  if (record.text.size() < first + 2u * record.length) return false;
  for (std::size_t i = 0; i < 2u * record.length; ++i) {
    const char c = record.text[first + i];
    if (c != 'F' && c != 'f') return false;
  }
  return true;
}

OutputTarget ResolveOutput(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);  // follows links
  OutputTarget target;
  target.direct = fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
  const fs::path resolved = fs::weakly_canonical(path, ec);
  target.file = ec ? path : resolved.string();
  return target;
}

Board::Board(int number, std::string port, const CableWiring& wiring, const Options& options,
             Reporter& reporter, Clock& clock, std::string outputSuffix)
    : number_(number),
      port_(std::move(port)),
      wiring_(wiring),
      options_(options),
      reporter_(reporter),
      clock_(clock),
      outputSuffix_(std::move(outputSuffix)),
      isp_(clock),
      since_(clock.Now()) {
  WaitPolicy wait;
  wait.mode = WaitMode::kReplyDriven;
  wait.modemStepMs = options_.resetMs;
  isp_.SetWaitPolicy(wait);
  if (options_.trace) {
    isp_.com().SetTrace([this](const TraceEvent& e) { reporter_.Trace(number_, e, since_); });
  }
}

Board::~Board() {
  isp_.com().Close(handle_);
}

std::string Board::Cause() const {
  return Describe(isp_.LastResult().outcome);
}

int Board::Fail(int code, const std::string& text) {
  reporter_.Error(number_, text);
  outcome_ = text + " (exit " + std::to_string(code) + ")";
  return code;
}

std::string Board::OutputPath(const std::string& path, const std::string& suffix) {
  if (suffix.empty()) return path;
  const std::filesystem::path p(path);
  return (p.parent_path() / (p.stem().string() + suffix + p.extension().string())).string();
}

int Board::Run(const std::vector<Step>& steps, const FirmwareSet& files) {
  int code = kExitOk;
  for (const Step& step : steps) {
    const bool connects = step.kind != StepKind::kRun;
    if (connects) {
      const Micros before = clock_.Now();
      code = Connect();
      connectTime_ += clock_.Now() - before;
      if (code != kExitOk) break;
    }
    switch (step.kind) {
      case StepKind::kErase:
        code = Erase(step.blocks, step.wholeChip);
        break;
      case StepKind::kBlank:
        code = Blank(step.blocks);
        break;
      case StepKind::kProgram:
        code = Program(*files.at(step.path));
        break;
      case StepKind::kVerify:
        code = Verify(*files.at(step.path), "verify");
        break;
      case StepKind::kRead:
        code = Read(OutputPath(step.path, outputSuffix_));
        break;
      case StepKind::kVector:
        code = Vector();
        break;
      case StepKind::kStatus00:
        code = Status00();
        break;
      case StepKind::kSecurityRead:
        code = SecurityRead();
        break;
      case StepKind::kSecurityWrite:
        code = SecurityWrite(step.bits);
        break;
      case StepKind::kRun:
        code = RunTarget();
        break;
    }
    if (code != kExitOk) break;
  }
  elapsed_ = clock_.Now() - since_;
  const bool simulated = dynamic_cast<VirtualClock*>(&clock_) != nullptr;
  char took[80];
  std::snprintf(took, sizeof took, "%s after %.2f s%s", code == kExitOk ? "done" : "stopped",
                static_cast<double>(elapsed_) / 1e6, simulated ? " of simulated time" : "");
  reporter_.Note(number_, took);
  return code;
}

bool Board::OpenPort() {
  isp_.com().Close(handle_);
  handle_ = isp_.com().OpenDevice(port_, options_.baud, wiring_);
  if (handle_ == 0 || handle_ == INVALID_HANDLE_VALUE) {
    handle_ = INVALID_HANDLE_VALUE;
    return false;
  }
  return true;
}

int Board::CannotOpen() {
  return Fail(kExitConnect, "cannot open " + port_ + ": " + isp_.com().LastOpenFailure());
}

int Board::Connect() {
  const int attempts = options_.retries + 1;
  bool opened = false;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    reporter_.Note(number_, "connecting to " + port_ + " at " + std::to_string(options_.baud) +
                                " baud, crystal " + std::to_string(options_.osc) + " MHz" +
                                (attempt > 1 ? " (attempt " + std::to_string(attempt) + " of " +
                                                   std::to_string(attempts) + ")"
                                             : ""));
    // A fresh port each time: whatever an earlier session left queued goes with the old handle.
    if (!OpenPort()) continue;
    opened = true;
    isp_.BootMode(handle_);
    if (isp_.AutoBaud(handle_) == 1 && isp_.SpecifyOscilator(handle_, options_.osc) == 1) {
      clock_.Pause(kAfterConnectMs);
      return kExitOk;
    }
  }
  if (!opened) return CannotOpen();
  return Fail(kExitConnect,
              "Connect Fail: the boot loader on " + port_ +
                  " does not answer. Check that:\n"
                  "  1. the port is the one the programming cable is connected to;\n"
                  "  2. the board is supplied with 9 to 12 V DC;\n"
                  "  3. pins EA and P2.7 are at logic 1;\n"
                  "  4. no other RS232 or RS422/485 cable is left connected to the board.");
}

int Board::Erase(const std::vector<int>& blocks, bool wholeChip) {
  if (wholeChip) {
    reporter_.Begin(number_, "erase", 1, "chip", clock_.Now());
    if (isp_.FullChipErase(handle_) != 1) {
      reporter_.End(number_, false, clock_.Now());
      return Fail(kExitCommand, "full chip erase failed: " + Cause());
    }
    reporter_.Advance(number_, 1, clock_.Now());
    reporter_.End(number_, true, clock_.Now());
    reporter_.Result(number_, "erase: Full Chip Erase OK");
    return kExitOk;
  }
  reporter_.Begin(number_, "erase", blocks.size(), "blocks", clock_.Now());
  std::uint64_t done = 0;
  for (int b : blocks) {
    if (isp_.EraseBlock(handle_, b) != 1) {
      reporter_.End(number_, false, clock_.Now());
      return Fail(kExitCommand, "erase of " + BlockName(b) + " failed: " + Cause());
    }
    reporter_.Advance(number_, ++done, clock_.Now());
  }
  reporter_.End(number_, true, clock_.Now());
  reporter_.Result(number_, "erase: blocks " + Join(blocks) + " erased");
  return kExitOk;
}

int Board::Blank(const std::vector<int>& blocks) {
  reporter_.Begin(number_, "blank", blocks.size(), "blocks", clock_.Now());
  std::uint64_t done = 0;
  for (int b : blocks) {
    if (isp_.BlankCheck(handle_, b) != 1) {
      reporter_.End(number_, false, clock_.Now());
      const IspResult& result = isp_.LastResult();
      if (result.outcome == IspOutcome::kNotBlank) {
        return Fail(kExitMismatch, "Block" + std::to_string(b) + " not Blank (first byte other " +
                                       "than FF at " + Hex4(result.firstNotBlank) + ")");
      }
      return Fail(kExitCommand, "blank check of " + BlockName(b) + " failed: " + Cause());
    }
    reporter_.Advance(number_, ++done, clock_.Now());
  }
  reporter_.End(number_, true, clock_.Now());
  reporter_.Result(number_, "blank: Block Blank OK (blocks " + Join(blocks) + ")");
  return kExitOk;
}

int Board::Program(const Firmware& file) {
  if (options_.eraseFirst && !file.blocks.empty()) {
    reporter_.Note(number_, "erasing the blocks " + file.path + " touches: " + Join(file.blocks));
    if (const int code = Erase(file.blocks, false); code != kExitOk) return code;
  }
  reporter_.Begin(number_, "program", file.dataBytes, "bytes", clock_.Now());
  std::uint64_t done = 0;
  std::size_t skipped = 0;
  for (const HexRecord& rec : file.walk.records) {
    if (rec.type == kRecordData) done += rec.length;
    // Programming FF changes no flash cell, erased or not.
    if (OnlyErasedBytes(rec)) {
      ++skipped;
      continue;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(rec.text.data());
    if (isp_.ProgramData(handle_, text, static_cast<int>(rec.text.size())) != 1) {
      reporter_.End(number_, false, clock_.Now());
      return Fail(kExitCommand, "program: the record on line " + std::to_string(rec.where.line) +
                                    " of " + file.path + " (" + std::to_string(rec.length) +
                                    " bytes at " + Hex4(rec.address) + ") failed: " + Cause());
    }
    reporter_.Advance(number_, done, clock_.Now());
  }
  reporter_.Advance(number_, done, clock_.Now());
  reporter_.End(number_, true, clock_.Now());
  std::string text =
      "program: Program Flash OK (" + std::to_string(file.dataBytes) + " bytes from " + file.path;
  if (skipped != 0) {
    text += "; " + std::to_string(skipped) + (skipped == 1 ? " record" : " records") +
            " of only FF not sent";
  }
  reporter_.Result(number_, text + ")");
  if (options_.verifyAfter) {
    if (const int code = Verify(file, "verify"); code != kExitOk) return code;
  }
  if (options_.runAfter) return RunTarget();
  return kExitOk;
}

int Board::DumpWindow(FlashImage& image, std::uint32_t start, const char* operation) {
  std::vector<unsigned char> reply(kReplyBuffer);
  const auto first = static_cast<unsigned short>(start);
  const auto last = static_cast<unsigned short>(start + kWindowBytes - 1);
  std::uint32_t length = 0;
  const int shown = isp_.DisplayData(handle_, reply.data(), first, last, kReplyBuffer, &length);
  if (shown != 1 ||
      TarvispIsp::GetData(reply.data(), image.data() + start, first, last, length) != 1) {
    return Fail(kExitCommand,
                std::string(operation) + ": reading " + Hex4(first) + "-" + Hex4(last) +
                    " failed: " + (shown != 1 ? Cause() : "the flash dump came back incomplete"));
  }
  return kExitOk;
}

int Board::ReadFlash(FlashImage& image, const char* operation, int* windowsWithData) {
  *windowsWithData = 0;
  reporter_.Begin(number_, operation, kFlashSize, "bytes", clock_.Now());
  for (std::uint32_t start = 0; start < kFlashSize; start += kWindowBytes) {
    const auto first = static_cast<unsigned short>(start);
    const auto last = static_cast<unsigned short>(start + kWindowBytes - 1);
    // A blank window costs one short record instead of a 2.5 KB dump.
    if (isp_.BlankCheckRange(handle_, first, last) == 1) {
      std::fill_n(image.begin() + start, kWindowBytes, chip::kErasedByte);
    } else if (isp_.LastResult().outcome != IspOutcome::kNotBlank) {
      reporter_.End(number_, false, clock_.Now());
      return Fail(kExitCommand, std::string(operation) + ": blank check of " + Hex4(first) + "-" +
                                    Hex4(last) + " failed: " + Cause());
    } else {
      ++*windowsWithData;
      if (const int code = DumpWindow(image, start, operation); code != kExitOk) {
        reporter_.End(number_, false, clock_.Now());
        return code;
      }
    }
    reporter_.Advance(number_, start + kWindowBytes, clock_.Now());
  }
  reporter_.End(number_, true, clock_.Now());
  return kExitOk;
}

int Board::Verify(const Firmware& file, const char* operation) {
  // Windows where the file holds a byte other than FF are dumped and compared; every other
  // address must read FF, which the chip's blank check compares for a whole run of windows.
  const std::uint32_t windows = kFlashSize / kWindowBytes;
  std::vector<bool> holdsData(windows);
  int dumped = 0;
  for (std::uint32_t w = 0; w < windows; ++w) {
    holdsData[w] = !AllErased(file.image.data() + w * kWindowBytes, kWindowBytes);
    dumped += holdsData[w] ? 1 : 0;
  }
  auto mismatch = [&](std::uint32_t at, std::uint8_t chipValue) {
    return Fail(kExitMismatch, std::string(operation) + ": Verify Flash Error at " + Hex4(at) +
                                   ": chip " + Hex2(chipValue) + ", file " + Hex2(file.image[at]) +
                                   " (" + file.path + ")");
  };

  FlashImage chipImage;
  chipImage.fill(chip::kErasedByte);
  reporter_.Begin(number_, operation, kFlashSize, "bytes", clock_.Now());
  for (std::uint32_t w = 0; w < windows;) {
    const std::uint32_t start = w * kWindowBytes;
    if (holdsData[w]) {
      if (const int code = DumpWindow(chipImage, start, operation); code != kExitOk) {
        reporter_.End(number_, false, clock_.Now());
        return code;
      }
      for (std::uint32_t a = start; a < start + kWindowBytes; ++a) {
        if (chipImage[a] != file.image[a]) {
          reporter_.End(number_, false, clock_.Now());
          return mismatch(a, chipImage[a]);
        }
      }
      ++w;
    } else {
      std::uint32_t end = w;
      while (end < windows && !holdsData[end]) ++end;
      const auto first = static_cast<unsigned short>(start);
      const auto last = static_cast<unsigned short>(end * kWindowBytes - 1);
      if (isp_.BlankCheckRange(handle_, first, last) != 1) {
        const IspResult result = isp_.LastResult();
        if (result.outcome != IspOutcome::kNotBlank || result.firstNotBlank < first ||
            result.firstNotBlank > last) {
          reporter_.End(number_, false, clock_.Now());
          return Fail(kExitCommand, std::string(operation) + ": blank check of " + Hex4(first) +
                                        "-" + Hex4(last) + " failed: " + Cause());
        }
        // The chip named the first address that is not FF; its window tells the value. The
        // whole window is compared, so that only a difference actually read is reported.
        const std::uint32_t windowStart = result.firstNotBlank / kWindowBytes * kWindowBytes;
        if (const int code = DumpWindow(chipImage, windowStart, operation); code != kExitOk) {
          reporter_.End(number_, false, clock_.Now());
          return code;
        }
        reporter_.End(number_, false, clock_.Now());
        for (std::uint32_t a = windowStart; a < windowStart + kWindowBytes; ++a) {
          if (chipImage[a] != file.image[a]) return mismatch(a, chipImage[a]);
        }
        return Fail(kExitCommand, std::string(operation) + ": the chip's blank check names " +
                                      Hex4(result.firstNotBlank) +
                                      ", but its flash dump there matches the file");
      }
      w = end;
    }
    reporter_.Advance(number_, w * kWindowBytes, clock_.Now());
  }
  reporter_.End(number_, true, clock_.Now());
  reporter_.Result(number_, std::string(operation) + ": Verify Flash OK. (64 KB match " +
                                file.path + ": " + std::to_string(dumped) +
                                " KB read back, the rest blank-checked)");
  return kExitOk;
}

int Board::Read(const std::string& path) {
  FlashImage image;
  int withData = 0;
  if (const int code = ReadFlash(image, "read", &withData); code != kExitOk) return code;
  const std::filesystem::path p(path);
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool binary = ext == ".bin";
  const std::string text = binary ? std::string() : WriteHex(image);
  const OutputTarget target = ResolveOutput(path);
  const std::string written = target.direct ? target.file : target.file + ".part";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    if (binary) {
      out.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
    } else {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    out.close();
    if (!out) {
      std::error_code ignored;
      if (!target.direct) std::filesystem::remove(written, ignored);
      return Fail(kExitUsage, "read: cannot write " + path);
    }
  }
  std::error_code error;
  if (!target.direct) std::filesystem::rename(written, target.file, error);
  if (error) {
    std::filesystem::remove(written, error);
    return Fail(kExitUsage, "read: cannot write " + path);
  }
  reporter_.Result(number_, std::string("read: Read Flash OK (64 KB written to ") + path +
                                (binary ? ", binary; " : ", Intel HEX; ") +
                                std::to_string(withData) + " of 64 windows hold data)");
  return kExitOk;
}

int Board::Vector() {
  unsigned char vector[2] = {'?', '?'};
  unsigned char status[2] = {'?', '?'};
  if (isp_.ReadBootVector(handle_, vector) != 1) {
    return Fail(kExitCommand, "vector: reading the boot vector failed: " + Cause());
  }
  if (isp_.ReadStatusByte(handle_, status) != 1) {
    return Fail(kExitCommand, "vector: reading the status byte failed: " + Cause());
  }
  reporter_.Result(number_, "boot vector " + Shown(vector) + ", status byte " + Shown(status));
  return kExitOk;
}

int Board::Status00() {
  if (isp_.EraseBootVector(handle_) != 1) {
    return Fail(kExitCommand, "status00: erasing boot vector and status byte failed: " + Cause());
  }
  if (isp_.ProgramVector(handle_) != 1) {
    return Fail(kExitCommand, "status00: programming the boot vector failed: " + Cause());
  }
  if (isp_.ProgramStatus(handle_, 0x00) != 1) {
    return Fail(kExitCommand, "status00: programming the status byte failed: " + Cause());
  }
  reporter_.Result(number_, "status00: Write Status Byte to 00H OK");
  return kExitOk;
}

int Board::SecurityRead() {
  unsigned char bits = 0;
  if (isp_.ReadSecurityBits(handle_, &bits) != 1) {
    return Fail(kExitCommand, "security: reading the security bits failed: " + Cause());
  }
  std::string text = "security bits:";
  for (const chip::SecurityBit& bit : chip::kSecurityBits) {
    text += " " + std::to_string(bit.number) + ((bits & bit.mask) != 0 ? " set" : " clear");
    if (bit.number < 3) text += ",";
  }
  reporter_.Result(number_, text);
  return kExitOk;
}

int Board::SecurityWrite(const std::vector<int>& bits) {
  for (int bit : bits) {
    const int ok = bit == 1   ? isp_.LockBit1(handle_)
                   : bit == 2 ? isp_.LockBit2(handle_)
                              : isp_.LockBit3(handle_);
    if (ok != 1) {
      return Fail(kExitCommand, "security: programming security bit " + std::to_string(bit) +
                                    " failed: " + Cause());
    }
  }
  reporter_.Result(number_, "security: Write Security bit OK (bits " + Join(bits) + ")");
  return kExitOk;
}

int Board::RunTarget() {
  // Run does not connect: it resets the target through the port that is open, opening it first
  // when this run has not.
  if (handle_ == INVALID_HANDLE_VALUE && !OpenPort()) return CannotOpen();
  isp_.RunMode(handle_);
  reporter_.Result(number_, "run: target reset into its program");
  return kExitOk;
}

}  // namespace tarvisp::cli
