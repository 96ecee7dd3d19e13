// SPDX-License-Identifier: GPL-3.0-or-later
// The programmer window without the chip's operations: layout from the template, keys, data
// exchange and the crystal field, settings, port lifetime, Open Hex File, About box.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/aboutdlg.h"
#include "app/profile.h"
#include "app/tarvisp.h"
#include "device/line.h"
#include "res/resource.h"
#include "res/templates.h"
#include "sim/ports.h"
#include "tests/app/app_fixture.h"

namespace {

using tarvisp::res::ControlKind;
using tarvisp::res::ControlTemplate;

// The template places controls relative to the dialog, while a nested widget's own position is
// relative to its parent. Mapping the widget's origin up to the dialog makes the two comparable,
// so `w` must be a descendant of `dialog`.
QRect GeometryIn(QWidget* w, QWidget* dialog) {
  return QRect(w->mapTo(dialog, QPoint(0, 0)), w->size());
}

// Keyboard focus belongs to the active window, so tests that check focus or send keys wait here
// for activation. A failed ASSERT returns from this helper alone: the calling test is marked as
// failed but carries on.
void ShowActive(QWidget& w) {
  w.show();
  QApplication::setActiveWindow(&w);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

// --- Layout ---------------------------------------------------------------------------------

TEST_F(AppTest, LaysOutEveryControlOfTemplate102InDialogUnits) {
  TestDlg& d = Open();
  EXPECT_EQ(d.windowTitle(), QStringLiteral("Tarvisp  FOR 6_12 CLOCK  CPU V3.0"));
  // Liberation Sans at 8 points stands in for MS Sans Serif with the same base units.
  EXPECT_EQ(d.DialogFont().family(), QStringLiteral("Liberation Sans"));
  EXPECT_EQ(d.BaseUnits(), QSize(6, 13));
  // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
  // height: 492 * 6 / 4 = 738, and 239 * 13 / 8 = 388.375, which gives 388.
  EXPECT_EQ(d.size(), QSize(738, 388));  // 492 x 239 units

  // Counts the controls really compared, so that the loop cannot pass by skipping more of them
  // than meant.
  int checked = 0;
  for (const ControlTemplate& c : tarvisp::res::MainDialogTemplate().controls) {
    // The expected rectangle comes from the same unit conversion the dialog offers, so this loop
    // proves that the layout follows the template. The conversion itself is pinned by the fixed
    // pixel values further down.
    const QRect expected = d.MapDialogRect(QRect(c.x, c.y, c.cx, c.cy));
    // Controls under this id cannot be told apart by GetDlgItem, so they are left out here; labels
    // and group boxes are looked up by their text below.
    if (c.id == IDC_STATIC) continue;
    QWidget* w = d.GetDlgItem(c.id);
    ASSERT_NE(w, nullptr) << c.id;
    const QRect actual = GeometryIn(w, &d);
    SCOPED_TRACE(c.id);
    switch (c.kind) {
      case ControlKind::kComboBox:  // closed: one line high
        EXPECT_EQ(actual.topLeft(), expected.topLeft());
        EXPECT_EQ(actual.width(), expected.width());
        EXPECT_LE(actual.height(), expected.height());
        break;
      case ControlKind::kCheckBox:  // never narrower than the template, never cut short
        EXPECT_EQ(actual.topLeft(), expected.topLeft());
        EXPECT_EQ(actual.height(), expected.height());
        EXPECT_GE(actual.width(), expected.width());
        break;
      case ControlKind::kProgress:  // inside its one-pixel border
        // The widget is one pixel smaller on each side than the template's rectangle, so its width
        // and height are each two pixels less.
        EXPECT_EQ(actual, expected.adjusted(1, 1, -1, -1));
        break;
      default:
        EXPECT_EQ(actual, expected);
    }
    ++checked;
  }
  // Changes when a control with its own id is added to the template or removed from it; the number
  // then has to be updated along with the template.
  EXPECT_EQ(checked, 34);

  // Spot checks in pixels: Close at (220,215) 50x14 units, the hex view at (290,10) 195x220.
  EXPECT_EQ(GeometryIn(d.GetDlgItem(IDCANCEL), &d), QRect(330, 349, 75, 23));
  // Fractions go to the nearest pixel with halves upwards: 290 * 6 / 4 = 435, 10 * 13 / 8 = 16.25
  // gives 16, 195 * 6 / 4 = 292.5 gives 293, and 220 * 13 / 8 = 357.5 gives 358.
  EXPECT_EQ(GeometryIn(d.GetDlgItem(IDC_HEX_VIEW), &d), QRect(435, 16, 293, 358));

  // Kinds and texts.
  EXPECT_EQ(Button(d, IDCANCEL)->text(), QStringLiteral("Close"));
  EXPECT_EQ(Button(d, IDC_OPEN_HEX)->text(), QStringLiteral("Open Hex File"));
  EXPECT_EQ(Button(d, IDC_STATUS_BYTE_00)->text(), QStringLiteral("Status Byte 00"));
  EXPECT_EQ(Check(d, IDC_BLOCK3)->text(), QStringLiteral("Block3    [8000H - BFFFH]"));
  EXPECT_EQ(Check(d, IDC_LOCK_BIT2)->text(), QStringLiteral("Lock bit2"));
  EXPECT_TRUE(Edit(d, IDC_BOOT_VECTOR)->isReadOnly());
  EXPECT_TRUE(Edit(d, IDC_STATUS_BYTE)->isReadOnly());
  EXPECT_FALSE(Edit(d, IDC_XTAL)->isReadOnly());
  ASSERT_EQ(d.m_comboPort.count(), 3);
  // The blank after COM1 and COM2 belongs to the item text and is compared exactly; COM3 has none.
  EXPECT_EQ(d.m_comboPort.itemText(0), QStringLiteral("COM1 "));
  EXPECT_EQ(d.m_comboPort.itemText(1), QStringLiteral("COM2 "));
  EXPECT_EQ(d.m_comboPort.itemText(2), QStringLiteral("COM3"));

  // The labels and group boxes, where the template puts them.
  QStringList labels;
  for (QLabel* label : d.findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;
    labels << label->text();
    // This label is found by its caption and checked by its top left corner, which is why the
    // rectangle mapped for it can be a mere 1 x 1 units.
    if (label->text() == QStringLiteral("Com Port")) {
      EXPECT_EQ(GeometryIn(label, &d).topLeft(), d.MapDialogRect(QRect(145, 140, 1, 1)).topLeft());
    }
  }
  for (const char* text : {"Com Port", "X'TAL", "Boot Vector", "Status Byte", "MHz",
                           "1. Load Hex File", "2. Erase Block", "3. Program Flash"})
    EXPECT_TRUE(labels.contains(QString::fromLatin1(text))) << text;
  QStringList groups;
  for (QGroupBox* group : d.findChildren<QGroupBox*>()) groups << group->title();
  // findChildren returns the boxes in the order of the widget tree, so both sides are compared
  // sorted. The doubled ampersand is how Qt writes a literal one in a title.
  groups.sort();
  EXPECT_EQ(groups, (QStringList{"Auto", "Erase && Blank", "Option", "Program", "Security",
                                 "Vector && Status"}));
}

TEST_F(AppTest, TabOrderIsTemplateOrderStartingAtClose) {
  TestDlg& d = Open();
  ShowActive(d);
  EXPECT_EQ(d.focusWidget(), d.GetDlgItem(IDCANCEL));

  // The wanted order is read from the template's tab stop flags, so a control moved in the
  // template moves in the expectation too.
  std::vector<int> expected;
  for (const ControlTemplate& c : tarvisp::res::MainDialogTemplate().controls)
    if (c.style & tarvisp::res::kTabStop) expected.push_back(c.id);
  // Maps widgets back to their ids. The focus chain also runs through widgets that are no tab
  // stop, such as labels and the inner parts of other controls, and the lookup filters those out.
  std::map<QWidget*, int> ids;
  for (int id : expected) ids[d.GetDlgItem(id)] = id;

  std::vector<int> order;
  QWidget* w = d.GetDlgItem(IDCANCEL);
  // The focus chain is a ring, so the walk starts at Close and ends when it comes back there. The
  // test comes after the step because start and end are the same widget. The result can match only
  // if Close is also the template's first tab stop.
  do {
    if (ids.count(w) && (w->focusPolicy() & Qt::TabFocus)) order.push_back(ids[w]);
    w = w->nextInFocusChain();
  } while (w != d.GetDlgItem(IDCANCEL));
  EXPECT_EQ(order, expected);
  // The hex view, the labels and the bar take no tab stop.
  EXPECT_FALSE(d.m_hexView.focusPolicy() & Qt::TabFocus);
  // The bar takes no focus at all, while the hex view is checked for the Tab key alone, since a
  // click may still put the focus there.
  EXPECT_EQ(d.m_progress.focusPolicy(), Qt::NoFocus);

  // No default push button: only the focused button answers Enter.
  for (QPushButton* button : d.findChildren<QPushButton*>())
    if (button != d.focusWidget()) {
      EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
    }
}

// --- Keys -------------------------------------------------------------------------------------

TEST_F(AppTest, EscapeCloseButtonAndCloseBoxEndThroughOnCancelClosingThePort) {
  // Each way out gets a window of its own, and all four must give the same result: dialog hidden,
  // IDCANCEL returned, port released. A new way to close the window belongs in this table.
  const std::vector<std::pair<const char*, std::function<void(TestDlg&)>>> ways = {
      {"Escape", [](TestDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"Close button", [](TestDlg& d) { QTest::mouseClick(Button(d, IDCANCEL), Qt::LeftButton); }},
      {"close box", [](TestDlg& d) { d.close(); }},
      {"system menu Close", [](TestDlg& d) { d.OnSysCommand(CTarvispDlg::SC_CLOSE, 0); }},
  };
  for (const auto& [name, act] : ways) {
    SCOPED_TRACE(name);
    TestDlg& d = Open();
    ShowActive(d);
    // Without this the later check that the chip is detached would also pass for a port that was
    // never open. COM2 is the port a fresh profile falls back to.
    ASSERT_TRUE(Chip(2).Attached());
    act(d);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), IDCANCEL);
    EXPECT_FALSE(Chip(2).Attached()) << "the port is closed before the dialog ends";
    // The handle has to be reset as well as the line dropped, or later code would take the old
    // value for an open port.
    EXPECT_EQ(d.m_hComm(), tarvisp::INVALID_HANDLE_VALUE);
    Close();
  }
}

TEST_F(AppTest, EnterOutsidePushButtonsExchangesAndEndsWithOkLeavingThePortOpen) {
  TestDlg& d = Open();
  ShowActive(d);
  QLineEdit* xtal = Edit(d, IDC_XTAL);
  // The focus decides what Enter means: in an edit box it ends the dialog with OK, on a push
  // button it clicks that button.
  xtal->setFocus();
  QTest::keyClick(xtal, Qt::Key_Return);
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), IDOK);
  EXPECT_TRUE(Chip(2).Attached()) << "the OK path does not close the port";
  Close();
  EXPECT_FALSE(Chip(2).Attached()) << "released with the window";
}

