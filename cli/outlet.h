// SPDX-License-Identifier: GPL-3.0-or-later
// Where a monitor's bytes go as they come: its standard output and its log. A reader that stops
// taking them never holds the monitor: what the reader does not take at once waits in a store of
// kOutletStore bytes, what does not fit there is dropped and counted, and at the end what waits
// gets kOutletDrainMs more.
//
//   std::unique_ptr<Outlet> out = DescriptorOutlet(1);   // StreamOutlet(stream) in tests
//   std::size_t dropped = out->Write(bytes, false);       // never waits
//   dropped += out->Drain();                              // at the end
//   if (!out->Broken().empty()) -> "cannot write ...: " + out->Broken()
//
// A reader that went ends the writes with a word ("its reader went before the end"), never with
// a SIGPIPE. One file per system (outlet_posix.cpp, outlet_win32.cpp); StreamOutlet in outlet.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace tarvisp::cli {

inline constexpr std::size_t kOutletStore = 64 * 1024;
inline constexpr int kOutletDrainMs = 500;

class Outlet {
 public:
  virtual ~Outlet() = default;
  // Takes `bytes` (none: only writes what waits), without waiting on the reader; returns how many
  // of them were dropped: what does not fit, or all of them when they are to go `whole` (a line
  // of JSON) and do not fit.
  virtual std::size_t Write(std::string_view bytes, bool whole) = 0;
  // Writes what waits, waiting at most kOutletDrainMs for the reader; returns how many bytes were
  // dropped.
  virtual std::size_t Drain() = 0;
  // Why nothing more can be written ("its reader went before the end", the system's words), or
  // "" while it can.
  virtual const std::string& Broken() const = 0;
};

// A stream, written as it is: a string stream in tests never waits.
std::unique_ptr<Outlet> StreamOutlet(std::ostream& out);

// A descriptor of this program (its standard output), never left waiting on the reader. Where the
// descriptor would wait (a pipe, a terminal) the outlet writes through one of its own that does
// not, so that the description the shell and other programs share is never changed.
std::unique_ptr<Outlet> DescriptorOutlet(int fd);

// The monitor's log, which CheckOutput passed before the port was touched: by the same rule once
// more, a file is made now or emptied (links followed, its permissions kept); a pipe or a device
// is the one CheckOutput opened. Nothing and `why` when it cannot be written.
std::unique_ptr<Outlet> OpenLog(const std::string& path, std::string& why);

}  // namespace tarvisp::cli
