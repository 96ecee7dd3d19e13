// SPDX-License-Identifier: GPL-3.0-or-later
// The window's device operations, driven on the real dialog against the in-process simulated
// chip on the virtual clock: status texts in order, the bar, the records the chip received, the
// lamps, and the mends of the operations' faults.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connectfaildlg.h"
#include "app/windowclock.h"
#include "device/line.h"
#include "firmware/hex.h"
#include "res/resource.h"
#include "sim/ports.h"
#include "tests/app/app_fixture.h"
#include "tests/support/chip_data.h"

namespace {

using tarvisp::sim::ChipFaults;
using tarvisp::sim::ChipMode;
using Records = std::vector<std::string>;

// What the connect procedure leaves crossing the cable: 'U' and its echo, the oscillator record,
// its echo and the answer "." CR LF.
constexpr std::uint64_t kConnectCharacters = 2 + 13 + 13 + 3;
using tarvisp::testing::kOsc18;
using tarvisp::testing::Pattern;

// Fixture for the tests below. A test opens the dialog with OpenOnChip, arranges the chip and the
// boxes, calls a handler directly and then reads three logs: the records the chip received, the
// dialog's status texts and the lamp calls. The chip outlives the dialog, so a test that goes
// through several cases calls Close for the one and ForgetSimulatedChips for the other before the
// next case.
class OperationsTest : public AppTest {
 public:
  // COM1 selected and open: the chip "sim:1".
  TestDlg& OpenOnChip() {
    // The settings have to be on disk before Open, since the dialog takes its port from them as it
    // is created.
    WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n"));
    TestDlg& d = Open();
    // The lamps belong to the dialog just created, so they are watched anew after each Open;
    // connections to an earlier dialog ended with it.
    WatchLamps();
    return d;
  }

  // Looks the chip up at each use and keeps no reference, because ForgetSimulatedChips may have
  // dropped the earlier one in between.
  tarvisp::sim::Chip& chip() { return Chip(1); }

  // Leaves exactly the given blocks ticked: all five boxes are cleared first, so what the dialog
  // ticks by itself or an earlier call ticked does not count. It relies on the five identifiers
  // from IDC_BLOCK0 on being consecutive.
  void Tick(std::initializer_list<int> blocks) {
    for (int b = 0; b < 5; ++b) Check(*dlg, IDC_BLOCK0 + b)->setChecked(false);
    for (int b : blocks) Check(*dlg, IDC_BLOCK0 + b)->setChecked(true);
  }

  // Every call on the six lamps, as "Block3:Open(134)" or "Full:Close()"; in lampsAt the same
  // with the number of records the chip had received by then ("Block3:Open(134)@1").
  void WatchLamps() {
    // A loop of cases comes through here once per dialog, and the calls of the case before must
    // not be counted with the new ones.
    lamps.clear();
    lampsAt.clear();
    auto watch = [this](CAnimateCtrl& control, QString name) {
      // The dialog is the context object, so each connection goes when the dialog does; the lambda
      // writes into the fixture's lists, which live longer.
      QObject::connect(
          &control, &CAnimateCtrl::Called, dlg.get(), [this, name](const QString& call) {
            lamps << name + ":" + call;
            // The number of records is taken while the call is being made, which is what fixes the
            // order between lamp and line: after the oscillator record alone it is 1, after one
            // command more it is 2.
            lampsAt << QStringLiteral("%1:%2@%3").arg(name, call).arg(chip().Records().size());
          });
    };
    for (int b = 0; b < 5; ++b) watch(dlg->BlockAnimation(b), QStringLiteral("Block%1").arg(b));
    watch(dlg->m_animate[0], QStringLiteral("Full"));
  }

  // The two calls that set a lamp blinking. The arguments read as MFC's Play(from, to, repeat):
  // from frame 0 to the last, repeated until it is stopped.
  static QStringList Start(const QString& lamp) {
    return {lamp + ":Open(134)", lamp + ":Play(0,-1,-1)"};
  }
  // The calls that end the blinking but leave the lamp open; an operation makes them as soon as
  // its block is done, whether that went well or not.
  static QStringList Halt(const QString& lamp) {
    return {lamp + ":Play(0,-1,1)", lamp + ":Stop()"};
  }
  // The calls that close a lamp for good. Erase makes them on all five block lamps, also on those
  // it never started.
  static QStringList Shut(const QString& lamp) {
    return {lamp + ":Play(0,1,0)", lamp + ":Stop()", lamp + ":Close()"};
  }
  // Turns the calls expected in `lamps` into those expected in `lampsAt`: At(Start("Full"), 1)
  // gives "Full:Open(134)@1" and "Full:Play(0,-1,-1)@1". The list is taken by value, so the
  // caller's stays as it is.
  static QStringList At(QStringList calls, std::size_t records) {
    for (QString& call : calls) call += QStringLiteral("@%1").arg(records);
    return calls;
  }

  // Loads `hex` into the dialog as Open Hex File would.
  void Load(const std::string& hex, const QString& name = QStringLiteral("image.hex")) {
    // LoadHexFile is expected to return true for broken files as well, which tests load through
    // here too; whether the file can be used is told by LoadedFileOk. A failed assertion leaves
    // only this helper, and the test goes on.
    ASSERT_TRUE(dlg->LoadHexFile(WriteFile(name, QByteArray::fromStdString(hex))));
  }

  // The chip answers the connect, then falls silent, as when its supply fails after the sync.
  void SilentAfterConnect(TestDlg& d) {
    // The count is shared because the trace callback outlives this call and may be copied. It
    // belongs to this dialog's port, so the helper has to be called again for every new dialog,
    // and before the handler connects.
    auto received = std::make_shared<std::size_t>(0);
    d.m_device.com().SetTrace([this, received](const tarvisp::TraceEvent& e) {
      // Only what comes back from the chip is counted; what the program sends passes through the
      // same trace. That is why the threshold is 17 here, while kConnectCharacters, which counts
      // both directions, is 31.
      if (e.kind != tarvisp::TraceKind::kReceived) return;
      *received += e.bytes.size();
      if (*received < 1 + 13 + 3) return;  // 'U', the crystal record and its "." CR LF
      // From the 17th character on every further reception sets the same fault again, which
      // changes nothing. The connect has its full answer by then, so the failure falls on the
      // command that follows.
      ChipFaults faults;
      faults.silent = true;
      chip().SetFaults(faults);
    });
  }

  // Lets the line die the given number of characters after a complete connect, counted in both
  // directions: 5 gives 31 + 5 = 36, too few for even the shortest command record to get across
  // whole. Tests call it after earlier operations and expect the next connect to succeed, so the
  // count has to begin at SetFaults.
  void DieAfterConnect(std::uint64_t characters) {
    ChipFaults faults;
    faults.lineDiesAfter = kConnectCharacters + characters;
    chip().SetFaults(faults);
  }

  // Filled together by WatchLamps, one entry each per call. A test compares `lamps` where only the
  // order matters and `lampsAt` where the place between the records does.
  QStringList lamps;
  QStringList lampsAt;
};

// --- Connect -----------------------------------------------------------------------------------

TEST_F(OperationsTest, ConnectSendsTheCrystalTruncatedOnAFreshlyOpenedPort) {
  struct Case {
    const char* text;
    std::string record;  // empty: refused, nothing sent
    int mhz;
    const char* message;
  };
  // The data byte is the whole part of the number in hexadecimal and the last byte makes the sum
  // of all bytes 0 modulo 256. For "11.0592" the byte is 0B, the sum 01 + 00 + 00 + 02 + 0B is 0E,
  // and the checksum is F2.
  const Case cases[] = {
      {"18", ":0100000212EB", 18, nullptr},
      {"11.0592", ":010000020BF2", 11, nullptr},
      {"6", ":0100000206F7", 6, nullptr},
      {"1", ":0100000201FC", 1, nullptr},
      {"255.9", ":01000002FFFE", 255, nullptr},
      // Not a number: the exchange complains and the connect goes on with the crystal it had.
      {"abc", ":0100000212EB", 18, "Please enter a number."},
      // The record carries the whole megahertz in one byte: anything else is refused unsent.
      {"0.5", "", 0, "Please enter a number between 1 and 255."},
      {"256", "", 0, "Please enter a number between 1 and 255."},
      {"-3", "", 0, "Please enter a number between 1 and 255."},
      {"100000", "", 0, "Please enter a number between 1 and 255."},
  };
  // Each case gets a new dialog and a new chip; otherwise the crystal of the case before would be
  // the one that "abc" falls back on, instead of the 18 a fresh dialog starts with.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TestDlg& d = OpenOnChip();
    Edit(d, IDC_XTAL)->setText(QString::fromLatin1(c.text));
    // Cleared after the dialog is open and the text is in place, so that the records and messages
    // compared below come from Connect alone.
    chip().ClearRecords();
    d.messages.clear();
    EXPECT_EQ(d.Connect(), c.record.empty() ? 0 : 1);
    EXPECT_EQ(chip().Records(), c.record.empty() ? Records{} : Records{c.record});
    if (!c.record.empty()) {
      EXPECT_EQ(chip().CrystalMhz(), c.mhz);
      EXPECT_EQ(chip().Mode(), ChipMode::kBootLoader);
    }
    // A refused crystal is reported by its message only. It never counts as a failed connect, so
    // the user is not sent to look at cable and supply.
    EXPECT_EQ(d.connectFails, 0);
    EXPECT_EQ(d.MessageTexts(),
              c.message != nullptr ? QStringList{QString::fromLatin1(c.message)} : QStringList{});
    if (c.record.empty()) {
      // After a refusal the crystal field has the focus with its whole text selected, so the next
      // key typed replaces the bad value.
      EXPECT_EQ(d.focusWidget(), Edit(d, IDC_XTAL));
      EXPECT_EQ(Edit(d, IDC_XTAL)->selectedText(), QString::fromLatin1(c.text));
    }
    Close();
    tarvisp::sim::ForgetSimulatedChips();
  }
}

