// SPDX-License-Identifier: GPL-3.0-or-later
// Texts the window shows that are not its own: the HEX loader's messages and the file reader's
// reasons (plain C++, English), and Qt's own words in the dialogs it lends the window (the file
// dialog, the message boxes' buttons). Each goes through the window's translation here.
#pragma once

#include <QString>
#include <span>

#include "device/tarvisp_isp.h"
#include "firmware/hex.h"
#include "firmware/hex_file.h"
#include "ops/loaded_firmware.h"

// The loader's message for `status` in the window's language.
QString HexMessageText(tarvisp::HexStatus status);
// Why a file could not be read, in the window's language. The system's own words for a rare
// error (strerror) stay as the system gives them.
QString HexFileReasonText(tarvisp::HexFileProblem problem, int systemError);

// Why a file that decoded is still neither programmed nor verified, in the window's language;
// other problems keep the loader's words (DescribeHex).
QString FileProblemText(const tarvisp::ops::FileProblem& problem);

// Why the chip refused, when a security bit forbids what was asked, in the window's language:
// the driver's rule (which letter forbids what), the window's words and its Full Chip Erase.
QString RefusalText(const tarvisp::IspResult& reply);

// Qt's strings that the window shows and that our translation carries, for Qt ships none in
// Thai: context and source text, as Qt looks them up.
struct QtText {
  const char* context;
  const char* source;
  const char* comment = nullptr;  // Qt's disambiguation, where it gives one
};
std::span<const QtText> QtTexts();
