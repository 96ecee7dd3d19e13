// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/s51_program.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

#include "device/line.h"
#include "firmware/hex.h"

namespace tarvisp::sim {

namespace {

// s51 comes up within this long, or it is taken to be broken.
constexpr int kAnswerMs = 10'000;

// Every command s51 takes keeps a little of its memory for good (its answers' text, about half
// a kilobyte a register dump, a sixth of that a step), so it gets few: a burst covers a tenth of
// a second while the user types, else half a second; the registers are asked for when the
// program has sent or been sent something since, at most once a second. An idle s51 looks at
// its console every tenth of a second, which bounds the pace from below anyway. The program
// falls at most a second behind the chip (a busy machine): beyond, its time slips.
constexpr double kTypingBurstUs = 100'000;
constexpr double kBurstUs = 500'000;
constexpr Micros kTypingUs = 1'000'000;  // how long after a character bursts stay short
constexpr Micros kRatesEveryUs = 1'000'000;
constexpr double kMostBehindUs = 1'000'000;
// What waits for s51's UART beyond this is dropped: a program that takes nothing overruns it.
constexpr std::size_t kMostInput = 4096;
// s51's UART looks for input at every cycle only while some may come (uart0_check_often): at
// every cycle it costs s51 two thirds of its speed, and otherwise it looks a few times a second
// and takes what a burst brings faster than the program reads it. It keeps looking this long
// after the last character handed over should have arrived, at the rate its registers give
// (the slowest usual rate when they tell none).
constexpr Micros kLookAfterInputUs = 100'000;
constexpr unsigned kSlowestBaud = 1200;

#ifndef _WIN32
bool Executable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// Writes all of `bytes` to a pipe whose reader may have died: no SIGPIPE for the host.
bool WriteAll(int fd, std::string_view bytes) {
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, kAnswerMs) <= 0) {
        ok = false;
        break;
      }
    } else {
      ok = false;
      break;
    }
  }
  // A SIGPIPE raised meanwhile is taken here, not delivered.
  const timespec zero{};
  while (::sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The flash as Intel HEX, lines that are all FF left out.
std::string FlashHex(std::span<const std::uint8_t> flash) {
  constexpr std::size_t kLine = 16;
  const std::string end = WriteHex({});
  std::string hex;
  for (std::size_t at = 0; at + kLine <= flash.size(); at += kLine) {
    const auto line = flash.subspan(at, kLine);
    if (std::all_of(line.begin(), line.end(), [](std::uint8_t b) { return b == 0xFF; })) continue;
    const std::string record = WriteHex(line, static_cast<std::uint16_t>(at), kLine);
    hex += record.substr(0, record.size() - end.size());
  }
  return hex + end;
}
#endif

}  // namespace

unsigned UartBaud(const UartSetup& sfr, std::uint32_t crystalHz, bool transmit) {
  const double fosc = crystalHz;
  const double doubled = (sfr.pcon & 0x80) != 0 ? 2 : 1;  // SMOD
  double baud = 0;
  switch (sfr.scon >> 6) {
    case 0:  // shift register
      baud = fosc / 12;
      break;
    case 2:
      baud = doubled * fosc / 64;
      break;
    default: {  // modes 1 and 3: timer 2 (TCLK, RCLK) or timer 1 overflows
      const bool timer2 = (sfr.t2con & (transmit ? 0x10 : 0x20)) != 0;
      if (timer2) {
        baud = fosc / (32.0 * (65536 - sfr.rcap2));
        break;
      }
      const unsigned timer1 = sfr.tmod >> 4;
      const bool counting = (timer1 & 0x4) != 0;    // C/T: counts a pin
      const bool running = (sfr.tcon & 0x40) != 0;  // TR1
      if (counting || !running || (timer1 & 0x3) != 2) return 0;
      baud = doubled * fosc / (384.0 * (256 - sfr.th1));
    }
  }
  return static_cast<unsigned>(baud + 0.5);
}

std::string FindS51() {
#ifdef _WIN32
  return {};
#else
  if (const char* given = std::getenv("TARVISP_S51"); given != nullptr && *given != '\0') {
    return Executable(given) ? given : std::string();
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/s51";
    if (Executable(candidate)) return candidate;
  }
  return {};
#endif
}

