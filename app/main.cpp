// SPDX-License-Identifier: GPL-3.0-or-later
// tarvisp: the programmer window.
//
//   tarvisp               the ports of the settings file (COM1..COM4 -> /dev/ttyS0..3 by default)
//   tarvisp --simulator   the built-in simulated chip behind every COM item, for this run
//   tarvisp --help, --version
#include <QApplication>
#include <cstdio>
#include <string>

#include "app/tarvisp.h"
#include "device/serial_line.h"
#include "sim/ports.h"

int main(int argc, char** argv) {
  // A window ended by a signal (a logout's hang-up, kill, Ctrl-C in its terminal) must not leave
  // the port raw or its adapter's low latency changed. Qt takes none of these signals itself.
  tarvisp::RestorePortsOnSignals();
  if (const int answered = CTarvispApp::AnswerHelpOrVersion(argc, argv); answered >= 0) {
    return answered;
  }
  QApplication application(argc, argv);
  // Lets the desktop match the window to its entry (and icon) on Wayland.
  QGuiApplication::setDesktopFileName(QStringLiteral(TARVISP_APP_ID));
  const QStringList arguments = QApplication::arguments();
  QString error;
  if (!CTarvispApp::ConfigurePorts(arguments, &error)) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n",
                 qPrintable(QApplication::applicationName()), qPrintable(error),
                 qPrintable(QApplication::applicationName()));
    return 2;
  }
  // The simulated chips keep their flash between runs, shared with tarvisp-cli's --port sim.
  tarvisp::sim::KeepSimulatedChips([](const std::string& text) {
    std::fprintf(stderr, "tarvisp: warning: %s\n", text.c_str());
  });
  CTarvispApp app;
  app.InitInstance();
  return 0;
}