TEST_F(AppTest, EnterWithACrystalThatIsNoNumberKeepsTheDialogOpen) {
  TestDlg& d = Open();
  ShowActive(d);
  QLineEdit* xtal = Edit(d, IDC_XTAL);
  xtal->setText(QStringLiteral("abc"));
  // Starts from an empty list, so the single message expected below can come only from the Enter
  // key.
  d.messages.clear();
  xtal->setFocus();
  QTest::keyClick(xtal, Qt::Key_Return);
  // Enter runs the data exchange before the dialog may end. The exchange fails on "abc", so the
  // dialog stays open and the user can correct the text.
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.MessageTexts(), QStringList{QStringLiteral("Please enter a number.")});
}

TEST_F(AppTest, EnterInTheHexViewIsTakenByTheViewAndEscapeStillCloses) {
  TestDlg& d = Open();
  ShowActive(d);
  Edit(d, IDC_XTAL)->setFocus();
  // The click goes to the viewport, the inner widget of a scrolling view that receives the mouse,
  // and yet the focus must land on the view itself.
  QTest::mouseClick(d.m_hexView.viewport(), Qt::LeftButton, {}, QPoint(20, 20));
  ASSERT_EQ(d.focusWidget(), &d.m_hexView) << "a click puts the focus in the view";
  QTest::keyClick(d.focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(d.isVisible());
  QTest::keyClick(d.focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), IDCANCEL);
}

TEST_F(AppTest, EnterOnAFocusedPushButtonClicksIt) {
  TestDlg& d = Open();
  ShowActive(d);
  QPushButton* run = Button(d, IDC_RUN);
  run->setFocus();
  QTest::keyClick(run, Qt::Key_Return);
  EXPECT_TRUE(d.isVisible());
  // The status shows that the key reached the Run command. Had Enter taken the OK path, the window
  // would be hidden and the status unchanged.
  EXPECT_EQ(d.Status(), QStringLiteral("Run"));
}

// --- Data exchange and the crystal field --------------------------------------------------------

