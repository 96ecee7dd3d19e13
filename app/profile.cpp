// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "app/inifile.h"

namespace {

// What stands at `path` when it is there but is not a regular file; empty otherwise.
QString NotRegularKind(const QString& path) {
#ifdef Q_OS_UNIX
  // stat, not open: opening a named pipe waits for a writer.
  struct stat status {};
  if (::stat(QFile::encodeName(path).constData(), &status) != 0 || S_ISREG(status.st_mode))
    return {};
  if (S_ISDIR(status.st_mode)) return QStringLiteral("a directory");
  if (S_ISFIFO(status.st_mode)) return QStringLiteral("a named pipe");
  if (S_ISSOCK(status.st_mode)) return QStringLiteral("a socket");
  return QStringLiteral("a device");
#else
  const QFileInfo info(path);
  if (!info.exists() || info.isFile()) return {};
  return info.isDir() ? QStringLiteral("a directory") : QStringLiteral("not a file");
#endif
}

// The whole text of the file at `path`, which is not known to be anything but a regular file;
// an absent file reads as empty. False, with the reason, when it cannot be read: an open that
// fails (also as root, which no mode keeps out: a loop of links), or a read.
// Far more than any settings file: a file this large is no settings and is not read.
constexpr qint64 kLargestSettings = 1 << 20;

bool ReadText(const QString& path, QByteArray* text, QString* why) {
  text->clear();
  const auto tooLarge = [why](qint64 size) {
    *why = QStringLiteral("is far larger than any settings (%1 bytes)").arg(size);
    return false;
  };
#ifdef Q_OS_UNIX
  // O_NONBLOCK: a name that has become a pipe since it was judged does not hold the open.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *why = QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  struct stat status {};
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (!ok) *why = QStringLiteral("is not a regular file");
  if (ok && status.st_size > kLargestSettings) {
    ::close(fd);
    return tooLarge(status.st_size);
  }
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, n);
      if (text->size() > kLargestSettings) {  // it grew while it was read
        ::close(fd);
        const qint64 size = text->size();
        text->clear();
        return tooLarge(size);
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      *why =
          QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
      ok = false;
    }
  }
  ::close(fd);
  return ok;
#else
  QFile file(path);
  if (!file.exists()) return true;
  if (!file.open(QIODevice::ReadOnly)) {
    *why = QStringLiteral("cannot be read (%1)").arg(file.errorString());
    return false;
  }
  if (file.size() > kLargestSettings) return tooLarge(file.size());
  *text = file.read(kLargestSettings + 1);
  if (text->size() > kLargestSettings) {
    text->clear();
    return tooLarge(file.size());
  }
  return true;
#endif
}

}  // namespace

CProfile::CProfile() : CProfile(DefaultPath()) {}

CProfile::CProfile(const QString& path) : m_path(path) {
  ReadFile();  // a file that is ignored is said so at once
}

// Writes go under a lock file beside the settings (QLockFile, as QSettings takes it), which is
// read when it is there: a named pipe in its place would hold the write for good.
QString CProfile::LockPath() const {
  return m_path + QStringLiteral(".lock");
}

bool CProfile::ReadFile() const {
  if (m_ignored) return false;
  QString path = m_path;
  QString why;
  if (const QString kind = NotRegularKind(m_path); !kind.isEmpty()) {
    why = QStringLiteral("is %1, not a regular file").arg(kind);
  } else if (QByteArray text; ReadText(m_path, &text, &why)) {
    m_text = std::move(text);
    const QString lockKind = NotRegularKind(LockPath());
    if (lockKind.isEmpty()) return true;
    path = LockPath();
    why = QStringLiteral("is %1, not a regular file").arg(lockKind);
  }
  // What this run read or wrote before stays; the file is not touched again.
  m_ignored = true;
  Ignore(path, why);
  return false;
}

void CProfile::Ignore(const QString& path, const QString& why) const {
  static QSet<QString> warned;  // several profiles of one run may name the same file
  if (const QString seen = why + QLatin1Char(' ') + path; !warned.contains(seen)) {
    warned.insert(seen);
    std::fprintf(stderr,
                 "%s: warning: the settings file %s %s; it is ignored, the defaults are used and "
                 "nothing is written there\n",
                 qPrintable(QCoreApplication::applicationName()),
                 QFile::encodeName(path).constData(), qPrintable(why));
    std::fflush(stderr);
  }
}

QString CProfile::DefaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Tarvisp/") + QCoreApplication::applicationName() + QStringLiteral(".ini");
}

int CProfile::GetProfileInt(const QString& section, const QString& key, int defaultValue) const {
  // The whole number the value starts with, as the profile's integer read takes it: "11.0592"
  // reads as 11. An absent key reads as empty text, which starts with no number either.
  static const QRegularExpression leading(QStringLiteral("^\\s*([+-]?\\d+)"));
  const QRegularExpressionMatch match = leading.match(GetProfileString(section, key));
  bool ok = false;
  const int number = match.hasMatch() ? match.captured(1).toInt(&ok, 10) : 0;
  return ok ? number : defaultValue;
}

QString CProfile::GetProfileString(const QString& section, const QString& key,
                                   const QString& defaultValue) const {
  // Read afresh each time: another instance may have written since.
  if (!ReadFile()) {
    if (const auto kept = m_memory.find(section + QLatin1Char('/') + key); kept != m_memory.end())
      return *kept;
  }
  return IniValue(m_text, section, key).value_or(defaultValue);
}

bool CProfile::WriteProfileInt(const QString& section, const QString& key, int value) {
  return WriteProfileString(section, key, QString::number(value));
}

bool CProfile::WriteProfileString(const QString& section, const QString& key,
                                  const QString& value) {
  const QString name = section + QLatin1Char('/') + key;
  if (!ReadFile() || !QDir().mkpath(QFileInfo(m_path).absolutePath())) {
    m_memory[name] = value;
    return false;
  }
  QLockFile lock(LockPath());
  // Read again under the lock: what another instance wrote meanwhile stays.
  if (!lock.tryLock(2000) || !ReadFile()) {
    m_memory[name] = value;
    return false;
  }
  const QByteArray text = WithIniValue(m_text, section, key, value);
  if (text == m_text) return true;
  QSaveFile file(m_path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
    return false;
  }
  m_text = text;
  return true;
}

tarvisp::PortTable CProfile::ReadPortTable() const {
  tarvisp::PortTable table;
  for (std::size_t i = 0; i < table.devices.size(); ++i) {
    const QString device =
        GetProfileString(QStringLiteral("Ports"), QStringLiteral("COM%1").arg(i + 1)).trimmed();
    if (!device.isEmpty()) table.devices[i] = device.toStdString();
  }
  return table;
}
