// SPDX-License-Identifier: GPL-3.0-or-later
#include "controls/hexeditctrl.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <numeric>
#include <ostream>
#include <vector>

namespace {

// The programmer window's view: 195 x 220 dialog units at about 6 x 13 pixels per 4 x 8 units.
constexpr int kWindowViewWidth = 292;
// Both sizes drop half a pixel: 195 * 6 / 4 is 292.5 and 220 * 13 / 8 is 357.5.
constexpr int kWindowViewHeight = 357;

// The bytes count up from first and wrap after 0xFF, so in a buffer longer than 64 KB the byte at
// 0x10000 is 00 again.
std::vector<std::uint8_t> Bytes(int count, int first = 0) {
  std::vector<std::uint8_t> bytes(static_cast<size_t>(count));
  std::iota(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(first));
  return bytes;
}

// GoogleTest builds a new fixture for each test, so each one starts with a fresh view that still
// holds its sample data until SetData replaces it.
class HexViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view.resize(kWindowViewWidth, kWindowViewHeight);
    view.show();
    // A fatal failure in SetUp skips the test body, so no test measures a view that never reached
    // the screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QApplication::processEvents();
  }

  // What the window does at start-up: the erased image, 4-digit addresses.
  void ShowErasedImage() {
    // The image is gone when this function returns, so later paints depend on the view having its
    // own copy. Its 0x10000 bytes make 8192 rows of 8, the row count used in the scrolling tests.
    const std::vector<std::uint8_t> image(0x10000, 0xFF);
    view.SetData(image.data(), 0x10000);
    // The flags switch on the address, hex and ASCII columns, in that order; the last one selects
    // 8-digit addresses.
    view.SetDisplayOptions(true, true, true, false);
    // repaint() paints before it returns, unlike update(), so the caller's checks come after a
    // paint with the new data and options.
    view.viewport()->repaint();
  }

  void Show(const std::vector<std::uint8_t>& bytes, bool wide = false) {
    view.SetData(bytes.data(), static_cast<int>(bytes.size()));
    view.SetDisplayOptions(true, true, true, wide);
    view.viewport()->repaint();
  }

  // This counts whole rows from the font and the viewport alone, so that RowsPerPage can be
  // checked against a figure the view did not supply. The integer division drops a partial row.
  int VisibleRows() const {
    return view.viewport()->height() / QFontMetrics(view.ViewFont()).height();
  }

  // A row drawn independently of the view: each character in its cell, black on white.
  QImage ReferenceRow(const QString& text) const {
    const QFontMetrics metrics(view.ViewFont());
    QImage image(view.viewport()->width(), metrics.height(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(view.ViewFont());
    painter.setPen(Qt::black);
    const int cell = metrics.horizontalAdvance(QLatin1Char('0'));
    // Drawing one character at a time at a multiple of the cell width keeps the text engine's own
    // spacing from shifting later characters. The y coordinate is the baseline, hence the ascent.
    for (int i = 0; i < text.size(); ++i) {
      painter.drawText(QPoint(i * cell, metrics.ascent()), QString(text[i]));
    }
    return image;
  }

  // QImage equality also compares the pixel format, so the grabbed picture is brought to the
  // format that ReferenceRow uses.
  QImage Grab() { return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

  // The strip is as wide as the viewport, so comparing it with a reference row also proves that
  // everything to the right of the text is white.
  QImage RowImage(const QImage& view_image, int row) const {
    const int height = QFontMetrics(view.ViewFont()).height();
    return view_image.copy(0, row * height, view_image.width(), height);
  }

  CHexEditCtrl view;
};

TEST_F(HexViewTest, FontIsCourierNewOrItsMetricTwin) {
  // QFontInfo describes the font that was really matched, not the one asked for, so a substitute
  // with other metrics fails here.
  const QFontInfo info(view.ViewFont());
  EXPECT_TRUE(info.family() == QStringLiteral("Courier New") ||
              info.family() == QStringLiteral("Liberation Mono"))
      << info.family().toStdString();
  EXPECT_TRUE(info.fixedPitch());
  EXPECT_EQ(info.pixelSize(), 12);
}

TEST_F(HexViewTest, ErasedImageFirstAndLastRows) {
  ShowErasedImage();
  const QString ffRow = QStringLiteral(" FF FF FF FF FF FF FF FF ........");
  EXPECT_EQ(view.RowText(0), QStringLiteral("0000") + ffRow);
  EXPECT_EQ(view.RowText(1), QStringLiteral("0008") + ffRow);

  // Dragging the thumb to the end shows the last page, whose last row is FFF8.
  const int rows = VisibleRows();
  ASSERT_GT(rows, 10);
  EXPECT_EQ(view.RowsPerPage(), rows);
  // The scroll bar counts rows, while TopIndex is a byte offset; this is why the row is multiplied
  // by 8 below.
  EXPECT_EQ(view.verticalScrollBar()->maximum(), 8192 - rows);
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
  EXPECT_EQ(view.TopIndex(), (8192 - rows) * 8);
  EXPECT_EQ(view.RowText(rows - 1), QStringLiteral("FFF8") + ffRow);
  EXPECT_EQ(view.RowText(rows), QString());  // a partial row is never drawn
}

TEST_F(HexViewTest, PaintsCharactersInTheirCellsOnWhite) {
  ShowErasedImage();
  const QFontMetrics metrics(view.ViewFont());
  const int cell = metrics.horizontalAdvance(QLatin1Char('0'));
  EXPECT_EQ(view.CharWidth(), cell);
  EXPECT_EQ(view.RowHeight(), metrics.height());
  EXPECT_EQ(view.HexX(), 5 * cell);     // address digits and one blank
  EXPECT_EQ(view.AsciiX(), 29 * cell);  // then eight three-character cells

  const QImage image = Grab();
  const QImage first = ReferenceRow(QStringLiteral("0000 FF FF FF FF FF FF FF FF ........"));
  EXPECT_EQ(RowImage(image, 0), first);
  EXPECT_EQ(RowImage(image, 3),
            ReferenceRow(QStringLiteral("0018 FF FF FF FF FF FF FF FF ........")));

  // Below the last whole row: white.
  const int bottom = VisibleRows() * metrics.height();
  for (int y = bottom; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixel(x, y), qRgb(255, 255, 255));
  }

  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
  EXPECT_EQ(RowImage(Grab(), VisibleRows() - 1),
            ReferenceRow(QStringLiteral("FFF8 FF FF FF FF FF FF FF FF ........")));
}

TEST_F(HexViewTest, FreshControlShowsSixtyFourSampleBytesWithWideAddresses) {
  view.viewport()->repaint();
  // No SetData has run here: the 64 sample bytes fill rows 0 to 7, so row 8 is empty.
  EXPECT_EQ(view.DataLength(), 64);
  EXPECT_EQ(view.BytesPerRow(), 8);
  EXPECT_EQ(view.RowsPerPage(), 8);
  EXPECT_EQ(view.RowText(0), QStringLiteral("00000000 00 01 02 03 04 05 06 07 ........"));
  // Byte 0x20 is a printable blank, so the ASCII part starts with a space after the one that ends
  // the last hex cell.
  EXPECT_EQ(view.RowText(4), QStringLiteral("00000020 20 21 22 23 24 25 26 27  !\"#$%&'"));
  EXPECT_EQ(view.RowText(7), QStringLiteral("00000038 38 39 3A 3B 3C 3D 3E 3F 89:;<=>?"));
  EXPECT_EQ(view.RowText(8), QString());
  EXPECT_FALSE(view.verticalScrollBar()->isVisible());  // everything fits
  EXPECT_EQ(RowImage(Grab(), 7),
            ReferenceRow(QStringLiteral("00000038 38 39 3A 3B 3C 3D 3E 3F 89:;<=>?")));
}

TEST_F(HexViewTest, AsciiColumnShowsOnlyPrintableCharacters) {
  Show({0x00, 0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xFF});
  // Only 0x20 to 0x7E appear as themselves; the neighbours 0x1F and 0x7F on either side become
  // dots.
  EXPECT_EQ(view.RowText(0), QStringLiteral("0000 00 1F 20 41 7E 7F 80 FF .. A~..."));
}

struct LayoutCase {
  int length;
  bool wide;
  // The row is counted from the start of the data, not from the top of the screen.
  int row;
  const char* text;
};

// GoogleTest finds PrintTo through the argument's namespace, so it must stay beside the struct.
// Without it a failing case would be listed as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* out) {
  *out << c.length << " bytes, " << (c.wide ? "wide" : "narrow") << ", row " << c.row;
}

