#include "app/profile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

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

// A value with commas reads back as a list; take the text as it was written.
QString Text(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QLatin1Char(','));
  return value.toString();
}

}  // namespace

CProfile::CProfile() : CProfile(DefaultPath()) {}

CProfile::CProfile(const QString& path) : m_path(path) {
  // QSettings reads its file as it is made, so the name is judged first.
  if (NotRegularKind(path).isEmpty())
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
  Ignore();
}

CProfile::~CProfile() = default;

// QSettings writes under a lock file beside the settings, and reads that file when it is there:
// a named pipe in its place would hold the write for good.
QString CProfile::LockPath() const {
  return m_path + QStringLiteral(".lock");
}

bool CProfile::KeepFile() const {
  if (m_settings == nullptr) return false;
  if (NotRegularKind(m_path).isEmpty() && NotRegularKind(LockPath()).isEmpty()) return true;
  // What this run read or wrote before stays; the file is not touched again.
  for (const QString& key : m_settings->allKeys()) m_memory[key] = Text(m_settings->value(key));
  m_settings.reset();
  Ignore();
  return false;
}

void CProfile::Ignore() const {
  if (m_settings != nullptr) return;
  QString path = m_path;
  QString kind = NotRegularKind(path);
  if (kind.isEmpty()) {
    path = LockPath();
    kind = NotRegularKind(path);
  }
  if (kind.isEmpty()) return;
  static QSet<QString> warned;  // several profiles of one run may name the same file
  if (const QString seen = kind + QLatin1Char(' ') + path; !warned.contains(seen)) {
    warned.insert(seen);
    std::fprintf(stderr,
                 "%s: warning: the settings file %s is %s, not a regular file; it is ignored, the "
                 "defaults are used and nothing is written there\n",
                 qPrintable(QCoreApplication::applicationName()),
                 QFile::encodeName(path).constData(), qPrintable(kind));
    std::fflush(stderr);
  }
}

QString CProfile::DefaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Tarvisp/") + QCoreApplication::applicationName() + QStringLiteral(".ini");
}

QString CProfile::Path() const {
  return m_settings != nullptr ? m_settings->fileName() : m_path;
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
  const QString name = section + QLatin1Char('/') + key;
  if (!KeepFile()) return m_memory.value(name, defaultValue);
  m_settings->sync();  // another instance may have written since
  const QVariant value = m_settings->value(name);
  if (!value.isValid()) return defaultValue;
  return Text(value);
}

bool CProfile::WriteProfileInt(const QString& section, const QString& key, int value) {
  return WriteProfileString(section, key, QString::number(value));
}

bool CProfile::WriteProfileString(const QString& section, const QString& key,
                                  const QString& value) {
  const QString name = section + QLatin1Char('/') + key;
  if (!KeepFile()) {
    m_memory[name] = value;
    return false;
  }
  m_settings->setValue(name, value);
  m_settings->sync();
  return m_settings->status() == QSettings::NoError;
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
