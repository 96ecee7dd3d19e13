// SPDX-License-Identifier: GPL-3.0-or-later
// CTerminalDlg: the window's terminal, "&Terminal..." on its context menu. It shows what the
// target's program prints after Run and sends it what the user types, on the port the window
// holds, through the rules tarvisp-cli's monitor follows (ops/monitor.h).
//
//   CTerminalDlg terminal(session, &window);   // modeless; holds nothing yet
//   terminal.show();
//   terminal.TakePort(QStringLiteral("COM2"), QStringLiteral("/dev/ttyS1"));  // around Run
//   ...                                          // a timer reads what arrives, never waiting
//   terminal.GivePortBack();                     // before any other operation of the window
//
// Taking the port switches it to the terminal's rate and touches neither DTR nor RTS: the target
// keeps running. Giving it back puts the window's rate back; the window's next operation opens the
// port afresh anyway. The view keeps at most kMaxLines lines of at most kMaxColumns characters, so
// a program that prints forever costs bounded memory.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QStringDecoder>
#include <QTimer>
#include <string_view>

#include "ops/monitor.h"
#include "ops/session.h"

class CTerminalDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMaxLines = 2000;
  // A longer line is broken here: a program that never prints a line end still fills lines.
  static constexpr int kMaxColumns = 1000;
  // How often the port is read while the terminal holds it.
  static constexpr int kPollMs = 20;

  // `session` owns the port and outlives the dialog.
  explicit CTerminalDlg(tarvisp::ops::Session& session, QWidget* parent = nullptr);
  ~CTerminalDlg() override;

  // Switches the session's open port to the chosen rate and starts reading it. `port` and
  // `device` name it in the note ("COM2", "/dev/ttyS1"). `staleInput`: what waits on the port
  // came at the window's rate (the terminal opened after Run) and is dropped unless the rates
  // agree. False, with the reason in the note, when the port cannot be taken.
  bool TakePort(const QString& port, const QString& device, bool staleInput = false);
  // Stops reading and puts the window's rate back. Nothing when it holds no port.
  void GivePortBack();
  bool HoldsPort() const { return m_monitor.Running(); }
  unsigned Baud() const;

  // Reads what has arrived, without waiting (the timer's tick).
  void Poll();
  // Adds bytes the port delivered to the view: CR LF, LF and a lone CR end a line, a chunk may
  // end inside one of them or inside a UTF-8 character, other control characters show in grey
  // as ControlText gives them.
  void Show(std::string_view bytes);
  static QString ControlText(char16_t c);
  // Sends the line's text and a carriage return, as a terminal's Enter does, and empties it.
  void SendLine();
  void Clear();

  QPlainTextEdit& View() { return m_view; }
  QLineEdit& Line() { return m_line; }
  QComboBox& Rates() { return m_rates; }
  QPushButton& ClearButton() { return m_clear; }
  QLabel& Note() { return m_note; }

 protected:
  void changeEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  enum class State { kWaiting, kHolding, kRefused, kLost };
  // Takes the rate picked or typed in the box (the port's next one, at once while it holds it).
  void ChangeRate();
  void ShowBaud(unsigned baud);
  void ShowState(State state, const QString& detail = {});
  void RetranslateUi();

  tarvisp::ops::Monitor m_monitor;
  tarvisp::ops::Session& m_session;
  QPlainTextEdit m_view;
  QLineEdit m_line;
  QLabel m_ratesLabel;
  QComboBox m_rates;
  QPushButton m_clear;
  QLabel m_note;
  QTimer m_poll;
  QStringDecoder m_decoder{QStringDecoder::Utf8};
  bool m_afterCr = false;  // the last character shown was a carriage return
  int m_column = 0;        // characters in the last line of the view
  State m_state = State::kWaiting;
  QString m_detail;            // why the port went, in the system's words
  unsigned m_baud = tarvisp::ops::kDefaultMonitorBaud;  // the rate chosen, any the port takes
  unsigned m_refusedBaud = 0;  // the rate the port refused, worded in the language of the moment
  QString m_port;
  QString m_device;
};