// A cable whose RTS wire is missing: the chip cannot be sent into its boot loader.
class NoRtsLine final : public tarvisp::Line {
 public:
  // Takes over the real line and sets its RTS once; from then on nothing reaches that wire, and
  // everything else is passed straight through.
  explicit NoRtsLine(std::unique_ptr<tarvisp::Line> line) : line_(std::move(line)) {
    line_->SetRts(false);  // the chip's select input rests low, whatever the port does
  }
  bool Configure(unsigned baud) override { return line_->Configure(baud); }
  bool Write(std::span<const std::uint8_t> bytes) override { return line_->Write(bytes); }
  std::size_t Waiting() override { return line_->Waiting(); }
  std::size_t Take(std::span<std::uint8_t> buf) override { return line_->Take(buf); }
  std::size_t WaitFor(std::size_t count, tarvisp::Micros timeout) override {
    return line_->WaitFor(count, timeout);
  }
  bool Alive() override { return line_->Alive(); }
  bool SetDtr(bool high) override { return line_->SetDtr(high); }
  // Reports success without touching the wrapped line, so the port goes on with its reset sequence
  // as if the wire had followed.
  bool SetRts(bool) override { return true; }
  void DiscardInput() override { line_->DiscardInput(); }

 private:
  std::unique_ptr<tarvisp::Line> line_;
};

TEST_F(OperationsTest, ConnectFailsOncePerFailureWithoutTheOscillatorRecord) {
  // The factory opens "sim:1" whatever name it is asked for, so chip() still returns the chip at
  // the far end and its records can be checked. A line that cannot be opened is passed on as null
  // and not wrapped.
  tarvisp::RegisterLineFactory("nortsim", [](const std::string&, tarvisp::Clock& lineClock) {
    std::unique_ptr<tarvisp::Line> line = tarvisp::sim::OpenSimulatedLine("sim:1", lineClock);
    return line ? std::unique_ptr<tarvisp::Line>(new NoRtsLine(std::move(line))) : nullptr;
  });
  // Each case brings the fixture into one state in which a connect must fail. `arrange` runs after
  // the dialog is open, so it can change both the dialog and the chip.
  struct Case {
    const char* name;
    std::function<void(OperationsTest&)> arrange;
  };
  const Case cases[] = {
      {"no port selected", [](OperationsTest& t) { t.dlg->m_comboPort.setCurrentIndex(-1); }},
      {"silent chip",
       [](OperationsTest& t) {
         ChipFaults faults;
         faults.silent = true;
         t.chip().SetFaults(faults);
       }},
      {"chip left in its user program",
       [](OperationsTest& t) {
         // With the status byte at 00 a reset starts the user program unless the wires select the
         // boot loader, which the missing RTS prevents. With another value the chip could end up
         // in its boot loader all the same.
         t.chip().SetStatusByte(0x00);
         // The device is exchanged after the dialog has already opened "sim:1". The case therefore
         // depends on the connect opening the port anew; on the old line the chip would answer.
         tarvisp::Com32::Ports().devices[0] = "nortsim";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDlg& d = OpenOnChip();
    c.arrange(*this);
    // A text no handler writes, so that finding it afterwards proves the status line was left
    // alone.
    d.m_progress.setText(QStringLiteral("earlier"));
    d.OnFullChipErase();
    EXPECT_EQ(d.connectFails, 1);
    EXPECT_TRUE(chip().Records().empty()) << "no oscillator record, no command";
    EXPECT_EQ(d.Status(), QStringLiteral("earlier"));
    EXPECT_TRUE(lamps.isEmpty()) << lamps.join(" ").toStdString();
    EXPECT_FALSE(d.m_animate[0].IsOpen());
    // A second operation raises the count by exactly one more: each failure is reported once, and
    // an earlier one does not silence the next.
    d.OnReadSecurity();
    EXPECT_EQ(d.connectFails, 2);
    Close();
    // The port table is shared by the whole process, so the entry is put back after every case;
    // the next dialog would otherwise open the line without RTS.
    tarvisp::Com32::Ports().devices[0] = "sim:1";
    tarvisp::sim::ForgetSimulatedChips();
  }
  // The factory table also outlives the test. The checks in the loop are EXPECTs, which do not
  // return early, so this line is reached even when one of them fails.
  tarvisp::UnregisterLineFactory("nortsim");
}

// Every handler that connects puts the bar at 0 first; when the chip does not answer it ends
// there, with its opening title (if it has one) on the status line and nothing sent.
TEST_F(OperationsTest, EveryOperationThatConnectsEndsOnAFailedConnectWithTheBarAtZero) {
  struct Case {
    const char* name;
    void (CTarvispDlg::*handler)();
    const char* title;  // nullptr: the status line keeps what it showed
  };
  const Case cases[] = {
      {"Erase", &CTarvispDlg::OnErase, nullptr},
      {"Blank", &CTarvispDlg::OnBlank, nullptr},
      {"Full Chip Erase", &CTarvispDlg::OnFullChipErase, nullptr},
      {"Program", &CTarvispDlg::OnProgram, "Program Flash"},
      {"Verify", &CTarvispDlg::OnVerify, "Verify Flash"},
      {"Read", &CTarvispDlg::OnReadFlash, "Read Flash"},
      {"Auto", &CTarvispDlg::OnAuto, nullptr},
      {"Read vector", &CTarvispDlg::OnReadVector, nullptr},
      {"Status Byte 00", &CTarvispDlg::OnStatusByte00, nullptr},
      {"Write security", &CTarvispDlg::OnWriteSecurity, nullptr},
      {"Read security", &CTarvispDlg::OnReadSecurity, nullptr},
  };
  const std::string hex = tarvisp::WriteHex(Pattern(16, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDlg& d = OpenOnChip();
    Load(hex);
    // Only Auto needs this entry: without a file it stops before it connects, and the case would
    // not test the connect at all.
    d.profile().WriteProfileString("Tarvisp", "Filename",
                                   WriteFile(QStringLiteral("auto.hex"), hex.c_str()));
    // Blocks and a lock bit are ticked, a file is loaded and a vector typed, so that a handler
    // that went on after the failed connect would give itself away in the records, the lamps or
    // the fields.
    Tick({0, 2});
    Check(d, IDC_LOCK_BIT1)->setChecked(true);
    ChipFaults faults;
    faults.silent = true;
    chip().SetFaults(faults);
    // The bar starts away from 0, so that the 0 found afterwards must have been set by the
    // handler.
    d.m_progress.SetPos(20);
    d.m_progress.setText(QStringLiteral("earlier"));
    Edit(d, IDC_BOOT_VECTOR)->setText(QStringLiteral("12"));

    (d.*c.handler)();
    EXPECT_EQ(d.connectFails, 1);
    EXPECT_EQ(d.m_progress.GetPos(), 0);
    // Program, Verify and Read put their title up before they connect, so it is the one text
    // written. The others write nothing before the chip has answered.
    EXPECT_EQ(d.statuses, c.title ? QStringList{c.title} : QStringList{});
    EXPECT_EQ(d.Status(), QString::fromLatin1(c.title ? c.title : "earlier"));
    EXPECT_TRUE(chip().Records().empty());
    EXPECT_TRUE(lamps.isEmpty()) << lamps.join(" ").toStdString();
    EXPECT_EQ(Edit(d, IDC_BOOT_VECTOR)->text(), QStringLiteral("12"));
    EXPECT_TRUE(Check(d, IDC_LOCK_BIT1)->isChecked());
    Close();
    tarvisp::sim::ForgetSimulatedChips();
  }
}

TEST_F(OperationsTest, ConnectFailDialogShowsTheFourThaiLinesWithOkAsDefault) {
  CConnectFailDlg failDlg;
  failDlg.Create();
  EXPECT_EQ(failDlg.windowTitle(), QStringLiteral("Connect Fail"));
  EXPECT_EQ(failDlg.size(), failDlg.MapDialogRect(QRect(0, 0, 186, 96)).size());
  EXPECT_EQ(LabelTexts(failDlg), DescribedConnectFailLines());
  auto* ok = qobject_cast<QPushButton*>(failDlg.GetDlgItem(IDOK));
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->isDefault());
  failDlg.show();
  SaveScreenshot(failDlg.grab().toImage(), QStringLiteral("connect-fail.png"));

  // The real window shows it modally, once, and goes on when it is closed.
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n"));
  ChipFaults faults;
  faults.silent = true;
  chip().SetFaults(faults);
  auto real = std::make_unique<CTarvispDlg>(clock);
  real->Create();
  int shown = 0;
  QString caption;
  WhenModal([&](QWidget* w) {
    ++shown;
    caption = w->windowTitle();
    QTest::keyClick(w, Qt::Key_Return);  // OK
  });
  EXPECT_EQ(real->Connect(), 0);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(caption, QStringLiteral("Connect Fail"));
}

// --- Erase, blank check, full chip erase ------------------------------------------------------

TEST_F(OperationsTest, EraseSendsEachTickedBlockInOrderWithItsLamp) {
  TestDlg& d = OpenOnChip();
  chip().LoadFlash(Pattern(0x10000, 1));
  Tick({0, 1, 2, 3, 4});
  d.OnErase();
  // The last data byte is the high byte of the block's start: 00, 20, 40, 80 and C0 for 0000H,
  // 2000H, 4000H, 8000H and C000H. The blocks are thus of unequal size, two of 8 KB and three of
  // 16 KB.
  EXPECT_EQ(chip().Records(), (Records{kOsc18, ":020000030100FA", ":020000030120DA",
                                       ":020000030140BA", ":0200000301807A", ":0200000301C03A"}));
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Selected Block Erase OK.")});
  for (std::uint8_t byte : chip().Flash()) ASSERT_EQ(byte, 0xFF);

  // Each lamp runs exactly while its own erase is on the line: started after the records before
  // it, halted once its erase was answered; all five closed at the end.
  QStringList expected;
  // One oscillator record comes before block 0, so block b starts after 1 + b records: Block2 is
  // started at 3 and halted at 4. The closing calls all come at 6, after the last of the five
  // erases.
  for (int b = 0; b < 5; ++b) {
    const QString lamp = QStringLiteral("Block%1").arg(b);
    const auto before = static_cast<std::size_t>(1 + b);
    expected << At(Start(lamp), before) << At(Halt(lamp), before + 1);
  }
  for (int b = 0; b < 5; ++b) expected << At(Shut(QStringLiteral("Block%1").arg(b)), 6);
  EXPECT_EQ(lampsAt, expected);
  for (int b = 0; b < 5; ++b) EXPECT_FALSE(d.BlockAnimation(b).IsOpen());
}

TEST_F(OperationsTest, EraseOfOneBlockClosesAllFiveLampsAndLeavesTheOthers) {
  TestDlg& d = OpenOnChip();
  chip().LoadFlash(Pattern(0x10000, 1));
  Tick({3});
  d.OnErase();
  EXPECT_EQ(chip().Records(), (Records{kOsc18, ":0200000301807A"}));
  // 8000H is the first byte of Block3 and 7FFFH the last of Block2, so the pair shows that the
  // erase began exactly at the boundary.
  EXPECT_EQ(chip().Flash()[0x8000], 0xFF);
  EXPECT_EQ(chip().Flash()[0x7FFF], Pattern(0x10000, 1)[0x7FFF]);
  QStringList expected = Start("Block3") + Halt("Block3");
  for (int b = 0; b < 5; ++b) expected << Shut(QStringLiteral("Block%1").arg(b));
  EXPECT_EQ(lamps, expected);
}

TEST_F(OperationsTest, EraseAndBlankWithNoBlockTickedConnectAndAskForABlock) {
  // Both handlers connect first and look at the boxes afterwards, so the chip gets its oscillator
  // record even though there is nothing to do. The blank at the end of the status text is part of
  // it.
  for (auto handler : {&CTarvispDlg::OnErase, &CTarvispDlg::OnBlank}) {
    TestDlg& d = OpenOnChip();
    Tick({});
    (d.*handler)();
    EXPECT_EQ(chip().Records(), Records{kOsc18}) << "the connect procedure still runs";
    EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Please Select Block ")});
    EXPECT_TRUE(lamps.isEmpty());
    Close();
    tarvisp::sim::ForgetSimulatedChips();
  }
}

TEST_F(OperationsTest, AFailedBlockEraseStopsWithTheErrorAndClosesTheLamps) {
  TestDlg& d = OpenOnChip();
  Tick({0, 1});
  // The erase record for Block0 has 15 characters, so 10 after the connect is too few for it to be
  // sent and answered.
  DieAfterConnect(10);
  d.OnErase();
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Selected Block Erase Error")});
  // Only the absence of Block1's record is checked, so the test does not depend on whether the
  // chip logs the record that was cut off.
  for (const std::string& record : chip().Records()) EXPECT_NE(record, ":020000030120DA");
  QStringList expected = Start("Block0") + Halt("Block0");
  for (int b = 0; b < 5; ++b) expected << Shut(QStringLiteral("Block%1").arg(b));
  EXPECT_EQ(lamps, expected);
}

// A security bit forbids the erase: the status line keeps its described text, and a message says
// which bit refused, by the chip's own letter, and what clears it. Nothing reads as erased.
TEST_F(OperationsTest, ARefusedEraseSaysWhichSecurityBitAndWhatClearsIt) {
  TestDlg& d = OpenOnChip();
  chip().SetSecurityBits(0x02);
  chip().Settings().writeRefusal = 'P';
  const std::vector<std::uint8_t> zeros(16, 0x00);
  chip().LoadFlash(zeros);
  Tick({0});
  d.OnErase();
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Selected Block Erase Error")});
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].text,
            QStringLiteral("the chip refuses: a security bit forbids writing (it answered P); "
                           "only a full chip erase (Full Chip Erase) clears the security bits"));
  EXPECT_EQ(chip().Flash()[0], 0x00);
}

