// SPDX-License-Identifier: GPL-3.0-or-later
// CTarvispApp: the application. It runs the programmer window modally; the program ends when
// the window ends.
#pragma once

#include <QStringList>

class CTarvispDlg;

class CTarvispApp {
 public:
  // Sets up the port table from the command line (`--simulator`) or the settings profile.
  // False with a message on stderr for arguments it does not know.
  static bool ConfigurePorts(const QStringList& arguments, QString* error);
  // Answers --help or --version on standard output, before any window exists; -1 when neither
  // was asked (the program goes on), else the exit status.
  static int AnswerHelpOrVersion(int argc, char** argv);
  // True after ConfigurePorts saw `--simulator`.
  static bool Simulated();

  // Runs the main dialog modally; always false: no message loop of its own follows.
  bool InitInstance();

  CTarvispDlg* m_pMainWnd = nullptr;
};
