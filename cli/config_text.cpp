// SPDX-License-Identifier: GPL-3.0-or-later
// The reader of settings files: the part of TOML that INI files share.
#include <cstdint>
#include <optional>

#include "cli/config.h"
#include "cli/text.h"

namespace tarvisp::cli {
namespace {

// Turns the text of a settings file into a list of keys with their values, or into one error with
// its line number. ParseSettings hands the text to a Parser, whose Run first scans it for control
// characters, then walks it once with a cursor and a line counter. Setting reads one entry,
// calling Quoted or List where the value is not bare, and leaves the cursor at a line end for Run
// to step over. Trouble at any depth is thrown as a Failure, which ParseSettings catches and turns
// into the error fields.
struct Failure {
  int line;
  std::string text;
};

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A piece of the file quoted in a message: its start, when it is long.
std::string Excerpt(std::string_view text) {
  constexpr std::size_t kShown = 40;
  return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "...";
}

// Good for one Run: nothing sets pos_ and line_ back. text_ is only a view, so the caller's text
// must outlive the parser, while keys and values are copied out.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::vector<SettingLine> Run() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // the byte-order mark some editors write
    // Has to come before the walk, since AtLineEnd and NextLine take a CR for the first half of a
    // CR LF pair.
    RefuseControlCharacters();
    std::vector<SettingLine> settings;
    while (pos_ < text_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      const char c = text_[pos_];
      if (c == '#' || c == ';') {
        SkipComment();
        continue;
      }
      // A bracket here stands where a name would start; the bracket of a list is met only after =,
      // in Setting.
      if (c == '[') {
        throw Failure{line_,
                      "sections are not used: every setting stands at the top, as NAME = VALUE"};
      }
      // A key given twice yields two entries, in file order; nothing is merged or refused here.
      settings.push_back(Setting());
    }
    return settings;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  bool AtLineEnd() const {
    // Every CR stands before an LF: RefuseControlCharacters saw to that.
    return AtEnd() || text_[pos_] == '\n' || text_[pos_] == '\r';
  }
  void NextLine() {
    if (AtEnd()) return;
    // CR LF is stepped over as one line end, so line_ grows by one for either style.
    if (text_[pos_] == '\r') ++pos_;
    ++pos_;
    ++line_;
  }
  void SkipBlanks() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  void SkipComment() {
    while (!AtLineEnd()) ++pos_;
  }
  // Blanks, line ends and comments, as a list that runs over lines may hold.
  void SkipSpace() {
    while (true) {
      SkipBlanks();
      if (AtEnd()) return;
      // Only # starts a comment inside a list; a semicolon there is part of an item.
      if (text_[pos_] == '#') {
        SkipComment();
      } else if (AtLineEnd()) {
        NextLine();
      } else {
        return;
      }
    }
  }