// The not-blank text is on the status line before that block's lamp is halted and closed; a
// blank block's lamp is closed before the next block's check begins.
TEST_F(OperationsTest, BlankShowsTheNotBlankTextBeforeTheLampCloses) {
  TestDlg& d = OpenOnChip();
  chip().EraseFlash();
  // One byte that is not FF, at the very first address of Block3, is enough to make the block not
  // blank; Block1, checked before it, stays erased.
  chip().LoadFlash(std::vector<std::uint8_t>{0x12}, 0x8000);  // in Block3
  Tick({1, 3});
  d.m_progress.setText(QStringLiteral("earlier"));
  // Status and lamp calls are written to one list because their order is the point here: the two
  // separate logs could not tell whether the text or the closing came first.
  QStringList seen;  // each lamp call with the status line as it stood then
  for (const int b : {1, 3}) {
    QObject::connect(&d.BlockAnimation(b), &CAnimateCtrl::Called, &d, [&, b](const QString& call) {
      seen << QStringLiteral("Block%1:%2 [%3]").arg(b).arg(call, d.Status());
    });
  }
  const auto when = [](QStringList calls, const QString& status) {
    for (QString& call : calls) call += QStringLiteral(" [%1]").arg(status);
    return calls;
  };
  d.OnBlank();
  // Blank writes no status while blocks pass, so "earlier" stands through all of Block1 and the
  // start of Block3. The text changes between the start and the halt of Block3, the only place
  // where the verdict is known and the lamp still runs.
  EXPECT_EQ(seen, when(Start("Block1") + Halt("Block1") + Shut("Block1") + Start("Block3"),
                       QStringLiteral("earlier")) +
                      when(Halt("Block3") + Shut("Block3"), QStringLiteral("Block3 not Blank")));
  EXPECT_FALSE(d.BlockAnimation(3).IsOpen());
}

TEST_F(OperationsTest, BlankChecksTickedBlocksUntilTheFirstThatIsNotBlank) {
  TestDlg& d = OpenOnChip();
  chip().EraseFlash();
  chip().LoadFlash(std::vector<std::uint8_t>{0x12}, 0x2345);  // in Block1
  Tick({1, 3});
  d.OnBlank();
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Block1 not Blank")});
  // The record carries the first and last address of the block, 2000H and 3FFFH, and then 01,
  // which asks for a blank check; the records of Read have 00 in that place. The byte at 2345H
  // lies inside, so Block1 fails and Block3 is not asked about.
  EXPECT_EQ(chip().Records(), (Records{kOsc18, ":0500000420003FFF0198"}))
      << "BlankCheck3 is never sent";
  EXPECT_EQ(lampsAt, At(Start("Block1"), 1) + At(Halt("Block1") + Shut("Block1"), 2));

  // The second half runs on the same dialog and chip, so the logs it compares are emptied and the
  // flash is made blank again. `lampsAt` is not compared again and keeps its old entries.
  d.statuses.clear();
  lamps.clear();
  chip().EraseFlash();
  chip().ClearRecords();
  d.OnBlank();
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Block Blank OK")});
  EXPECT_EQ(chip().Records(), (Records{kOsc18, ":0500000420003FFF0198", ":050000048000BFFF01B8"}));
  EXPECT_EQ(lamps, Start("Block1") + Halt("Block1") + Shut("Block1") + Start("Block3") +
                       Halt("Block3") + Shut("Block3"));
}

