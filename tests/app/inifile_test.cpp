// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file read and written line by line, held against QSettings itself: what it reads
// from a file, the editor reads alike; what the editor writes, QSettings reads back as written,
// in the very form QSettings would have written it; and nothing else in the file changes.
#include "app/inifile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }

  QString Write(const QByteArray& text) {
    const QString path = dir.filePath(QStringLiteral("s%1.ini").arg(++files));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
  }
  // What QSettings reads for `key` in section T; a list joined with commas, as the profile
  // gives it.
  std::optional<QString> QtReads(const QByteArray& text, const QString& key) {
    QSettings settings(Write(text), QSettings::IniFormat);
    const QVariant value = settings.value(QStringLiteral("T/") + key);
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(u',');
    return value.toString();
  }
  // The line QSettings writes for `value` of key k in section T.
  QByteArray QtWrites(const QString& value) {
    const QString path = Write({});
    {
      QSettings settings(path, QSettings::IniFormat);
      settings.setValue(QStringLiteral("T/k"), value);
    }
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    const qsizetype at = text.indexOf("\nk=");
    return at < 0 ? QByteArray() : text.mid(at + 3, text.indexOf('\n', at + 1) - at - 3);
  }

  QTemporaryDir dir;
  int files = 0;
};

TEST_F(IniFileTest, ReadsWhatQSettingsReads) {
  const char* const texts[] = {
      "[T]\nk=plain\n",
      "[T]\n  k = spaced out  \n",
      "[T]\nk=a;b\n",  // a comment after the value
      "[T]\nk=\"a;b\" ; and a comment\n",
      "[T]\nk=a # not a comment\n",
      "[T]\n#k=hash keys are keys\nk=1\n",
      "; a comment\n[T]\n; k=commented out\n",
      "[T]\nk=a, b ,c\n",  // a list
      "[T]\nk=\"x\" y\n",
      "[T]\nk=\\x41\\102\\t\\\"\\\\\n",
      "[T]\nk=\"quoted \\\"and\\\" escaped\"\n",
      "[T]\nk=one \\\nnext\n",  // a line continued
      "[T]\nk=\"two\nlines\"\n",
      "[T]\nk=first\nk=last\n",
      "[T]\nk=first\n[U]\nk=other\n[T]\nk=second block\n",
      "[ T ]\nk=trimmed section\n",
      "\xEF\xBB\xBF[T]\nk=after a byte-order mark\n",
      "[T]\r\nk=crlf\r\nj=2\r\n",
      "[T]\nk=\n",
      "[T]\nk=@@at\n",
      "[T]\nk=@Invalid()\n",
      "[T]\nk=\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2/\xC3\xA9\n",
      "[t]\nk=other case\n",
      "[T]\nK=other case\n",
      "k=no section\n[T]\n",
      "[General]\nk=general\n",
      "[T]\nkey=longer name\n",
      "[T]\nk\n",
      "",
  };
  for (const char* file : texts) {
    SCOPED_TRACE(file);
    const QByteArray text(file);
    const std::optional<QString> qt = QtReads(text, QStringLiteral("k"));
    const std::optional<QString> ours = IniValue(text, u"T", u"k");
    EXPECT_EQ(ours.has_value(), qt.has_value());
    if (ours && qt) {
      EXPECT_EQ(*ours, *qt);
    }
  }
}

