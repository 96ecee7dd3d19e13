// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/tarvispdlg.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "app/aboutdlg.h"
#include "app/cabledlg.h"
#include "app/language.h"
#include "app/resources.h"
#include "app/texts.h"
#include "app/windowclock.h"
#include "firmware/hex_file.h"
#include "res/resource.h"
#include "sim/ports.h"

namespace {

const QString kSection = QStringLiteral("Tarvisp");
const QString kComPort = QStringLiteral("comport");
const QString kXtal = QStringLiteral("xtal");
const QString kFilename = QStringLiteral("Filename");

const QString kFast = QStringLiteral("fast");

constexpr unsigned kBaud = 19200;

// The window's commands: each button, its handler, and whether it takes the port back from the
// terminal before it starts. Ticking a block or loading a file leaves the terminal listening.
enum class Port { kTakes, kLeaves };
struct Command {
  int id;
  void (CTarvispDlg::*handler)();
  Port port;
};
constexpr Command kCommands[] = {
    {IDC_ERASE, &CTarvispDlg::OnErase, Port::kTakes},
    {IDC_BLANK, &CTarvispDlg::OnBlank, Port::kTakes},
    {IDC_PROGRAM, &CTarvispDlg::OnProgram, Port::kTakes},
    {IDC_VERIFY, &CTarvispDlg::OnVerify, Port::kTakes},
    {IDC_READ_FLASH, &CTarvispDlg::OnReadFlash, Port::kTakes},
    {IDC_READ_VECTOR, &CTarvispDlg::OnReadVector, Port::kTakes},
    {IDC_OPEN_HEX, &CTarvispDlg::OnOpenHexFile, Port::kLeaves},
    {IDC_WRITE_SECURITY, &CTarvispDlg::OnWriteSecurity, Port::kTakes},
    {IDC_FULL_ERASE, &CTarvispDlg::OnFullChipErase, Port::kTakes},
    {IDC_READ_SECURITY, &CTarvispDlg::OnReadSecurity, Port::kTakes},
    {IDC_STATUS_BYTE_00, &CTarvispDlg::OnStatusByte00, Port::kTakes},
    {IDC_RUN, &CTarvispDlg::OnRun, Port::kTakes},
    {IDC_AUTO, &CTarvispDlg::OnAuto, Port::kTakes},
    {IDC_BLOCK0, &CTarvispDlg::OnBlock0, Port::kLeaves},
    {IDC_BLOCK1, &CTarvispDlg::OnBlock1, Port::kLeaves},
    {IDC_BLOCK2, &CTarvispDlg::OnBlock2, Port::kLeaves},
    {IDC_BLOCK3, &CTarvispDlg::OnBlock3, Port::kLeaves},
    {IDC_BLOCK4, &CTarvispDlg::OnBlock4, Port::kLeaves},
};

// What a user sees behind a COM item.
QString DeviceDescription(const std::string& device) {
  const QString name = QString::fromStdString(device);
  if (tarvisp::sim::IsSimulatedPort(device))
    return QCoreApplication::translate("CTarvispDlg", "%1 (the built-in simulated chip)").arg(name);
  return name;
}

}  // namespace

CTarvispDlg::CTarvispDlg(QWidget* parent)
    : CTarvispDlg(std::make_unique<WindowClock>(), nullptr, parent) {}

CTarvispDlg::CTarvispDlg(tarvisp::Clock& clock, QWidget* parent)
    : CTarvispDlg(nullptr, &clock, parent) {}

CTarvispDlg::CTarvispDlg(std::unique_ptr<tarvisp::Clock> ownClock, tarvisp::Clock* clock,
                         QWidget* parent)
    : CDialog(tarvisp::res::MainDialogTemplate(), parent),
      m_ownClock(std::move(ownClock)),
      m_clock(clock != nullptr ? *clock : *m_ownClock),
      m_connectFailDlg(this),
      m_device(m_clock),
      m_session(m_device, tarvisp::ops::Way::kDescribed) {
  m_image.fill(tarvisp::kErasedByte);
  m_hIcon = LoadIconResource(IDR_MAINFRAME);
  // No verify follows the window's Program: its longer records are read back as they go.
  m_session.SetReadBackLongerRecords(true);
}

// A dialog ended with Enter leaves its port open; the session releases it with the window.
CTarvispDlg::~CTarvispDlg() = default;