TEST_F(OperationsTest, FullChipEraseIgnoresTheTicksAndUsesItsOwnLamp) {
  TestDlg& d = OpenOnChip();
  chip().LoadFlash(Pattern(0x10000, 3));
  // The mask sets all three security bits, so the 0 expected below proves that the full erase
  // clears them along with the flash.
  chip().SetSecurityBits(0x0E);
  Tick({0, 2});
  d.OnFullChipErase();
  // The ticked blocks add nothing: a single record clears the whole chip, where Erase would have
  // sent one for each of the two boxes.
  EXPECT_EQ(chip().Records(), (Records{kOsc18, ":0100000307F5"}));
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Full Chip Erase OK")});
  EXPECT_EQ(lampsAt, At(Start("Full"), 1) + At(Halt("Full") + Shut("Full"), 2));
  for (std::uint8_t byte : chip().Flash()) ASSERT_EQ(byte, 0xFF);
  EXPECT_EQ(chip().SecurityBits(), 0);

  // The failing run uses the same dialog. The lamp must be closed after an error too, or it would
  // go on blinking with nothing running.
  d.statuses.clear();
  DieAfterConnect(5);
  d.OnFullChipErase();
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Full Chip Erase Error")});
  EXPECT_FALSE(d.m_animate[0].IsOpen());
}

// --- Program, Verify, Read, Auto, Run ---------------------------------------------------------

TEST_F(OperationsTest, ProgramSendsEveryRecordUnchangedThenRuns) {
  TestDlg& d = OpenOnChip();
  chip().EraseFlash();
  chip().SetStatusByte(0x00);  // so that RunMode really starts the user program
  // The file has a record in lower case, an empty line and addresses out of order. Program is
  // expected to send the text as it stands, leaving out just the empty line, and to keep the
  // file's order.
  const std::string hex =
      ":0300300002337a1e\r\n\r\n:10000000416263646566676869707172737475765E\r\n"
      ":00000001FF\r\n";
  Load(hex);
  // m_lastAddress is the end of the last data record in the file, not the highest address: the
  // record at 0030H reaches 0032H, but the one after it ends at 000FH.
  ASSERT_EQ(d.m_lastAddress, 0x000F);
  d.OnProgram();
  EXPECT_EQ(d.statuses, (QStringList{"Program Flash", "Program Flash OK"}));
  EXPECT_EQ(chip().Records(),
            (Records{kOsc18, ":0300300002337a1e", ":10000000416263646566676869707172737475765E",
                     ":00000001FF"}));
  EXPECT_EQ(chip().Flash()[0x30], 0x02);
  EXPECT_EQ(chip().Flash()[0x0F], 0x76);
  // The chip leaves its boot loader only if Program resets it at the end, since the status byte
  // set above sends every plain reset to the user program.
  EXPECT_EQ(chip().Mode(), ChipMode::kUserProgram) << "RunMode at the end";
  int lower = -1, upper = -1;
  d.m_progress.GetRange(lower, upper);
  EXPECT_EQ(lower, 0);
  // The bar counts data bytes, range and steps alike: full when the last record has gone.
  EXPECT_EQ(upper, 3 + 16);
  // The step is set anew for each record to the number of its data bytes, here 3, then 16, then 0,
  // so it is left at 0 while the position stands at 19.
  EXPECT_EQ(d.m_progress.GetStep(), 0) << "the end record carries no data";
  EXPECT_EQ(d.m_progress.GetPos(), 3 + 16);
  d.show();
  SaveScreenshot(d.grab().toImage(), QStringLiteral("after-program.png"));
}

// The bar is the status line too: whatever file Program or Auto meets, the bar paints all of its
// area and the status it holds. A range of 0..0 painted nothing, and the screen kept showing the
// status painted before ("Full Chip Erase OK" over a "Program Flash Error").
TEST_F(OperationsTest, TheBarPaintsItsStatusAfterProgramAutoAndVerifyWhateverTheFile) {
  const QColor marker(255, 0, 255);  // what nothing painted leaves
  // Draws the bar on a picture filled with the marker colour. The empty flags matter: by default
  // render() first draws the window background, which would cover the very pixels the bar failed
  // to paint.
  const auto paint = [&](CTextProgressCtrl& bar) {
    QImage image(bar.size(), QImage::Format_RGB32);
    image.fill(marker);
    bar.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
  };
  // The files run from none at all to the full 64 KB. An empty optional differs from an empty
  // text: with it the dialog is never told to open anything.
  const struct {
    const char* name;
    std::optional<std::string> text;  // nothing: no file was ever loaded
    const char* program;              // Program's final status
  } files[] = {
      {"no file", std::nullopt, "Program Flash Error"},
      {"refused file", ":0300300002337A1F\n:00000001FF\n", "Program Flash Error"},
      {"end record only", ":00000001FF\n", "Program Flash OK"},
      {"full image", tarvisp::WriteHex(Pattern(0x10000, 2)), "Program Flash OK"},
  };
  using Handler = void (CTarvispDlg::*)();
  const std::pair<const char*, Handler> handlers[] = {
      {"program", &CTarvispDlg::OnProgram},
      {"auto", &CTarvispDlg::OnAuto},
      {"verify", &CTarvispDlg::OnVerify},
  };
  for (const auto& f : files) {
    for (const auto& [name, handler] : handlers) {
      SCOPED_TRACE(std::string(f.name) + ", " + name);
      TestDlg& d = OpenOnChip();
      if (f.text) {
        d.nextFile = WriteFile(QStringLiteral("file.hex"), QByteArray::fromStdString(*f.text));
        d.OnOpenHexFile();
      }
      // Puts a known text on the bar before the handler runs, so that a handler leaving the bar
      // unable to paint would keep this one on the screen.
      d.OnFullChipErase();
      ASSERT_EQ(d.Status(), QStringLiteral("Full Chip Erase OK"));
      (d.*handler)();
      if (handler == &CTarvispDlg::OnProgram) {
        EXPECT_EQ(d.Status(), QString::fromLatin1(f.program));
      }
      int lower = 0, upper = 0;
      d.m_progress.GetRange(lower, upper);
      // The range must not be empty even when there is nothing to count: a file with only an end
      // record has 0 data bytes, yet the bar needs an upper end above 0 to paint itself.
      EXPECT_LT(lower, upper);
      if (d.Status() == QStringLiteral("Program Flash OK")) {
        EXPECT_EQ(d.m_progress.GetPos(), upper) << "full once everything went";
      }
      const QImage shown = paint(d.m_progress);
      bool untouched = false;
      // One pixel still in the marker colour is enough to show that part of the bar was not
      // painted.
      for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) untouched |= shown.pixelColor(x, y) == marker;
      EXPECT_FALSE(untouched) << "the bar painted all of itself";
      {
        // The same bar, fresh, showing the status it holds: the pictures agree.
        CTextProgressCtrl fresh(d.m_progress.parentWidget());
        // Parent, size, range, position and text are taken over, so only the painting itself can
        // differ. The fresh bar is a local object with a parent; its block must end before Close,
        // because a parent deletes the children it still has.
        fresh.setGeometry(d.m_progress.geometry());
        fresh.SetRange32(lower, upper);
        fresh.SetPos(d.m_progress.GetPos());
        fresh.setText(d.Status());
        EXPECT_EQ(shown, paint(fresh)) << d.Status().toStdString();
      }
      Close();
      tarvisp::sim::ForgetSimulatedChips();
    }
  }
}

TEST_F(OperationsTest, ProgramSkipsAddressRecordsAndTakesAFileThatStartsWithOne) {
  TestDlg& d = OpenOnChip();
  // Records of types 04, 02 and 05 stand between the data, the first of them at the very top. Both
  // base addresses are 0, so they move nothing and can be left out; only types 00 and 01 go to the
  // chip.
  const std::string hex =
      ":020000040000FA\n:0300300002337A1E\n:020000020000FC\n:04000005000000CD2A\n"
      ":0300400002337A0E\n:00000001FF\n";
  Load(hex);
  ASSERT_TRUE(d.LoadedFileOk());
  d.OnProgram();
  EXPECT_EQ(d.Status(), QStringLiteral("Program Flash OK"));
  EXPECT_EQ(chip().Records(),
            (Records{kOsc18, ":0300300002337A1E", ":0300400002337A0E", ":00000001FF"}));
  // The second data record starts at 0040H with 02 33 7A, so its third byte lands at 0042H.
  EXPECT_EQ(chip().Flash()[0x42], 0x7A);
}

