// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/animatectrl.h"

#include <QPainter>

// Plays a clip by holding one current frame number and moving it on timer ticks. Open loads the
// clip and sizes the widget to it, Play checks a range and starts the timer, and paintEvent draws
// the frame Show last recorded. Open must succeed before Play will accept a range.
CAnimateCtrl::CAnimateCtrl(QWidget* parent) : QWidget(parent) {
  m_timer.setTimerType(Qt::PreciseTimer);
  connect(&m_timer, &QTimer::timeout, this, &CAnimateCtrl::Advance);
}

CAnimateCtrl::~CAnimateCtrl() = default;

bool CAnimateCtrl::Open(int resourceId) {
  emit Called(QStringLiteral("Open(%1)").arg(resourceId));
  m_timer.stop();
  m_clip = LoadAnimationResource(resourceId);
  m_frame = 0;
  if (m_clip.empty()) {
    update();
    return false;
  }
  // Without centring, the control takes the size of the clip's frames.
  resize(m_clip.frames.front().size());
  Show(0);
  return true;
}

bool CAnimateCtrl::Play(int from, int to, int repeat) {
  emit Called(QStringLiteral("Play(%1,%2,%3)").arg(from).arg(to).arg(repeat));
  if (!IsOpen()) return false;
  if (to == -1) to = FrameCount() - 1;
  // The range is checked before any state changes, so a refused call leaves a running play as it
  // was.
  if (from < 0 || to < 0 || from >= FrameCount() || to >= FrameCount()) return false;
  m_from = from;
  m_to = to;
  m_repeat = repeat;
  m_timer.stop();
  Show(from);
  if (from != to) m_timer.start(m_clip.frameMs);
  return true;
}

bool CAnimateCtrl::Stop() {
  emit Called(QStringLiteral("Stop()"));
  m_timer.stop();
  return true;
}

bool CAnimateCtrl::Close() {
  emit Called(QStringLiteral("Close()"));
  m_timer.stop();
  m_clip = {};
  m_frame = 0;
  update();
  return true;
}

void CAnimateCtrl::Advance() {
  if (!IsOpen()) {
    m_timer.stop();
    return;
  }
  if (m_frame != m_to) {
    // Runs backwards when from is above to: Play(5,2,1) shows 5, 4, 3, 2.
    Show(m_frame + (m_from <= m_to ? 1 : -1));
    return;
  }
  // At the last frame: another pass unless the count has run out.
  if (m_repeat == -1 || --m_repeat != 0) {
    // With m_repeat 2 the first pass leaves 1 and starts over; the second leaves 0 and stops.
    Show(m_from);
  } else {
    m_timer.stop();
  }
}

void CAnimateCtrl::Show(int frame) {
  m_frame = frame;
  update();
  emit FrameShown(frame);
}

void CAnimateCtrl::paintEvent(QPaintEvent*) {
  if (!IsOpen()) return;
  QPainter painter(this);
  painter.drawPixmap(0, 0, m_clip.frames[static_cast<std::size_t>(m_frame)]);
}
