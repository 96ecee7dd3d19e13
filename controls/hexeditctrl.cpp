// SPDX-License-Identifier: GPL-3.0-or-later
#include "controls/hexeditctrl.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "controls/buffereddc.h"

namespace {

// Shows a byte buffer as rows of address, hex and ASCII columns, and keeps a scroll position, a
// selection and an edit position over it. Setters that change the shape only mark the layout
// stale; the next paint, hit test or row query recomputes it and then the scroll bars. Scroll bar
// actions and edit moves both go through OnVScroll, which moves m_topIndex, repaints and writes
// the row back to the bar. The m_settingScrollBars flag keeps the control's own writes to the bars
// from coming back as scrolling.
constexpr char kHexDigits[] = "0123456789ABCDEF";

QChar AsciiChar(std::uint8_t byte) {
  return byte >= 0x20 && byte <= 0x7E ? QChar(byte) : QChar('.');
}

// One hex cell: the byte's two digits and the blank after them.
QString HexCell(std::uint8_t byte) {
  const QChar cell[] = {QLatin1Char(kHexDigits[byte >> 4]), QLatin1Char(kHexDigits[byte & 0x0F]),
                        QLatin1Char(' ')};
  return QString(cell, 3);
}

}  // namespace

CHexEditCtrl::CHexEditCtrl(QWidget* parent) : QAbstractScrollArea(parent), m_data(64) {
  // Until SetData is called the view holds 64 bytes counting from 00 to 3F.
  std::iota(m_data.begin(), m_data.end(), std::uint8_t{0});

  // "Courier New" at a character height of 12 px; Liberation Mono has the same metrics.
  m_font.setFamilies({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono")});
  m_font.setStyleHint(QFont::TypeWriter);
  m_font.setFixedPitch(true);
  m_font.setPixelSize(12);

  // The paint covers the whole viewport on white; nothing is erased first.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setAutoFillBackground(false);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The horizontal range always exceeds its one-pixel page, so the bar is always there.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFocusPolicy(Qt::ClickFocus);
  // Qt emits actionTriggered after moving the slider position but before changing the value, so
  // OnScrollAction can still correct the step.
  connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
          &CHexEditCtrl::OnScrollAction);
}

CHexEditCtrl::~CHexEditCtrl() = default;

// Does not repaint: the new columns show at the next paint, which finds the layout stale.
void CHexEditCtrl::SetDisplayOptions(bool showAddress, bool showHex, bool showAscii,
                                     bool wideAddress) {
  m_showAddress = showAddress;
  m_showHex = showHex;
  m_showAscii = showAscii;
  m_wideAddress = wideAddress;
  m_metricsStale = true;
}

void CHexEditCtrl::SetBytesPerRow(int count) {
  // A count out of range is ignored and the old one stays. Scrolling and layout divide by
  // m_bytesPerRow, so it must never become 0.
  if (count < 1 || count > kMaxBytesPerRow) return;
  m_bytesPerRow = count;
  m_metricsStale = true;
}

// Copies the bytes, so the source may go away afterwards. A null source or a length of 0 or less
// empties the view.
void CHexEditCtrl::SetData(const std::uint8_t* source, int length) {
  if (source == nullptr || length <= 0) {
    m_data.clear();
  } else {
    m_data.assign(source, source + length);
  }
  m_editAddress = 0;
  m_editMode = ModeHexHigh;
  m_topIndex = 0;
  m_metricsStale = true;
  // Comes last because it repaints at once, and the paint must already see the new data, the top
  // position and the stale mark.
  SetSelection(-1, -1);
}

// Returns the full length and not the number copied, so a call with a null `dest` asks for the
// size needed.
int CHexEditCtrl::CopyData(std::uint8_t* dest, int maxLength) const {
  const int count = std::min(maxLength, DataLength());
  if (dest != nullptr && count > 0) std::memcpy(dest, m_data.data(), static_cast<size_t>(count));
  return DataLength();
}

// A start of -1 means no selection. The two ends may come in either order, since the paint sorts
// and clamps them.
void CHexEditCtrl::SetSelection(int start, int end) {
  m_selectionStart = start;
  m_selectionEnd = end;
  RedrawNow();
}

QPoint CHexEditCtrl::GetSelection() const {
  return {m_selectionStart, m_selectionEnd};
}

// `end` is not included: DeleteBytes(2, 5) removes three bytes. An invalid range changes nothing.
void CHexEditCtrl::DeleteBytes(int start, int end) {
  if (start < 0 || start > end || end > DataLength()) return;
  m_data.erase(m_data.begin() + start, m_data.begin() + end);
  // After a cut the edit address may equal the new length, one past the last byte.
  m_editAddress = std::min(m_editAddress, DataLength());
  m_metricsStale = true;
  SetSelection(-1, -1);
}

// The new bytes are zero, and `pos` may equal the length, which appends.
void CHexEditCtrl::InsertBytes(int pos, int count) {
  if (pos < 0 || pos > DataLength() || count < 0) return;
  // Written as a subtraction because adding the two could itself overflow an int, the type used
  // for every index here.
  if (count > std::numeric_limits<int>::max() - DataLength()) return;
  m_data.insert(m_data.begin() + pos, static_cast<size_t>(count), std::uint8_t{0});
  m_metricsStale = true;
  SetSelection(-1, -1);
}

// Turns a viewport point into an edit address and mode, and returns its column and row in
// character cells. A miss returns (-1, -1) and leaves the edit position alone.
QPoint CHexEditCtrl::HitTest(int x, int y) {
  const QPoint none(-1, -1);
  if (m_metricsStale) RecomputeLayout();
  if (x < 0 || y < 0) return none;
  const int row = y / m_rowHeight;
  if (row > m_rowsPerPage) return none;
  const int rowStart = m_topIndex + row * m_bytesPerRow;
  if (rowStart >= DataLength()) return none;
  const int bytesInRow = std::min(m_bytesPerRow, DataLength() - rowStart);
  // Counted from the view's left edge, address included: with a 4-digit address the hex starts at
  // column 5, so the second byte's high digit is column 8.
  const int column = x / m_charWidth;

  if (m_showAddress && x < m_addressX + AddressDigits() * m_charWidth) {
    m_editAddress = rowStart;
    // With ModeNone, MoveEditPosition returns without moving.
    m_editMode = ModeNone;
    return {0, row};
  }
  // Hex cells are "HH ": the blank after a cell belongs to that cell's low digit. The blank
  // between the address and the first cell selects nothing.
  const int cellWidth = 3 * m_charWidth;
  // The blank after the row's last cell is cut off here, so a click on it does not count as hex.
  if (m_showHex && x >= m_hexX && x < m_hexX + m_bytesPerRow * cellWidth - m_charWidth) {
    const int cell = (x - m_hexX) / cellWidth;
    if (cell >= bytesInRow) return none;
    m_editAddress = rowStart + cell;
    // With characters 7 px wide a cell is 21 px: offsets 0 to 6 are the high digit, 7 to 20 the
    // low one.
    m_editMode = (x - m_hexX) % cellWidth < m_charWidth ? ModeHexHigh : ModeHexLow;
    return {column, row};
  }
  // Bounded by the bytes really in this row, so the space beside a short last row is a miss.
  if (m_showAscii && x >= m_asciiX && x < m_asciiX + bytesInRow * m_charWidth) {
    m_editAddress = rowStart + (x - m_asciiX) / m_charWidth;
    m_editMode = ModeAscii;
    return {column, row};
  }
  return none;
}

// In the hex modes a horizontal move goes by one digit, whatever the size of `dx`: from the high
// digit of byte 5, left leads to the low digit of byte 4, and from the low digit of byte 5, right
// leads to the high digit of byte 6. In ASCII mode `dx` counts bytes.
void CHexEditCtrl::MoveEditPosition(int dx, int dy) {
  const int before = m_editAddress;
  switch (m_editMode) {
    case ModeAscii:
      m_editAddress += dx + dy * m_bytesPerRow;
      break;
    case ModeHexHigh:
      if (dx != 0) {
        m_editMode = ModeHexLow;
        if (dx < 0) --m_editAddress;
      }
      m_editAddress += dy * m_bytesPerRow;
      break;
    case ModeHexLow:
      if (dx != 0) {
        m_editMode = ModeHexHigh;
        if (dx > 0) ++m_editAddress;
      }
      m_editAddress += dy * m_bytesPerRow;
      break;
    default:
      return;
  }
  if (m_editAddress < 0) m_editAddress = 0;
  // Past the end the address stays where it was; the digit change stands.
  if (m_editAddress >= DataLength()) m_editAddress = before;

  // OnVScroll normally shifts the edit address along with the view; held here, the address just
  // computed is not moved a second time.
  const QScopedValueRollback hold(m_holdEditAddress, true);
  if (m_editAddress < m_topIndex) {
    OnVScroll(SB_LINEUP, 0);
  } else if (m_editAddress >= m_topIndex + m_rowsPerPage * m_bytesPerRow) {
    OnVScroll(SB_LINEDOWN, 0);
  }
}

// Does nothing for an address already on the page, so the view does not jump needlessly.
void CHexEditCtrl::ScrollToAddress(int address) {
  if (address < 0 || address >= DataLength()) return;
  if (address >= m_topIndex && address < m_topIndex + m_rowsPerPage * m_bytesPerRow) return;
  const int rowStart = address / m_bytesPerRow * m_bytesPerRow;
  // Puts the row about a third down the page. With 24 rows of 16 bytes, address 4096 gives 4096 -
  // 8 * 16 = 3968 as the top.
  m_topIndex = std::max(0, rowStart - m_rowsPerPage / 3 * m_bytesPerRow);
  UpdateScrollBars();
  RedrawNow();
}

void CHexEditCtrl::UpdateScrollBars() {
  // The range and value set below can call scrollContentsBy, which would otherwise take them for
  // dragging.
  const QScopedValueRollback guard(m_settingScrollBars, true);
  // The vertical range counts whole rows 0..n-1 with a page of m_rowsPerPage; the bar's value
  // is the top row, so it ends where the last page begins.
  QScrollBar* vertical = verticalScrollBar();
  const int lastRow = DataLength() / m_bytesPerRow - 1;
  const int page = std::max(1, m_rowsPerPage);
  // 1024 bytes at 16 per row with 10 rows a page: the last row is 63, so the range is 0 to 54.
  vertical->setRange(0, std::max(0, lastRow - page + 1));
  vertical->setPageStep(page);
  vertical->setSingleStep(1);
  vertical->setValue(m_topIndex / m_bytesPerRow);

  const int characters = (m_showAddress ? AddressDigits() : 0) +
                         (m_showHex ? m_bytesPerRow * 3 : 0) + (m_showAscii ? m_bytesPerRow : 0);
  QScrollBar* horizontal = horizontalScrollBar();
  horizontal->setRange(0, characters * m_charWidth);
  horizontal->setPageStep(1);
  horizontal->setValue(0);
}

void CHexEditCtrl::OnVScroll(int request, int thumbPosition) {
  if (m_data.empty()) return;
  const int oldTop = m_topIndex;
  // The top index that puts the data's end at the bottom of the page: 1024 bytes, 10 rows of 16,
  // gives 864. It is 0 or less when everything fits, which stops both downward requests.
  const int bottomTop = DataLength() - m_rowsPerPage * m_bytesPerRow;
  switch (request) {
    case SB_LINEUP:
      if (m_topIndex > 0) {
        m_topIndex = std::max(0, m_topIndex - m_bytesPerRow);
        RedrawNow();
      }
      break;
    case SB_LINEDOWN:
      if (m_topIndex < bottomTop) {
        m_topIndex += m_bytesPerRow;
        RedrawNow();
      }
      break;
    case SB_PAGEUP:
      if (m_topIndex > 0) {
        m_topIndex = std::max(0, m_topIndex - m_bytesPerRow * m_rowsPerPage);
        RedrawNow();
      }
      break;
    case SB_PAGEDOWN:
      if (m_topIndex < bottomTop) {
        m_topIndex = std::min(bottomTop, m_topIndex + m_bytesPerRow * m_rowsPerPage);
        RedrawNow();
      }
      break;
    case SB_THUMBTRACK:
      // The thumb position is a row number while m_topIndex is a byte index: row 3 at 16 per row
      // is 48.
      m_topIndex = std::max(0, thumbPosition) * m_bytesPerRow;
      RedrawNow();
      break;
    default:
      break;
  }
  {
    // The view has already moved, so the bar's change must not arrive as another scroll.
    const QScopedValueRollback guard(m_settingScrollBars, true);
    verticalScrollBar()->setValue(m_topIndex / m_bytesPerRow);
  }
  if (!m_holdEditAddress) {
    // The edit address keeps its place on screen by moving as many bytes as the top did. The clamp
    // lets it reach the length, one past the last byte.
    m_editAddress = std::clamp(m_editAddress + (m_topIndex - oldTop), 0, DataLength());
  }
}

void CHexEditCtrl::OnScrollAction(int action) {
  QScrollBar* bar = verticalScrollBar();
  int request = SB_ENDSCROLL;
  switch (action) {
    case QAbstractSlider::SliderSingleStepSub:
      request = SB_LINEUP;
      break;
    case QAbstractSlider::SliderSingleStepAdd:
      request = SB_LINEDOWN;
      break;
    case QAbstractSlider::SliderPageStepSub:
      request = SB_PAGEUP;
      break;
    case QAbstractSlider::SliderPageStepAdd:
      request = SB_PAGEDOWN;
      break;
    case QAbstractSlider::SliderMove:
      request = SB_THUMBTRACK;
      break;
    case QAbstractSlider::SliderToMinimum:
      request = SB_TOP;
      break;
    case QAbstractSlider::SliderToMaximum:
      request = SB_BOTTOM;
      break;
    default:
      break;
  }
  // The slider position, not the value: the value still holds the old row while this signal runs.
  OnVScroll(request, bar->sliderPosition());
  // The bar shows the view's top row, whatever step the bar itself took.
  const QScopedValueRollback guard(m_settingScrollBars, true);
  // Qt sets the bar's value from the slider position once this handler returns, so the position
  // must be right by then.
  bar->setSliderPosition(m_topIndex / m_bytesPerRow);
}

void CHexEditCtrl::scrollContentsBy(int /*dx*/, int dy) {
  // Scroll bar moves that did not come through an action (set from outside) count as dragging.
  if (m_settingScrollBars || dy == 0) return;
  // Reads the value as the top row, which OnVScroll turns into a byte index.
  OnVScroll(SB_THUMBTRACK, verticalScrollBar()->value());
}

void CHexEditCtrl::keyPressEvent(QKeyEvent* event) {
  // The view takes every key (Enter does not end the dialog here) but Escape, which still
  // closes it.
  if (event->key() == Qt::Key_Escape) {
    event->ignore();
    return;
  }
  event->accept();
}

void CHexEditCtrl::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // Rows per page follow the viewport's height.
  if (viewport()->height() / std::max(1, m_rowHeight) != m_rowsPerPage) m_metricsStale = true;
}