bool S51Available() {
  return !FindS51().empty();
}

std::unique_ptr<ProgramRunner> DefaultProgramRunner() {
  // Without s51 too: its Start then says why no program runs (ProgramError).
  return std::make_unique<S51Program>(FindS51());
}

S51Program::S51Program(std::string s51) : s51_(std::move(s51)) {}

S51Program::~S51Program() {
  Stop();
}

#ifdef _WIN32

bool S51Program::Start(std::span<const std::uint8_t>, std::uint32_t, Micros, std::string* error) {
  *error = "s51 runs the program only on POSIX systems";
  return false;
}
void S51Program::Stop() {}
void S51Program::Receive(std::uint8_t, Micros) {}
std::vector<ProgramOutput> S51Program::Advance(Micros) {
  return {};
}
bool S51Program::WaitReady() {
  return false;
}
bool S51Program::ReadAnswers() {
  return false;
}
void S51Program::Understand(std::string_view) {}
bool S51Program::StepOn(Micros) {
  return false;
}
bool S51Program::PassInput(Micros) {
  return false;
}
std::string S51Program::ReadSent() {
  return {};
}

#else

bool S51Program::Start(std::span<const std::uint8_t> flash, std::uint32_t crystalHz, Micros at,
                       std::string* error) {
  Stop();
  if (std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; })) {
    blank_ = true;
    return true;
  }
  if (s51_.empty()) {
    *error = "s51 is not installed (apt install sdcc-ucsim)";
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string hexPath =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvisp-program-XXXXXX.hex";
  const int hexFd = ::mkostemps(hexPath.data(), 4, O_CLOEXEC);
  if (hexFd < 0) {
    *error = "cannot write the program for s51: " + std::string(std::strerror(errno));
    return false;
  }
  const bool written = WriteAll(hexFd, FlashHex(flash));
  ::close(hexFd);
  // Pipes, not a socket, for the console: on a socket s51 speaks telnet.
  int commands[2] = {-1, -1}, answers[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* pair : {commands, answers, in, out}) {
      CloseFd(pair[0]);
      CloseFd(pair[1]);
    }
  };
  if (!written || ::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0 ||
      ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    *error = "cannot prepare s51: " + std::string(std::strerror(errno));
    closeAll();
    ::unlink(hexPath.c_str());
    return false;
  }
  // Everything the child needs is made before it exists: after fork it only calls what is safe
  // in a process that had threads.
  char xtal[32];
  std::snprintf(xtal, sizeof xtal, "%u", crystalHz);
  std::vector<std::string> args = {
      s51_, "-q", "-b", "-P", "-X", xtal, "-S", "in=/dev/fd/3,out=/dev/fd/4", hexPath};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  [[maybe_unused]] const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
#endif
    ::dup2(commands[0], 0);
    ::dup2(answers[1], 1);
    ::dup2(devNull, 2);
    ::dup2(in[0], 3);
    ::dup2(out[1], 4);
    // Whatever else is open (a library's sockets that are not close-on-exec, what the host
    // inherited) stays with the host: a client's connection must not live on in s51.
    if (::close_range(5, ~0U, 0) != 0) {
      for (int fd = 5; fd < 65536; ++fd) ::close(fd);
    }
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (devNull >= 0) ::close(devNull);
  if (pid < 0) {
    *error = "cannot start s51: " + std::string(std::strerror(errno));
    closeAll();
    ::unlink(hexPath.c_str());
    return false;
  }
  pid_ = pid;
  console_ = std::exchange(commands[1], -1);
  answers_ = std::exchange(answers[0], -1);
  serialIn_ = std::exchange(in[1], -1);
  serialOut_ = std::exchange(out[0], -1);
  closeAll();
  for (const int fd : {answers_, serialIn_, serialOut_}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  crystalHz_ = crystalHz;
  txBaud_ = rxBaud_ = 0;
  sfr_.fill(0);
  seenAt_ = at;
  behindUs_ = 0;
  prompts_ = 0;
  stepped_ = true;
  ticksPerStep_ = 24;
  dumped_ = false;
  unrated_.clear();
  pacer_.Reset(at);
  answered_.clear();

  // The console's prompt is a NUL (-P) once it is interactive. The program does not run until
  // the first burst.
  lookingOften_ = false;
  inputDueUntil_ = at;
  typingUntil_ = at + kTypingUs;  // the first words come quickly
  ratesKnown_ = false;
  lively_ = false;
  ratesAskedAt_ = at;
  const bool ready = WriteAll(console_,
                              "set console interactive on\n"
                              "set memory uart_0_cfg 1 0\n"
                              "ds 0x87 0xcb\n") &&
                     WaitReady();
  ::unlink(hexPath.c_str());  // s51 read it before it answered
  if (!ready) {
    Stop();
    *error = "s51 did not start the program (" + s51_ + ")";
    return false;
  }
  return true;
}

