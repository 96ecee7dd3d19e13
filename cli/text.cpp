// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/text.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace tarvisp::cli {
namespace {

bool Continuation(unsigned char b) {
  return (b & 0xC0u) == 0x80u;
}

// The length of the sequence a UTF-8 lead byte starts, and the bits it carries; 0 for a byte
// that starts none.
std::size_t SequenceLength(unsigned char lead, char32_t& bits) {
  if (lead < 0x80) {
    bits = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    bits = lead & 0x1Fu;
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    bits = lead & 0x0Fu;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    bits = lead & 0x07u;
    return 4;
  }
  return 0;
}

// The length of the UTF-8 sequence at the start of `text`, and its code point; 0 when the first
// byte starts none: a continuation byte, a sequence cut short, overlong, a surrogate or beyond
// U+10FFFF.
std::size_t Utf8Sequence(std::string_view text, char32_t& code) {
  const std::size_t length = SequenceLength(static_cast<unsigned char>(text.front()), code);
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!Continuation(b)) return 0;
    code = (code << 6) | (b & 0x3Fu);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool valid =
      code >= kShortest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  return valid ? length : 0;
}

// The length of the UTF-8 sequence at the start of `text` whose code point is no control
// character (C0, DEL, C1); 0 when the first byte does not start one.
std::size_t PrintableSequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
#ifndef _WIN32
  // Escaped itself, so that a name holding "\n" reads apart from one holding a newline. On
  // Windows it separates the parts of a path and is in no name.
  if (lead == '\\') return 0;
#endif
  if (lead >= 0x20 && lead < 0x7F) return 1;
  char32_t code = 0;
  const std::size_t length = lead < 0x80 ? 0 : Utf8Sequence(text, code);
  // The marks and overrides of bidirectional text would reorder the rest of the line on screen.
  const bool bidi = code == 0x061C || code == 0x200E || code == 0x200F ||
                    (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
  return length != 0 && code > 0x9F && !bidi ? length : 0;
}

void Unicode(std::string& out, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", value & 0xFFFFu);
  out += escape;
}

// A string as JSON: printable ASCII as it is, the rest escaped as nlohmann's ensure_ascii does,
// and a stray byte as its lone surrogate.
void JsonString(std::string_view text, std::string& out) {
  out += '"';
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.front());
    char32_t code = 0;
    const std::size_t length = b < 0x80 ? 1 : Utf8Sequence(text, code);
    text.remove_prefix(length == 0 ? 1 : length);
    if (length == 0) {
      Unicode(out, 0xDC00u | b);
      continue;
    }
    if (length > 1) {
      if (code > 0xFFFF) {
        code -= 0x10000;
        Unicode(out, 0xD800u | static_cast<unsigned>(code >> 10));
        Unicode(out, 0xDC00u | static_cast<unsigned>(code & 0x3FFu));
      } else {
        Unicode(out, static_cast<unsigned>(code));
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          Unicode(out, b);
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

void Json(const nlohmann::ordered_json& value, std::string& out) {
  if (value.is_string()) {
    JsonString(value.get_ref<const std::string&>(), out);
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      JsonString(key, out);
      out += ':';
      Json(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      Json(value[i], out);
    }
    out += ']';
  } else {
    out += value.dump();  // numbers, booleans and null carry no text
  }
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    if (const std::size_t n = PrintableSequence(text); n != 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    const auto b = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

std::string JsonText(const nlohmann::ordered_json& value) {
  std::string out;
  Json(value, out);
  return out;
}

std::size_t UnfinishedUtf8(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if (Continuation(b)) continue;
    char32_t bits = 0;
    const std::size_t length = SequenceLength(b, bits);
    return length > back ? back : 0;
  }
  return 0;
}

std::string Utf8(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

}  // namespace tarvisp::cli
