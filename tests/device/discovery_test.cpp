// SPDX-License-Identifier: GPL-3.0-or-later
// Port discovery through libudev against fake devices (umockdev).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "device/port_discovery.h"
#include "tests/support/fake_ports.h"

namespace tarvisp {
namespace {

using test::FakeAdapter;
using test::FakePorts;

const SerialPortInfo* Find(const PortList& list, const std::string& device) {
  const auto it = std::find_if(list.ports.begin(), list.ports.end(),
                               [&](const SerialPortInfo& p) { return p.device == device; });
  return it == list.ports.end() ? nullptr : &*it;
}

TEST(Discovery, ListsEveryPortWithItsIdentity) {
  FakePorts fake;
  fake.AddAdapter({.tty = "ttyUSB0", .serial = "A50285BI", .usbPath = "1-1"});
  fake.AddAdapter({.tty = "ttyACM0",
                   .vendor = "2341",
                   .product = "0043",
                   .serial = "7573530303035",
                   .manufacturer = "Arduino (www.arduino.cc)",
                   .productName = "Uno",
                   .usbPath = "1-2",
                   .driver = "cdc_acm",
                   .acm = true});
  // A cheap adapter: no serial number, no by-id link (udev makes none without a serial).
  fake.AddAdapter({.tty = "ttyUSB1",
                   .vendor = "1A86",
                   .product = "7523",
                   .manufacturer = "",
                   .productName = "USB Serial",
                   .usbPath = "1-3.4",
                   .driver = "ch341-uart",
                   .byId = false});
  fake.AddUart("ttyS10", 4);  // a 16550A
  fake.AddUart("ttyS1", 0);   // a slot with no UART behind it
  fake.AddUart("ttyS2", 4);
  fake.AddConsole("tty1");

  const PortList list = ListSerialPorts();
  ASSERT_EQ(list.error, "");
  std::vector<std::string> devices;
  for (const SerialPortInfo& p : list.ports) devices.push_back(p.device);
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS2", "/dev/ttyS10",
                                               "/dev/ttyUSB0", "/dev/ttyUSB1"}));

  const SerialPortInfo* ftdi = Find(list, "/dev/ttyUSB0");
  ASSERT_NE(ftdi, nullptr);
  EXPECT_EQ(ftdi->driver, "ftdi_sio");
  EXPECT_EQ(ftdi->byId, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  ASSERT_TRUE(ftdi->usb);
  EXPECT_EQ(ftdi->usb->vendorId, "0403");
  EXPECT_EQ(ftdi->usb->productId, "6001");
  EXPECT_EQ(ftdi->usb->serial, "A50285BI");
  EXPECT_EQ(ftdi->usb->manufacturer, "FTDI");
  EXPECT_EQ(ftdi->usb->product, "FT232R USB UART");
  EXPECT_EQ(ftdi->usb->usbPath, "1-1:1.0");

  const SerialPortInfo* acm = Find(list, "/dev/ttyACM0");
  ASSERT_NE(acm, nullptr);
  EXPECT_EQ(acm->driver, "cdc_acm");
  EXPECT_EQ(acm->byId, "/dev/serial/by-id/usb-Arduino_(www.arduino.cc)_Uno_7573530303035-if00");
  ASSERT_TRUE(acm->usb);
  EXPECT_EQ(acm->usb->serial, "7573530303035");

  const SerialPortInfo* ch341 = Find(list, "/dev/ttyUSB1");
  ASSERT_NE(ch341, nullptr);
  ASSERT_TRUE(ch341->usb);
  EXPECT_EQ(ch341->usb->vendorId, "1a86");  // as patterns write it, whatever the device says
  EXPECT_EQ(ch341->usb->serial, "");
  EXPECT_EQ(ch341->usb->manufacturer, "");
  EXPECT_EQ(ch341->byId, "");
  EXPECT_EQ(ch341->driver, "ch341-uart");

  const SerialPortInfo* uart = Find(list, "/dev/ttyS10");
  ASSERT_NE(uart, nullptr);
  EXPECT_FALSE(uart->usb);
  EXPECT_EQ(uart->driver, "serial");
}

TEST(Discovery, NothingThereIsAnEmptyListNotAnError) {
  FakePorts fake;
  const PortList list = ListSerialPorts();
  EXPECT_EQ(list.error, "");
  EXPECT_TRUE(list.ports.empty());
}

TEST(Discovery, APortGoneWhileListedIsLeftOut) {
  FakePorts fake;
  fake.AddAdapter({.tty = "ttyUSB0", .serial = "A1", .usbPath = "1-1"});
  const std::string gone = fake.AddAdapter({.tty = "ttyUSB1", .serial = "B2", .usbPath = "1-2"});
  fake.RemoveLeavingLink(gone);
  const PortList list = ListSerialPorts();
  EXPECT_EQ(list.error, "");
  ASSERT_EQ(list.ports.size(), 1u);
  EXPECT_EQ(list.ports[0].device, "/dev/ttyUSB0");
}

// Adapters plugged and unplugged while the ports are listed: never an error, never a port
// without the identity it has.
TEST(Discovery, PortsComingAndGoingDuringListing) {
  FakePorts fake;
  fake.AddAdapter({.tty = "ttyUSB0", .serial = "STAY", .usbPath = "1-1"});
  std::atomic<bool> done = false;
  std::jthread plug([&] {
    // A new name each time: umockdev leaves the bus's links of a removed device behind. No
    // node: umockdev would hold a pseudo-terminal for each.
    // One is plugged in before the last goes.
    std::string last;
    for (int n = 1; n <= 200; ++n) {
      const std::string number = std::to_string(n);
      const std::string next = fake.AddAdapter(
          {.tty = "ttyUSB" + number, .serial = "GOES", .usbPath = "1-2." + number, .node = false});
      if (!last.empty()) fake.Remove(last);
      last = next;
    }
    done = true;
  });
  int seen = 0;
  int listings = 0;
  while (!done) {
    ++listings;
    const PortList list = ListSerialPorts();
    ASSERT_EQ(list.error, "");
    ASSERT_NE(Find(list, "/dev/ttyUSB0"), nullptr);
    for (const SerialPortInfo& goes : list.ports) {
      if (goes.device == "/dev/ttyUSB0") continue;
      ++seen;
      ASSERT_TRUE(goes.usb) << goes.device;
      EXPECT_EQ(goes.usb->serial, "GOES");
      EXPECT_EQ(goes.driver, "ftdi_sio");
    }
  }
  RecordProperty("listings", listings);
  RecordProperty("adapters seen coming and going", seen);
}

TEST(Discovery, IdentityOfAnOpenedPortsDevice) {
  FakePorts fake;
  fake.AddAdapter({.tty = "ttyUSB0", .serial = "A1", .usbPath = "1-1"});
  fake.AddAdapter({.tty = "ttyUSB1", .serial = "B2", .usbPath = "1-2"});
  fake.AddUart("ttyS0", 4);
  const std::optional<UsbIdentity> id = UsbIdentityOfPort("/dev/ttyUSB1");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->serial, "B2");
  EXPECT_EQ(id->vendorId, "0403");
  EXPECT_EQ(id->usbPath, "1-2:1.0");
  for (const char* none : {"/dev/ttyS0", "/dev/ttyUSB7", "sim", "rfc2217://localhost:2217", ""}) {
    EXPECT_FALSE(UsbIdentityOfPort(none)) << none;
  }
}

}  // namespace
}  // namespace tarvisp
