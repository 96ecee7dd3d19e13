// SPDX-License-Identifier: GPL-3.0-or-later
// CTarvispDlg: the programmer window (template 102).
//
// One dialog owns everything for the whole run: the loaded HEX file (m_file), what the hex view
// shows (m_shown), the 64 KB flash image, the driver and the session on the port, the settings
// shown in its controls. Every button handler runs to completion on the GUI thread; while it
// waits on the chip, the window's clock keeps the window painting and the input blocker drops the
// user's clicks and keys, so no second operation starts and the window cannot be closed until the
// handler returns.
//
// Status texts go to the progress bar (`m_progress`), which doubles as the status line.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QString>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "app/animatectrl.h"
#include "app/connectfaildlg.h"
#include "app/dialog.h"
#include "app/language.h"
#include "app/loadedfile.h"
#include "app/profile.h"
#include "app/terminaldlg.h"
#include "controls/hexeditctrl.h"
#include "controls/textprogressctrl.h"
#include "chip/tarvisp_chip.h"
#include "device/clock.h"
#include "device/com32.h"
#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "ops/loaded_firmware.h"
#include "ops/cable_setup.h"
#include "ops/session.h"

class CTarvispDlg : public CDialog {
  Q_OBJECT

 public:
  // On the window's own clock, which paints while it waits.
  explicit CTarvispDlg(QWidget* parent = nullptr);
  // On `clock` (tests: a virtual clock, so the chip's time costs nothing).
  explicit CTarvispDlg(tarvisp::Clock& clock, QWidget* parent = nullptr);
  ~CTarvispDlg() override;

  // With the simulated chip behind every item (tarvisp --simulator), a profile without a valid
  // port also shows the port it falls back to as selected, so a first run works without a pick.
  bool m_selectFallbackPort = false;

  // System menu command ids: the About item (IDM_ABOUTBOX) and Close.
  static constexpr unsigned SC_CLOSE = 0xF060;
  void OnSysCommand(unsigned nID, qintptr lParam);
  QIcon OnQueryDragIcon() const { return m_hIcon; }

  void ReopenPort();
  // The port the settings name, opened once the window has painted (or by Run, if that comes
  // first); a later ReopenPort takes its place. Does nothing once done.
  void OpenStartPort();
  void OnBlock0() { UpdateData(true); }
  void OnBlock1() { UpdateData(true); }
  void OnBlock2() { UpdateData(true); }
  void OnBlock3() { UpdateData(true); }
  void OnBlock4() { UpdateData(true); }
  void OnChangeXtal();

  // Resets the target into its boot loader on a freshly opened port and tells it the crystal.
  // 1 when it answered; 0 after the Connect Fail dialog has been shown.
  int Connect();

  // Intel HEX loading.
  void OnOpenHexFile();
  // False when the file could not be read or the loader refused it as too large (the user has
  // been told why); the load then changed nothing. True when the text was taken and parsed,
  // whatever the parser said.
  bool LoadHexFile(const QString& path);
  // Tells the loaded text's decode: its image into m_image, the loader's or the refusal's message.
  // 1 when the file may be used, 0 after the message.
  int ParseHexFile();
  int StoreRecord(int address, const unsigned char* bytes, unsigned char count);
  static unsigned char HexDigit(unsigned char ch) { return tarvisp::HexDigit(ch); }

  // Device operations.
  void OnErase();
  void OnBlank();
  void OnFullChipErase();
  void OnProgram();
  void OnVerify();
  void OnReadFlash();
  void OnAuto();
  void OnRun();
  void OnReadVector();
  void OnStatusByte00();
  void OnWriteSecurity();
  void OnReadSecurity();

  // Runs a handler as a click does: input to the window is dropped until it returns, and the
  // terminal gives the port back first unless the buttons' table says the handler leaves it.
  void RunCommand(void (CTarvispDlg::*handler)());
  bool Busy() const { return m_busy; }

  // "Fast transfers" on the context menu: every operation waits on the chip's replies and moves
  // only what holds data. `remember` writes it to the settings (key "fast").
  void SetFastTransfers(bool on, bool remember);
  // "&Language" on the context menu: shows the window in `language` at once and remembers it
  // (key "language").
  void SwitchLanguage(Language language);
  bool FastTransfers() const { return m_fast; }
  // "&Terminal..." on the context menu: shows the terminal, which takes the port at once when the
  // target runs since the last Run; nullptr until first shown.
  void OnTerminal();
  CTerminalDlg* Terminal() const { return m_terminal.get(); }
  // "Cable..." on the context menu: the cable's wiring and reset steps (section "Cable"), taken
  // at once: the port opens again with the new wiring.
  void OnCable();
  // Takes `setup` as the cable, remembers it, and opens the selected port again with it.
  void SetCable(const tarvisp::ops::CableSetup& setup);
  const tarvisp::ops::CableSetup& Cable() const { return m_cable; }