class HexLayout : public HexViewTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(HexLayout, RowText) {
  const LayoutCase& c = GetParam();
  Show(Bytes(c.length), c.wide);
  if (c.row > 2) view.ScrollToAddress(c.row * 8);  // bring far rows into view
  // RowText counts from the top row on screen, so the data row is converted with wherever
  // ScrollToAddress left the top. With no scrolling the two numbers are the same.
  const int shown = (c.row * 8 - view.TopIndex()) / 8;
  EXPECT_EQ(view.RowText(shown), QString::fromLatin1(c.text));
}

// In the 13-byte cases row 1 holds bytes 8 to 12. Its three missing hex cells leave nine blanks,
// so the ASCII part still starts in its usual column.
INSTANTIATE_TEST_SUITE_P(
    Rows, HexLayout,
    ::testing::Values(
        // A short last row: blank hex cells, a shorter ASCII part.
        LayoutCase{13, false, 1, "0008 08 09 0A 0B 0C          ....."},
        LayoutCase{13, true, 1, "00000008 08 09 0A 0B 0C          ....."},
        LayoutCase{8, false, 1, ""},
        // Past 64 KB, four digits show only the first four of the address.
        LayoutCase{0x10008, false, 0x2000, "1000 00 01 02 03 04 05 06 07 ........"},
        LayoutCase{0x10008, true, 0x2000, "00010000 00 01 02 03 04 05 06 07 ........"}));

