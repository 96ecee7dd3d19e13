// SPDX-License-Identifier: GPL-3.0-or-later
// The system's serial ports on Win32: COM ports of any number, USB adapters.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "device/polled_line.h"
#include "device/saved_settings.h"
#include "device/serial_line.h"

namespace tarvisp {
namespace {

constexpr DWORD kQueueSize = 4096;

// "COM7", "com7" and "\\.\COM7" all name \\.\COM7: the only form that reaches COM10 and above.
// Any other name is left as it is.
std::string DeviceName(const std::string& name) {
  const std::string local = "\\\\.\\";
  std::string rest = name.starts_with(local) ? name.substr(local.size()) : name;
  if (rest.size() < 4 || rest.size() > 6) return name;
  std::string upper = rest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!upper.starts_with("COM") || upper[3] == '0') return name;
  if (!std::all_of(upper.begin() + 3, upper.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return name;
  return local + upper;
}

bool IsComPort(const std::string& name) {
  return DeviceName(name).starts_with("\\\\.\\COM");
}

std::string SystemWords(DWORD error) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = n > 0 && text != nullptr ? std::string(text, n) : "";
  if (text != nullptr) ::LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
    words.pop_back();
  if (words.empty()) words = "system error " + std::to_string(error);
  return words;
}

OpenError ErrorOfOpen(DWORD error, const std::string& name) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:  // a USB adapter pulled while its port is still listed
      return OpenError::kNoSuchDevice;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return OpenError::kInUse;
    case ERROR_ACCESS_DENIED: {
      // What Windows answers for a COM port that another program holds open.
      if (IsComPort(name)) return OpenError::kInUse;
      const DWORD attributes = ::GetFileAttributesA(name.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return OpenError::kNotSerialPort;
      return OpenError::kOther;
    }
    default:
      return OpenError::kOther;
  }
}

// For the console handler that puts back what each open port had when Ctrl-C or a closed
// console window ends the program.
SavedSettings<::HANDLE, DCB> g_saved;
using SavedPort = SavedSettings<::HANDLE, DCB>::Slot;

BOOL WINAPI RestoreOnConsoleEnd(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_saved.RestoreAll([](::HANDLE port, const DCB& settings) {
        DCB dcb = settings;
        ::SetCommState(port, &dcb);
      });
      break;
    default:
      break;
  }
  return FALSE;  // the default handler ends the program as it would have
}

// Windows' own drivers let a COM port be opened once; wine and some virtual port drivers do not.
// A machine-wide named mutex per port keeps two Tarvisp programs apart there too. False when
// another program holds the port's name; *claim stays null when no mutex could be made.
bool ClaimName(const std::string& device, ::HANDLE* claim) {
  std::string name = "Global\\Tarvisp port " + device;
  std::replace(name.begin() + 7, name.end(), '\\', '/');
  *claim = ::CreateMutexA(nullptr, FALSE, name.c_str());
  if (*claim != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(*claim);
    *claim = nullptr;
    return false;
  }
  return true;
}

class ComLine final : public PolledLine {
 public:
  ComLine(::HANDLE port, ::HANDLE claim, const DCB& dcb, const COMMTIMEOUTS& timeouts, Clock& clock)
      : PolledLine(clock),
        port_(port),
        claim_(claim),
        savedDcb_(dcb),
        savedTimeouts_(timeouts),
        remembered_(g_saved.Remember(port, dcb)) {}
  // Restores the settings found at open, then closes.
  ~ComLine() override {
    ::SetCommTimeouts(port_, &savedTimeouts_);
    ::SetCommState(port_, &savedDcb_);
    g_saved.Forget(remembered_);
    ::CloseHandle(port_);
    if (claim_ != nullptr) ::CloseHandle(claim_);
  }
  ComLine(const ComLine&) = delete;
  ComLine& operator=(const ComLine&) = delete;

