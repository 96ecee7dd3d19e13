#include "app/profile.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

CProfile::CProfile() : CProfile(DefaultPath()) {}

CProfile::CProfile(const QString& path)
    : m_settings(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

CProfile::~CProfile() = default;

QString CProfile::DefaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Tarvisp/") + QCoreApplication::applicationName() + QStringLiteral(".ini");
}

QString CProfile::Path() const {
  return m_settings->fileName();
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
  m_settings->sync();  // another instance may have written since
  const QVariant value = m_settings->value(section + QLatin1Char('/') + key);
  if (!value.isValid()) return defaultValue;
  // A value with commas reads back as a list; take the text as it was written.
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QLatin1Char(','));
  return value.toString();
}

bool CProfile::WriteProfileInt(const QString& section, const QString& key, int value) {
  return WriteProfileString(section, key, QString::number(value));
}

bool CProfile::WriteProfileString(const QString& section, const QString& key,
                                  const QString& value) {
  m_settings->setValue(section + QLatin1Char('/') + key, value);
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
