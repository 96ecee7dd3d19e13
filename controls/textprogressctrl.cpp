// SPDX-License-Identifier: GPL-3.0-or-later
#include "controls/textprogressctrl.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPalette>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// Truncation toward zero that saturates instead of overflowing: positions far outside the range
// give fractions whose products do not fit an int.
int TruncToInt(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<int>(std::trunc(std::clamp(value, -kLimit, kLimit)));
}

// Position arithmetic wraps like the platform's 32-bit messages, without signed overflow.
int WrappingAdd(int a, int b) {
  return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

}  // namespace

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent) : QWidget(parent) {
  // The paint covers the whole client area; nothing is erased first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
}

CTextProgressCtrl::~CTextProgressCtrl() = default;

void CTextProgressCtrl::SetRange(int lower, int upper) {
  SetRange32(lower, upper);
}

void CTextProgressCtrl::SetRange32(int lower, int upper) {
  // The filled width is recomputed at the next position change, not here.
  m_lower = lower;
  m_upper = upper;
}

int CTextProgressCtrl::GetRange(bool lower, PBRANGE* range) const {
  if (range != nullptr) {
    range->iLow = m_lower;
    range->iHigh = m_upper;
  }
  return lower ? m_lower : m_upper;
}

void CTextProgressCtrl::GetRange(int& lower, int& upper) const {
  lower = m_lower;
  upper = m_upper;
}

int CTextProgressCtrl::SetPos(int pos) {
  const int previous = m_pos;
  m_pos = pos;
  if (m_upper == m_lower) {
    m_barWidth = -1;
    return previous;
  }
  const int extent = FilledExtent(rect());
  if (extent != m_barWidth) {
    m_barWidth = extent;
    // Synchronous: the window's thread is busy with the operation that reports progress.
    repaint();
  }
  return previous;
}

int CTextProgressCtrl::OffsetPos(int delta) {
  return SetPos(WrappingAdd(m_pos, delta));
}

int CTextProgressCtrl::SetStep(int step) {
  const int previous = m_step;
  m_step = step;
  return previous;
}

int CTextProgressCtrl::StepIt() {
  return SetPos(WrappingAdd(m_pos, m_step));
}

QColor CTextProgressCtrl::SetBarColor(const QColor& color) {
  update();
  return std::exchange(m_barColor, color);
}

QColor CTextProgressCtrl::SetBackgroundColor(const QColor& color) {
  update();
  return std::exchange(m_backgroundColor, color);
}

QColor CTextProgressCtrl::SetLabelColor(const QColor& color) {
  update();
  return std::exchange(m_labelColor, color);
}

void CTextProgressCtrl::ShowLabel(bool show) {
  if (show != m_showLabel) update();
  m_showLabel = show;
}

void CTextProgressCtrl::setText(const QString& text) {
  // A null text counts as empty; the comparison is exact and case-sensitive.
  if (text == m_text) return;
  m_text = text.isNull() ? QString() : text;
  update();
}

int CTextProgressCtrl::GetText(char16_t* buffer, int bufferSize) const {
  if (buffer == nullptr || bufferSize <= 0) return 0;
  const int count = std::min(static_cast<int>(m_text.size()), bufferSize - 1);
  std::copy_n(m_text.utf16(), count, buffer);
  buffer[count] = u'\0';
  return count;
}

void CTextProgressCtrl::setOrientation(Qt::Orientation orientation) {
  if (orientation == m_orientation) return;
  m_orientation = orientation;
  m_barWidth = -1;
  updateGeometry();
  update();
}

double CTextProgressCtrl::Fraction() const {
  return (static_cast<double>(m_pos) - m_lower) / (static_cast<double>(m_upper) - m_lower);
}

int CTextProgressCtrl::FilledExtent(const QRect& client) const {
  // A vertical bar fills along its height, so that is the extent that decides a repaint.
  const int length = m_orientation == Qt::Vertical ? client.height() : client.width();
  return TruncToInt(length * Fraction());
}

QString CTextProgressCtrl::Label() const {
  if (!m_text.isEmpty()) return m_text;
  const int percent = m_upper == m_lower ? 0 : TruncToInt(Fraction() * 100.0);
  return QString::number(percent) + QLatin1Char('%');
}

QFont CTextProgressCtrl::LabelFont() const {
  // The label is set in the dialog's font.
  return parentWidget() != nullptr ? parentWidget()->font() : font();
}

QSize CTextProgressCtrl::sizeHint() const {
  const QFontMetrics metrics(LabelFont());
  const QSize size(metrics.averageCharWidth() * 34, metrics.height() + 8);
  return m_orientation == Qt::Vertical ? size.transposed() : size;
}

QSize CTextProgressCtrl::minimumSizeHint() const {
  const QFontMetrics metrics(LabelFont());
  const QSize size(metrics.horizontalAdvance(QStringLiteral("100%")), metrics.height());
  return m_orientation == Qt::Vertical ? size.transposed() : size;
}

void CTextProgressCtrl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_barWidth = -1;
}

void CTextProgressCtrl::paintEvent(QPaintEvent* event) {
  QPainter paintDC(this);
  if (m_lower >= m_upper) return;

  const QPalette& colors = palette();
  const QColor bar = m_barColor.isValid() ? m_barColor : colors.color(QPalette::Highlight);
  const QColor background =
      m_backgroundColor.isValid() ? m_backgroundColor : colors.color(QPalette::Base);
  const QRect client = rect();

  CBufferedDC dc(&paintDC, event->rect());
  QPainter& painter = dc.painter();
  painter.setFont(LabelFont());

  // Fractions outside 0..1 make one part cover the whole bar and the other vanish.
  QRect filled;
  QRect empty;
  if (m_orientation == Qt::Vertical) {
    const int fill = std::clamp(FilledExtent(client), 0, client.height());
    filled = QRect(client.left(), client.top() + client.height() - fill, client.width(), fill);
    empty = QRect(client.left(), client.top(), client.width(), client.height() - fill);
  } else {
    const int fill = std::clamp(FilledExtent(client), 0, client.width());
    filled = QRect(client.left(), client.top(), fill, client.height());
    empty = QRect(client.left() + fill, client.top(), client.width() - fill, client.height());
  }
  painter.fillRect(filled, bar);
  painter.fillRect(empty, background);

  if (!m_showLabel || m_orientation == Qt::Vertical) return;

  // Each piece of the label contrasts with the part behind it.
  const QString label = Label();
  constexpr int kFlags = Qt::AlignCenter | Qt::TextSingleLine;
  if (!filled.isEmpty()) {
    painter.setClipRect(filled);
    painter.setPen(m_labelColor.isValid() ? m_labelColor : background);
    painter.drawText(client, kFlags, label);
  }
  if (!empty.isEmpty()) {
    painter.setClipRect(empty);
    painter.setPen(m_labelColor.isValid() ? m_labelColor : bar);
    painter.drawText(client, kFlags, label);
  }
}