TEST_F(OperationsTest, ProgramSendsNothingForAFileNeverLoadedBrokenOrWithTooLongARecord) {
  TestDlg& d = OpenOnChip();
  d.OnProgram();
  EXPECT_EQ(d.statuses, (QStringList{"Program Flash", "Program Flash Error"}));
  EXPECT_TRUE(chip().Records().empty()) << "not even the connect procedure";

  // Two ways of being broken: a checksum of 1F where the bytes need 1E, and a line that is no
  // record at all.
  for (const std::string bad : {":0300300002337A1F\n:00000001FF\n", "no colon here"}) {
    d.statuses.clear();
    d.messages.clear();
    Load(bad);
    d.OnProgram();
    EXPECT_EQ(d.statuses, (QStringList{"Program Flash", "Program Flash Error"}));
    EXPECT_TRUE(chip().Records().empty());
  }

  // 121 data bytes in one record: refused with a message when loaded; nothing is sent.
  d.statuses.clear();
  d.messages.clear();
  // The third argument is the number of data bytes per record, so all 121 come in a single record,
  // one more than the 120 allowed.
  Load(tarvisp::WriteHex(Pattern(121, 5), 0x100, 121));
  EXPECT_FALSE(d.LoadedFileOk());
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_TRUE(d.messages[0].text.contains(QStringLiteral("121")))
      << d.messages[0].text.toStdString();
  d.OnProgram();
  EXPECT_EQ(d.statuses, (QStringList{"Program Flash", "Program Flash Error"}));
  EXPECT_TRUE(chip().Records().empty());
  // A refused file is no cable trouble: Program gives up before it tries to connect, so no failed
  // connect may be counted.
  EXPECT_EQ(d.connectFails, 0);
}

TEST_F(OperationsTest, ProgramStopsAtTheFirstRecordThatFailsAndDoesNotRun) {
  TestDlg& d = OpenOnChip();
  // Set so that a RunMode sent by mistake would show: with this status byte the chip would be
  // found in its user program afterwards.
  chip().SetStatusByte(0x00);
  chip().SetSecurityBits(0x02);  // security bit 1: programming refused with "R"
  Load(tarvisp::WriteHex(Pattern(64, 9)));
  d.OnProgram();
  EXPECT_EQ(d.statuses, (QStringList{"Program Flash", "Program Flash Error"}));
  ASSERT_EQ(chip().Records().size(), 2u) << "the oscillator record and the first data record";
  EXPECT_EQ(chip().Mode(), ChipMode::kBootLoader) << "no RunMode";
  EXPECT_EQ(d.m_progress.GetPos(), 0) << "the refused record is not counted as sent";
}

TEST_F(OperationsTest, ProgramOfAFullImageDrawsItsRangeInFull) {
  TestDlg& d = OpenOnChip();
  // The largest image there is: 10000H data bytes, while the last address still fits 16 bits as
  // FFFFH.
  Load(tarvisp::WriteHex(Pattern(0x10000, 2)));
  ASSERT_EQ(d.m_lastAddress, 0xFFFF);
  d.OnProgram();
  EXPECT_EQ(d.Status(), QStringLiteral("Program Flash OK"));
  int lower = -1, upper = -1;
  d.m_progress.GetRange(lower, upper);
  // 10000H cut to 16 bits would be 0, which would leave the range empty, so the bar has to take
  // its ends as 32-bit numbers.
  EXPECT_EQ(upper, 0x10000) << "not collapsed into 16 bits";
  EXPECT_EQ(d.m_progress.GetPos(), 0x10000);
}

TEST_F(OperationsTest, ReadFetchesSixtyFourWindowsAndShowsTheFlash) {
  TestDlg& d = OpenOnChip();
  const auto flash = Pattern(0x10000, 11);
  chip().LoadFlash(flash);
  d.OnReadFlash();
  EXPECT_EQ(d.statuses, (QStringList{"Read Flash", "Read Flash OK"}));
  // One oscillator record and 64 dump requests of 400H bytes each, 64 * 1024 = 65536. Window n
  // starts at n * 400H, so record 1 asks for 0000H to 03FFH and record 64, window 63, for FC00H to
  // FFFFH.
  ASSERT_EQ(chip().Records().size(), 65u);
  EXPECT_EQ(chip().Records()[1], ":05000004000003FF00F5");
  EXPECT_EQ(chip().Records()[64], ":05000004FC00FFFF00FD");
  // The bytes are kept twice: m_image is what came from the chip, and the view has a copy of its
  // own. Read has to fill both, and Verify depends on their being separate.
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), d.m_image.begin()));
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), d.m_hexView.Data()));
  int lower = -1, upper = -1;
  d.m_progress.GetRange(lower, upper);
  EXPECT_EQ(upper, 64);
  EXPECT_EQ(d.m_progress.GetStep(), 1);
  EXPECT_EQ(d.m_progress.GetPos(), 64);
  d.show();
  SaveScreenshot(d.grab().toImage(), QStringLiteral("after-read.png"));
}

TEST_F(OperationsTest, ReadWithWindowsThatFailEndsInErrorAndShowsWhatWasRead) {
  TestDlg& d = OpenOnChip();
  chip().LoadFlash(Pattern(0x10000, 4));
  // The line dies after a few windows.
  DieAfterConnect(3 * (22 + 24 + 64 * 37));
  d.OnReadFlash();
  EXPECT_EQ(d.statuses, (QStringList{"Read Flash", "Read Flash Error"}));
  // Read refreshes the view even when it ends in an error, so the windows that did arrive are not
  // lost; the status text is what tells that the picture is incomplete.
  EXPECT_EQ(d.m_hexView.Data()[0], Pattern(0x10000, 4)[0]) << "the windows read are shown";
  // The bar counts windows asked for, not windows received, so it reaches its end in spite of the
  // error.
  EXPECT_EQ(d.m_progress.GetPos(), 64);
}

TEST_F(OperationsTest, VerifyComparesTheChipWithTheViewsCopy) {
  TestDlg& d = OpenOnChip();
  chip().EraseFlash();
  const std::string hex = tarvisp::WriteHex(Pattern(0x400, 6), 0x1000);
  // Loading the file fills the view's copy, which is the reference; the next line puts the same
  // bytes into the chip. Everywhere else the reference holds FF, the value of erased flash.
  Load(hex);
  chip().LoadFlash(Pattern(0x400, 6), 0x1000);
  d.OnVerify();
  EXPECT_EQ(d.statuses, (QStringList{"Verify Flash", "Verify Flash OK."}));
  EXPECT_EQ(d.m_progress.GetPos(), 64);

  // One byte at FFFFH differs.
  d.statuses.clear();
  // FFFFH is far outside the file's range of 1000H to 13FFH. Verify still has to find it, because
  // it compares all 64 KB and takes places without data as FF.
  chip().LoadFlash(std::vector<std::uint8_t>{0x00}, 0xFFFF);
  d.OnVerify();
  EXPECT_EQ(d.statuses, (QStringList{"Verify Flash", "Verify Flash Error"}));
  EXPECT_EQ(d.m_hexView.Data()[0xFFFF], 0xFF) << "Verify does not refresh the view";
  // The chip's byte went into m_image alone. Had Verify written it to the view, the reference
  // would be changed and a second Verify would pass.
  EXPECT_EQ(d.m_image[0xFFFF], 0x00);

  // A read that failed is no pass, even where the image still equals the reference.
  d.statuses.clear();
  chip().LoadFlash(std::vector<std::uint8_t>{0xFF}, 0xFFFF);
  // The image is made equal to the reference beforehand, so comparing alone would find no
  // difference. Only the refused reads can then lead to the error.
  d.m_image = {};
  std::copy(d.m_hexView.Data(), d.m_hexView.Data() + 0x10000, d.m_image.begin());
  chip().SetSecurityBits(0x04);  // security bit 2: dumps refused
  d.OnVerify();
  EXPECT_EQ(d.statuses, (QStringList{"Verify Flash", "Verify Flash Error"}));
}

// The view only displays: Verify compares with the file loaded last, or with the last Read,
// whatever the view's own copy has come to hold.
TEST_F(OperationsTest, VerifyComparesWithTheLoadedFileOrTheLastReadNotWithTheView) {
  TestDlg& d = OpenOnChip();
  const std::vector<std::uint8_t> zeros(0x10000, 0x00);
  const auto overwriteViewAndVerify = [&] {
    d.m_hexView.SetData(zeros.data(), static_cast<int>(zeros.size()));
    d.statuses.clear();
    d.OnVerify();
    return d.statuses;
  };
  const QStringList passed{"Verify Flash", "Verify Flash OK."};
  chip().EraseFlash();
  chip().LoadFlash(Pattern(0x400, 6), 0x1000);
  Load(tarvisp::WriteHex(Pattern(0x400, 6), 0x1000));
  EXPECT_EQ(overwriteViewAndVerify(), passed);
  EXPECT_EQ(d.m_hexView.Data()[0x1000], 0x00) << "Verify does not refresh the view";

  d.OnReadFlash();
  EXPECT_EQ(overwriteViewAndVerify(), passed);
  // What changed on the chip since that Read is found.
  chip().LoadFlash(std::vector<std::uint8_t>{0x00}, 0x2000);
  EXPECT_EQ(overwriteViewAndVerify(), (QStringList{"Verify Flash", "Verify Flash Error"}));
}

