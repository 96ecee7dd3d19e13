// SPDX-License-Identifier: GPL-3.0-or-later
// CTextProgressCtrl: a progress bar that paints itself, with a text label centred over it.
//
// The label is the control's text when that is not empty, otherwise the filled percentage
// ("42%"). The programmer window uses the bar twice over: SetRange/SetStep/StepIt/SetPos for
// progress, setText() for the status line ("Program Flash OK" shows inside the bar).
//
// Usage:
//   bar.SetRange32(0, lastAddress + 1);  // 32-bit bounds: 0..65536 draws correctly
//   bar.SetPos(0);
//   bar.SetStep(16);
//   bar.StepIt();                        // repaints at once when the filled width changes
//   bar.setText("Program Flash OK");     // repaints later, with the next event processing
//
// The position is stored as given, never clamped: outside the range the bar is full or empty
// and the label shows the computed percentage. An empty or inverted range draws nothing.
// Colours take SystemColor() (the default) to mean: bar = palette highlight, background =
// palette base, label = the colour of the other part under each piece of it.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <QWidget>

#include "controls/buffereddc.h"

class CTextProgressCtrl : public QWidget {
  Q_OBJECT

 public:
  // The range as GetRange reports it.
  struct PBRANGE {
    int iLow;
    int iHigh;
  };

  // The colour sentinel: a colour derived from the palette at paint time.
  static QColor SystemColor() { return QColor(); }

  explicit CTextProgressCtrl(QWidget* parent = nullptr);
  ~CTextProgressCtrl() override;

  // Bounds are 32-bit: SetRange and SetRange32 are the same call. Nothing is repainted.
  void SetRange(int lower, int upper);
  void SetRange32(int lower, int upper);
  // `lower` true asks for the lower bound, false for the upper; fills `range` when given.
  int GetRange(bool lower, PBRANGE* range = nullptr) const;
  void GetRange(int& lower, int& upper) const;

  // Stores `pos` and repaints at once when the filled extent in pixels changes. Returns the
  // previous position.
  int SetPos(int pos);
  int GetPos() const { return m_pos; }
  // SetPos(GetPos() + delta); returns the previous position.
  int OffsetPos(int delta);
  int DeltaPos(int delta) { return OffsetPos(delta); }
  // Returns the previous step.
  int SetStep(int step);
  int GetStep() const { return m_step; }
  // SetPos(GetPos() + step), with no wrap-around at the upper bound; returns the previous position.
  int StepIt();

  // Each invalidates the whole bar, changed or not, and returns the previous stored value (which
  // may be SystemColor()).
  QColor SetBarColor(const QColor& color);
  QColor SetBackgroundColor(const QColor& color);
  QColor SetLabelColor(const QColor& color);
  QColor GetBarColor() const { return m_barColor; }
  QColor GetBackgroundColor() const { return m_backgroundColor; }
  QColor GetLabelColor() const { return m_labelColor; }

  // Invalidates the bar when the setting changes.
  void ShowLabel(bool show);
  bool IsLabelShown() const { return m_showLabel; }

  // The status text. Setting a different text invalidates the bar (it repaints with the next
  // event processing or position change); the same text again does nothing. A null or empty text
  // brings the percentage back.
  void setText(const QString& text);
  QString text() const { return m_text; }
  // Copies at most bufferSize - 1 characters and a terminating zero; returns the count copied
  // (0 when there is no buffer).
  int GetText(char16_t* buffer, int bufferSize) const;

  // Vertical bars grow from the bottom and show no label.
  void setOrientation(Qt::Orientation orientation);
  Qt::Orientation orientation() const { return m_orientation; }

  // The label: the text, or the percentage when the text is empty.
  QString Label() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  double Fraction() const;
  int FilledExtent(const QRect& client) const;
  QFont LabelFont() const;

  QColor m_labelColor;
  int m_pos = 0;
  int m_step = 1;
  int m_upper = 100;
  int m_lower = 0;
  QString m_text;
  bool m_showLabel = true;
  int m_barWidth = -1;  // filled extent at the last position change; -1: not computed
  QColor m_barColor;
  QColor m_backgroundColor;
  Qt::Orientation m_orientation = Qt::Horizontal;
};