TEST_F(HexViewTest, PageOfDataThatFitsCountsAPartialRowGenerously) {
  // Rows per page when everything fits: half a row rounds up, and a partial row adds one more.
  for (auto [length, rows] :
       {std::pair{64, 8}, std::pair{65, 9}, std::pair{68, 10}, std::pair{3, 1}}) {
    // 65 bytes are 8.125 rows, rounded to 8, plus one for the partial row: 9. 68 bytes are 8.5
    // rows, rounded to 9, plus one: 10. 3 bytes round to 0, plus one: 1.
    Show(Bytes(length));
    EXPECT_EQ(view.RowsPerPage(), rows) << length << " bytes";
    EXPECT_EQ(view.verticalScrollBar()->maximum(), 0);
  }
}

TEST_F(HexViewTest, ColumnsCanBeSwitchedOffAndRowsWidened) {
  Show(Bytes(32, 0x41));
  view.SetDisplayOptions(false, true, false, false);
  // With the ASCII column off, the text ends at the last digit, without the blank that otherwise
  // follows each hex cell.
  EXPECT_EQ(view.RowText(0), QStringLiteral("41 42 43 44 45 46 47 48"));
  view.SetDisplayOptions(true, false, true, false);
  EXPECT_EQ(view.RowText(0), QStringLiteral("0000 ABCDEFGH"));
  view.SetBytesPerRow(16);
  // With 16 bytes per row, row 1 starts at byte 16, which is 0x41 + 16 = 0x51, the letter Q.
  EXPECT_EQ(view.RowText(1), QStringLiteral("0010 QRSTUVWXYZ[\\]^_`"));
  view.SetBytesPerRow(0);   // refused
  view.SetBytesPerRow(86);  // refused
  EXPECT_EQ(view.BytesPerRow(), 16);
}

