// SPDX-License-Identifier: GPL-3.0-or-later
// The window in Thai: the language chosen from the settings or the locale, switched at once from
// the context menu, every caption fitting its control, the status texts of an operation on the
// simulated chip, Qt's own dialogs, and the way back to the described English.
#include "app/language.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <cerrno>
#include <optional>

#include "app/aboutdlg.h"
#include "app/profile.h"
#include "app/texts.h"
#include "firmware/hex.h"
#include "firmware/hex_file.h"
#include "res/resource.h"
#include "res/templates.h"
#include "tests/app/app_fixture.h"

namespace {

using tarvisp::res::ControlKind;
using tarvisp::res::ControlTemplate;
using tarvisp::res::DialogTemplate;

bool HasThai(const QString& text) {
  for (QChar ch : text)
    if (ch.unicode() >= 0x0E00 && ch.unicode() <= 0x0E7F) return true;
  return false;
}

QString Utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What a control of the dialog shows as its caption.
QString Caption(QWidget* w) {
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title();
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  return {};
}

bool Captioned(const ControlTemplate& c) {
  switch (c.kind) {
    case ControlKind::kPushButton:
    case ControlKind::kDefPushButton:
    case ControlKind::kGroupBox:
    case ControlKind::kStatic:
    case ControlKind::kCheckBox:
      return !c.text.empty();
    default:
      return false;
  }
}

class LanguageTest : public AppTest {
 public:
  void TearDown() override {
    AppTest::TearDown();
    SetLanguage(Language::kEnglish);
  }

  TestDlg& OpenIn(const char* language) {
    WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\nlanguage=%1\n").arg(language));
    return Open();
  }

  // The context menu of `d` as the user opens it; `pick` runs on it while it shows.
  static void WithContextMenu(CDialog& d, const std::function<void(QMenu*)>& pick) {
    WhenModal(
        [&](QWidget* popup) {
          auto* menu = qobject_cast<QMenu*>(popup);
          ASSERT_NE(menu, nullptr);
          pick(menu);
          menu->close();
        },
        true);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(200, 200),
                            d.mapToGlobal(QPoint(200, 200)));
    QApplication::sendEvent(&d, &event);
  }
};

// A translation the tests choose: `text` for the captions "Erase" and "MHz" of the window.
class FixedTranslator : public QTranslator {
 public:
  explicit FixedTranslator(QString text) : text_(std::move(text)) {}
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    const bool ours = qstrcmp(context, "CTarvispDlg") == 0 &&
                      (qstrcmp(source, "Erase") == 0 || qstrcmp(source, "MHz") == 0);
    return ours ? text_ : QString();
  }

 private:
  QString text_;
};

// Every caption of `d`, its title and its tooltips, as the user sees them.
QStringList Shown(CDialog& d) {
  QStringList shown{d.windowTitle()};
  for (const auto& [w, c] : d.CaptionedControls()) shown << Caption(w) << w->toolTip();
  return shown;
}

// --- Layout: every caption fits ---------------------------------------------------------------

