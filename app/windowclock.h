// SPDX-License-Identifier: GPL-3.0-or-later
// The window's clock and its input blocker.
//
// Every wait of the driver goes through WindowClock::PauseMicros, which keeps the Qt event loop
// running for the whole pause: the progress bar's repaints and the lamp animation's timers go on
// while a handler waits on the chip. The user's input must not start a second operation
// meanwhile: InputBlocker drops (not defers) clicks and keys aimed at the window for as long as it
// lives. QEventLoop::ExcludeUserInputEvents would only defer them until the handler returns.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "device/clock.h"

class WindowClock final : public tarvisp::Clock {
 public:
  tarvisp::Micros Now() const override;
  void PauseMicros(tarvisp::Micros us) override;
};

class InputBlocker final : public QObject {
 public:
  // Drops user input aimed at `window` (and anything inside it) from now on until destroyed.
  explicit InputBlocker(QWidget* window);
  ~InputBlocker() override;
  InputBlocker(const InputBlocker&) = delete;
  InputBlocker& operator=(const InputBlocker&) = delete;

  int Dropped() const { return m_dropped; }
  // Processes what is queued now, dropping the input among it.
  void Drain();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool Aimed(QObject* watched) const;

  QPointer<QWidget> m_window;
  int m_dropped = 0;
};
