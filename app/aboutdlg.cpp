/*
 * Hands the About template to CDialog, which builds and runs it.
 */
#include "app/aboutdlg.h"

CAboutDlg::CAboutDlg(QWidget* parent) : CDialog(tarvisp::res::AboutDialogTemplate(), parent) {}