TEST_F(LanguageTest, EveryThaiCaptionFitsItsControlAt96And192Dpi) {
  ASSERT_TRUE(SetLanguage(Language::kThai));
  ASSERT_EQ(QGuiApplication::primaryScreen()->logicalDotsPerInch(), 96);
  CTarvispDlg main(clock);
  CAboutDlg about;
  CConnectFailDlg connectFail;
  int translated = 0;
  for (CDialog* d : {static_cast<CDialog*>(&main), static_cast<CDialog*>(&about),
                     static_cast<CDialog*>(&connectFail)}) {
    const DialogTemplate& t = d->Template();
    for (int dpi : {96, 192}) {
      // The dialog's font as a screen of `dpi` gives it: the same points, more pixels; the
      // dialog units follow the font, the style's metrics the screen.
      QFont font = CDialog::DialogFontFor(t);
      font.setPointSizeF(font.pointSizeF() * dpi / 96.0);
      for (const ControlTemplate& c : t.controls) {
        if (!Captioned(c)) continue;
        const QString thai = d->Translated(c.text);
        // Texts kept as they are (Block0 [0000H - 1FFFH], Boot Vector, the Connect Fail lines
        // that are Thai already) are the described window's own.
        if (thai == Utf8(c.text)) continue;
        translated += dpi == 96;
        const int over = CDialog::CaptionOverflow(c, font, thai, QApplication::style(), dpi / 96.0);
        EXPECT_LE(over, 0) << Utf8(t.caption).toStdString() << " at " << dpi << " DPI: \""
                           << thai.toStdString() << "\" is " << over << " px too wide";
        // And tall enough for Thai's marks above and below the line (a group box's title stands
        // on its frame, above its rectangle).
        if (c.kind == tarvisp::res::ControlKind::kGroupBox) continue;
        const QRect rect =
            CDialog::MapDialogRect(QRect(c.x, c.y, c.cx, c.cy), CDialog::BaseUnitsOf(font));
        const int ink = QFontMetrics(font).tightBoundingRect(QString(thai).remove('&')).height();
        EXPECT_LE(ink, rect.height())
            << Utf8(t.caption).toStdString() << " at " << dpi << " DPI: \"" << thai.toStdString()
            << "\" is " << ink << " px tall in " << rect.height();
      }
    }
  }
  EXPECT_GT(translated, 20);

  // The window built from them: nothing elided, no caption tooltip.
  main.Create();
  for (const auto& [w, c] : main.CaptionedControls()) {
    EXPECT_FALSE(Caption(w).contains(QChar(0x2026))) << Caption(w).toStdString();
    EXPECT_TRUE(w->toolTip().isEmpty()) << Caption(w).toStdString();
  }
}

TEST_F(LanguageTest, ACaptionThatCannotFitIsElidedWithItsWholeTextAsTooltip) {
  const QString whole = QStringLiteral("ลบข้อมูลใน Block ที่เลือกไว้ทั้งหมดทันที");
  FixedTranslator wide(whole);
  QCoreApplication::installTranslator(&wide);
  TestDlg& d = Open();
  QPushButton* erase = Button(d, IDC_ERASE);
  const QRect place = d.MapDialogRect(QRect(15, 100, 50, 14));
  EXPECT_EQ(erase->size(), place.size());
  EXPECT_TRUE(erase->text().endsWith(QChar(0x2026))) << erase->text().toStdString();
  EXPECT_LT(erase->fontMetrics().horizontalAdvance(erase->text()), place.width());
  EXPECT_EQ(erase->toolTip(), whole);
  // A label does not grow over its neighbours either.
  QWidget* mhz = nullptr;
  for (const auto& [w, c] : d.CaptionedControls())
    if (c->text == "MHz") mhz = w;
  ASSERT_NE(mhz, nullptr);
  EXPECT_EQ(mhz->width(), d.MapDialogRect(QRect(185, 185, 16, 8)).width());
  EXPECT_EQ(mhz->toolTip(), whole);

  QCoreApplication::removeTranslator(&wide);
  d.SwitchLanguage(Language::kEnglish);
  EXPECT_EQ(erase->text(), QStringLiteral("Erase"));
  EXPECT_TRUE(erase->toolTip().isEmpty());
  EXPECT_EQ(qobject_cast<QLabel*>(mhz)->text(), QStringLiteral("MHz"));
}

// --- The window in Thai, end to end on the simulated chip --------------------------------------

