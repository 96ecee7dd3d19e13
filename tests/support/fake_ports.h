// SPDX-License-Identifier: GPL-3.0-or-later
// Serial ports that libudev finds, made under umockdev: USB adapters with their identities
// (vendor, product, serial number, texts, driver, by-id link), motherboard UARTs and virtual
// consoles. The test program runs with umockdev's library preloaded (LD_PRELOAD, as
// umockdev-wrapper sets it; tests/CMakeLists.txt does so for these programs); without it the
// fixture fails rather than letting the tests read the machine's own ports.
//
//   FakePorts ports;
//   ports.AddAdapter({.tty = "ttyUSB0", .serial = "A50285BI"});
#pragma once

#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarvisp::test {

struct FakeAdapter {
  std::string tty = "";  // "ttyUSB0", "ttyACM0"
  std::string vendor = "0403";
  std::string product = "6001";
  std::string serial = "";  // empty: the device has none
  std::string manufacturer = "FTDI";
  std::string productName = "FT232R USB UART";
  std::string usbPath = "1-1";  // the USB device's name on its bus
  std::string driver = "ftdi_sio";
  bool acm = false;   // a CDC ACM device: the tty hangs off the interface itself
  bool byId = true;   // udev made its /dev/serial/by-id link
  int interface = 0;  // the interface of a multi-port adapter
  bool node = true;   // umockdev makes its /dev node, a pseudo-terminal
};

class FakePorts {
 public:
  FakePorts() : bed_(umockdev_testbed_new()) {
    // Without the preload, libudev would read the real /sys.
    if (!umockdev_in_mock_environment()) {
      ADD_FAILURE() << "umockdev's preload library is not loaded: run under umockdev-wrapper";
      std::abort();
    }
  }
  ~FakePorts() { g_object_unref(bed_); }
  FakePorts(const FakePorts&) = delete;
  FakePorts& operator=(const FakePorts&) = delete;

  // The adapter's USB device, interface, usb-serial port (not for ACM) and tty; returns the sysfs
  // path of the USB device, which Remove takes.
  std::string AddAdapter(const FakeAdapter& a) {
    const std::string base = "/devices/pci0000:00/0000:00:14.0/usb1/" + a.usbPath;
    std::string text = "P: " + base +
                       "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + a.vendor +
                       "\nA: idProduct=" + a.product + "\n";
    if (!a.serial.empty()) text += "A: serial=" + a.serial + "\n";
    if (!a.manufacturer.empty()) text += "A: manufacturer=" + a.manufacturer + "\n";
    if (!a.productName.empty()) text += "A: product=" + a.productName + "\n";
    const std::string number = "0" + std::to_string(a.interface);
    const std::string interface = base + "/" + a.usbPath + ":1." + std::to_string(a.interface);
    text += "\nP: " + interface +
            "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=" + number + "\n";
    std::string parent = interface;
    if (a.acm) {
      text += "E: DRIVER=" + a.driver + "\nL: driver=../../../../../../bus/usb/drivers/" +
              a.driver + "\n";
    } else {
      parent = interface + "/" + a.tty;
      text += "\nP: " + parent + "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=" + a.driver +
              "\nL: driver=../../../../../../../bus/usb-serial/drivers/" + a.driver + "\n";
    }
    const int major = a.acm ? 166 : 188;
    const std::string minor = std::to_string(next_minor_++);
    text += "\nP: " + parent + "/tty/" + a.tty + (a.node ? "\nN: " + a.tty : "") +
            "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + a.tty + "\nE: MAJOR=" + std::to_string(major) +
            "\nE: MINOR=" + minor + "\nA: dev=" + std::to_string(major) + ":" + minor + "\n";
    if (a.byId && a.node) {
      const std::string link =
          "serial/by-id/usb-" + Underscored(a.manufacturer) + "_" + Underscored(a.productName) +
          (a.serial.empty() ? "" : "_" + a.serial) + "-if" + number + (a.acm ? "" : "-port0");
      text += "S: " + link + "\nE: DEVLINKS=/dev/" + link + " /dev/serial/by-path/pci-" +
              a.usbPath + "\n";
    }
    Add(text);
    chains_[base] = {parent + "/tty/" + a.tty, parent, interface, base};
    return "/sys" + base;
  }

  // A UART of the 8250 driver on the PnP bus; `type` 0 is a slot with no UART behind it.
  void AddUart(const std::string& tty, int type) {
    const std::string device = "/devices/pnp0/00:0" + std::to_string(next_minor_ % 10);
    const std::string minor = std::to_string(64 + next_minor_++);
    Add("P: " + device +
        "\nE: SUBSYSTEM=pnp\nE: DRIVER=serial\nL: driver=../../../bus/pnp/drivers/serial\n\nP: " +
        device + "/tty/" + tty + "\nN: " + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty +
        "\nE: MAJOR=4\nE: MINOR=" + minor + "\nA: dev=4:" + minor +
        "\nA: type=" + std::to_string(type) + "\n");
  }

  // A virtual console: a tty with no device behind it.
  void AddConsole(const std::string& tty) {
    const std::string minor = std::to_string(next_minor_++ % 63 + 1);
    Add("P: /devices/virtual/tty/" + tty + "\nN: " + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" +
        tty + "\nE: MAJOR=4\nE: MINOR=" + minor + "\nA: dev=4:" + minor + "\n");
  }

  // The adapter AddAdapter made at `syspath`, its tty first, as the kernel takes an unplugged
  // device apart (umockdev alone would remove the parent's files while the tty is still there).
  void Remove(const std::string& syspath) {
    std::vector<std::string> chain = chains_.at(syspath.substr(4));
    chain.erase(std::unique(chain.begin(), chain.end()), chain.end());  // ACM: no usb-serial port
    for (const std::string& device : chain) {
      umockdev_testbed_remove_device(bed_, ("/sys" + device).c_str());
    }
    chains_.erase(syspath.substr(4));
  }

  // The device's directory gone while its class link stays: what a listing that began before
  // the unplug still meets.
  void RemoveLeavingLink(const std::string& syspath) {
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    std::filesystem::remove_all(std::string(root) + syspath);
    g_free(root);
  }

 private:
  static std::string Underscored(std::string text) {
    for (char& c : text) {
      if (c == ' ') c = '_';
    }
    return text;
  }

  void Add(const std::string& text) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed_, text.c_str(), &error)) {
      ADD_FAILURE() << "umockdev refuses a fake device: " << error->message << "\n" << text;
      g_error_free(error);
    }
  }

  UMockdevTestbed* bed_;
  std::map<std::string, std::vector<std::string>> chains_;  // by USB device: tty first
  int next_minor_ = 0;
};

}  // namespace tarvisp::test
