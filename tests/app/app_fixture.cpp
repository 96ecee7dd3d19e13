// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/app/app_fixture.h"

#include <QApplication>
#include <QDir>
#include <QTextStream>
#include <QTimer>

#include "device/com32.h"
#include "sim/ports.h"

// Gives each window test a temporary settings folder, fresh simulated chips and a port table
// naming them, with helpers for files and modal windows. A test writes its settings before Open(),
// which opens the port they name, and arms WhenModal() before the call that shows the modal
// window.
void AppTest::SetUp() {
  ASSERT_TRUE(dir.isValid());
  qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit());
  tarvisp::sim::ForgetSimulatedChips();
  tarvisp::sim::InstallSimulatedPorts();
  tarvisp::Com32::Ports().devices = {"sim:1", "sim:2", "sim:3", "sim:4"};
}

void AppTest::TearDown() {
  // The dialog goes first, while the chips and port table it was opened with still stand.
  Close();
  tarvisp::sim::ForgetSimulatedChips();
  tarvisp::Com32::Ports() = tarvisp::PortTable{};
}

TestDlg& AppTest::Open() {
  // Call Close() before reopening: the assignment destroys an earlier dialog only after the new
  // one is constructed.
  dlg = std::make_unique<TestDlg>(clock);
  dlg->Create();
  dlg->OpenStartPort();  // what the window does once it has painted
  return *dlg;
}

void AppTest::Close() {
  dlg.reset();
}

tarvisp::sim::Chip& AppTest::Chip(int port) {
  return tarvisp::sim::SimulatedChip("sim:" + std::to_string(port));
}

QString AppTest::ConfigPath() const {
  return dir.path() + QStringLiteral("/Tarvisp/tarvisp.ini");
}

QString AppTest::ReadConfig() const {
  QFile file(ConfigPath());
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

void AppTest::WriteConfig(const QString& text) const {
  QDir().mkpath(dir.path() + QStringLiteral("/Tarvisp"));
  QFile file(ConfigPath());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text.toUtf8());
}

QString AppTest::WriteFile(const QString& name, const QByteArray& content) const {
  const QString path = dir.path() + QLatin1Char('/') + name;
  QFile file(path);
  // EXPECT, since ASSERT returns without a value and this function has one to return.
  EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(content);
  return path;
}

void WhenModal(std::function<void(QWidget*)> action, bool popup) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, action, popup] {
    QWidget* w = popup ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
    if (w == nullptr || !w->isVisible()) return;
    // Stopped before the action, which may run an event loop of its own where another tick would
    // start it again.
    timer->stop();
    timer->deleteLater();
    action(w);
  });
  timer->start();
}

void SaveScreenshot(const QImage& image, const QString& name) {
  const QString folder = QStringLiteral(TARVISP_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  EXPECT_TRUE(image.save(folder + QLatin1Char('/') + name));
}
