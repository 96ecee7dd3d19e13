// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/inifile.h"

#include <QStringList>
#include <iterator>
#include <utility>
#include <vector>

namespace {

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity kNames = Qt::CaseInsensitive;  // as QSettings on Windows
#else
constexpr Qt::CaseSensitivity kNames = Qt::CaseSensitive;
#endif

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsSpecial(char c) {
  return c == '\n' || c == '\r' || c == '"' || c == ';' || c == '=' || c == '\\';
}
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The escapes a value may hold, by their letter; QSettings writes all but the last two.
constexpr std::pair<char, char> kEscapes[] = {
    {'a', '\a'}, {'b', '\b'}, {'f', '\f'},  {'n', '\n'}, {'r', '\r'},  {'t', '\t'},
    {'v', '\v'}, {'"', '"'},  {'\\', '\\'}, {'?', '?'},  {'\'', '\''},
};
constexpr std::size_t kWrittenEscapes = std::size(kEscapes) - 2;

// One line as QSettings takes it: [start, end) is its text without the line end and without a
// comment after it (a quoted value or a backslash may carry it over several lines of the file);
// `equals` is its first '=' outside quotes, -1 when it has none.
struct RawLine {
  qsizetype start = 0;
  qsizetype end = 0;
  qsizetype equals = -1;
};

// The next line from `pos` on; false at the end of the text. Comment lines are passed over.
bool NextLine(const QByteArray& data, qsizetype& pos, RawLine& line) {
  const qsizetype size = data.size();
  bool quoted = false;
  line.equals = -1;
  qsizetype start = pos;
  while (start < size && IsSpace(data[start])) ++start;
  qsizetype i = start;
  while (i < size) {
    char ch = data[i];
    while (!IsSpecial(ch)) {
      if (++i == size) goto done;
      ch = data[i];
    }
    ++i;
    if (ch == '=') {
      if (!quoted && line.equals == -1) line.equals = i - 1;
    } else if (ch == '\n' || ch == '\r') {
      if (i == start + 1) {
        ++start;
      } else if (!quoted) {
        --i;
        goto done;
      }
    } else if (ch == '\\') {
      if (i < size) {
        const char next = data[i++];
        if (i < size && ((next == '\n' && data[i] == '\r') || (next == '\r' && data[i] == '\n'))) {
          ++i;
        }
      }
    } else if (ch == '"') {
      quoted = !quoted;
    } else if (i == start + 1) {  // ';' opens the line: a comment to its end
      while (i < size && data[i] != '\n' && data[i] != '\r') ++i;
      while (i < size && IsSpace(data[i])) ++i;
      start = i;
    } else if (!quoted) {  // ';' after the text: the rest is a comment
      --i;
      goto done;
    }
  }
done:
  pos = i;
  line.start = start;
  line.end = i;
  return i > start;
}

// A section's header or a key, where the text has it.
struct Entry {
  QString section;
  bool header = false;
  QByteArray key;
  qsizetype lineEnd = 0;     // where the line's text ends
  qsizetype valueStart = 0;  // keys: the value, blanks around it left out
  qsizetype valueEnd = 0;
};

std::vector<Entry> Entries(const QByteArray& data) {
  std::vector<Entry> entries;
  QString section;
  qsizetype pos = data.startsWith("\xEF\xBB\xBF") ? 3 : 0;  // a byte-order mark
  RawLine line;
  while (NextLine(data, pos, line)) {
    Entry e;
    e.lineEnd = line.end;
    if (data[line.start] == '[') {
      qsizetype close = data.indexOf(']', line.start);
      if (close == -1 || close >= line.end) close = line.end;
      section = QString::fromUtf8(data.mid(line.start + 1, close - line.start - 1).trimmed());
      if (section.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0) section.clear();
      e.section = section;
      e.header = true;
      entries.push_back(std::move(e));
      continue;
    }
    if (line.equals == -1) continue;
    qsizetype keyEnd = line.equals;
    while (keyEnd > line.start && IsBlank(data[keyEnd - 1])) --keyEnd;
    qsizetype valueStart = line.equals + 1;
    while (valueStart < line.end && IsBlank(data[valueStart])) ++valueStart;
    qsizetype valueEnd = line.end;
    while (valueEnd > valueStart && IsBlank(data[valueEnd - 1])) --valueEnd;
    e.section = section;
    e.key = data.mid(line.start, keyEnd - line.start);
    e.valueStart = valueStart;
    e.valueEnd = valueEnd;
    entries.push_back(std::move(e));
  }
  return entries;
}

bool Holds(const Entry& e, QStringView section, QStringView key) {
  return !e.header && e.section.compare(section, kNames) == 0 &&
         QString::fromUtf8(e.key).compare(key, kNames) == 0;
}

void ChopBlanks(QString& text, qsizetype limit) {
  qsizetype n = text.size();
  while (n > limit && (text[n - 1] == u' ' || text[n - 1] == u'\t')) --n;
  text.truncate(n);
}

// A value's text as QSettings takes it apart: quotes, escapes, and commas outside quotes between
// the items of a list (joined again with commas here).
QString Unescaped(QByteArrayView text) {
  QStringList items;
  QString item;
  bool list = false;
  bool quoted = false;
  bool itemQuoted = false;
  qsizetype i = 0;
  qsizetype chopLimit = 0;
  const auto skipBlanks = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  skipBlanks();
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == '\\') {
      if (++i >= text.size()) break;
      const char code = text[i++];
      bool named = false;
      for (const auto& [letter, character] : kEscapes) {
        if (code == letter) {
          item += QLatin1Char(character);
          named = true;
        }
      }
      if (!named && code == 'x' && i < text.size() && IsHex(text[i])) {
        char16_t value = 0;
        while (i < text.size() && IsHex(text[i]))
          value = static_cast<char16_t>(value * 16 + HexValue(text[i++]));
        item += QChar(value);
      } else if (!named && code >= '0' && code <= '7') {
        char16_t value = static_cast<char16_t>(code - '0');
        while (i < text.size() && text[i] >= '0' && text[i] <= '7') {
          value = static_cast<char16_t>(value * 8 + (text[i++] - '0'));
        }
        item += QChar(value);
      } else if (!named && (code == '\n' || code == '\r')) {
        // A line continued: "\r\n" and "\n\r" are one line end.
        if (i < text.size() && (text[i] == '\n' || text[i] == '\r') && text[i] != code) ++i;
      }
      chopLimit = item.size();
    } else if (ch == '"') {
      ++i;
      itemQuoted = true;
      quoted = !quoted;
      if (!quoted) {
        skipBlanks();
        chopLimit = item.size();
      }
    } else if (ch == ',' && !quoted) {
      if (!itemQuoted) ChopBlanks(item, chopLimit);
      list = true;
      items.append(item);
      item.clear();
      itemQuoted = false;
      ++i;
      skipBlanks();
      chopLimit = 0;
    } else {
      qsizetype j = i + 1;
      while (j < text.size() && text[j] != '\\' && text[j] != '"' && text[j] != ',') ++j;
      item += QString::fromUtf8(text.sliced(i, j - i));
      i = j;
    }
  }
  if (!itemQuoted) ChopBlanks(item, chopLimit);
  if (!list) return item;
  items.append(item);
  return items.join(QLatin1Char(','));
}