TEST_F(OperationsTest, AutoLoadsErasesAndPrograms) {
  TestDlg& d = OpenOnChip();
  chip().LoadFlash(Pattern(0x10000, 8));
  const QString path = WriteFile(QStringLiteral("auto.hex"),
                                 QByteArray::fromStdString(tarvisp::WriteHex(Pattern(32, 1))));
  // Auto asks for no file; it takes the one named by this entry, so the test writes it directly
  // instead of going through Open Hex File.
  d.profile().WriteProfileString("Tarvisp", "Filename", path);
  Tick({0});
  d.OnAuto();
  EXPECT_EQ(d.statuses,
            (QStringList{"Selected Block Erase OK.", "Program Flash", "Program Flash OK"}));
  // The erase and the programming each run the complete connect procedure, which is why the
  // oscillator record appears first and then once more in between.
  EXPECT_EQ(chip().Records().front(), kOsc18);
  EXPECT_EQ(std::count(chip().Records().begin(), chip().Records().end(), kOsc18), 2)
      << "Auto connects twice";
  const auto image = Pattern(32, 1);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), chip().Flash().begin()));
  // The first byte behind the 32 programmed ones is FF and no longer the old pattern, so Block0
  // was erased before it was programmed.
  EXPECT_EQ(chip().Flash()[0x20], 0xFF);
}

TEST_F(OperationsTest, AutoWithNoBlockTickedGoesOnToProgram) {
  TestDlg& d = OpenOnChip();
  // With no block ticked Auto erases nothing, so the flash is made empty by hand for the
  // programming to start from.
  chip().EraseFlash();
  const QString path = WriteFile(QStringLiteral("auto.hex"),
                                 QByteArray::fromStdString(tarvisp::WriteHex(Pattern(16, 1))));
  d.profile().WriteProfileString("Tarvisp", "Filename", path);
  Tick({});
  d.OnAuto();
  // Auto does not take the request for a block as a failure: it stays among the texts and the
  // programming follows.
  EXPECT_EQ(d.statuses, (QStringList{"Please Select Block ", "Program Flash", "Program Flash OK"}));
}

TEST_F(OperationsTest, AutoStopsWithoutAFileAfterABrokenFileAndAfterAFailedErase) {
  {
    TestDlg& d = OpenOnChip();
    // Each part of this test stops Auto one step later than the part before: no file, a file that
    // does not load, a connect that fails, an erase that fails.
    d.OnAuto();  // no "Filename" yet
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].icon, CDialog::MessageIcon::kStop);
    EXPECT_TRUE(d.statuses.isEmpty());
    EXPECT_TRUE(chip().Records().empty());
    EXPECT_EQ(d.connectFails, 0);
    Close();
  }
  {
    TestDlg& d = OpenOnChip();
    d.profile().WriteProfileString("Tarvisp", "Filename",
                                   WriteFile(QStringLiteral("bad.hex"), ":0300300002337A1F\n"));
    d.OnAuto();
    EXPECT_EQ(d.MessageTexts(), QStringList{QStringLiteral("Check sum error")});
    // The file is judged before anything is erased, so a broken file never costs the user what is
    // in the chip.
    EXPECT_TRUE(d.statuses.isEmpty());
    EXPECT_TRUE(chip().Records().empty());
    Close();
  }
  const QString good = WriteFile(QStringLiteral("good.hex"),
                                 QByteArray::fromStdString(tarvisp::WriteHex(Pattern(16, 1))));
  {
    TestDlg& d = OpenOnChip();
    d.profile().WriteProfileString("Tarvisp", "Filename", good);
    ChipFaults faults;
    faults.silent = true;
    chip().SetFaults(faults);
    // The erase step's connect fails and Auto ends there. Going on to Program would connect again
    // and report the same trouble a second time.
    d.OnAuto();
    EXPECT_EQ(d.connectFails, 1) << "no second Connect Fail";
    EXPECT_TRUE(d.statuses.isEmpty());
    Close();
  }
  {
    // The silent fault set in the part above belongs to the chip, not to the dialog, and would
    // still be there after Close.
    tarvisp::sim::ForgetSimulatedChips();
    TestDlg& d = OpenOnChip();
    d.profile().WriteProfileString("Tarvisp", "Filename", good);
    Tick({0});
    DieAfterConnect(10);
    d.OnAuto();
    EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Selected Block Erase Error")});
    Close();
  }
}

TEST_F(OperationsTest, RunResetsIntoTheUserProgramWithoutConnecting) {
  TestDlg& d = OpenOnChip();
  chip().SetStatusByte(0x00);
  // The bar is moved away from 0 first, so that the 0 below shows that Run sets it back.
  d.m_progress.SetPos(20);
  d.OnRun();
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Run")});
  EXPECT_EQ(d.m_progress.GetPos(), 0);
  // Run works by the reset alone. It needs neither the crystal nor the boot loader, so nothing is
  // sent and a wrong crystal does not hinder it.
  EXPECT_TRUE(chip().Records().empty());
  EXPECT_EQ(chip().Mode(), ChipMode::kUserProgram);
  EXPECT_EQ(d.connectFails, 0);
}

// --- Boot vector, status byte, security bits ---------------------------------------------------

TEST_F(OperationsTest, ReadVectorShowsBothBytesAsTheChipSentThem) {
  TestDlg& d = OpenOnChip();
  chip().SetBootVector(0xFC);
  chip().SetStatusByte(0x00);
  d.OnReadVector();
  EXPECT_EQ(chip().Records(), (Records{kOsc18, ":020000050702F0", ":020000050701F1"}));
  EXPECT_EQ(Edit(d, IDC_BOOT_VECTOR)->text(), QStringLiteral("FC"));
  EXPECT_EQ(Edit(d, IDC_STATUS_BYTE)->text(), QStringLiteral("00"));
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Read Vector and Status Byte OK")});

  // No answer: the edits keep what they showed.
  d.statuses.clear();
  // The first request is cut off, so neither value arrives, and the fields must keep what the good
  // read left there.
  DieAfterConnect(5);
  d.OnReadVector();
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Read Vector and Status Byte Error")});
  EXPECT_EQ(Edit(d, IDC_BOOT_VECTOR)->text(), QStringLiteral("FC"));
  EXPECT_EQ(Edit(d, IDC_STATUS_BYTE)->text(), QStringLiteral("00"));
}

TEST_F(OperationsTest, StatusByte00ErasesAndProgramsVectorAndStatusLeavingTheEdits) {
  TestDlg& d = OpenOnChip();
  // Both values start different from those expected, 12 against FC and FF against 00, so finding
  // FC and 00 proves that they were written.
  chip().SetBootVector(0x12);
  chip().SetStatusByte(0xFF);
  Edit(d, IDC_BOOT_VECTOR)->setText(QStringLiteral("12"));
  d.OnStatusByte00();
  // The order is erase, then the vector, then the status byte. 06 01 carries the FC for the vector
  // and 06 00 the 00 for the status byte.
  EXPECT_EQ(chip().Records(),
            (Records{kOsc18, ":020000030400F7", ":030000030601FCF7", ":03000003060000F4"}));
  EXPECT_EQ(chip().BootVector(), 0xFC);
  EXPECT_EQ(chip().StatusByte(), 0x00);
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Write Status Byte to 00H OK")});
  EXPECT_EQ(Edit(d, IDC_BOOT_VECTOR)->text(), QStringLiteral("12"));

  d.statuses.clear();
  DieAfterConnect(5);
  d.OnStatusByte00();
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Write Status Byte Error")});
}

TEST_F(OperationsTest, WriteSecuritySendsTheTickedBitsInOrder) {
  TestDlg& d = OpenOnChip();
  Check(d, IDC_LOCK_BIT1)->setChecked(true);
  Check(d, IDC_LOCK_BIT3)->setChecked(true);
  d.OnWriteSecurity();
  // The last data byte counts the bits from 0: box 1 gives 00 and box 3 gives 02. The chip keeps
  // them one place higher in its mask, 02H and 08H, together 0AH.
  EXPECT_EQ(chip().Records(), (Records{kOsc18, ":020000030500F6", ":020000030502F4"}));
  EXPECT_EQ(chip().SecurityBits(), 0x0A);
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Write Security bit OK")});

  // None ticked: connect, nothing sent, OK all the same.
  tarvisp::sim::ForgetSimulatedChips();
  Close();
  // The dialog behind `d` went with Close, so a new reference is needed; the chip is new as well,
  // with no bits set and no records.
  TestDlg& e = OpenOnChip();
  e.OnWriteSecurity();
  EXPECT_EQ(chip().Records(), Records{kOsc18});
  EXPECT_EQ(e.statuses, QStringList{QStringLiteral("Write Security bit OK")});

  e.statuses.clear();
  Check(e, IDC_LOCK_BIT2)->setChecked(true);
  DieAfterConnect(5);
  e.OnWriteSecurity();
  EXPECT_EQ(e.statuses, QStringList{QStringLiteral("Write Security bit Error")});
}

