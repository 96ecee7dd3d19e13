// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/dialog.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <vector>

#include "app/animatectrl.h"
#include "app/resources.h"
#include "res/resource.h"

using tarvisp::res::ControlKind;
using tarvisp::res::ControlTemplate;
using tarvisp::res::DialogTemplate;

namespace {

// MulDiv: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c) {
  // The product is taken in 64 bits so it can't overflow. Adding half of c rounds: 7 * 6 / 4 is
  // (42 + 2) / 4 = 11, and -7 gives -11, since a negative product is negated first. c must be
  // positive.
  const long long p = static_cast<long long>(a) * b;
  const long long q = p >= 0 ? (p + c / 2) / c : -((-p + c / 2) / c);
  return static_cast<int>(q);
}

QString Utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A text as the dialog manager draws it: "&&" stands for one '&'.
QString WithoutDoubledAmpersands(QString text) {
  return text.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

const char* kControlKindProperty = "tarvispControlKind";
// Set on a control whose tooltip is its whole, elided caption.
const char* kElidedProperty = "tarvispElided";

// The kinds whose text is a caption to translate and measure. The text of an edit or combo box is
// content, so ApplyCaption is not run on it.
bool Captioned(ControlKind kind) {
  return kind == ControlKind::kPushButton || kind == ControlKind::kDefPushButton ||
         kind == ControlKind::kGroupBox || kind == ControlKind::kStatic ||
         kind == ControlKind::kCheckBox;
}

// A caption as it is drawn: labels show "&&" as '&'; buttons, check boxes and group boxes also
// take a single '&' as the mnemonic mark.
QString ShownText(const QString& text, ControlKind kind) {
  if (kind == ControlKind::kStatic || kind == ControlKind::kGroupBox)
    return WithoutDoubledAmpersands(text);
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Skips the mark and takes the character after it: "&Use && go" gives "Use & go". A lone '&'
    // at the end is kept.
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

// A group box as the dialog manager draws one: an etched frame whose top line runs through the
// middle of the title, the title a little in from the left edge.
class CGroupBox final : public QGroupBox {
 public:
  explicit CGroupBox(const QString& title) : QGroupBox(title) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QFontMetrics fm(font());
    const QString text = WithoutDoubledAmpersands(title());
    // Two pixels are held back on the right and bottom: drawRect paints one past the rectangle's
    // width, and the light copy moves one more. In a box 100 wide the right-hand lines fall on
    // columns 98 and 99.
    const QRect frame = rect().adjusted(0, fm.height() / 2, -2, -2);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawRect(frame.translated(1, 1));
    const int x = fm.averageCharWidth() + 2;
    const QRect label(x, 0, fm.horizontalAdvance(text) + 4, fm.height());
    painter.fillRect(label, palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(label, Qt::AlignCenter | Qt::TextSingleLine, text);
  }
};

}  // namespace

// Up to six significant digits, like printf's %g, and with a point in every locale: 0.1f gives
// "0.1", 1234567 gives "1.23457e+06". The buffer far exceeds the longest such text, so the error
// code isn't checked.
QString FormatDialogFloat(float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                    std::chars_format::general, 6);
  return QString::fromLatin1(buffer, result.ptr - buffer);
}