// What QSettings makes of a value's text that starts with '@'; nothing for "@Invalid()".
std::optional<QString> Variant(const QString& text) {
  if (!text.startsWith(QLatin1Char('@'))) return text;
  if (text.endsWith(QLatin1Char(')'))) {
    for (const QLatin1String wrapper : {QLatin1String("@ByteArray("), QLatin1String("@String(")}) {
      if (text.startsWith(wrapper)) return text.sliced(wrapper.size()).chopped(1);
    }
    if (text == QLatin1String("@Invalid()")) return std::nullopt;
  }
  if (text.startsWith(QLatin1String("@@"))) return text.sliced(1);
  return text;
}

// Ends the text's last line, so that what follows starts a line of its own; a backslash at its end
// would carry the line on over one line end.
void EndLastLine(QByteArray& text, const QByteArray& end) {
  if (!text.endsWith('\n') && !text.endsWith('\r')) text += end;
  qsizetype at = text.size();
  while (at > 0 && (text[at - 1] == '\n' || text[at - 1] == '\r')) --at;
  qsizetype backslashes = 0;
  while (at > backslashes && text[at - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 1) text += end;
}

QByteArray LineEnd(const QByteArray& text) {
  if (text.contains("\r\n")) return "\r\n";
#ifdef Q_OS_WIN
  if (!text.contains('\n')) return "\r\n";
#endif
  return "\n";
}

}  // namespace

