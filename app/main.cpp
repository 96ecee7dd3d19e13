// tarvisp: the programmer window.
//
//   tarvisp               the ports of the settings file (COM1..COM4 -> /dev/ttyS0..3 by default)
//   tarvisp --simulator   the built-in simulated chip behind every COM item, for this run
#include <QApplication>
#include <cstdio>

#include "app/tarvisp.h"
#include "device/serial_line.h"

int main(int argc, char** argv) {
  // A window ended by a signal (a logout's hang-up, kill, Ctrl-C in its terminal) must not leave
  // the port raw or its adapter's low latency changed. Qt takes none of these signals itself.
  tarvisp::RestorePortsOnSignals();
  QApplication application(argc, argv);
  // Lets the desktop match the window to its entry (and icon) on Wayland.
  QGuiApplication::setDesktopFileName(QStringLiteral(TARVISP_APP_ID));
  const QStringList arguments = QApplication::arguments();
  if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
    std::printf(
        "Usage: %s [--simulator]\n\n"
        "The Tarvisp in-system programmer.\n\n"
        "  --simulator  put the built-in simulated chip behind every COM item for this "
        "run\n",
        qPrintable(QApplication::applicationName()));
    return 0;
  }
  QString error;
  if (!CTarvispApp::ConfigurePorts(arguments, &error)) {
    std::fprintf(stderr, "%s: %s\nUsage: %s [--simulator]\n",
                 qPrintable(QApplication::applicationName()), qPrintable(error),
                 qPrintable(QApplication::applicationName()));
    return 2;
  }
  CTarvispApp app;
  app.InitInstance();
  return 0;
}