  // The block's lamp: Block0 .. Block4.
  CAnimateCtrl& BlockAnimation(int block);
  tarvisp::Clock& clock() const { return m_clock; }
  CProfile& profile() { return m_profile; }
  // Whether the last load decoded to its end-of-file record and may be used.
  bool LoadedFileOk() const { return m_file.Ok(); }
  std::size_t LoadedLength() const { return m_file.Text().size(); }

 private:
  CTarvispDlg(std::unique_ptr<tarvisp::Clock> ownClock, tarvisp::Clock* clock, QWidget* parent);
  std::unique_ptr<tarvisp::Clock> m_ownClock;

 public:
  tarvisp::Clock& m_clock;
  CConnectFailDlg m_connectFailDlg;
  // The loaded file's bytes as read, and their start; null until the first load.
  std::string_view m_fileText() const { return m_file.Text(); }
  const char* m_pFileText() const { return m_file.Loaded() ? m_fileText().data() : nullptr; }
  // The flash image: a load's decode, then what Read or Verify brought from the chip.
  tarvisp::FlashImage m_image;
  tarvisp::TarvispIsp m_device;
  // Owns the port; every handler's chip operation runs on it, in the way the menu chose.
  tarvisp::ops::Session m_session;
  // The open port, as the session holds it; -1 or 0 when none is.
  tarvisp::HANDLE m_hComm() const { return m_session.handle(); }
  int m_lastAddress = 0;
  CAnimateCtrl m_animate[5];
  CAnimateCtrl m_animateBlock0;
  QComboBox m_comboPort;
  CHexEditCtrl m_hexView;
  CTextProgressCtrl m_progress;
  int m_block[tarvisp::chip::kBlocks.size()] = {0, 0, 0, 0, 0};
  int m_lockBit1 = 0;
  int m_lockBit2 = 0;
  int m_lockBit3 = 0;
  float m_xtal = 18.0f;
  QString m_bootVector;
  QString m_statusByte;
  QIcon m_hIcon;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  bool OnInitDialog() override;
  void OnCancel() override;
  QWidget* ControlFor(const tarvisp::res::ControlTemplate& control) override;

  // The file dialog of Open Hex File; false when the user cancels.
  virtual bool AskHexFileName(QString* path);
  // The Connect Fail dialog, shown modally.
  virtual void ShowConnectFail();
  // The rate every port opens at: the boot loader's 19200. The benchmark times the same handlers
  // at other rates.
  virtual unsigned Baud() const;
  // The status line: the progress bar's text. `text` is an English literal marked QT_TR_NOOP;
  // the line shows it in the window's language, and again in a new one after a switch.
  virtual void SetStatus(const char* text);
  void RetranslateUi() override;

  void paintEvent(QPaintEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  enum class EraseOutcome { kErased, kNoBlock, kConnectFailed, kFailed };
  // The operations whose outcomes Report words: rows of the table in ops/operations.h.
  using Operation = tarvisp::ops::Operation;
  // Whether any of the five block boxes was ticked at the last exchange.
  bool AnyBlockTicked() const;
  std::vector<int> TickedBlocks() const;
  EraseOutcome Erase();
  // True, with "Program Flash Error" shown, when no usable file was loaded (its load said why).
  bool RefuseUnsendable(const tarvisp::ops::Firmware* firmware);
  void StepWindows(const tarvisp::ops::Progress& progress);
  // The one place an operation's outcome becomes the status line and message boxes: the status
  // texts of its row and ending.
  void Report(Operation operation, const tarvisp::ops::Result& result);
  void ShowPortTips();
  // After every open: why the selected port did not open.
  void NotePortOpened();
  // Resets the target into its program; the terminal, when shown, listens from before the reset
  // at its own rate, so that the program's first words are heard.
  tarvisp::ops::Result RunTarget();
  // An operation of the window is about to use the port: the terminal gives it back.
  void TakePortFromTerminal();
  // The device behind the COM number opened last, as the port table names it.
  QString OpenedDevice() const;
  void StartAnimation(CAnimateCtrl& control);
  void HaltAnimation(CAnimateCtrl& control);
  void CloseAnimation(CAnimateCtrl& control);

  CProfile m_profile;
  int m_startPort = 0;  // the port OpenStartPort opens; 0 once done or taken over
  bool m_startPortQueued = false;
  CLoadedFile m_file;
  CShownImage m_shown{m_hexView};  // also Verify's reference
  bool m_busy = false;
  bool m_fast = false;
  tarvisp::ops::CableSetup m_cable;  // from the settings' [Cable]
  const char* m_statusSource = nullptr;  // what the status line says, untranslated
  QString m_statusShown;                 // ... and as it was shown
  QString m_portProblem;                 // why the selected port did not open; empty when it did
  int m_openedPort = 0;                  // the COM number the session opened last
  bool m_targetRuns = false;             // a run (Run, Program's end) reached the target since the
                                         // last other operation
  // Declared after m_session: it gives the port back before the session closes it.
  std::unique_ptr<CTerminalDlg> m_terminal;
};
