// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/latency.h"

#include <cstdio>

#include "device/serial_line.h"

namespace tarvisp::cli {
namespace {

// Puts the probe's timing into words: which driver serves a port, how long a record waits for its
// answer, and what can shorten that wait. RoundTripReport gives the figures and stops there for a
// network port or a quick adapter; otherwise it looks the port up and appends SlowAdapterAdvice,
// which picks its text by driver and by the answer to the low-latency request. Nothing here
// changes a setting; the functions only build strings.
std::string Ms(Micros us) {
  char text[32];
  // One decimal is kept, so 1234 us reads "1.2 ms"; snprintf cuts at the buffer's end instead of
  // running past it.
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
  return text;
}

}  // namespace

std::string DriverReport(const std::string& port) {
  const SystemPortInfo info = SystemPortOf(port);
  if (info.driver.empty()) return {};
  return "driver of " + port + ": " + info.driver;
}

std::string RoundTripReport(const std::string& port, const ops::RoundTrip& trip,
                            const LowLatency& asked, bool networkPort) {
  std::string text = "round trip " + Ms(trip.median) +
                     " from a record's last character to its answer's last (median of " +
                     std::to_string(trip.samples) + "); the line's own time " + Ms(trip.line);
  // The limit itself still counts as quick: an excess of exactly 4000 us ends here, 4001 us brings
  // the advice.
  if (networkPort || trip.Excess() <= kSlowAdapterUs) return text;
  return text + ".\nThe answers wait about " + Ms(trip.Excess()) +
         " beyond the line, every record: a USB adapter's latency timer (16 ms by default on "
         "FTDI chips)." +
         SlowAdapterAdvice(port, SystemPortOf(port), asked);
}

std::string SlowAdapterAdvice(const std::string& port, const SystemPortInfo& info,
                              const LowLatency& asked) {
#ifdef _WIN32
  (void)port;
  (void)info;
  (void)asked;
  return " To lower it, in the Device Manager: Ports (COM & LPT), the adapter's port, Properties, "
         "Port Settings, Advanced, Latency Timer (msec): 1";
#else
  using Answer = LowLatency::Answer;
  constexpr char kFtdiDriver[] = "ftdi_sio";
  std::string text;
  // Describe may have nothing to say about the request; then no sentence is added, and no stray "
  // tarvisp-cli .".
  if (const std::string answer = Describe(asked); !answer.empty()) {
    text += " tarvisp-cli " + answer + ".";
  }
  // Linux lets a user set the timer of FTDI's driver only.
  if (!info.driver.empty() && info.driver != kFtdiDriver) {
    // Leaves before the sysfs and udev lines, which fit only ftdi_sio. An empty driver name does
    // not come here: it goes on to the FTDI advice.
    return text + " Its driver, " + info.driver +
           ", has no latency timer to set; an FTDI adapter hands over within 1 ms once asked.";
  }
  switch (asked.answer) {
    case Answer::kNotAsked:
      break;
    case Answer::kRefused:
    case Answer::kIgnored:
      // setserial makes the very call that was just refused.
      text += " Asking again (setserial low_latency) would get the same answer; " +
              std::string(kFtdiDriver) + " sets the timer through a file of its own.";
      break;
    case Answer::kGranted:
    case Answer::kAlreadyOn:
      text += " The flag is on, yet the answers still wait; " + std::string(kFtdiDriver) +
              " sets the timer through a file of its own.";
      break;
  }
  // A port with no name under /dev (a pseudo-terminal, a relay) has no sysfs entry: an example.
  const bool named = !info.name.empty();
  const std::string name = named ? info.name : "ttyUSB0";
  text += named ? " To lower the timer to 1 ms until the adapter is unplugged:\n"
                : " For an FTDI adapter at /dev/ttyUSB0, to lower the timer to 1 ms until it is "
                  "unplugged:\n";
  text += "  echo 1 | sudo tee /sys/bus/usb-serial/devices/" + name + "/latency_timer\n";
  // Suggested only while nobody has asked yet; after any other answer the flag was already tried.
  if (asked.answer == Answer::kNotAsked) text += "  setserial " + port + " low_latency\n";
  return text +
         "For good, a udev rule, e.g. in /etc/udev/rules.d/99-serial-latency.rules:\n"
         "  ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"" +
         std::string(kFtdiDriver) + "\", ATTR{latency_timer}=\"1\"";
#endif
}

}  // namespace tarvisp::cli
