#include "lib/config/JSONEscape.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/primitives/HXCStrBuffer.h"

namespace {

std::string unescape(const std::string& s) {
  char* out = json_unescape_copy(s.data(), s.size());
  std::string r(out);
  delete[] out;
  return r;
}

TEST(JSONEscape, EscapesQuotesBackslashesAndControlCharacters) {
  struct Row {
    const char* name;
    std::string text;
    std::string escaped;
  };
  const Row rows[] = {
      {"plain", "abc", "abc"},
      {"empty", "", ""},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other controls", std::string("\x01\x1f", 2), "\\u0001\\u001F"},
      {"DEL and slash kept", "\x7f/", "\x7f/"},
      {"UTF-8 kept", "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"invalid UTF-8 kept", "\xff\xc3", "\xff\xc3"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(json_escape(r.text), r.escaped) << r.name;
    HXCStrBuffer out(4);
    json_escape_append(out, r.text.c_str(), r.text.size());
    EXPECT_EQ(std::string(out.str()), r.escaped) << r.name;
    EXPECT_EQ(unescape(r.escaped), r.text) << r.name;
  }
}

TEST(JSONEscape, QuoteAppendWritesNullAsEmptyText) {
  HXCStrBuffer out(4);
  json_quote_append(out, nullptr);
  json_quote_append(out, "a\"");
  EXPECT_STREQ(out.str(), "\"\"\"a\\\"\"");
}

TEST(JSONEscape, UnescapeDecodesEveryEscape) {
  struct Row {
    const char* name;
    std::string escaped;
    std::string text;
  };
  const Row rows[] = {
      {"simple", R"(\"\/\\\b\f\n\r\t)", "\"/\\\b\f\n\r\t"},
      {"one byte", R"(\u0041)", "A"},
      {"two bytes", R"(\u00E9)", "\xc3\xa9"},
      {"three bytes", R"(\u20ac)", "\xe2\x82\xac"},
      {"surrogate pair", R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {"highest code point", R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
      // Sequences the scanner refuses are copied as written.
      {"unknown escape", R"(\x)", R"(\x)"},
      {"NUL escape", R"(\u0000)", R"(\u0000)"},
      {"lone high surrogate", R"(\uD800x)", R"(\uD800x)"},
      {"lone low surrogate", R"(\uDC00)", R"(\uDC00)"},
      {"short unicode", R"(\u12)", R"(\u12)"},
      {"trailing backslash", "a\\", "a\\"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(unescape(r.escaped), r.text) << r.name;
  }
}

TEST(JSONEscape, EveryByteSurvivesEscapeThenUnescape) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(unescape(json_escape(all)), all);
}

}  // namespace
