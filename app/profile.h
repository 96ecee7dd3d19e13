// The settings profile: an INI file named after the executable in the user's configuration
// directory ($XDG_CONFIG_HOME/Tarvisp/<name>.ini, usually ~/.config/Tarvisp/tarvisp.ini).
//
// Values are written the moment they change; nothing is saved at exit. Reads give the default
// when a key is absent or its text is not what was asked for.
//
// A name that is there but is not a regular file (a named pipe, a directory, a device) is never
// opened, read or written: reading a pipe would block the window for good. It is ignored with
// one warning on standard error; the defaults are used, and what the run changes is kept in
// memory only. So is a file whose lock file (NAME.lock, taken to write) is not a regular file.
#pragma once

#include <QMap>
#include <QString>
#include <memory>

#include "device/com32.h"

class QSettings;

class CProfile {
 public:
  // The file of the running program; `path` names another file (tests).
  CProfile();
  explicit CProfile(const QString& path);
  ~CProfile();

  static QString DefaultPath();
  QString Path() const;

  int GetProfileInt(const QString& section, const QString& key, int defaultValue) const;
  QString GetProfileString(const QString& section, const QString& key,
                           const QString& defaultValue = {}) const;
  bool WriteProfileInt(const QString& section, const QString& key, int value);
  bool WriteProfileString(const QString& section, const QString& key, const QString& value);

  // Section "Ports", keys COM1..COM4: a device path or "sim"; absent or empty keys keep the
  // defaults (/dev/ttyS0 to /dev/ttyS3). Only read here, never written.
  tarvisp::PortTable ReadPortTable() const;

  // False when the file is ignored (see above).
  bool UsesFile() const { return m_settings != nullptr; }

 private:
  // Drops the file, once its name turns out not to be a regular file; false when it is dropped.
  bool KeepFile() const;
  // The warning, once a run for each file, when the file is ignored.
  void Ignore() const;
  QString LockPath() const;

  QString m_path;
  mutable std::unique_ptr<QSettings> m_settings;
  mutable QMap<QString, QString> m_memory;  // the values of this run while the file is ignored
};
