// SPDX-License-Identifier: GPL-3.0-or-later
// CAboutDlg: the About box (template 100): the logo, "Tarvisp Version 1.0" and OK.
#pragma once

#include "app/dialog.h"

class CAboutDlg : public CDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};