QWidget* CTarvispDlg::ControlFor(const tarvisp::res::ControlTemplate& control) {
  switch (control.id) {
    case IDC_ANIMATE_FULL:
      return &m_animate[0];
    case IDC_ANIMATE_BLOCK4:
      return &m_animate[1];
    case IDC_ANIMATE_BLOCK3:
      return &m_animate[2];
    case IDC_ANIMATE_BLOCK2:
      return &m_animate[3];
    case IDC_ANIMATE_BLOCK1:
      return &m_animate[4];
    case IDC_ANIMATE_BLOCK0:
      return &m_animateBlock0;
    case IDC_COM_PORT:
      return &m_comboPort;
    case IDC_HEX_VIEW:
      return &m_hexView;
    case IDC_PROGRESS:
      return &m_progress;
    default:
      return nullptr;
  }
}

CAnimateCtrl& CTarvispDlg::BlockAnimation(int block) {
  return block == 0 ? m_animateBlock0 : m_animate[5 - block];
}

void CTarvispDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_ANIMATE_FULL, m_animate[0]);
  DDX_Control(pDX, IDC_ANIMATE_BLOCK4, m_animate[1]);
  DDX_Control(pDX, IDC_ANIMATE_BLOCK3, m_animate[2]);
  DDX_Control(pDX, IDC_ANIMATE_BLOCK2, m_animate[3]);
  DDX_Control(pDX, IDC_ANIMATE_BLOCK1, m_animate[4]);
  DDX_Control(pDX, IDC_ANIMATE_BLOCK0, m_animateBlock0);
  DDX_Control(pDX, IDC_COM_PORT, m_comboPort);
  DDX_Control(pDX, IDC_HEX_VIEW, m_hexView);
  DDX_Control(pDX, IDC_PROGRESS, m_progress);
  DDX_Check(pDX, IDC_BLOCK0, m_block[0]);
  DDX_Check(pDX, IDC_BLOCK1, m_block[1]);
  DDX_Check(pDX, IDC_BLOCK2, m_block[2]);
  DDX_Check(pDX, IDC_BLOCK3, m_block[3]);
  DDX_Check(pDX, IDC_BLOCK4, m_block[4]);
  DDX_Check(pDX, IDC_LOCK_BIT1, m_lockBit1);
  DDX_Check(pDX, IDC_LOCK_BIT2, m_lockBit2);
  DDX_Check(pDX, IDC_LOCK_BIT3, m_lockBit3);
  if (!DDX_Text(pDX, IDC_XTAL, m_xtal)) return;
  // The oscillator record carries the whole megahertz in one byte.
  if (!DDV_MinMax(pDX, IDC_XTAL, tarvisp::ops::WholeMHz(m_xtal).has_value(),
                  tarvisp::chip::kMinCrystalMHz, tarvisp::chip::kMaxCrystalMHz))
    return;
  DDX_Text(pDX, IDC_BOOT_VECTOR, m_bootVector);
  DDX_Text(pDX, IDC_STATUS_BYTE, m_statusByte);
}

bool CTarvispDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // The language of the settings, else the system's: the window shows it from the start.
  SetLanguage(ChooseLanguage(m_profile));
  RetranslateUi();

  // The window manager's system menu takes no items of ours; the About item lives in the
  // dialog's context menu (contextMenuEvent).
  setWindowIcon(m_hIcon);

  // Commands. Buttons run through RunCommand, so input that arrives meanwhile is dropped.
  for (const Command& command : kCommands) {
    auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(command.id));
    connect(button, &QAbstractButton::clicked, this,
            [this, handler = command.handler] { RunCommand(handler); });
  }
  connect(&m_comboPort, &QComboBox::activated, this,
          [this] { RunCommand(&CTarvispDlg::ReopenPort); });
  connect(qobject_cast<QLineEdit*>(GetDlgItem(IDC_XTAL)), &QLineEdit::textChanged, this, [this] {
    if (!InExchange()) OnChangeXtal();
  });

  m_block[0] = 1;
  UpdateData(false);

  m_image.fill(tarvisp::kErasedByte);
  m_hexView.SetDisplayOptions(true, true, true, false);
  m_shown.ShowImage(m_image);

  // The port opens once the window has painted (OpenStartPort): a port slow to open, such as a
  // network server that does not answer, must not keep the window from showing.
  const int port = m_profile.GetProfileInt(kSection, kComPort, 0);
  if (port >= 1 && port <= 3) {
    m_comboPort.setCurrentIndex(port - 1);
    m_startPort = port;
  } else {
    m_profile.WriteProfileInt(kSection, kComPort, 2);
    m_startPort = 2;
    m_comboPort.setCurrentIndex(m_selectFallbackPort ? 1 : -1);
  }
  ShowPortTips();
  SetFastTransfers(m_profile.GetProfileInt(kSection, kFast, 0) == 1, false);
  m_cable = ReadCable(m_profile);
  m_session.SetPinnedStepMs(m_cable.stepMs);

  m_xtal = static_cast<float>(m_profile.GetProfileInt(kSection, kXtal, 18));
  UpdateData(false);
  return true;
}

