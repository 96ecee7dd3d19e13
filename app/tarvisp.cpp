/*
 * Turns the command line into the port table shared through Com32::Ports(), then runs the main
 * window. ConfigurePorts must come before InitInstance, which passes the simulator flag on to the
 * dialog. A refused argument returns before the table or the flag changes.
 */
#include "app/tarvisp.h"

#include <QCommandLineParser>

#include "app/profile.h"
#include "app/tarvispdlg.h"
#include "sim/ports.h"

namespace {
bool g_simulated = false;
}  // namespace

bool CTarvispApp::Simulated() {
  return g_simulated;
}

bool CTarvispApp::ConfigurePorts(const QStringList& arguments, QString* error) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Tarvisp in-system programmer"));
  const QCommandLineOption simulator(
      QStringLiteral("simulator"),
      QStringLiteral("Put the built-in simulated chip behind every COM item for this run."));
  parser.addOption(simulator);
  // parse() reports a bad option here, where process() would end the program itself.
  if (!parser.parse(arguments)) {
    *error = parser.errorText();
    return false;
  }
  if (!parser.positionalArguments().isEmpty()) {
    *error = QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().front());
    return false;
  }
  // The simulated chip is there whenever the settings name it ("sim").
  tarvisp::sim::InstallSimulatedPorts();
  tarvisp::PortTable& ports = tarvisp::Com32::Ports();
  g_simulated = parser.isSet(simulator);
  if (g_simulated) {
    for (std::string& device : ports.devices) device = tarvisp::sim::kSimulatedPortPrefix;
  } else {
    ports = CProfile().ReadPortTable();
  }
  return true;
}

bool CTarvispApp::InitInstance() {
  CTarvispDlg dlg;
  // Set before DoModal: without a saved port from 1 to 3, the dialog's start then selects the
  // second COM item instead of none.
  dlg.m_selectFallbackPort = Simulated();
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  return false;
}
