// SPDX-License-Identifier: GPL-3.0-or-later
// What to check when the boot loader does not answer: the board's usual causes, in the order the
// Connect Fail dialog numbers them. The window shows each as its dialog's line, the same in every
// language; tarvisp-cli in its own words, numbered the same.
#pragma once

#include <array>
#include <string_view>

namespace tarvisp::chip {

struct ChecklistItem {
  // The Connect Fail dialog's line, with its number and its blanks: two after "1.", two inside
  // and one at the end of the fourth.
  std::string_view line;
  std::string_view words;  // tarvisp-cli's, without number or punctuation
};

inline constexpr std::array<ChecklistItem, 4> kConnectChecklist{{
    {"1.  ตรวจสอบว่า COM PORT ตรงกับสายที่ต่อ",
     "the port is the one the programming cable is connected to"},
    {"2. จ่ายไฟ 9-12 VDC", "the board is supplied with 9 to 12 V DC"},
    {"3. ขา EA และ P2.7 ต้องเป็นลอจิก 1", "pins EA and P2.7 are at logic 1"},
    {"4. ต้องไม่ต่อสาย RS232 หรือ RS422/485  ค้างไว้ ",
     "no other RS232 or RS422/485 cable is left connected to the board"},
}};

}  // namespace tarvisp::chip