void CHexEditCtrl::RedrawNow() {
  // repaint() paints before it returns, so callers must finish their changes first, and nothing on
  // the paint's own path may call this.
  viewport()->repaint();
}

int CHexEditCtrl::AddressDigits() const {
  return m_wideAddress ? 8 : 4;
}

// Derives cell size, column positions and rows per page from the font, the options and the
// viewport. It runs inside paintEvent, so it must not repaint itself.
void CHexEditCtrl::RecomputeLayout() {
  const QFontMetrics metrics(m_font, viewport());
  m_charWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('0')));
  m_rowHeight = std::max(1, metrics.height());
  // The extra character is the blank after the address. With 7 px characters, 4 digits and 16
  // bytes per row, the hex starts at 35 and the ASCII at 35 + 336 = 371.
  m_hexX = m_showAddress ? m_charWidth * (AddressDigits() + 1) : 0;
  m_asciiX = m_hexX + (m_showHex ? m_bytesPerRow * 3 * m_charWidth : 0);
  m_rowsPerPage = viewport()->height() / m_rowHeight;
  const int length = DataLength();
  // Multiplied in 64 bits so that many rows of many bytes cannot overflow.
  if (static_cast<long long>(m_rowsPerPage) * m_bytesPerRow > length) {
    // Everything fits in one page.
    m_rowsPerPage = (length + m_bytesPerRow / 2) / m_bytesPerRow;
    if (length % m_bytesPerRow != 0) ++m_rowsPerPage;
  }
  // Cleared before the scroll bars are set: showing or hiding a bar can resize the viewport, and
  // resizeEvent may need to mark the layout stale again.
  m_metricsStale = false;
  UpdateScrollBars();
}

