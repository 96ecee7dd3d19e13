// SPDX-License-Identifier: GPL-3.0-or-later
// CHexEditCtrl: a read-only hex dump of a byte buffer that paints itself.
//
// Each row shows one address, `BytesPerRow()` hex cells ("HH ") and as many ASCII characters,
// every character in a fixed-width cell of a monospaced font, on white. The view keeps its own
// copy of the data and scrolls vertically by rows; the horizontal bar is shown but moves nothing.
//
// Usage (the programmer window, which only shows images through it and keeps its own):
//   view.SetData(image, 0x10000);
//   view.SetDisplayOptions(true, true, true, false);  // 4-digit addresses
//   view.viewport()->repaint();
// CopyData(buffer, n) hands the bytes as last given out again.
//
// The editing model (selection, edit position, insert/delete, hit test, cursor moves) belongs to
// the interface although the window calls none of it: the selection is drawn highlighted, the
// edit position is never drawn. The layout (cell size, column positions, rows per page) is
// measured at the first paint after anything that changes it, then cached.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QPoint>
#include <QString>
#include <cstdint>
#include <vector>

class CHexEditCtrl : public QAbstractScrollArea {
  Q_OBJECT

 public:
  // Column and digit of the edit position.
  enum EditMode : int {
    ModeNone = 0,     // the address column, or nowhere
    ModeAscii = 1,    // the ASCII column
    ModeHexHigh = 2,  // the hex column, high digit
    ModeHexLow = 3,   // the hex column, low digit
  };

  // Vertical scroll requests, as the scroll bar sends them.
  enum ScrollRequest : int {
    SB_LINEUP,
    SB_LINEDOWN,
    SB_PAGEUP,
    SB_PAGEDOWN,
    SB_THUMBPOSITION,
    SB_THUMBTRACK,
    SB_TOP,
    SB_BOTTOM,
    SB_ENDSCROLL,
  };

  static constexpr int kMaxBytesPerRow = 85;

  // Starts with 64 sample bytes 00..3F, 8 per row, 8-digit addresses, all three columns.
  explicit CHexEditCtrl(QWidget* parent = nullptr);
  ~CHexEditCtrl() override;

  // Stores the options and marks the layout stale; does not repaint.
  void SetDisplayOptions(bool showAddress, bool showHex, bool showAscii, bool wideAddress);
  // 1..85; other counts are refused. Marks the layout stale; does not repaint.
  void SetBytesPerRow(int count);
  // Replaces the data with a copy of `length` bytes (a null source or a negative length gives
  // an empty buffer), goes back to the top, clears the selection and repaints at once.
  void SetData(const std::uint8_t* source, int length);
  // Copies min(maxLength, DataLength()) bytes; returns DataLength() whatever was copied.
  int CopyData(std::uint8_t* dest, int maxLength) const;

  // Ends may come in either order; -1 as start means no selection. Repaints at once.
  void SetSelection(int start, int end);
  // x = selection start, y = selection end.
  QPoint GetSelection() const;
  // Removes [start, end); ranges outside the data are refused.
  void DeleteBytes(int start, int end);
  // Inserts `count` zero bytes before `pos`; a position outside the data is refused.
  void InsertBytes(int pos, int count);
  // Maps a viewport point to a cell and moves the edit position there. Returns (character
  // column, row) in the view, (0, row) on an address, or (-1, -1) off the data.
  QPoint HitTest(int x, int y);
  // Moves the edit position by dx digits/characters and dy rows, scrolling it into view.
  void MoveEditPosition(int dx, int dy);
  // Scrolls so that `address` is visible, about a third of a page from the top.
  void ScrollToAddress(int address);
  // Sets both scroll bars from the data and the cached layout.
  void UpdateScrollBars();
  // One vertical scroll request; the scroll bar's actions arrive here.
  void OnVScroll(int request, int thumbPosition);

  // What the view holds and how it is laid out (the layout values are those of the last paint).
  const std::uint8_t* Data() const { return m_data.data(); }
  int DataLength() const { return static_cast<int>(m_data.size()); }
  int TopIndex() const { return m_topIndex; }
  int EditAddress() const { return m_editAddress; }
  int GetEditMode() const { return m_editMode; }
  int BytesPerRow() const { return m_bytesPerRow; }
  int RowsPerPage() const { return m_rowsPerPage; }
  int RowHeight() const { return m_rowHeight; }
  int CharWidth() const { return m_charWidth; }
  int HexX() const { return m_hexX; }
  int AsciiX() const { return m_asciiX; }
  bool MetricsStale() const { return m_metricsStale; }
  const QFont& ViewFont() const { return m_font; }
  // The characters of visible row `row` as painted, one per character cell, trailing blanks
  // dropped; empty past the data. Measures the layout first when it is stale.
  QString RowText(int row);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void RecomputeLayout();
  void RedrawNow();
  int AddressDigits() const;
  QString AddressText(int index) const;
  QString HexText(int index) const;
  QString AsciiText(int index) const;
  void OnScrollAction(int action);

  std::vector<std::uint8_t> m_data;
  int m_topIndex = 0;
  int m_editAddress = 0;
  int m_editMode = ModeNone;
  int m_selectionStart = -1;
  int m_selectionEnd = -1;
  int m_bytesPerRow = 8;
  int m_rowsPerPage = 1;
  bool m_showAddress = true;
  bool m_showAscii = true;
  bool m_showHex = true;
  bool m_wideAddress = true;
  bool m_holdEditAddress = false;
  QFont m_font;
  int m_rowHeight = 0;
  int m_charWidth = 0;
  bool m_metricsStale = true;
  int m_hexX = 0;
  int m_asciiX = 0;
  int m_addressX = 0;
  bool m_settingScrollBars = false;  // our own scroll bar updates are not user scrolls
};
