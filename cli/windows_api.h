// SPDX-License-Identifier: GPL-3.0-or-later
// The Win32 API as this program's Windows files use it, and a system error in words.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <system_error>

namespace tarvisp::cli {

inline std::string Words(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

}  // namespace tarvisp::cli