QString CHexEditCtrl::AddressText(int index) const {
  // Only the column's width of digits: with 4 digits, index 0x10000 shows as "1000".
  return QString::asprintf(m_wideAddress ? "%08X" : "%04X", static_cast<unsigned>(index))
      .left(AddressDigits());
}

QString CHexEditCtrl::HexText(int index) const {
  QString text;
  for (int i = 0; i < m_bytesPerRow && index + i < DataLength(); ++i) {
    text += HexCell(m_data[static_cast<size_t>(index + i)]);
  }
  // A short last row is padded to the full width, so its background covers every hex cell.
  return text.leftJustified(m_bytesPerRow * 3);
}

QString CHexEditCtrl::AsciiText(int index) const {
  QString text;
  for (int i = index; i < index + m_bytesPerRow && i < DataLength(); ++i) {
    text += AsciiChar(m_data[static_cast<size_t>(i)]);
  }
  return text;
}

// Gives the text of a visible row without trailing blanks, or an empty string for a row outside
// the view or past the data.
QString CHexEditCtrl::RowText(int row) {
  if (m_metricsStale) RecomputeLayout();
  const int visibleRows = viewport()->height() / m_rowHeight;
  const int index = m_topIndex + row * m_bytesPerRow;
  if (row < 0 || row >= visibleRows || index >= DataLength()) return {};
  // One blank per character cell, over which each shown column is placed: 4 digits and 16 bytes
  // per row make 5 + 48 + 16 = 69.
  QString line(m_asciiX / m_charWidth + m_bytesPerRow, QLatin1Char(' '));
  auto place = [&](int x, const QString& text) {
    line.replace(x / m_charWidth, static_cast<int>(text.size()), text);
  };
  if (m_showAddress) place(m_addressX, AddressText(index));
  if (m_showHex) place(m_hexX, HexText(index));
  if (m_showAscii) place(m_asciiX, AsciiText(index));
  while (line.endsWith(QLatin1Char(' '))) line.chop(1);
  return line;
}