TEST(DialogFloat, ReadsOneDecimalNumberByTheFrameworkRule) {
  struct Case {
    const char* text;
    bool ok;
    float value;
  };
  // A result of zero is accepted only when the text starts with the digit 0, so "0.000" and "00"
  // pass while "-0" and ".0" fail. "1e-400" is too small even for a double, reads as zero and
  // fails; "1e-50" is a non-zero double that becomes zero only when stored as a float, so it
  // passes.
  const Case cases[] = {
      {"18", true, 18.0f},
      {"11.0592", true, 11.0592f},
      {" \t12.5\t ", true, 12.5f},
      {"+4", true, 4.0f},
      {"-3", true, -3.0f},
      {"6.", true, 6.0f},
      {".5", true, 0.5f},
      {"1e3", true, 1000.0f},
      {"2.5E-1", true, 0.25f},
      {"0", true, 0.0f},
      {"0.000", true, 0.0f},
      {"00", true, 0.0f},
      {"1e-50", true, 0.0f},  // not zero as read; the float holds none of it
      {"", false, 0},
      {"   ", false, 0},
      {"abc", false, 0},
      {"12abc", false, 0},
      {"1.5.3", false, 0},
      {"1 2", false, 0},
      {"12,5", false, 0},
      {"1e", false, 0},
      {"-0", false, 0},  // zero, but the text does not start with the digit 0
      {".0", false, 0},
      {"1e-400", false, 0},  // reads as zero
      {"0x1A", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
      {"1e39", false, 0},  // beyond a float
      {"١٢", false, 0},
  };
  for (const Case& c : cases) {
    // No case has this value, so a failed read that touched its output would show.
    float value = -99.0f;
    EXPECT_EQ(ParseDialogFloat(QString::fromUtf8(c.text), value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    if (!c.ok) {
      EXPECT_EQ(value, -99.0f) << "a failed read keeps the member: " << c.text;
    }
  }
  // Only the first 31 characters are taken.
  float value = 0;
  // The text is 32 characters long: the 7, then 30 blanks, then an x in the 32nd place, which is
  // cut off before it can spoil the number.
  EXPECT_TRUE(ParseDialogFloat(QStringLiteral("7") + QString(30, QLatin1Char(' ')) + "x", value));
  EXPECT_EQ(value, 7.0f);
  // Here the 31 characters taken are all blanks and the 7 is lost, so the text counts as empty and
  // fails.
  EXPECT_FALSE(ParseDialogFloat(QString(31, QLatin1Char(' ')) + "7", value));
}

TEST(DialogFloat, ShowsSixSignificantDigits) {
  EXPECT_EQ(FormatDialogFloat(18.0f), QStringLiteral("18"));
  // The float nearest to 11.0592 is not exactly that number; six digits hide the difference, so a
  // crystal value looks in the box as it was typed.
  EXPECT_EQ(FormatDialogFloat(11.0592f), QStringLiteral("11.0592"));
  EXPECT_EQ(FormatDialogFloat(0.5f), QStringLiteral("0.5"));
  EXPECT_EQ(FormatDialogFloat(100000.0f), QStringLiteral("100000"));
  // Seven digits do not fit in six, so the number is rounded and shown with an exponent, while
  // 100000 above just fits and stays plain.
  EXPECT_EQ(FormatDialogFloat(1234567.0f), QStringLiteral("1.23457e+06"));
  EXPECT_EQ(FormatDialogFloat(-3.25f), QStringLiteral("-3.25"));
}

TEST_F(AppTest, ExchangeReadsInOrderAndStopsAtTheCrystalField) {
  TestDlg& d = Open();
  ShowActive(d);
  Check(d, IDC_BLOCK3)->setChecked(true);
  Check(d, IDC_LOCK_BIT2)->setChecked(true);
  Edit(d, IDC_BOOT_VECTOR)->setText(QStringLiteral("AB"));
  // The member and its box are given different texts, so it can be told afterwards whether the
  // exchange got as far as this field.
  d.m_bootVector = QStringLiteral("zz");
  Edit(d, IDC_XTAL)->setText(QStringLiteral("12x"));
  d.messages.clear();

  // The exchange runs field by field and stops at the first failure without undoing anything:
  // fields before the crystal already have their new values, later ones keep their old ones. A
  // caller that gets false must not take the members for a consistent set.
  EXPECT_FALSE(d.UpdateData(true));
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].text, QStringLiteral("Please enter a number."));
  EXPECT_EQ(d.messages[0].icon, CDialog::MessageIcon::kWarning);
  EXPECT_EQ(d.m_block[3], 1) << "fields before the crystal were read";
  EXPECT_EQ(d.m_lockBit2, 1);
  EXPECT_EQ(d.m_xtal, 18.0f) << "the member keeps its value";
  EXPECT_EQ(d.m_bootVector, QStringLiteral("zz")) << "fields after it are not read";
  // The failing box gets the focus with its text selected, so the next key typed replaces the bad
  // entry.
  EXPECT_EQ(d.focusWidget(), Edit(d, IDC_XTAL));
  EXPECT_EQ(Edit(d, IDC_XTAL)->selectedText(), QStringLiteral("12x"));

  Edit(d, IDC_XTAL)->setText(QStringLiteral("6"));
  EXPECT_TRUE(d.UpdateData(true));
  EXPECT_EQ(d.m_xtal, 6.0f);
  EXPECT_EQ(d.m_bootVector, QStringLiteral("AB"));

  // The other direction: members are set by hand and must show in the controls. The Block3 box is
  // still ticked from above, so writing 0 must clear it rather than leave it alone.
  d.m_block[3] = 0;
  d.m_lockBit1 = 1;
  d.m_statusByte = QStringLiteral("00");
  d.m_xtal = 11.0592f;
  d.UpdateData(false);
  EXPECT_FALSE(Check(d, IDC_BLOCK3)->isChecked());
  EXPECT_TRUE(Check(d, IDC_LOCK_BIT1)->isChecked());
  EXPECT_EQ(Edit(d, IDC_STATUS_BYTE)->text(), QStringLiteral("00"));
  EXPECT_EQ(Edit(d, IDC_XTAL)->text(), QStringLiteral("11.0592"));
}

TEST_F(AppTest, OnlyTypingInTheCrystalBoxReachesOnChangeXtal) {
  TestDlg& d = Open();
  ShowActive(d);
  // The settings as they stand right after the start. Comparing with them shows that setting the
  // box from the program writes nothing.
  const QString fresh = ReadConfig();
  d.m_xtal = 11.0592f;
  d.UpdateData(false);  // sets the box's text: no notification
  EXPECT_EQ(ReadConfig(), fresh);
  EXPECT_TRUE(d.messages.empty());

  QLineEdit* xtal = Edit(d, IDC_XTAL);
  xtal->selectAll();
  // Every key is an edit of its own, so the handler sees "1", "12", "12." and "12.5" in turn. Each
  // of them is a valid number, and the last one stands.
  QTest::keyClicks(xtal, QStringLiteral("12.5"));
  EXPECT_EQ(d.m_xtal, 12.5f);
  // The member keeps the fraction but the setting holds a whole number: 12.5 is stored as 12.
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("xtal=12"))) << ReadConfig().toStdString();

  // Erasing the box: "Please enter a number.", and the setting keeps the last number.
  d.messages.clear();
  xtal->selectAll();
  // The selected text goes with one key press, hence one edit and exactly one message.
  QTest::keyClick(xtal, Qt::Key_Delete);
  EXPECT_EQ(d.MessageTexts(), QStringList{QStringLiteral("Please enter a number.")});
  EXPECT_EQ(d.m_xtal, 12.5f);
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("xtal=12")));
}

TEST_F(AppTest, BlockClicksExchange) {
  TestDlg& d = Open();
  ShowActive(d);
  QTest::mouseClick(Check(d, IDC_BLOCK2), Qt::LeftButton);
  EXPECT_EQ(d.m_block[2], 1);
  // Block 0 starts ticked, so this click clears it, whereas the click on block 2 sets it. Both
  // directions reach the members at once.
  QTest::mouseClick(Check(d, IDC_BLOCK0), Qt::LeftButton);
  EXPECT_EQ(d.m_block[0], 0);
  // The lock bits have no handler: their members follow at the next exchange only.
  QTest::mouseClick(Check(d, IDC_LOCK_BIT3), Qt::LeftButton);
  EXPECT_EQ(d.m_lockBit3, 0);
}

// --- Settings and the port -------------------------------------------------------------------

