// SPDX-License-Identifier: GPL-3.0-or-later
// Port discovery through libudev: the kernel's device tree as udev sees it, with the links udev
// made (/dev/serial/by-id), without reading sysfs by hand.
#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "device/port_discovery.h"

namespace tarvisp {
namespace {

struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
using Udev = std::unique_ptr<udev, UdevFree>;
using UdevDevice = std::unique_ptr<udev_device, UdevFree>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, UdevFree>;

std::string Text(const char* value) {
  return value == nullptr ? std::string() : std::string(value);
}

std::string Attribute(udev_device* device, const char* name) {
  return Text(udev_device_get_sysattr_value(device, name));
}

// The identity of the USB device a tty belongs to; nothing when it belongs to none. Parents
// belong to `tty` and need no release.
std::optional<UsbIdentity> UsbOf(udev_device* tty) {
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (usb == nullptr) return std::nullopt;
  UsbIdentity id;
  id.vendorId = Attribute(usb, "idVendor");
  id.productId = Attribute(usb, "idProduct");
  // A device that went while it was read has lost its attributes: no identity is better than a
  // wrong one.
  if (id.vendorId.size() != 4 || id.productId.size() != 4) return std::nullopt;
  std::transform(id.vendorId.begin(), id.vendorId.end(), id.vendorId.begin(), ::tolower);
  std::transform(id.productId.begin(), id.productId.end(), id.productId.begin(), ::tolower);
  id.serial = Attribute(usb, "serial");
  id.manufacturer = Attribute(usb, "manufacturer");
  id.product = Attribute(usb, "product");
  udev_device* interface =
      udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");
  id.usbPath = Text(udev_device_get_sysname(interface != nullptr ? interface : usb));
  return id;
}

// The driver that serves the port: the nearest parent's that has one (ttyUSB0's usb-serial port
// for ftdi_sio, the interface for cdc_acm, the platform or PnP device of a UART). Recent kernels
// put the serial core's own devices (bus serial-base, drivers "port" and "ctrl") in between.
std::string DriverOf(udev_device* tty) {
  for (udev_device* d = udev_device_get_parent(tty); d != nullptr; d = udev_device_get_parent(d)) {
    if (Text(udev_device_get_subsystem(d)) == "serial-base") continue;
    if (const char* driver = udev_device_get_driver(d)) return driver;
  }
  return {};
}

// From the DEVLINKS property, which udev makes of the links it keeps for the device.
std::string ById(udev_device* tty) {
  constexpr std::string_view kById = "/dev/serial/by-id/";
  const std::string links = Text(udev_device_get_property_value(tty, "DEVLINKS"));
  for (std::size_t at = 0; at < links.size();) {
    std::size_t end = links.find(' ', at);
    if (end == std::string::npos) end = links.size();
    const std::string link = links.substr(at, end - at);
    if (link.starts_with(kById)) return link;
    at = end + 1;
  }
  return {};
}

// A port from the tty device `tty`; nothing for a tty that is no serial port one may open.
std::optional<SerialPortInfo> PortOf(udev_device* tty) {
  const char* node = udev_device_get_devnode(tty);
  // Virtual consoles, ptmx and the like have no parent device.
  if (node == nullptr || udev_device_get_parent(tty) == nullptr) return std::nullopt;
  // A UART slot of the 8250 driver with no UART behind it says so by its type 0 (unknown).
  if (Attribute(tty, "type") == "0") return std::nullopt;
  SerialPortInfo port;
  port.device = node;
  port.byId = ById(tty);
  port.driver = DriverOf(tty);
  port.usb = UsbOf(tty);
  // A USB device whose identity cannot be read is going: it is no port without one.
  if (!port.usb && udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")) {
    return std::nullopt;
  }
  return port;
}

// Whether the device at `syspath` is still there: one that went while it was read is left out.
bool StillThere(const char* syspath) {
  struct stat st {};
  return syspath != nullptr && ::stat(syspath, &st) == 0;
}

}  // namespace

PortList ListSerialPorts() {
  PortList list;
  const Udev u(udev_new());
  const UdevEnumerate scan(u ? udev_enumerate_new(u.get()) : nullptr);
  if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0) {
    list.error = "udev is not available";
    return list;
  }
  if (const int r = udev_enumerate_scan_devices(scan.get()); r < 0) {
    list.error = std::string("udev cannot list the devices: ") + std::strerror(-r);
    return list;
  }
  for (udev_list_entry* e = udev_enumerate_get_list_entry(scan.get()); e != nullptr;
       e = udev_list_entry_get_next(e)) {
    const char* syspath = udev_list_entry_get_name(e);
    const UdevDevice tty(udev_device_new_from_syspath(u.get(), syspath));
    if (!tty) continue;  // gone since the scan
    std::optional<SerialPortInfo> port = PortOf(tty.get());
    if (port && StillThere(syspath)) list.ports.push_back(std::move(*port));
  }
  SortByDevice(list.ports);
  return list;
}

std::optional<UsbIdentity> UsbIdentityOfPort(const std::string& device) {
  // stat follows a by-id link to the node.
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  const Udev u(udev_new());
  if (!u) return std::nullopt;
  const UdevDevice tty(udev_device_new_from_devnum(u.get(), 'c', st.st_rdev));
  if (!tty) return std::nullopt;
  return UsbOf(tty.get());
}

}  // namespace tarvisp
