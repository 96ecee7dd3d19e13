// SPDX-License-Identifier: GPL-3.0-or-later
// Resource and control ids of the programmer window, as its dialog templates number them.
#pragma once

// Dialog results and the two standard command ids.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_STATIC = -1;

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_TARVISP_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 130;  // icon
inline constexpr int IDB_LOGO = 131;       // bitmap
inline constexpr int IDD_CONNECT_FAIL = 132;
inline constexpr int IDR_LAMP = 134;  // animation: the busy lamp

// System-menu command of the About item: low four bits zero, below the system's 0xF000.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;

inline constexpr int IDC_XTAL = 1009;
inline constexpr int IDC_BLOCK0 = 1011;
inline constexpr int IDC_BLOCK1 = 1012;
inline constexpr int IDC_BLOCK2 = 1013;
inline constexpr int IDC_BLOCK3 = 1014;
inline constexpr int IDC_BLOCK4 = 1015;
inline constexpr int IDC_ERASE = 1016;
inline constexpr int IDC_BLANK = 1017;
inline constexpr int IDC_PROGRAM = 1018;
inline constexpr int IDC_VERIFY = 1019;
inline constexpr int IDC_READ_FLASH = 1020;
inline constexpr int IDC_READ_VECTOR = 1021;
inline constexpr int IDC_OPEN_HEX = 1023;
inline constexpr int IDC_PROGRESS = 1024;
inline constexpr int IDC_BOOT_VECTOR = 1025;
inline constexpr int IDC_STATUS_BYTE = 1026;
inline constexpr int IDC_LOCK_BIT1 = 1027;
inline constexpr int IDC_LOCK_BIT2 = 1028;
inline constexpr int IDC_LOCK_BIT3 = 1029;
inline constexpr int IDC_WRITE_SECURITY = 1030;
inline constexpr int IDC_FULL_ERASE = 1031;
inline constexpr int IDC_READ_SECURITY = 1032;
inline constexpr int IDC_STATUS_BYTE_00 = 1033;
inline constexpr int IDC_COM_PORT = 1040;
inline constexpr int IDC_HEX_VIEW = 1041;
inline constexpr int IDC_RUN = 1042;
inline constexpr int IDC_AUTO = 1050;
inline constexpr int IDC_ANIMATE_BLOCK0 = 1051;
inline constexpr int IDC_ANIMATE_BLOCK1 = 1058;
inline constexpr int IDC_ANIMATE_BLOCK2 = 1059;
inline constexpr int IDC_ANIMATE_BLOCK3 = 1060;
inline constexpr int IDC_ANIMATE_BLOCK4 = 1061;
inline constexpr int IDC_ANIMATE_FULL = 1062;