TEST_F(AppTest, FreshProfileWritesComport2OpensCom2AndShowsTheErasedImage) {
  TestDlg& d = Open();
  EXPECT_TRUE(QFile::exists(ConfigPath())) << "$XDG_CONFIG_HOME/Tarvisp/tarvisp.ini";
  EXPECT_EQ(ReadConfig(), QStringLiteral("[Tarvisp]\ncomport=2\n"));
  EXPECT_TRUE(Chip(2).Attached());
  EXPECT_FALSE(Chip(1).Attached());
  EXPECT_FALSE(Chip(3).Attached());
  EXPECT_GT(d.m_hComm(), 0);
  // The port in use and the selection are separate things: COM2 is open here although the list
  // shows nothing chosen.
  EXPECT_EQ(d.m_comboPort.currentIndex(), -1) << "the combo box is left with no selection";
  EXPECT_EQ(Edit(d, IDC_XTAL)->text(), QStringLiteral("18"));
  EXPECT_EQ(d.m_xtal, 18.0f);
  EXPECT_TRUE(Check(d, IDC_BLOCK0)->isChecked());
  for (int id : {IDC_BLOCK1, IDC_BLOCK2, IDC_BLOCK3, IDC_BLOCK4, IDC_LOCK_BIT1, IDC_LOCK_BIT2,
                 IDC_LOCK_BIT3})
    EXPECT_FALSE(Check(d, id)->isChecked()) << id;
  ASSERT_EQ(d.m_hexView.DataLength(), 0x10000);
  // ASSERT rather than EXPECT: the first wrong byte ends the test instead of reporting up to 65536
  // failures.
  for (int i = 0; i < 0x10000; ++i) ASSERT_EQ(d.m_hexView.Data()[i], 0xFF) << i;
  EXPECT_EQ(d.m_hexView.RowText(0), QStringLiteral("0000 FF FF FF FF FF FF FF FF ........"));
  EXPECT_EQ(d.m_progress.Label(), QStringLiteral("0%"));
}

TEST_F(AppTest, ComportSettingSelectsAndOpensOrFallsBackToCom2) {
  struct Case {
    const char* stored;
    int selection;
    int opened;
    bool rewritten;
  };
  // Numbers 1 to 3 have an item in the list and are taken as they are. Everything else, including
  // 4, selects nothing, opens COM2 and writes 2 back to the settings.
  const Case cases[] = {
      {"1", 0, 1, false}, {"2", 1, 2, false},   {"3", 2, 3, false},  {"4", -1, 2, true},
      {"0", -1, 2, true}, {"abc", -1, 2, true}, {"-1", -1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // The crystal setting is stored alongside to show that a port number that is refused does not
    // discard the settings next to it.
    WriteConfig(QStringLiteral("[Tarvisp]\ncomport=%1\nxtal=11\n").arg(c.stored));
    TestDlg& d = Open();
    EXPECT_EQ(d.m_comboPort.currentIndex(), c.selection);
    for (int port = 1; port <= 3; ++port) {
      EXPECT_EQ(Chip(port).Attached(), port == c.opened);
    }
    // The file holds 2 in both situations: when the fallback wrote it, and when it was stored
    // there from the beginning.
    EXPECT_EQ(ReadConfig().contains(QStringLiteral("comport=2")), c.rewritten || c.opened == 2);
    EXPECT_EQ(Edit(d, IDC_XTAL)->text(), QStringLiteral("11"));
    Close();
  }
}

TEST_F(AppTest, UnderTheSimulatorAFreshProfileShowsTheFallbackPortSelected) {
  // A first run of the demo must work without picking a port; the port opened is COM2 either way.
  auto dlgOn = [this](bool simulated) {
    auto d = std::make_unique<TestDlg>(clock);
    // Must be set before the start port is opened, so the dialogs are built here by hand instead
    // of through the fixture's Open.
    d->m_selectFallbackPort = simulated;
    d->Create();
    d->OpenStartPort();
    return d;
  };
  auto plain = dlgOn(false);
  EXPECT_EQ(plain->m_comboPort.currentIndex(), -1);
  plain.reset();
  // The first window stored comport=2. Left in place, that setting would select COM2 by itself,
  // and the second half would prove nothing about the simulator flag.
  QFile::remove(ConfigPath());
  auto simulated = dlgOn(true);
  EXPECT_EQ(simulated->m_comboPort.currentIndex(), 1);
  EXPECT_TRUE(Chip(2).Attached());
  // Reopening goes by the selected item, and with nothing selected it would leave the port closed.
  // That the chip is still attached shows that the selection is a real one.
  simulated->ReopenPort();
  EXPECT_TRUE(Chip(2).Attached()) << "the selection stands for the port that is open";
}

TEST_F(AppTest, PickingAPortWritesItAndReopensAtOnce) {
  TestDlg& d = Open();
  ASSERT_TRUE(Chip(2).Attached());
  d.m_comboPort.setCurrentIndex(2);
  // Qt sends `activated` for a choice by the user and not for setCurrentIndex, so the test emits
  // it to reach the window's handler.
  emit d.m_comboPort.activated(2);
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("comport=3")));
  EXPECT_TRUE(Chip(3).Attached());
  EXPECT_FALSE(Chip(2).Attached());

  // No selection: the port is closed and nothing is written or opened.
  const QString before = ReadConfig();
  d.m_comboPort.setCurrentIndex(-1);
  d.ReopenPort();
  EXPECT_EQ(d.m_hComm(), tarvisp::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Chip(3).Attached());
  EXPECT_EQ(ReadConfig(), before);

  // A port that cannot be opened is still written, and reported by nothing.
  tarvisp::Com32::Ports().devices[0] = "/nonexistent/ttyX";
  d.m_comboPort.setCurrentIndex(0);
  d.ReopenPort();
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("comport=1")));
  // A failed open leaves a handle that is zero or negative, so code that asks whether a port is
  // open has to test for a value above zero.
  EXPECT_LE(d.m_hComm(), 0);
  EXPECT_TRUE(d.messages.empty());
}

// A file edited by hand, as the README invites for [Ports]: starting and closing the window
// leave it as it was, but for the described write of a missing "comport"; each later write
// replaces its own value and nothing else.
TEST_F(AppTest, HandEditedSettingsKeepEveryLineButTheValueWritten) {
  const QString ports = QStringLiteral(
      "# my bench\n"
      "[Ports]\n"
      "; the adapter on the left\n"
      "COM1 = sim:1   ; it is\n");
  WriteConfig(ports);
  Close();
  Open().close();
  Close();
  // The missing key goes into a new section after a blank line at the end, and the lines already
  // there, comments and spacing included, stay byte for byte.
  EXPECT_EQ(ReadConfig(), ports + QStringLiteral("\n[Tarvisp]\ncomport=2\n"));

  const QString mine = QStringLiteral(
      "; written by hand\n"
      "[Tarvisp]\n"
      "comport = 1  ; the board on my desk\n"
      "xtal=12\n"
      "Filename=/tmp/x.hex\n"
      "colour=blue\n"
      "\n"
      "; the ports\n"
      "[Ports]\n"
      "COM3=sim:3\n");
  WriteConfig(mine);
  TestDlg& d = Open();
  d.close();
  Close();
  EXPECT_EQ(ReadConfig(), mine) << "nothing is written at start or at exit";

  TestDlg& again = Open();
  again.m_comboPort.setCurrentIndex(2);
  emit again.m_comboPort.activated(2);
  Edit(again, IDC_XTAL)->setText(QStringLiteral("11.0592"));
  again.SetFastTransfers(true, true);
  const QString hex = WriteFile(QStringLiteral("fw.hex"), ":00000001FF\n");
  again.nextFile = hex;
  again.RunCommand(&CTarvispDlg::OnOpenHexFile);
  Close();
  // Values are replaced in place: the blanks around the equals sign and the comment behind the
  // port number survive, as does the unknown key "colour". The new key "fast" goes to the end of
  // its own section, before the blank line that separates the next. The crystal is stored as a
  // whole number, 11.
  EXPECT_EQ(ReadConfig(), QStringLiteral("; written by hand\n"
                                         "[Tarvisp]\n"
                                         "comport = 3  ; the board on my desk\n"
                                         "xtal=11\n"
                                         "Filename=%1\n"
                                         "colour=blue\n"
                                         "fast=1\n"
                                         "\n"
                                         "; the ports\n"
                                         "[Ports]\n"
                                         "COM3=sim:3\n")
                              .arg(hex));
}

