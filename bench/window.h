// SPDX-License-Identifier: GPL-3.0-or-later
// The window's rows of tarvisp-bench: the real dialog, built offscreen on a virtual clock, its
// handlers run as clicks run them against the simulated chip. Built only with the window.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "device/clock.h"
#include "firmware/hex.h"

namespace tarvisp::bench {

// A button of the window.
enum class Click { kProgram, kVerify, kReadFlash };

struct WindowRun {
  bool ok = false;     // every click ended in its "OK" status, without a message box
  Micros took = 0;     // the clicks, from the first's start to the last's end
  Micros connect = 0;  // of it, from each connect's first attempt to the boot loader's answer
  int connects = 0;
  Micros run = 0;      // of it, Program's closing Run: from "Program Flash OK" to the handler's end
  FlashImage image{};  // the window's image after the last click (a Read's result)
};

// The application the dialogs live in, for the life of the bench; settings in `configDir`.
class Window {
 public:
  Window(int& argc, char** argv, const std::string& configDir);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // A fresh dialog on COM1 = `device` at `baud`, fast transfers on or off, `hexPath` loaded
  // (none when empty), then `clicks` in order.
  WindowRun Run(const std::string& device, unsigned baud, bool fast, const std::string& hexPath,
                std::span<const Click> clicks);

 private:
  struct Application;
  std::unique_ptr<Application> app_;
};

}  // namespace tarvisp::bench