void CTarvispDlg::ShowPortTips() {
  const tarvisp::PortTable& ports = tarvisp::Com32::Ports();
  for (int i = 0; i < m_comboPort.count() && i < static_cast<int>(ports.devices.size()); ++i) {
    m_comboPort.setItemData(i, DeviceDescription(ports.devices[static_cast<std::size_t>(i)]),
                            Qt::ToolTipRole);
  }
  const int selected = m_comboPort.currentIndex();
  if (selected >= 0 && !m_portProblem.isEmpty()) {
    m_comboPort.setItemData(
        selected,
        tr("%1\ncannot open: %2")
            .arg(m_comboPort.itemData(selected, Qt::ToolTipRole).toString(), m_portProblem),
        Qt::ToolTipRole);
  }
  m_comboPort.setToolTip(selected >= 0 ? m_comboPort.itemData(selected, Qt::ToolTipRole).toString()
                                       : QString());
}

void CTarvispDlg::OnSysCommand(unsigned nID, qintptr) {
  if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg dlgAbout(this);
    dlgAbout.DoModal();
  } else if ((nID & 0xFFF0) == SC_CLOSE) {
    close();
  }
}

void CTarvispDlg::contextMenuEvent(QContextMenuEvent* event) {
  const std::string_view about = tarvisp::res::LoadString(IDS_ABOUTBOX);
  if (about.empty()) return;
  QMenu menu(this);
  menu.addAction(QCoreApplication::translate("CTarvispDlg", std::string(about).c_str()), this,
                 [this] { OnSysCommand(IDM_ABOUTBOX, 0); });
  QAction* fast =
      menu.addAction(tr("&Fast transfers"), this, [this](bool on) { SetFastTransfers(on, true); });
  fast->setCheckable(true);
  fast->setChecked(m_fast);
  menu.addAction(tr("&Terminal..."), this, [this] { OnTerminal(); });
  menu.addAction(tr("&Cable..."), this, [this] { OnCable(); });
  // Each language by its own name, so that it is found whichever is showing.
  QMenu* languages = menu.addMenu(tr("&Language"));
  auto* group = new QActionGroup(languages);
  for (const auto& [language, name] : {std::pair{Language::kEnglish, QStringLiteral("English")},
                                       {Language::kThai, QStringLiteral("ไทย")}}) {
    QAction* item =
        languages->addAction(name, this, [this, language = language] { SwitchLanguage(language); });
    item->setCheckable(true);
    item->setChecked(CurrentLanguage() == language);
    group->addAction(item);
  }
  menu.exec(event->globalPos());
}

void CTarvispDlg::SwitchLanguage(Language language) {
  // A language that could not be set is not remembered as chosen.
  if (!SetLanguage(language)) return;
  RememberLanguage(m_profile, language);
  RetranslateUi();  // now, not when the queued LanguageChange arrives
}

void CTarvispDlg::RetranslateUi() {
  CDialog::RetranslateUi();
  // The status line in the new language, unless something else has been written there since.
  if (m_statusSource != nullptr && m_progress.text() == m_statusShown) {
    m_statusShown = tr(m_statusSource);
    m_progress.setText(m_statusShown);
  }
  ShowPortTips();
}

void CTarvispDlg::SetFastTransfers(bool on, bool remember) {
  m_fast = on;
  m_session.SetWay(on ? tarvisp::ops::Way::kFast : tarvisp::ops::Way::kDescribed);
  if (remember) m_profile.WriteProfileInt(kSection, kFast, on ? 1 : 0);
}