TEST_F(AppTest, PortTableComesFromThePortsSectionAndShowsAsTooltips) {
  // Covers the four situations of an entry: COM1 names a device, COM2 is absent, COM3 names the
  // simulator, and COM4 is present but empty.
  WriteConfig(QStringLiteral("[Ports]\nCOM1=/dev/ttyUSB0\nCOM3=sim\nCOM4=\n"));
  const tarvisp::PortTable table = CProfile().ReadPortTable();
  EXPECT_EQ(table.devices[0], "/dev/ttyUSB0");
  EXPECT_EQ(table.devices[1], "/dev/ttyS1");
  EXPECT_EQ(table.devices[2], "sim");
  EXPECT_EQ(table.devices[3], "/dev/ttyS3") << "an empty value keeps the default";

  // The table is shared by the whole program and read when the window is made, so it has to be in
  // place before Open.
  tarvisp::Com32::Ports() = table;
  TestDlg& d = Open();
  EXPECT_EQ(d.m_comboPort.itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("/dev/ttyUSB0"));
  EXPECT_EQ(d.m_comboPort.itemData(1, Qt::ToolTipRole).toString(), QStringLiteral("/dev/ttyS1"));
  EXPECT_TRUE(d.m_comboPort.itemData(2, Qt::ToolTipRole).toString().startsWith("sim "));
  EXPECT_FALSE(ReadConfig().contains(QStringLiteral("COM2"))) << "the table is never written";
}

TEST_F(AppTest, APortThatDidNotOpenSaysWhyInItsTooltip) {
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n"));
  tarvisp::Com32::Ports().devices[0] = "/nonexistent/ttyUSB9";
  TestDlg& d = Open();
  EXPECT_LE(d.m_hComm(), 0);
  // The tooltip has two lines, the device and then the reason for the failure, so the user can see
  // which path was tried.
  const QString tip = d.m_comboPort.itemData(0, Qt::ToolTipRole).toString();
  EXPECT_TRUE(tip.startsWith(QStringLiteral("/nonexistent/ttyUSB9\ncannot open: ")))
      << tip.toStdString();
  EXPECT_TRUE(tip.contains(QStringLiteral("no such"))) << tip.toStdString();
  // The combo box itself carries the same text, so the reason can be read without opening the
  // list.
  EXPECT_EQ(d.m_comboPort.toolTip(), tip);
}

TEST_F(AppTest, SimulatorOptionPutsTheSimulatedChipBehindEveryItemAndWritesNothing) {
  QString error;
  ASSERT_TRUE(CTarvispApp::ConfigurePorts({"tarvisp", "--simulator"}, &error));
  for (const std::string& device : tarvisp::Com32::Ports().devices) {
    EXPECT_EQ(device, "sim");
  }
  EXPECT_TRUE(CTarvispApp::Simulated());
  EXPECT_FALSE(QFile::exists(ConfigPath()));

  WriteConfig(QStringLiteral("[Ports]\nCOM2=/dev/ttyUSB1\n"));
  // Each call decides anew: without the option the devices come from the settings file again and
  // the simulator flag is cleared.
  ASSERT_TRUE(CTarvispApp::ConfigurePorts({"tarvisp"}, &error));
  EXPECT_EQ(tarvisp::Com32::Ports().devices[1], "/dev/ttyUSB1");

  EXPECT_FALSE(CTarvispApp::Simulated());

  // An unknown option and a stray argument are both refused instead of being ignored, and the
  // error text names the misspelt option so that the user can find it.
  EXPECT_FALSE(CTarvispApp::ConfigurePorts({"tarvisp", "--simulater"}, &error));
  EXPECT_TRUE(error.contains(QStringLiteral("simulater"))) << error.toStdString();
  EXPECT_FALSE(CTarvispApp::ConfigurePorts({"tarvisp", "extra"}, &error));
}

#ifndef _WIN32
// What the code under test writes to standard error meanwhile.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    // Text still buffered belongs to whoever wrote it before the capture, so it goes out to the
    // real standard error first. The switch is then made on the descriptor, which catches C
    // streams, C++ streams and direct writes alike.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Puts standard error back even when a failed ASSERT leaves the test before it has called Stop.
  ~StderrCapture() { Stop(); }
  // The first call ends the capture, reads the text and closes the temporary file. `saved_` then
  // becomes -1, so later calls, the destructor's included, just return the text already collected.
  std::string Stop() {
    if (saved_ >= 0) {
      // Flushed while the descriptor still points at the temporary file; after the switch back,
      // the rest of the captured text would land on the real standard error.
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      // The duplicated descriptor shares its file position with the temporary file, so after the
      // capture it stands at the end and reading has to go back to the start.
      std::rewind(file_);
      // `c` is an int so that EOF stays distinct from a byte of value 0xFF.
      for (int c; (c = std::fgetc(file_)) != EOF;) text_ += static_cast<char>(c);
      std::fclose(file_);
    }
    return text_;
  }

 private:
  std::FILE* file_;
  // The real standard error while the capture runs, and -1 once it has been put back.
  int saved_ = -1;
  std::string text_;
};

// A settings file that is not a regular file is never read or written: a named pipe would keep
// the window from ever showing. One warning, the defaults, and nothing written there.
TEST_F(AppTest, SettingsThatAreNotARegularFileAreIgnoredWithOneWarning) {
  const QString folder = dir.path() + QStringLiteral("/Tarvisp");
  const struct {
    const char* kind;
    std::function<bool(const QString&)> make;
  } cases[] = {
      {"a named pipe",
       [](const QString& path) {
         return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
       }},
      {"a directory", [](const QString& path) { return QDir().mkpath(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Takes away what the previous round put in place of the settings file; otherwise the next
    // kind could not be created under the same name.
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(c.make(ConfigPath()));
    // Should the settings wait on the pipe, a writer that comes and goes ends the wait, and says
    // so.
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
      // Waits up to 200 * 25 ms = 5 s in short steps, so a run that goes well ends the thread
      // within one step after `done` is set.
      for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (done) return;
      // Without blocking, opening a pipe for writing succeeds only if someone has it open for
      // reading. Success therefore means that the settings were waiting on it, and closing the
      // descriptor again gives that reader its end of file. On a directory this open simply fails.
      const int fd = ::open(QFile::encodeName(ConfigPath()).constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        rescued = true;
        ::close(fd);
      }
    });
    StderrCapture err;
    QString error;
    ASSERT_TRUE(CTarvispApp::ConfigurePorts({"tarvisp"}, &error));
    // Replaces the devices that ConfigurePorts has just set, so the window opens simulated chips
    // and no real port of the machine.
    tarvisp::Com32::Ports().devices = {"sim:1", "sim:2", "sim:3", "sim:4"};
    TestDlg& d = Open();
    d.m_comboPort.setCurrentIndex(2);  // a choice of this run: kept for the run only
    d.ReopenPort();
    const std::string said = err.Stop();
    done = true;
    // After the join the thread can no longer change `rescued`, so the check that follows sees its
    // final value.
    watchdog.join();
    EXPECT_FALSE(rescued) << "the settings waited on the pipe";

    EXPECT_EQ(d.m_comboPort.currentIndex(), 2);
    // Item 2 of the list is COM3, stored as 3. The default passed here is 0, so the 3 can only
    // come from the profile's memory, as the file is ignored.
    EXPECT_EQ(d.profile().GetProfileInt("Tarvisp", "comport", 0), 3) << "kept in memory";
    EXPECT_EQ(Edit(d, IDC_XTAL)->text(), QStringLiteral("18"));
    EXPECT_TRUE(Chip(3).Attached());
    Close();
    const std::string name = ConfigPath().toStdString();
    const std::string warning = "tarvisp: warning: the settings file " + name + " is " + c.kind +
                                ", not a regular file; it is ignored, the defaults are used and "
                                "nothing is written there\n";
    EXPECT_NE(said.find(warning), std::string::npos) << said;
    // Searching from the front and from the back finds the same place only if the words occur
    // once; that they occur at all is settled by the check before it.
    EXPECT_EQ(said.find("settings file"), said.rfind("settings file")) << "once: " << said;
    const QFileInfo info(ConfigPath());
    EXPECT_FALSE(info.isFile()) << "still what it was";
    // QDir::System is needed for the pipe to be listed, and Hidden for any dot file. A lock or
    // temporary file left beside the settings would show up as a second entry.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot |
                                     QDir::Hidden),
              QStringList{QStringLiteral("tarvisp.ini")})
        << "nothing written beside it";
    if (info.isDir()) {
      EXPECT_TRUE(QDir(ConfigPath()).isEmpty());
    }
    tarvisp::sim::ForgetSimulatedChips();
  }
}

