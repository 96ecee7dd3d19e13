// SPDX-License-Identifier: GPL-3.0-or-later
// The user's program in the simulated chip's flash.
//
// When the chip leaves reset into the user program (status byte 00, RESET released with RTS low)
// it starts its ProgramRunner with the flash and the crystal the last connect's oscillator record
// gave; a reset ends the program (Stop), as does the chip's end, while a host end that leaves
// leaves it running, as on a board. Meanwhile the chip relays the program's UART and
// the host's line: characters pass when the two rates are within 3 % of each other, as between
// two real UARTs, and are garbled beyond that (UartResample).
//
// A test (or a front end) installs a runner into a chip before the program starts:
//
//   auto chip = std::make_shared<Chip>();
//   chip->SetProgramRunner(std::make_unique<ScriptedProgram>("Hello\r\n", 9600));
//   // or: chip->SetProgramRunner(DefaultProgramRunner());  s51, which says so when it is missing
//   chip->SetStatusByte(0x00);
//   SimLine line(chip, clock);            // DTR and RTS high: in reset
//   line.SetRts(false);
//   line.SetDtr(false);                   // the program starts; its greeting comes at 9600 baud
//
// The chips behind "sim" (sim/ports.h: tarvisp-cli's --port sim, the window's --simulator) and
// tarvisp-sim's chip get DefaultProgramRunner() when they are made; without a runner, leaving
// reset into the user program leaves the chip silent.
//
// Time: a runner works on the chip's time line, wherever that comes from. ScriptedProgram knows
// when it will send (NextOutput), so a VirtualClock test finishes at once. S51Program runs the
// program in real time beside the chip and cannot foresee its output: while it runs, the chip's
// NextEvent() comes every PollInterval(), so a host end that waits for NextEvent
// (SimLine::WaitFor, tarvisp-sim's loop) collects the output as it waits, and SimLine keeps a
// VirtualClock from running ahead of real time meanwhile, so a monitor waiting on the virtual
// clock does not give up before s51 has printed.
//
// Not thread-safe: the chip's driver calls everything from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/clock.h"

namespace tarvisp::sim {

// Characters the program's UART sent back to back, from `start` on the chip's time line, at
// `baud` (what its timer setup gives on the crystal; 0 when it cannot tell).
struct ProgramOutput {
  Micros start = 0;
  unsigned baud = 0;
  std::string bytes;
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;

  // The chip left reset into the program at `at`. false and `*error` when the program cannot
  // run (the chip then stays silent). Starting a running program restarts it.
  virtual bool Start(std::span<const std::uint8_t> flash, std::uint32_t crystalHz, Micros at,
                     std::string* error) = 0;
  // Ends the program at once; nothing of it remains running (s51's process is reaped).
  virtual void Stop() = 0;
  virtual bool Running() const = 0;

  // A character has fully arrived at the program's UART at `at` (already as that UART read it).
  virtual void Receive(std::uint8_t byte, Micros at) = 0;
  // Runs the program up to `t` and returns what it sent since the last call, oldest first.
  virtual std::vector<ProgramOutput> Advance(Micros t) = 0;
  // When the program will next send, if the runner knows (ScriptedProgram); nothing otherwise.
  virtual std::optional<Micros> NextOutput() const = 0;
  // The rate the program's UART receives at now; 0 when the runner cannot tell (what the host
  // sends then passes unchanged).
  virtual unsigned Baud() const = 0;

  // 0: NextOutput tells when the program sends. Otherwise the chip advances the running
  // program at least this often on its time line, and its host end paces a virtual clock with
  // real time.
  virtual Micros PollInterval() const { return 0; }
};

// A program without a simulator: sends `greeting` at `baud` as soon as it starts (the first
// character leaves `startDelay` after leaving reset) and echoes every character it receives.
// It ignores the flash and the crystal.
class ScriptedProgram final : public ProgramRunner {
 public:
  explicit ScriptedProgram(std::string greeting = "Hello from Tarvisp\r\n", unsigned baud = 9600,
                           Micros startDelay = 1000);

  bool Start(std::span<const std::uint8_t> flash, std::uint32_t crystalHz, Micros at,
             std::string* error) override;
  void Stop() override;
  bool Running() const override { return running_; }
  void Receive(std::uint8_t byte, Micros at) override;
  std::vector<ProgramOutput> Advance(Micros t) override;
  std::optional<Micros> NextOutput() const override;
  unsigned Baud() const override { return baud_; }

  // How many times it was started and stopped (a test's view of the chip's calls).
  int Starts() const { return starts_; }
  int Stops() const { return stops_; }
  std::uint32_t CrystalHz() const { return crystalHz_; }

 private:
  std::string greeting_;
  unsigned baud_;
  Micros startDelay_;
  bool running_ = false;
  std::vector<ProgramOutput> pending_;  // scheduled, not yet handed to the chip
  int starts_ = 0;
  int stops_ = 0;
  std::uint32_t crystalHz_ = 0;
};

// What a UART carries of a program's output that a runner collects in bursts: the bytes leave no
// faster than the rate, those that must wait are held, up to four seconds of them, and
// what comes beyond that is dropped and counted. So a runner that runs ahead of its line costs
// bounded memory.
class UartPacer {
 public:
  // The most held at `baud` (at least kMinHeld).
  static std::size_t Capacity(unsigned baud);
  static constexpr std::size_t kMinHeld = 256;
  // The rate assumed where the runner cannot tell the program's.
  static constexpr unsigned kUnknownBaud = 115'200;

  // Forgets everything held; the line is idle from `at`.
  void Reset(Micros at);
  // Bytes the program sent, to leave at `baud`.
  void Add(std::string_view bytes, unsigned baud);
  // What has left by `t` at `baud`, oldest first.
  std::string Take(Micros t, unsigned baud);
  std::size_t Held() const { return held_.size(); }
  std::uint64_t Dropped() const { return dropped_; }

 private:
  std::string held_;
  Micros at_ = 0;      // when the line was last looked at
  double credit_ = 0;  // characters the line could have carried since, not yet taken
  std::uint64_t dropped_ = 0;
};

// The crystal the program runs on when no connect gave one: the demo firmware's 11.0592 MHz.
inline constexpr std::uint32_t kDefaultCrystalHz = 11'059'200;

// The program on ucsim's 8051 simulator, s51 (Debian's sdcc-ucsim), in a child process: an
// S51Program (sim/s51_program.h). Whether s51 is found: $TARVISP_S51 (a path to it) or PATH.
bool S51Available();
// An S51Program when s51 is found, otherwise nullptr.
std::unique_ptr<ProgramRunner> DefaultProgramRunner();

// What a UART reading at `rxBaud` makes of `sent`, sent back to back at `txBaud`, as two real
// UARTs: unchanged within 3 % of each other; beyond that, each character is sampled at the
// receiver's rate (wrong bytes) and those whose stop bit reads 0 are lost (framing errors).
std::string UartResample(std::string_view sent, unsigned txBaud, unsigned rxBaud);
// Whether two rates are close enough for characters to pass unchanged.
bool BaudsMatch(unsigned a, unsigned b);

}  // namespace tarvisp::sim
