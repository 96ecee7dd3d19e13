// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cctype>

#include "device/port_discovery.h"

namespace tarvisp {
namespace {

// Reads usb: patterns, matches them against a list of ports and puts ports in a stable order.
// UsbNumber brings the ids of patterns and of Windows instance IDs to one form, four lower-case
// hex digits, so that Matches can compare plain strings. NaturalLess serves both sorts, and each
// falls back to a plain comparison where it finds neither of two different names less. Nothing
// here asks the system or keeps state between calls.
constexpr char kPatternForm[] = "write usb:VID:PID, usb:VID:PID:SERIAL or usb:VID:PID:*";

// Up to four hex digits as USB writes them: "403" and "0403" are one vendor.
std::optional<std::string> UsbNumber(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  // The missing places are filled first: "403" starts from "0" and ends as "0403".
  std::string out(4 - text.size(), '0');
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// "1-1.10:1.0" after "1-1.2:1.0": numbers compare as numbers.
bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      std::string_view na = a.substr(i, ei - i);
      std::string_view nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, so runs of any length compare
      // without conversion or overflow: "10" follows "2" by size, "12" follows "10" by text.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      // Equal numbers may differ in length ("01" and "1"), so each index skips its own run.
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // One text has run out: "ttyS" comes before "ttyS1". With nothing left of either, neither is
  // less, even for "01" and "1".
  return a.size() - i < b.size() - j;
}

}  // namespace

bool IsUsbPattern(std::string_view port) {
  return port.starts_with(kUsbPrefix);
}

bool ParseUsbPattern(std::string_view text, UsbPattern& pattern, std::string* why) {
  auto fail = [why](std::string words) {
    if (why != nullptr) *why = std::move(words);
    return false;
  };
  if (!IsUsbPattern(text)) return fail("it does not start with usb:");
  text.remove_prefix(kUsbPrefix.size());
  UsbPattern p;
  const std::size_t colon = text.find(':');
  // Without a colon this takes all the rest, so the vendor id is judged before the missing product
  // id is reported.
  const std::optional<std::string> vendor = UsbNumber(text.substr(0, colon));
  if (!vendor) {
    return fail(text.substr(0, colon).empty()
                    ? std::string("no vendor id; ") + kPatternForm
                    : "'" + std::string(text.substr(0, colon)) +
                          "' is not a vendor id (up to four hex digits, e.g. 0403)");
  }
  p.vendorId = *vendor;
  if (colon == std::string_view::npos) {
    return fail(std::string("no product id; ") + kPatternForm);
  }
  text.remove_prefix(colon + 1);
  const std::size_t second = text.find(':');
  const std::string_view product = text.substr(0, second);
  // The star counts here only as the last part: "usb:0403:*" leaves productId unset, while
  // "usb:0403:*:A5" goes on to UsbNumber, which refuses it.
  if (product == "*" && second == std::string_view::npos) {
    p.every = true;
  } else if (const std::optional<std::string> id = UsbNumber(product)) {
    p.productId = *id;
  } else {
    return fail(product.empty() ? std::string("no product id; ") + kPatternForm
                                : "'" + std::string(product) +
                                      "' is not a product id (up to four hex digits, e.g. 6001, "
                                      "or * as the last part for every one)");
  }
  if (second != std::string_view::npos) {
    // The serial number is the rest, colons and all.
    const std::string_view serial = text.substr(second + 1);
    if (serial.empty()) {
      return fail("no serial number after the last ':' (':*' takes every match)");
    }
    if (serial == "*") {
      // The serial stays unset, so this matches the same ports as the pattern without ":*"; only
      // the flag differs, and Matches does not look at it.
      p.every = true;
    } else if (serial.find('*') != std::string_view::npos) {
      return fail(
          "'*' stands alone, as the last part, for every match; it matches no part of "
          "a serial number");
    } else if (std::any_of(serial.begin(), serial.end(), [](char c) {
                 return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
               })) {
      return fail("the serial number holds a control character, which none has");
    } else {
      p.serial = std::string(serial);
    }
  }
  // Written only on success: a failed parse leaves the caller's pattern as it was.
  pattern = std::move(p);
  return true;
}

bool Matches(const UsbPattern& pattern, const UsbIdentity& usb) {
  return usb.vendorId == pattern.vendorId &&
         (!pattern.productId || usb.productId == *pattern.productId) &&
         (!pattern.serial || usb.serial == *pattern.serial);
}

std::vector<SerialPortInfo> MatchUsbPattern(const UsbPattern& pattern,
                                            const std::vector<SerialPortInfo>& ports) {
  // Pointers into `ports`, so that sorting copies no strings. Each one has a USB identity, which
  // the comparison below relies on.
  std::vector<const SerialPortInfo*> order;
  for (const SerialPortInfo& port : ports) {
    if (port.usb && Matches(pattern, *port.usb)) order.push_back(&port);
  }
  std::sort(order.begin(), order.end(), [](const SerialPortInfo* a, const SerialPortInfo* b) {
    const UsbIdentity& x = *a->usb;
    const UsbIdentity& y = *b->usb;
    // NaturalLess would put an empty serial first; this puts it last.
    if (x.serial.empty() != y.serial.empty()) return y.serial.empty();
    for (const auto& [p, q] : {std::pair{&x.serial, &y.serial}, std::pair{&x.usbPath, &y.usbPath},
                               std::pair{&a->device, &b->device}}) {
      if (NaturalLess(*p, *q)) return true;
      if (NaturalLess(*q, *p)) return false;
      if (*p != *q) return *p < *q;  // "01" and "1"
    }
    return false;
  });
  std::vector<SerialPortInfo> found;
  for (const SerialPortInfo* port : order) found.push_back(*port);
  return found;
}

void SortByDevice(std::vector<SerialPortInfo>& ports) {
  std::vector<std::size_t> order(ports.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, since the comparison reads `ports`; its elements are moved out only once the
  // order is settled.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::string& x = ports[a].device;
    const std::string& y = ports[b].device;
    return NaturalLess(x, y) || (!NaturalLess(y, x) && x < y);
  });
  std::vector<SerialPortInfo> sorted;
  for (std::size_t i : order) sorted.push_back(std::move(ports[i]));
  ports = std::move(sorted);
}