QSize CHexEditCtrl::sizeHint() const {
  // Measured afresh, because a size may be asked for before any layout was computed.
  const QFontMetrics metrics(m_font);
  const int charWidth = metrics.horizontalAdvance(QLatin1Char('0'));
  const int characters = (m_showAddress ? AddressDigits() + 1 : 0) +
                         (m_showHex ? m_bytesPerRow * 3 : 0) + (m_showAscii ? m_bytesPerRow : 0);
  const int scrollBar = verticalScrollBar()->sizeHint().width();
  // Room for 24 rows plus the frame and the horizontal bar.
  return {characters * charWidth + 2 * frameWidth() + scrollBar,
          24 * metrics.height() + 2 * frameWidth() + horizontalScrollBar()->sizeHint().height()};
}

QSize CHexEditCtrl::minimumSizeHint() const {
  const QFontMetrics metrics(m_font);
  return {8 * metrics.horizontalAdvance(QLatin1Char('0')) + 2 * frameWidth(),
          2 * metrics.height() + 2 * frameWidth()};
}

void CHexEditCtrl::paintEvent(QPaintEvent* event) {
  QPainter paintDC(viewport());
  // Declared after paintDC and so destroyed before it: the finished image is copied while the
  // target painter is still active.
  CBufferedDC dc(&paintDC, event->rect());
  QPainter& painter = dc.painter();
  // Qt does not clear an opaque widget, so the exposed area must be filled completely here.
  painter.fillRect(event->rect(), Qt::white);
  painter.setFont(m_font);
  // Must come before the row arithmetic below, which divides by m_rowHeight.
  if (m_metricsStale) RecomputeLayout();
  Q_ASSERT(m_topIndex >= 0 && m_editAddress >= 0);

  const int ascent = QFontMetrics(m_font, viewport()).ascent();
  const int length = DataLength();
  const int visibleRows = viewport()->height() / m_rowHeight;  // whole rows only
  // Only rows touching the exposed area are drawn: with rows 15 px high, an area from y 40 to 70
  // needs rows 2 to 4.
  const int firstRow = std::max(0, event->rect().top() / m_rowHeight);
  const int lastRow = std::min(visibleRows - 1, event->rect().bottom() / m_rowHeight);

  // Text goes into character cells with an opaque background, like text drawn on a DC; the
  // colours carry over from one column to the next.
  QColor textColor = Qt::black;
  QColor backColor = Qt::white;
  auto drawCells = [&](int x, int y, const QString& text) {
    painter.fillRect(QRect(x, y, static_cast<int>(text.size()) * m_charWidth, m_rowHeight),
                     backColor);
    painter.setPen(textColor);
    // Each character is placed on its own cell, so the columns line up whatever advance the font
    // would use. Blanks need no drawing, as the fill above already covers them.
    for (int i = 0; i < text.size(); ++i) {
      if (text[i] != QLatin1Char(' ')) {
        painter.drawText(QPoint(x + i * m_charWidth, y + ascent), QString(text[i]));
      }
    }
  };
  auto forEachRow = [&](auto draw) {
    for (int row = firstRow; row <= lastRow; ++row) {
      const int index = m_topIndex + row * m_bytesPerRow;
      if (index >= length) break;
      draw(index, row * m_rowHeight);
    }
  };
  // With a selection, each byte of the visible rows in one of three runs: before the
  // selection in the current colours, inside it highlighted, after it in window colours.
  const QPalette& colors = palette();
  // Sorted and clamped, so a backward or overlong selection works. The last end is not included: 5
  // and 2 highlight bytes 2, 3 and 4.
  const int selFirst = std::clamp(std::min(m_selectionStart, m_selectionEnd), 0, length);
  const int selLast = std::clamp(std::max(m_selectionStart, m_selectionEnd), 0, length);
  auto drawSelected = [&](int x0, int cellChars, auto cellText) {
    // Saved because the loop overwrites the current colours, and the bytes before the selection
    // need the original ones.
    const QColor beforeText = textColor;
    const QColor beforeBack = backColor;
    for (int row = firstRow; row <= lastRow; ++row) {
      for (int i = 0; i < m_bytesPerRow; ++i) {
        const int index = m_topIndex + row * m_bytesPerRow + i;
        // Leaves only the inner loop; any later row stops at its first byte in the same way.
        if (index >= length) break;
        if (index < selFirst) {
          textColor = beforeText;
          backColor = beforeBack;
        } else if (index < selLast) {
          textColor = colors.color(QPalette::HighlightedText);
          backColor = colors.color(QPalette::Highlight);
        } else {
          textColor = colors.color(QPalette::Text);
          backColor = colors.color(QPalette::Base);
        }
        drawCells(x0 + i * cellChars * m_charWidth, row * m_rowHeight, cellText(index));
      }
    }
    // Left set on purpose: an ASCII column drawn after a hex selection uses these window colours
    // and not the black on white from the start.
    textColor = colors.color(QPalette::Text);
    backColor = colors.color(QPalette::Base);
  };
  const bool selected = m_selectionStart != -1;

  if (m_showAddress) {
    forEachRow([&](int index, int y) { drawCells(m_addressX, y, AddressText(index)); });
  }
  if (m_showHex) {
    // The selection shows only in the column being edited, and in neither one when the mode is
    // ModeNone.
    if (selected && (m_editMode == ModeHexHigh || m_editMode == ModeHexLow)) {
      // Three characters per cell take in the blank after each byte, so the highlight runs on
      // without gaps.
      drawSelected(m_hexX, 3,
                   [&](int index) { return HexCell(m_data[static_cast<size_t>(index)]); });
    } else {
      forEachRow([&](int index, int y) { drawCells(m_hexX, y, HexText(index)); });
    }
  }
  if (m_showAscii) {
    if (selected && m_editMode == ModeAscii) {
      drawSelected(m_asciiX, 1, [&](int index) {
        return QString(AsciiChar(m_data[static_cast<size_t>(index)]));
      });
    } else {
      forEachRow([&](int index, int y) { drawCells(m_asciiX, y, AsciiText(index)); });
    }
  }
}
