// SPDX-License-Identifier: GPL-3.0-or-later
#include "controls/textprogressctrl.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPicture>
#include <QSet>
#include <QTest>
#include <climits>
#include <functional>
#include <memory>
#include <ostream>

namespace {

const QColor kMarker(255, 0, 255);  // what "nothing drawn" leaves behind
const QColor kBar(200, 0, 0);
const QColor kBack(255, 255, 255);

// Paint events that reach a widget.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

// The bar inside a parent whose font has no antialiasing: label pixels are then exactly the
// label's colour, which lets the tests tell the two passes apart.
class ProgressTest : public ::testing::Test {
 protected:
  ProgressTest() {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(13);
    font.setStyleStrategy(QFont::NoAntialias);
    parent.setFont(font);
    bar = new CTextProgressCtrl(&parent);
    bar->setGeometry(0, 0, 200, 20);
  }

  QImage Render() {
    QImage image(bar->size(), QImage::Format_RGB32);
    image.fill(kMarker);
    bar->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
  }

  // Colours found in columns [x0, x1) of an image.
  static QSet<QRgb> ColoursIn(const QImage& image, int x0, int x1) {
    QSet<QRgb> found;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = x0; x < x1; ++x) found.insert(image.pixel(x, y));
    }
    return found;
  }

  QWidget parent;
  CTextProgressCtrl* bar;
};

TEST_F(ProgressTest, FreshControlShowsAnEmptyBarLabelledZeroPercent) {
  EXPECT_EQ(bar->GetRange(true), 0);
  EXPECT_EQ(bar->GetRange(false), 100);
  EXPECT_EQ(bar->GetPos(), 0);
  EXPECT_EQ(bar->GetStep(), 1);
  EXPECT_EQ(bar->text(), QString());
  EXPECT_EQ(bar->Label(), QStringLiteral("0%"));
  EXPECT_FALSE(bar->GetBarColor().isValid());
  EXPECT_FALSE(bar->GetBackgroundColor().isValid());
  EXPECT_FALSE(bar->GetLabelColor().isValid());

  // Default colours come from the palette: nothing of the bar colour, background everywhere
  // but under the label, which is drawn in the bar colour.
  const QImage image = Render();
  const QRgb base = bar->palette().color(QPalette::Base).rgb();
  const QRgb highlight = bar->palette().color(QPalette::Highlight).rgb();
  EXPECT_EQ(ColoursIn(image, 0, 200), (QSet<QRgb>{base, highlight}));
  EXPECT_EQ(ColoursIn(image, 0, 60), QSet<QRgb>{base});  // the label sits in the middle
}

struct BarCase {
  int lower, upper, pos;
  int filled;  // pixels of bar colour on a 200-pixel bar
  const char* label;
};

void PrintTo(const BarCase& c, std::ostream* out) {
  *out << c.pos << " of " << c.lower << ".." << c.upper;
}

class BarWidth : public ProgressTest, public ::testing::WithParamInterface<BarCase> {};