// Checks the whole grammar by hand first, then converts with from_chars, which ignores the locale.
// value is written on success alone, so a refused text leaves the caller's number as it was.
bool ParseDialogFloat(const QString& text, float& value) {
  // Characters past the 31st are dropped before the check and have no say in the result.
  const QString taken = text.left(31);
  std::string s;
  s.reserve(static_cast<std::size_t>(taken.size()));
  for (const QChar ch : taken) {
    if (ch.unicode() > 0x7E) return false;  // nothing outside ASCII belongs to a number
    s.push_back(static_cast<char>(ch.unicode()));
  }
  std::size_t i = 0;
  auto blank = [&](std::size_t at) { return at < s.size() && (s[at] == ' ' || s[at] == '\t'); };
  auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  while (blank(i)) ++i;
  const char first = i < s.size() ? s[i] : '\0';

  // [sign] (digits [. digits] | . digits) [e [sign] digits]
  const std::size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // from_chars accepts no leading '+', so conversion starts behind the sign, which is applied at
  // the end.
  const std::size_t mantissa = i;
  bool digits = false;
  while (digit(i)) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, digits = true;
  }
  // Refuses an empty text, a bare sign and a lone point.
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    // An exponent counts if it has a digit. In "5e" the 'e' is left over and the text is refused
    // below.
    if (digit(e)) {
      while (digit(e)) ++e;
      i = e;
    }
  }
  const std::size_t end = i;
  while (blank(i)) ++i;
  if (i != s.size()) return false;

  double d = 0;
  const auto parsed = std::from_chars(s.data() + mantissa, s.data() + end, d);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Too large is no number a float holds; too small reads as zero, as strtod gives it.
    const std::size_t e = s.find_first_of("eE", mantissa);
    // A negative exponent means the value was too small: "0.1e-400" becomes 0, while "1e400" is
    // refused. The bound against end also covers find_first_of finding nothing.
    if (!(e < end && s[e + 1] == '-')) return false;
    d = 0;
  } else if (parsed.ec != std::errc() || parsed.ptr != s.data() + end) {
    return false;
  }
  if (s[start] == '-') d = -d;
  // A zero must start with the character '0': "0.0" passes, while ".0", "-0" and "1e-400" do not.
  if (d == 0.0 && first != '0') return false;
  // The range is checked as double, because converting a double beyond the float range is
  // undefined. "1e39" stops here.
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) return false;
  value = static_cast<float>(d);
  return true;
}

// Marks the exchange as failed, which UpdateData returns as false. A null control sets the mark
// alone; an edit gets its text selected so that typing replaces it.
void CDataExchange::Fail(QWidget* control) {
  m_failed = true;
  if (control == nullptr) return;
  control->setFocus(Qt::OtherFocusReason);
  if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->selectAll();
}

// Settles the font and its units but builds no controls. Those wait for Create, because a derived
// class's ControlFor and OnInitDialog can't be reached from a base constructor.
CDialog::CDialog(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent), m_template(dialogTemplate) {
  InitTarvispResources();
  m_font = DialogFontFor(m_template);
  m_baseUnits = BaseUnitsOf(m_font);
}

CDialog::~CDialog() = default;