void CTarvispDlg::paintEvent(QPaintEvent* event) {
  if (isMinimized()) {
    // Where a minimized window is drawn at all, it shows the icon centred.
    QPainter painter(this);
    const int cx = style()->pixelMetric(QStyle::PM_LargeIconSize);
    const int cy = cx;
    const QRect client = rect();
    const int x = (client.width() - cx + 1) / 2;
    const int y = (client.height() - cy + 1) / 2;
    m_hIcon.paint(&painter, QRect(x, y, cx, cy));
  } else {
    CDialog::paintEvent(event);
  }
  // Queued, so that it runs once this paint has reached the screen.
  if (m_startPort != 0 && !m_startPortQueued) {
    m_startPortQueued = true;
    QTimer::singleShot(0, this, [this] { RunCommand(&CTarvispDlg::OpenStartPort); });
  }
}

unsigned CTarvispDlg::Baud() const {
  return kBaud;
}

void CTarvispDlg::OpenStartPort() {
  const int port = std::exchange(m_startPort, 0);
  if (port == 0) return;
  TakePortFromTerminal();
  m_openedPort = port;
  m_session.OpenPort(port, Baud(), m_cable.wiring);
  NotePortOpened();
}

void CTarvispDlg::ReopenPort() {
  m_startPort = 0;  // this open takes the place of the start's
  TakePortFromTerminal();
  const int selection = m_comboPort.currentIndex();
  if (selection >= 0 && selection <= 2) {
    const int n = selection + 1;
    m_profile.WriteProfileInt(kSection, kComPort, n);
    m_openedPort = n;
    m_session.OpenPort(n, Baud(), m_cable.wiring);
  } else {
    m_session.Close();
  }
  NotePortOpened();
}

void CTarvispDlg::NotePortOpened() {
  // Why the selected port did not open goes into its tooltip; the Connect Fail dialog stays as
  // it is.
  m_portProblem.clear();
  if (!m_session.IsOpen() && m_comboPort.currentIndex() >= 0) {
    m_portProblem =
        QString::fromStdString(m_session.CannotOpen(tarvisp::ops::Stage::kOpen).openFailure);
  }
  ShowPortTips();
}

void CTarvispDlg::OnChangeXtal() {
  // A crystal the exchange refused (not a number, or out of range) is not remembered.
  if (!UpdateData(true)) return;
  m_profile.WriteProfileInt(kSection, kXtal, tarvisp::ops::TruncatedMHz(m_xtal));
}

void CTarvispDlg::OnCancel() {
  if (m_busy) return;
  m_startPort = 0;
  TakePortFromTerminal();
  m_session.Close();
  CDialog::OnCancel();
}

void CTarvispDlg::closeEvent(QCloseEvent* event) {
  if (m_busy) {
    event->ignore();
    return;
  }
  CDialog::closeEvent(event);
}

void CTarvispDlg::RunCommand(void (CTarvispDlg::*handler)()) {
  if (m_busy) return;
  InputBlocker blocker(this);
  // The terminal's input too: nothing typed there may reach the port meanwhile.
  std::optional<InputBlocker> terminalBlocker;
  if (m_terminal != nullptr) terminalBlocker.emplace(m_terminal.get());
  // What is no button (picking a port, the start's open) takes the port too.
  const auto command = std::ranges::find(kCommands, handler, &Command::handler);
  if (command == std::ranges::end(kCommands) || command->port == Port::kTakes)
    TakePortFromTerminal();
  m_busy = true;
  (this->*handler)();
  // What arrived since the last wait is dropped too, not delivered after the handler.
  blocker.Drain();
  // A simulated chip's flash is in its state file before anything can end the program.
  tarvisp::sim::KeepSimulatedChipsNow();
  m_busy = false;
}

void CTarvispDlg::SetStatus(const char* text) {
  m_statusSource = text;
  m_statusShown = tr(text);
  m_progress.setText(m_statusShown);
}

// --- Connect ------------------------------------------------------------------------------

void CTarvispDlg::ShowConnectFail() {
  m_connectFailDlg.DoModal();
}

int CTarvispDlg::Connect() {
  UpdateData(true);
  // A crystal the oscillator record cannot carry is refused before anything is sent; the
  // exchange has shown the range message.
  const std::optional<int> osc = tarvisp::ops::WholeMHz(m_xtal);
  if (!osc) return 0;
  ReopenPort();
  if (m_session.Connect(*osc).ok()) return 1;
  ShowConnectFail();
  return 0;
}

