// The window's tests run headless on Qt's offscreen platform, in the Fusion style, under the name
// the program has, so that the settings file is tarvisp.ini and message boxes are captioned
// "tarvisp". Every test points XDG_CONFIG_HOME at a fresh folder of its own.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tarvisp"));
  QApplication::setStyle(QStringLiteral("Fusion"));
  return RUN_ALL_TESTS();
}
