// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/connectfaildlg.h"

// Hands the checklist's template to CDialog, which builds and runs it.
CConnectFailDlg::CConnectFailDlg(QWidget* parent)
    : CDialog(tarvisp::res::ConnectFailTemplate(), parent) {}

CConnectFailDlg::~CConnectFailDlg() = default;