TEST_F(LanguageTest, ThaiFromTheMenuRunsOperationsInThaiAndEnglishRestoresTheDescribedTexts) {
  TestDlg& d = OpenIn("en");
  Chip(1).LoadFlash(std::vector<std::uint8_t>(0x10000, 0xFF));
  Check(d, IDC_BLOCK0)->setChecked(true);
  d.OnErase();
  ASSERT_EQ(d.Status(), QStringLiteral("Selected Block Erase OK."));
  const QStringList english = Shown(d);
  EXPECT_EQ(english.front(), QStringLiteral("Tarvisp  FOR 6_12 CLOCK  CPU V3.0"));

  // The menu's item switches at once: no event needs to be processed for the window to change.
  QStringList names;
  WithContextMenu(d, [&](QMenu* menu) {
    QMenu* languages = nullptr;
    for (QAction* a : menu->actions())
      if (a->menu() != nullptr && a->text() == QStringLiteral("&Language")) languages = a->menu();
    ASSERT_NE(languages, nullptr);
    for (QAction* a : languages->actions()) {
      names << a->text();
      EXPECT_EQ(a->isChecked(), a->text() == QStringLiteral("English"));
    }
    languages->actions().at(1)->trigger();
  });
  EXPECT_EQ(names, (QStringList{QStringLiteral("English"), QStringLiteral("ไทย")}));
  EXPECT_EQ(CurrentLanguage(), Language::kThai);
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("language=th"))) << ReadConfig().toStdString();
  EXPECT_EQ(d.windowTitle(), QStringLiteral("Tarvisp  สำหรับ CPU 6_12 CLOCK  V3.0"));
  EXPECT_EQ(Button(d, IDCANCEL)->text(), QStringLiteral("ปิด"));
  EXPECT_EQ(Button(d, IDC_OPEN_HEX)->text(), QStringLiteral("เปิดไฟล์ HEX"));
  EXPECT_EQ(d.Status(), QStringLiteral("ลบ Block ที่เลือกเรียบร้อย")) << "the status follows";
  for (const auto& [w, c] : d.CaptionedControls())
    EXPECT_EQ(Caption(w), d.Translated(c->text)) << c->id;

  // Operations on the chip report in Thai; what is recorded is the described source text.
  d.statuses.clear();
  Check(d, IDC_BLOCK0)->setChecked(false);
  Check(d, IDC_BLOCK1)->setChecked(true);
  d.OnBlank();
  EXPECT_EQ(d.Status(), QStringLiteral("Block ที่เลือกว่างทั้งหมด"));
  Chip(1).LoadFlash(std::vector<std::uint8_t>(0x10000, 0x00));
  d.OnBlank();
  EXPECT_EQ(d.Status(), QStringLiteral("Block1 ไม่ว่าง"));
  d.OnReadSecurity();
  EXPECT_EQ(d.Status(), QStringLiteral("อ่าน Security bit เรียบร้อย"));
  EXPECT_EQ(d.statuses,
            (QStringList{QStringLiteral("Block Blank OK"), QStringLiteral("Block1 not Blank"),
                         QStringLiteral("Read Security bit OK")}));
  d.OnErase();
  EXPECT_EQ(d.Status(), QStringLiteral("ลบ Block ที่เลือกเรียบร้อย"));
  // The crystal's range message too.
  Edit(d, IDC_XTAL)->setText(QStringLiteral("0"));
  d.OnErase();
  EXPECT_EQ(d.MessageTexts().back(), QStringLiteral("กรุณาป้อนตัวเลขระหว่าง 1 ถึง 255"));
  Edit(d, IDC_XTAL)->setText(QStringLiteral("18"));

  // Back to English: the described window, character for character.
  WithContextMenu(d, [&](QMenu* menu) {
    for (QAction* a : menu->actions())
      if (a->menu() != nullptr) {
        EXPECT_EQ(a->text(), QStringLiteral("ภาษา (&L)"));
        EXPECT_TRUE(a->menu()->actions().at(1)->isChecked());
        a->menu()->actions().at(0)->trigger();
      }
  });
  EXPECT_EQ(CurrentLanguage(), Language::kEnglish);
  EXPECT_EQ(Shown(d), english);
  EXPECT_EQ(d.Status(), QStringLiteral("Selected Block Erase OK."));
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("language=en")));
  EXPECT_TRUE(ReadConfig().contains(QStringLiteral("comport=1"))) << "the other keys stay";
  // Also once the queued LanguageChange has arrived.
  QCoreApplication::processEvents();
  EXPECT_EQ(Shown(d), english);
}

