// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/aboutdlg.h"

// Hands the About template to CDialog, which builds and runs it.
CAboutDlg::CAboutDlg(QWidget* parent) : CDialog(tarvisp::res::AboutDialogTemplate(), parent) {}
