// Windows names its ports COMn and keeps their adapters in SetupAPI, which this build does not
// read: listing ports and naming them by USB identity say so instead of finding nothing.
#include "device/port_discovery.h"

namespace tarvisp {

bool PortDiscoveryBuiltIn() {
  return false;
}

PortList ListSerialPorts() {
  PortList list;
  list.error =
      "this build for Windows cannot list serial ports: the Device Manager shows them under "
      "Ports (COM & LPT)";
  return list;
}

std::optional<UsbIdentity> UsbIdentityOfPort(const std::string&) {
  return std::nullopt;
}

}  // namespace tarvisp
