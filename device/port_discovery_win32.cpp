// SPDX-License-Identifier: GPL-3.0-or-later
// Port discovery through SetupAPI: the present devices of the Ports class with a COM name, and
// for each the USB device it belongs to, found up the device tree (a USB serial driver's port, or
// the interface of a composite device, sits below it).
#include <windows.h>
// After windows.h, which they need.
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <cctype>

#include "device/port_discovery.h"

namespace tarvisp {
namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

std::string InstanceId(DEVINST node) {
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  return Utf8(id);
}

// A text property of the device tree's node; empty where it has none.
std::string NodeText(DEVINST node, ULONG property) {
  wchar_t text[512] = {};
  ULONG size = sizeof text - sizeof(wchar_t);
  ULONG type = 0;
  if (CM_Get_DevNode_Registry_PropertyW(node, property, &type, text, &size, 0) != CR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return Utf8(text);
}

// The USB device the port belongs to: the nearest node up the tree whose instance ID is a USB
// device's (not an interface's).
std::optional<UsbIdentity> UsbOf(DEVINST port) {
  DEVINST node = port;
  for (int depth = 0; depth < 8; ++depth) {
    if (std::optional<UsbIdentity> usb = UsbIdentityOfInstanceId(InstanceId(node))) {
      usb->manufacturer = NodeText(node, CM_DRP_MFG);
      usb->product = NodeText(node, CM_DRP_DEVICEDESC);
      usb->usbPath = NodeText(node, CM_DRP_LOCATION_INFORMATION);  // "Port_#0002.Hub_#0001"
      return usb;
    }
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
    node = parent;
  }
  return std::nullopt;
}

// "COM3" from the port's device key; empty for LPT ports and ports that are gone.
std::string PortName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t name[64] = {};
  DWORD size = sizeof name - sizeof(wchar_t);
  DWORD type = 0;
  const LONG read =
      RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_SZ) return {};
  const std::string port = Utf8(name);
  return port.starts_with("COM") ? port : std::string();
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

PortList ListSerialPorts() {
  PortList list;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    list.error = "SetupAPI cannot list the ports (error " + std::to_string(GetLastError()) + ")";
    return list;
  }
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  // A port unplugged meanwhile fails its questions and is left out.
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    SerialPortInfo port;
    port.device = PortName(set, device);
    if (port.device.empty()) continue;
    port.driver = NodeText(device.DevInst, CM_DRP_SERVICE);  // "FTSER2K", "usbser", "Serial"
    port.usb = UsbOf(device.DevInst);
    list.ports.push_back(std::move(port));
  }
  SetupDiDestroyDeviceInfoList(set);
  SortByDevice(list.ports);
  return list;
}

std::optional<UsbIdentity> UsbIdentityOfPort(const std::string& device) {
  std::string name = Upper(device);
  if (name.starts_with("\\\\.\\")) name.erase(0, 4);
  if (!name.starts_with("COM")) return std::nullopt;
  for (const SerialPortInfo& port : ListSerialPorts().ports) {
    if (Upper(port.device) == name) return port.usb;
  }
  return std::nullopt;
}

}  // namespace tarvisp
