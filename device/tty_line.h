// A tty device (serial port, USB adapter, pseudo-terminal) as a Line, on POSIX termios.
#pragma once

#include <termios.h>

#include <memory>
#include <string>

#include "device/line.h"

namespace tarvisp {

class TtyLine final : public Line {
 public:
  // Opens `path` for reading and writing without making it the controlling terminal, on a
  // descriptor above 2, locked against every other open (flock, so also against root).
  // nullptr when the path is absent, not a tty, or in use.
  static std::unique_ptr<TtyLine> Open(const std::string& path, Clock& clock);
  // Restores the settings found at open, then closes.
  ~TtyLine() override;
  TtyLine(const TtyLine&) = delete;
  TtyLine& operator=(const TtyLine&) = delete;

  int fd() const { return fd_; }

  bool Configure(unsigned baud) override;
  bool Write(std::span<const std::uint8_t> bytes) override;
  std::size_t Waiting() override;
  std::size_t Take(std::span<std::uint8_t> buf) override;
  std::size_t WaitFor(std::size_t count, Micros timeout) override;
  bool Alive() override;
  bool SetDtr(bool high) override;
  bool SetRts(bool high) override;
  void DiscardInput() override;

 private:
  TtyLine(int fd, const termios& saved, Clock& clock) : fd_(fd), saved_(saved), clock_(clock) {}
  bool Modem(int bit, bool high);

  int fd_;
  termios saved_;
  Clock& clock_;
  Micros charTime_ = 1000;  // one character at the configured rate
};

}  // namespace tarvisp
