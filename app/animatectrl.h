// SPDX-License-Identifier: GPL-3.0-or-later
// CAnimateCtrl: the common animation control, on a timer of the window's event loop.
//
//   lamp.Open(IDR_LAMP);      // loads the clip; the control takes the clip's frame size
//   lamp.Play(0, -1, -1);     // first frame, last frame (-1: the clip's last), repeats (-1: ever)
//   lamp.Stop();              // halts on the frame shown
//   lamp.Close();             // unloads; the control shows nothing
//
// The frames advance on a QTimer, so they move whenever the event loop runs: the window's clock
// runs it while a handler waits on the chip. The background is transparent.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

#include "app/resources.h"

class CAnimateCtrl : public QWidget {
  Q_OBJECT

 public:
  explicit CAnimateCtrl(QWidget* parent = nullptr);
  ~CAnimateCtrl() override;

  bool Open(int resourceId);
  // A play of one frame (first == last) only shows that frame. Repeats count whole passes; a
  // count that runs out leaves the last frame shown.
  bool Play(int from, int to, int repeat);
  bool Stop();
  bool Close();

  bool IsOpen() const { return !m_clip.empty(); }
  bool IsPlaying() const { return m_timer.isActive(); }
  // The frame on show; -1 with no clip loaded.
  int CurrentFrame() const { return IsOpen() ? m_frame : -1; }
  int FrameCount() const { return static_cast<int>(m_clip.frames.size()); }

 signals:
  // Every call, as "Open(134)", "Play(0,-1,-1)", "Stop()", "Close()".
  void Called(const QString& call);
  void FrameShown(int frame);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Advance();
  void Show(int frame);

  AnimationClip m_clip;
  QTimer m_timer;
  int m_from = 0;
  int m_to = 0;
  int m_repeat = 0;
  int m_frame = 0;
};