// --- Choosing the language --------------------------------------------------------------------

TEST_F(LanguageTest, SettingChoosesTheLanguageAndAbsentFollowsTheSystem) {
  const struct {
    const char* file;                // the [Tarvisp] section's text
    std::optional<Language> chosen;  // nothing: the system's
  } cases[] = {
      {"language=th\n", Language::kThai},   {"language=en\n", Language::kEnglish},
      {"language= th \n", Language::kThai}, {"", std::nullopt},
      {"language=\n", std::nullopt},        {"language=fr\n", std::nullopt},
      {"language=TH\n", std::nullopt},
  };
  for (const auto& c : cases) {
    WriteConfig(QStringLiteral("[Tarvisp]\n") + QString::fromUtf8(c.file));
    CProfile profile(ConfigPath());
    EXPECT_EQ(ChooseLanguage(profile), c.chosen.value_or(SystemLanguage())) << c.file;
  }
  // Written as the window writes it, read back as written; the file keeps its other keys.
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=3\n"));
  for (Language language : {Language::kThai, Language::kEnglish}) {
    CProfile profile(ConfigPath());
    ASSERT_TRUE(RememberLanguage(profile, language));
    EXPECT_TRUE(ReadConfig().contains(QStringLiteral("[Tarvisp]\ncomport=3\nlanguage=") +
                                      LanguageSetting(language)))
        << ReadConfig().toStdString();
    EXPECT_EQ(ChooseLanguage(CProfile(ConfigPath())), language);
  }

  EXPECT_EQ(SystemLanguage(QLocale(QStringLiteral("th_TH"))), Language::kThai);
  for (const char* other : {"en_US", "en_GB", "de_DE", "C", "lo_LA", "zh_CN"})
    EXPECT_EQ(SystemLanguage(QLocale(QString::fromLatin1(other))), Language::kEnglish) << other;
}

TEST_F(LanguageTest, ASettingOfThStartsTheWindowInThai) {
  TestDlg& d = OpenIn("th");
  EXPECT_EQ(CurrentLanguage(), Language::kThai);
  EXPECT_EQ(Button(d, IDCANCEL)->text(), QStringLiteral("ปิด"));
  Close();
  TestDlg& e = OpenIn("en");
  EXPECT_EQ(CurrentLanguage(), Language::kEnglish);
  EXPECT_EQ(Button(e, IDCANCEL)->text(), QStringLiteral("Close"));
}

// Run twice by CTest: in the suite's own locale (C) and with LANG=th_TH.UTF-8
// (TARVISP_TEST_LANG names the locale the test program was started with).
TEST_F(LanguageTest, WithoutASettingTheWindowFollowsTheLocale) {
  const bool thai = qEnvironmentVariable("TARVISP_TEST_LANG").startsWith(QLatin1String("th"));
  EXPECT_EQ(SystemLanguage(), thai ? Language::kThai : Language::kEnglish);
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n"));
  TestDlg& d = Open();
  EXPECT_EQ(CurrentLanguage(), thai ? Language::kThai : Language::kEnglish);
  EXPECT_EQ(d.windowTitle(), thai ? QStringLiteral("Tarvisp  สำหรับ CPU 6_12 CLOCK  V3.0")
                                  : QStringLiteral("Tarvisp  FOR 6_12 CLOCK  CPU V3.0"));
  Check(d, IDC_BLOCK0)->setChecked(true);
  d.OnErase();
  EXPECT_EQ(d.Status(), thai ? QStringLiteral("ลบ Block ที่เลือกเรียบร้อย")
                             : QStringLiteral("Selected Block Erase OK."));
  EXPECT_FALSE(ReadConfig().contains(QStringLiteral("language"))) << "following is not a choice";
}