struct ScrollCase {
  int request;
  // This is a row number, not a byte address. Of the requests tested, only SB_THUMBTRACK uses it.
  int thumb;
  int startRow;     // top row before the request; negative: counted back from the last page (-1)
  int expectedRow;  // the same
};

void PrintTo(const ScrollCase& c, std::ostream* out) {
  *out << "request " << c.request << " from row " << c.startRow;
}

class HexScroll : public HexViewTest, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(HexScroll, MovesTheTopRow) {
  const ScrollCase& c = GetParam();
  ShowErasedImage();
  const int lastPage = 8192 - view.RowsPerPage();
  // A negative row depends on the page height, known only at run time: -1 becomes lastPage and -4
  // becomes lastPage - 3.
  auto row = [&](int r) { return r < 0 ? lastPage + 1 + r : r; };
  // The starting row is set through the control's own thumb request, so each case also relies on
  // SB_THUMBTRACK working.
  view.OnVScroll(CHexEditCtrl::SB_THUMBTRACK, row(c.startRow));
  view.OnVScroll(c.request, c.thumb);
  const int expected = row(c.expectedRow);
  EXPECT_EQ(view.TopIndex(), expected * 8);
  EXPECT_EQ(view.verticalScrollBar()->value(), expected);
}

// SB_THUMBPOSITION, SB_TOP, SB_BOTTOM and SB_ENDSCROLL are expected to leave the view where it is,
// so these cases start and end at row 7.
INSTANTIATE_TEST_SUITE_P(
    Requests, HexScroll,
    ::testing::Values(ScrollCase{CHexEditCtrl::SB_LINEUP, 0, 0, 0},  // at the top: nothing
                      ScrollCase{CHexEditCtrl::SB_LINEUP, 0, 5, 4},
                      ScrollCase{CHexEditCtrl::SB_LINEDOWN, 0, 0, 1},
                      ScrollCase{CHexEditCtrl::SB_LINEDOWN, 0, -1, -1},  // last page: nothing
                      ScrollCase{CHexEditCtrl::SB_PAGEUP, 0, 3, 0},      // not below 0
                      ScrollCase{CHexEditCtrl::SB_PAGEDOWN, 0, -4, -1},  // stops at the last page
                      ScrollCase{CHexEditCtrl::SB_PAGEDOWN, 0, -1, -1},
                      ScrollCase{CHexEditCtrl::SB_THUMBTRACK, 1234, 0, 1234},
                      ScrollCase{CHexEditCtrl::SB_THUMBPOSITION, 99, 7, 7},
                      ScrollCase{CHexEditCtrl::SB_TOP, 0, 7, 7},
                      ScrollCase{CHexEditCtrl::SB_BOTTOM, 0, 7, 7},
                      ScrollCase{CHexEditCtrl::SB_ENDSCROLL, 0, 7, 7}));

TEST_F(HexViewTest, ScrollBarActionsDriveTheView) {
  ShowErasedImage();
  const int page = view.RowsPerPage();
  view.verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(view.TopIndex(), page * 8);
  view.verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
  EXPECT_EQ(view.TopIndex(), (page - 1) * 8);
  EXPECT_EQ(view.verticalScrollBar()->value(), page - 1);
  EXPECT_EQ(view.RowText(0), QStringLiteral("%1 FF FF FF FF FF FF FF FF ........")
                                 .arg((page - 1) * 8, 4, 16, QLatin1Char('0'))
                                 .toUpper());
  // The horizontal bar is there but moves nothing.
  const QImage before = Grab();
  view.horizontalScrollBar()->setValue(50);
  EXPECT_EQ(Grab(), before);
}