TEST_P(BarWidth, FillsTheFractionOfTheClientWidth) {
  const BarCase& c = GetParam();
  bar->SetBarColor(kBar);
  bar->SetBackgroundColor(kBack);
  bar->ShowLabel(false);
  bar->SetRange32(c.lower, c.upper);
  bar->SetPos(c.pos);
  EXPECT_EQ(bar->Label(), QString::fromLatin1(c.label));

  const QImage image = Render();
  for (int x = 0; x < 200; ++x) {
    ASSERT_EQ(image.pixelColor(x, 10), x < c.filled ? kBar : kBack) << "x = " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, BarWidth,
    ::testing::Values(BarCase{0, 64, 16, 50, "25%"},             // the window's typical step
                      BarCase{0, 100, 0, 0, "0%"},               //
                      BarCase{0, 100, 100, 200, "100%"},         //
                      BarCase{0, 100, 150, 200, "150%"},         // beyond the range: full
                      BarCase{0, 100, -20, 0, "-20%"},           // below it: empty
                      BarCase{10, 20, 15, 100, "50%"},           // lower bound not 0
                      BarCase{0, 65536, 32768, 100, "50%"},      // upper bound beyond 16 bits
                      BarCase{0, 65536, 65535, 199, "99%"},      //
                      BarCase{0, 65536, 65536, 200, "100%"},     //
                      BarCase{-1000, 1000, 0, 100, "50%"},       //
                      BarCase{0, INT_MAX, INT_MAX, 200, "100%"}  // no overflow on the span
                      ));

TEST_F(ProgressTest, SetRangeTakesBoundsBeyondSixteenBits) {
  // The Program operation's range when the file ends at FFFFH.
  bar->SetRange(0, 0xFFFF + 1);
  CTextProgressCtrl::PBRANGE range{-7, -7};
  EXPECT_EQ(bar->GetRange(false, &range), 65536);
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 65536);
  bar->SetPos(16384);
  EXPECT_EQ(bar->Label(), QStringLiteral("25%"));
  EXPECT_NE(ColoursIn(Render(), 0, 200), QSet<QRgb>{kMarker.rgb()});
}

TEST_F(ProgressTest, GetRangeWithoutAStructureOnlyAnswers) {
  bar->SetRange32(-5, 77);
  EXPECT_EQ(bar->GetRange(true, nullptr), -5);
  EXPECT_EQ(bar->GetRange(false, nullptr), 77);
  int lower = 0;
  int upper = 0;
  bar->GetRange(lower, upper);
  EXPECT_EQ(lower, -5);
  EXPECT_EQ(upper, 77);
}

TEST_F(ProgressTest, EmptyOrInvertedRangeDrawsNothingAndAValidOneDrawsAgain) {
  for (auto [lower, upper] : {std::pair{0, 0}, std::pair{50, 10}}) {
    bar->SetRange(lower, upper);
    bar->SetPos(5);
    EXPECT_EQ(ColoursIn(Render(), 0, 200), QSet<QRgb>{kMarker.rgb()}) << lower << ".." << upper;
  }
  bar->SetRange(0, 10);
  bar->SetPos(5);
  EXPECT_FALSE(ColoursIn(Render(), 0, 200).contains(kMarker.rgb()));
}

struct LabelCase {
  QColor labelColor;  // what SetLabelColor gets
  QColor overFilled;  // the label's colour over the filled part
  QColor overEmpty;   // and over the empty part
};

void PrintTo(const LabelCase& c, std::ostream* out) {
  *out << (c.labelColor.isValid() ? c.labelColor.name().toStdString() : "sentinel");
}

class LabelColours : public ProgressTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(LabelColours, EachPassIsClippedToItsPart) {
  const LabelCase& c = GetParam();
  bar->SetBarColor(kBar);
  bar->SetBackgroundColor(kBack);
  bar->SetLabelColor(c.labelColor);
  bar->SetRange(0, 100);
  bar->SetPos(50);
  bar->setText(QStringLiteral("MMMMMMMMMMMMMMMM"));  // wide enough to cross the boundary

  const QImage image = Render();
  EXPECT_EQ(ColoursIn(image, 0, 100), (QSet<QRgb>{kBar.rgb(), c.overFilled.rgb()}));
  EXPECT_EQ(ColoursIn(image, 100, 200), (QSet<QRgb>{kBack.rgb(), c.overEmpty.rgb()}));
}

INSTANTIATE_TEST_SUITE_P(Colours, LabelColours,
                         ::testing::Values(
                             // The sentinel: each piece takes the colour of the other part.
                             LabelCase{CTextProgressCtrl::SystemColor(), kBack, kBar},
                             // An explicit colour serves both passes.
                             LabelCase{QColor(0, 0, 255), QColor(0, 0, 255), QColor(0, 0, 255)}));