// --- Texts that are not the window's own -------------------------------------------------------

TEST_F(LanguageTest, TheLoadersMessagesAndTheFileReasonsAreTranslated) {
  using tarvisp::HexFileProblem;
  using tarvisp::HexStatus;
  const HexStatus statuses[] = {
      HexStatus::kTextEnded,     HexStatus::kNoRecordStart,  HexStatus::kStrayCharacter,
      HexStatus::kRecordCut,     HexStatus::kNotHexDigit,    HexStatus::kChecksumError,
      HexStatus::kBaseNotZero,   HexStatus::kRecordAfterEnd, HexStatus::kTextTooLarge,
      HexStatus::kRecordTooLong, HexStatus::kRecordPastTop,  HexStatus::kRecordOverlaps,
  };
  const std::pair<HexFileProblem, int> reasons[] = {
      {HexFileProblem::kNotFound, ENOENT},    {HexFileProblem::kDanglingLink, ENOENT},
      {HexFileProblem::kLinkLoop, ELOOP},     {HexFileProblem::kPermissionDenied, EACCES},
      {HexFileProblem::kDirectory, EISDIR},   {HexFileProblem::kNotRegular, 0},
      {HexFileProblem::kReadError, EIO},      {HexFileProblem::kOther, ENOTDIR},
      {HexFileProblem::kOther, ENAMETOOLONG},
  };
  // English: exactly what the lower layers say.
  for (HexStatus s : statuses) EXPECT_EQ(HexMessageText(s), Utf8(tarvisp::HexMessage(s)));
  for (const auto& [problem, error] : reasons)
    EXPECT_EQ(HexFileReasonText(problem, error),
              QString::fromStdString(tarvisp::HexFileReason(problem, error)));
  ASSERT_TRUE(SetLanguage(Language::kThai));
  for (HexStatus s : statuses) EXPECT_TRUE(HasThai(HexMessageText(s))) << tarvisp::HexMessage(s);
  for (const auto& [problem, error] : reasons)
    EXPECT_TRUE(HasThai(HexFileReasonText(problem, error)))
        << tarvisp::HexFileReason(problem, error);
  // The system's own words for a rare error stay as the system gives them.
  EXPECT_EQ(HexFileReasonText(HexFileProblem::kOther, EIO),
            QString::fromStdString(tarvisp::HexFileReason(HexFileProblem::kOther, EIO)));
  EXPECT_EQ(HexMessageText(HexStatus::kChecksumError), QStringLiteral("Checksum ไม่ถูกต้อง"));
  // A refusal: the chip's letter and the window's own Full Chip Erase, in Thai.
  tarvisp::IspResult refused;
  refused.outcome = tarvisp::IspOutcome::kRefused;
  refused.answer = 'L';
  refused.reads = true;
  EXPECT_EQ(RefusalText(refused),
            QStringLiteral("ชิปปฏิเสธ: security bit ห้ามการอ่าน (ชิปตอบ L) "
                           "มีเพียงการลบทั้งชิป (ลบทั้งชิป) เท่านั้นที่ล้าง security bit ได้"));

  // Files that decode but that the boot loader cannot take: in English the loader's words.
  const std::string files[] = {
      tarvisp::WriteHex(std::vector<std::uint8_t>(200, 0x12), 0, 200),
      ":20FFF000" + std::string(64, '0') + "F1\n:00000001FF\n",
      ":0100100011DE\n:0100100022CD\n:00000001FF\n",
  };
  for (const std::string& hex : files) {
    const auto firmware =
        tarvisp::ops::Firmware::FromText(std::vector<std::uint8_t>(hex.begin(), hex.end()));
    ASSERT_NE(firmware->Refused(), nullptr) << hex;
    const tarvisp::ops::FileProblem& problem = *firmware->Refused();
    ASSERT_TRUE(SetLanguage(Language::kEnglish));
    EXPECT_EQ(FileProblemText(problem), QString::fromStdString(tarvisp::DescribeHex(problem)));
    ASSERT_TRUE(SetLanguage(Language::kThai));
    EXPECT_TRUE(HasThai(FileProblemText(problem))) << tarvisp::DescribeHex(problem);
  }
}

