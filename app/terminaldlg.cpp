// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/terminaldlg.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <string>

#include "app/windowclock.h"
#include "device/com32.h"

CTerminalDlg::CTerminalDlg(tarvisp::ops::Session& session, QWidget* parent)
    : QDialog(parent), m_monitor(session), m_session(session) {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSizeF(std::max(font().pointSizeF(), fixed.pointSizeF()));
  m_view.setFont(fixed);
  m_view.setReadOnly(true);
  m_view.setMaximumBlockCount(kMaxLines);
  m_view.setUndoRedoEnabled(false);
  // About 80 columns and 24 lines of the program's output.
  const QFontMetrics metrics(fixed);
  m_view.setMinimumSize(metrics.horizontalAdvance(QLatin1Char('M')) * 80,
                        metrics.lineSpacing() * 24);

  // The loader's rates to pick from, and any other the port takes, typed in.
  for (const unsigned rate : tarvisp::kBaudRates) m_rates.addItem(QString::number(rate), rate);
  m_rates.setEditable(true);
  m_rates.setInsertPolicy(QComboBox::NoInsert);
  m_rates.setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,9}")), &m_rates));
  m_rates.setCurrentIndex(m_rates.findData(m_baud));
  m_ratesLabel.setBuddy(&m_rates);
  m_note.setWordWrap(true);
  m_note.setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* controls = new QHBoxLayout;
  controls->addWidget(&m_ratesLabel);
  controls->addWidget(&m_rates);
  controls->addStretch(1);
  controls->addWidget(&m_clear);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(&m_view, 1);
  layout->addWidget(&m_line);
  layout->addLayout(controls);
  layout->addWidget(&m_note);

  // Enter in the line sends it; it must not reach a default button and close the dialog.
  m_clear.setAutoDefault(false);
  connect(&m_line, &QLineEdit::returnPressed, this, &CTerminalDlg::SendLine);
  connect(&m_clear, &QPushButton::clicked, this, &CTerminalDlg::Clear);
  connect(&m_rates, &QComboBox::activated, this, &CTerminalDlg::ChangeRate);
  connect(m_rates.lineEdit(), &QLineEdit::editingFinished, this, &CTerminalDlg::ChangeRate);
  m_poll.setInterval(kPollMs);
  connect(&m_poll, &QTimer::timeout, this, &CTerminalDlg::Poll);

  RetranslateUi();
}

CTerminalDlg::~CTerminalDlg() {
  GivePortBack();
}

unsigned CTerminalDlg::Baud() const {
  return m_baud;
}

void CTerminalDlg::ShowBaud(unsigned baud) {
  const int item = m_rates.findData(baud);
  if (item >= 0) m_rates.setCurrentIndex(item);
  m_rates.setEditText(QString::number(baud));
}

bool CTerminalDlg::TakePort(const QString& port, const QString& device, bool staleInput) {
  m_port = port;
  m_device = device;
  if (!m_session.IsOpen()) {
    ShowState(State::kWaiting);
    return false;
  }
  const unsigned before = m_session.baud();
  const tarvisp::ops::Result started = m_monitor.Start(Baud());
  if (!started.ok()) {
    m_refusedBaud = Baud();
    ShowState(State::kRefused);
    return false;
  }
  // At another rate than the program's, what came meanwhile is not its text.
  if (staleInput && before != Baud()) m_session.isp().com().DiscardInput(m_session.handle());
  m_afterCr = false;
  ShowState(State::kHolding);
  m_poll.start();
  return true;
}

// Safe to call repeatedly: without a running monitor it only stops the timer and leaves the note,
// such as a refusal, as it stands.
void CTerminalDlg::GivePortBack() {
  m_poll.stop();
  if (!m_monitor.Running()) return;
  m_monitor.Stop();
  ShowState(State::kWaiting);
}

void CTerminalDlg::Poll() {
  if (!m_monitor.Running()) return;
  const tarvisp::ops::MonitorChunk chunk = m_monitor.Poll(0);
  // Shown before the loss is handled, so the last bytes that arrived still reach the view.
  Show(chunk.bytes);
  if (chunk.lost) {
    m_poll.stop();
    ShowState(State::kLost, QString::fromStdString(chunk.whyLost));
  }
}

