// SPDX-License-Identifier: GPL-3.0-or-later
// The settings profile: an INI file named after the executable in the user's configuration
// directory ($XDG_CONFIG_HOME/Tarvisp/<name>.ini, usually ~/.config/Tarvisp/tarvisp.ini).
//
// Values are written the moment they change; nothing is saved at exit. Reads give the default
// when a key is absent or its text is not what was asked for. The file is read as QSettings
// reads INI files, and a write changes only the value of its own key (app/inifile.h): a file
// edited by hand keeps its comments, its order and its other lines.
//
// A name that is there but is not a regular file (a named pipe, a directory, a device), or a
// file that cannot be read (no permission, a loop of links), is never read or written: reading
// a pipe would block the window for good. It is ignored with one warning on standard error; the
// defaults are used, and what the run changes is kept in memory only. So is a file whose lock
// file (NAME.lock, taken to write) is not a regular file.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include "device/com32.h"

class CProfile {
 public:
  // The file of the running program; `path` names another file (tests).
  CProfile();
  explicit CProfile(const QString& path);

  static QString DefaultPath();
  QString Path() const { return m_path; }

  int GetProfileInt(const QString& section, const QString& key, int defaultValue) const;
  QString GetProfileString(const QString& section, const QString& key,
                           const QString& defaultValue = {}) const;
  bool WriteProfileInt(const QString& section, const QString& key, int value);
  bool WriteProfileString(const QString& section, const QString& key, const QString& value);

  // Section "Ports", keys COM1..COM4: a device path or "sim"; absent or empty keys keep the
  // defaults (/dev/ttyS0 to /dev/ttyS3). Only read here, never written.
  tarvisp::PortTable ReadPortTable() const;

  // False when the file is ignored (see above).
  bool UsesFile() const { return !m_ignored; }

 private:
  // The file's text now, into m_text; false, and the file dropped, once it turns out to be
  // something this profile ignores. An absent file reads as empty.
  bool ReadFile() const;
  // The warning, once a run for each file and reason, when the file is ignored.
  void Ignore(const QString& path, const QString& why) const;
  QString LockPath() const;

  QString m_path;
  mutable bool m_ignored = false;
  mutable QByteArray m_text;                // the file as last read or written
  mutable QMap<QString, QString> m_memory;  // the values of this run while the file is ignored
};