// --- Intel HEX loading --------------------------------------------------------------------

bool CTarvispDlg::AskHexFileName(QString* path) {
  QFileDialog dialog(this);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);  // no check that the file exists
  dialog.setNameFilter(tr("Hex File (*.hex)"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  *path = QFileInfo(dialog.selectedFiles().front()).absoluteFilePath();
  return true;
}

void CTarvispDlg::OnOpenHexFile() {
  m_progress.SetPos(0);
  QString path;
  if (!AskHexFileName(&path)) return;
  m_profile.WriteProfileString(kSection, kFilename, path);
  if (!LoadHexFile(path)) return;
  SetStatus(m_file.Ok() ? QT_TR_NOOP("Load Hex File OK") : QT_TR_NOOP("Load Hex File Error"));
}

bool CTarvispDlg::LoadHexFile(const QString& path) {
  // The shared bounded reader: regular files only, so a named pipe or a device picked in the file
  // dialog, or saved as "Filename", never blocks the window.
  std::vector<std::uint8_t> text;
  const tarvisp::HexFileRead read =
      tarvisp::ReadHexFile(QFile::encodeName(path).toStdString(), text);
  if (!read.ok()) {
    const QString reason = HexFileReasonText(read.problem, read.systemError);
    if (read.problem == tarvisp::HexFileProblem::kDirectory) {
      MessageBox(tr("Cannot open the file \"%1\":\nit is a folder.").arg(path), MessageIcon::kStop);
    } else if (read.problem == tarvisp::HexFileProblem::kReadError) {
      MessageBox(tr("Cannot read the file \"%1\":\n%2.").arg(path, reason), MessageIcon::kStop);
    } else {
      MessageBox(tr("Cannot open the file \"%1\":\n%2.").arg(path, reason), MessageIcon::kStop);
    }
    return false;
  }
  // The loader's own limit is the window's buffer: a file beyond it is not taken.
  const tarvisp::HexLoadResult taken = m_file.Take(std::move(text));
  if (taken.status == tarvisp::HexStatus::kTextTooLarge) {
    MessageBox(tr("The file \"%1\" is too large: a HEX file of at most %2 bytes can be "
                  "loaded.\nThe same image fits when written with 16-byte records.")
                   .arg(path)
                   .arg(taken.textLimit),
               MessageIcon::kStop);
    return false;
  }
  ParseHexFile();
  m_shown.ShowFile(m_file);
  return true;
}

int CTarvispDlg::ParseHexFile() {
  const tarvisp::ops::Firmware* file = m_file.Decoded().get();
  if (file == nullptr) return 0;
  // The image as far as the text decoded, as the view shows it also of a file refused.
  m_image = file->image;
  const tarvisp::HexLoadResult& result = file->load;
  if (result.lastAddress) m_lastAddress = *result.lastAddress;
  if (!result.ok()) {
    MessageBox(HexMessageText(result.status));
    return 0;
  }
  // What Program and Verify both refuse (a record the boot loader cannot take, records that
  // overlap with different data) is refused here like a file that does not decode.
  if (const tarvisp::ops::FileProblem* problem = file->Refused()) {
    MessageBox(FileProblemText(*problem));
    return 0;
  }
  return 1;
}

int CTarvispDlg::StoreRecord(int address, const unsigned char* bytes, unsigned char count) {
  if (address < 0 || address > 0xFFFF) return 1;
  const auto last = tarvisp::StoreRecord(m_image, static_cast<std::uint16_t>(address),
                                         std::span<const std::uint8_t>(bytes, count));
  if (last) m_lastAddress = *last;
  return 1;
}

// --- Erase, blank check, full chip erase ----------------------------------------------------

void CTarvispDlg::StartAnimation(CAnimateCtrl& control) {
  control.Open(IDR_LAMP);
  control.Play(0, -1, -1);
}

void CTarvispDlg::HaltAnimation(CAnimateCtrl& control) {
  control.Play(0, -1, 1);
  control.Stop();
}

void CTarvispDlg::CloseAnimation(CAnimateCtrl& control) {
  control.Play(0, 1, 0);
  control.Stop();
  control.Close();
}

bool CTarvispDlg::AnyBlockTicked() const {
  return std::ranges::find(m_block, 1) != std::ranges::end(m_block);
}

std::vector<int> CTarvispDlg::TickedBlocks() const {
  std::vector<int> blocks;
  for (const tarvisp::chip::Block& b : tarvisp::chip::kBlocks)
    if (m_block[b.index] == 1) blocks.push_back(b.index);
  return blocks;
}

CTarvispDlg::EraseOutcome CTarvispDlg::Erase() {
  UpdateData(true);
  m_progress.SetPos(0);
  if (Connect() != 1) return EraseOutcome::kConnectFailed;
  if (!AnyBlockTicked()) {
    SetStatus(QT_TR_NOOP("Please Select Block "));
    return EraseOutcome::kNoBlock;
  }
  const tarvisp::ops::Result erased =
      m_session.EraseBlocks(TickedBlocks(), [this](const tarvisp::ops::Progress& p) {
        if (p.kind == tarvisp::ops::Progress::Kind::kBlockBegins)
          StartAnimation(BlockAnimation(p.block));
        if (p.kind == tarvisp::ops::Progress::Kind::kBlockEnds)
          HaltAnimation(BlockAnimation(p.block));
      });
  Report(Operation::kErase, erased);
  for (const tarvisp::chip::Block& b : tarvisp::chip::kBlocks)
    CloseAnimation(BlockAnimation(b.index));
  return erased.ok() ? EraseOutcome::kErased : EraseOutcome::kFailed;
}

void CTarvispDlg::OnErase() {
  Erase();
}

void CTarvispDlg::OnBlank() {
  UpdateData(true);
  m_progress.SetPos(0);
  if (Connect() != 1) return;
  if (!AnyBlockTicked()) {
    SetStatus(QT_TR_NOOP("Please Select Block "));
    return;
  }
  // A block's lamp stays lit until its check is judged: a block that is not blank has its text
  // on the status line before its lamp is halted and closed.
  CAnimateCtrl* checked = nullptr;
  const auto shutChecked = [&] {
    if (checked == nullptr) return;
    HaltAnimation(*checked);
    CloseAnimation(*checked);
    checked = nullptr;
  };
  const tarvisp::ops::Result blank =
      m_session.BlankCheck(TickedBlocks(), [&](const tarvisp::ops::Progress& p) {
        if (p.kind == tarvisp::ops::Progress::Kind::kBlockBegins) {
          shutChecked();  // the block before was blank
          StartAnimation(BlockAnimation(p.block));
        }
        if (p.kind == tarvisp::ops::Progress::Kind::kBlockEnds) checked = &BlockAnimation(p.block);
      });
  if (blank.ok()) shutChecked();
  Report(Operation::kBlank, blank);
  shutChecked();
}

void CTarvispDlg::OnFullChipErase() {
  m_progress.SetPos(0);
  if (Connect() != 1) return;
  StartAnimation(m_animate[0]);
  const tarvisp::ops::Result erased = m_session.FullChipErase();
  HaltAnimation(m_animate[0]);
  CloseAnimation(m_animate[0]);
  Report(Operation::kFullChipErase, erased);
}

// --- Program, read, verify, Auto, Run -------------------------------------------------------

bool CTarvispDlg::RefuseUnsendable(const tarvisp::ops::Firmware* firmware) {
  if (firmware != nullptr) return false;
  // A file never loaded, or refused when it was loaded, is never half-programmed: nothing is
  // sent. Its load has said why.
  SetStatus(QT_TR_NOOP("Program Flash Error"));
  return true;
}

void CTarvispDlg::OnProgram() {
  SetStatus(QT_TR_NOOP("Program Flash"));
  m_progress.SetPos(0);
  const tarvisp::ops::Firmware* firmware = m_file.Usable();
  // The bar counts the data bytes sent: full exactly when the last record has gone. An empty
  // range would paint nothing at all, status text included, so it is never less than 0..1.
  const int upper = std::max(1, firmware != nullptr ? static_cast<int>(firmware->dataBytes) : 0);
  m_progress.SetRange32(0, upper);
  if (RefuseUnsendable(firmware)) return;

  if (Connect() != 1) return;
  const tarvisp::ops::Result programmed =
      m_session.Program(*firmware, [this](const tarvisp::ops::Progress& p) {
        if (p.kind == tarvisp::ops::Progress::Kind::kShorterRecords) {
          // Fast transfers only: the loader's buffer took no longer record. Said on the status
          // line while the rest goes, and kept as the bar's tooltip.
          const QString note =
              tr("Program Flash: the chip refused %1-byte records; %2-byte records from %3H on")
                  .arg(p.step)
                  .arg(tarvisp::ops::kFallbackRecordBytes)
                  .arg(QString::number(p.address, 16).rightJustified(4, QLatin1Char('0')).toUpper());
          m_progress.setText(note);
          m_progress.setToolTip(note);
          return;
        }
        if (p.kind != tarvisp::ops::Progress::Kind::kRecord) return;
        m_progress.SetStep(static_cast<int>(p.step));
        m_progress.StepIt();
      });
  Report(Operation::kProgram, programmed);
  if (!programmed.ok()) return;
  m_progress.SetPos(upper);  // also when only the end record went
  RunTarget();
}

void CTarvispDlg::StepWindows(const tarvisp::ops::Progress& progress) {
  for (std::uint64_t i = 0; i < progress.step; ++i) m_progress.StepIt();
}

void CTarvispDlg::OnReadFlash() {
  SetStatus(QT_TR_NOOP("Read Flash"));
  m_progress.SetPos(0);
  m_progress.SetRange32(0, tarvisp::ops::kWindows);
  m_progress.SetStep(1);
  if (Connect() != 1) return;
  const tarvisp::ops::Result read =
      m_session.Read(m_image, [this](const tarvisp::ops::Progress& p) { StepWindows(p); });
  m_shown.ShowImage(m_image);
  Report(Operation::kRead, read);
}

void CTarvispDlg::OnVerify() {
  SetStatus(QT_TR_NOOP("Verify Flash"));
  m_progress.SetPos(0);
  m_progress.SetRange32(0, tarvisp::ops::kWindows);
  m_progress.SetStep(1);
  if (m_shown.FromRefusedFile()) {
    // The view holds the image of a file that was refused: Verify judges it as Program does.
    SetStatus(QT_TR_NOOP("Verify Flash Error"));
    return;
  }
  if (Connect() != 1) return;
  // The reference is what the view shows: the last file's image, or the last Read's.
  const tarvisp::ops::Result verified = m_session.Verify(
      m_shown.Image(), m_image, [this](const tarvisp::ops::Progress& p) { StepWindows(p); });
  Report(Operation::kVerify, verified);
}

void CTarvispDlg::OnAuto() {
  m_progress.SetPos(0);
  const QString path = m_profile.GetProfileString(kSection, kFilename);
  if (!LoadHexFile(path)) return;
  // A file that was refused (its load said why) is refused before the erase, so the board is not
  // left empty.
  if (!m_file.Ok()) return;
  const EraseOutcome erased = Erase();
  if (erased == EraseOutcome::kConnectFailed || erased == EraseOutcome::kFailed) return;
  OnProgram();
}

void CTarvispDlg::OnRun() {
  // Run resets the target through the port that is open; without one, the board is not reached.
  OpenStartPort();
  if (!RunTarget().ok()) {
    ShowConnectFail();
    return;
  }
  m_progress.SetPos(0);
  SetStatus(QT_TR_NOOP("Run"));
}

tarvisp::ops::Result CTarvispDlg::RunTarget() {
  TakePortFromTerminal();
  if (m_terminal != nullptr && m_terminal->isVisible()) {
    m_terminal->TakePort(QStringLiteral("COM%1").arg(m_openedPort), OpenedDevice());
  }
  tarvisp::ops::Result run = m_session.Run();
  // A line without modem lines still carries what a program reset by hand prints; the window
  // has no word of its own for it, so Run stays the described Run there.
  if (run.outcome == tarvisp::ops::Outcome::kNoReset) run = {};
  m_targetRuns = run.ok();
  if (!run.ok() && m_terminal != nullptr) m_terminal->GivePortBack();
  return run;
}

void CTarvispDlg::TakePortFromTerminal() {
  m_targetRuns = false;
  if (m_terminal != nullptr) m_terminal->GivePortBack();
}

void CTarvispDlg::OnTerminal() {
  if (m_terminal == nullptr) {
    m_terminal = std::make_unique<CTerminalDlg>(m_session, this);
    m_terminal->setFont(DialogFont());
  }
  m_terminal->show();
  m_terminal->raise();
  m_terminal->activateWindow();
  // The program has been running since Run: the terminal listens from now on.
  if (m_targetRuns && !m_terminal->HoldsPort())
    m_terminal->TakePort(QStringLiteral("COM%1").arg(m_openedPort), OpenedDevice(), true);
}

void CTarvispDlg::OnCable() {
  CCableDlg dlg(m_cable, this);
  dlg.setFont(DialogFont());
  if (dlg.exec() == QDialog::Accepted) SetCable(dlg.Setup());
}

void CTarvispDlg::SetCable(const tarvisp::ops::CableSetup& setup) {
  const bool rewired = setup.wiring != m_cable.wiring;
  m_cable = setup;
  WriteCable(m_profile, setup);
  m_session.SetPinnedStepMs(setup.stepMs);
  // The wiring is the open line's: only a port opened again moves its wires the new way. That
  // open holds RESET, so wires that stay as they were leave a running program (and the terminal
  // showing it) alone.
  if (rewired && m_session.IsOpen()) ReopenPort();
}

QString CTarvispDlg::OpenedDevice() const {
  const tarvisp::PortTable& ports = tarvisp::Com32::Ports();
  if (m_openedPort < 1 || m_openedPort > static_cast<int>(ports.devices.size())) return {};
  return QString::fromStdString(ports.devices[static_cast<std::size_t>(m_openedPort - 1)]);
}

// --- Boot vector, status byte, security bits --------------------------------------------------

void CTarvispDlg::OnReadVector() {
  m_progress.SetPos(0);
  if (Connect() != 1) return;
  unsigned char vec[2] = {0, 0};
  unsigned char status[2] = {0, 0};
  const tarvisp::ops::Result read = m_session.ReadVectorAndStatus(vec, status);
  if (read.ok()) {
    m_bootVector = QString::fromLatin1(reinterpret_cast<const char*>(vec), 2);
    m_statusByte = QString::fromLatin1(reinterpret_cast<const char*>(status), 2);
    UpdateData(false);
  }
  Report(Operation::kReadVector, read);
}

void CTarvispDlg::OnStatusByte00() {
  UpdateData(true);
  m_progress.SetPos(0);
  if (Connect() != 1) return;
  Report(Operation::kStatusByte00, m_session.StatusByte00());
}

void CTarvispDlg::OnWriteSecurity() {
  UpdateData(true);
  m_progress.SetPos(0);
  if (Connect() != 1) return;
  std::vector<int> bits;
  for (const auto& [bit, ticked] : {std::pair{1, m_lockBit1}, {2, m_lockBit2}, {3, m_lockBit3}})
    if (ticked == 1) bits.push_back(bit);
  Report(Operation::kWriteSecurity, m_session.WriteSecurity(bits));
}

void CTarvispDlg::OnReadSecurity() {
  m_progress.SetPos(0);
  if (Connect() != 1) return;
  std::uint8_t lock = 0;
  const tarvisp::ops::Result read = m_session.ReadSecurity(lock);
  if (read.ok()) {
    int* const boxes[] = {&m_lockBit1, &m_lockBit2, &m_lockBit3};
    for (const tarvisp::chip::SecurityBit& bit : tarvisp::chip::kSecurityBits)
      *boxes[bit.number - 1] = (lock & bit.mask) != 0 ? 1 : 0;
    UpdateData(false);
  }
  Report(Operation::kReadSecurity, read);
}

// --- Outcomes ---------------------------------------------------------------------------------

void CTarvispDlg::Report(Operation operation, const tarvisp::ops::Result& result) {
  const tarvisp::ops::OperationRow& row = tarvisp::ops::Row(operation);
  if (result.ok()) {
    SetStatus(row.windowDone);
    return;
  }
  const tarvisp::ops::Ending& ending = tarvisp::ops::EndingOf(operation, result);
  if (const char* own = tarvisp::ops::WindowText(ending, result)) {
    SetStatus(own);
    return;
  }
  SetStatus(row.windowFailed);
  // The status line keeps its words; a refusal also says which bit and what clears it.
  if (result.outcome == tarvisp::ops::Outcome::kRefused) {
    MessageBox(RefusalText(result.reply), MessageIcon::kWarning);
  }
}
