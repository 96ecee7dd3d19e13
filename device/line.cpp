// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/line.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#ifdef TARVISP_NETWORK_PORTS
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <set>

#include "device/net_line.h"
#endif
#include "device/serial_line.h"

namespace tarvisp {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, LineFactory> factories;
};

// The table is built on the first call, and the language makes that safe across threads. A
// registration made during static initialization therefore finds it ready.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// What the factory of the registered line being opened on this thread said of its refusal.
thread_local std::pair<OpenError, std::string> registeredRefusal;

void Report(OpenError* why, OpenError reason) {
  if (why != nullptr) *why = reason;
}

// The forms of device/net_line.h, known in every build so that they never mean a system port.
struct Scheme {
  // Includes the "://", so "socket:1" matches no scheme and falls through to a system port.
  std::string_view prefix;
  bool rfc2217;
};
constexpr Scheme kNetworkSchemes[] = {{"rfc2217://", true}, {"socket://", false}};

const Scheme* SchemeOf(const std::string& name) {
  for (const Scheme& s : kNetworkSchemes) {
    if (name.starts_with(s.prefix)) return &s;
  }
  return nullptr;
}

// The kind of line `name` means, and a registered line's factory.
struct Choice {
  LineKind kind;
  LineFactory factory;
};
// Hands the factory back with the kind, so OpenLine needs no second lookup, between which another
// thread could unregister the prefix. A prefix registered with an empty function tests false here
// and is treated as not registered.
Choice Choose(const std::string& name) {
  if (LineFactory factory = FindLineFactory(name)) return {LineKind::kRegistered, factory};
  if (IsNetworkPort(name)) return {LineKind::kNetwork, {}};
  return {LineKind::kSystem, {}};
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

#ifdef TARVISP_NETWORK_PORTS
// The addresses `host` resolves to, as bytes: an IPv4 address mapped into IPv6 as itself, and
// every loopback address, and the unspecified one a connect also takes for this machine, as one.
// Empty when it does not resolve.
std::set<std::string> AddressesOf(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::set<std::string> addresses;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  const auto v4 = [&](const unsigned char* bytes) {
    const bool local =
        bytes[0] == 127 || std::all_of(bytes, bytes + 4, [](auto b) { return b == 0; });
    addresses.insert(local ? "loopback" : std::string(reinterpret_cast<const char*>(bytes), 4));
  };
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      in_addr ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      unsigned char bytes[4];
      std::memcpy(bytes, &ip, 4);
      v4(bytes);
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&ip)) {
        v4(ip.s6_addr + 12);
      } else if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) {
        addresses.insert("loopback");
      } else {
        addresses.insert(std::string(reinterpret_cast<const char*>(ip.s6_addr), 16));
      }
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}
#endif

bool SameHost(const std::string& a, const std::string& b) {
  if (Lower(a) == Lower(b)) return true;
#ifdef TARVISP_NETWORK_PORTS
  const std::set<std::string> one = AddressesOf(a);
  const std::set<std::string> other = AddressesOf(b);
  return std::any_of(one.begin(), one.end(),
                     [&](const std::string& x) { return other.contains(x); });
#else
  return false;
#endif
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
    case OpenError::kClosedByServer:
      return "the server closed the connection";
    case OpenError::kNoRfc2217Answer:
      return "the server does not answer over RFC 2217";
    case OpenError::kNoNetworkPorts:
      return "this build has no network ports (rfc2217://, socket://)";
    case OpenError::kOther:
      break;
  }
  return "the system refused to open it";
}

std::string Describe(const LowLatency& asked) {
  std::string answer;
  switch (asked.answer) {
    case LowLatency::Answer::kNotAsked:
      return {};
    case LowLatency::Answer::kGranted:
      answer = "granted";
      break;
    case LowLatency::Answer::kAlreadyOn:
      answer = "it was on already";
      break;
    case LowLatency::Answer::kRefused:
      answer = "refused";
      break;
    case LowLatency::Answer::kIgnored:
      answer = "accepted, but the flag reads back off";
      break;
  }
  if (!asked.detail.empty()) answer += " (" + asked.detail + ")";
  return "asked the driver for low latency (ASYNC_LOW_LATENCY): " + answer;
}

std::size_t Line::WaitQuiet(std::size_t count, Micros silence) {
  std::size_t waiting = Waiting();
  while (waiting < count && Alive()) {
    const std::size_t now = WaitFor(waiting + 1, silence);
    if (now <= waiting) break;
    waiting = now;
  }
  return waiting;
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
  // Without a colon, find gives npos and substr returns the whole name: "sim" and "sim:board2"
  // both give "sim".
  return name.substr(0, name.find(':'));
}

LineFactory FindLineFactory(const std::string& name) {
  const std::string prefix = LinePrefixOf(name);
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.factories.find(prefix);
  if (it == r.factories.end()) return {};
  // The copy is made while the lock is held, so it stays callable after the prefix is unregistered
  // or replaced, and a factory may itself use the registry without deadlock.
  return it->second;
}

