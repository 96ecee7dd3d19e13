// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/window.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <utility>
#include <vector>

#include "app/tarvispdlg.h"
#include "device/com32.h"
#include "ops/session.h"
#include "sim/ports.h"

namespace tarvisp::bench {
namespace {

// The dialog at the bench's rate, with its modal parts answered at once: a box the window
// shows counts against the run instead of waiting for a user.
class BenchDlg : public CTarvispDlg {
 public:
  BenchDlg(Clock& clock, unsigned baud) : CTarvispDlg(clock), baud_(baud) {}

  std::vector<std::pair<const char*, Micros>> statuses;  // every status text and when it came
  int messages = 0;
  int connectFails = 0;

  int MessageBox(const QString&, MessageIcon) override {
    ++messages;
    return 1;
  }

 protected:
  void ShowConnectFail() override { ++connectFails; }
  void SetStatus(const char* text) override {
    statuses.emplace_back(text, m_clock.Now());
    CTarvispDlg::SetStatus(text);
  }
  unsigned Baud() const override { return baud_; }

 private:
  unsigned baud_;
};

struct ClickInfo {
  void (CTarvispDlg::*handler)();
  const char* ok;  // the status the window ends on when it went well
};
ClickInfo Info(Click click) {
  switch (click) {
    case Click::kProgram:
      return {&CTarvispDlg::OnProgram, "Program Flash OK"};
    case Click::kVerify:
      return {&CTarvispDlg::OnVerify, "Verify Flash OK."};
    case Click::kReadFlash:
      break;
  }
  return {&CTarvispDlg::OnReadFlash, "Read Flash OK"};
}

}  // namespace

struct Window::Application {
  Application(int& argc, char** argv) : app(argc, argv) {}
  QApplication app;
};

Window::Window(int& argc, char** argv, const std::string& configDir) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The bench's own settings, never the user's: COM1 selected, the rest as on a first start.
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(configDir));
  app_ = std::make_unique<Application>(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tarvisp"));
  const QString folder = QString::fromStdString(configDir) + QStringLiteral("/Tarvisp");
  QDir().mkpath(folder);
  QFile ini(folder + QStringLiteral("/tarvisp.ini"));
  if (ini.open(QIODevice::WriteOnly | QIODevice::Truncate)) ini.write("[Tarvisp]\ncomport=1\n");
}

Window::~Window() = default;

WindowRun Window::Run(const std::string& device, unsigned baud, bool fast,
                      const std::string& hexPath, std::span<const Click> clicks) {
  Com32::Ports().devices = {device};
  VirtualClock clock;
  WindowRun result;
  auto dlg = std::make_unique<BenchDlg>(clock, baud);
  dlg->Create();
  dlg->OpenStartPort();  // as the window does once it has painted
  dlg->SetFastTransfers(fast, false);
  Micros attemptAt = 0;
  dlg->m_session.SetConnectNotes([&](const ops::ConnectNote& note) {
    if (note.kind == ops::ConnectNote::Kind::kAttempt && note.attempt == 1) attemptAt = clock.Now();
    if (note.kind == ops::ConnectNote::Kind::kAnswered) {
      result.connect += clock.Now() - attemptAt;
      ++result.connects;
    }
  });
  bool ok =
      hexPath.empty() || (dlg->LoadHexFile(QString::fromStdString(hexPath)) && dlg->LoadedFileOk());
  const Micros start = clock.Now();
  for (const Click click : clicks) {
    if (!ok) break;
    const ClickInfo info = Info(click);
    dlg->statuses.clear();
    dlg->RunCommand(info.handler);
    ok = !dlg->statuses.empty() && QByteArray(dlg->statuses.back().first) == info.ok;
    if (click == Click::kProgram && ok) result.run += clock.Now() - dlg->statuses.back().second;
  }
  result.took = clock.Now() - start;
  result.ok = ok && dlg->messages == 0 && dlg->connectFails == 0;
  result.image = dlg->m_image;
  dlg.reset();  // the port closes with the dialog
  Com32::Ports() = PortTable{};
  return result;
}

}  // namespace tarvisp::bench
