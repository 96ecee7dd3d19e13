// SPDX-License-Identifier: GPL-3.0-or-later
// CDialog: a Qt dialog laid out from a dialog template, with the dialog data exchange of the
// window's classes.
//
//   class CMyDlg : public CDialog {
//     void DoDataExchange(CDataExchange* pDX) override {
//       DDX_Check(pDX, IDC_BOX, m_box);
//       if (!DDX_Text(pDX, IDC_VALUE, m_value)) return;  // a field that failed ends the exchange
//     }
//   };
//   CMyDlg dlg;  dlg.DoModal();   // builds the controls, OnInitDialog, runs modally
//
// Positions and sizes in dialog units become pixels as Windows computes them: a horizontal unit
// is a quarter of the font's average character width, a vertical unit an eighth of its height.
// Template order is the tab order. Escape and the window's close box reach OnCancel; Enter
// clicks the push button that has the focus, the default push button otherwise, and with neither
// reaches OnOK (exchange, then end with IDOK).
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <map>
#include <utility>
#include <vector>

#include "res/templates.h"

class CDialog;
class QStyle;

// What one exchange is doing: members from controls (save) or controls from members.
class CDataExchange {
 public:
  CDataExchange(CDialog* dialog, bool saveAndValidate)
      : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}

  // Ends the exchange at this control: focus on it, its text selected.
  void Fail(QWidget* control);
  bool Failed() const { return m_failed; }

  CDialog* m_pDlgWnd;
  bool m_bSaveAndValidate;

 private:
  bool m_failed = false;
};

// The framework's float field: shown with "%.*g" at 6 significant digits, in the C locale.
QString FormatDialogFloat(float value);
// Reads a float field: at most 31 characters, blanks and tabs dropped at both ends, then one
// decimal number (optional sign, digits with an optional point, optional exponent) and nothing
// else. Zero is accepted only when the text starts with the digit 0. A value beyond the range of
// a float is refused as well.
bool ParseDialogFloat(const QString& text, float& value);

class CDialog : public QDialog {
  Q_OBJECT

 public:
  enum class MessageIcon { kNone, kWarning, kStop };

  explicit CDialog(const tarvisp::res::DialogTemplate& dialogTemplate, QWidget* parent = nullptr);
  ~CDialog() override;

  // Builds the window and its controls from the template, then runs OnInitDialog. Runs once.
  bool Create();
  // Create, then the modal loop; returns the dialog's result (IDOK, IDCANCEL, ...).
  int DoModal();
  void EndDialog(int result);

  // Exchange in DoDataExchange order; false when a field failed (it then has the focus).
  bool UpdateData(bool saveAndValidate = true);
  // True while an exchange runs: control notifications are not passed on meanwhile.
  bool InExchange() const { return m_lockout > 0; }

  QWidget* GetDlgItem(int id) const;
  QString GetDlgItemText(int id) const;
  const tarvisp::res::DialogTemplate& Template() const { return m_template; }
  // The controls that show a caption of the template (buttons, check boxes, labels, group
  // boxes), each with its template entry, in template order.
  const std::vector<std::pair<QWidget*, const tarvisp::res::ControlTemplate*>>& CaptionedControls()
      const {
    return m_captioned;
  }

  // The font every control of the dialog uses, and its base units (average character width and
  // character height, in pixels).
  QFont DialogFont() const { return m_font; }
  QSize BaseUnits() const { return m_baseUnits; }
  // Dialog units to pixels, rounded as MulDiv does.
  QRect MapDialogRect(const QRect& units) const;

  // The font that stands in for the template's face on this system.
  static QFont DialogFontFor(const tarvisp::res::DialogTemplate& dialogTemplate);
  static QSize BaseUnitsOf(const QFont& font);
  static QRect MapDialogRect(const QRect& units, QSize baseUnits);

  // A template text (caption or control text) in the window's language.
  QString Translated(std::string_view text) const;
  // The pixels `text` needs beyond the room the template gives it in `control`, drawn in `font`
  // by `style` (its metrics times `styleScale`, for a screen of another DPI); 0 or less when it
  // fits. Only captions that the window may shorten are measured
  // (push buttons, check boxes, labels, group boxes); other controls give 0.
  static int CaptionOverflow(const tarvisp::res::ControlTemplate& control, const QFont& font,
                             const QString& text, const QStyle* style, qreal styleScale = 1.0);

 protected:
  virtual void DoDataExchange(CDataExchange* pDX);
  // Runs the first exchange (members into controls). Returns true to let the first control with
  // a tab stop take the focus.
  virtual bool OnInitDialog();
  // After the language changed (and once at Create): the template's texts again, translated. A
  // translated caption too wide for its control is elided and carries its whole text as tooltip.
  virtual void RetranslateUi();
  virtual void OnOK();
  virtual void OnCancel();
  // The window's own control object for template control `id` (a hex view, a combo box bound to
  // a member, ...), placed where the template puts it; nullptr builds a standard control.
  virtual QWidget* ControlFor(const tarvisp::res::ControlTemplate& control);

  // Exchange helpers, as the framework names them.
  void DDX_Check(CDataExchange* pDX, int id, int& value);
  void DDX_Text(CDataExchange* pDX, int id, QString& value);
  bool DDX_Text(CDataExchange* pDX, int id, float& value);
  // When saving: false, after the framework's range message, when the value was not `accepted`.
  bool DDV_MinMax(CDataExchange* pDX, int id, bool accepted, int min, int max);
  // Control binding: the member is the control already; this checks that it sits at `id`.
  void DDX_Control(CDataExchange* pDX, int id, QWidget& control);

  // A message box owned by this window, captioned with the application's name, with OK.
  virtual int MessageBox(const QString& text, MessageIcon icon = MessageIcon::kNone);

  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void reject() override;
  void accept() override;

 private:
  QWidget* BuildControl(const tarvisp::res::ControlTemplate& control);
  void ApplyCaption(QWidget* w, const tarvisp::res::ControlTemplate& control);

  const tarvisp::res::DialogTemplate& m_template;
  QFont m_font;
  QSize m_baseUnits;
  std::map<int, QWidget*> m_items;
  std::vector<std::pair<QWidget*, const tarvisp::res::ControlTemplate*>> m_captioned;
  bool m_created = false;
  int m_lockout = 0;
};
