// SPDX-License-Identifier: GPL-3.0-or-later
// The user's program on ucsim's 8051 simulator, s51 (Debian's sdcc-ucsim), in a child process.
//
//   S51Program program;                       // s51 from $TARVISP_S51 or PATH
//   program.Start(flash, 11'059'200, now, &error);
//   program.Receive('a', now);                // to the program's UART
//   for (const ProgramOutput& out : program.Advance(later)) ...  // what it sent meanwhile
//   program.Stop();                           // s51 is killed and reaped
//
// s51 would run the program as fast as it can, a whole core's worth even while the program only
// waits for input. So it runs in bursts paced to the chip's time line: as the chip advances the
// program (every PollInterval()), s51 is told to step as many instructions as cover the time
// that passed (its answer says how many clock ticks they took), and between bursts it waits,
// costing nothing. The registers the UART's rate comes from are read when the program has
// talked; everything the program sent is taken from s51 at once and handed on no faster than
// that rate (UartPacer), so s51 buffers nothing, and what its line could not carry is dropped
// and counted. The child inherits no descriptor but its five (console, answers, the UART's two
// ends, /dev/null for its errors), has its own process group (a terminal's Ctrl-C reaches the
// host, which ends it) and, on Linux, dies with the process that started it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/program_runner.h"

namespace tarvisp::sim {

// The path of s51: $TARVISP_S51 when set, else the first s51 on PATH; empty when none is found.
std::string FindS51();

// The rate an 8051's UART runs at on a `crystalHz` crystal with these special function registers
// (SCON, PCON, TMOD, TCON, TH1, T2CON, RCAP2H:RCAP2L); `transmit` chooses timer 2's TCLK over its
// RCLK. 0 when the setup gives no rate this model can tell (timer 1 counting pins or in a mode
// without auto-reload, or stopped).
struct UartSetup {
  std::uint8_t scon = 0;
  std::uint8_t pcon = 0;
  std::uint8_t tmod = 0;
  std::uint8_t tcon = 0;
  std::uint8_t th1 = 0;
  std::uint8_t t2con = 0;
  std::uint16_t rcap2 = 0;
};
unsigned UartBaud(const UartSetup& sfr, std::uint32_t crystalHz, bool transmit);

class S51Program final : public ProgramRunner {
 public:
  explicit S51Program(std::string s51 = FindS51());
  ~S51Program() override;
  S51Program(const S51Program&) = delete;
  S51Program& operator=(const S51Program&) = delete;

  bool Start(std::span<const std::uint8_t> flash, std::uint32_t crystalHz, Micros at,
             std::string* error) override;
  void Stop() override;
  bool Running() const override { return pid_ > 0 || blank_; }
  void Receive(std::uint8_t byte, Micros at) override;
  std::vector<ProgramOutput> Advance(Micros t) override;
  std::optional<Micros> NextOutput() const override { return std::nullopt; }
  unsigned Baud() const override { return rxBaud_; }
  Micros PollInterval() const override { return blank_ ? 0 : kPollUs; }

  // The running s51's process id; -1 when none runs (also while an erased flash "runs": its
  // FF bytes, MOV R7,A, never touch the UART, so no s51 is started for them).
  pid_t Pid() const { return pid_; }
  // Characters the program sent that its line could not carry, since this object was made.
  std::uint64_t Dropped() const { return pacer_.Dropped(); }

  static constexpr Micros kPollUs = 10'000;

 private:
  // Waits until s51 has loaded the program and answers; false when it does not come up.
  bool WaitReady();
  // Takes what the console printed: the registers' dump, the ticks a burst took, the prompts
  // that end each answer. False when s51 is gone.
  bool ReadAnswers();
  void Understand(std::string_view line);
  // Asks for the registers and the next burst, for the time the program is behind at `t`.
  bool StepOn(Micros t);
  // Hands s51 what its UART received, as far as the pipe takes it.
  bool PassInput(Micros t);
  // What its UART sent so far.
  std::string ReadSent();

  std::string s51_;
  pid_t pid_ = -1;
  int console_ = -1;    // s51's standard input: its command console
  int answers_ = -1;    // its standard output: the console's answers
  int serialIn_ = -1;   // what its UART receives
  int serialOut_ = -1;  // what its UART sends
  std::uint32_t crystalHz_ = 0;
  bool blank_ = false;  // the flash is erased: the program runs without s51
  unsigned txBaud_ = 0;
  unsigned rxBaud_ = 0;
  std::array<std::uint8_t, 256> sfr_{};  // the registers as s51 last printed them
  // The pace: the chip's time last seen, and how far the program is behind it (negative when a
  // burst went further than asked).
  Micros seenAt_ = 0;
  double behindUs_ = 0;
  int prompts_ = 0;           // answers of the last request still to come
  long asked_ = 0;            // instructions the burst under way was asked for
  bool stepped_ = false;      // its answer told its ticks
  double ticksPerStep_ = 24;  // clock ticks an instruction took in the last burst
  bool dumped_ = false;       // a register dump came since the last Advance
  std::string unrated_;       // sent before the registers were first read
  UartPacer pacer_;
  bool lookingOften_ = false;  // s51's UART looks for input at every cycle
  Micros inputDueUntil_ = 0;   // when what was handed over has reached the program
  Micros typingUntil_ = 0;     // bursts stay short till then
  bool ratesKnown_ = false;    // the registers were read since the program started
  bool lively_ = false;        // it sent or was sent something since they were asked for
  Micros ratesAskedAt_ = 0;
  std::string input_;     // received, not yet handed to s51
  std::string answered_;  // the console's output not yet understood
};

}  // namespace tarvisp::sim