QFont CDialog::DialogFontFor(const DialogTemplate& dialogTemplate) {
  // "MS Sans Serif" is a Windows bitmap font; Liberation Sans has Arial's metrics and comes
  // closest to it among Debian's fonts (6 x 13 base units at 8 points, as the original).
  QString family = Utf8(dialogTemplate.face);
  if (!QFontDatabase::hasFamily(family)) {
    family = QFontDatabase::hasFamily(QStringLiteral("Liberation Sans"))
                 ? QStringLiteral("Liberation Sans")
                 : QStringLiteral("DejaVu Sans");
  }
  QFont font(family);
  font.setPointSize(dialogTemplate.pointSize);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

QSize CDialog::BaseUnitsOf(const QFont& font) {
  // As GetDialogBaseUnits measures: the 52 letters' extent averaged and rounded, and the cell
  // height (ascent and descent each rounded up, as the font's own pixel rows).
  const QFontMetrics fm(font);
  const int width =
      fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  const QFontMetricsF fmf(font);
  // The 0.01 keeps rounding noise from costing a row: 11.001 still counts as 11.
  const int height =
      static_cast<int>(std::ceil(fmf.ascent() - 0.01) + std::ceil(fmf.descent() - 0.01));
  // Dividing by 26, adding one and halving gives the rounded mean of 52 letters: an extent of 300
  // gives 11, then 12 / 2 = 6.
  return QSize((width / 26 + 1) / 2, height);
}

QRect CDialog::MapDialogRect(const QRect& units) const {
  return MapDialogRect(units, m_baseUnits);
}

QRect CDialog::MapDialogRect(const QRect& units, QSize baseUnits) {
  const int bx = baseUnits.width();
  const int by = baseUnits.height();
  // Maps the edges and subtracts, rather than mapping the size, so controls that touch in units
  // touch in pixels. With bx 6, x = 5 and cx = 5 give edges 8 and 15, a width of 7; 5 units alone
  // would round to 8.
  const int left = MulDiv(units.x(), bx, 4);
  const int top = MulDiv(units.y(), by, 8);
  const int right = MulDiv(units.x() + units.width(), bx, 4);
  const int bottom = MulDiv(units.y() + units.height(), by, 8);
  return QRect(left, top, right - left, bottom - top);
}

// A derived class returns its own widget here to replace the stock one; null lets BuildControl
// make it. Either way BuildControl sets the parent, name, focus policy and geometry.
QWidget* CDialog::ControlFor(const ControlTemplate&) {
  return nullptr;
}

QString CDialog::Translated(std::string_view text) const {
  if (m_template.context == nullptr || text.empty()) return Utf8(text);
  const QByteArray source(text.data(), static_cast<qsizetype>(text.size()));
  return QCoreApplication::translate(m_template.context, source.constData());
}

// Pixels by which the caption exceeds its room; zero or less means it fits. It works from its
// arguments alone, so a caption can be measured without a built dialog.
int CDialog::CaptionOverflow(const ControlTemplate& c, const QFont& font, const QString& text,
                             const QStyle* style, qreal styleScale) {
  if (!Captioned(c.kind)) return 0;
  const QRect rect = MapDialogRect(QRect(c.x, c.y, c.cx, c.cy), BaseUnitsOf(font));
  const QFontMetrics fm(font);
  auto metric = [&](QStyle::PixelMetric m) {
    return static_cast<int>(std::lround(style->pixelMetric(m) * styleScale));
  };
  int room = rect.width();
  switch (c.kind) {
    case ControlKind::kPushButton:
    case ControlKind::kDefPushButton:  // inside the bevel, a pixel clear of it
      room -= 2 * (metric(QStyle::PM_DefaultFrameWidth) + 1);
      break;
    case ControlKind::kCheckBox:
      room -= metric(QStyle::PM_IndicatorWidth) + metric(QStyle::PM_CheckBoxLabelSpacing);
      break;
    case ControlKind::kGroupBox:  // the title starts this far in (CGroupBox) and ends as far in
      room -= 2 * (fm.averageCharWidth() + 2) + 4;
      break;
    default:
      break;
  }
  return fm.horizontalAdvance(ShownText(text, c.kind)) - room;
}

void CDialog::ApplyCaption(QWidget* w, const ControlTemplate& c) {
  const QString whole = Translated(c.text);
  QString text = whole;
  const bool elide = whole != Utf8(c.text) && CaptionOverflow(c, font(), whole, style(), 1.0) >
                                                  0;  // the source is as described
  if (elide) {
    // Last resort, when no shorter wording fits: the end gives way, the tooltip has it all.
    const QString shown = ShownText(whole, c.kind);
    const int over = CaptionOverflow(c, font(), shown, style(), 1.0);
    const QFontMetrics fm(font());
    // The width of the text less its overflow is the room: 120 pixels with 15 over are cut to 105.
    text = fm.elidedText(shown, Qt::ElideRight, fm.horizontalAdvance(shown) - over);
    // The marks are gone from shown, so an '&' left in it is a real one and must be doubled, or
    // the button would read it as a mnemonic.
    if (c.kind == ControlKind::kPushButton || c.kind == ControlKind::kDefPushButton ||
        c.kind == ControlKind::kCheckBox)
      text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    w->setToolTip(shown);
    w->setProperty(kElidedProperty, true);
  } else if (w->property(kElidedProperty).toBool()) {
    // The property tells that the tooltip came from here; a tooltip set elsewhere stays.
    w->setToolTip(QString());
    w->setProperty(kElidedProperty, false);
  }
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(text);
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(text);
  } else if (auto* label = qobject_cast<QLabel*>(w)) {
    // An elided text has had its doubled marks resolved by ShownText, so they are not resolved a
    // second time.
    label->setText(c.kind == ControlKind::kStatic && !elide ? WithoutDoubledAmpersands(text)
                                                            : text);
  }
  if (c.kind == ControlKind::kStatic || c.kind == ControlKind::kCheckBox) {
    // As built: never narrower than the template, never cut short by the stand-in font.
    const QRect rect = MapDialogRect(QRect(c.x, c.y, c.cx, c.cy));
    // Measured after the new text is in. Starting from the template's width lets the control
    // shrink back after a longer language.
    w->resize(std::max(rect.width(), w->sizeHint().width()), w->height());
  }
}