// A settings file that cannot be read warns as one that is no file does, and the window behaves
// as with no settings file, writing nothing there.
class UnreadableSettingsTest : public AppTest {
 protected:
  // `make` puts the unreadable file at the given path, and `why` is the reason the warning must
  // give. The method then starts a window, picks a port and closes it again, and expects first-run
  // defaults, the choice kept in memory, exactly one warning and no new file in the folder.
  void ExpectIgnored(const std::string& why, const std::function<bool(const QString&)>& make) {
    const QString folder = dir.path() + QStringLiteral("/Tarvisp");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(make(ConfigPath()));
    StderrCapture err;
    TestDlg& d = Open();
    // The files written by the mode 000 and oversized cases say comport=1. An empty selection with
    // COM2 open therefore shows that nothing of them was taken.
    EXPECT_EQ(d.m_comboPort.currentIndex(), -1) << "as on a first run";
    EXPECT_TRUE(Chip(2).Attached());
    EXPECT_EQ(Edit(d, IDC_XTAL)->text(), QStringLiteral("18"));
    d.m_comboPort.setCurrentIndex(2);
    d.ReopenPort();
    EXPECT_EQ(d.profile().GetProfileInt("Tarvisp", "comport", 0), 3) << "kept in memory";
    Close();
    // Stopped after the window is gone, so a second warning given while closing would be counted
    // too.
    const std::string said = err.Stop();
    const std::string warning = "tarvisp: warning: the settings file " +
                                ConfigPath().toStdString() + " " + why +
                                "; it is ignored, the defaults are used and nothing is written "
                                "there\n";
    EXPECT_NE(said.find(warning), std::string::npos) << said;
    EXPECT_EQ(said.find("settings file"), said.rfind("settings file")) << "once: " << said;
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot |
                                     QDir::Hidden),
              QStringList{QStringLiteral("tarvisp.ini")})
        << "nothing written beside it";
  }
};

// Not even root reads through a loop of links.
TEST_F(UnreadableSettingsTest, ALoopOfLinksIsIgnoredWithOneWarning) {
  // The link names itself as its target, so resolving it never arrives at a file and the system
  // gives up with the error text expected here.
  ExpectIgnored("cannot be read (Too many levels of symbolic links)",
                [](const QString& path) { return QFile::link(path, path); });
}

