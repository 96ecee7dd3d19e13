// SPDX-License-Identifier: GPL-3.0-or-later
// Simulated chips behind device names, for Com32's port table.
//
//   tarvisp::sim::InstallSimulatedPorts();             // "sim", "sim:1", "sim:b"... now open
//   Chip& chip = tarvisp::sim::SimulatedChip("sim");   // the chip behind "sim", made on first use
//   ChipFaults faults;
//   faults.silent = true;
//   chip.SetFaults(faults);
//   Com32::Ports().devices[0] = "sim";                  // COM1 is that chip
//
// Each name has its own chip for the life of the process (or until ForgetSimulatedChips), so its
// flash, security bits, status byte and boot vector survive closing and reopening the port; "sim"
// and "sim:1" are one chip. A chip takes one host end at a time: a second open fails as for a tty
// in use. Opening fails too while the chip's cable is unplugged (a line that died).
//
// A front end that calls KeepSimulatedChips makes them keep their contents between programs, as
// boards do (POSIX; elsewhere the call does nothing): each chip in its state file
// (sim/chip_state.h: $XDG_STATE_HOME/tarvisp/sim-NAME.state), locked, read at its first open in
// the process and written as it changes, as its line closes and when the chips are forgotten.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "device/clock.h"
#include "device/line.h"
#include "sim/chip.h"

namespace tarvisp::sim {

inline constexpr char kSimulatedPortPrefix[] = "sim";

// Whether `name` ("sim", "sim:1") opens on a simulated chip once the ports are installed.
bool IsSimulatedPort(const std::string& name);

// The registry's name of the chip behind a port name: "sim" is "sim:1", others are themselves.
std::string SimulatedChipName(const std::string& port);

// From now on the chips keep their contents in their state files. `warn` hears what was kept
// aside or could not be written, from the thread that uses the chip (nullptr: standard error);
// calling again replaces it. A chip whose state file cannot be used (in use by another program,
// a link, a pipe, another user's) does not open, and says why through OpenLine's detail.
using ChipWarnings = std::function<void(const std::string&)>;
void KeepSimulatedChips(ChipWarnings warn = nullptr);
// Writes what changed, gives the state files and their locks back, and keeps no more: the chips
// stay as they are, in this process only.
void StopKeepingSimulatedChips();
// Writes at once what changed in every kept chip; from the thread that drives the chips, between
// operations (the window after each: the last one may come just before a logout ends it).
void KeepSimulatedChipsNow();

// Registers the prefix with the line registry; calling it again does no harm.
void InstallSimulatedPorts();
void UninstallSimulatedPorts();

// The chip behind `name` ("sim", "sim:1", ...), created with default settings on first use, with
// DefaultProgramRunner() to run the user's program (s51 when it is installed). The reference
// stays valid until ForgetSimulatedChips.
Chip& SimulatedChip(const std::string& name);
// Drops every chip, so the next use of a name starts from a factory-fresh chip, or from its state
// file when the chips are kept (written first, and its lock then given back). Lines still open
// keep their chip alive until they close.
void ForgetSimulatedChips();

// What the registered factory does: a line to the chip behind `name`, or nullptr when that chip
// already has a host end or is unplugged.
std::unique_ptr<Line> OpenSimulatedLine(const std::string& name, Clock& clock);

}  // namespace tarvisp::sim