  bool Configure(unsigned baud) override;
  bool Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Waiting() override;
  std::size_t Take(std::span<std::uint8_t> buf) override;
  bool Alive() override;
  bool SetDtr(bool high) override { return Escape(high ? SETDTR : CLRDTR); }
  bool SetRts(bool high) override { return Escape(high ? SETRTS : CLRRTS); }
  void DiscardInput() override {
    received_.Clear();
    ::PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR);
  }
  std::intptr_t SystemHandle() const override { return reinterpret_cast<std::intptr_t>(port_); }

 protected:
  void AwaitMore(std::size_t waiting, std::size_t count, Micros bound) override;
  std::size_t Queued() override { return received_.Size(); }

 private:
  bool Escape(DWORD function) { return ::EscapeCommFunction(port_, function) != 0; }
  // Everything the port's driver knows: the bytes waiting, and whether the device is still there.
  bool Status(COMSTAT* status);
  // Reads up to `size` bytes into `buf` within the read timeouts set now; false when the port
  // has gone.
  bool ReadNow(std::uint8_t* buf, std::size_t size, DWORD* got);

  ::HANDLE port_;
  ::HANDLE claim_;
  DCB savedDcb_;
  COMMTIMEOUTS savedTimeouts_;
  SavedPort* remembered_;
  COMMTIMEOUTS timeouts_{MAXDWORD, 0, 0, 0, 0};  // as Configure sets them: reads return at once
  ReceivedBytes received_;                       // read from the port, not yet taken
  bool gone_ = false;
};

bool ComLine::Configure(unsigned baud) {
  if (baud == 0) return false;
  DCB dcb = savedDcb_;
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(port_, &dcb)) return false;
  DCB now{};
  now.DCBlength = sizeof now;
  if (!::GetCommState(port_, &now) || now.BaudRate != baud || now.ByteSize != 8 ||
      now.Parity != NOPARITY || now.StopBits != ONESTOPBIT || now.fOutxCtsFlow || now.fOutX ||
      now.fInX) {
    return false;
  }
  SetRate(baud);
  // Reads take what is waiting and return at once; a write gives up when its bytes do not leave
  // within their own time plus the stall bound.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>(charTime_ / 1000 + 1);
  timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(kWriteStallBound / 1000);
  if (!::SetCommTimeouts(port_, &timeouts)) return false;
  timeouts_ = timeouts;
  return true;
}

bool ComLine::Write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 16));
    DWORD written = 0;
    if (!::WriteFile(port_, bytes.data() + done, chunk, &written, nullptr)) {
      gone_ = true;
      return false;
    }
    // Nothing left within the write timeout: nothing takes our bytes. Give up rather than hang.
    if (written == 0) return false;
    done += written;
  }
  // Returns once the transmit queue is empty, as the original waited for EV_TXEMPTY.
  return ::FlushFileBuffers(port_) != 0;
}

bool ComLine::Status(COMSTAT* status) {
  DWORD errors = 0;
  if (!::ClearCommError(port_, &errors, status)) gone_ = true;
  return !gone_;
}

bool ComLine::ReadNow(std::uint8_t* buf, std::size_t size, DWORD* got) {
  *got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 16));
  if (!::ReadFile(port_, buf, chunk, got, nullptr)) gone_ = true;
  return !gone_;
}

std::size_t ComLine::Waiting() {
  COMSTAT status{};
  if (!Status(&status)) return received_.Size();
  // Only a blocking read tells that more has come: what has come so far moves to our own queue.
  DWORD left = status.cbInQue;
  while (left > 0 && !received_.Full()) {
    DWORD n = 0;
    received_.Append([&](std::uint8_t* at, std::size_t room) {
      ReadNow(at, std::min<std::size_t>(room, left), &n);
      return n;
    });
    if (n == 0) break;
    left -= std::min(left, n);
  }
  return received_.Size() + (received_.Full() ? left : 0);
}