bool S51Program::WaitReady() {
  // The answer to the dump that ends the setup: its last line, then the prompt.
  constexpr std::string_view kLastLine = "\n0xc7 ";
  const Micros deadline = RealClock::Instance().Now() + Micros{kAnswerMs} * 1000;
  for (;;) {
    if (const auto at = answered_.find(kLastLine); at != std::string::npos) {
      if (const auto prompt = answered_.find('\0', at); prompt != std::string::npos) {
        answered_.clear();
        return true;
      }
    }
    const Micros left = deadline - RealClock::Instance().Now();
    if (left <= 0) return false;
    pollfd p{.fd = answers_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left / 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(answers_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    answered_.append(buf, static_cast<std::size_t>(n));
  }
}

void S51Program::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  blank_ = false;
  CloseFd(console_);
  CloseFd(answers_);
  CloseFd(serialIn_);
  CloseFd(serialOut_);
  input_.clear();
  answered_.clear();
  unrated_.clear();
  pacer_.Reset(seenAt_);
}

void S51Program::Receive(std::uint8_t byte, Micros at) {
  if (pid_ <= 0) return;
  typingUntil_ = std::max(typingUntil_, at + kTypingUs);
  if (input_.size() < kMostInput) input_.push_back(static_cast<char>(byte));
}

bool S51Program::PassInput(Micros t) {
  const Micros charTime = CharacterMicros(rxBaud_ != 0 ? rxBaud_ : kSlowestBaud);
  while (!input_.empty()) {
    const ssize_t n = ::write(serialIn_, input_.data(), input_.size());
    if (n > 0) {
      input_.erase(0, static_cast<std::size_t>(n));
      inputDueUntil_ = std::max(inputDueUntil_, t) + n * charTime;
      lively_ = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;  // full: the rest waits for the next burst
    }
  }
  return true;
}

void S51Program::Understand(std::string_view line) {
  // The end of a burst: "Stop at 0x0000b0: (109) stepped 476028 ticks".
  if (const auto at = line.find(" stepped "); at != std::string_view::npos) {
    const long ticks = std::strtol(std::string(line.substr(at + 9)).c_str(), nullptr, 10);
    if (ticks > 0 && crystalHz_ != 0) {
      behindUs_ -= static_cast<double>(ticks) * 1e6 / crystalHz_;
      if (asked_ > 0)
        ticksPerStep_ =
            std::clamp(static_cast<double>(ticks) / static_cast<double>(asked_), 12.0, 48.0);
      stepped_ = true;
    }
    return;
  }
  // A dump is lines "0xAA" and up to 8 bytes, from 87 to CB; the rate is taken at its last.
  std::istringstream words{std::string(line)};
  std::string address;
  if (!(words >> address) || address.size() != 4 || !address.starts_with("0x")) return;
  auto at = static_cast<unsigned>(std::strtoul(address.c_str() + 2, nullptr, 16));
  const unsigned first = at;
  std::string value;
  while (at < 256 && words >> value && value.size() == 2 &&
         value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    sfr_[at++] = static_cast<std::uint8_t>(std::strtoul(value.c_str(), nullptr, 16));
  }
  if (first != 0xC7) return;
  const UartSetup setup{.scon = sfr_[0x98],
                        .pcon = sfr_[0x87],
                        .tmod = sfr_[0x89],
                        .tcon = sfr_[0x88],
                        .th1 = sfr_[0x8D],
                        .t2con = sfr_[0xC8],
                        .rcap2 = static_cast<std::uint16_t>(sfr_[0xCB] << 8 | sfr_[0xCA])};
  txBaud_ = UartBaud(setup, crystalHz_, true);
  rxBaud_ = UartBaud(setup, crystalHz_, false);
  dumped_ = true;
}

bool S51Program::ReadAnswers() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(answers_, buf, sizeof buf);
    if (n > 0) {
      answered_.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0) {
      return false;  // s51 is gone
    } else {
      break;
    }
  }
  // Lines, and the prompts (NUL) that end each answer; a line not yet ended waits for the rest.
  std::size_t from = 0;
  for (std::size_t end;
       (end = answered_.find_first_of(std::string_view("\n\0", 2), from)) != std::string::npos;
       from = end + 1) {
    if (answered_[end] == '\n') {
      Understand(std::string_view(answered_).substr(from, end - from));
    } else if (prompts_ > 0 && --prompts_ == 0 && !stepped_) {
      // A burst that ended without telling its ticks (s51 stopped it): taken as asked.
      behindUs_ -= static_cast<double>(asked_) * ticksPerStep_ * 1e6 / crystalHz_;
      stepped_ = true;
    }
  }
  answered_.erase(0, from);
  return true;
}