TEST_F(UnreadableSettingsTest, AFileOfMode000IsIgnoredWithOneWarning) {
  // The superuser may read a file whatever its mode, so the condition this test needs cannot be
  // set up for that user.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000: no mode keeps it out";
  // Lives outside the lambda because the same object gives the owner's rights back after the
  // checks.
  QFile file(ConfigPath());
  ExpectIgnored("cannot be read (Permission denied)", [&file](const QString&) {
    return file.open(QIODevice::WriteOnly) && file.write("[Tarvisp]\ncomport=1\n") > 0 &&
           file.setPermissions(QFileDevice::Permissions());
  });
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A settings file far larger than any settings (a sparse 3 GB one) is not read whole: ignored with
// the one warning, the defaults used.
TEST_F(UnreadableSettingsTest, AFileFarLargerThanAnySettingsIsIgnoredWithOneWarning) {
  ExpectIgnored("is far larger than any settings (3221225472 bytes)", [](const QString& path) {
    QFile file(path);
    // The file starts with valid settings and is then extended without writing data. 3 * 2^30 =
    // 3221225472 does not fit in a 32-bit int, hence the LL on the constant in the resize.
    return file.open(QIODevice::WriteOnly) && file.write("[Tarvisp]\ncomport=1\n") > 0 &&
           file.resize(3LL << 30);
  });
}

// Writes take a lock file, NAME.lock, which is read when it is there: a named pipe there would
// hold the first write for good. The settings are read as they are, and what the run changes stays
// in memory, with one warning.
TEST_F(AppTest, ALockFileThatIsANamedPipeHoldsNoWrite) {
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=2\n"));
  const QByteArray lock = QFile::encodeName(ConfigPath() + QStringLiteral(".lock"));
  ASSERT_EQ(::mkfifo(lock.constData(), 0600), 0);
  // Should the write wait on the pipe (the lock is retried for good), taking the pipe away and a
  // writer that comes and goes end the wait, and say so.
  std::atomic<bool> done{false};
  std::atomic<bool> rescued{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (done) return;
    // Set without asking whether a reader was there: the lock is retried, so at this very moment
    // none may have the pipe open. Reaching this line at all means that the run did not finish in
    // time.
    rescued = true;
    // The order matters: the pipe is opened while it still has a name, then the name is removed so
    // that a retry cannot meet it again, and the close then releases a reader that is still
    // waiting.
    const int fd = ::open(lock.constData(), O_WRONLY | O_NONBLOCK);
    ::unlink(lock.constData());
    if (fd >= 0) ::close(fd);
  });
  StderrCapture err;
  QString error;
  ASSERT_TRUE(CTarvispApp::ConfigurePorts({"tarvisp"}, &error));
  tarvisp::Com32::Ports().devices = {"sim:1", "sim:2", "sim:3", "sim:4"};
  TestDlg& d = Open();
  EXPECT_EQ(d.m_comboPort.currentIndex(), 1) << "the settings were read";
  d.m_comboPort.setCurrentIndex(2);
  d.ReopenPort();
  const std::string said = err.Stop();
  done = true;
  watchdog.join();
  EXPECT_FALSE(rescued) << "the write waited on the lock file";
  EXPECT_EQ(d.profile().GetProfileInt("Tarvisp", "comport", 0), 3) << "kept in memory";
  Close();
  EXPECT_NE(said.find("the settings file " + lock.toStdString() + " is a named pipe"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("settings file"), said.rfind("settings file")) << "once: " << said;
  QFile file(ConfigPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The choice of COM3 changed the profile's memory to 3 while the file still says 2, so the next
  // start would open COM2 again.
  EXPECT_EQ(file.readAll(), QByteArray("[Tarvisp]\ncomport=2\n")) << "nothing written";
  tarvisp::sim::ForgetSimulatedChips();
}
#endif

// The window shows first; the port the settings name opens once it has painted, so that a port
// slow to open (a network server that does not answer) does not hold the window back.
TEST_F(AppTest, TheWindowPaintsBeforeAnyPortIsOpened) {
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=2\n"));
  PaintCounter paints;
  int opens = 0;
  // Starts at -1, so "opened before any paint" (0) can be told from "never opened".
  int paintsAtOpen = -1;
  // Stands in for COM2's device: it counts the opens, notes how many paints had come by then, and
  // hands out the ordinary simulated line. It holds references to this test's locals, which is why
  // it is unregistered before they go.
  tarvisp::RegisterLineFactory("watched", [&](const std::string&, tarvisp::Clock& lineClock) {
    ++opens;
    paintsAtOpen = paints.count;
    return tarvisp::sim::OpenSimulatedLine("sim:2", lineClock);
  });
  tarvisp::Com32::Ports().devices[1] = "watched";
  {
    auto d = std::make_unique<TestDlg>(clock);
    // The filter is installed before the window is created and shown, so no paint can be missed.
    d->installEventFilter(&paints);
    d->Create();
    EXPECT_EQ(opens, 0) << "nothing opened while the window was made";
    d->show();
    // Spins the event loop, which delivers the paint as well as the opening that follows it, and
    // stops at the first open or after 10 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return opens > 0; }, 10000));
    EXPECT_EQ(opens, 1);
    EXPECT_GT(paintsAtOpen, 0) << "the window had painted";
    EXPECT_TRUE(Chip(2).Attached());
    EXPECT_GT(d->m_hComm(), 0);
  }
  // Run, before the window has painted, opens the port it runs on.
  {
    auto d = std::make_unique<TestDlg>(clock);
    d->Create();
    EXPECT_EQ(opens, 1);
    // This window was never shown, so its start port is still closed. The command must open it by
    // itself, which takes the count from 1 to 2.
    d->OnRun();
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(d->statuses, QStringList{QStringLiteral("Run")});
  }
  tarvisp::UnregisterLineFactory("watched");
}

// --- Open Hex File -------------------------------------------------------------------------------

TEST_F(AppTest, OpenHexFileLoadsStoresAndShowsTheImage) {
  TestDlg& d = Open();
  // Moved away from zero, so the check below sees that loading resets it.
  d.m_progress.SetPos(40);
  d.nextFile = WriteFile(QStringLiteral("good.hex"),
                         ":0300300002337a1e\r\n:10000000416263646566676869707172737475765E\r\n"
                         ":00000001FF\r\n");
  d.OnOpenHexFile();
  EXPECT_TRUE(d.messages.empty()) << d.MessageTexts().join("|").toStdString();
  EXPECT_EQ(d.Status(), QStringLiteral("Load Hex File OK"));
  EXPECT_EQ(d.m_progress.GetPos(), 0);
  EXPECT_EQ(d.m_image[0x30], 0x02);
  EXPECT_EQ(d.m_image[0x31], 0x33);
  EXPECT_EQ(d.m_image[0x32], 0x7A);
  // File order counts here, not the highest address: the last data record starts at 0x0000 and
  // holds 16 bytes, giving 0x000F, although the record before it reached 0x0032.
  EXPECT_EQ(d.m_lastAddress, 0x000F) << "the last data record's last byte";
  EXPECT_NE(d.m_pFileText(), nullptr);
  EXPECT_TRUE(d.LoadedFileOk());
  EXPECT_EQ(d.m_hexView.RowText(0), QStringLiteral("0000 41 62 63 64 65 66 67 68 Abcdefgh"));
  // A row shows 8 bytes, so address 0x30 = 48 starts row 6. Bytes no record touched stay 0xFF, and
  // codes that do not print appear as dots.
  EXPECT_EQ(d.m_hexView.RowText(6), QStringLiteral("0030 02 33 7A FF FF FF FF FF .3z....."));
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("Filename=")));
  EXPECT_EQ(d.profile().GetProfileString("Tarvisp", "Filename"), d.nextFile);
  SaveScreenshot(d.grab().toImage(), QStringLiteral("loaded.png"));

  // A second, smaller file leaves nothing of the first.
  d.nextFile = WriteFile(QStringLiteral("small.hex"), ":01FFFF005DA4\n:00000001FF\n");
  d.OnOpenHexFile();
  // The image is filled with 0xFF again before each load; otherwise the first file's bytes would
  // be programmed along with the second's.
  EXPECT_EQ(d.m_image[0x31], 0xFF);
  EXPECT_EQ(d.m_image[0x0000], 0xFF);
  EXPECT_EQ(d.m_image[0xFFFF], 0x5D);
  EXPECT_EQ(d.m_lastAddress, 0xFFFF);
}

TEST_F(AppTest, ParseErrorsShowTheLoadersMessagesAndTheErrorStatus) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
    int storedAt;  // a byte that must be stored before the failing record, or -1
  };
  // The first record of the checksum case is good and the second is not: its bytes add up to 0xF2,
  // so it should end in 0E and not 1F. The message texts are compared exactly, and some end in a
  // line break.
  const Case cases[] = {
      {"checksum", ":0300300002337A1E\n:0300400002337A1F\n:00000001FF\n", "Check sum error", 0x30},
      {"no colon", "hello", "File not intel hex format\n", -1},
      {"empty", "", "File not intel hex format\n", -1},
      {"no end record", ":0300300002337A1E\n", "File not intel hex format\n", 0x30},
      {"255 before colon", std::string(255, ' ') + ":00000001FF\n", "File not intel hex format\n",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDlg& d = Open();
    d.nextFile = WriteFile(QStringLiteral("bad.hex"), QByteArray::fromStdString(c.text));
    d.OnOpenHexFile();
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].text, QString::fromLatin1(c.message));
    EXPECT_EQ(d.messages[0].icon, CDialog::MessageIcon::kNone);
    EXPECT_EQ(d.Status(), QStringLiteral("Load Hex File Error"));
    EXPECT_FALSE(d.LoadedFileOk());
    EXPECT_NE(d.m_pFileText(), nullptr) << "the text was loaded, an empty one too";
    if (c.storedAt >= 0) {
      // A failing file is not rolled back: records before the bad one are already in the image, so
      // the image alone does not tell whether a load succeeded. LoadedFileOk does.
      EXPECT_EQ(d.m_image[static_cast<std::size_t>(c.storedAt)], 0x02);
    }
    Close();
  }
}

