// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/texts.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// The lower layers' English, marked here for lupdate; the tests hold these against the texts the
// lower layers really give.
[[maybe_unused]] constexpr const char* kLowerTexts[] = {
    QT_TRANSLATE_NOOP("Hex", "File not intel hex format\n"),
    QT_TRANSLATE_NOOP("Hex", "Check sum error"),
    QT_TRANSLATE_NOOP("Hex", "Extended address record with a base other than 0"),
    QT_TRANSLATE_NOOP("Hex", "Record after the end of file record"),
    QT_TRANSLATE_NOOP("Hex", "File too large"),
    QT_TRANSLATE_NOOP("Hex", "Record too long"),
    QT_TRANSLATE_NOOP("Hex", "Record runs past FFFFH"),
    QT_TRANSLATE_NOOP("Hex", "Records overlap with different data"),
    QT_TRANSLATE_NOOP("Hex", "no such file"),
    QT_TRANSLATE_NOOP("Hex", "a symbolic link to a file that does not exist"),
    QT_TRANSLATE_NOOP("Hex", "a symbolic-link loop (too many levels of symbolic links)"),
    QT_TRANSLATE_NOOP("Hex", "permission denied"),
    QT_TRANSLATE_NOOP("Hex", "a directory, not a regular file"),
    QT_TRANSLATE_NOOP("Hex", "not a regular file"),
    QT_TRANSLATE_NOOP("Hex", "read error: %1"),
    QT_TRANSLATE_NOOP("Hex", "a part of the path is not a directory"),
    QT_TRANSLATE_NOOP("Hex", "name too long"),
};

// The driver's words for a refusal (kWritingRefusedWords, kReadingRefusedWords); the tests hold
// them against the driver's.
constexpr const char* kWritingRefused = QT_TRANSLATE_NOOP(
    "Hex",
    "the chip refuses: a security bit forbids writing (it answered %1); only a full chip erase "
    "(%2) clears the security bits");
// Must stay a literal inside the macro, because lupdate extracts only literal text. A translation
// has to keep both markers: RefusalText puts the chip's answer letter in %1 and the erase
// command's name in %2.
constexpr const char* kReadingRefused = QT_TRANSLATE_NOOP(
    "Hex",
    "the chip refuses: a security bit forbids reading (it answered %1); only a full chip erase "
    "(%2) clears the security bits");

// What Qt's own parts show in the window: the file dialog of Open Hex File (Qt's widget dialog;
// a desktop's native one speaks the desktop's language), the message boxes' button, and the
// standard right-click menus.
// Qt tells these apart from their macOS and Windows wordings by a comment.
constexpr struct {
  // QT_TRANSLATE_NOOP3 expands to the braced pair of text and comment and drops its context
  // argument, so the kQtTexts rows that use these constants repeat the context by hand.
  const char* source;
  // Part of the key Qt looks up, together with the context and the source text.
  const char* comment;
} kTypeColumn = QT_TRANSLATE_NOOP3("QFileSystemModel", "Type", "All other platforms"),
  kFolderType = QT_TRANSLATE_NOOP3("QAbstractFileIconProvider", "Folder", "All other platforms");

// Each row names its context twice: the first field is what QtTexts hands out, the macro's
// argument is what lupdate reads, and the macro leaves only the source text. The two must agree,
// or the translation is filed under one context and sought under another. Qt looks up by context
// and exact text, so "Delete" needs a row under both QFileDialog and QLineEdit, and "Open" and
// "&Open" are separate entries.
constexpr QtText kQtTexts[] = {
    {"QPlatformTheme", QT_TRANSLATE_NOOP("QPlatformTheme", "OK")},
    {"QPlatformTheme", QT_TRANSLATE_NOOP("QPlatformTheme", "Cancel")},
    {"QPlatformTheme", QT_TRANSLATE_NOOP("QPlatformTheme", "&Yes")},
    {"QPlatformTheme", QT_TRANSLATE_NOOP("QPlatformTheme", "&No")},
    {"QGnomeTheme", QT_TRANSLATE_NOOP("QGnomeTheme", "&OK")},
    {"QGnomeTheme", QT_TRANSLATE_NOOP("QGnomeTheme", "&Cancel")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Open")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "&Open")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Look in:")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "File &name:")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Files of type:")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Back")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Forward")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Parent Directory")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Create New Folder")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "List View")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Detail View")},
    // The file list's right-click menu, a new folder's name, and asking before a delete.
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "&Rename")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "&Delete")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Show &hidden files")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "&New Folder")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "New Folder")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Delete")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Are you sure you want to delete '%1'?")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Could not delete directory.")},
    {"QFileDialog", QT_TRANSLATE_NOOP("QFileDialog", "Recent Places")},
    {"QFileSystemModel", QT_TRANSLATE_NOOP("QFileSystemModel", "Name")},
    {"QFileSystemModel", QT_TRANSLATE_NOOP("QFileSystemModel", "Size")},
    {"QFileSystemModel", QT_TRANSLATE_NOOP("QFileSystemModel", "Date Modified")},
    {"QFileSystemModel", kTypeColumn.source, kTypeColumn.comment},
    {"QFileSystemModel", QT_TRANSLATE_NOOP("QFileSystemModel", "Computer")},
    {"QAbstractFileIconProvider", kFolderType.source, kFolderType.comment},
    // The right-click menus of the crystal and vector fields and of the hex view's scroll bars.
    {"QLineEdit", QT_TRANSLATE_NOOP("QLineEdit", "&Undo")},
    {"QLineEdit", QT_TRANSLATE_NOOP("QLineEdit", "&Redo")},
    {"QLineEdit", QT_TRANSLATE_NOOP("QLineEdit", "Cu&t")},
    {"QLineEdit", QT_TRANSLATE_NOOP("QLineEdit", "&Copy")},
    {"QLineEdit", QT_TRANSLATE_NOOP("QLineEdit", "&Paste")},
    {"QLineEdit", QT_TRANSLATE_NOOP("QLineEdit", "Delete")},
    {"QLineEdit", QT_TRANSLATE_NOOP("QLineEdit", "Select All")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Scroll here")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Left edge")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Top")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Right edge")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Bottom")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Page left")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Page up")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Page right")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Page down")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Scroll left")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Scroll up")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Scroll right")},
    {"QScrollBar", QT_TRANSLATE_NOOP("QScrollBar", "Scroll down")},
};