TEST_F(HexViewTest, WheelScrollsViewAndBarTogether) {
  ShowErasedImage();
  const QPointF at(20, 20);
  // An angle delta of 120 is one wheel notch, and the negative sign turns it towards the user,
  // which scrolls down. The number of rows per notch is read from Qt below instead of being
  // assumed.
  QWheelEvent down(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view.viewport(), &down);
  const int rows = QApplication::wheelScrollLines();
  EXPECT_EQ(view.TopIndex(), rows * 8);
  EXPECT_EQ(view.verticalScrollBar()->value(), rows);
  EXPECT_EQ(view.RowText(0).left(4), QStringLiteral("%1").arg(rows * 8, 4, 16, QLatin1Char('0')));
}

TEST_F(HexViewTest, NewShorterDataStartsAtTheTopWithoutOldBytes) {
  ShowErasedImage();
  // Scrolling far down first makes the test notice a top row, or a scroll bar range, kept from the
  // longer data.
  view.OnVScroll(CHexEditCtrl::SB_THUMBTRACK, 500);
  Show(Bytes(16));
  EXPECT_EQ(view.TopIndex(), 0);
  EXPECT_EQ(view.RowText(0), QStringLiteral("0000 00 01 02 03 04 05 06 07 ........"));
  EXPECT_EQ(view.RowText(2), QString());
  EXPECT_EQ(view.verticalScrollBar()->maximum(), 0);
  const QImage image = Grab();
  const int height = view.RowHeight();
  for (int y = 2 * height; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixel(x, y), qRgb(255, 255, 255));
  }
}

struct CopyCase {
  int maxLength;
  int copied;
};

void PrintTo(const CopyCase& c, std::ostream* out) {
  *out << "max " << c.maxLength;
}

class HexCopy : public HexViewTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(HexCopy, CopiesWhatFitsAndReportsTheFullLength) {
  const CopyCase& c = GetParam();
  // The values run from 1 to 100, so none equals the 0xEE filler and a copied byte can't be
  // mistaken for an untouched one.
  const std::vector<std::uint8_t> data = Bytes(100, 1);
  view.SetData(data.data(), 100);
  std::vector<std::uint8_t> out(200, 0xEE);
  // The result is the full data length even when less is copied, so a caller can tell that its
  // buffer was too short. A negative maximum copies nothing, like zero.
  EXPECT_EQ(view.CopyData(out.data(), c.maxLength), 100);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(out[static_cast<size_t>(i)], i < c.copied ? data[static_cast<size_t>(i)] : 0xEE) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HexCopy,
                         ::testing::Values(CopyCase{200, 100}, CopyCase{100, 100}, CopyCase{30, 30},
                                           CopyCase{0, 0}, CopyCase{-5, 0}));

TEST_F(HexViewTest, KeepsItsOwnCopyOfTheData) {
  std::vector<std::uint8_t> image(0x10000, 0xFF);
  view.SetData(image.data(), 0x10000);
  image[0] = 0x12;
  std::vector<std::uint8_t> copy(0x10000);
  view.CopyData(copy.data(), 0x10000);
  EXPECT_EQ(copy[0], 0xFF);
}

TEST_F(HexViewTest, NoDataPaintsWhiteAndIgnoresScrolling) {
  // A null pointer gives an empty view whatever length comes with it.
  view.SetData(nullptr, 100);
  EXPECT_EQ(view.DataLength(), 0);
  view.OnVScroll(CHexEditCtrl::SB_LINEDOWN, 0);
  EXPECT_EQ(view.TopIndex(), 0);
  const QImage image = Grab();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixel(x, y), qRgb(255, 255, 255));
  }
}

