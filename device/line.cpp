#include "device/line.h"

#include <map>
#include <mutex>
#include <utility>

#ifdef TARVISP_NETWORK_PORTS
#include "device/net_line.h"
#endif
#include "device/serial_line.h"

namespace tarvisp {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, LineFactory> factories;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

void Report(OpenError* why, OpenError reason) {
  if (why != nullptr) *why = reason;
}

}  // namespace

const char* Describe(OpenError why) {
  switch (why) {
    case OpenError::kNone:
      return "opened";
    case OpenError::kBadArgument:
      return "not a port number from 1 to 4, or not an accepted baud rate";
    case OpenError::kNoSuchDevice:
      return "no such device";
    case OpenError::kNotSerialPort:
      return "not a serial port";
    case OpenError::kInUse:
      return "in use by another program";
    case OpenError::kNoPermission:
      return "no permission to use it; add your user to the dialout group "
             "(sudo adduser $USER dialout), then log out and in again";
    case OpenError::kSettingsRefused:
      return "it refused the line settings";
    case OpenError::kUnreachable:
      return "the server cannot be reached";
    case OpenError::kOther:
      break;
  }
  return "the system refused to open it";
}

void RegisterLineFactory(const std::string& prefix, LineFactory factory) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.factories[prefix] = std::move(factory);
}

void UnregisterLineFactory(const std::string& prefix) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.factories.erase(prefix);
}

std::string LinePrefixOf(const std::string& name) {
  return name.substr(0, name.find(':'));
}

LineFactory FindLineFactory(const std::string& name) {
  const std::string prefix = LinePrefixOf(name);
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.factories.find(prefix);
  if (it == r.factories.end()) return {};
  return it->second;
}

std::unique_ptr<Line> OpenLine(const std::string& name, Clock& clock, OpenError* why,
                               std::string* detail) {
  if (LineFactory factory = FindLineFactory(name)) {
    std::unique_ptr<Line> line = factory(name, clock);
    Report(why, line ? OpenError::kNone : OpenError::kInUse);
    return line;
  }
  if (IsNetworkPort(name)) {
#ifdef TARVISP_NETWORK_PORTS
    return NetLine::Open(name, clock, why, detail);
#else
    Report(why, OpenError::kOther);
    if (detail != nullptr) *detail = "this build has no network ports";
    return nullptr;
#endif
  }
  return OpenSystemLine(name, clock, why, detail);
}

bool NetworkPortsBuiltIn() {
#ifdef TARVISP_NETWORK_PORTS
  return true;
#else
  return false;
#endif
}

#ifndef TARVISP_NETWORK_PORTS
// The forms of device/net_line.h, known without it so that they never mean a system port.
bool IsNetworkPort(const std::string& name) {
  return name.starts_with("rfc2217://") || name.starts_with("socket://");
}
#endif

std::string DeviceIdentity(const std::string& name) {
  if (IsNetworkPort(name) || FindLineFactory(name)) return name;
  return SystemDeviceIdentity(name);
}

}  // namespace tarvisp
