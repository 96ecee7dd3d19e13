// SPDX-License-Identifier: GPL-3.0-or-later
// The window's loaded HEX file, and what its hex view shows.
//
// CLoadedFile owns the file loaded last: its text as read, the image it decodes to and the
// verdict Program, Verify and Auto go by. CShownImage holds what the view shows, which is what
// Verify compares the chip with: that file's image, or what the last Read brought. The view only
// displays it.
//
//   const tarvisp::HexLoadResult taken = file.Take(std::move(text));
//   if (taken.status == tarvisp::HexStatus::kTextTooLarge) -> refused, the last file stays
//   shown.ShowFile(file);                  // or shown.ShowImage(readBack) after a Read
//   if (!shown.FromRefusedFile()) session.Verify(shown.Image(), chip);
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "controls/hexeditctrl.h"
#include "firmware/hex.h"
#include "ops/loaded_firmware.h"

class CLoadedFile {
 public:
  // Decodes `text` and takes it as the loaded file, unless the loader refuses it as larger than
  // its limit (kTextTooLarge, with the limit in textLimit): then the file loaded before stays.
  tarvisp::HexLoadResult Take(std::vector<std::uint8_t> text);

  // A file was taken.
  bool Loaded() const { return m_decoded != nullptr; }
  // It decoded to its end record, and Program and Verify may use it.
  bool Ok() const { return Loaded() && m_decoded->Refused() == nullptr; }
  // The file made ready for the chip; nullptr unless Ok().
  const tarvisp::ops::Firmware* Usable() const { return Ok() ? m_decoded.get() : nullptr; }
  // Its decode, used or refused; nullptr until a file was taken.
  const std::shared_ptr<const tarvisp::ops::Firmware>& Decoded() const { return m_decoded; }
  // Its bytes exactly as read; an empty file's text still has a start once taken.
  std::string_view Text() const;

 private:
  std::shared_ptr<const tarvisp::ops::Firmware> m_decoded;
};

class CShownImage {
 public:
  // Shows the erased image until told otherwise.
  explicit CShownImage(CHexEditCtrl& view);

  // The image of the file taken last, as far as it decoded; a file refused when loaded stays
  // refused for Verify.
  void ShowFile(const CLoadedFile& file);
  // An image of the chip's: what a Read brought, or the erased flash at start.
  void ShowImage(const tarvisp::FlashImage& image);

  const tarvisp::FlashImage& Image() const { return m_file ? m_file->image : m_image; }
  // The view holds the image of a file that was refused: Verify refuses it as Program does.
  bool FromRefusedFile() const { return m_file && m_file->Refused() != nullptr; }

 private:
  void Display();

  CHexEditCtrl& m_view;
  std::shared_ptr<const tarvisp::ops::Firmware> m_file;  // shown, when the view shows a file
  tarvisp::FlashImage m_image;                           // shown otherwise
};