bool S51Program::StepOn(Micros t) {
  if (prompts_ > 0 || crystalHz_ == 0) return true;
  const double least = !input_.empty() ? 0 : t < typingUntil_ ? kTypingBurstUs : kBurstUs;
  if (behindUs_ < least || behindUs_ <= 0) return true;
  std::string commands;
  const bool often = !input_.empty() || t < inputDueUntil_ + kLookAfterInputUs;
  if (often != lookingOften_) {
    lookingOften_ = often;
    commands += often ? "set memory uart_0_cfg 1 1\n" : "set memory uart_0_cfg 1 0\n";
    ++prompts_;
  }
  // s51 waits for these commands: it reads none of the input before it looks for it often.
  if (!PassInput(t)) return false;
  if (lively_ && (!ratesKnown_ || t - ratesAskedAt_ >= kRatesEveryUs)) {
    lively_ = false;
    ratesAskedAt_ = t;
    commands += "ds 0x87 0xcb\n";
    ++prompts_;
  }
  const double ticks = behindUs_ * crystalHz_ / 1e6;
  asked_ = std::max(1L, std::lround(ticks / ticksPerStep_));
  stepped_ = false;
  ++prompts_;
  commands += "step " + std::to_string(asked_) + "\n";
  return WriteAll(console_, commands);
}

std::string S51Program::ReadSent() {
  std::string sent;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(serialOut_, buf, sizeof buf);
    if (n > 0) {
      sent.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return sent;
    }
  }
}

std::vector<ProgramOutput> S51Program::Advance(Micros t) {
  if (pid_ <= 0) return {};
  // The chip's time that passed is the program's to run; a time line that jumps back (a new
  // host end brings its own) owes nothing for the jump.
  if (t > seenAt_) {
    behindUs_ = std::min(behindUs_ + static_cast<double>(t - seenAt_), kMostBehindUs);
  } else {
    ratesAskedAt_ = std::min(ratesAskedAt_, t);
    inputDueUntil_ = std::min(inputDueUntil_, t);
    typingUntil_ = std::min(typingUntil_, t + kTypingUs);
  }
  seenAt_ = t;
  const bool alive = ReadAnswers();
  // What was sent before the registers were first read waits for them; later it takes the rate
  // they last gave (a program that changes its rate is heard at the new one within a second).
  if (dumped_) {
    dumped_ = false;
    ratesKnown_ = true;
    pacer_.Add(unrated_, txBaud_);
    unrated_.clear();
  }
  if (std::string sent = ReadSent(); !sent.empty()) {
    lively_ = true;
    if (ratesKnown_) {
      pacer_.Add(sent, txBaud_);
    } else {
      unrated_ += sent;
    }
  }
  std::string sent = pacer_.Take(t, txBaud_);
  if (!alive || !StepOn(t)) Stop();
  if (sent.empty()) return {};
  return {ProgramOutput{.start = t, .baud = txBaud_, .bytes = std::move(sent)}};
}

#endif

}  // namespace tarvisp::sim