TEST_F(HexViewTest, SelectionIsHighlightedWhicheverEndComesFirst) {
  Show(Bytes(64));  // the edit position is in the hex column after SetData
  // The two ends are kept in the order given, but the highlight covers the bytes from the smaller
  // up to, not including, the larger.
  view.SetSelection(10, 3);
  EXPECT_EQ(view.GetSelection(), QPoint(10, 3));
  const QImage reversed = Grab();
  view.SetSelection(3, 10);
  const QImage ordered = Grab();
  EXPECT_EQ(reversed, ordered);

  // Bytes 3..9 sit on the highlight colour, bytes 2 and 10 do not.
  const QRgb highlight = view.palette().color(QPalette::Highlight).rgb();
  const int cell = view.CharWidth();
  auto cellHasHighlight = [&](int index) {
    const int x = view.HexX() + (index % 8) * 3 * cell;
    const int y = (index / 8) * view.RowHeight();
    for (int dy = 0; dy < view.RowHeight(); ++dy) {
      // Only the two digits are searched, not the blank after them. One pixel in the highlight
      // colour is enough, because the digits are drawn over it.
      for (int dx = 0; dx < 2 * cell; ++dx) {
        if (ordered.pixel(x + dx, y + dy) == highlight) return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 16; ++i) EXPECT_EQ(cellHasHighlight(i), i >= 3 && i < 10) << i;

  // A selection of -1, -1 means none, so the highlight must disappear.
  view.SetSelection(-1, -1);
  EXPECT_NE(Grab(), ordered);
}

TEST_F(HexViewTest, DeleteAndInsertEditTheCopy) {
  view.SetData(Bytes(10).data(), 10);
  // The second argument is the end, not a count: bytes 2, 3 and 4 go, and 10 bytes become 7.
  view.DeleteBytes(2, 5);
  std::vector<std::uint8_t> out(16, 0xEE);
  ASSERT_EQ(view.CopyData(out.data(), 16), 7);
  EXPECT_EQ(std::vector(out.begin(), out.begin() + 7),
            (std::vector<std::uint8_t>{0, 1, 5, 6, 7, 8, 9}));

  // Here the second argument is a count: two zero bytes go in before byte 1.
  view.InsertBytes(1, 2);
  ASSERT_EQ(view.CopyData(out.data(), 16), 9);
  EXPECT_EQ(std::vector(out.begin(), out.begin() + 9),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 5, 6, 7, 8, 9}));
  view.InsertBytes(9, 1);  // at the end
  EXPECT_EQ(view.DataLength(), 10);

  // Ranges outside the data change nothing.
  view.DeleteBytes(5, 3);
  view.DeleteBytes(-1, 2);
  // A range that is partly outside is refused whole, not cut to fit: bytes 8 and 9 exist, yet they
  // stay.
  view.DeleteBytes(8, 11);
  view.InsertBytes(11, 1);
  view.InsertBytes(0, -1);
  EXPECT_EQ(view.DataLength(), 10);
  EXPECT_EQ(view.GetSelection(), QPoint(-1, -1));
}

struct HitCase {
  // The half cells in the cases aim at the middle of a character, away from the borders where
  // rounding could choose a neighbour.
  double cellX;  // in character cells from the left edge
  int row;
  QPoint result;  // x filled in as the character column where the hit is on data
  // The address and mode are compared only for a hit; for a miss they are placeholders.
  int editAddress;
  int editMode;
};

void PrintTo(const HitCase& c, std::ostream* out) {
  *out << "cell " << c.cellX << " row " << c.row;
}

class HexHitTest : public HexViewTest, public ::testing::WithParamInterface<HitCase> {};

TEST_P(HexHitTest, NamesTheByteAndDigitUnderThePoint) {
  const HitCase& c = GetParam();
  Show(Bytes(20));
  const int x = static_cast<int>(c.cellX * view.CharWidth());
  const int y = c.row * view.RowHeight() + view.RowHeight() / 2;
  // A miss must leave the edit position alone, so the address is read before HitTest, which moves
  // it on a hit.
  const int before = view.EditAddress();
  EXPECT_EQ(view.HitTest(x, y), c.result);
  if (c.result.x() < 0) {
    EXPECT_EQ(view.EditAddress(), before);
  } else {
    EXPECT_EQ(view.EditAddress(), c.editAddress);
    EXPECT_EQ(view.GetEditMode(), c.editMode);
  }
}

