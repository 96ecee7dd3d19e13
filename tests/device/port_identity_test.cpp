// SPDX-License-Identifier: GPL-3.0-or-later
// usb: patterns: what they take, what they refuse, and the order of the boards they name.
#include <gtest/gtest.h>

#include "device/port_discovery.h"

namespace tarvisp {
namespace {

TEST(UsbPattern, ReadsEachForm) {
  struct Case {
    const char* text;
    const char* vendor;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    bool every;
  };
  const Case cases[] = {
      {"usb:0403:6001", "0403", "6001", std::nullopt, false},
      {"usb:403:6001:A50285BI", "0403", "6001", "A50285BI", false},
      {"usb:1A86:7523:*", "1a86", "7523", std::nullopt, true},
      {"usb:0403:*", "0403", std::nullopt, std::nullopt, true},
      // The serial number is the rest of the word, colons and blanks included.
      {"usb:2341:0043:75:73 53", "2341", "0043", "75:73 53", false},
  };
  for (const Case& c : cases) {
    UsbPattern p;
    std::string why;
    ASSERT_TRUE(ParseUsbPattern(c.text, p, &why)) << c.text << ": " << why;
    EXPECT_EQ(p.vendorId, c.vendor) << c.text;
    EXPECT_EQ(p.productId, c.product) << c.text;
    EXPECT_EQ(p.serial, c.serial) << c.text;
    EXPECT_EQ(p.every, c.every) << c.text;
  }
}

TEST(UsbPattern, RefusesWithWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"usb:", "no vendor id"},
      {"usb:0403", "no product id"},
      {"usb:0403:", "no product id"},
      {"usb::6001", "no vendor id"},
      {"usb:04g3:6001", "'04g3' is not a vendor id"},
      {"usb:04031:6001", "'04031' is not a vendor id"},
      {"usb:0403:60011", "'60011' is not a product id"},
      {"usb:0403:-601", "'-601' is not a product id"},
      {"usb:0403:*:A1", "'*' is not a product id"},
      {"usb:0403:6001:", "no serial number after the last ':' (':*' takes every match)"},
      {"usb:0403:6001:A5*", "'*' stands alone"},
      {"usb:0403:6001:**", "'*' stands alone"},
      {"usb:0403:6001:A\n1", "control character"},
      {"/dev/ttyUSB0", "it does not start with usb:"},
  };
  for (const auto& [text, words] : cases) {
    UsbPattern p;
    std::string why;
    EXPECT_FALSE(ParseUsbPattern(text, p, &why)) << text;
    EXPECT_NE(why.find(words), std::string::npos) << text << ": " << why;
  }
}

SerialPortInfo Port(std::string device, std::string serial, std::string path,
                    std::string product = "6001") {
  SerialPortInfo port;
  port.device = std::move(device);
  port.usb = UsbIdentity{.vendorId = "0403",
                         .productId = std::move(product),
                         .serial = std::move(serial),
                         .usbPath = std::move(path)};
  return port;
}

std::vector<std::string> Devices(const std::vector<SerialPortInfo>& ports) {
  std::vector<std::string> out;
  for (const SerialPortInfo& p : ports) out.push_back(p.device);
  return out;
}

TEST(UsbPattern, MatchesInTheOrderOfSerialNumbersThenSockets) {
  SerialPortInfo uart;
  uart.device = "/dev/ttyS0";
  const std::vector<SerialPortInfo> ports = {
      uart,
      Port("/dev/ttyUSB0", "B10", "1-1:1.0"),
      Port("/dev/ttyUSB1", "", "1-1.10:1.0"),
      Port("/dev/ttyUSB2", "B2", "1-2:1.0"),
      Port("/dev/ttyUSB3", "", "1-1.9:1.0"),
      // Both ports of a two-port adapter carry its one serial number.
      Port("/dev/ttyUSB4", "A7", "1-3:1.1", "6010"),
      Port("/dev/ttyUSB5", "A7", "1-3:1.0", "6010"),
  };
  UsbPattern every;
  ASSERT_TRUE(ParseUsbPattern("usb:0403:*", every, nullptr));
  // Numbers within serial numbers and paths as numbers; no serial number last.
  EXPECT_EQ(Devices(MatchUsbPattern(every, ports)),
            (std::vector<std::string>{"/dev/ttyUSB5", "/dev/ttyUSB4", "/dev/ttyUSB2",
                                      "/dev/ttyUSB0", "/dev/ttyUSB3", "/dev/ttyUSB1"}));
  UsbPattern one;
  ASSERT_TRUE(ParseUsbPattern("usb:0403:6001:B2", one, nullptr));
  EXPECT_EQ(Devices(MatchUsbPattern(one, ports)), std::vector<std::string>{"/dev/ttyUSB2"});
  UsbPattern other;
  ASSERT_TRUE(ParseUsbPattern("usb:0403:6001:b2", other, nullptr));
  EXPECT_TRUE(MatchUsbPattern(other, ports).empty()) << "serial numbers are compared exactly";
  EXPECT_EQ(UsbPatternOf(*ports[2].usb), "usb:0403:6001");
  EXPECT_EQ(UsbPatternOf(*ports[3].usb), "usb:0403:6001:B2");
}

// Windows names a USB device by its instance ID, which carries the ids and the serial number.
TEST(UsbPattern, IdentityFromAWindowsInstanceId) {
  const std::optional<UsbIdentity> ftdi =
      UsbIdentityOfInstanceId("USB\\VID_0403&PID_6001\\A50285BI");
  ASSERT_TRUE(ftdi);
  EXPECT_EQ(ftdi->vendorId, "0403");
  EXPECT_EQ(ftdi->productId, "6001");
  EXPECT_EQ(ftdi->serial, "A50285BI");
  const std::optional<UsbIdentity> ch340 =
      UsbIdentityOfInstanceId("usb\\vid_1A86&pid_7523\\5&2C9A2D5&0&2");
  ASSERT_TRUE(ch340);
  EXPECT_EQ(ch340->vendorId, "1a86");
  EXPECT_EQ(ch340->serial, "") << "an instance ID Windows made up is no serial number";
  for (const char* other : {"USB\\VID_0403&PID_6010&MI_00\\6&1F2E3D4C&0&0000",
                            "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "ACPI\\PNP0501\\1",
                            "USB\\VID_0403&PID_6001", "USB\\VID_04G3&PID_6001\\X", ""}) {
    EXPECT_FALSE(UsbIdentityOfInstanceId(other)) << other;
  }
}

#ifdef _WIN32
// SetupAPI answers (under wine with no ports at all), every port it lists has a COM name, and a
// name that is no port has no identity.
TEST(Win32Discovery, ListsComPortsOnly) {
  const PortList list = ListSerialPorts();
  EXPECT_EQ(list.error, "");
  for (const SerialPortInfo& port : list.ports) EXPECT_TRUE(port.device.starts_with("COM"));
  EXPECT_FALSE(UsbIdentityOfPort("LPT1"));
  EXPECT_FALSE(UsbIdentityOfPort("COM255"));
}
#endif

}  // namespace
}  // namespace tarvisp
