// SPDX-License-Identifier: GPL-3.0-or-later
// Shared fixture of the window's tests: a private settings folder, the simulated chips behind
// COM1..COM3, and a dialog whose modal boxes are recorded instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tarvispdlg.h"
#include "device/clock.h"
#include "sim/chip.h"

// The dialog with its modal parts replaced by records of what they would have shown.
class TestDlg : public CTarvispDlg {
 public:
  using CTarvispDlg::CTarvispDlg;

  struct Message {
    QString text;
    MessageIcon icon;
  };
  std::vector<Message> messages;
  int connectFails = 0;
  QString nextFile;      // what the file dialog "returns"; empty: the user cancels
  QStringList statuses;  // every status text, in order

  int MessageBox(const QString& text, MessageIcon icon = MessageIcon::kNone) override {
    messages.push_back({text, icon});
    return 1;
  }
  void ShowConnectFail() override { ++connectFails; }
  void SetStatus(const char* text) override {
    statuses.push_back(QString::fromLatin1(text));
    CTarvispDlg::SetStatus(text);
  }
  bool AskHexFileName(QString* path) override {
    if (nextFile.isEmpty()) return false;
    *path = nextFile;
    return true;
  }

  QString Status() const { return m_progress.text(); }
  QStringList MessageTexts() const {
    QStringList texts;
    for (const Message& m : messages) texts << m.text;
    return texts;
  }
};

class AppTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Builds the dialog (OnInitDialog runs) on the virtual clock, and opens the port the settings
  // name, as the window does once it has painted.
  TestDlg& Open();
  void Close();

  // COM1..COM3 are the chips "sim:1".."sim:3".
  static tarvisp::sim::Chip& Chip(int port);
  QString ConfigPath() const;
  QString ReadConfig() const;
  void WriteConfig(const QString& text) const;
  // A file in the test's folder.
  QString WriteFile(const QString& name, const QByteArray& content) const;

  QTemporaryDir dir;
  tarvisp::VirtualClock clock;
  std::unique_ptr<TestDlg> dlg;
};

// A dialog's controls by id, as the kind they are.
inline QLineEdit* Edit(CDialog& d, int id) {
  return qobject_cast<QLineEdit*>(d.GetDlgItem(id));
}
inline QCheckBox* Check(CDialog& d, int id) {
  return qobject_cast<QCheckBox*>(d.GetDlgItem(id));
}
inline QPushButton* Button(CDialog& d, int id) {
  return qobject_cast<QPushButton*>(d.GetDlgItem(id));
}

// The texts of `dialog`'s labels, in template order.
inline QStringList LabelTexts(const QWidget& dialog) {
  QStringList texts;
  for (const QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
  return texts;
}
// The Connect Fail dialog's four lines, exactly as described: its own Thai, blanks included.
inline QStringList DescribedConnectFailLines() {
  return {QString::fromUtf8("1.  ตรวจสอบว่า COM PORT ตรงกับสายที่ต่อ"),
          QString::fromUtf8("2. จ่ายไฟ 9-12 VDC"),
          QString::fromUtf8("3. ขา EA และ P2.7 ต้องเป็นลอจิก 1"),
          QString::fromUtf8("4. ต้องไม่ต่อสาย RS232 หรือ RS422/485  ค้างไว้ ")};
}

// Counts the paint events of the widgets it is installed on.
struct PaintCounter : QObject {
  int count = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++count;
    return false;
  }
};

// Runs `action` on the next modal dialog (or popup menu) once it shows, from the event loop.
void WhenModal(std::function<void(QWidget*)> action, bool popup = false);

// Saves under the build folder's screenshots/ for people to look at.
void SaveScreenshot(const QImage& image, const QString& name);

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '{' << list.join(QStringLiteral("|")).toStdString() << '}';
}
