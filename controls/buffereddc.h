// SPDX-License-Identifier: GPL-3.0-or-later
// CBufferedDC: off-screen drawing for the controls' paint handlers.
#pragma once

#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <optional>

// Off-screen drawing for a paint handler: draw through painter() / operator->, and the image of
// `clip` (the exposed rect, in the target's coordinates) is copied to the target in one block
// when this object goes out of scope. A target that prints (a printer, a PDF, a picture) is
// drawn on directly.
class CBufferedDC {
 public:
  CBufferedDC(QPainter* target, const QRect& clip);
  ~CBufferedDC();
  CBufferedDC(const CBufferedDC&) = delete;
  CBufferedDC& operator=(const CBufferedDC&) = delete;

  QPainter& painter() { return m_offscreen ? *m_painter : *m_target; }
  QPainter* operator->() { return &painter(); }
  bool IsOffscreen() const { return m_offscreen; }
  const QRect& Rect() const { return m_rect; }

 private:
  QPixmap m_bitmap;
  std::optional<QPainter> m_painter;  // draws into m_bitmap
  QPainter* m_target;
  QRect m_rect;
  bool m_offscreen;
};