std::optional<QString> IniValue(const QByteArray& text, QStringView section, QStringView key) {
  std::optional<QString> value;
  for (const Entry& e : Entries(text)) {
    if (!Holds(e, section, key)) continue;
    value =
        Variant(Unescaped(QByteArrayView(text).sliced(e.valueStart, e.valueEnd - e.valueStart)));
  }
  return value;
}

QByteArray IniEscaped(const QString& value) {
  QString text = value;
  if (text.contains(QChar::Null)) {
    text = QLatin1String("@String(") + text + QLatin1Char(')');
  } else if (text.startsWith(QLatin1Char('@'))) {
    text.prepend(QLatin1Char('@'));
  }
  QByteArray out;
  bool quote = false;
  bool hexBefore = false;  // a digit after "\xNN" would be read as part of it
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t ch = text[i].unicode();
    if (ch == u';' || ch == u',' || ch == u'=') quote = true;
    if (hexBefore && ch < 0x80 && IsHex(static_cast<char>(ch))) {
      out += "\\x" + QByteArray::number(ch, 16);
      continue;
    }
    hexBefore = false;
    if (ch == u'\0') {
      out += "\\0";
      hexBefore = true;
      continue;
    }
    bool named = false;
    for (std::size_t e = 0; e < kWrittenEscapes && !named; ++e) {
      if (ch == static_cast<char16_t>(kEscapes[e].second)) {
        out += '\\';
        out += kEscapes[e].first;
        named = true;
      }
    }
    if (named) continue;
    if (ch <= 0x1F) {
      out += "\\x" + QByteArray::number(ch, 16);
      hexBefore = true;
    } else if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      out += QStringView(text).sliced(i, 2).toUtf8();
      ++i;
    } else {
      out += QString(text[i]).toUtf8();
    }
  }
  if (quote || out.startsWith(' ') || out.endsWith(' ')) out = '"' + out + '"';
  return out;
}

QByteArray WithIniValue(const QByteArray& text, QStringView section, QStringView key,
                        const QString& value) {
  const std::vector<Entry> entries = Entries(text);
  const QByteArray escaped = IniEscaped(value);
  const QByteArray end = LineEnd(text);
  const QByteArray line = key.toUtf8() + '=' + escaped + end;
  QByteArray out = text;
  // From the back, so that the places still to change stay where they were.
  bool found = false;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if (!Holds(*e, section, key)) continue;
    out.replace(e->valueStart, e->valueEnd - e->valueStart, escaped);
    found = true;
  }
  // Otherwise after the last key, or else the header, of the section's last block; a section the
  // file lacks at its end, after a blank line.
  const Entry* last = nullptr;
  for (const Entry& e : entries) {
    if (!found && e.section.compare(section, kNames) == 0) last = &e;
  }
  if (last != nullptr) {
    qsizetype at = last->lineEnd;
    while (at < out.size() && out[at] != '\n' && out[at] != '\r') ++at;
    if (at == out.size()) {
      EndLastLine(out, end);
      at = out.size();
    } else {
      at += out.mid(at, 2) == "\r\n" ? 2 : 1;
    }
    out.insert(at, line);
  } else if (!found) {
    if (!out.isEmpty()) {
      EndLastLine(out, end);
      if (!out.endsWith(end + end)) out += end;
    }
    out += '[' + section.toUtf8() + ']' + end + line;
  }
  if (IniValue(out, section, key) == value) return out;
  // The file ends inside a quote, which would take in what follows: the key goes first, in a
  // section of its own, and the rest stays as it was (what stood before any section, in the
  // general one).
  const qsizetype mark = text.startsWith("\xEF\xBB\xBF") ? 3 : 0;
  return text.left(mark) + '[' + section.toUtf8() + ']' + end + line + "[General]" + end +
         text.mid(mark);
}
