// SPDX-License-Identifier: GPL-3.0-or-later
// The window's language: the described English (the source texts themselves) or Thai, from the
// translation built into the program (resource :/i18n/tarvisp_th.qm).
//
//   SetLanguage(ChooseLanguage(profile));   // at start: the setting, else the system's locale
//   SetLanguage(Language::kThai);           // every widget gets QEvent::LanguageChange
//
// The setting is key "language" of section [Tarvisp]: "en" or "th"; absent (or anything else)
// follows the system.
#pragma once

#include <QLocale>
#include <QString>
#include <optional>

class CProfile;

enum class Language { kEnglish, kThai };

// Thai when the locale's first user-interface language is Thai; English for every other.
Language SystemLanguage(const QLocale& locale = QLocale::system());
// The setting's value as a language; nothing when absent or not one of "en" and "th".
std::optional<Language> LanguageFromSetting(const QString& value);
QString LanguageSetting(Language language);

// What the profile asks for, else the system's language.
Language ChooseLanguage(const CProfile& profile);
// Remembers `language` in the profile; false when the file could not be written.
bool RememberLanguage(CProfile& profile, Language language);

// Installs the Thai translation or removes it, at once. False when the translation cannot be
// loaded (the window then stays English).
bool SetLanguage(Language language);
Language CurrentLanguage();
