// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/tarvisp.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "app/profile.h"
#include "app/tarvispdlg.h"
#include "sim/ports.h"

namespace {
// Turns the command line into the port table and runs the programmer window. Both command-line
// methods build their parser through DescribeCommandLine, so they know the same options.
// ConfigurePorts has to come before InitInstance: it fills the Com32 table the window looks its
// ports up in, and sets this flag, which InitInstance hands to the dialog.
bool g_simulated = false;
}  // namespace

bool CTarvispApp::Simulated() {
  return g_simulated;
}

namespace {

const QCommandLineOption& SimulatorOption() {
  static const QCommandLineOption simulator(
      QStringLiteral("simulator"),
      QStringLiteral("Put the built-in simulated chip behind every COM item for this run: the "
                     "chip of tarvisp-cli --port sim, whose flash, security bits, status byte "
                     "and boot vector are kept in $XDG_STATE_HOME/tarvisp/sim-1.state "
                     "(~/.local/state/tarvisp/sim-1.state) between runs."));
  return simulator;
}

void DescribeCommandLine(QCommandLineParser& parser) {
  parser.setApplicationDescription(QStringLiteral(
      "The Tarvisp in-system programmer: erases, programs, verifies and reads the flash of a "
      "Tarvisp through its boot loader on a serial cable.\n"
      "Without options the COM items stand for the ports of the settings file "
      "(~/.config/Tarvisp/tarvisp.ini, section [Ports]; /dev/ttyS0 to /dev/ttyS3 by default).\n"
      "See man tarvisp; tarvisp-cli does the same from the command line."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption(SimulatorOption());
}

}  // namespace

int CTarvispApp::AnswerHelpOrVersion(int argc, char** argv) {
  // Answered without a window, so that neither needs a display. Qt's own options (-platform ...)
  // are unknown here: the window's parser, after QApplication took them, judges the rest.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  DescribeCommandLine(parser);
  // The result is dropped: parse() reports an unknown option without exiting, so a help or version
  // request beside one is still answered.
  parser.parse(arguments);
  if (!parser.isSet(QStringLiteral("help")) && !parser.isSet(QStringLiteral("help-all")) &&
      !parser.isSet(QStringLiteral("version"))) {
    return -1;
  }
  if (parser.isSet(QStringLiteral("version"))) {
    std::printf("tarvisp %s\n", TARVISP_VERSION);
    return 0;
  }
  const QCoreApplication core(argc, argv);  // the help's usage line names the program
  std::fputs(qPrintable(parser.helpText()), stdout);
  return 0;
}

bool CTarvispApp::ConfigurePorts(const QStringList& arguments, QString* error) {
  QCommandLineParser parser;
  DescribeCommandLine(parser);
  const QCommandLineOption& simulator = SimulatorOption();
  if (!parser.parse(arguments)) {
    *error = parser.errorText();
    return false;
  }
  // Plain words are refused before the port table is touched: `tarvisp a.hex` ends here, naming
  // a.hex.
  if (!parser.positionalArguments().isEmpty()) {
    *error = QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().front());
    return false;
  }
  // The simulated chip is there whenever the settings name it ("sim").
  tarvisp::sim::InstallSimulatedPorts();
  // A reference, so the assignments below change the shared table itself.
  tarvisp::PortTable& ports = tarvisp::Com32::Ports();
  g_simulated = parser.isSet(simulator);
  if (g_simulated) {
    // Every item gets the simulated device, and the settings file's [Ports] section is not read.
    for (std::string& device : ports.devices) device = tarvisp::sim::kSimulatedPortPrefix;
  } else {
    ports = CProfile().ReadPortTable();
  }
  return true;
}

bool CTarvispApp::InitInstance() {
  CTarvispDlg dlg;
  // Without a saved port from 1 to 3 the dialog starts on port 2 and leaves the COM list
  // unselected (index -1); this makes it select index 1.
  dlg.m_selectFallbackPort = Simulated();
  m_pMainWnd = &dlg;
  dlg.DoModal();
  // The dialog lives on this stack frame, so the pointer is cleared before it goes.
  m_pMainWnd = nullptr;
  return false;
}
