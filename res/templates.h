// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog templates of the programmer window, as data: what a resource script holds.
//
// Positions and sizes are in dialog units; the window converts them with its font's metrics
// (app/dialog.h). Texts are UTF-8 and English, the window's source language; the window shows
// them through its translation. "&&" shows as one '&'. Controls are listed in template order,
// which is also the tab order and, with group boxes kept at the bottom, the stacking order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvisp::res {

enum class ControlKind {
  kPushButton,
  kDefPushButton,
  kGroupBox,
  kStatic,
  kEdit,
  kCheckBox,  // automatic check box
  kComboBox,  // drop-down list; `text` holds its items separated by '\n'
  kProgress,
  kPicture,  // a bitmap; `image` names it
  kAnimation,
  kHexView,  // an edit control that the window's hex view takes over
};

enum ControlStyle : std::uint32_t {
  kTabStop = 1u << 0,
  kBorder = 1u << 1,
  kReadOnly = 1u << 2,
  kAutoHScroll = 1u << 3,
  kMultiLine = 1u << 4,
  kHScroll = 1u << 5,
  kVScroll = 1u << 6,
  kSorted = 1u << 7,
  kTransparent = 1u << 8,
  kModalFrame = 1u << 9,  // raised border
};

struct ControlTemplate {
  int id;
  ControlKind kind;
  std::string_view text;
  int x, y, cx, cy;
  std::uint32_t style = 0;
  int image = 0;
};

struct DialogTemplate {
  int id;
  std::string_view caption;
  int cx, cy;
  std::string_view face;  // the font the template asks for
  int pointSize;
  std::span<const ControlTemplate> controls;
  // The translation context of the caption and the control texts (marked QT_TRANSLATE_NOOP).
  const char* context = nullptr;
};

const DialogTemplate& MainDialogTemplate();   // 102
const DialogTemplate& AboutDialogTemplate();  // 100
const DialogTemplate& ConnectFailTemplate();  // 132

// String table.
std::string_view LoadString(int id);

}  // namespace tarvisp::res
