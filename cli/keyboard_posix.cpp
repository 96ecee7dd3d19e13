#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

#include "cli/keyboard.h"

namespace tarvisp::cli {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Signals that still end the program while the terminal is raw: it is restored first.
constexpr int kFatalSignals[] = {SIGQUIT, SIGPIPE};

volatile std::sig_atomic_t g_raised = 0;

std::mutex g_signalsMutex;
int g_signalsLiving = 0;
struct sigaction g_oldEnding[std::size(kEndingSignals)];

void Raise(int) {
  g_raised = 1;
}

// The terminal's mode before raw; restored by the signal handler, so plain globals.
termios g_savedTerminal;
volatile std::sig_atomic_t g_terminalRaw = 0;
struct sigaction g_oldFatal[std::size(kFatalSignals)];

void RestoreTerminal() {
  if (g_terminalRaw != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    g_terminalRaw = 0;
  }
}

void RestoreTerminalAndGoOn(int sig) {
  RestoreTerminal();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != sig) continue;
    // The handler found before (the one that restores the serial ports) ends the program.
    ::sigaction(sig, &g_oldFatal[i], nullptr);
    ::raise(sig);
  }
}

}  // namespace

bool StandardInputIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

MonitorSignals::MonitorSignals() {
  std::lock_guard lock(g_signalsMutex);
  if (g_signalsLiving++ != 0) return;
  g_raised = 0;
  struct sigaction action {};
  action.sa_handler = Raise;
  ::sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    // Left ignored, as by nohup or for a background job of a script.
    if (::sigaction(kEndingSignals[i], nullptr, &g_oldEnding[i]) == 0 &&
        g_oldEnding[i].sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(kEndingSignals[i], &action, &g_oldEnding[i]);
  }
}

MonitorSignals::~MonitorSignals() {
  std::lock_guard lock(g_signalsMutex);
  if (--g_signalsLiving != 0) return;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &g_oldEnding[i], nullptr);
  }
}

bool MonitorSignals::Raised() const {
  return g_raised != 0;
}

Keyboard::Keyboard() {
  if (!StandardInputIsTerminal() || ::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
  termios raw = g_savedTerminal;
  ::cfmakeraw(&raw);
  // Output goes on as before: the target's CR LF reach the terminal as they are.
  raw.c_oflag = g_savedTerminal.c_oflag;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  struct sigaction action {};
  action.sa_handler = RestoreTerminalAndGoOn;
  ::sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &action, &g_oldFatal[i]);
  }
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      ::sigaction(kFatalSignals[i], &g_oldFatal[i], nullptr);
    }
    return;
  }
  g_terminalRaw = 1;
  typing_ = true;
}

Keyboard::~Keyboard() {
  if (!typing_) return;
  RestoreTerminal();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &g_oldFatal[i], nullptr);
  }
}

std::string Keyboard::Take() {
  std::string typed;
  if (!typing_) return typed;
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    typed.append(buffer, static_cast<std::size_t>(n));
    if (typed.size() >= 4096) break;
  }
  return typed;
}

}  // namespace tarvisp::cli
