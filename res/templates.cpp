// SPDX-License-Identifier: GPL-3.0-or-later
#include "res/templates.h"

#include <QtGlobal>  // QT_TRANSLATE_NOOP: marks the captions for the window's translation
#include <array>

#include "chip/connect_checklist.h"
#include "res/resource.h"

namespace tarvisp::res {
namespace {

using K = ControlKind;

// Every push button of the main dialog takes its style from this name, so a bit added here reaches
// all of them at once. The OK buttons of the other two dialogs name kTabStop directly and would
// not follow.
constexpr std::uint32_t kButton = kTabStop;
// Used by the five block boxes and the three lock-bit boxes. It equals kButton today, but the two
// names let either group change its style alone.
constexpr std::uint32_t kCheck = kTabStop;

// Each row spells out ControlTemplate because the array's element type and length are deduced from
// the rows. Fields are positional: id, kind, text, x, y, cx, cy, then style and image, which are 0
// when left out. IDC_STATIC is -1 and repeats, so a lookup by id cannot tell those rows apart. The
// three "Read" buttons differ only by id and share one translation, having the same text and
// context. Moving a row moves its place in the tab order. Placeholder texts such as "Progress1"
// and the port names are unmarked, so translators never see them.
constexpr std::array kMainControls{
    ControlTemplate{IDCANCEL, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Close"), 220, 215,
                    50, 14, kButton},
    ControlTemplate{IDC_STATIC, K::kGroupBox, QT_TRANSLATE_NOOP("CTarvispDlg", "Option"), 135, 125,
                    70, 80},
    ControlTemplate{IDC_STATIC, K::kStatic, QT_TRANSLATE_NOOP("CTarvispDlg", "Com Port"), 145, 140,
                    30, 8},
    ControlTemplate{IDC_STATIC, K::kGroupBox, QT_TRANSLATE_NOOP("CTarvispDlg", "Erase && Blank"), 5,
                    5, 125, 115},
    ControlTemplate{IDC_XTAL, K::kEdit, "", 145, 180, 35, 14, kTabStop | kBorder | kAutoHScroll},
    ControlTemplate{IDC_STATIC, K::kStatic, QT_TRANSLATE_NOOP("CTarvispDlg", "X'TAL"), 145, 170, 20,
                    8},
    ControlTemplate{IDC_BLOCK0, K::kCheckBox,
                    QT_TRANSLATE_NOOP("CTarvispDlg", "Block0    [0000H - 1FFFH]"), 15, 20, 98, 10,
                    kCheck},
    ControlTemplate{IDC_BLOCK1, K::kCheckBox,
                    QT_TRANSLATE_NOOP("CTarvispDlg", "Block1    [2000H - 3FFFH]"), 15, 35, 98, 10,
                    kCheck},
    ControlTemplate{IDC_BLOCK2, K::kCheckBox,
                    QT_TRANSLATE_NOOP("CTarvispDlg", "Block2    [4000H - 7FFFH]"), 15, 50, 99, 10,
                    kCheck},
    ControlTemplate{IDC_BLOCK3, K::kCheckBox,
                    QT_TRANSLATE_NOOP("CTarvispDlg", "Block3    [8000H - BFFFH]"), 15, 65, 99, 10,
                    kCheck},
    ControlTemplate{IDC_BLOCK4, K::kCheckBox,
                    QT_TRANSLATE_NOOP("CTarvispDlg", "Block4    [C000H - FFFFH]"), 15, 80, 99, 10,
                    kCheck},
    ControlTemplate{IDC_ERASE, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Erase"), 15, 100,
                    50, 14, kButton},
    ControlTemplate{IDC_BLANK, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Blank"), 70, 100,
                    50, 14, kButton},
    ControlTemplate{IDC_PROGRAM, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Program"), 145,
                    40, 50, 14, kButton},
    ControlTemplate{IDC_VERIFY, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Verify"), 145, 60,
                    50, 14, kButton},
    ControlTemplate{IDC_READ_FLASH, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Read"), 145,
                    80, 50, 14, kButton},
    ControlTemplate{IDC_READ_VECTOR, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Read"), 70,
                    185, 50, 14, kButton},
    ControlTemplate{IDC_STATIC, K::kGroupBox, QT_TRANSLATE_NOOP("CTarvispDlg", "Vector && Status"),
                    5, 125, 125, 80},
    ControlTemplate{IDC_OPEN_HEX, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Open Hex File"),
                    145, 20, 50, 14, kButton},
    ControlTemplate{IDC_PROGRESS, K::kProgress, "Progress1", 5, 215, 200, 14, kBorder},
    ControlTemplate{IDC_BOOT_VECTOR, K::kEdit, "", 71, 140, 40, 14,
                    kTabStop | kBorder | kReadOnly | kAutoHScroll},
    ControlTemplate{IDC_STATUS_BYTE, K::kEdit, "", 71, 160, 40, 14,
                    kTabStop | kBorder | kReadOnly | kAutoHScroll},
    ControlTemplate{IDC_STATIC, K::kStatic, QT_TRANSLATE_NOOP("CTarvispDlg", "Boot Vector"), 25,
                    145, 40, 8},
    ControlTemplate{IDC_STATIC, K::kStatic, QT_TRANSLATE_NOOP("CTarvispDlg", "Status Byte"), 25,
                    165, 37, 8},
    ControlTemplate{IDC_STATIC, K::kGroupBox, QT_TRANSLATE_NOOP("CTarvispDlg", "Security"), 210, 5,
                    70, 85},
    ControlTemplate{IDC_LOCK_BIT1, K::kCheckBox, QT_TRANSLATE_NOOP("CTarvispDlg", "Lock bit1"), 219,
                    15, 45, 10, kCheck},
    ControlTemplate{IDC_LOCK_BIT2, K::kCheckBox, QT_TRANSLATE_NOOP("CTarvispDlg", "Lock bit2"), 219,
                    27, 45, 10, kCheck},
    ControlTemplate{IDC_LOCK_BIT3, K::kCheckBox, QT_TRANSLATE_NOOP("CTarvispDlg", "Lock bit3"), 219,
                    39, 45, 10, kCheck},
    ControlTemplate{IDC_WRITE_SECURITY, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Write"),
                    219, 54, 50, 14, kButton},
    ControlTemplate{IDC_FULL_ERASE, K::kPushButton,
                    QT_TRANSLATE_NOOP("CTarvispDlg", "Full Chip Erase"), 213, 162, 60, 16, kButton},
    ControlTemplate{IDC_READ_SECURITY, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Read"),
                    219, 72, 50, 14, kButton},
    ControlTemplate{IDC_STATUS_BYTE_00, K::kPushButton,
                    QT_TRANSLATE_NOOP("CTarvispDlg", "Status Byte 00"), 15, 185, 50, 14, kButton},
    ControlTemplate{IDC_STATIC, K::kGroupBox, QT_TRANSLATE_NOOP("CTarvispDlg", "Program"), 135, 5,
                    70, 115},
    ControlTemplate{IDC_COM_PORT, K::kComboBox, "COM1 \nCOM2 \nCOM3", 145, 150, 48, 30,
                    kTabStop | kVScroll | kSorted},
    ControlTemplate{IDC_STATIC, K::kPicture, "", 225, 183, 41, 26, kModalFrame, IDB_LOGO},
    ControlTemplate{IDC_HEX_VIEW, K::kHexView, "", 290, 10, 195, 220,
                    kBorder | kMultiLine | kReadOnly | kHScroll | kVScroll},
    ControlTemplate{IDC_STATIC, K::kStatic, QT_TRANSLATE_NOOP("CTarvispDlg", "MHz"), 185, 185, 16,
                    8},
    ControlTemplate{IDC_RUN, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Run"), 145, 100, 50,
                    14, kButton},
    ControlTemplate{IDC_AUTO, K::kPushButton, QT_TRANSLATE_NOOP("CTarvispDlg", "Auto"), 219, 102,
                    51, 14, kButton},
    ControlTemplate{IDC_STATIC, K::kGroupBox, QT_TRANSLATE_NOOP("CTarvispDlg", "Auto"), 210, 90, 69,
                    60},
    ControlTemplate{IDC_STATIC, K::kStatic, QT_TRANSLATE_NOOP("CTarvispDlg", "1. Load Hex File"),
                    219, 120, 52, 8},
    ControlTemplate{IDC_STATIC, K::kStatic, QT_TRANSLATE_NOOP("CTarvispDlg", "2. Erase Block"), 219,
                    129, 47, 8},
    ControlTemplate{IDC_STATIC, K::kStatic, QT_TRANSLATE_NOOP("CTarvispDlg", "3. Program Flash"),
                    219, 138, 54, 8},
    ControlTemplate{IDC_ANIMATE_BLOCK0, K::kAnimation, "Animate1", 114, 18, 12, 10,
                    kTabStop | kTransparent},
    ControlTemplate{IDC_ANIMATE_BLOCK1, K::kAnimation, "Animate2", 114, 33, 12, 10,
                    kTabStop | kTransparent},
    ControlTemplate{IDC_ANIMATE_BLOCK2, K::kAnimation, "Animate3", 114, 48, 11, 11,
                    kTabStop | kTransparent},
    ControlTemplate{IDC_ANIMATE_BLOCK3, K::kAnimation, "Animate4", 114, 63, 11, 11,
                    kTabStop | kTransparent},
    ControlTemplate{IDC_ANIMATE_BLOCK4, K::kAnimation, "Animate5", 113, 79, 12, 10,
                    kTabStop | kTransparent},
    ControlTemplate{IDC_ANIMATE_FULL, K::kAnimation, "Animate6", 238, 152, 12, 9,
                    kTabStop | kTransparent},
};

// The picture's cx and cy are 0, so this row gives the logo a position but no extent, while the
// main dialog reserves 41 by 26 for the same bitmap. The text starts at x 55, which leaves 45
// units from the logo's left edge at 10. The version is part of the translated text: editing it
// changes the translation key, and any existing translation has to be redone.
constexpr std::array kAboutControls{
    ControlTemplate{IDC_STATIC, K::kPicture, "", 10, 10, 0, 0, kModalFrame, IDB_LOGO},
    ControlTemplate{IDC_STATIC, K::kStatic, QT_TRANSLATE_NOOP("CAboutDlg", "Tarvisp Version 1.0"),
                    55, 10, 85, 8},
    ControlTemplate{IDOK, K::kDefPushButton, QT_TRANSLATE_NOOP("CAboutDlg", "OK"), 178, 7, 50, 14,
                    kTabStop},
};

// The checklist's lines as the chip's checklist holds them. They are the same in every language,
// so none is marked for translation.
using chip::kConnectChecklist;
// Being constexpr, the array makes the compiler evaluate each index, so one past the checklist's
// end stops the build. Positions and widths are set by hand for the text each index holds now: the
// widest line spans 9 to 163 in a dialog 186 wide. Reordering or lengthening checklist items still
// compiles, so recheck cx after either.
constexpr std::array kConnectFailControls{
    ControlTemplate{IDOK, K::kDefPushButton, QT_TRANSLATE_NOOP("CConnectFailDlg", "OK"), 130, 75,
                    50, 14, kTabStop},
    ControlTemplate{IDC_STATIC, K::kStatic, kConnectChecklist[0].line, 10, 10, 136, 8},
    ControlTemplate{IDC_STATIC, K::kStatic, kConnectChecklist[1].line, 9, 21, 64, 8},
    ControlTemplate{IDC_STATIC, K::kStatic, kConnectChecklist[2].line, 10, 30, 108, 8},
    ControlTemplate{IDC_STATIC, K::kStatic, kConnectChecklist[3].line, 9, 42, 154, 8},
};
// The 1 stands for the OK button, so four items need five rows. Only the count is compared: two
// rows showing the same item would pass.
static_assert(kConnectFailControls.size() == 1 + kConnectChecklist.size(),
              "a line of the dialog for every item of the checklist");

// The controls member is a span that refers to the array without copying it, which holds because
// both live for the whole program. The context must match the first argument of the
// QT_TRANSLATE_NOOP marks in kMainControls, or lookups miss and the English text stays. The size
// must enclose every row: the hex view ends at 290 + 195 = 485 across and 10 + 220 = 230 down,
// inside 492 by 239.
const DialogTemplate kMain{IDD_TARVISP_DIALOG,
                           QT_TRANSLATE_NOOP("CTarvispDlg", "Tarvisp  FOR 6_12 CLOCK  CPU V3.0"),
                           492,
                           239,
                           "MS Sans Serif",
                           8,
                           kMainControls,
                           "CTarvispDlg"};
// The OK button ends at 178 + 50 = 228, which leaves 7 units to the right edge at 235.
const DialogTemplate kAbout{IDD_ABOUTBOX,
                            QT_TRANSLATE_NOOP("CAboutDlg", "About Tarvisp"),
                            235,
                            55,
                            "MS Sans Serif",
                            8,
                            kAboutControls,
                            "CAboutDlg"};
// The last checklist line ends at 42 + 8 = 50 and the OK button covers 75 to 89 of the 96 units,
// so one or two more lines fit before the button has to move down.
const DialogTemplate kConnectFail{IDD_CONNECT_FAIL,
                                  QT_TRANSLATE_NOOP("CConnectFailDlg", "Connect Fail"),
                                  186,
                                  96,
                                  "MS Sans Serif",
                                  8,
                                  kConnectFailControls,
                                  "CConnectFailDlg"};

}  // namespace

// The reference stays valid for the program's life, so callers may keep it or pointers into its
// rows.
const DialogTemplate& MainDialogTemplate() {
  return kMain;
}
const DialogTemplate& AboutDialogTemplate() {
  return kAbout;
}
const DialogTemplate& ConnectFailTemplate() {
  return kConnectFail;
}

// The result is the English source text. Unlike a DialogTemplate it carries no context, so a
// caller that translates it must supply "CTarvispDlg" itself.
std::string_view LoadString(int id) {
  switch (id) {
    // This is the string's id, 101, not the menu command IDM_ABOUTBOX: passing that one, 0x0010,
    // ends in the default case.
    case IDS_ABOUTBOX:
      return QT_TRANSLATE_NOOP("CTarvispDlg", "&About Tarvisp...");
    // The single '&' marks the A as the menu item's access key, and a translation needs its own.
    default:
      // An unknown id gives an empty view whose data() is null, so test empty() before using it as
      // a C string.
      return {};
  }
}

}  // namespace tarvisp::res
