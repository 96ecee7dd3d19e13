// SPDX-License-Identifier: GPL-3.0-or-later
// What tarvisp-cli probe says about the port's driver and the round trip of a record: a USB
// adapter that holds what it receives for its latency timer makes every record wait for it.
#pragma once

#include <string>

#include "device/line.h"
#include "device/serial_line.h"
#include "ops/session.h"

namespace tarvisp::cli {

// Beyond the line's own time, a round trip longer than this shows a latency timer worth lowering:
// a USB adapter that hands over each millisecond stays well below it.
inline constexpr Micros kSlowAdapterUs = 4000;

// "driver of /dev/ttyUSB0: ftdi_sio"; empty where the system names none.
std::string DriverReport(const std::string& port);

// The round trip against the line's own time; on a local port whose round trip shows a latency
// timer above kSlowAdapterUs, what the driver answered to low latency and how to lower the timer.
std::string RoundTripReport(const std::string& port, const ops::RoundTrip& trip,
                            const LowLatency& asked, bool networkPort);

// How to lower the latency timer of the adapter at `port`, whose name and driver are `info`
// (SystemPortOf), after the driver answered `asked`: the ways that can still help.
std::string SlowAdapterAdvice(const std::string& port, const SystemPortInfo& info,
                              const LowLatency& asked);

}  // namespace tarvisp::cli