  // A control character other than a tab would reach a terminal, or a callee, from a value.
  void RefuseControlCharacters() const {
    // Counts lines on its own, because this scan runs ahead of the walk and line_ still stands at
    // 1.
    int line = 1;
    for (std::size_t i = pos_; i < text_.size(); ++i) {
      const auto u = static_cast<unsigned char>(text_[i]);
      if (u == '\n') {
        ++line;
      } else if ((u < 0x20 && u != '\t' &&
                  !(u == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n')) ||
                 u == 0x7F) {
        static const char kHex[] = "0123456789ABCDEF";
        // Said without a backslash, which a message shows doubled.
        throw Failure{line, std::string("the line holds a control character (byte ") +
                                kHex[u >> 4] + kHex[u & 15] + " hexadecimal)"};
      }
    }
  }

  SettingLine Setting() {
    SettingLine s;
    s.line = line_;
    const std::size_t start = pos_;
    while (!AtLineEnd() && text_[pos_] != '=' && text_[pos_] != '#') ++pos_;
    std::string_view name = text_.substr(start, pos_ - start);
    // For a name that is all blanks or empty, find_last_not_of gives npos, and npos + 1 wraps to
    // 0, so the name becomes empty and is refused below.
    name = name.substr(0, name.find_last_not_of(" \t") + 1);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
        name.back() == name.front()) {
      name = name.substr(1, name.size() - 2);
    }
    if (name.empty()) throw Failure{line_, "a setting needs its name before ="};
    constexpr std::size_t kLongestName = 64;  // far beyond any option's
    for (const char c : name) {
      // The length is tested inside the loop, which is enough: a name that is too long has
      // characters to loop over.
      if (!IsNameCharacter(c) || name.size() > kLongestName) {
        throw Failure{line_,
                      "'" + Excerpt(name) + "' is no setting's name (a setting is NAME = VALUE)"};
      }
    }
    s.key = name;
    // No = before the line end or comment: the key stands alone, and values stays empty.
    if (AtLineEnd() || text_[pos_] == '#') {
      s.hasValue = false;
      SkipComment();
      return s;
    }
    ++pos_;  // '='
    SkipBlanks();
    if (AtLineEnd() || text_[pos_] == '#') throw Failure{line_, s.key + " has no value after ="};
    const char c = text_[pos_];
    if (c == '"' || c == '\'') {
      s.values = {Quoted()};
      s.bare = false;
    } else if (c == '[') {
      s.values = List(s);
      s.bare = false;
    } else {
      const std::size_t from = pos_;
      while (!AtLineEnd() && text_[pos_] != '#') ++pos_;
      std::string_view value = text_.substr(from, pos_ - from);
      // Ends at the first #, even without a blank before it: a#b gives a. A semicolon stays in the
      // value.
      s.values = {std::string(value.substr(0, value.find_last_not_of(" \t") + 1))};
    }
    SkipBlanks();
    if (!AtEnd() && text_[pos_] == '#') SkipComment();
    // Only a quoted value or a list can leave something here, as in "a" b; a bare value has
    // already run to the # or the line end.
    if (!AtLineEnd()) {
      const std::size_t from = pos_;
      // Used here just to run to the line end, so that the message can quote the rest.
      SkipComment();
      throw Failure{line_, "'" + Excerpt(text_.substr(from, pos_ - from)) +
                               "' follows the value of " + s.key};
    }
    return s;
  }

  // "text" with TOML's escapes, or 'text' as it stands; on one line.
  std::string Quoted() {
    const char quote = text_[pos_++];
    std::string value;
    while (true) {
      if (AtLineEnd()) throw Failure{line_, std::string("the text has no closing ") + quote};
      const char c = text_[pos_++];
      if (c == quote) return value;
      // Between single quotes a backslash is an ordinary character, so 'C:\new' keeps its
      // backslash and its n.
      if (c != '\\' || quote == '\'') {
        value += c;
        continue;
      }
      if (AtLineEnd()) throw Failure{line_, std::string("the text has no closing ") + quote};
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          value += '"';
          break;
        case '\\':
          value += '\\';
          break;
        case 'b':
          value += '\b';
          break;
        case 't':
          value += '\t';
          break;
        case 'n':
          value += '\n';
          break;
        case 'f':
          value += '\f';
          break;
        case 'r':
          value += '\r';
          break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          char32_t code = 0;
          for (std::size_t i = 0; i < digits; ++i) {
            // At the line end a NUL stands in for the digit; it fails the test below, so a short
            // escape never reads into the next line.
            const char h = AtLineEnd() ? '\0' : text_[pos_++];
            const int v = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (v < 0) {
              throw Failure{line_, std::string("the escape ") + e + " needs " +
                                       std::to_string(digits) + " hexadecimal digits"};
            }
            code = code * 16 + static_cast<char32_t>(v);
          }
          // A file name or a command would end at it, unseen.
          if (code == 0) throw Failure{line_, "a setting holds no NUL character"};
          if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            throw Failure{line_, "the escape " + std::string(1, e) + " names no character"};
          }
          value += Utf8(code);
          break;
        }
        default:
          throw Failure{line_, std::string("a backslash and ") + e +
                                   " make no escape (two backslashes stand for one)"};
      }
    }
  }

  // [item, item, ...], over several lines if need be.
  std::vector<std::string> List(const SettingLine& s) {
    ++pos_;  // '['
    std::vector<std::string> items;
    // Built before the walk with the line of the key, since at the end of the text line_ would
    // point far from the list left open.
    const Failure open{s.line, "the list of " + s.key + " has no closing ]"};
    while (true) {
      SkipSpace();
      if (AtEnd()) throw open;
      // Reached at once for [], which gives no items, and also after a last comma, so [a, b,]
      // holds two items.
      if (text_[pos_] == ']') break;
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        items.push_back(Quoted());
      } else if (c == '[') {
        throw Failure{line_, "a list holds no lists"};
      } else {
        const std::size_t from = pos_;
        while (!AtLineEnd() && text_[pos_] != ',' && text_[pos_] != ']' && text_[pos_] != '#') {
          ++pos_;
        }
        std::string_view item = text_.substr(from, pos_ - from);
        item = item.substr(0, item.find_last_not_of(" \t") + 1);
        // Two commas in a row, as in [a,,b], or a comma right after the bracket end up here.
        if (item.empty()) throw Failure{line_, "an empty item in the list of " + s.key};
        items.emplace_back(item);
      }
      SkipSpace();
      if (AtEnd()) throw open;
      if (text_[pos_] == ']') break;
      if (text_[pos_] != ',') {
        // A comma left out, or the closing bracket: which one, only the writer knows.
        throw Failure{
            line_, "the list of " + s.key +
                       (line_ == s.line ? "" : ", opened on line " + std::to_string(s.line) + ",") +
                       " needs a comma or ] here"};
      }
      ++pos_;
    }
    ++pos_;  // ']'
    return items;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

SettingsText ParseSettings(std::string_view text) {
  SettingsText result;
  try {
    result.settings = Parser(text).Run();
  } catch (const Failure& failure) {
    // An error leaves no settings at all, so a caller cannot act on the half that was read before
    // it.
    result.settings.clear();
    result.errorLine = failure.line;
    result.error = failure.text;
  }
  return result;
}

}  // namespace tarvisp::cli