// The 20 bytes leave bytes 16 to 19 in row 2. Hex cells start at column 5 and are three wide:
// column 26 in row 1 is cell 7, byte 15, high digit. ASCII starts at column 29: column 32 in row 2
// is byte 19, and column 33 would be byte 20, which doesn't exist.
INSTANTIATE_TEST_SUITE_P(
    Points, HexHitTest,
    ::testing::Values(HitCase{1.5, 1, {0, 1}, 8, CHexEditCtrl::ModeNone},  // address digits
                      HitCase{4.5, 0, {-1, -1}, 0, 0},                     // the blank after them
                      HitCase{5.5, 0, {5, 0}, 0, CHexEditCtrl::ModeHexHigh},  // byte 0, high digit
                      HitCase{6.5, 0, {6, 0}, 0, CHexEditCtrl::ModeHexLow},   // byte 0, low digit
                      HitCase{7.5, 0, {7, 0}, 0, CHexEditCtrl::ModeHexLow},   // blank after byte 0
                      HitCase{26.5, 1, {26, 1}, 15, CHexEditCtrl::ModeHexHigh},  // last cell, row 1
                      HitCase{28.5, 1, {-1, -1}, 0, 0},  // blank ending the row
                      HitCase{29.5, 0, {29, 0}, 0, CHexEditCtrl::ModeAscii},   // first character
                      HitCase{36.5, 1, {36, 1}, 15, CHexEditCtrl::ModeAscii},  // last character
                      HitCase{32.5, 2, {32, 2}, 19, CHexEditCtrl::ModeAscii},  // short last row
                      HitCase{33.5, 2, {-1, -1}, 0, 0},                        // beyond its end
                      HitCase{17.5, 2, {-1, -1}, 0, 0},                        // blank hex cell
                      HitCase{37.5, 0, {-1, -1}, 0, 0},                        // right of the row
                      HitCase{5.5, 3, {-1, -1}, 0, 0}));                       // below the data

TEST_F(HexViewTest, HitTestRefusesNegativePoints) {
  Show(Bytes(20));
  // Integer division rounds towards zero, so without a check of the sign a point just outside the
  // left or top edge would count as column 0 or row 0.
  EXPECT_EQ(view.HitTest(-3, 5), QPoint(-1, -1));
  EXPECT_EQ(view.HitTest(40, -3), QPoint(-1, -1));
}

TEST_F(HexViewTest, MovingRightAndLeftStepsThroughDigits) {
  Show(Bytes(32));
  view.HitTest(static_cast<int>(5.5 * view.CharWidth()), 1);  // byte 0, high digit
  struct Step {
    int dx, dy, address, mode;
  };
  // Each step goes on from the one before. When a step would leave the data the address stays but
  // the digit still changes: right and down from byte 24 would be byte 33, past the last byte, 31,
  // so only the mode moves to the high digit.
  const Step steps[] = {
      {1, 0, 0, CHexEditCtrl::ModeHexLow},  {1, 0, 1, CHexEditCtrl::ModeHexHigh},
      {-1, 0, 0, CHexEditCtrl::ModeHexLow}, {-1, 0, 0, CHexEditCtrl::ModeHexHigh},
      {-1, 0, 0, CHexEditCtrl::ModeHexLow},  // before byte 0: stays on byte 0
      {0, 3, 24, CHexEditCtrl::ModeHexLow}, {1, 1, 24, CHexEditCtrl::ModeHexHigh},  // past the end
  };
  for (const Step& s : steps) {
    view.MoveEditPosition(s.dx, s.dy);
    EXPECT_EQ(view.EditAddress(), s.address) << s.dx << "," << s.dy;
    EXPECT_EQ(view.GetEditMode(), s.mode) << s.dx << "," << s.dy;
  }

  // In the ASCII column one step is one byte; with no column nothing moves.
  view.HitTest(static_cast<int>(30.5 * view.CharWidth()), 1);
  // The hit was on byte 1, so one byte right and one row down give 1 + 1 + 8 = 10.
  view.MoveEditPosition(1, 1);
  EXPECT_EQ(view.EditAddress(), 10);
  // This point is on the address digits of row 0, which sets address 0 and no edit column.
  view.HitTest(1, 1);
  view.MoveEditPosition(1, 1);
  EXPECT_EQ(view.EditAddress(), 0);
  EXPECT_EQ(view.GetEditMode(), CHexEditCtrl::ModeNone);
}

