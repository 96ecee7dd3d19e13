#include "sim/s51_program.h"

#include <algorithm>
#include <cerrno>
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

#include "firmware/hex.h"

namespace tarvisp::sim {

namespace {

// s51 comes up within this long, or it is taken to be broken.
constexpr int kAnswerMs = 10'000;

// The rate of a program whose rate s51's registers do not tell, and the most characters taken
// at once after a pause.
constexpr unsigned kFastestBaud = 115'200;
constexpr std::size_t kMostAtOnce = 256;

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
  std::string s51 = FindS51();
  if (s51.empty()) return nullptr;
  return std::make_unique<S51Program>(std::move(s51));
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
bool S51Program::WaitStarted() {
  return false;
}
bool S51Program::ReadAnswers() {
  return false;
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
  const int hexFd = ::mkstemps(hexPath.data(), 4);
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
  startAt_ = at;
  txBaud_ = rxBaud_ = 0;
  answered_.clear();
  readAt_ = at;
  credit_ = 0;
  sfr_.fill(0);

  // Every write to SBUF has s51 print the registers its rate comes from, and the program runs
  // on. The console's prompt is a NUL (-P) once it is interactive. The UART looks for input at
  // every cycle (uart0_check_often): otherwise it looks a few times a second and takes what a
  // burst brings faster than the program reads it; looking costs s51 much of its speed.
  const bool started = WriteAll(console_,
                                "set console interactive on\n"
                                "set memory uart_0_cfg 1 1\n"
                                "break sfr w 0x99\n"
                                "commands 1 ds 0x87 0xcb;run\n"
                                "run\n") &&
                       WaitStarted();
  ::unlink(hexPath.c_str());  // s51 read it before it started the program
  if (!started) {
    Stop();
    *error = "s51 did not start the program (" + s51_ + ")";
    return false;
  }
  return true;
}

bool S51Program::WaitStarted() {
  constexpr std::string_view kStarted = "Simulation started";
  const Micros deadline = RealClock::Instance().Now() + Micros{kAnswerMs} * 1000;
  for (;;) {
    if (const auto at = answered_.find(kStarted); at != std::string::npos) {
      answered_.erase(0, at + kStarted.size());
      return true;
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
}

void S51Program::Receive(std::uint8_t byte, Micros) {
  if (pid_ > 0) input_.push_back(static_cast<char>(byte));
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
  // A dump is lines "0xAA" and up to 8 bytes, from 87 to CB, perhaps split between two reads;
  // the rate is taken when its last line has come.
  std::size_t lineStart = 0;
  std::size_t used = 0;
  for (std::size_t nl; (nl = answered_.find('\n', lineStart)) != std::string::npos;
       lineStart = nl + 1) {
    std::istringstream words(answered_.substr(lineStart, nl - lineStart));
    std::string address;
    used = nl + 1;
    if (!(words >> address) || address.size() != 4 || !address.starts_with("0x")) continue;
    auto at = static_cast<unsigned>(std::strtoul(address.c_str() + 2, nullptr, 16));
    const unsigned first = at;
    std::string value;
    while (at < 256 && words >> value && value.size() == 2 &&
           value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      sfr_[at++] = static_cast<std::uint8_t>(std::strtoul(value.c_str(), nullptr, 16));
    }
    if (first != 0xC7) continue;
    const UartSetup setup{.scon = sfr_[0x98],
                          .pcon = sfr_[0x87],
                          .tmod = sfr_[0x89],
                          .tcon = sfr_[0x88],
                          .th1 = sfr_[0x8D],
                          .t2con = sfr_[0xC8],
                          .rcap2 = static_cast<std::uint16_t>(sfr_[0xCB] << 8 | sfr_[0xCA])};
    txBaud_ = UartBaud(setup, crystalHz_, true);
    rxBaud_ = UartBaud(setup, crystalHz_, false);
  }
  // A line not yet ended waits for the rest of it.
  answered_.erase(0, used);
  return true;
}

std::vector<ProgramOutput> S51Program::Advance(Micros t) {
  if (pid_ <= 0) return {};
  if (!input_.empty()) {
    if (!WriteAll(serialIn_, input_)) {
      Stop();
      return {};
    }
    input_.clear();
  }
  // The registers first: s51 prints them when a character is written to SBUF, before its UART
  // has shifted the character out.
  const bool alive = ReadAnswers();
  // A UART sends no faster than its rate: what s51, running ahead, sent beyond that waits in
  // the pipe, and s51 waits once the pipe is full. So a program that prints without end
  // neither fills the host's memory nor takes a core.
  const unsigned rate = txBaud_ != 0 ? txBaud_ : kFastestBaud;
  credit_ = std::min(credit_ + static_cast<double>(std::max<Micros>(t - readAt_, 0)) * rate / 1e7,
                     static_cast<double>(kMostAtOnce));
  readAt_ = t;
  std::string sent;
  char buf[kMostAtOnce];
  while (credit_ >= 1) {
    const ssize_t n = ::read(serialOut_, buf, static_cast<std::size_t>(credit_));
    if (n > 0) {
      sent.append(buf, static_cast<std::size_t>(n));
      credit_ -= static_cast<double>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (!alive) Stop();
  if (sent.empty()) return {};
  return {ProgramOutput{.start = t, .baud = txBaud_, .bytes = std::move(sent)}};
}

#endif

}  // namespace tarvisp::sim
