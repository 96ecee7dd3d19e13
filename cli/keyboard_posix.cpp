// SPDX-License-Identifier: GPL-3.0-or-later
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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

// The terminal's own mode and the raw one; set by the signal handlers too, so plain globals.
termios g_savedTerminal;
termios g_rawTerminal;
volatile std::sig_atomic_t g_keyboard = 0;     // a Keyboard lives: raw whenever in the foreground
volatile std::sig_atomic_t g_terminalRaw = 0;  // this program made it raw, and it still is
struct sigaction g_oldFatal[std::size(kFatalSignals)];
struct sigaction g_oldStop;
struct sigaction g_oldContinue;

// Only the foreground's modes are this program's to change: a job in the background that set
// them would stop for it (SIGTTOU), or, ignoring that, change them under the shell. A terminal
// that is not this program's controlling terminal has no jobs to share it with.
bool InForeground() {
  const pid_t group = ::tcgetpgrp(STDIN_FILENO);
  return group == -1 ? errno == ENOTTY : group == ::getpgrp();
}

void MakeRaw() {
  if (g_keyboard != 0 && InForeground() &&
      ::tcsetattr(STDIN_FILENO, TCSANOW, &g_rawTerminal) == 0) {
    g_terminalRaw = 1;
  }
}

void RestoreTerminal() {
  if (g_terminalRaw != 0 && InForeground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
  g_terminalRaw = 0;
}

void RestoreTerminalAndGoOn(int sig) {
  const int saved = errno;
  RestoreTerminal();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != sig) continue;
    // The handler found before (the one that restores the serial ports) ends the program.
    ::sigaction(sig, &g_oldFatal[i], nullptr);
    ::raise(sig);
  }
  errno = saved;
}

void Continue(int);

// Ctrl-Z from another terminal, or kill -TSTP: the shell gets its terminal back as it was, the
// program stops as it would have, and goes on raw when continued in the foreground.
void Suspend(int) {
  const int saved = errno;
  RestoreTerminal();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  ::sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTSTP, &stop, nullptr);
  sigset_t tstp;
  ::sigemptyset(&tstp);
  ::sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  ::raise(SIGTSTP);  // stopped here until SIGCONT
  stop.sa_handler = Suspend;
  ::sigaction(SIGTSTP, &stop, nullptr);
  errno = saved;
}

// Continued (fg, bg, kill -CONT): raw again in the foreground, whatever the shell set meanwhile;
// in the background the terminal is the shell's, and no key is read.
void Continue(int) {
  const int saved = errno;
  if (g_keyboard != 0) {
    g_terminalRaw = 0;
    MakeRaw();
  }
  errno = saved;
}

void Handle(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, old);
}

}  // namespace

bool StandardInputIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

MonitorSignals::MonitorSignals() {
  std::lock_guard lock(g_signalsMutex);
  if (g_signalsLiving++ != 0) return;
  g_raised = 0;
  // A monitor in the background writes what the target prints and reads no key: the terminal's
  // stop on output (stty tostop) or on input must not stop it with the port in its hands, up to
  // its last words, which come after it.
  std::signal(SIGTTOU, SIG_IGN);
  std::signal(SIGTTIN, SIG_IGN);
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
  // The modes may be read from the background; they are set only in the foreground.
  if (!StandardInputIsTerminal() || ::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
  g_rawTerminal = g_savedTerminal;
  ::cfmakeraw(&g_rawTerminal);
  // Output goes on as before: the target's CR LF reach the terminal as they are.
  g_rawTerminal.c_oflag = g_savedTerminal.c_oflag;
  g_rawTerminal.c_cc[VMIN] = 0;
  g_rawTerminal.c_cc[VTIME] = 0;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    Handle(kFatalSignals[i], RestoreTerminalAndGoOn, &g_oldFatal[i]);
  }
  Handle(SIGTSTP, Suspend, &g_oldStop);
  // Left ignored (a shell without job control), it stays ignored.
  if (g_oldStop.sa_handler == SIG_IGN) ::sigaction(SIGTSTP, &g_oldStop, nullptr);
  Handle(SIGCONT, Continue, &g_oldContinue);
  g_keyboard = 1;
  MakeRaw();
  terminal_ = true;
}

Keyboard::~Keyboard() {
  if (!terminal_) return;
  g_keyboard = 0;
  RestoreTerminal();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &g_oldFatal[i], nullptr);
  }
  ::sigaction(SIGTSTP, &g_oldStop, nullptr);
  ::sigaction(SIGCONT, &g_oldContinue, nullptr);
}

bool Keyboard::Typing() const {
  return terminal_ && g_terminalRaw != 0;
}

std::string Keyboard::Take() {
  std::string typed;
  if (!terminal_ || !InForeground()) return typed;
  // Brought to the foreground without being stopped first.
  if (g_terminalRaw == 0) MakeRaw();
  if (g_terminalRaw == 0) return typed;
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
