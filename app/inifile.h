// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file's text, read and changed line by line the way QSettings reads INI files, so
// that a hand-edited file keeps its comments, its order and every line but the one written.
//
//   const std::optional<QString> port = IniValue(text, u"Tarvisp", u"comport");
//   text = WithIniValue(text, u"Tarvisp", u"comport", QStringLiteral("2"));
//
// Read as QSettings does: a ';' outside quotes starts a comment, "[Name]" a section (merged with
// any other of that name), "key = value" a key whose value may be quoted and escaped, and a
// value with commas outside quotes is a list (given back joined with commas). A key found
// twice counts by its last.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

// The value of `key` in `section`; nothing when the file does not hold it.
std::optional<QString> IniValue(const QByteArray& text, QStringView section, QStringView key);

// `text` with `key` in `section` set to `value`, written as QSettings would write it. Every line
// of that key gets the new value in place of its old one; a key the section lacks is added after
// the section's last key; a section the file lacks is added at its end. Nothing else changes.
QByteArray WithIniValue(const QByteArray& text, QStringView section, QStringView key,
                        const QString& value);

// `value` as QSettings writes a string: quoted when it holds ',', ';' or '=' or starts or ends
// with a space, control characters and '"' and '\' escaped, a leading '@' doubled.
QByteArray IniEscaped(const QString& value);