void RefuseRegisteredOpen(OpenError why, std::string detail) {
  registeredRefusal = {why, std::move(detail)};
}

LineKind KindOfLine(const std::string& name) {
  return Choose(name).kind;
}

std::unique_ptr<Line> OpenLine(const std::string& name, Clock& clock, OpenError* why,
                               std::string* detail) {
  Choice choice = Choose(name);
  switch (choice.kind) {
    case LineKind::kRegistered: {
      registeredRefusal = {OpenError::kInUse, {}};
      std::unique_ptr<Line> line = choice.factory(name, clock);
      Report(why, line ? OpenError::kNone : registeredRefusal.first);
      if (!line && detail != nullptr) *detail = std::move(registeredRefusal.second);
      return line;
    }
    case LineKind::kNetwork:
#ifdef TARVISP_NETWORK_PORTS
      return NetLine::Open(name, clock, why, detail);
#else
      Report(why, OpenError::kNoNetworkPorts);
      return nullptr;
#endif
    case LineKind::kSystem:
      break;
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

bool IsNetworkPort(const std::string& name) {
  return SchemeOf(name) != nullptr;
}

// Checks run in a fixed order: scheme, brackets, port digits, host, port range. A name with
// several faults reports the first of these.
std::optional<NetworkAddress> ParseNetworkPort(const std::string& name, std::string* why) {
  auto refuse = [why](const std::string& text) -> std::optional<NetworkAddress> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  const Scheme* scheme = SchemeOf(name);
  if (scheme == nullptr) return refuse("not rfc2217://HOST:PORT or socket://HOST:PORT");
  const std::string where = name.substr(scheme->prefix.size());
  NetworkAddress address;
  address.rfc2217 = scheme->rfc2217;
  std::size_t colon = std::string::npos;
  if (where.starts_with("[")) {
    const std::size_t close = where.find(']');
    if (close == std::string::npos) return refuse("the IPv6 address lacks its closing ]");
    address.host = where.substr(1, close - 1);
    address.ipv6 = true;
    // For "[::1]:2000" the bracket closes at 4, the host is "::1" and the colon is at 5. Anything
    // but a colon after the bracket leaves npos, reported as a missing port.
    if (close + 1 < where.size() && where[close + 1] == ':') colon = close + 1;
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1:2000" gives
    // an empty host and the port ":1:2000", which is not a number.
    colon = where.find(':');
    address.host = where.substr(0, colon);
  }
  // Only characters that can occur in a host pass, so nothing reaches a library's own syntax.
  const bool hostGood =
      address.ipv6
          ? !address.host.empty() &&
                std::all_of(
                    address.host.begin(), address.host.end(),
                    [](unsigned char ch) { return std::isxdigit(ch) || ch == ':' || ch == '.'; })
          : !address.host.empty() && address.host.size() <= 253 &&
                std::all_of(address.host.begin(), address.host.end(), [](unsigned char ch) {
                  return std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_';
                });
  if (colon == std::string::npos || colon + 1 == where.size()) {
    return refuse("the port number is missing (HOST:PORT)");
  }
  const std::string port = where.substr(colon + 1);
  const std::size_t digits = static_cast<std::size_t>(
      std::find_if(port.begin(), port.end(), [](unsigned char ch) { return !std::isdigit(ch); }) -
      port.begin());
  if (digits == 0) return refuse("the port '" + port + "' is not a number");
  if (digits < port.size()) {
    return refuse("nothing may follow the port number ('" + port.substr(digits) + "')");
  }
  if (!hostGood) {
    return refuse("the host is not a name, an IPv4 address or a bracketed IPv6 address");
  }
  const std::size_t first = port.find_first_not_of('0');
  // Leading zeros do not count, so "0080" is 80 and "000" is refused. The length test must come
  // before std::stoul: with at most five significant digits the value cannot exceed 99999, so the
  // conversion cannot throw for overflow.
  if (first == std::string::npos || port.size() - first > 5 || std::stoul(port) > 65535) {
    return refuse("the port " + port + " is not from 1 to 65535");
  }
  address.port = static_cast<unsigned>(std::stoul(port));
  return address;
}

std::string DeviceIdentity(const std::string& name) {
  switch (KindOfLine(name)) {
    case LineKind::kSystem:
      return SystemDeviceIdentity(name);
    case LineKind::kNetwork:
      if (const std::optional<NetworkAddress> a = ParseNetworkPort(name)) {
        const std::string host = Lower(a->host);
        return (a->ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(a->port);
      }
      break;
    case LineKind::kRegistered:
      break;
  }
  return name;
}

bool SameDevice(const std::string& a, const std::string& b) {
  const LineKind kind = KindOfLine(a);
  if (kind != KindOfLine(b) || kind == LineKind::kRegistered) return a == b;
  if (kind == LineKind::kSystem) return SystemSameDevice(a, b);
  const std::optional<NetworkAddress> one = ParseNetworkPort(a);
  const std::optional<NetworkAddress> other = ParseNetworkPort(b);
  if (!one || !other) return a == b;
  return one->port == other->port && SameHost(one->host, other->host);
}

}  // namespace tarvisp
