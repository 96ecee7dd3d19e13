// SPDX-License-Identifier: GPL-3.0-or-later
// CConnectFailDlg: the checklist shown when the boot loader does not answer (template 132):
// four lines in Thai and OK as the default button.
#pragma once

#include "app/dialog.h"

class CConnectFailDlg : public CDialog {
  Q_OBJECT

 public:
  explicit CConnectFailDlg(QWidget* parent = nullptr);
  ~CConnectFailDlg() override;
};