TEST_F(ProgressTest, LabelIsCentredOnTheWholeBar) {
  bar->SetBarColor(kBar);
  bar->SetBackgroundColor(kBack);
  bar->setText(QStringLiteral("OK"));
  const QImage image = Render();
  int left = 200;
  int right = -1;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 200; ++x) {
      if (image.pixelColor(x, y) == kBar) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  ASSERT_LE(left, right);
  EXPECT_NEAR((left + right) / 2.0, 100.0, 3.0);
}

TEST_F(ProgressTest, PercentageReturnsAfterAnEmptyText) {
  bar->SetRange(0, 64);
  bar->SetPos(16);
  const QImage percentage = Render();

  bar->setText(QStringLiteral("Program Flash"));
  EXPECT_EQ(bar->Label(), QStringLiteral("Program Flash"));
  EXPECT_NE(Render(), percentage);

  bar->setText(QString());
  EXPECT_EQ(bar->Label(), QStringLiteral("25%"));
  EXPECT_EQ(Render(), percentage);

  bar->setText(QStringLiteral("Erase OK"));
  bar->setText(QStringLiteral(""));
  EXPECT_EQ(Render(), percentage);
}

TEST_F(ProgressTest, HiddenLabelLeavesOnlyTheTwoParts) {
  bar->SetBarColor(kBar);
  bar->SetBackgroundColor(kBack);
  bar->SetPos(50);
  bar->setText(QStringLiteral("Load Hex File OK"));
  bar->ShowLabel(false);
  EXPECT_FALSE(bar->IsLabelShown());
  const QImage image = Render();
  EXPECT_EQ(ColoursIn(image, 0, 100), QSet<QRgb>{kBar.rgb()});
  EXPECT_EQ(ColoursIn(image, 100, 200), QSet<QRgb>{kBack.rgb()});
}

TEST_F(ProgressTest, VerticalBarFillsFromTheBottomWithoutLabel) {
  bar->setOrientation(Qt::Vertical);
  bar->setGeometry(0, 0, 20, 100);
  bar->SetBarColor(kBar);
  bar->SetBackgroundColor(kBack);
  bar->setText(QStringLiteral("WWWW"));
  bar->SetRange(0, 4);
  bar->SetPos(1);
  const QImage image = Render();
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 20; ++x) {
      ASSERT_EQ(image.pixelColor(x, y), y >= 75 ? kBar : kBack) << x << "," << y;
    }
  }
}

TEST_F(ProgressTest, StepsAndDeltasReturnThePreviousPositionWithoutWrapping) {
  bar->SetRange(0, 10);
  EXPECT_EQ(bar->SetStep(4), 1);
  EXPECT_EQ(bar->StepIt(), 0);
  EXPECT_EQ(bar->StepIt(), 4);
  EXPECT_EQ(bar->StepIt(), 8);
  EXPECT_EQ(bar->GetPos(), 12);  // past the upper bound, kept
  EXPECT_EQ(bar->OffsetPos(-20), 12);
  EXPECT_EQ(bar->DeltaPos(3), -8);
  EXPECT_EQ(bar->GetPos(), -5);
  EXPECT_EQ(bar->SetPos(7), -5);
  // 32-bit arithmetic wraps as the platform's does, never overflows.
  bar->SetPos(INT_MAX);
  bar->OffsetPos(1);
  EXPECT_EQ(bar->GetPos(), INT_MIN);
}

TEST_F(ProgressTest, ColourSettersReturnThePreviousValueSentinelIncluded) {
  EXPECT_FALSE(bar->SetBarColor(kBar).isValid());
  EXPECT_EQ(bar->SetBarColor(CTextProgressCtrl::SystemColor()), kBar);
  EXPECT_FALSE(bar->GetBarColor().isValid());
  EXPECT_FALSE(bar->SetBackgroundColor(kBack).isValid());
  EXPECT_EQ(bar->GetBackgroundColor(), kBack);
  EXPECT_FALSE(bar->SetLabelColor(Qt::blue).isValid());
  EXPECT_EQ(bar->SetLabelColor(Qt::green), QColor(Qt::blue));
}