TEST_F(HexViewTest, EditPositionScrollsIntoViewAndFollowsScrolling) {
  ShowErasedImage();
  const int rows = view.RowsPerPage();
  view.HitTest(static_cast<int>(5.5 * view.CharWidth()), (rows - 1) * view.RowHeight());
  EXPECT_EQ(view.EditAddress(), (rows - 1) * 8);
  view.MoveEditPosition(0, 1);  // off the page: one row down
  EXPECT_EQ(view.TopIndex(), 8);
  EXPECT_EQ(view.EditAddress(), rows * 8);
  view.OnVScroll(CHexEditCtrl::SB_LINEDOWN, 0);  // the edit position moves with the rows
  EXPECT_EQ(view.EditAddress(), (rows + 1) * 8);
  // The top goes back from row 2 to row 0, so the edit position goes back two rows as well, from
  // rows + 1 to rows - 1, and keeps its place on the screen.
  view.OnVScroll(CHexEditCtrl::SB_THUMBTRACK, 0);
  EXPECT_EQ(view.EditAddress(), (rows - 1) * 8);
}

TEST_F(HexViewTest, ScrollToAddressPutsTheByteAThirdDownThePage) {
  ShowErasedImage();
  const int rows = view.RowsPerPage();
  view.ScrollToAddress((rows - 1) * 8 + 7);  // already visible
  EXPECT_EQ(view.TopIndex(), 0);
  view.ScrollToAddress(0x8003);
  // The division comes first, so the offset is a whole number of rows: with 25 rows it is 8 rows,
  // or 64 bytes. Address 0x8003 lies in the row that starts at 0x8000.
  EXPECT_EQ(view.TopIndex(), 0x8000 - rows / 3 * 8);
  EXPECT_EQ(view.verticalScrollBar()->value(), view.TopIndex() / 8);
  EXPECT_EQ(view.RowText(rows / 3), QStringLiteral("8000 FF FF FF FF FF FF FF FF ........"));
  view.ScrollToAddress(8);  // near the top: not above it (the top row is 0 again)
  EXPECT_EQ(view.TopIndex(), 0);
  view.ScrollToAddress(0x10000);  // outside the data
  EXPECT_EQ(view.TopIndex(), 0);
}

TEST_F(HexViewTest, PageFollowsAHeightChange) {
  ShowErasedImage();
  const int rows = view.RowsPerPage();
  // Taking off exactly five row heights leaves the partial row at the bottom as it was, so the
  // page loses exactly five rows.
  view.resize(kWindowViewWidth, kWindowViewHeight - 5 * view.RowHeight());
  QApplication::processEvents();
  view.viewport()->repaint();
  EXPECT_EQ(view.RowsPerPage(), rows - 5);
  EXPECT_EQ(view.verticalScrollBar()->maximum(), 8192 - (rows - 5));
}

TEST_F(HexViewTest, EnterStaysInTheViewEscapeClosesTheDialog) {
  QDialog dialog;
  // The dialog is the parent of the view and the button and deletes both, so neither pointer is
  // freed here.
  auto* hex = new CHexEditCtrl(&dialog);
  auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
  ok->move(0, 200);
  // Return would click a default button and accept the dialog if the key got past the view, so a
  // dialog that is still open shows that the view kept it.
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  hex->setFocus();
  QTest::keyClick(hex, Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible());
  QTest::keyClick(hex, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
