// SPDX-License-Identifier: GPL-3.0-or-later
// Names and the target's bytes as tarvisp-cli's JSON carries them.
#include "cli/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/report.h"

namespace tarvisp::cli {
namespace {

using Json = nlohmann::ordered_json;

// Valid UTF-8 comes out exactly as nlohmann's ASCII-only dump writes it: every control, C1,
// bidirectional and other character beyond printable ASCII as \uXXXX.
TEST(JsonText, ValidTextIsEscapedAsBefore) {
  std::mt19937 random(28);
  std::uniform_int_distribution<std::uint32_t> any(0, 0x10FFFF);
  std::uniform_int_distribution<std::uint32_t> ascii(0, 0x7F);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0; i < 12; ++i) {
      char32_t code = i % 2 == 0 ? ascii(random) : any(random);
      if (code >= 0xD800 && code <= 0xDFFF) code = 0x202E;
      text += Utf8(code);
    }
    const Json line = {{"event", "output"}, {"board", 1}, {"text", text}, {"seconds", 0.25}};
    ASSERT_EQ(JsonText(line), line.dump(-1, ' ', true)) << round;
  }
  const Json nested = {{"a", {1, "\n", true}}, {"b", {{"c", nullptr}}}};
  EXPECT_EQ(JsonText(nested), nested.dump(-1, ' ', true));
}

// A byte that is not part of UTF-8 is its own lone surrogate, \udc80 to \udcff, as Python's
// surrogateescape takes it; it never reads as a character, U+FFFD included.
TEST(JsonText, StrayBytesAreLoneSurrogates) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"odd\xff\xfe.hex", R"("odd\udcff\udcfe.hex")"},
      {"\xef\xbf\xbd", R"("\ufffd")"},                         // U+FFFD itself
      {"\xc3", R"("\udcc3")"},                                 // cut short at the end
      {"\xe2\x82x", R"("\udce2\udc82x")"},                     // cut short before a character
      {"\xc0\xaf", R"("\udcc0\udcaf")"},                       // overlong '/'
      {"\xed\xb3\xbf", R"("\udced\udcb3\udcbf")"},             // U+DCFF, a surrogate, encoded
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},   // beyond U+10FFFF
      {"\x80\xc3\xb1", R"("\udc80\u00f1")"},                   // a lone continuation, then ñ
      {"\xf0\x9f\x83\x80\x80", R"("\ud83c\udcc0\udc80")"},    // U+1F0C0, then a stray 80
  };
  for (const auto& c : cases) EXPECT_EQ(JsonText(Json(c.text)), c.json) << Printable(c.text);
  EXPECT_NE(JsonText(Json("\xff")), JsonText(Json("\xc3\xbf")));
}

TEST(JsonText, UnfinishedUtf8IsWhereAPieceShouldEnd) {
  const struct {
    std::string text;
    std::size_t unfinished;
  } cases[] = {
      {"", 0},           {"abc", 0},          {"a\xc3", 1},   {"a\xc3\xb1", 0},
      {"\xe2\x82", 2},   {"\xe2\x82\xac", 0}, {"\xf0\x9f", 2}, {"\xf0\x9f\x98", 3},
      {"\xf0\x9f\x98\x80", 0}, {"\x80\x80\x80", 0}, {"\xff", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(UnfinishedUtf8(c.text), c.unfinished) << Printable(c.text);
}

// A program that never ends its line comes in output events of at most 4 KB, each ending between
// characters; what they carry together is every byte that came.
TEST(JsonText, OutputWithoutALineEndComesInPiecesOfAtMost4Kb) {
  std::ostringstream out, err;
  Reporter reporter(out, err, ProgressMode::kJson, {"sim"});
  const std::string printed = std::string(4095, 'a') + "\xc3\xb1" + std::string(5000, 'b') + "\xff";
  reporter.MonitorOutput(1, printed);
  Reporter::MonitorEnding ending;
  ending.reason = "time";
  reporter.MonitorEnd(1, ending);
  const std::string pieces[] = {std::string(4095, 'a'), "\xc3\xb1" + std::string(4094, 'b'),
                                std::string(906, 'b') + "\xff"};
  std::string expected;
  for (const std::string& piece : pieces) {
    expected += JsonText({{"event", "output"}, {"board", 1}, {"port", "sim"}, {"text", piece}});
    expected += '\n';
  }
  EXPECT_EQ(out.str(), expected);
}

}  // namespace
}  // namespace tarvisp::cli