// Files made of the characters that matter to the format, in any order: the editor reads what
// QSettings reads, and what it writes into any of them, both read back as written.
TEST_F(IniFileTest, AgreesWithQSettingsOnMadeUpFiles) {
  static constexpr char kPieces[][5] = {
      "[T]", "[U]", "k", "k", "j",  "=", "=", ";",    "\"",   "\\", "\n", "\r",    " ",
      ",",   "@",   "#", "x", "\t", "[", "]", "\\x4", "\r\n", "\n", "\n", "[T]\n", "[U]\n"};
  std::mt19937 random(28);
  for (int n = 0; n < 5000; ++n) {
    QByteArray text;
    const int pieces = static_cast<int>(random() % 24);
    for (int i = 0; i < pieces; ++i) text += kPieces[random() % std::size(kPieces)];
    SCOPED_TRACE(text.toStdString());
    ASSERT_EQ(IniValue(text, u"T", u"k"), QtReads(text, QStringLiteral("k")));
    const QByteArray written = WithIniValue(text, u"T", u"k", QStringLiteral("a;b"));
    SCOPED_TRACE(written.toStdString());
    ASSERT_EQ(QtReads(written, QStringLiteral("k")), QStringLiteral("a;b"));
    ASSERT_EQ(IniValue(written, u"T", u"k"), QStringLiteral("a;b"));
    // The other keys keep their values.
    ASSERT_EQ(QtReads(written, QStringLiteral("j")), QtReads(text, QStringLiteral("j")));
    ASSERT_EQ(IniValue(written, u"U", u"k"), IniValue(text, u"U", u"k"));
  }
}

TEST_F(IniFileTest, WritesAsQSettingsWritesAndQSettingsReadsItBack) {
  const char* const values[] = {
      "plain",
      "2",
      "a b",
      " lead",
      "trail ",
      "a,b",
      "a;b",
      "a#b",
      "a=b",
      "a\"b",
      "a\\b",
      "tab\there",
      "nl\nx",
      "@at",
      "[x]",
      "",
      "a\\,b",
      "C:\\x\\y.hex",
      "\x01"
      "1",
      "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2/\xC3\xA9",
      "\xF0\x9F\x98\x80 emoji",
  };
  for (const char* raw : values) {
    const QString value = QString::fromUtf8(raw);
    SCOPED_TRACE(raw);
    EXPECT_EQ(IniEscaped(value), QtWrites(value));
    const QByteArray text = WithIniValue("[T]\nk=old\n", u"T", u"k", value);
    EXPECT_EQ(QtReads(text, QStringLiteral("k")), value) << text.toStdString();
    EXPECT_EQ(IniValue(text, u"T", u"k"), value);
  }
}

// Only the value of the key written changes: spaces around it, comments, other keys and
// sections, line ends and the order of everything stay as they were.
TEST_F(IniFileTest, AWriteChangesOnlyItsOwnValue) {
  struct Case {
    const char* before;
    const char* key;
    const char* after;
  };
  const Case cases[] = {
      {"; mine\n[T]\nk = 1 ; the port\nj=x\n", "k", "; mine\n[T]\nk = 2 ; the port\nj=x\n"},
      {"[T]\r\nk=1\r\n\r\n[U]\r\n", "k", "[T]\r\nk=2\r\n\r\n[U]\r\n"},
      {"[T]\nk=1\nk=3\n", "k", "[T]\nk=2\nk=2\n"},
      {"[T]\nk=\"long,\n quoted\"\nj=x\n", "k", "[T]\nk=2\nj=x\n"},
      {"[T]\nj=x\n\n; about U\n[U]\nu=1\n", "k", "[T]\nj=x\nk=2\n\n; about U\n[U]\nu=1\n"},
      {"[T]\n[U]\nu=1\n", "k", "[T]\nk=2\n[U]\nu=1\n"},
      {"[T]\nj=x\n[U]\n[T]\ni=y", "k", "[T]\nj=x\n[U]\n[T]\ni=y\nk=2\n"},
      {"# hand-written\n[Ports]\nCOM1=sim\n", "k",
       "# hand-written\n[Ports]\nCOM1=sim\n\n[T]\nk=2\n"},
      {"[Ports]\nCOM1=sim", "k", "[Ports]\nCOM1=sim\n\n[T]\nk=2\n"},
      {"", "k", "[T]\nk=2\n"},
      {"\xEF\xBB\xBF[T]\nk=1\n", "k", "\xEF\xBB\xBF[T]\nk=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const QByteArray after =
        WithIniValue(c.before, u"T", QString::fromLatin1(c.key), QStringLiteral("2"));
    EXPECT_EQ(after.toStdString(), std::string(c.after));
    EXPECT_EQ(QtReads(after, QString::fromLatin1(c.key)), QStringLiteral("2"));
  }
}

}  // namespace
