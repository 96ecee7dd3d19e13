// SPDX-License-Identifier: GPL-3.0-or-later
// --port usb:... made device names, from a given list of ports, and the words of a pattern that
// names no port or several.
#include "cli/ports.h"

#include <gtest/gtest.h>

#include "cli/options.h"

namespace tarvisp::cli {
namespace {

// Gives each adapter the same vendor and product pair, 0403:6001, so one pattern can match them
// all and only device, serial number and USB path tell them apart. An empty serial stands for an
// adapter that reports none.
SerialPortInfo Adapter(std::string device, std::string serial, std::string path) {
  SerialPortInfo port;
  port.device = std::move(device);
  port.driver = "ftdi_sio";
  port.usb = UsbIdentity{
      .vendorId = "0403", .productId = "6001", .serial = std::move(serial), .usbPath = path};
  return port;
}

// Device names and serial numbers run in opposite orders on purpose: ttyUSB0 has B2 and ttyUSB1
// has A1, so a result sorted by device name fails the tests below. The UART keeps its usb member
// unset, which means no usb: pattern may match it.
PortList Bench() {
  SerialPortInfo uart;
  uart.device = "/dev/ttyS0";
  return {{uart, Adapter("/dev/ttyUSB0", "B2", "1-2:1.0"), Adapter("/dev/ttyUSB1", "A1", "1-1:1.0"),
           Adapter("/dev/ttyUSB2", "", "1-3:1.0")}};
}

// The pattern expands where it stands, between sim and /dev/ttyS0, which pass through untouched.
// Within it the adapters go by serial number, A1 before B2, and the one without a number comes
// last.
TEST(ChoosePorts, PatternsBecomeTheirDevicesInPlace) {
  int listed = 0;
  // Counts its calls, because ChoosePorts takes the listing as a callback and the test has to see
  // how often it is used.
  const auto list = [&] {
    ++listed;
    return Bench();
  };
  const ChosenPorts chosen = ChoosePorts({"sim", "usb:0403:6001:*", "/dev/ttyS0"}, list);
  EXPECT_EQ(chosen.error, "");
  EXPECT_EQ(chosen.ports, (std::vector<std::string>{"sim", "/dev/ttyUSB1", "/dev/ttyUSB0",
                                                    "/dev/ttyUSB2", "/dev/ttyS0"}));
  EXPECT_EQ(listed, 1);
  ASSERT_EQ(chosen.notes.size(), 1u);
  EXPECT_EQ(chosen.notes[0],
            "usb:0403:6001:* is /dev/ttyUSB1 (serial A1), /dev/ttyUSB0 (serial B2), /dev/ttyUSB2 "
            "(no serial number, USB 1-3:1.0)");
  // Only the adapter without a serial number brings a warning; the two that have one are placed by
  // it.
  ASSERT_EQ(chosen.warnings.size(), 1u);
  EXPECT_NE(chosen.warnings[0].find("/dev/ttyUSB2 has no serial number: its place among the "
                                    "boards follows its USB socket (1-3:1.0)"),
            std::string::npos)
      << chosen.warnings[0];
}

// The callback is run only when a pattern needs it, so a listing that fails cannot stop a run that
// was given plain device names.
TEST(ChoosePorts, DevicesAloneListNothing) {
  int listed = 0;
  const ChosenPorts chosen = ChoosePorts({"/dev/ttyUSB0", "sim"}, [&] {
    ++listed;
    return Bench();
  });
  EXPECT_EQ(chosen.ports, (std::vector<std::string>{"/dev/ttyUSB0", "sim"}));
  EXPECT_EQ(listed, 0);
}

// The exit code tells two kinds of refusal apart: 1 when the request is ambiguous or names a board
// twice, 2 when no adapter matches or the ports cannot be listed.
TEST(ChoosePorts, APatternThatNamesNoneOrSeveralIsRefused) {
  struct Case {
    std::vector<std::string> ports;
    int exitCode;
    const char* words;
  };
  // Duplicates are found after patterns have become devices, not by comparing the arguments. In
  // the last row usb:403:6001:A1 (403 counts as 0403) gives /dev/ttyUSB1, and :* gives that device
  // again.
  const Case cases[] = {
      {{"/dev/ttyS0", "usb:0403:6001"},
       1,
       "--port usb:0403:6001 names 3 ports: /dev/ttyUSB1 (serial A1), /dev/ttyUSB0 (serial B2), "
       "/dev/ttyUSB2 (no serial number, USB 1-3:1.0); add :SERIAL to name one, or end it in :*"},
      {{"usb:0403:6001:C3"},
       2,
       "--port usb:0403:6001:C3: no serial port has this USB identity; 0403:6001 here: "
       "/dev/ttyUSB1 (serial A1)"},
      {{"usb:067b:2303"}, 2, "tarvisp-cli ports lists the adapters there are"},
      {{"usb:067b:*"}, 2, "no serial port has this USB identity"},
      {{"usb:0403:6001:*", "/dev/ttyUSB0"},
       1,
       "--port usb:0403:6001:* and --port /dev/ttyUSB0 both name /dev/ttyUSB0: the same board "
       "twice"},
      {{"usb:403:6001:A1", "usb:0403:6001:*"},
       1,
       "--port usb:403:6001:A1 and --port usb:0403:6001:* both name /dev/ttyUSB1"},
  };
  for (const Case& c : cases) {
    const ChosenPorts chosen = ChoosePorts(c.ports, Bench);
    EXPECT_EQ(chosen.exitCode, c.exitCode) << c.ports[0];
    EXPECT_NE(chosen.error.find(c.words), std::string::npos) << chosen.error;
  }
  // One serial number on two adapters (a batch of clones): :* takes both, by socket.
  PortList clones = {
      {Adapter("/dev/ttyUSB0", "0001", "1-2:1.0"), Adapter("/dev/ttyUSB1", "0001", "1-1:1.0")}};
  const auto list = [&] { return clones; };
  // A pattern with a serial number is still refused when two adapters share that number, since it
  // no longer names one board.
  EXPECT_NE(
      ChoosePorts({"usb:0403:6001:0001"}, list).error.find("end it in :* for a board on each"),
      std::string::npos);
  // The equal numbers cannot decide the order, so socket 1-1:1.0 comes before 1-2:1.0 and ttyUSB1
  // before ttyUSB0.
  EXPECT_EQ(ChoosePorts({"usb:0403:6001:*"}, list).ports,
            (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB0"}));
  // An empty list with an empty error is a listing that worked and found nothing; the next case
  // fills the error instead, and the two must read differently.
  const ChosenPorts none = ChoosePorts({"usb:0403:6001"}, [] { return PortList{{}, {}}; });
  EXPECT_NE(none.error.find("no USB serial adapter is attached"), std::string::npos) << none.error;
  const ChosenPorts broken = ChoosePorts({"usb:0403:6001"}, [] {
    return PortList{{}, "udev is not available"};
  });
  EXPECT_EQ(broken.exitCode, 2);
  EXPECT_EQ(broken.error,
            "--port usb:0403:6001: cannot list the serial ports: udev is not available");
}

// What the command line takes before any port is listed: a pattern's form, and ports alone.
TEST(PortOptions, PatternsAndPortsOnTheCommandLine) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--port", "usb:0403:6001:*", "vector"}, ""},
      {{"--port", "usb:0403:6001:A1", "--port", "sim", "vector"}, ""},
      {{"ports"}, ""},
      {{"--progress", "json", "ports"}, ""},
      {{"--port", "usb:0403:60x1", "vector"},
       "--port: 'usb:0403:60x1' is no USB identity: '60x1' is not a product id"},
      {{"--port", "USB:0403:6001", "vector"},
       "--port: 'USB:0403:6001' is no USB identity: write usb: in lower case"},
      {{"ports", "vector"}, "ports lists the serial ports and stands alone"},
      {{"--port", "sim", "ports"}, "ports lists every serial port and takes no --port"},
  };
  for (const auto& [args, error] : cases) {
    const ParsedArguments parsed = ParseArguments(args);
    // An empty expected text means the arguments are accepted. It needs its own branch, because
    // find("") succeeds on any string and would let every error pass.
    if (*error == '\0') {
      EXPECT_EQ(parsed.error, "") << args[1];
    } else {
      EXPECT_NE(parsed.error.find(error), std::string::npos) << parsed.error;
    }
  }
}

}  // namespace
}  // namespace tarvisp::cli