TEST_F(AppTest, AFileThatCannotBeReadChangesNothingButTheSavedPath) {
  TestDlg& d = Open();
  d.nextFile = WriteFile(QStringLiteral("good.hex"), ":0300300002337A1E\n:00000001FF\n");
  d.OnOpenHexFile();
  ASSERT_EQ(d.Status(), QStringLiteral("Load Hex File OK"));
  const int last = d.m_lastAddress;

  struct Case {
    const char* name;
    QString path;
    const char* says;
  };
  // 0x30001 = 196609 bytes, one more than fits. It begins with a valid end record, so nothing but
  // its size can be the reason for the refusal.
  QByteArray huge(0x30001, ' ');
  huge.replace(0, 11, ":00000001FF");
  const Case cases[] = {
      {"missing", dir.path() + "/missing.hex", "missing.hex"},
      {"folder", dir.path(), "folder"},
      // The bound, and how the same image fits it.
      {"too large", WriteFile(QStringLiteral("huge.hex"), huge),
       "at most 196608 bytes can be loaded.\nThe same image fits when written with 16-byte "
       "records."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.messages.clear();
    // A text no command would set, so an untouched status can be recognised.
    d.m_progress.setText(QStringLiteral("before"));
    d.nextFile = c.path;
    d.OnOpenHexFile();
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_TRUE(d.messages[0].text.contains(QString::fromLatin1(c.says)))
        << d.messages[0].text.toStdString();
    EXPECT_TRUE(d.messages[0].text.contains(c.path));
    EXPECT_EQ(d.messages[0].icon, CDialog::MessageIcon::kStop);
    EXPECT_EQ(d.Status(), QStringLiteral("before"));
    // The chosen path is saved before the file is read, so it is remembered even when the load
    // fails.
    EXPECT_EQ(d.profile().GetProfileString("Tarvisp", "Filename"), c.path);
    EXPECT_EQ(d.m_image[0x30], 0x02) << "the image keeps the last file";
    EXPECT_EQ(d.m_hexView.Data()[0x30], 0x02);
    EXPECT_EQ(d.m_lastAddress, last);
    EXPECT_TRUE(d.LoadedFileOk());
  }

  // Exactly the buffer's size still loads.
  QByteArray full(0x30000, ' ');
  // The text put in is exactly 29 characters long (17, a line break, 11), so it replaces as many
  // blanks and the size stays at 0x30000.
  full.replace(0, 29, ":0300300002337A1E\n:00000001FF");
  d.messages.clear();
  d.nextFile = WriteFile(QStringLiteral("full.hex"), full);
  d.OnOpenHexFile();
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(d.Status(), QStringLiteral("Load Hex File OK"));
  EXPECT_EQ(d.LoadedLength(), 0x30000u);
}

TEST_F(AppTest, CancellingTheFileDialogOnlyResetsTheBar) {
  TestDlg& d = Open();
  d.m_progress.SetPos(30);
  d.m_progress.setText(QStringLiteral("Read Flash OK"));
  // An empty name is what the file dialog gives back when it is cancelled.
  d.nextFile.clear();
  d.OnOpenHexFile();
  EXPECT_EQ(d.m_progress.GetPos(), 0);
  EXPECT_EQ(d.Status(), QStringLiteral("Read Flash OK"));
  EXPECT_FALSE(ReadConfig().contains(QStringLiteral("Filename")));
  EXPECT_EQ(d.m_pFileText(), nullptr);
}

TEST_F(AppTest, LoaderMessagesAreOwnedBoxesCaptionedWithTheProgramsName) {
  // The real window class is used here, since TestDlg records messages in a list and this test
  // needs the actual box.
  auto d = std::make_unique<CTarvispDlg>(clock);
  d->Create();
  const QString path = WriteFile(QStringLiteral("bad.hex"), ":0300300002337A1F\n");
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::Warning;
  QWidget* owner = nullptr;
  // Set up before the load, because LoadHexFile does not return while the message box is open. The
  // click on OK at the end is what lets it go on.
  WhenModal([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    owner = box->parentWidget();
    box->button(QMessageBox::Ok)->click();
  });
  // True although the record fails its checksum: the result says that the file was read, and
  // LoadedFileOk says whether its contents were good.
  EXPECT_TRUE(d->LoadHexFile(path));
  EXPECT_EQ(title, QStringLiteral("tarvisp"));
  EXPECT_EQ(text, QStringLiteral("Check sum error"));
  EXPECT_EQ(icon, QMessageBox::NoIcon);
  EXPECT_EQ(owner, d.get());
}

// --- About box, screenshots --------------------------------------------------------------------

TEST_F(AppTest, AboutBoxFromTheContextMenu) {
  TestDlg& d = Open();
  ShowActive(d);
  QString menuItem, caption, version;
  bool okIsDefault = false;
  // Two modal steps are nested. The outer handler acts on the menu, and before triggering the item
  // it sets up the inner one, which acts on the About box; the trigger blocks until that box has
  // closed.
  WhenModal(
      [&](QWidget* popup) {
        auto* menu = qobject_cast<QMenu*>(popup);
        ASSERT_NE(menu, nullptr);
        ASSERT_FALSE(menu->actions().isEmpty());
        QAction* about = menu->actions().front();
        menuItem = about->text();
        WhenModal([&](QWidget* w) {
          auto* box = qobject_cast<CAboutDlg*>(w);
          ASSERT_NE(box, nullptr);
          caption = box->windowTitle();
          for (QLabel* label : box->findChildren<QLabel*>())
            if (!label->text().isEmpty()) version = label->text();
          okIsDefault = Button(*box, IDOK)->isDefault();
          EXPECT_EQ(box->size(), box->MapDialogRect(QRect(0, 0, 235, 55)).size());
          SaveScreenshot(box->grab().toImage(), QStringLiteral("about.png"));
          QTest::keyClick(box, Qt::Key_Return);  // OK is the default button
        });
        about->trigger();
        menu->close();
      },
      true);
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(200, 200),
                          d.mapToGlobal(QPoint(200, 200)));
  // Returns once the menu and the box are both gone, so the values the handlers collected are
  // ready for the checks below.
  QApplication::sendEvent(&d, &event);
  EXPECT_EQ(menuItem, QStringLiteral("&About Tarvisp..."));
  EXPECT_EQ(caption, QStringLiteral("About Tarvisp"));
  EXPECT_EQ(version, QStringLiteral("Tarvisp Version 1.0"));
  EXPECT_TRUE(okIsDefault);
  EXPECT_TRUE(d.isVisible());
}

TEST_F(AppTest, MainWindowRendersTheErasedImageAndTheBar) {
  TestDlg& d = Open();
  ShowActive(d);
  const QImage shot = d.grab().toImage();
  SaveScreenshot(shot, QStringLiteral("main.png"));
  // The hex view paints white with black text: its first row holds dark pixels.
  const QRect view = GeometryIn(&d.m_hexView, &d);
  // Pixels are counted rather than compared with a stored picture, as the smoothing of glyphs
  // differs between machines. The limits are low bounds for one row of text on a white ground.
  int dark = 0, white = 0;
  for (int y = view.top() + 3; y < view.top() + 3 + d.m_hexView.RowHeight(); ++y)
    for (int x = view.left() + 3; x < view.left() + 150; ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.lightness() < 80) ++dark;
      if (c == Qt::white) ++white;
    }
  EXPECT_GT(dark, 50);
  EXPECT_GT(white, 300);
  // The last row of the image, scrolled to the end.
  d.m_hexView.OnVScroll(CHexEditCtrl::SB_THUMBTRACK, 0x10000 / 8 - d.m_hexView.RowsPerPage());
  // The image has 0x10000 / 8 = 8192 rows. Scrolling to 8192 less one page puts row 8191 on the
  // last visible line, and RowText counts from the top of the page. Its address is 8191 * 8 =
  // 0xFFF8.
  const int lastRow = d.m_hexView.RowsPerPage() - 1;
  EXPECT_EQ(d.m_hexView.RowText(lastRow), QStringLiteral("FFF8 FF FF FF FF FF FF FF FF ........"));
  // The window's icon is icon 130.
  EXPECT_FALSE(d.windowIcon().isNull());
  EXPECT_FALSE(d.OnQueryDragIcon().pixmap(32, 32).isNull());
}

}  // namespace
