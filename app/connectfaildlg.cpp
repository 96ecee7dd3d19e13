/*
 * Passes the connection checklist template to CDialog, which does the rest.
 */
#include "app/connectfaildlg.h"

CConnectFailDlg::CConnectFailDlg(QWidget* parent)
    : CDialog(tarvisp::res::ConnectFailTemplate(), parent) {}

CConnectFailDlg::~CConnectFailDlg() = default;