// Finds only texts marked for the "Hex" context, such as those in kLowerTexts. A text without a
// translation comes back in English, so a missing entry shows as an untranslated message and not
// as an error.
QString Translate(std::string_view english) {
  // translate() wants a null-terminated string, which a string_view does not promise, hence the
  // copy.
  const std::string source(english);
  return QCoreApplication::translate("Hex", source.c_str());
}

}  // namespace

// The loader's message is itself the lookup key and must match its kLowerTexts entry to the last
// character; that is why "File not intel hex format" is listed with its line end.
QString HexMessageText(tarvisp::HexStatus status) {
  return Translate(tarvisp::HexMessage(status));
}

QString HexFileReasonText(tarvisp::HexFileProblem problem, int systemError) {
  // The system's words vary with the error, so the finished sentence could not be a lookup key.
  // The fixed pattern is translated first and the reason put in afterwards: EIO on Linux gives
  // "read error: Input/output error". strerror answers in the locale's encoding, hence
  // fromLocal8Bit.
  if (problem == tarvisp::HexFileProblem::kReadError)
    return QCoreApplication::translate("Hex", "read error: %1")
        .arg(QString::fromLocal8Bit(std::strerror(systemError)));
  return Translate(tarvisp::HexFileReason(problem, systemError));
}

QString FileProblemText(const tarvisp::ops::FileProblem& problem) {
  // Four hex digits at least, padded with zeros, and an H: 1F0 hex becomes "01F0H". The mask keeps
  // the address within 16 bits, so it never grows a fifth digit.
  const QString address =
      QStringLiteral("%1H").arg(problem.address & 0xFFFFu, 4, 16, QLatin1Char('0')).toUpper();
  // These cases carry figures from the file, so their patterns are translated with markers and
  // filled afterwards. Each arg() call replaces the lowest-numbered marker left, so the calls must
  // follow the markers' numbers, whatever order a translation puts them in.
  switch (problem.status) {
    case tarvisp::HexStatus::kRecordTooLong:
      return QCoreApplication::translate(
                 "Hex",
                 "line %1: a record of %2 data bytes is longer than the boot loader takes (%3)")
          .arg(problem.where.line)
          .arg(problem.recordLength)
          .arg(tarvisp::kMaxProgramDataBytes);
    case tarvisp::HexStatus::kRecordPastTop:
      // For example, 16 bytes at FFF8H would end at 10007H, and the message names the record's
      // length and FFF8H.
      return QCoreApplication::translate(
                 "Hex",
                 "line %1: a record of %2 data bytes at %3 runs past FFFFH, the top of the flash")
          .arg(problem.where.line)
          .arg(problem.recordLength)
          .arg(address);
    case tarvisp::HexStatus::kRecordOverlaps:
      // Names both lines, so that the user can compare the two records; the record's length plays
      // no part here.
      return QCoreApplication::translate(
                 "Hex", "line %1 overlaps line %2 at address %3 with different data")
          .arg(problem.where.line)
          .arg(problem.overlappedLine)
          .arg(address);
    // A status added to the loader lands here without a compiler warning, because of the default,
    // and shows in English until it gets a case of its own.
    default:
      return QString::fromStdString(tarvisp::DescribeHex(problem));
  }
}

// Any reply that does not forbid reading gets the writing text, so call this only for a reply
// already known to be a security refusal.
QString RefusalText(const tarvisp::IspResult& reply) {
  // Compares the characters, not the pointers, while compiling: if the driver's wording changes,
  // the build stops here until the marked literals, and with them the translations, follow.
  static_assert(std::string_view(kWritingRefused) == tarvisp::kWritingRefusedWords);
  static_assert(std::string_view(kReadingRefused) == tarvisp::kReadingRefusedWords);
  // The pattern is looked up with its markers still in place. The erase command's name comes from
  // the CTarvispDlg context, so it follows that context's translation and needs no second one
  // under "Hex".
  return QCoreApplication::translate("Hex", reply.ForbidsReading() ? kReadingRefused
                                                                   : kWritingRefused)
      .arg(QChar::fromLatin1(reply.answer))
      .arg(QCoreApplication::translate("CTarvispDlg", "Full Chip Erase"));
}

// A view of the static table, not a copy; it stays valid for the whole run.
std::span<const QtText> QtTexts() {
  return kQtTexts;
}
