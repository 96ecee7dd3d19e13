// A serial line as Com32 sees it: raw bytes both ways and the two modem lines the cable uses.
//
// A tty device (termios) is one implementation; the simulated chip (sim/) is another, reached
// through the same port table by a device name such as "sim". Every wait goes through the Clock
// the line was opened with, so a simulated line on a VirtualClock runs in no real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "device/clock.h"

namespace tarvisp {

class Line {
 public:
  virtual ~Line() = default;

  // Raw 8N1 at `baud`, no flow control of any kind. False when the line refuses the settings.
  virtual bool Configure(unsigned baud) = 0;
  // Hands every byte to the line and returns once the last one has left (transmit queue empty).
  // False when the line is gone.
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
  // Bytes received and waiting to be taken.
  virtual std::size_t Waiting() = 0;
  // Takes up to buf.size() waiting bytes without waiting; returns how many were taken.
  virtual std::size_t Take(std::span<std::uint8_t> buf) = 0;
  // Waits until at least `count` bytes are waiting, the line is gone, or `timeout` has passed on
  // the line's clock. Returns the number waiting then.
  virtual std::size_t WaitFor(std::size_t count, Micros timeout) = 0;
  // False once the far end or the device has vanished; reads and writes then fail.
  virtual bool Alive() = 0;
  // Modem lines. Failures are reported but callers ignore them (pseudo-terminals have none).
  virtual bool SetDtr(bool high) = 0;
  virtual bool SetRts(bool high) = 0;
  // Throws away everything received and not yet taken.
  virtual void DiscardInput() = 0;
};

// Opens the device `name` on `clock`; nullptr when it cannot be opened (absent, or in use).
using LineFactory = std::function<std::unique_ptr<Line>(const std::string& name, Clock& clock)>;

// Device names that equal `prefix`, or start with `prefix` followed by ':', open through `factory`
// instead of as a tty: RegisterLineFactory("sim", ...) serves "sim", "sim:1", "sim:board2".
// Registering the same prefix again replaces the factory.
void RegisterLineFactory(const std::string& prefix, LineFactory factory);
void UnregisterLineFactory(const std::string& prefix);
// The factory that serves `name`, or an empty function when `name` is not a registered line.
LineFactory FindLineFactory(const std::string& name);

}  // namespace tarvisp