TEST_F(OperationsTest, ReadSecurityTicksTheChipsBits) {
  struct Case {
    // The mask as the chip reports it: 02H is box 1, 04H box 2 and 08H box 3, so 0EH ticks all
    // three and 04H only the middle one.
    std::uint8_t bits;
    bool one, two, three;
  };
  TestDlg& d = OpenOnChip();
  // The cases go from all bits to none on one dialog, so the handler must also clear boxes that
  // the read before had ticked.
  for (const Case& c : {Case{0x0E, true, true, true}, Case{0x04, false, true, false},
                        Case{0x00, false, false, false}}) {
    SCOPED_TRACE(c.bits);
    chip().SetSecurityBits(c.bits);
    d.OnReadSecurity();
    EXPECT_EQ(Check(d, IDC_LOCK_BIT1)->isChecked(), c.one);
    EXPECT_EQ(Check(d, IDC_LOCK_BIT2)->isChecked(), c.two);
    EXPECT_EQ(Check(d, IDC_LOCK_BIT3)->isChecked(), c.three);
    EXPECT_EQ(d.Status(), QStringLiteral("Read Security bit OK"));
  }
  EXPECT_EQ(chip().Records().back(), ":020000050700F2");

  // The chip has no bits set by now, so a read that got through would clear this box; that it
  // stays ticked shows that the failed read changed nothing.
  Check(d, IDC_LOCK_BIT1)->setChecked(true);
  DieAfterConnect(5);
  d.OnReadSecurity();
  EXPECT_EQ(d.Status(), QStringLiteral("Read Security bit Error"));
  EXPECT_TRUE(Check(d, IDC_LOCK_BIT1)->isChecked()) << "the boxes are left as they were";
}

// --- Waiting without freezing ------------------------------------------------------------------

// While a handler runs, every kind of input aimed at the window is dropped; a box the handler
// shows (the Connect Fail dialog, a message box) is a window of its own and takes input as usual.
// --- Failures that once read as success, and the fast way ---------------------------------------

// After a good connect the chip falls silent: every operation shows its error text, in both ways.
TEST_F(OperationsTest, AChipThatFallsSilentAfterTheConnectIsAFailure) {
  struct Case {
    const char* name;
    void (CTarvispDlg::*handler)();
    const char* error;
  };
  // No box is ticked by the test: erase and blank check use the blocks ticked when the dialog
  // opens, Block0 first. A blank check without an answer counts as not blank, so silence is never
  // taken for an empty block.
  const Case cases[] = {
      {"program", &CTarvispDlg::OnProgram, "Program Flash Error"},
      {"full erase", &CTarvispDlg::OnFullChipErase, "Full Chip Erase Error"},
      {"security", &CTarvispDlg::OnWriteSecurity, "Write Security bit Error"},
      {"status 00", &CTarvispDlg::OnStatusByte00, "Write Status Byte Error"},
      {"erase", &CTarvispDlg::OnErase, "Selected Block Erase Error"},
      {"read", &CTarvispDlg::OnReadFlash, "Read Flash Error"},
      {"verify", &CTarvispDlg::OnVerify, "Verify Flash Error"},
      {"blank", &CTarvispDlg::OnBlank, "Block0 not Blank"},
  };
  for (const bool fast : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fast ? ", fast" : ""));
      chip().Replug();  // the last case's silence ends
      TestDlg& d = OpenOnChip();
      d.SetFastTransfers(fast, false);
      Load(tarvisp::WriteHex(Pattern(64, 3)));
      Check(d, IDC_LOCK_BIT1)->setChecked(true);
      // As above, this makes a reset visible: had an operation sent the chip on its way after the
      // failure, it would be found in the user program.
      chip().SetStatusByte(0x00);
      SilentAfterConnect(d);
      (d.*c.handler)();
      EXPECT_EQ(d.Status(), QString::fromLatin1(c.error));
      // The connect itself got its whole answer, so the failure must be reported by the
      // operation's own text and not by the Connect Fail box.
      EXPECT_EQ(d.connectFails, 0);
      EXPECT_NE(chip().Mode(), ChipMode::kUserProgram) << "no RunMode after a failure";
      Close();
    }
  }
}

// One verdict on a file for Program and Verify: what programming could not leave in the chip as
// its image is refused when loaded, at its line, like a file that does not decode; Program, Auto
// and Verify then send nothing, and Auto does not erase.
TEST_F(OperationsTest, AFileProgramAndVerifyCannotUseIsRefusedWhenLoaded) {
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } files[] = {
      {"too long", tarvisp::WriteHex(Pattern(128, 5), 0x100, 128),
       "line 1: a record of 128 data bytes is longer than the boot loader takes (120)"},
      {"32 bytes at FFF0H",
       ":20FFF0001111111111111111111111111111111111111111111111111111111111111111D1\n"
       ":00000001FF\n",
       "line 1: a record of 32 data bytes at FFF0H runs past FFFFH, the top of the flash"},
      {"overlap", ":0300300002337A1E\n:0100320011BC\n:00000001FF\n",
       "line 2 overlaps line 1 at address 0032H with different data"},
  };
  using Handler = void (CTarvispDlg::*)();
  const struct {
    const char* name;
    Handler handler;
    QStringList statuses;
  } handlers[] = {
      {"program", &CTarvispDlg::OnProgram, {"Program Flash", "Program Flash Error"}},
      {"verify", &CTarvispDlg::OnVerify, {"Verify Flash", "Verify Flash Error"}},
      {"auto", &CTarvispDlg::OnAuto, {}},
  };
  for (const auto& f : files) {
    for (const auto& h : handlers) {
      SCOPED_TRACE(std::string(f.name) + ", " + h.name);
      TestDlg& d = OpenOnChip();
      // With every block ticked and the flash full of data, an Auto that erased before it looked
      // at the file would be noticed.
      Tick({0, 1, 2, 3, 4});
      chip().LoadFlash(Pattern(0x10000, 8));
      d.nextFile = WriteFile(QStringLiteral("refused.hex"), f.text.c_str());
      d.OnOpenHexFile();
      EXPECT_EQ(d.MessageTexts(), QStringList{QString::fromLatin1(f.message)});
      EXPECT_EQ(d.Status(), QStringLiteral("Load Hex File Error"));
      EXPECT_FALSE(d.LoadedFileOk());
      // The message and the status of the loading are checked by now; what is counted from here on
      // comes from the handler.
      d.statuses.clear();
      d.messages.clear();
      (d.*h.handler)();
      EXPECT_EQ(d.statuses, h.statuses);
      // Auto loads the file again, and is told again.
      EXPECT_EQ(d.MessageTexts().size(), h.handler == &CTarvispDlg::OnAuto ? 1 : 0);
      EXPECT_TRUE(chip().Records().empty()) << "not even the connect";
      EXPECT_EQ(chip().Flash()[0x100], Pattern(0x10000, 8)[0x100]) << "nothing erased";
      Close();
    }
  }

  // A Read replaces the refused image in the view: Verify compares with the chip's again.
  TestDlg& d = OpenOnChip();
  // The overlapping file leaves the view marked as refused. The Read after it puts the chip's own
  // content there, and with it the verdict on the old file is gone.
  Load(files[2].text);
  d.OnReadFlash();
  d.statuses.clear();
  d.OnVerify();
  EXPECT_EQ(d.statuses, (QStringList{"Verify Flash", "Verify Flash OK."}));
}

// Data behind an extended address of other than 0 would land at the wrong address.
TEST_F(OperationsTest, AFileWithABaseOtherThanZeroIsNotLoadedAndNotProgrammed) {
  TestDlg& d = OpenOnChip();
  // The first record sets the upper half of the address to 0001H, so the data belongs at 10030H. A
  // data record carries only 16 bits of address, and the chip would put it at 0030H.
  d.nextFile =
      WriteFile(QStringLiteral("high.hex"), ":020000040001F9\n:0300300002337A1E\n:00000001FF\n");
  d.OnOpenHexFile();
  EXPECT_EQ(d.Status(), QStringLiteral("Load Hex File Error"));
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_FALSE(d.LoadedFileOk());
  chip().ClearRecords();
  d.OnProgram();
  EXPECT_EQ(d.Status(), QStringLiteral("Program Flash Error"));
  EXPECT_TRUE(chip().Records().empty());
}

TEST_F(OperationsTest, RunWithoutAnOpenPortShowsConnectFail) {
  TestDlg& d = OpenOnChip();
  d.m_comboPort.setCurrentIndex(-1);
  d.ReopenPort();
  ASSERT_LE(d.m_hComm(), 0);
  d.OnRun();
  EXPECT_EQ(d.connectFails, 1);
  EXPECT_TRUE(d.statuses.isEmpty()) << "no \"Run\"";
}

TEST_F(OperationsTest, TheProfilesCrystalReadsAsTheWholeNumberItStartsWith) {
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\nxtal=11.0592\n"));
  TestDlg& d = Open();
  // Comparing for equality is sound here, as 11 has an exact float value. The fraction is dropped
  // when the profile is read, not only when the record is built.
  EXPECT_EQ(d.m_xtal, 11.0f);
}

