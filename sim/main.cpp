// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-sim: a simulated Tarvisp chip with its boot loader, served on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "firmware/hex.h"
#include "firmware/hex_file.h"
#include "sim/chip.h"
#include "sim/chip_state.h"
#include "sim/options.h"
#include "sim/pty_server.h"
#include "sim/s51_program.h"
#ifdef TARVISP_RFC2217_SERVER
#include "sim/rfc2217_server.h"
#endif

namespace {

using tarvisp::sim::Chip;
using tarvisp::sim::ChipSettings;

// Fails with a message naming the file and the place in it.
bool LoadFlash(const std::string& path, Chip& chip, std::string* error) {
  std::vector<std::uint8_t> text;
  // ReadHexFile reports through `error` itself; for a parse failure the message is put together
  // below.
  if (!tarvisp::ReadHexFile(path, text, *error)) return false;
  tarvisp::FlashImage image;
  const tarvisp::HexLoadResult result = tarvisp::LoadHex(text, image);
  if (!result.ok()) {
    *error = path + ": " + tarvisp::DescribeHex(result);
    return false;
  }
  // Reached only when the whole file has parsed, so a bad file leaves the chip's flash untouched.
  chip.LoadFlash(image);
  return true;
}

// Builds the whole text in memory before opening the file, so the output is written in one go.
// Each line of 16 bytes that is not entirely erased becomes one record; a fully erased chip gives
// a file with just the end record.
bool WriteDump(const std::string& path, const Chip& chip, std::string* error) {
  const auto flash = chip.Flash();
  std::string hex;
  // Has to divide the flash size, since subspan below asks for a full line each time.
  constexpr std::size_t kLine = 16;
  // WriteHex of no data yields the end record alone; its length tells how much to cut from each
  // line's output below.
  const std::string endRecord = tarvisp::WriteHex({});
  for (std::size_t at = 0; at < flash.size(); at += kLine) {
    const auto line = flash.subspan(at, kLine);
    if (std::all_of(line.begin(), line.end(),
                    [](std::uint8_t b) { return b == tarvisp::chip::kErasedByte; })) {
      continue;
    }
    // One data record and the end record: keep the data record.
    const std::string record = tarvisp::WriteHex(line, static_cast<std::uint16_t>(at), kLine);
    // Cuts by length, which relies on WriteHex closing with the same end record each time. Line
    // ends aside, 16 data bytes make 43 characters and the end record 11, so the first 43 are
    // kept.
    hex += record.substr(0, record.size() - endRecord.size());
  }
  hex += endRecord;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << hex;
  // The flush pushes buffered text out so that a full disk shows here; a failed open leaves the
  // stream in a failed state and ends up here as well.
  if (!file.flush()) {
    *error = path + ": cannot write";
    return false;
  }
  return true;
}

// The program on s51, saying on standard error why, when it cannot run: once for each reason,
// and what Run then does.
class SaysWhyNoProgram final : public tarvisp::sim::ProgramRunner {
 public:
  bool Start(std::span<const std::uint8_t> flash, std::uint32_t crystalHz, tarvisp::Micros at,
             std::string* error) override {
    if (s51_.Start(flash, crystalHz, at, error)) return true;
    if (said_.insert(*error).second) {
      std::cerr << "tarvisp-sim: the program cannot run: " << *error
                << "; after Run the chip stays silent until it is reset into its boot loader"
                << std::endl;
    }
    return false;
  }
  void Stop() override { s51_.Stop(); }
  bool Running() const override { return s51_.Running(); }
  void Receive(std::uint8_t byte, tarvisp::Micros at) override { s51_.Receive(byte, at); }
  std::vector<tarvisp::sim::ProgramOutput> Advance(tarvisp::Micros t) override {
    return s51_.Advance(t);
  }
  std::optional<tarvisp::Micros> NextOutput() const override { return s51_.NextOutput(); }
  unsigned Baud() const override { return s51_.Baud(); }
  tarvisp::Micros PollInterval() const override { return s51_.PollInterval(); }

