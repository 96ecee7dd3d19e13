// SPDX-License-Identifier: GPL-3.0-or-later
#include "controls/buffereddc.h"

CBufferedDC::CBufferedDC(QPainter* target, const QRect& clip)
    : m_target(target), m_rect(clip), m_offscreen(true) {
  Q_ASSERT(target != nullptr);
  QPaintDevice* device = target != nullptr ? target->device() : nullptr;
  if (device != nullptr &&
      (device->devType() == QInternal::Printer || device->devType() == QInternal::Picture)) {
    m_offscreen = false;
    return;
  }
  // An empty exposed area still gets a (1x1) surface, so drawing code never meets a null painter.
  const qreal ratio = device != nullptr ? device->devicePixelRatio() : 1.0;
  const QSize size = m_rect.isEmpty() ? QSize(1, 1) : m_rect.size();
  m_bitmap = QPixmap((QSizeF(size) * ratio).toSize());
  m_bitmap.setDevicePixelRatio(ratio);
  m_painter.emplace(&m_bitmap);
  // Same logical coordinates as on the target.
  m_painter->translate(-m_rect.topLeft());
}

CBufferedDC::~CBufferedDC() {
  if (!m_offscreen) return;
  m_painter->end();
  if (m_target != nullptr && !m_rect.isEmpty()) m_target->drawPixmap(m_rect.topLeft(), m_bitmap);
}