// Opens the real dialogs that Qt lends the window.
class QtDialogsDlg : public CTarvispDlg {
 public:
  using CTarvispDlg::AskHexFileName;
  using CTarvispDlg::CTarvispDlg;
  using CTarvispDlg::MessageBox;
};

TEST_F(LanguageTest, QtsOwnFileDialogAndMessageBoxButtonsSpeakThai) {
  ASSERT_TRUE(SetLanguage(Language::kThai));
  for (const QtText& t : QtTexts())
    EXPECT_TRUE(HasThai(QCoreApplication::translate(t.context, t.source, t.comment)))
        << t.context << " " << t.source;

  WriteConfig(QStringLiteral("[Tarvisp]\nlanguage=th\n"));
  QtDialogsDlg d(clock);
  d.Create();
  QString ok;
  WhenModal([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    ok = box->button(QMessageBox::Ok)->text();
    box->button(QMessageBox::Ok)->click();
  });
  d.MessageBox(QStringLiteral("ทดสอบ"));
  EXPECT_EQ(ok, QStringLiteral("ตกลง"));

  // The crystal field's own right-click menu.
  std::unique_ptr<QMenu> menu(Edit(d, IDC_XTAL)->createStandardContextMenu());
  QStringList items;
  for (QAction* action : menu->actions())
    if (!action->isSeparator()) items << action->text().section(QLatin1Char('\t'), 0, 0);
  EXPECT_EQ(items, (QStringList{"เลิกทำ (&U)", "ทำซ้ำ (&R)", "ตัด (&T)", "คัดลอก (&C)", "วาง (&P)",
                                "ลบ", "เลือกทั้งหมด"}));

  QStringList seen;
  WhenModal([&](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    seen << dialog->windowTitle();
    for (QAbstractButton* b : dialog->findChild<QDialogButtonBox*>()->buttons()) seen << b->text();
    for (QLabel* l : dialog->findChildren<QLabel*>()) seen << l->text();
    seen << dialog->nameFilters();
    for (QAction* a : dialog->findChildren<QAction*>()) seen << a->text();  // the list's menu
    dialog->reject();
  });
  QString path;
  EXPECT_FALSE(d.AskHexFileName(&path));
  for (const char* thai :
       {"เปิด", "เปิด (&O)", "ยกเลิก", "ดูใน:", "ชื่อไฟล์ (&N):", "ชนิดไฟล์:", "ไฟล์ HEX (*.hex)",
        "เปลี่ยนชื่อ (&R)", "ลบ (&D)", "แสดงไฟล์ที่ซ่อนไว้ (&H)", "โฟลเดอร์ใหม่ (&N)"})
    EXPECT_TRUE(seen.contains(QString::fromUtf8(thai)))
        << thai << " in " << seen.join('|').toStdString();
}

// --- Screenshots ------------------------------------------------------------------------------

// Small enough for the docs: a palette of at most 256 colours.
QImage Small(const QImage& image) {
  return image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}

// The images stacked top to bottom on the window's colour.
QImage Stacked(const std::vector<QImage>& images) {
  int width = 0, height = 0;
  for (const QImage& i : images) width = std::max(width, i.width()), height += i.height() + 8;
  QImage all(width + 16, height + 8, QImage::Format_RGB32);
  all.fill(QApplication::palette().color(QPalette::Window).darker(115));
  QPainter painter(&all);
  int y = 8;
  for (const QImage& i : images) {
    painter.drawImage(8, y, i);
    y += i.height() + 8;
  }
  return all;
}

