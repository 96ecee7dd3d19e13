/*
 * Words the findings about a port's speed: one text names the driver behind the port, the other
 * sets a measured round trip against the line's own time. The advice grows in steps, from the bare
 * figures to the cause to the remedy for the system at hand, and returns as soon as the rest would
 * not apply.
 */
#include "cli/latency.h"

#include <cstdio>

#include "device/serial_line.h"

namespace tarvisp::cli {
namespace {

// One decimal is kept, so 16000 us reads "16.0 ms".
std::string Ms(Micros us) {
  char text[32];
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
  // A network port stops here, as its delay is not that of a local adapter's timer. An excess of
  // exactly 4000 us also stops; 4001 gets the advice.
  if (networkPort || trip.Excess() <= kSlowAdapterUs) return text;
  text += ".\nThe answers wait about " + Ms(trip.Excess()) +
          " beyond the line, every record: a USB adapter's latency timer (16 ms by default on "
          "FTDI chips).";
#ifdef _WIN32
  (void)port;
  (void)asked;
  return text +
         " To lower it, in the Device Manager: Ports (COM & LPT), the adapter's port, Properties, "
         "Port Settings, Advanced, Latency Timer (msec): 1";
#else
  constexpr char kFtdiDriver[] = "ftdi_sio";
  const SystemPortInfo info = SystemPortOf(port);
  // NAME stands in the sysfs path for the user to replace when the system gives no device name.
  const std::string name = info.name.empty() ? "NAME" : info.name;
  if (const std::string answer = Describe(asked); !answer.empty()) {
    text += " tarvisp-cli " + answer + ".";
  }
  // Linux lets a user set the timer of FTDI's driver only.
  if (!info.driver.empty() && info.driver != kFtdiDriver) {
    return text + " Its driver, " + info.driver +
           ", has no latency timer to set; an FTDI adapter hands over within 1 ms once asked.";
  }
  // Reached with FTDI's driver or with none reported, so an unknown driver still gets the
  // commands.
  text +=
      " To lower the timer to 1 ms until the adapter is unplugged:\n"
      "  echo 1 | sudo tee /sys/bus/usb-serial/devices/" +
      name + "/latency_timer\n  setserial " + port +
      " low_latency\nFor good, a udev rule, e.g. in /etc/udev/rules.d/99-serial-latency.rules:\n"
      "  ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"" +
      std::string(kFtdiDriver) + "\", ATTR{latency_timer}=\"1\"";
  return text;
#endif
}

}  // namespace tarvisp::cli
