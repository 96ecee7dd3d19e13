// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/cabledlg.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/profile.h"
#include "ops/session.h"

namespace {

using tarvisp::ops::CableSetup;

// Edits a cable setup and keeps it in the profile. ReadCable turns the stored numbers into a
// CableSetup, the dialog spreads that over its fields through Show, Setup gathers the fields
// again, and WriteCable stores the result. A pasted options line goes through the same Show, so
// both sources fill the fields alike. An absent stepMs stands for the automatic choice in the
// dialog and is stored as 0.
const QString kSection = QStringLiteral("Cable");
const QString kSwapKey = QStringLiteral("SwapLines");
const QString kInvertDtrKey = QStringLiteral("InvertDtr");
const QString kInvertRtsKey = QStringLiteral("InvertRts");
const QString kStepKey = QStringLiteral("ResetMs");  // 0: the connect finds its own

}  // namespace

// The controls are members, not heap objects: the layouts give them parents, and they are
// destroyed before the QDialog base, which then finds none of them left to delete.
CCableDlg::CCableDlg(const CableSetup& setup, QWidget* parent)
    : QDialog(parent),
      m_swap(tr("&Swap DTR and RTS (RESET on RTS, boot select on DTR)")),
      m_invertDtr(tr("Invert &DTR")),
      m_invertRts(tr("Invert &RTS")),
      m_automatic(tr("&Automatic (short steps, then %1 ms)").arg(tarvisp::ops::kDescribedStepMs)),
      m_fixed(tr("&Each step lasts")),
      m_use(tr("&Use")),
      m_buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel) {
  setWindowTitle(tr("Cable"));
  auto* wiring = new QGroupBox(tr("Wiring"));
  auto* wiringLayout = new QVBoxLayout(wiring);
  wiringLayout->addWidget(&m_swap);
  wiringLayout->addWidget(&m_invertDtr);
  wiringLayout->addWidget(&m_invertRts);

  auto* steps = new QGroupBox(tr("Reset steps (fast transfers and Run)"));
  auto* stepsLayout = new QVBoxLayout(steps);
  stepsLayout->addWidget(&m_automatic);
  auto* fixedRow = new QHBoxLayout;
  // Both radio buttons end up with the group box as parent, which is what makes them exclude each
  // other.
  fixedRow->addWidget(&m_fixed);
  // The range has to be set before the value, since a spin box clamps to its current range.
  m_stepMs.setRange(static_cast<int>(tarvisp::ops::kMinStepMs),
                    static_cast<int>(tarvisp::ops::kMaxStepMs));
  m_stepMs.setSuffix(tr(" ms"));
  m_stepMs.setValue(static_cast<int>(tarvisp::ops::kDescribedStepMs));
  fixedRow->addWidget(&m_stepMs);
  fixedRow->addStretch();
  stepsLayout->addLayout(fixedRow);
  connect(&m_fixed, &QRadioButton::toggled, &m_stepMs, &QSpinBox::setEnabled);

  auto* probe = new QGroupBox(tr("Use what probe found"));
  auto* probeLayout = new QVBoxLayout(probe);
  auto* probeRow = new QHBoxLayout;
  m_probeLine.setPlaceholderText(QStringLiteral("--swap-lines --reset-ms 800"));
  probeRow->addWidget(&m_probeLine, 1);
  probeRow->addWidget(&m_use);
  probeLayout->addLayout(probeRow);
  m_probeNote.setWordWrap(true);
  probeLayout->addWidget(&m_probeNote);
  connect(&m_use, &QPushButton::clicked, this, [this] { UseProbeLine(m_probeLine.text()); });
  // Enter in the line takes it rather than closing the dialog.
  connect(&m_probeLine, &QLineEdit::returnPressed, this,
          [this] { UseProbeLine(m_probeLine.text()); });
  m_use.setAutoDefault(false);

  connect(&m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(&m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(wiring);
  layout->addWidget(steps);
  layout->addWidget(probe);
  layout->addWidget(&m_buttons);
  Show(setup);
}

void CCableDlg::Show(const CableSetup& setup) {
  m_swap.setChecked(setup.wiring.swap);
  m_invertDtr.setChecked(setup.wiring.invertDtr);
  m_invertRts.setChecked(setup.wiring.invertRts);
  (setup.stepMs ? m_fixed : m_automatic).setChecked(true);
  // In automatic mode the box keeps its earlier number, ready if the user switches over.
  if (setup.stepMs) m_stepMs.setValue(static_cast<int>(*setup.stepMs));
  // Set directly as well, because toggled fires on a change alone: an automatic setup leaves
  // m_fixed unchecked from the start, and the box would stay enabled.
  m_stepMs.setEnabled(setup.stepMs.has_value());
}

CableSetup CCableDlg::Setup() const {
  CableSetup setup;
  setup.wiring = {.swap = m_swap.isChecked(),
                  .invertDtr = m_invertDtr.isChecked(),
                  .invertRts = m_invertRts.isChecked()};
  // Without the fixed choice stepMs stays empty, whatever number the disabled box holds.
  if (m_fixed.isChecked()) setup.stepMs = static_cast<std::uint32_t>(m_stepMs.value());
  return setup;
}

bool CCableDlg::UseProbeLine(const QString& line) {
  using Problem = tarvisp::ops::CableOptionsRead::Problem;
  const tarvisp::ops::CableOptionsRead read = tarvisp::ops::ReadCableOptions(line.toStdString());
  const QString word = QString::fromStdString(read.word);
  switch (read.problem) {
    case Problem::kNone:
      // The setup is dereferenced in this case alone; the others work from the problem and the
      // word.
      Show(*read.setup);
      m_probeNote.setText(tr("Taken: %1")
                              .arg(read.setup->wiring.Usual() && !read.setup->stepMs
                                       ? tr("the usual cable")
                                       : QString::fromStdString(
                                             tarvisp::ops::CableOptionsLine(*read.setup))));
      return true;
    case Problem::kEmpty:
      m_probeNote.setText(tr("Paste the options probe printed after \"reaches the board:\"."));
      return false;
    case Problem::kUnknownWord:
      m_probeNote.setText(tr("\"%1\" is not one of probe's cable options (--swap-lines, "
                             "--invert-dtr, --invert-rts, --reset-ms MS).")
                              .arg(word));
      return false;
    case Problem::kBadStepMs:
      // The pasted word goes in last, so a "%1" inside it can't be taken for a place marker by a
      // later arg.
      m_probeNote.setText(
          tr("--reset-ms needs a number of milliseconds from %1 to %2, not \"%3\".")
              .arg(tarvisp::ops::kMinStepMs)
              .arg(tarvisp::ops::kMaxStepMs)
              .arg(word));
      return false;
  }
  return false;
}

CableSetup ReadCable(const CProfile& profile) {
  CableSetup setup;
  // Exactly 1 counts as set; a missing key gives the default 0, and a stored 2 reads as not set
  // too.
  setup.wiring = {.swap = profile.GetProfileInt(kSection, kSwapKey, 0) == 1,
                  .invertDtr = profile.GetProfileInt(kSection, kInvertDtrKey, 0) == 1,
                  .invertRts = profile.GetProfileInt(kSection, kInvertRtsKey, 0) == 1};
  const int ms = profile.GetProfileInt(kSection, kStepKey, 0);
  // Compared as int, so a negative number from the file falls below the minimum instead of
  // wrapping to a large unsigned one.
  if (ms >= static_cast<int>(tarvisp::ops::kMinStepMs) &&
      ms <= static_cast<int>(tarvisp::ops::kMaxStepMs)) {
    setup.stepMs = static_cast<std::uint32_t>(ms);
  }
  return setup;
}

bool WriteCable(CProfile& profile, const CableSetup& setup) {
  bool ok = profile.WriteProfileInt(kSection, kSwapKey, setup.wiring.swap ? 1 : 0);
  // The write stands left of && so that it still runs after an earlier one failed; the result
  // tells whether all four succeeded.
  ok = profile.WriteProfileInt(kSection, kInvertDtrKey, setup.wiring.invertDtr ? 1 : 0) && ok;
  ok = profile.WriteProfileInt(kSection, kInvertRtsKey, setup.wiring.invertRts ? 1 : 0) && ok;
  ok = profile.WriteProfileInt(kSection, kStepKey,
                               static_cast<int>(setup.stepMs.value_or(0))) && ok;
  return ok;
}