std::string UsbPatternOf(const UsbIdentity& usb) {
  std::string pattern = std::string(kUsbPrefix) + usb.vendorId + ":" + usb.productId;
  if (!usb.serial.empty()) pattern += ":" + usb.serial;
  return pattern;
}

std::optional<UsbIdentity> UsbIdentityOfInstanceId(std::string_view id) {
  auto upper = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string head = upper(id.substr(0, 4 + 4 + 4 + 1 + 4 + 4));  // USB\VID_xxxx&PID_xxxx
  // The length is checked first: substr throws when it starts beyond the end.
  if (head.size() != 21 || !head.starts_with("USB\\VID_") || head.substr(12, 5) != "&PID_") {
    return std::nullopt;
  }
  const std::optional<std::string> vendor = UsbNumber(id.substr(8, 4));
  const std::optional<std::string> product = UsbNumber(id.substr(17, 4));
  // An interface of a composite device has '&' at index 21, not the backslash. The size check also
  // keeps substr(22) in range, where an empty rest is allowed.
  if (!vendor || !product || id.size() < 22 || id[21] != '\\') return std::nullopt;
  UsbIdentity usb;
  usb.vendorId = *vendor;
  usb.productId = *product;
  const std::string_view instance = id.substr(22);
  // Windows' own instance IDs hold '&'; a serial number given by the device holds none.
  if (instance.find('&') == std::string_view::npos &&
      instance.find('\\') == std::string_view::npos) {
    // Taken from `id`, not from the upper-cased head, so the serial keeps its case, which Matches
    // compares exactly.
    usb.serial = std::string(instance);
  }
  return usb;
}

}  // namespace tarvisp
