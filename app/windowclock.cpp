// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/windowclock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <thread>

tarvisp::Micros WindowClock::Now() const {
  // Real time; only the waiting differs.
  return tarvisp::RealClock::Instance().Now();
}

// The deadline is fixed first, so time spent in event handlers counts towards the pause; a slow
// handler can overrun it. Even a pause of zero processes events once.
void WindowClock::PauseMicros(tarvisp::Micros us) {
  const tarvisp::Micros deadline = Now() + us;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const tarvisp::Micros left = deadline - Now();
    if (left <= 0) return;
    // With 5000 us left the timer runs 4 ms; the last stretch goes in naps of at most 500 us, with
    // events processed between them. Below 2000 the timer's length would round down to 0 ms.
    if (left >= 2000) {
      // Sleep in the event loop until a millisecond short of the deadline; any event wakes it.
      QEventLoop loop;
      QTimer::singleShot(std::chrono::milliseconds(left / 1000 - 1), Qt::PreciseTimer, &loop,
                         &QEventLoop::quit);
      loop.exec(QEventLoop::AllEvents);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<tarvisp::Micros>(left, 500)));
    }
  }
}

// A filter on the application sees events for all its objects, so Aimed has to pick out the
// window's.
InputBlocker::InputBlocker(QWidget* window) : m_window(window) {
  QCoreApplication::instance()->installEventFilter(this);
}

InputBlocker::~InputBlocker() {
  if (QCoreApplication::instance() != nullptr)
    QCoreApplication::instance()->removeEventFilter(this);
}

void InputBlocker::Drain() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A dialog is its own window(), so its input passes. The QWindow check catches input before Qt
// hands it to a widget.
bool InputBlocker::Aimed(QObject* watched) const {
  if (m_window == nullptr) return false;
  if (auto* widget = qobject_cast<QWidget*>(watched)) return widget->window() == m_window;
  if (auto* window = qobject_cast<QWindow*>(watched)) return window == m_window->windowHandle();
  return false;
}

bool InputBlocker::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:  // text an input method commits, typed all the same
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
      if (Aimed(watched)) {
        // Counts events, not gestures: a click's press and release add two.
        ++m_dropped;
        return true;
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}