struct TextCase {
  int bufferSize;
  int copied;
  std::u16string expected;
};

void PrintTo(const TextCase& c, std::ostream* out) {
  *out << "buffer " << c.bufferSize;
}

class TextQuery : public ProgressTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextQuery, CopiesATerminatedPrefix) {
  const TextCase& c = GetParam();
  bar->setText(QStringLiteral("Program Flash OK"));
  std::u16string buffer(32, u'#');
  EXPECT_EQ(bar->GetText(buffer.data(), c.bufferSize), c.copied);
  if (c.bufferSize > 0) {
    EXPECT_EQ(std::u16string(buffer.c_str()), c.expected);
  } else {
    EXPECT_EQ(buffer, std::u16string(32, u'#'));  // nothing written
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, TextQuery,
                         ::testing::Values(TextCase{0, 0, u""}, TextCase{1, 0, u""},
                                           TextCase{8, 7, u"Program"},
                                           TextCase{17, 16, u"Program Flash OK"},
                                           TextCase{32, 16, u"Program Flash OK"}));

TEST_F(ProgressTest, TextQueryWithoutBufferCopiesNothing) {
  bar->setText(QStringLiteral("x"));
  EXPECT_EQ(bar->GetText(nullptr, 10), 0);
}

// Repaints on a shown bar: a position change paints at once, but only when the filled width
// changes; a text, colour or label change only schedules a paint.
class ProgressRepaint : public ProgressTest {
 protected:
  void SetUp() override {
    parent.resize(220, 40);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QApplication::processEvents();
    counter = std::make_unique<PaintCounter>(bar);
  }
  // Paints that happened at once, then those that the event loop delivered.
  std::pair<int, int> Paints(const std::function<void()>& change) {
    counter->count = 0;
    change();
    const int now = counter->count;
    QApplication::processEvents();
    return {now, counter->count - now};
  }
  std::unique_ptr<PaintCounter> counter;
};

TEST_F(ProgressRepaint, PositionRepaintsAtOnceOnlyWhenTheWidthChanges) {
  bar->SetRange(0, 64);
  EXPECT_EQ(Paints([&] { bar->SetPos(16); }), std::pair(1, 0));  // 50 px
  EXPECT_EQ(Paints([&] { bar->SetPos(16); }), std::pair(0, 0));  // same position
  EXPECT_EQ(Paints([&] { bar->SetPos(17); }), std::pair(1, 0));  // 53 px

  // 200 px over 0..1000: positions 1 to 4 all give 0 px after the first.
  bar->SetRange(0, 1000);
  EXPECT_EQ(Paints([&] { bar->SetPos(1); }), std::pair(1, 0));
  EXPECT_EQ(Paints([&] { bar->SetPos(4); }), std::pair(0, 0));
  EXPECT_EQ(Paints([&] { bar->SetPos(5); }), std::pair(1, 0));  // 1 px

  // A new range alone repaints nothing.
  EXPECT_EQ(Paints([&] { bar->SetRange(0, 10); }), std::pair(0, 0));

  // A size change forgets the width, so the same position paints again.
  bar->resize(180, 20);
  QApplication::processEvents();
  EXPECT_EQ(Paints([&] { bar->SetPos(5); }), std::pair(1, 0));

  // An empty range paints nothing and forgets the width.
  bar->SetRange(0, 0);
  EXPECT_EQ(Paints([&] { bar->SetPos(6); }), std::pair(0, 0));
  bar->SetRange(0, 10);
  EXPECT_EQ(Paints([&] { bar->SetPos(6); }), std::pair(1, 0));
}

TEST_F(ProgressRepaint, VerticalBarRepaintsWhenItsFilledHeightChanges) {
  bar->setOrientation(Qt::Vertical);
  bar->setGeometry(0, 0, 20, 100);
  QApplication::processEvents();
  bar->SetPos(0);
  // 3% of 100 px is 3 px of height (and would be 0 px of the 20 px width).
  EXPECT_EQ(Paints([&] { bar->SetPos(3); }), std::pair(1, 0));
  EXPECT_EQ(Paints([&] { bar->SetPos(3); }), std::pair(0, 0));
}

TEST_F(ProgressRepaint, OtherChangesOnlyScheduleAPaint) {
  EXPECT_EQ(Paints([&] { bar->setText(QStringLiteral("Erase Block")); }), std::pair(0, 1));
  EXPECT_EQ(Paints([&] { bar->setText(QStringLiteral("Erase Block")); }), std::pair(0, 0));
  EXPECT_EQ(Paints([&] { bar->setText(QStringLiteral("erase block")); }), std::pair(0, 1));
  EXPECT_EQ(Paints([&] { bar->setText(QString()); }), std::pair(0, 1));
  EXPECT_EQ(Paints([&] { bar->setText(QStringLiteral("")); }), std::pair(0, 0));
  EXPECT_EQ(Paints([&] { bar->ShowLabel(true); }), std::pair(0, 0));
  EXPECT_EQ(Paints([&] { bar->ShowLabel(false); }), std::pair(0, 1));
  // Colours repaint even when the value stays.
  EXPECT_EQ(Paints([&] { bar->SetBarColor(CTextProgressCtrl::SystemColor()); }), std::pair(0, 1));
}

TEST(BufferedDC, DrawsOffscreenAndCopiesOnlyTheClipBoxInOneGo) {
  QImage target(40, 40, QImage::Format_RGB32);
  target.fill(Qt::white);
  QPainter painter(&target);
  {
    CBufferedDC dc(&painter, QRect(10, 10, 20, 20));
    EXPECT_TRUE(dc.IsOffscreen());
    dc->fillRect(QRect(0, 0, 40, 40), Qt::blue);              // beyond the clip box
    dc->fillRect(QRect(15, 15, 5, 5), Qt::red);               // the target's coordinates
    EXPECT_EQ(target.pixelColor(20, 20), QColor(Qt::white));  // nothing reached it yet
  }
  painter.end();
  EXPECT_EQ(target.pixelColor(9, 9), QColor(Qt::white));
  EXPECT_EQ(target.pixelColor(30, 30), QColor(Qt::white));
  EXPECT_EQ(target.pixelColor(10, 10), QColor(Qt::blue));
  EXPECT_EQ(target.pixelColor(29, 29), QColor(Qt::blue));
  EXPECT_EQ(target.pixelColor(15, 15), QColor(Qt::red));
  EXPECT_EQ(target.pixelColor(19, 19), QColor(Qt::red));
  EXPECT_EQ(target.pixelColor(20, 20), QColor(Qt::blue));
}

TEST(BufferedDC, RecordingTargetIsDrawnOnDirectly) {
  QPicture picture;
  QPainter painter(&picture);
  {
    CBufferedDC dc(&painter, QRect(0, 0, 10, 10));
    EXPECT_FALSE(dc.IsOffscreen());
    EXPECT_EQ(&dc.painter(), &painter);
    dc->fillRect(QRect(2, 2, 4, 4), Qt::red);
  }
  painter.end();
  QImage replay(10, 10, QImage::Format_RGB32);
  replay.fill(Qt::white);
  QPainter(&replay).drawPicture(0, 0, picture);
  EXPECT_EQ(replay.pixelColor(3, 3), QColor(Qt::red));
  EXPECT_EQ(replay.pixelColor(8, 8), QColor(Qt::white));
}

TEST(BufferedDC, EmptyClipBoxDrawsNothing) {
  QImage target(10, 10, QImage::Format_RGB32);
  target.fill(Qt::white);
  QPainter painter(&target);
  {
    CBufferedDC dc(&painter, QRect());
    dc->fillRect(QRect(0, 0, 10, 10), Qt::red);
  }
  painter.end();
  EXPECT_EQ(target.pixelColor(0, 0), QColor(Qt::white));
}

}  // namespace