 private:
  tarvisp::sim::S51Program s51_;
  std::set<std::string> said_;
};

// At namespace scope because a signal handler is passed no context. OnStop writes to the second
// end, and Serve is given the first to learn that it should stop.
int stopPipe[2] = {-1, -1};

// Does nothing but write, which is async-signal-safe; printing or touching the chip here would not
// be. If the pipe is full the byte is lost without harm, because the pipe is then readable
// already.
void OnStop(int) {
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  tarvisp::sim::SimOptions options;
  try {
    options = tarvisp::sim::ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const tarvisp::sim::SimUsageError& e) {
    std::cerr << "tarvisp-sim: " << e.message << "\nTry 'tarvisp-sim --help'.\n";
    return 2;
  }
  if (options.help) {
    std::cout << tarvisp::sim::kSimUsage;
    return 0;
  }

  const ChipSettings& settings = options.settings;
  Chip chip(settings);
  chip.SetProgramRunner(std::make_unique<SaysWhyNoProgram>());
  std::string error;
  if (options.hexFile && !LoadFlash(*options.hexFile, chip, &error)) {
    std::cerr << "tarvisp-sim: " << error << "\n";
    return 2;
  }
  chip.SetSecurityBits(options.security);
  if (options.status) chip.SetStatusByte(*options.status);
  if (options.vector) chip.SetBootVector(*options.vector);
  std::unique_ptr<tarvisp::sim::KeptChip> kept;
  if (options.stateFile) {
    // The folder of a file named here is the user's to make: a mistyped one is said, not made.
    const std::filesystem::path folder = std::filesystem::path(*options.stateFile).parent_path();
    if (std::error_code ec; !folder.empty() && !std::filesystem::is_directory(folder, ec)) {
      std::cerr << "tarvisp-sim: --state " << *options.stateFile << ": the folder "
                << folder.string() << " does not exist\n";
      return 2;
    }
    std::vector<std::string> warnings;
    kept = tarvisp::sim::KeptChip::Open(*options.stateFile, error, warnings);
    for (const std::string& warning : warnings) std::cerr << "tarvisp-sim: warning: " << warning << "\n";
    if (!kept) {
      std::cerr << "tarvisp-sim: " << error << "\n";
      return 2;
    }
    kept->Loaded().ApplyTo(chip);
  }
  // The state file follows the chip; the last word comes as the chip stops.
  const auto keep = [&](bool now) {
    std::vector<std::string> warnings;
    if (kept) kept->Keep(chip, warnings, now);
    for (const std::string& warning : warnings) std::cerr << "tarvisp-sim: warning: " << warning << "\n";
  };
  chip.SetFaults(options.faults);
  if (options.rfc2217Port) {
    // A client whose reset pulse is too short finds the chip as it was: as the board comes up
    // with the status byte just set, which a reset released with RTS low decides.
    chip.Settings().resetMinUs = 0;
    chip.Attach(0);
    chip.Detach(0);
    chip.Settings().resetMinUs = settings.resetMinUs;
  }

  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("tarvisp-sim: pipe");
    return 1;
  }
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGHUP, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto pty = tarvisp::sim::PtyServer::Open(&error);
  if (!pty) {
    std::cerr << "tarvisp-sim: " << error << "\n";
    return 1;
  }
  tarvisp::sim::HostEnd* network = nullptr;
#ifdef TARVISP_RFC2217_SERVER
  std::unique_ptr<tarvisp::sim::Rfc2217Server> rfc2217;
  if (options.rfc2217Port) {
    rfc2217 = tarvisp::sim::Rfc2217Server::Open(*options.rfc2217Port,
                                                tarvisp::RealClock::Instance(), &error);
    if (!rfc2217) {
      std::cerr << "tarvisp-sim: " << error << "\n";
      return 1;
    }
    network = rfc2217.get();
  }
#endif
  // Scripts read the pty's path from the first line, the port's URL from the second.
  std::cout << pty->path() << std::endl;
#ifdef TARVISP_RFC2217_SERVER
  if (rfc2217) std::cout << rfc2217->Url() << std::endl;
#endif

  if (kept) pty->SetEachTurn([&] { keep(false); });
  const bool served =
      pty->Serve(chip, tarvisp::RealClock::Instance(), stopPipe[0], &error, network);
  if (!served) std::cerr << "tarvisp-sim: " << error << "\n";
  keep(true);

  if (options.dumpFile) {
    if (!WriteDump(*options.dumpFile, chip, &error)) {
      std::cerr << "tarvisp-sim: " << error << "\n";
      return 1;
    }
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, "security=%02X status=%02X vector=%02X", chip.SecurityBits(),
                  chip.StatusByte(), chip.BootVector());
    std::cout << bytes << std::endl;
  }
  return served ? 0 : 1;
}