void CDialog::RetranslateUi() {
  setWindowTitle(Translated(m_template.caption));
  for (const auto& [w, c] : m_captioned) ApplyCaption(w, *c);
}

void CDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange && m_created) RetranslateUi();
  QDialog::changeEvent(event);
}

// Makes one control, places it and records it. Captions go in as source text here; RetranslateUi
// puts the translated ones over them once all controls exist.
QWidget* CDialog::BuildControl(const ControlTemplate& c) {
  using namespace tarvisp::res;
  QWidget* w = ControlFor(c);
  const QRect rect = MapDialogRect(QRect(c.x, c.y, c.cx, c.cy));
  if (w == nullptr) {
    switch (c.kind) {
      case ControlKind::kPushButton:
      case ControlKind::kDefPushButton: {
        auto* button = new QPushButton(Utf8(c.text));
        // Enter is handled by the dialog (keyPressEvent): the focused button, else the
        // template's default button. Qt's auto-default would make some button the default.
        button->setAutoDefault(false);
        button->setDefault(c.kind == ControlKind::kDefPushButton);
        w = button;
        break;
      }
      case ControlKind::kGroupBox:
        w = new CGroupBox(Utf8(c.text));
        break;
      case ControlKind::kStatic: {
        auto* label = new QLabel(WithoutDoubledAmpersands(Utf8(c.text)));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w = label;
        break;
      }
      case ControlKind::kEdit: {
        auto* edit = new QLineEdit(Utf8(c.text));
        edit->setFrame((c.style & kBorder) != 0);
        edit->setReadOnly((c.style & kReadOnly) != 0);
        w = edit;
        break;
      }
      case ControlKind::kCheckBox:
        w = new QCheckBox(Utf8(c.text));
        break;
      case ControlKind::kComboBox:
        w = new QComboBox;
        break;
      case ControlKind::kProgress:
        w = new QProgressBar;
        break;
      case ControlKind::kPicture:
        w = new QLabel;
        break;
      case ControlKind::kAnimation:
        w = new CAnimateCtrl;
        break;
      case ControlKind::kHexView: {
        auto* edit = new QPlainTextEdit;
        edit->setReadOnly(true);
        w = edit;
        break;
      }
    }
  }
  w->setParent(this);
  w->setObjectName(c.id == IDC_STATIC ? QStringLiteral("static") : QString::number(c.id));
  w->setProperty(kControlKindProperty, static_cast<int>(c.kind));
  // An edit takes the focus when clicked, tab stop or not: the hex view then keeps Enter.
  const bool edit = c.kind == ControlKind::kEdit || c.kind == ControlKind::kHexView;
  w->setFocusPolicy((c.style & kTabStop) ? Qt::StrongFocus : edit ? Qt::ClickFocus : Qt::NoFocus);

  QRect geometry = rect;
  if (auto* combo = qobject_cast<QComboBox*>(w)) {
    // The template's height includes the dropped-down list; the closed box is one line high.
    if (combo->count() == 0) {
      for (const QString& item : Utf8(c.text).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        combo->addItem(item);
      if (c.style & kSorted) combo->model()->sort(0);
    }
    // Adding the first item selects it, so the selection is cleared again.
    combo->setCurrentIndex(-1);
    geometry.setHeight(std::min(rect.height(), combo->sizeHint().height()));
  } else if (c.kind == ControlKind::kPicture) {
    // A bitmap static takes the bitmap's size, plus its raised border.
    auto* label = static_cast<QLabel*>(w);
    // A widget supplied by ControlFor for a picture has to be a QLabel, because the cast is
    // unchecked.
    const QPixmap bitmap = LoadBitmapResource(c.image);
    label->setPixmap(bitmap);
    if (c.style & kModalFrame) {
      label->setFrameStyle(QFrame::Panel | QFrame::Raised);
      label->setLineWidth(2);
    }
    // Read after the frame style is set: a line of 2 makes a 32 x 32 bitmap a 36 x 36 control.
    const int frame = label->frameWidth();
    geometry.setSize(bitmap.size() + QSize(2 * frame, 2 * frame));
  } else if (c.kind == ControlKind::kGroupBox || c.kind == ControlKind::kStatic) {
    // Group boxes and labels let clicks through to the controls they frame.
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  if (c.kind == ControlKind::kStatic || c.kind == ControlKind::kCheckBox) {
    // The stand-in font draws some glyphs a little wider than the template's font: a text is
    // never cut short for that.
    geometry.setWidth(std::max(geometry.width(), w->sizeHint().width()));
  } else if (auto* hex = qobject_cast<QAbstractScrollArea*>(w)) {
    if (c.style & kVScroll) hex->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    if (c.style & kHScroll) hex->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  }
  if (c.kind == ControlKind::kProgress && (c.style & kBorder)) {
    // A self-painting control inside the thin black line of a bordered window.
    auto* border = new QFrame(this);
    border->setFrameStyle(QFrame::Box | QFrame::Plain);
    border->setLineWidth(1);
    border->setGeometry(geometry);
    border->show();
    w->setParent(border);
    geometry = QRect(QPoint(1, 1), geometry.size() - QSize(2, 2));
  }
  w->setGeometry(geometry);
  // Controls with IDC_STATIC share one id, so GetDlgItem can't find them.
  if (c.id != IDC_STATIC) m_items[c.id] = w;
  // Keeps pointers into m_template.controls, so that list must not change once controls are built.
  if (Captioned(c.kind) && !c.text.empty()) m_captioned.emplace_back(w, &c);
  return w;
}

bool CDialog::Create() {
  if (m_created) return true;
  // Set before the building starts, so a Create called again from OnInitDialog returns at once.
  m_created = true;
  // Must precede the controls: they inherit the font, and BuildControl sizes some of them by their
  // hints.
  setFont(m_font);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(MapDialogRect(QRect(0, 0, m_template.cx, m_template.cy)).size());

  std::vector<QWidget*> tabStops;
  std::vector<QWidget*> groups;
  for (const ControlTemplate& c : m_template.controls) {
    QWidget* w = BuildControl(c);
    if (c.style & tarvisp::res::kTabStop) tabStops.push_back(w);
    if (c.kind == ControlKind::kGroupBox) groups.push_back(w);
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      if (c.id == IDOK) connect(button, &QPushButton::clicked, this, &CDialog::accept);
      if (c.id == IDCANCEL) connect(button, &QPushButton::clicked, this, &CDialog::reject);
    }
    w->show();
  }
  RetranslateUi();
  // Group boxes go to the bottom, so they don't paint over the controls they frame.
  for (QWidget* g : groups) g->lower();
  for (std::size_t i = 1; i < tabStops.size(); ++i)
    QWidget::setTabOrder(tabStops[i - 1], tabStops[i]);

  // A false from OnInitDialog leaves the focus where that method put it. Standing first, the call
  // runs even when there are no tab stops.
  if (OnInitDialog() && !tabStops.empty()) tabStops.front()->setFocus(Qt::TabFocusReason);
  return true;
}

// A second call reuses the controls, and Create does not run OnInitDialog again.
int CDialog::DoModal() {
  Create();
  return exec();
}

void CDialog::EndDialog(int result) {
  done(result);
}

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CDialog::OnOK() {
  if (!UpdateData(true)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() {
  EndDialog(IDCANCEL);
}

// Qt's own ways out, such as the window's close button, come through here. OnCancel ends with
// done, not reject, which would lead back here without end.
void CDialog::reject() {
  OnCancel();
}
void CDialog::accept() {
  OnOK();
}

void CDialog::DoDataExchange(CDataExchange*) {}

// true moves the controls into the members, false the other way. m_lockout is a count, so it stays
// above zero through nested exchanges.
bool CDialog::UpdateData(bool saveAndValidate) {
  ++m_lockout;
  CDataExchange dx(this, saveAndValidate);
  DoDataExchange(&dx);
  --m_lockout;
  return !dx.Failed();
}

QWidget* CDialog::GetDlgItem(int id) const {
  const auto it = m_items.find(id);
  return it == m_items.end() ? nullptr : it->second;
}

QString CDialog::GetDlgItemText(int id) const {
  QWidget* w = GetDlgItem(id);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
  return {};
}

void CDialog::DDX_Check(CDataExchange* pDX, int id, int& value) {
  auto* box = qobject_cast<QCheckBox*>(GetDlgItem(id));
  if (box == nullptr) return;
  if (pDX->m_bSaveAndValidate) {
    value = box->checkState() == Qt::Checked            ? 1
            : box->checkState() == Qt::PartiallyChecked ? 2
                                                        : 0;
  } else {
    if (value < 0 || value > 2) value = 0;
    box->setCheckState(value == 1   ? Qt::Checked
                       : value == 2 ? Qt::PartiallyChecked
                                    : Qt::Unchecked);
  }
}

void CDialog::DDX_Text(CDataExchange* pDX, int id, QString& value) {
  auto* edit = qobject_cast<QLineEdit*>(GetDlgItem(id));
  if (edit == nullptr) return;
  if (pDX->m_bSaveAndValidate)
    value = edit->text();
  else
    edit->setText(value);
}

bool CDialog::DDX_Text(CDataExchange* pDX, int id, float& value) {
  auto* edit = qobject_cast<QLineEdit*>(GetDlgItem(id));
  if (edit == nullptr) return true;
  if (!pDX->m_bSaveAndValidate) {
    edit->setText(FormatDialogFloat(value));
    return true;
  }
  float read = value;
  if (!ParseDialogFloat(edit->text(), read)) {
    // The message comes before Fail, so the focus is set once the box has closed.
    MessageBox(tr("Please enter a number."), MessageIcon::kWarning);
    pDX->Fail(edit);
    return false;
  }
  value = read;
  return true;
}

// The caller does the comparison and passes it as accepted; min and max serve the message alone.
// Nothing is checked when filling the controls.
bool CDialog::DDV_MinMax(CDataExchange* pDX, int id, bool accepted, int min, int max) {
  if (!pDX->m_bSaveAndValidate || accepted) return true;
  MessageBox(tr("Please enter a number between %1 and %2.").arg(min).arg(max),
             MessageIcon::kWarning);
  pDX->Fail(GetDlgItem(id));
  return false;
}

// Checks in debug builds that the registered widget is the member itself; the casts keep builds
// where Q_ASSERT vanishes free of unused-parameter warnings.
void CDialog::DDX_Control(CDataExchange*, int id, QWidget& control) {
  Q_ASSERT(GetDlgItem(id) == &control);
  (void)id;
  (void)control;
}

int CDialog::MessageBox(const QString& text, MessageIcon icon) {
  const QMessageBox::Icon shown = icon == MessageIcon::kWarning ? QMessageBox::Warning
                                  : icon == MessageIcon::kStop  ? QMessageBox::Critical
                                                                : QMessageBox::NoIcon;
  QMessageBox box(shown, QCoreApplication::applicationName(), text, QMessageBox::Ok, this);
  return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
}

void CDialog::keyPressEvent(QKeyEvent* event) {
  // Enter on the number pad carries KeypadModifier and has to count as plain.
  const bool plain = event->modifiers() == Qt::NoModifier ||
                     (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    QWidget* focus = focusWidget();

    // Walks up from the focus, since it may lie in a child of the hex view.
    for (QWidget* w = focus; w != nullptr && w != this; w = w->parentWidget()) {
      // The hex view takes every key itself.
      if (w->property(kControlKindProperty).toInt() == static_cast<int>(ControlKind::kHexView))
        return;
    }
    if (auto* button = qobject_cast<QPushButton*>(focus)) {
      button->click();
      return;
    }
    for (QPushButton* button : findChildren<QPushButton*>()) {
      if (button->isDefault() && button->isVisible()) {
        // A disabled default button still uses up the key, so Enter can't slip past it to OnOK.
        if (button->isEnabled()) button->click();
        return;
      }
    }
    OnOK();
    return;
  }
  if (plain && event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}