// The fast way: the same texts and bar, the chip asked only for the windows that hold data, and
// the whole view filled.
TEST_F(OperationsTest, FastTransfersReadOnlyWindowsHoldingDataAndAreRemembered) {
  TestDlg& d = OpenOnChip();
  EXPECT_FALSE(d.FastTransfers()) << "absent means the described way";
  d.SetFastTransfers(true, true);
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("fast=1")));
  chip().EraseFlash();
  chip().LoadFlash(Pattern(0x1000, 4), 0x4000);
  d.m_image.fill(0x00);
  d.OnReadFlash();
  EXPECT_EQ(d.statuses, (QStringList{"Read Flash", "Read Flash OK"}));
  EXPECT_EQ(d.m_progress.GetPos(), 64);
  std::size_t dumps = 0;
  for (const std::string& r : chip().Records())
    dumps += r.size() == 21 && r.substr(17, 2) == "00" ? 1 : 0;
  EXPECT_EQ(dumps, 2u * 4u);  // each window holding data read twice
  EXPECT_TRUE(std::equal(chip().Flash().begin(), chip().Flash().end(), d.m_hexView.Data()));

  // Verify compares all 64 KB: a byte where the file has none is found.
  Load(tarvisp::WriteHex(Pattern(0x1000, 4), 0x4000));
  d.statuses.clear();
  d.OnVerify();
  EXPECT_EQ(d.statuses, (QStringList{"Verify Flash", "Verify Flash OK."}));
  chip().LoadFlash(std::vector<std::uint8_t>{0x00}, 0xFFFF);
  d.statuses.clear();
  d.OnVerify();
  EXPECT_EQ(d.statuses, (QStringList{"Verify Flash", "Verify Flash Error"}));

  Close();
  TestDlg& again = Open();
  EXPECT_TRUE(again.FastTransfers());
  again.SetFastTransfers(false, true);
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("fast=0")));
}

// Fast transfers re-cut the file into 64-byte records; a loader whose buffer takes fewer answers
// X to them, and the window says so on its bar while the rest goes in 16-byte records.
TEST_F(OperationsTest, FastTransfersSayWhenTheChipTookNoLongerRecords) {
  TestDlg& d = OpenOnChip();
  d.SetFastTransfers(true, false);
  chip().EraseFlash();
  chip().Settings().maxRecordData = 32;
  const std::vector<std::uint8_t> data = Pattern(0x400, 3);
  Load(tarvisp::WriteHex(data, 0x1000));
  d.OnProgram();
  EXPECT_EQ(d.statuses, (QStringList{"Program Flash", "Program Flash OK"}));
  EXPECT_EQ(d.m_progress.toolTip(),
            QStringLiteral("Program Flash: the chip refused 64-byte records; 16-byte records "
                           "from 1000H on"));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), chip().Flash().begin() + 0x1000));
}

// Nothing verifies the window's Program: a loader that takes the 64-byte records, programs them
// wrongly and answers "." must not read as done. After the error the window goes on in 16-byte
// records, so an erase and a Program put the file right.
TEST_F(OperationsTest, FastTransfersDoNotSayOkForLongerRecordsProgrammedWrongly) {
  TestDlg& d = OpenOnChip();
  d.SetFastTransfers(true, false);
  chip().EraseFlash();
  chip().Settings().maxRecordData = 32;
  chip().Settings().overlongWraps = true;
  const std::vector<std::uint8_t> data = Pattern(0x400, 5);
  Load(tarvisp::WriteHex(data, 0x1000));
  d.OnProgram();
  EXPECT_EQ(d.statuses, (QStringList{"Program Flash", "Program Flash Error"}));
  chip().EraseFlash();
  d.statuses.clear();
  d.OnProgram();
  EXPECT_EQ(d.statuses, (QStringList{"Program Flash", "Program Flash OK"}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), chip().Flash().begin() + 0x1000));
}

TEST_F(OperationsTest, InputBlockerDropsInputToTheWindowButNotToItsBoxes) {
  TestDlg& d = OpenOnChip();
  d.show();
  QLineEdit* xtal = Edit(d, IDC_XTAL);
  // The box is a child of the window and yet a window of its own, which is the case the blocker
  // has to tell apart from the window's ordinary fields.
  QDialog box(&d);
  QLineEdit boxEdit(&box);
  box.show();
  // Sends text the way an input method does, with no key event at all, so a blocker that stopped
  // only keys would let it through.
  auto commit = [](QWidget* w, const QString& text) {
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(w, &event);
  };
  InputBlocker blocker(&d);

  struct Case {
    const char* name;
    std::function<void()> send;
  };
  const Case cases[] = {
      {"key", [&] { QTest::keyClicks(xtal, QStringLiteral("7")); }},
      {"input method", [&] { commit(xtal, QStringLiteral("7")); }},
      {"click",
       [&] {
         QTest::mouseClick(qobject_cast<QPushButton*>(d.GetDlgItem(IDC_RUN)), Qt::LeftButton);
       }},
      {"wheel",
       [&] {
         // The wheel event goes to the viewport, the widget that receives it when a user scrolls,
         // and turns one notch down, so a view that took it would no longer be at its top line.
         QWheelEvent wheel(QPointF(10, 10), d.m_hexView.mapToGlobal(QPointF(10, 10)), {},
                           QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
         QApplication::sendEvent(d.m_hexView.viewport(), &wheel);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared case by case, since a total over all four could hide a kind of input that was let
    // through.
    const int before = blocker.Dropped();
    c.send();
    EXPECT_GT(blocker.Dropped(), before);
  }
  EXPECT_EQ(xtal->text(), QStringLiteral("18"));
  EXPECT_TRUE(d.statuses.isEmpty()) << "Run was not clicked";
  EXPECT_EQ(d.m_hexView.TopIndex(), 0);

  // The same two kinds of input now go to the box: both must arrive, and the count of dropped
  // events must not move.
  const int before = blocker.Dropped();
  QTest::keyClicks(&boxEdit, QStringLiteral("1"));
  commit(&boxEdit, QStringLiteral("2"));
  EXPECT_EQ(boxEdit.text(), QStringLiteral("12"));
  EXPECT_EQ(blocker.Dropped(), before);
}

// On the window's own clock: the lamp blinks and the bar repaints while the handler waits on
// the chip, and clicks, keys and closing are dropped until it returns.
TEST_F(OperationsTest, WindowKeepsPaintingAndDropsInputWhileAHandlerWaits) {
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n"));
  // The tests above run on virtual time, where waiting takes none. Here the lamp, the repaints and
  // the timer need time that really passes.
  auto d = std::make_unique<TestDlg>();  // the window's clock: real time
  d->Create();
  d->show();
  QApplication::setActiveWindow(d.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
  tarvisp::WaitPolicy quick;
  quick.modemStepMs = 50;  // keep the real wait short: the erase itself takes the chip 800 ms
  d->m_device.SetWaitPolicy(quick);

  std::vector<int> frames;
  QObject::connect(&d->m_animate[0], &CAnimateCtrl::FrameShown,
                   [&](int f) { frames.push_back(f); });
  PaintCounter barPaints;
  d->m_progress.installEventFilter(&barPaints);

  bool closedDuringRun = false;
  // Runs from inside the handler's wait, which is possible only because that wait lets events
  // through. At 300 ms the operation is still under way, since the erase alone takes 800.
  QTimer::singleShot(300, d.get(), [&] {
    // Counting starts here, so a repaint has to happen after this moment and while the handler is
    // still waiting.
    barPaints.count = 0;
    d->m_progress.setText(QStringLiteral("changed meanwhile"));  // repaints later, not at once
    QTest::mouseClick(qobject_cast<QPushButton*>(d->GetDlgItem(IDC_ERASE)), Qt::LeftButton);
    QTest::keyClick(d.get(), Qt::Key_Escape);
    d->close();
    closedDuringRun = !d->isVisible();
  });
  // Goes through RunCommand, unlike the direct calls in the other tests, because this one is about
  // what surrounds a handler: the dropped input and the busy state.
  d->RunCommand(&CTarvispDlg::OnFullChipErase);

  EXPECT_EQ(d->Status(), QStringLiteral("Full Chip Erase OK"));
  EXPECT_GE(barPaints.count, 1) << "the bar repainted while the handler waited";
  // Frame 1 can appear only if the animation moved on while the handler was running; opening the
  // lamp alone would show no more than its first frame.
  EXPECT_NE(std::find(frames.begin(), frames.end(), 1), frames.end())
      << "the lamp showed its unlit frame while the chip erased";
  EXPECT_FALSE(closedDuringRun);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(std::count(d->statuses.begin(), d->statuses.end(), "Selected Block Erase OK."), 0)
      << "the click on Erase was dropped, not queued";
  EXPECT_EQ(chip().Records(), (Records{kOsc18, ":0100000307F5"}));
  EXPECT_FALSE(d->Busy());

  // Afterwards the window answers again.
  QTest::keyClick(d.get(), Qt::Key_Escape);
  // The same key that was dropped during the run now closes the window, so it was the waiting
  // handler, and not a key without effect, that kept the window open before.
  EXPECT_FALSE(d->isVisible());
}

}  // namespace
