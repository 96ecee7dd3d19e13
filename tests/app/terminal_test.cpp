// SPDX-License-Identifier: GPL-3.0-or-later
// The window's terminal on the simulated chip, whose program greets and echoes (a scripted
// program, on the virtual clock): what it shows after Run, what it sends, the hand-over of the
// port to the window's operations, and its view's rules.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTextCursor>
#include <functional>
#include <memory>
#include <string>

#include "app/cabledlg.h"
#include "app/language.h"
#include "app/terminaldlg.h"
#include "device/com32.h"
#include "res/resource.h"
#include "sim/chip.h"
#include "sim/ports.h"
#include "sim/program_runner.h"
#include "tests/app/app_fixture.h"

namespace {

using tarvisp::sim::ChipMode;
using tarvisp::sim::ScriptedProgram;

const QString kGreeting = QStringLiteral("Hello from Tarvisp");

class TerminalTest : public AppTest {
 public:
  void TearDown() override {
    AppTest::TearDown();
    SetLanguage(Language::kEnglish);
  }

  // COM1 open on the chip "sim:1", whose status byte 00 lets Run start its program: a greeting
  // at 9600 baud, then an echo.
  TestDlg& OpenOnChip(const QString& settings = {}) {
    WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n") + settings);
    chip().SetStatusByte(0x00);
    auto program = std::make_unique<ScriptedProgram>(kGreeting.toStdString() + "\r\n", 9600);
    program_ = program.get();
    chip().SetProgramRunner(std::move(program));
    return Open();
  }

  tarvisp::sim::Chip& chip() { return Chip(1); }
  const ScriptedProgram& program() const { return *program_; }

  // Lets `ms` pass on the virtual clock, then reads as the terminal's timer does.
  void Wait(CTerminalDlg& terminal, int ms) {
    clock.PauseMicros(static_cast<tarvisp::Micros>(ms) * 1000);
    terminal.Poll();
  }

  static QString Shown(CTerminalDlg& terminal) { return terminal.View().toPlainText(); }

