// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/ports.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "cli/board.h"
#include "cli/report.h"
#include "cli/text.h"
#include "device/line.h"

namespace tarvisp::cli {
namespace {

using Json = nlohmann::ordered_json;

// Text as wide as a terminal shows it: one column a character, escapes included.
std::size_t Columns(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
  }));
}

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : Printable(text);
}

Json OrNull(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

Json PortJson(const SerialPortInfo& port) {
  Json usb = nullptr;
  if (port.usb) {
    const UsbIdentity& id = *port.usb;
    usb = {{"vendor_id", id.vendorId},      {"product_id", id.productId},
           {"serial", OrNull(id.serial)},   {"manufacturer", OrNull(id.manufacturer)},
           {"product", OrNull(id.product)}, {"usb_path", OrNull(id.usbPath)},
           {"pattern", UsbPatternOf(id)}};
  }
  return {{"event", "port"},
          {"device", port.device},
          {"by_id", OrNull(port.byId)},
          {"driver", OrNull(port.driver)},
          {"usb", usb}};
}

// `word` as a shell takes it back: quoted when it holds more than letters, digits and : . _ -
std::string ShellWord(const std::string& word) {
  const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.' || c == '_' ||
           c == '-' || c == '/';
  });
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// "/dev/ttyUSB0 (serial A50285BI)", "/dev/ttyUSB2 (no serial number, USB 1-1.3:1.0)"
std::string Described(const SerialPortInfo& port) {
  const UsbIdentity& id = *port.usb;
  return port.device + (id.serial.empty() ? " (no serial number, USB " + id.usbPath + ")"
                                          : " (serial " + id.serial + ")");
}

std::string Listed(const std::vector<SerialPortInfo>& ports) {
  std::string text;
  for (const SerialPortInfo& port : ports) text += (text.empty() ? "" : ", ") + Described(port);
  return text;
}

// Why nothing matched, with what is there instead.
std::string NoMatch(const std::string& word, const UsbPattern& pattern,
                    const std::vector<SerialPortInfo>& ports) {
  std::string text = "--port " + word + ": no serial port has this USB identity";
  UsbPattern model = pattern;
  model.serial.reset();
  if (const std::vector<SerialPortInfo> near = MatchUsbPattern(model, ports); !near.empty()) {
    return text + "; " + pattern.vendorId + ":" + pattern.productId.value_or("*") +
           " here: " + Listed(near);
  }
  const bool anyUsb = std::any_of(ports.begin(), ports.end(),
                                  [](const SerialPortInfo& p) { return p.usb.has_value(); });
  return text + (anyUsb ? "; tarvisp-cli ports lists the adapters there are"
                        : "; no USB serial adapter is attached");
}

}  // namespace

int ListPorts(const PortList& list, std::ostream& out, Reporter& reporter, bool json) {
  if (!list.error.empty()) {
    reporter.Error(0, "ports: " + list.error);
    return kExitConnect;
  }
  if (list.ports.empty()) {
    reporter.Note(0, "no serial ports found");
    return kExitOk;
  }
  if (json) {
    for (const SerialPortInfo& port : list.ports) out << JsonText(PortJson(port)) << '\n';
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows = {
      {"DEVICE", "DRIVER", "USB", "SERIAL", "MANUFACTURER", "PRODUCT", "BY-ID"}};
  for (const SerialPortInfo& port : list.ports) {
    const UsbIdentity none;
    const UsbIdentity& id = port.usb ? *port.usb : none;
    rows.push_back({Printable(port.device), OrDash(port.driver),
                    port.usb ? id.vendorId + ":" + id.productId : "-", OrDash(id.serial),
                    OrDash(id.manufacturer), OrDash(id.product), OrDash(port.byId)});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Columns(row[c]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - Columns(row[c]) + 2, ' ');
    }
    out << line << '\n';
  }
  const auto usb = std::find_if(list.ports.begin(), list.ports.end(),
                                [](const SerialPortInfo& p) { return p.usb.has_value(); });
  if (usb != list.ports.end()) {
    reporter.Note(
        0, reporter.Name("name a port by its adapter, e.g. --port " +
                         ShellWord(UsbPatternOf(*usb->usb)) + " (:* at the end: every match)"));
  }
  return kExitOk;
}

ChosenPorts ChoosePorts(const std::vector<std::string>& given,
                        const std::function<PortList()>& list) {
  ChosenPorts chosen;
  std::optional<PortList> present;
  std::vector<std::string> words;  // the --port that gave each of chosen.ports
  for (const std::string& word : given) {
    UsbPattern pattern;
    if (!ParseUsbPattern(word, pattern, nullptr)) {
      chosen.ports.push_back(word);
      words.push_back(word);
      continue;
    }
    if (!present) present = list();
    if (!present->error.empty()) {
      chosen.error = "--port " + word + ": cannot list the serial ports: " + present->error;
      chosen.exitCode = kExitConnect;
      return chosen;
    }
    const std::vector<SerialPortInfo> found = MatchUsbPattern(pattern, present->ports);
    if (found.empty()) {
      chosen.error = NoMatch(word, pattern, present->ports);
      chosen.exitCode = kExitConnect;
      return chosen;
    }
    if (found.size() > 1 && !pattern.every) {
      chosen.error = "--port " + word + " names " + std::to_string(found.size()) +
                     " ports: " + Listed(found) +
                     (pattern.serial ? "; end it in :* for a board on each, or name the device"
                                     : "; add :SERIAL to name one, or end it in :* for a board "
                                       "on each");
      chosen.exitCode = kExitUsage;
      return chosen;
    }
    chosen.notes.push_back(word + " is " + Listed(found));
    for (const SerialPortInfo& port : found) {
      chosen.ports.push_back(port.device);
      words.push_back(word);
      if (found.size() > 1 && port.usb->serial.empty()) {
        chosen.warnings.push_back(word + ": " + port.device +
                                  " has no serial number: its place among the boards follows "
                                  "its USB socket (" +
                                  port.usb->usbPath + "), not the adapter");
      }
    }
  }
  // A board named twice, once by its identity: said in the words given.
  for (std::size_t i = 0; i < chosen.ports.size(); ++i) {
    for (std::size_t j = i + 1; j < chosen.ports.size(); ++j) {
      const bool pattern = IsUsbPattern(words[i]) || IsUsbPattern(words[j]);
      if (!pattern || KindOfLine(chosen.ports[i]) != KindOfLine(chosen.ports[j]) ||
          !SameDevice(chosen.ports[i], chosen.ports[j])) {
        continue;
      }
      chosen.error = "--port " + words[i] + " and --port " + words[j] + " both name " +
                     chosen.ports[j] + ": the same board twice";
      chosen.exitCode = kExitUsage;
      return chosen;
    }
  }
  return chosen;
}

}  // namespace tarvisp::cli
