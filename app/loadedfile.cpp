// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/loadedfile.h"

#include <utility>

// Decodes a file's text into a Firmware that CLoadedFile and CShownImage hold by shared pointer,
// so the image on view stays alive when Take replaces the file, until ShowFile or ShowImage is
// called.
tarvisp::HexLoadResult CLoadedFile::Take(std::vector<std::uint8_t> text) {
  std::shared_ptr<const tarvisp::ops::Firmware> decoded =
      tarvisp::ops::Firmware::FromText(std::move(text));
  // Copied out first, because the move below may empty `decoded`.
  tarvisp::HexLoadResult taken = decoded->load;
  if (taken.status != tarvisp::HexStatus::kTextTooLarge) m_decoded = std::move(decoded);
  return taken;
}

std::string_view CLoadedFile::Text() const {
  if (!Loaded()) return {};
  if (m_decoded->text.empty()) return std::string_view("", 0);
  return {reinterpret_cast<const char*>(m_decoded->text.data()), m_decoded->text.size()};
}

CShownImage::CShownImage(CHexEditCtrl& view) : m_view(view) {
  m_image.fill(tarvisp::kErasedByte);
}

void CShownImage::ShowFile(const CLoadedFile& file) {
  m_file = file.Decoded();
  Display();
}

void CShownImage::ShowImage(const tarvisp::FlashImage& image) {
  // Image() prefers m_file while it is set, so the file is let go for m_image to show.
  m_file.reset();
  m_image = image;
  Display();
}

void CShownImage::Display() {
  const tarvisp::FlashImage& shown = Image();
  m_view.SetData(shown.data(), static_cast<int>(shown.size()));
  m_view.viewport()->repaint();
}