 private:
  ScriptedProgram* program_ = nullptr;
};

// --- Hand-over --------------------------------------------------------------------------------

TEST_F(TerminalTest, ShowsTheGreetingAfterRunEchoesALineAndGivesThePortBackWhenVerifyStarts) {
  TestDlg& d = OpenOnChip();
  d.OnTerminal();
  CTerminalDlg& t = *d.Terminal();
  EXPECT_TRUE(t.isVisible());
  EXPECT_FALSE(t.HoldsPort()) << "nothing runs yet: the port stays with the window";
  EXPECT_FALSE(t.Line().isEnabled());
  EXPECT_EQ(t.Baud(), 9600u);
  EXPECT_EQ(t.Note().text(),
            QStringLiteral("The port is with the programmer. After Run the terminal takes it."));

  d.RunCommand(&CTarvispDlg::OnRun);
  EXPECT_EQ(d.Status(), QStringLiteral("Run"));
  ASSERT_TRUE(t.HoldsPort());
  EXPECT_EQ(chip().Mode(), ChipMode::kUserProgram);
  EXPECT_EQ(chip().HostBaud(), 9600u);
  EXPECT_EQ(t.Note().text(), QStringLiteral("The terminal holds COM1 (sim:1) at 9600 baud."));
  Wait(t, 50);
  EXPECT_EQ(Shown(t), kGreeting + QStringLiteral("\n"))
      << "heard from the reset on: the first words are not lost to the window's rate";

  QTest::keyClicks(&t.Line(), QStringLiteral("abc"));
  QTest::keyClick(&t.Line(), Qt::Key_Return);
  EXPECT_TRUE(t.Line().text().isEmpty());
  EXPECT_TRUE(t.isVisible()) << "Enter sends; it does not close the dialog";
  Wait(t, 50);
  EXPECT_EQ(Shown(t), kGreeting + QStringLiteral("\nabc\n"));
  EXPECT_EQ(program().Starts(), 1) << "the terminal never reset the target";

  // Verify takes the port back before it starts and opens it as described.
  d.RunCommand(&CTarvispDlg::OnVerify);
  EXPECT_FALSE(t.HoldsPort());
  EXPECT_FALSE(t.Line().isEnabled());
  EXPECT_TRUE(t.Note().text().startsWith(QStringLiteral("The port is with the programmer.")));
  EXPECT_EQ(d.statuses.mid(d.statuses.size() - 2),
            (QStringList{"Verify Flash", "Verify Flash OK."}));
  EXPECT_EQ(chip().SyncedBaud(), 19200u);
  EXPECT_EQ(chip().Mode(), ChipMode::kBootLoader);
  const QString before = Shown(t);
  Wait(t, 50);
  EXPECT_EQ(Shown(t), before) << "nothing of the loader's replies reached the terminal";

  // Run again: the terminal holds the port once more and hears the greeting of the restart.
  d.RunCommand(&CTarvispDlg::OnRun);
  ASSERT_TRUE(t.HoldsPort());
  Wait(t, 50);
  EXPECT_TRUE(Shown(t).endsWith(QStringLiteral("abc\n") + kGreeting + QStringLiteral("\n")))
      << Shown(t).toStdString();
  EXPECT_EQ(program().Starts(), 2);
}

// Opened after Run, the terminal takes the port as the program runs, without a reset; what came
// meanwhile at the window's rate is not the program's text and is not shown. Closed, it gives the
// window's rate back and leaves the modem lines alone.
TEST_F(TerminalTest, OpenedAfterRunItTakesThePortWithoutResetAndClosedGivesItBack) {
  TestDlg& d = OpenOnChip();
  d.RunCommand(&CTarvispDlg::OnRun);
  EXPECT_EQ(chip().HostBaud(), 19200u);
  d.OnTerminal();
  CTerminalDlg& t = *d.Terminal();
  ASSERT_TRUE(t.HoldsPort());
  EXPECT_EQ(chip().HostBaud(), 9600u);
  Wait(t, 50);
  EXPECT_TRUE(Shown(t).isEmpty()) << Shown(t).toStdString();
  QTest::keyClicks(&t.Line(), QStringLiteral("ping"));
  QTest::keyClick(&t.Line(), Qt::Key_Enter);
  Wait(t, 50);
  EXPECT_EQ(Shown(t), QStringLiteral("ping\n"));
  EXPECT_EQ(program().Starts(), 1);

  t.close();
  EXPECT_FALSE(t.HoldsPort());
  EXPECT_EQ(chip().HostBaud(), 19200u);
  EXPECT_EQ(chip().Mode(), ChipMode::kUserProgram) << "closing resets nothing";
  d.OnTerminal();
  EXPECT_TRUE(t.HoldsPort()) << "the program still runs since Run";

  // Another rate from the combo, while it holds the port: the next words come at that rate.
  t.Rates().setCurrentIndex(t.Rates().findData(19200u));
  emit t.Rates().activated(t.Rates().currentIndex());
  EXPECT_EQ(chip().HostBaud(), 19200u);
  EXPECT_TRUE(t.Note().text().contains(QStringLiteral("19200 baud")));

  // Picking a port takes it back too; then the terminal waits for the next Run.
  d.m_comboPort.setCurrentIndex(1);
  emit d.m_comboPort.activated(1);
  EXPECT_FALSE(t.HoldsPort());
  d.OnTerminal();
  EXPECT_FALSE(t.HoldsPort()) << "COM2 was opened since, and its target was not run";
}

// A line that takes the loader's rates and refuses every other, as a port's driver may.
class LoaderRatesOnly : public tarvisp::ForwardingLine {
 public:
  using ForwardingLine::ForwardingLine;
  bool Configure(unsigned baud) override {
    return tarvisp::Com32::AcceptedBaud(baud) && inner().Configure(baud);
  }
};

// Any rate typed into the box is the port's, at once while the terminal holds it; one the port
// refuses is said so, in the language of the moment, and the rate in force stays.
TEST_F(TerminalTest, AnyRateTypedInIsTakenAndOneThePortRefusesIsSaid) {
  TestDlg& d = OpenOnChip();
  d.OnTerminal();
  CTerminalDlg& t = *d.Terminal();
  const auto typeRate = [&](const QString& rate) {
    t.Rates().lineEdit()->selectAll();
    QTest::keyClicks(t.Rates().lineEdit(), rate);
    QTest::keyClick(t.Rates().lineEdit(), Qt::Key_Return);
  };
  typeRate(QStringLiteral("31250"));
  EXPECT_EQ(t.Baud(), 31250u) << "the rate of the next Run";
  EXPECT_TRUE(t.isVisible());
  d.RunCommand(&CTarvispDlg::OnRun);
  ASSERT_TRUE(t.HoldsPort());
  EXPECT_EQ(chip().HostBaud(), 31250u);
  EXPECT_EQ(t.Note().text(), QStringLiteral("The terminal holds COM1 (sim:1) at 31250 baud."));
  typeRate(QStringLiteral("0"));
  typeRate(QStringLiteral("fast"));
  EXPECT_EQ(t.Baud(), 31250u) << "no rate: the one in force stays";
  EXPECT_EQ(t.Rates().currentText(), QStringLiteral("31250"));
  d.RunCommand(&CTarvispDlg::OnVerify);

  tarvisp::RegisterLineFactory("picky", [](const std::string&, tarvisp::Clock& lineClock) {
    return std::make_unique<LoaderRatesOnly>(tarvisp::sim::OpenSimulatedLine("sim:1", lineClock));
  });
  tarvisp::Com32::Ports().devices[0] = "picky";
  d.RunCommand(&CTarvispDlg::ReopenPort);
  typeRate(QStringLiteral("9600"));
  d.RunCommand(&CTarvispDlg::OnRun);
  ASSERT_TRUE(t.HoldsPort());
  typeRate(QStringLiteral("250000"));
  EXPECT_EQ(t.Note().text(),
            QStringLiteral("Cannot use COM1 (picky): this port refuses 250000 baud."));
  EXPECT_EQ(chip().HostBaud(), 9600u);
  EXPECT_EQ(t.Baud(), 9600u);
  EXPECT_EQ(t.Rates().currentText(), QStringLiteral("9600"));
  d.SwitchLanguage(Language::kThai);
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(t.Note().text().endsWith(QString::fromUtf8("พอร์ตนี้ไม่รับความเร็ว 250000 บอด")))
      << t.Note().text().toStdString();
  d.RunCommand(&CTarvispDlg::OnVerify);
  tarvisp::UnregisterLineFactory("picky");
}

TEST_F(TerminalTest, ALineThatDiesIsNotedAndTheLineToSendIsDisabled) {
  TestDlg& d = OpenOnChip();
  d.OnTerminal();
  CTerminalDlg& t = *d.Terminal();
  d.RunCommand(&CTarvispDlg::OnRun);
  Wait(t, 50);
  tarvisp::sim::ChipFaults faults;
  faults.lineDiesAfter = 0;
  chip().SetFaults(faults);
  QTest::keyClicks(&t.Line(), QStringLiteral("x"));
  QTest::keyClick(&t.Line(), Qt::Key_Return);
  Wait(t, 50);
  EXPECT_TRUE(t.Note().text().startsWith(QStringLiteral("COM1 (sim:1) is gone")))
      << t.Note().text().toStdString();
  EXPECT_FALSE(t.Line().isEnabled());
  EXPECT_EQ(Shown(t), kGreeting + QStringLiteral("\n"));
  d.RunCommand(&CTarvispDlg::OnVerify);  // gives it back, and the connect fails as described
  EXPECT_FALSE(t.HoldsPort());
  EXPECT_EQ(d.connectFails, 1);
}

// The buttons' table says which need the port: ticking a block or loading a file leaves it with
// the terminal, the chip's operations take it back before they start.
TEST_F(TerminalTest, TickingABlockOrLoadingAFileLeavesThePortWithTheTerminal) {
  TestDlg& d = OpenOnChip();
  d.OnTerminal();
  CTerminalDlg& t = *d.Terminal();
  d.RunCommand(&CTarvispDlg::OnRun);
  ASSERT_TRUE(t.HoldsPort());
  const auto click = [&](int id) { qobject_cast<QAbstractButton*>(d.GetDlgItem(id))->click(); };
  d.nextFile = WriteFile(QStringLiteral("end.hex"), ":00000001FF\n");
  for (int id : {IDC_BLOCK0, IDC_BLOCK1, IDC_BLOCK2, IDC_BLOCK3, IDC_BLOCK4, IDC_OPEN_HEX}) {
    click(id);
    EXPECT_TRUE(t.HoldsPort()) << id;
  }
  EXPECT_EQ(d.Status(), QStringLiteral("Load Hex File OK"));
  EXPECT_TRUE(Check(d, IDC_BLOCK1)->isChecked());
  click(IDC_READ_VECTOR);
  EXPECT_FALSE(t.HoldsPort());
  EXPECT_EQ(d.Status(), QStringLiteral("Read Vector and Status Byte OK"));
}

// The Cable dialog closed with OK on the same wiring leaves the running program and the
// terminal alone: only wires that changed need the port opened again (which holds RESET).
TEST_F(TerminalTest, TheCableDialogUnchangedLeavesThePortWithTheTerminal) {
  TestDlg& d = OpenOnChip();
  d.OnTerminal();
  CTerminalDlg& t = *d.Terminal();
  d.RunCommand(&CTarvispDlg::OnRun);
  ASSERT_TRUE(t.HoldsPort());
  const auto ok = [](bool swap) {
    WhenModal([swap](QWidget* w) {
      auto* cable = qobject_cast<CCableDlg*>(w);
      ASSERT_NE(cable, nullptr);
      cable->m_swap.setChecked(swap);
      cable->m_fixed.setChecked(true);
      cable->m_stepMs.setValue(250);
      cable->m_buttons.button(QDialogButtonBox::Ok)->click();
    });
  };
  ok(false);
  d.OnCable();
  EXPECT_EQ(d.m_session.pinnedStepMs(), 250u);
  EXPECT_TRUE(t.HoldsPort());
  EXPECT_EQ(chip().Mode(), ChipMode::kUserProgram);
  ok(true);
  d.OnCable();
  EXPECT_FALSE(t.HoldsPort()) << "the port opens again on the new wires";
}

// While an operation of the window runs, the terminal's input is dropped as the window's is.
TEST_F(TerminalTest, ClicksInTheTerminalAreDroppedWhileAnOperationRuns) {
  struct HookDlg : TestDlg {
    using TestDlg::TestDlg;
    std::function<void()> duringConnectFail;
    void ShowConnectFail() override {
      TestDlg::ShowConnectFail();
      duringConnectFail();
    }
  };
  OpenOnChip();
  auto hooked = std::make_unique<HookDlg>(clock);
  HookDlg& d = *hooked;
  dlg = std::move(hooked);
  d.Create();
  d.OpenStartPort();
  d.OnTerminal();
  CTerminalDlg& t = *d.Terminal();
  d.RunCommand(&CTarvispDlg::OnRun);
  Wait(t, 50);
  ASSERT_EQ(Shown(t), kGreeting + QStringLiteral("\n"));
  tarvisp::sim::ChipFaults faults;
  faults.silent = true;
  chip().SetFaults(faults);
  d.duringConnectFail = [&] { QTest::mouseClick(&t.ClearButton(), Qt::LeftButton); };
  d.RunCommand(&CTarvispDlg::OnVerify);
  EXPECT_EQ(d.connectFails, 1);
  EXPECT_EQ(Shown(t), kGreeting + QStringLiteral("\n")) << "the click on Clear was dropped";
  QTest::mouseClick(&t.ClearButton(), Qt::LeftButton);
  EXPECT_TRUE(Shown(t).isEmpty()) << "afterwards the terminal answers again";
}

TEST_F(TerminalTest, TheContextMenuHoldsTerminalUnderFastTransfers) {
  TestDlg& d = OpenOnChip();
  d.show();
  QStringList items;
  WhenModal(
      [&](QWidget* popup) {
        auto* menu = qobject_cast<QMenu*>(popup);
        ASSERT_NE(menu, nullptr);
        for (QAction* a : menu->actions()) items << a->text();
        for (QAction* a : menu->actions())
          if (a->text() == QStringLiteral("&Terminal...")) a->trigger();
        menu->close();
      },
      true);
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(200, 200),
                          d.mapToGlobal(QPoint(200, 200)));
  QApplication::sendEvent(&d, &event);
  const qsizetype fast = items.indexOf(QStringLiteral("&Fast transfers"));
  ASSERT_GE(fast, 0) << items.join('|').toStdString();
  EXPECT_EQ(items.value(fast + 1), QStringLiteral("&Terminal..."));
  ASSERT_NE(d.Terminal(), nullptr);
  EXPECT_TRUE(d.Terminal()->isVisible());
  EXPECT_FALSE(d.Terminal()->isModal());
}

