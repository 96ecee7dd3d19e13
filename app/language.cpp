// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/language.h"

#include <QCoreApplication>
#include <QTranslator>
#include <memory>

#include "app/profile.h"

namespace {

// Picks the window's language from the profile or the system locale, stores the choice and
// switches the Qt translation. The state behind it is the translator slot returned by Installed():
// filled means Thai, empty means English, and CurrentLanguage reads just that. Choosing or
// remembering a language switches nothing until SetLanguage is called.
const QString kSection = QStringLiteral("Tarvisp");
const QString kKey = QStringLiteral("language");

std::unique_ptr<QTranslator>& Installed() {
  static std::unique_ptr<QTranslator> translator;
  return translator;
}

}  // namespace

Language SystemLanguage(const QLocale& locale) {
  // The languages for messages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), most wanted first.
  const QStringList languages = locale.uiLanguages();
  const QLocale first = languages.isEmpty() ? locale : QLocale(languages.front());
  return first.language() == QLocale::Thai ? Language::kThai : Language::kEnglish;
}

std::optional<Language> LanguageFromSetting(const QString& value) {
  if (value == QLatin1String("en")) return Language::kEnglish;
  if (value == QLatin1String("th")) return Language::kThai;
  return std::nullopt;
}

QString LanguageSetting(Language language) {
  return language == Language::kThai ? QStringLiteral("th") : QStringLiteral("en");
}

Language ChooseLanguage(const CProfile& profile) {
  // An absent key reads as empty text, which is neither "en" nor "th", so the system's language
  // decides; " th " is trimmed first and gives Thai.
  return LanguageFromSetting(profile.GetProfileString(kSection, kKey).trimmed())
      .value_or(SystemLanguage());
}

bool RememberLanguage(CProfile& profile, Language language) {
  return profile.WriteProfileString(kSection, kKey, LanguageSetting(language));
}

bool SetLanguage(Language language) {
  std::unique_ptr<QTranslator>& installed = Installed();
  if (language == Language::kEnglish) {
    if (installed) QCoreApplication::removeTranslator(installed.get());
    installed.reset();
    return true;
  }
  if (installed) return true;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral(":/i18n/tarvisp_th.qm"))) return false;
  if (!QCoreApplication::installTranslator(translator.get())) return false;
  // Kept only once load and install have both succeeded: on an earlier return the local translator
  // is destroyed and the slot stays empty, so CurrentLanguage still reports English.
  installed = std::move(translator);
  return true;
}

Language CurrentLanguage() {
  return Installed() ? Language::kThai : Language::kEnglish;
}
