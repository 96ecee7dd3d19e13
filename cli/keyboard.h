// SPDX-License-Identifier: GPL-3.0-or-later
// The user's side of a monitor: the keyboard, and the signals that end a monitor rather than the
// program. One file per system (keyboard_posix.cpp, keyboard_win32.cpp).
//
//   MonitorSignals signals;            // Ctrl-C, SIGTERM, SIGHUP now end the monitor
//   Keyboard keyboard;                 // standard input raw, when it is a terminal
//   while (!signals.Raised()) { std::string typed = keyboard.Take(); ... }
//   // both give back what they changed when they go
#pragma once

#include <string>

namespace tarvisp::cli {

// Ctrl-]: ends the monitor, as in telnet.
inline constexpr char kMonitorEscape = 0x1D;

// Whether standard input is a terminal.
bool StandardInputIsTerminal();

// While one lives, SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C and Ctrl-Break) end the monitor
// instead of the program; one left ignored stays ignored, and the handlers found are put back when
// the last one goes. Several may live at once (one per board).
class MonitorSignals {
 public:
  MonitorSignals();
  ~MonitorSignals();
  MonitorSignals(const MonitorSignals&) = delete;
  MonitorSignals& operator=(const MonitorSignals&) = delete;
  // One of them came since the first that lives now was made.
  bool Raised() const;
};

// Standard input in raw mode while one lives, when it is a terminal and this program is in its
// foreground: keys arrive one by one, unechoed, Ctrl-C as a character. The terminal's own mode
// comes back when it goes, when a signal ends the program meanwhile, and when the program is
// stopped (SIGTSTP); continued in the foreground it is raw again. In the background the
// terminal's modes are never touched and no key is read. On Windows typed input is not read
// (Typing() is false).
class Keyboard {
 public:
  Keyboard();
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  // Keys are read now: standard input is a terminal, raw, and this program has its foreground.
  bool Typing() const;
  // What was typed since the last call, without waiting; empty when nothing was, and while the
  // program is in the background.
  std::string Take();

 private:
  bool terminal_ = false;  // standard input is a terminal whose modes this one looks after
};

}  // namespace tarvisp::cli
