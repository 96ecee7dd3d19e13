// SPDX-License-Identifier: GPL-3.0-or-later
// The window's tests run headless on Qt's offscreen platform, in the Fusion style, under the name
// the program has, so that the settings file is tarvisp.ini and message boxes are captioned
// "tarvisp". Every test points XDG_CONFIG_HOME at a fresh folder of its own.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The window follows the locale: the suite runs in the C locale, unless TARVISP_TEST_LANG names
  // another to start in (the LANG the user would have).
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) qunsetenv(variable);
  const QByteArray lang = qgetenv("TARVISP_TEST_LANG");
  qputenv("LANG", lang.isEmpty() ? QByteArray("C.UTF-8") : lang);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tarvisp"));
  QApplication::setStyle(QStringLiteral("Fusion"));
  return RUN_ALL_TESTS();
}