void CTerminalDlg::SendLine() {
  if (!m_monitor.Running() || m_state == State::kLost) return;
  // The write waits on the window's clock, which lets events through: nothing typed or clicked
  // meanwhile, here or in the programmer, may start another use of the port.
  InputBlocker blockHere(this);
  std::optional<InputBlocker> blockWindow;
  if (parentWidget() != nullptr) blockWindow.emplace(parentWidget()->window());
  // An empty line still sends the carriage return; "é" goes out as C3 A9 0D.
  const QByteArray text = m_line.text().toUtf8() + '\r';
  const bool sent =
      m_monitor.Send(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  blockHere.Drain();  // what arrived since the write's last wait is dropped, not delivered after
  if (!sent) {
    m_poll.stop();
    ShowState(State::kLost,
              QString::fromStdString(m_session.isp().com().WhyLost(m_session.handle())));
    return;
  }
  // Cleared only after a successful write, so a line that failed to go out stays in the box.
  m_line.clear();
}

// The decoder and m_afterCr are kept, since the incoming stream goes on: a line feed completing an
// earlier CR LF is still skipped.
void CTerminalDlg::Clear() {
  m_view.clear();
  m_column = 0;
}

void CTerminalDlg::ChangeRate() {
  bool number = false;
  const unsigned wanted = m_rates.currentText().trimmed().toUInt(&number);
  if (!number || wanted == 0 || wanted == m_baud) {
    ShowBaud(m_baud);  // nothing new: the box shows the rate in force again
    return;
  }
  if (!m_monitor.Running() || m_state == State::kLost) {
    m_baud = wanted;  // the rate of the next Run
    return;
  }
  if (!m_monitor.Start(wanted).ok()) {
    // The port keeps the rate it had, and the box shows it again.
    ShowBaud(m_baud);
    m_refusedBaud = wanted;
    ShowState(State::kRefused);
    return;
  }
  m_baud = wanted;
  ShowState(State::kHolding);
}

// How a control character shows: as `cat -v` writes it, "^@" .. "^_", "^?" for DEL and "M-^@" ..
// for the C1 controls, since no font at hand draws the control pictures (U+2400 ..). Empty for
// any other character.
QString CTerminalDlg::ControlText(char16_t c) {
  if (c < 0x20) return QStringLiteral("^") + QChar(static_cast<char16_t>(c + 0x40));
  if (c == 0x7F) return QStringLiteral("^?");
  if (c >= 0x80 && c < 0xA0) return QStringLiteral("M-^") + QChar(static_cast<char16_t>(c - 0x40));
  return {};
}

void CTerminalDlg::Show(std::string_view bytes) {
  if (bytes.empty()) return;
  const QString text =
      m_decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  QScrollBar* bar = m_view.verticalScrollBar();
  const bool following = bar->value() == bar->maximum();
  QTextCursor end(m_view.document());
  end.movePosition(QTextCursor::End);
  // Controls in grey, so that "^[" printed and an ESC received never look alike.
  QTextCharFormat control;
  control.setForeground(m_view.palette().color(QPalette::PlaceholderText));
  QString run;
  bool runIsControl = false;
  const auto put = [&](const QString& piece, bool isControl) {
    if (isControl != runIsControl && !run.isEmpty()) {
      end.insertText(run, runIsControl ? control : QTextCharFormat());
      run.clear();
    }
    runIsControl = isControl;
    run += piece;
  };
  const auto newLine = [&] {
    put(QStringLiteral("\n"), false);
    m_column = 0;
  };
  for (const QChar ch : text) {
    const char16_t c = ch.unicode();
    // CR LF, LF and a lone CR each end a line.
    if (c == u'\n' && m_afterCr) {
      m_afterCr = false;
      continue;
    }
    m_afterCr = c == u'\r';
    if (c == u'\r' || c == u'\n') {
      newLine();
      continue;
    }
    const QString shownAs = c == u'\t' ? QString() : ControlText(c);
    const int width = shownAs.isEmpty() ? 1 : static_cast<int>(shownAs.size());
    if (m_column + width > kMaxColumns) newLine();
    put(shownAs.isEmpty() ? QString(ch) : shownAs, !shownAs.isEmpty());
    m_column += width;
  }
  if (!run.isEmpty()) end.insertText(run, runIsControl ? control : QTextCharFormat());
  if (following) bar->setValue(bar->maximum());
}

void CTerminalDlg::ShowState(State state, const QString& detail) {
  m_state = state;
  m_detail = detail;
  m_line.setEnabled(m_monitor.Running() && state != State::kLost);
  const QString run = QCoreApplication::translate("CTarvispDlg", "Run").remove(QLatin1Char('&'));
  switch (state) {
    case State::kWaiting:
      m_note.setText(
          tr("The port is with the programmer. After %1 the terminal takes it.").arg(run));
      break;
    case State::kHolding:
      m_note.setText(
          tr("The terminal holds %1 (%2) at %3 baud.").arg(m_port, m_device).arg(Baud()));
      break;
    case State::kRefused:
      m_note.setText(
          tr("Cannot use %1 (%2): %3.")
              .arg(m_port, m_device, tr("this port refuses %1 baud").arg(m_refusedBaud)));
      break;
    case State::kLost:
      m_note.setText(detail.isEmpty() ? tr("%1 (%2) is gone.").arg(m_port, m_device)
                                      : tr("%1 (%2) is gone: %3.").arg(m_port, m_device, detail));
      break;
  }
}

void CTerminalDlg::RetranslateUi() {
  setWindowTitle(tr("Terminal"));
  m_ratesLabel.setText(tr("&Baud rate:"));
  m_clear.setText(tr("C&lear"));
  m_line.setPlaceholderText(tr("Type a line and press Enter to send it"));
  // Builds the note again from the stored state and detail, in the new language.
  ShowState(m_state, m_detail);
}

void CTerminalDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) RetranslateUi();
  QDialog::changeEvent(event);
}

// Showing the dialog again does not take the port back by itself; that needs another TakePort.
void CTerminalDlg::hideEvent(QHideEvent* event) {
  // Closed: the window has its rate back. Minimized (a hide the system sends) it keeps listening.
  if (!event->spontaneous()) GivePortBack();
  QDialog::hideEvent(event);
}
