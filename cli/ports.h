// SPDX-License-Identifier: GPL-3.0-or-later
// The serial ports as tarvisp-cli lists them (`ports`), and the --port words that name ports by
// their USB identity (usb:VID:PID[:SERIAL], usb:VID:PID:* for every match) made device names.
//
//   int code = ListPorts(ListSerialPorts(), std::cout, reporter, json);
//   ChosenPorts chosen = ChoosePorts(options.ports, [] { return ListSerialPorts(); });
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "device/port_discovery.h"

namespace tarvisp::cli {

class Reporter;  // cli/report.h

// Shows `list` on `out`: a table, or with `json` one JSON line a port. Notes and errors through
// `reporter`. Returns the exit status.
int ListPorts(const PortList& list, std::ostream& out, Reporter& reporter, bool json);

struct ChosenPorts {
  std::vector<std::string> ports;     // every --port, patterns replaced by their devices
  std::vector<std::string> notes;     // which device each pattern named
  std::vector<std::string> warnings;  // a board's place that follows only its USB socket
  std::string error;                  // empty when every pattern named what it should
  int exitCode = 0;                   // with the error: 1 several where one was asked, 2 none
};

// `given` with each usb: pattern replaced by the port it names, or by every port it names when it
// ends in ":*" (in MatchUsbPattern's order). `list` is asked once, and only when a pattern is
// given. Patterns are checked by the options already.
ChosenPorts ChoosePorts(const std::vector<std::string>& given,
                        const std::function<PortList()>& list);

}  // namespace tarvisp::cli