// The window, the About box, Connect Fail, every message box the window shows and the file
// dialog, in Thai, as docs/ shows them (scripts: run under xvfb-run with QT_QPA_PLATFORM=xcb).
TEST_F(LanguageTest, ScreenshotsInThaiOfTheWindowItsBoxesAndMessages) {
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\nlanguage=th\n"));
  QtDialogsDlg d(clock);
  d.Create();
  d.show();

  // Every message box: its text and its button in Thai. Each is taken and closed as it shows.
  std::vector<QImage> boxes;
  QStringList texts;
  QTimer taker;
  taker.setInterval(10);
  QObject::connect(&taker, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    EXPECT_TRUE(HasThai(box->text())) << box->text().toStdString();
    EXPECT_EQ(box->button(QMessageBox::Ok)->text(), QStringLiteral("ตกลง"));
    texts << box->text();
    boxes.push_back(box->grab().toImage());
    box->button(QMessageBox::Ok)->click();
  });
  taker.start();
  const QString xtal = Edit(d, IDC_XTAL)->text();
  for (const char* text : {"abc", "0"})  // typed: the field is checked at once
    Edit(d, IDC_XTAL)->setText(QString::fromLatin1(text));
  Edit(d, IDC_XTAL)->setText(xtal);
  d.LoadHexFile(dir.path() + QStringLiteral("/missing.hex"));
  d.LoadHexFile(dir.path());
  d.LoadHexFile(WriteFile(QStringLiteral("large.hex"), QByteArray(300000, ' ')));
  d.LoadHexFile(WriteFile(QStringLiteral("sum.hex"), ":0300300002337A1F\n"));
  const std::vector<std::uint8_t> bytes(200, 0x12);
  for (const std::string& hex : {tarvisp::WriteHex(bytes, 0, 200),
                                 ":20FFF000" + std::string(64, '0') + "F1\n:00000001FF\n"}) {
    d.LoadHexFile(WriteFile(QStringLiteral("refused.hex"), hex.c_str()));
    d.OnProgram();
  }
  taker.stop();
  EXPECT_GE(boxes.size(), 8u) << texts.join(QStringLiteral("|")).toStdString();
  SaveScreenshot(Small(Stacked(boxes)), QStringLiteral("messages-th.png"));

  // The window after programming a file on the chip.
  std::vector<std::uint8_t> image(0x300);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(d.LoadHexFile(
      WriteFile(QStringLiteral("demo.hex"), QByteArray::fromStdString(tarvisp::WriteHex(image)))));
  d.OnProgram();
  EXPECT_EQ(d.m_progress.text(), QStringLiteral("โปรแกรม Flash เรียบร้อย"));
  SaveScreenshot(Small(d.grab().toImage()), QStringLiteral("tarvisp-th.png"));

  CAboutDlg about(&d);
  about.Create();
  EXPECT_EQ(about.windowTitle(), QStringLiteral("เกี่ยวกับ Tarvisp"));
  SaveScreenshot(Small(about.grab().toImage()), QStringLiteral("about-th.png"));
  CConnectFailDlg fail(&d);
  fail.Create();
  EXPECT_EQ(fail.windowTitle(), QStringLiteral("เชื่อมต่อไม่สำเร็จ"));
  EXPECT_EQ(Button(fail, IDOK)->text(), QStringLiteral("ตกลง"));
  EXPECT_EQ(LabelTexts(fail), DescribedConnectFailLines()) << "the same in every language";
  SaveScreenshot(Small(fail.grab().toImage()), QStringLiteral("connect-fail-th.png"));

  WhenModal([&](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(dir.path());
    dialog->resize(560, 320);
    QTest::qWait(200);  // the folder's listing arrives from Qt's file-info thread
    SaveScreenshot(Small(dialog->grab().toImage()), QStringLiteral("file-dialog-th.png"));
    dialog->reject();
  });
  QString path;
  d.AskHexFileName(&path);
}

}  // namespace
