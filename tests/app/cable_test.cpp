// SPDX-License-Identifier: GPL-3.0-or-later
// The window's cable: the dialog on its context menu, the [Cable] section, and a board wired
// otherwise that the window reaches only through it.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/cabledlg.h"
#include "device/cable.h"
#include "device/line.h"
#include "sim/ports.h"
#include "tests/app/app_fixture.h"

namespace {

using tarvisp::CableWiring;
using tarvisp::ops::CableSetup;

class CableTest : public AppTest {
 public:
  // COM1 is a board behind a cable that swaps DTR and RTS; its chip starts the user program
  // unless the boot select is right, so only the right wiring reaches its loader.
  void SetUp() override {
    AppTest::SetUp();
    tarvisp::RegisterLineFactory("swapped", [](const std::string& name, tarvisp::Clock& lineClock) {
      std::unique_ptr<tarvisp::Line> line = tarvisp::sim::OpenSimulatedLine(name, lineClock);
      return line ? tarvisp::WrapCable(std::move(line), CableWiring{.swap = true}) : nullptr;
    });
    tarvisp::Com32::Ports().devices[0] = "swapped";
    tarvisp::sim::SimulatedChip("swapped").SetStatusByte(0x00);
  }
  void TearDown() override {
    AppTest::TearDown();
    tarvisp::UnregisterLineFactory("swapped");
  }
};

// Taken from the dialog, the wiring reaches the board in the described way, is kept in [Cable],
// and the next window starts with it; the step length is the session's.
TEST_F(CableTest, TheDialogsWiringReachesTheBoardAndIsKept) {
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n"));
  TestDlg& d = Open();
  ASSERT_FALSE(d.FastTransfers());
  d.OnReadVector();
  EXPECT_EQ(d.connectFails, 1) << "the usual wiring cannot reach this board";

  WhenModal([](QWidget* w) {
    auto* cable = qobject_cast<CCableDlg*>(w);
    ASSERT_NE(cable, nullptr);
    cable->m_swap.setChecked(true);
    cable->m_fixed.setChecked(true);
    cable->m_stepMs.setValue(300);
    cable->m_buttons.button(QDialogButtonBox::Ok)->click();
  });
  d.OnCable();
  const CableSetup expected{.wiring = {.swap = true}, .stepMs = 300};
  EXPECT_EQ(d.Cable(), expected);
  EXPECT_EQ(d.m_session.pinnedStepMs(), 300u);
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("[Cable]")));
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("SwapLines=1")));
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("ResetMs=300")));
  d.OnReadVector();
  EXPECT_EQ(d.connectFails, 1) << "the swapped wiring reaches it";

  Close();
  TestDlg& again = Open();
  EXPECT_EQ(again.Cable(), expected);
  again.OnReadVector();
  EXPECT_EQ(again.connectFails, 0);
}

// Cancel changes nothing; a [Cable] section written by hand with values out of range reads as
// the usual cable found by search.
TEST_F(CableTest, CancelKeepsTheCableAndBadValuesReadAsTheUsualOne) {
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n[Cable]\nSwapLines=7\nResetMs=99999\n"));
  TestDlg& d = Open();
  EXPECT_EQ(d.Cable(), CableSetup{});
  WhenModal([](QWidget* w) {
    auto* cable = qobject_cast<CCableDlg*>(w);
    ASSERT_NE(cable, nullptr);
    cable->m_invertDtr.setChecked(true);
    cable->reject();
  });
  d.OnCable();
  EXPECT_EQ(d.Cable(), CableSetup{});
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("ResetMs=99999")));
}

// Probe's line, pasted whole, fills the fields; a line that is not probe's says why and leaves
// them as they were.
TEST_F(CableTest, UseWhatProbeFoundTakesItsLineAndRefusesOthers) {
  CCableDlg cable(CableSetup{});
  EXPECT_TRUE(cable.UseProbeLine(QStringLiteral(
      "probe: reaches the board: --swap-lines --invert-rts --reset-ms 800 (boot select "
      "undetermined)")));
  const CableSetup probed{.wiring = {.swap = true, .invertRts = true}, .stepMs = 800};
  EXPECT_EQ(cable.Setup(), probed);
  EXPECT_TRUE(cable.m_probeNote.text().contains(QStringLiteral("--swap-lines --invert-rts")));

  for (const char* bad : {"", "--swap-lines --baud 9600", "--reset-ms 0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(cable.UseProbeLine(QString::fromLatin1(bad)));
    EXPECT_EQ(cable.Setup(), probed);
    EXPECT_FALSE(cable.m_probeNote.text().isEmpty());
  }
  EXPECT_TRUE(cable.m_probeNote.text().contains(QStringLiteral("\"0\"")));
  EXPECT_TRUE(cable.UseProbeLine(QStringLiteral("no options")));
  EXPECT_EQ(cable.Setup(), CableSetup{});
  EXPECT_FALSE(cable.m_stepMs.isEnabled());
  cable.m_probeLine.setText(QStringLiteral("--swap-lines --reset-ms 800"));
  cable.UseProbeLine(cable.m_probeLine.text());
  cable.adjustSize();
  SaveScreenshot(cable.grab().toImage(), QStringLiteral("cable.png"));
}

}  // namespace