std::size_t ComLine::Take(std::span<std::uint8_t> buf) {
  if (received_.Size() > 0) return received_.Take(buf);
  std::size_t taken = 0;
  while (taken < buf.size()) {
    DWORD n = 0;
    if (!ReadNow(buf.data() + taken, buf.size() - taken, &n) || n == 0) break;
    taken += n;
  }
  return taken;
}

void ComLine::AwaitMore(std::size_t waiting, std::size_t count, Micros bound) {
  if (received_.Full()) return clock_.PauseMicros(std::min(bound, kPollSlice));
  // One read for the rest: it returns once the rest has come, once the line has paused after a
  // byte for two characters' time, or at the bound.
  COMMTIMEOUTS blocking = timeouts_;
  blocking.ReadIntervalTimeout =
      static_cast<DWORD>(std::max<Micros>((2 * charTime_ + 999) / 1000, 1));
  blocking.ReadTotalTimeoutMultiplier = 0;
  blocking.ReadTotalTimeoutConstant =
      static_cast<DWORD>(std::clamp<Micros>((bound + 999) / 1000, 1, MAXDWORD - 1));
  if (!::SetCommTimeouts(port_, &blocking)) return clock_.PauseMicros(std::min(bound, kPollSlice));
  received_.Append([&](std::uint8_t* at, std::size_t room) {
    DWORD n = 0;
    ReadNow(at, std::min(room, count - std::min(count, waiting)), &n);
    return n;
  });
  ::SetCommTimeouts(port_, &timeouts_);
}

bool ComLine::Alive() {
  COMSTAT status{};
  return Status(&status);
}

}  // namespace

std::unique_ptr<Line> OpenSystemLine(const std::string& path, Clock& clock, OpenError* why,
                                     std::string* detail) {
  ::HANDLE claim = nullptr;
  auto fail = [&](::HANDLE port, OpenError reason, DWORD error) -> std::unique_ptr<Line> {
    if (port != INVALID_HANDLE_VALUE) ::CloseHandle(port);
    if (claim != nullptr) ::CloseHandle(claim);
    if (why != nullptr) *why = reason;
    if (detail != nullptr) *detail = reason == OpenError::kOther ? SystemWords(error) : "";
    return nullptr;
  };
  const std::string name = DeviceName(path);
  // No sharing: a COM port is open once, in this program or any other.
  ::HANDLE port = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return fail(port, ErrorOfOpen(error, name), error);
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS timeouts{};
  if (::GetFileType(port) != FILE_TYPE_CHAR || !::GetCommState(port, &dcb) ||
      !::GetCommTimeouts(port, &timeouts)) {
    return fail(port, OpenError::kNotSerialPort, ::GetLastError());
  }
  if (!ClaimName(name, &claim)) return fail(port, OpenError::kInUse, 0);
  ::SetupComm(port, kQueueSize, kQueueSize);
  if (why != nullptr) *why = OpenError::kNone;
  return std::make_unique<ComLine>(port, claim, dcb, timeouts, clock);
}

std::string SystemDeviceIdentity(const std::string& path) {
  return DeviceName(path);
}

bool SystemSameDevice(const std::string& a, const std::string& b) {
  return SystemDeviceIdentity(a) == SystemDeviceIdentity(b);
}

std::string SystemPortName(int number) {
  return "COM" + std::to_string(number);
}

// Windows names no driver for a port; an FTDI port's latency timer is set in the Device Manager.
SystemPortInfo SystemPortOf(const std::string&, const std::string&) {
  return {};
}

std::intptr_t ReserveHandle() {
  // A handle on NUL: a value no port opened meanwhile can have.
  ::HANDLE nul = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return nul == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(nul);
}

void ReleaseHandle(std::intptr_t handle) {
  if (handle > 0) ::CloseHandle(reinterpret_cast<::HANDLE>(handle));
}

void RestorePortsOnSignals() {
  ::SetConsoleCtrlHandler(RestoreOnConsoleEnd, TRUE);
}

}  // namespace tarvisp