// The demo firmware written by the window into the simulated chip and run on s51, on the
// window's own clock as `tarvisp --simulator` runs it: the terminal hears its greeting and its
// echo in real time.
TEST_F(TerminalTest, TheDemoFirmwareProgrammedAndRunOnS51GreetsAndEchoesInTheTerminal) {
  if (!tarvisp::sim::S51Available()) GTEST_SKIP() << "s51 (sdcc-ucsim) is not installed";
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\nfast=1\n"));
  chip().SetProgramRunner(tarvisp::sim::DefaultProgramRunner());
  auto d = std::make_unique<TestDlg>();  // the window's clock: real time
  d->Create();
  d->OpenStartPort();
  d->OnTerminal();
  CTerminalDlg& t = *d->Terminal();
  ASSERT_TRUE(d->LoadHexFile(QStringLiteral(TARVISP_HELLO_HEX)));
  Edit(*d, IDC_XTAL)->setText(QStringLiteral("11"));
  d->RunCommand(&CTarvispDlg::OnStatusByte00);  // Run then leaves the boot loader
  d->RunCommand(&CTarvispDlg::OnProgram);
  ASSERT_EQ(d->Status(), QStringLiteral("Program Flash OK"));
  ASSERT_TRUE(t.HoldsPort()) << "Program ends with a run: the terminal holds the port";
  const auto shows = [&](const QString& text) {
    return QTest::qWaitFor([&] { return Shown(t).contains(text); }, 20'000);
  };
  EXPECT_TRUE(shows(kGreeting + QStringLiteral("\n"))) << Shown(t).toStdString();
  QTest::keyClicks(&t.Line(), QStringLiteral("s51"));
  QTest::keyClick(&t.Line(), Qt::Key_Return);
  EXPECT_TRUE(shows(QStringLiteral("\ns51\n"))) << Shown(t).toStdString();
  EXPECT_TRUE(chip().ProgramError().empty()) << chip().ProgramError();
  d.reset();  // the window's end gives the port back and stops the program with the port
}

// --- The view ---------------------------------------------------------------------------------

TEST_F(TerminalTest, TheViewEndsLinesAtAnyLineEndShowsControlsAndStaysBounded) {
  TestDlg& d = OpenOnChip();
  d.OnTerminal();
  CTerminalDlg& t = *d.Terminal();
  struct Case {
    std::vector<std::string> chunks;
    QString shown;
  };
  const Case cases[] = {
      {{"a\r\nb\nc\rd"}, QStringLiteral("a\nb\nc\nd")},
      {{"a\r", "\nb"}, QStringLiteral("a\nb")},  // CR LF split across two reads
      {{"a\r\r\nb"}, QStringLiteral("a\n\nb")},
      {{"\xE0\xB8", "\x81"}, QString::fromUtf8("\xE0\xB8\x81")},  // a Thai letter split
      {{std::string("\x1B[0m\x07\x7F\tx", 8)}, QStringLiteral("^[[0m^G^?\tx")},
      {{std::string("a\0b", 3)}, QStringLiteral("a^@b")},
      {{"\xC2\x85\xC2\x9B"}, QStringLiteral("M-^EM-^[")},  // C1 controls, as UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.toStdString());
    t.Clear();
    for (const std::string& chunk : c.chunks) t.Show(chunk);
    EXPECT_EQ(Shown(t), c.shown);
  }

  // A control shows in grey: "^[" printed and an ESC received do not look alike.
  t.Clear();
  t.Show("^[\x1B");
  ASSERT_EQ(Shown(t), QStringLiteral("^[^["));
  const auto colourAt = [&](int position) {
    QTextCursor at(t.View().document());
    at.setPosition(position + 1);  // the format of the character before the cursor
    return at.charFormat().foreground().color();
  };
  const QColor grey = t.View().palette().color(QPalette::PlaceholderText);
  EXPECT_NE(colourAt(0), grey);
  EXPECT_NE(colourAt(1), grey);
  EXPECT_EQ(colourAt(2), grey);
  EXPECT_EQ(colourAt(3), grey);

  // A program that never ends a line, and one that prints without end: bounded either way.
  t.Clear();
  t.Show(std::string(CTerminalDlg::kMaxColumns * 2 + 5, 'x'));
  const QStringList lines = Shown(t).split(QLatin1Char('\n'));
  EXPECT_EQ(lines.size(), 3);
  for (const QString& line : lines) EXPECT_LE(line.size(), CTerminalDlg::kMaxColumns);
  t.Clear();
  for (int i = 0; i < CTerminalDlg::kMaxLines + 500; ++i)
    t.Show("line " + std::to_string(i) + "\r\n");
  EXPECT_LE(t.View().blockCount(), CTerminalDlg::kMaxLines);
  EXPECT_TRUE(Shown(t).endsWith(QStringLiteral("line %1\n").arg(CTerminalDlg::kMaxLines + 499)));
  EXPECT_FALSE(Shown(t).contains(QStringLiteral("line 0\n")));
}

// --- Language and screenshots -----------------------------------------------------------------

// The terminal after Run on the chip, in English and in Thai (terminal.png, terminal-th.png under
// the build's screenshots/; docs/ keeps the Thai one).
TEST_F(TerminalTest, ScreenshotsOfTheTerminalInEnglishAndThai) {
  TestDlg& d = OpenOnChip();
  d.show();
  d.OnTerminal();
  CTerminalDlg& t = *d.Terminal();
  d.RunCommand(&CTarvispDlg::OnRun);
  Wait(t, 50);
  QTest::keyClicks(&t.Line(), QStringLiteral("echo?"));
  QTest::keyClick(&t.Line(), Qt::Key_Return);
  Wait(t, 50);
  t.Show(std::string("a bell \x07, an escape \x1B[1m and a NUL \0.\r\n", 38));
  QTest::keyClicks(&t.Line(), QStringLiteral("next line"));
  SaveScreenshot(t.grab().toImage(), QStringLiteral("terminal.png"));

  d.SwitchLanguage(Language::kThai);
  // The terminal's LanguageChange, then the layout its new captions ask for.
  for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
  EXPECT_EQ(t.windowTitle(), QString::fromUtf8("เทอร์มินัล"));
  EXPECT_EQ(t.Note().text(), QString::fromUtf8("เทอร์มินัลใช้พอร์ต COM1 (sim:1) อยู่ ที่ความเร็ว 9600 บอด"));
  EXPECT_EQ(t.ClearButton().text(), QString::fromUtf8("ล้างหน้าจอ (&L)"));
  // Every caption fits whole; the note wraps within its height.
  for (QWidget* w : t.findChildren<QWidget*>()) {
    if (qobject_cast<QLabel*>(w) == &t.Note() || !w->isVisible()) continue;
    if (qobject_cast<QLabel*>(w) != nullptr || qobject_cast<QAbstractButton*>(w) != nullptr) {
      EXPECT_GE(w->width(), w->sizeHint().width()) << w->metaObject()->className();
    }
  }
  EXPECT_GE(t.Note().height(), t.Note().heightForWidth(t.Note().width()));
  // Small enough for the docs: a palette of at most 256 colours.
  SaveScreenshot(t.grab().toImage().convertToFormat(QImage::Format_Indexed8,
                                                    Qt::ThresholdDither | Qt::AvoidDither),
                 QStringLiteral("terminal-th.png"));
  t.GivePortBack();
  EXPECT_TRUE(t.Note().text().contains(QString::fromUtf8("รันโปรแกรม")))
      << "the note names the Run button as the window shows it";
}

}  // namespace
