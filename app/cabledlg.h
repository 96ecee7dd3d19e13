// SPDX-License-Identifier: GPL-3.0-or-later
// CCableDlg: "Cable..." on the window's context menu. How the cable's wires reach the board
// (swapped, inverted) and the length of each modem-line step, kept in the settings file's
// [Cable] section. The wiring is the cable's, so every operation uses it, the described way too;
// the step length serves the fast way's connect and Run. Probe's options line can be pasted in.
//
//   CCableDlg dlg(ReadCable(profile), &window);
//   if (dlg.exec() == QDialog::Accepted) WriteCable(profile, dlg.Setup());
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "ops/cable_setup.h"

class CProfile;

class CCableDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CCableDlg(const tarvisp::ops::CableSetup& setup, QWidget* parent = nullptr);

  tarvisp::ops::CableSetup Setup() const;
  // Puts probe's options line into the fields; false, saying why under the line, when it does
  // not read (the fields are then left as they were).
  bool UseProbeLine(const QString& line);

  QCheckBox m_swap;
  QCheckBox m_invertDtr;
  QCheckBox m_invertRts;
  QRadioButton m_automatic;
  QRadioButton m_fixed;
  QSpinBox m_stepMs;
  QLineEdit m_probeLine;
  QPushButton m_use;
  QLabel m_probeNote;
  QDialogButtonBox m_buttons;

 private:
  void Show(const tarvisp::ops::CableSetup& setup);
};

// The [Cable] section; what is missing or out of range reads as the usual cable found by search.
tarvisp::ops::CableSetup ReadCable(const CProfile& profile);
bool WriteCable(CProfile& profile, const tarvisp::ops::CableSetup& setup);
