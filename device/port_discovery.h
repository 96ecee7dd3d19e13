// SPDX-License-Identifier: GPL-3.0-or-later
// The system's serial ports with the identity of the USB adapter behind each, and ports named by
// that identity, which a replug does not reorder.
//
//   for (const SerialPortInfo& p : ListSerialPorts().ports) ...   // /dev/ttyUSB0, 0403:6001, A5...
//   UsbPattern pattern;
//   if (ParseUsbPattern("usb:0403:6001:*", pattern, &why)) ... MatchUsbPattern(pattern, ports)
//   std::optional<UsbIdentity> id = UsbIdentityOfPort("/dev/ttyUSB0");  // for a station's log
//
// Listing is one file per platform (port_discovery_linux.cpp on libudev, port_discovery_win32.cpp
// on SetupAPI); the patterns and their order are the same everywhere (port_identity.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvisp {

struct UsbIdentity {
  std::string vendorId{};   // "0403": four lower-case hex digits, as `usb:` patterns write them
  std::string productId{};  // "6001"
  std::string serial{};     // the device's serial number; empty when it has none
  std::string manufacturer{};
  std::string product{};
  // Where it sits on the bus, its interface included ("1-1.2:1.0"): stable while it stays in one
  // socket; what tells apart adapters without serial numbers and the ports of one adapter.
  std::string usbPath{};
};

struct SerialPortInfo {
  std::string device{};  // "/dev/ttyUSB0"
  std::string byId{};    // its /dev/serial/by-id link; empty where there is none
  std::string driver{};  // "ftdi_sio", "cdc_acm", "serial8250"; empty where the system does not say
  std::optional<UsbIdentity> usb{};  // nothing for a port that is no USB device's
};

struct PortList {
  std::vector<SerialPortInfo> ports{};  // by device name
  std::string error{};                  // why the system's ports could not be listed; then none
};

// Every serial port the system has that a program may open: virtual consoles and UART slots with
// no UART behind them are left out. A port that goes while it is being listed is left out, never
// an error.
PortList ListSerialPorts();

// The USB identity of the device behind the port at `device` (a device node, a link to one such as
// a /dev/serial/by-id name): nothing for a port that is no USB device's (a motherboard UART, a
// pseudo-terminal, the simulated chip, a network port) or that is gone.
std::optional<UsbIdentity> UsbIdentityOfPort(const std::string& device);

// "usb:VID:PID", "usb:VID:PID:SERIAL", "usb:VID:PID:*", "usb:VID:*": a port by its adapter.
struct UsbPattern {
  std::string vendorId{};                // four lower-case hex digits
  std::optional<std::string> productId;  // nothing: any (usb:VID:*)
  std::optional<std::string> serial;     // nothing: any
  bool every = false;                    // ends in ":*": every match is a board
};

inline constexpr std::string_view kUsbPrefix = "usb:";

// Whether `port` names a port by its USB identity (it starts with "usb:").
bool IsUsbPattern(std::string_view port);

// Reads a pattern; false with *why (what is wrong, a clause without the pattern itself) when it
// is none.
bool ParseUsbPattern(std::string_view text, UsbPattern& pattern, std::string* why);

bool Matches(const UsbPattern& pattern, const UsbIdentity& usb);

// The ports `pattern` names, in the order boards are numbered: by serial number, then by USB
// path; ports without a serial number after those with one.
std::vector<SerialPortInfo> MatchUsbPattern(const UsbPattern& pattern,
                                            const std::vector<SerialPortInfo>& ports);

// Puts `ports` in the order of their devices, numbers in names as numbers: ttyS2 before ttyS10,
// COM3 before COM10.
void SortByDevice(std::vector<SerialPortInfo>& ports);

// "usb:0403:6001:A50285BI", or "usb:0403:6001" for a device without serial number: the pattern
// that names this port.
std::string UsbPatternOf(const UsbIdentity& usb);

// The ids and serial number in a Windows device instance ID of a USB device:
// "USB\VID_0403&PID_6001\A50285BI". Windows makes up the last part ("5&2C9A2D5&0&2") for a
// device without serial number: then the serial is empty. Nothing for an ID of anything else,
// an interface of a composite device (&MI_) included.
std::optional<UsbIdentity> UsbIdentityOfInstanceId(std::string_view id);

}  // namespace tarvisp
