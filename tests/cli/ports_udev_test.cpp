// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp-cli ports and --port usb:... against fake USB serial adapters (umockdev).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli.h"
#include "tests/support/fake_ports.h"

namespace tarvisp::cli {
namespace {

using test::FakePorts;

// Keeps the two streams apart, since the tests check that data goes to one and hints, notes and
// errors to the other.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the command line inside the test process with string streams in place of the terminal, so
// the exact bytes of both can be compared.
Outcome Cli(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = RunCli(args, out, err, {});
  return {code, out.str(), err.str()};
}

// Two FTDI adapters, one CH340 without serial number, a motherboard UART.
void Bench(FakePorts& fake) {
  // The adapters are added with the higher serial number on the lower device name, so that order
  // by number and order by name give different results.
  fake.AddAdapter({.tty = "ttyUSB0", .serial = "B2", .usbPath = "1-2"});
  fake.AddAdapter({.tty = "ttyUSB1", .serial = "A1", .usbPath = "1-1"});
  // The awkward adapter: no serial number, an empty manufacturer and no by-id link, each of which
  // the table has to show as a dash.
  fake.AddAdapter({.tty = "ttyUSB2",
                   .vendor = "1a86",
                   .product = "7523",
                   .manufacturer = "",
                   .productName = "USB\x1b[2JSerial",  // a device may say anything
                   .usbPath = "1-3",
                   .driver = "ch341-uart",
                   .byId = false});
  // Added last but expected first in the listings, which go by device name and not by the order of
  // adding.
  fake.AddUart("ttyS0", 4);
}

// The whole text is compared, spacing included. A column is as wide as its longest cell plus two
// spaces: the escaped product name has 16 characters, so BY-ID starts 18 after PRODUCT. The escape
// byte must come out as the four visible characters \x1B, and it is that longer form which counts
// for the width.
TEST(PortsCommand, ListsThePortsAsATable) {
  FakePorts fake;
  Bench(fake);
  const Outcome run = Cli({"ports"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "DEVICE        DRIVER      USB        SERIAL  MANUFACTURER  PRODUCT           BY-ID\n"
            "/dev/ttyS0    serial      -          -       -             -                 -\n"
            "/dev/ttyUSB0  ftdi_sio    0403:6001  B2      FTDI          FT232R USB UART   "
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_B2-if00-port0\n"
            "/dev/ttyUSB1  ftdi_sio    0403:6001  A1      FTDI          FT232R USB UART   "
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0\n"
            "/dev/ttyUSB2  ch341-uart  1a86:7523  -       -             USB\\x1B[2JSerial  -\n");
  // The hint goes to the error stream, so a script that reads standard output gets the table
  // alone. Its example is the pattern of ttyUSB0, the first USB adapter in the table.
  EXPECT_EQ(
      run.err,
      "name a port by its adapter, e.g. --port usb:0403:6001:B2 (:* at the end: every match)\n");
}

TEST(PortsCommand, ListsThePortsAsJsonLines) {
  FakePorts fake;
  Bench(fake);
  const Outcome run = Cli({"--progress", "json", "ports"});
  EXPECT_EQ(run.code, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<nlohmann::json> ports;
  // Every line has to be a complete JSON document by itself; parse throws on anything else and
  // fails the test.
  for (std::string line; std::getline(lines, line);) ports.push_back(nlohmann::json::parse(line));
  // Stops the test here when a port is missing, since the checks below index up to ports[3].
  ASSERT_EQ(ports.size(), 4u) << run.out;
  EXPECT_EQ(ports[0]["device"], "/dev/ttyS0");
  EXPECT_TRUE(ports[0]["usb"].is_null());
  EXPECT_TRUE(ports[0]["by_id"].is_null());
  const nlohmann::json& a1 = ports[2];
  EXPECT_EQ(a1["device"], "/dev/ttyUSB1");
  EXPECT_EQ(a1["event"], "port");
  EXPECT_EQ(a1["driver"], "ftdi_sio");
  EXPECT_EQ(a1["by_id"], "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0");
  EXPECT_EQ(a1["usb"]["vendor_id"], "0403");
  EXPECT_EQ(a1["usb"]["product_id"], "6001");
  EXPECT_EQ(a1["usb"]["serial"], "A1");
  EXPECT_EQ(a1["usb"]["manufacturer"], "FTDI");
  EXPECT_EQ(a1["usb"]["product"], "FT232R USB UART");
  // The fake was given 1-1 as its path; the listing adds the USB interface, :1.0.
  EXPECT_EQ(a1["usb"]["usb_path"], "1-1:1.0");
  EXPECT_EQ(a1["usb"]["pattern"], "usb:0403:6001:A1");
  // A missing serial number is null, not an empty string.
  EXPECT_TRUE(ports[3]["usb"]["serial"].is_null());
  // Parsing gives back the raw escape byte, so the name is not altered for programs that read it,
  // while the check below shows that the printed text holds it only in escaped form.
  EXPECT_EQ(ports[3]["usb"]["product"], "USB\x1b[2JSerial");
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "the escape reached the terminal";
}

// Standard output stays fully empty, without even the heading, and the exit code is 0, so a script
// reads this as a list of no ports.
TEST(PortsCommand, NoPortsIsSaidNotAnError) {
  FakePorts fake;
  const Outcome run = Cli({"ports"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "no serial ports found\n");
}

// Both refusals start with the same words, so one search serves for a --port before the command
// and for a second command after it.
TEST(PortsCommand, StandsAlone) {
  FakePorts fake;
  for (const auto& args : {std::vector<std::string>{"--port", "/dev/ttyUSB0", "ports"},
                           std::vector<std::string>{"ports", "vector"}}) {
    const Outcome run = Cli(args);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("ports lists"), std::string::npos) << run.err;
  }
}

// Opening a fake port is beyond umockdev here (its realpath() breaks a fortified build's), so
// these stop before any port is opened: at a file that is not there, or at the pattern itself.
TEST(UsbPorts, PatternsAreResolvedBeforeAnyBoardStarts) {
  FakePorts fake;
  Bench(fake);
  // With this adapter usb:1a86:7523:* matches two boards, of which only ttyUSB2 lacks a serial
  // number, so the warning has to name that one alone.
  fake.AddAdapter({.tty = "ttyUSB3",
                   .vendor = "1a86",
                   .product = "7523",
                   .serial = "C9",
                   .usbPath = "1-4",
                   .driver = "ch341-uart"});
  struct Case {
    std::vector<std::string> ports;
    int code;
    const char* words;
  };
  // In the first and last rows the pattern resolves, and the 1 comes from the hex file that does
  // not exist; the words looked for are the note and the warning printed before that. In the other
  // rows the pattern itself is refused.
  const Case cases[] = {
      {{"usb:0403:6001:*"},
       1,
       R"x("text":"usb:0403:6001:* is /dev/ttyUSB1 (serial A1), /dev/ttyUSB0 (serial B2)"})x"},
      {{"usb:0403:6001"}, 1, "--port usb:0403:6001 names 2 ports"},
      {{"usb:0403:6001:C3"}, 2, "no serial port has this USB identity; 0403:6001 here:"},
      {{"usb:0403:6001:*", "/dev/ttyUSB0"}, 1, "both name /dev/ttyUSB0: the same board twice"},
      {{"usb:0403:6001:A5*"}, 1, "'*' stands alone"},
      {{"usb:1a86:7523:*", "sim"},
       1,
       "usb:1a86:7523:*: /dev/ttyUSB2 has no serial number: its place among the boards follows its "
       "USB socket "
       "(1-3:1.0)"},
  };
  for (const Case& c : cases) {
    // JSON progress is on, so the note in the first row is looked for as the text field of an
    // event. Each port gets its own --port, in the order of the row.
    std::vector<std::string> args = {"--progress", "json"};
    for (const std::string& port : c.ports) {
      args.push_back("--port");
      args.push_back(port);
    }
    args.push_back("verify");
    args.push_back("/nonexistent/fw.hex");
    const Outcome run = Cli(args);
    EXPECT_EQ(run.code, c.code) << c.ports[0] << ": " << run.err;
    EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tarvisp::cli
