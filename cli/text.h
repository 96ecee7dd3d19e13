// SPDX-License-Identifier: GPL-3.0-or-later
// Text that tarvisp-cli shows: names and the target's bytes as a terminal and as JSON carry them.
//
//   Printable("odd\n.hex")                         // "odd\\n.hex": one line, nothing that acts
//   JsonText(nlohmann::ordered_json{{"text", s}})  // one line of JSON; a stray byte FF as \udcff
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tarvisp::cli {

// `text` with every control character, and every byte that is not part of UTF-8, as an escape
// (\n, \x1B, \xFF), so that a name cannot split a line or reach the terminal as a command.
std::string Printable(std::string_view text);

// `value` as one line of JSON with every character beyond printable ASCII as \uXXXX (a surrogate
// pair beyond U+FFFF), so that no control, C1 or bidirectional character reaches a terminal. A
// byte XX of a string that is not part of UTF-8 becomes the lone surrogate \udcXX, as Python's
// "surrogateescape" reads it: no byte is lost, and a stray byte never reads as a character.
std::string JsonText(const nlohmann::ordered_json& value);

// The code point `code` (up to U+10FFFF) in UTF-8.
std::string Utf8(char32_t code);

// How many bytes at the end of `text` begin a UTF-8 sequence that more bytes may still complete
// (0 to 3): where a piece cut from a longer text had better end.
std::size_t UnfinishedUtf8(std::string_view text);

}  // namespace tarvisp::cli
