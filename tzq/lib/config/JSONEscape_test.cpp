#include "lib/config/JSONEscape.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/charset/ConvertUTF.h"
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
  };
  for (const Row& r : rows) {
    EXPECT_EQ(json_escape(r.text), r.escaped) << r.name;
    HXCStrBuffer out(4);
    json_escape_append(out, r.text.c_str(), r.text.size());
    EXPECT_EQ(std::string(out.str()), r.escaped) << r.name;
    EXPECT_EQ(unescape(r.escaped), r.text) << r.name;
  }
}

// Only well-formed UTF-8 leaves the escaper: any other byte is written as the character of
// the same value (its Latin-1 reading), and that is what a reader then gets back.
TEST(JSONEscape, BytesOutsideWellFormedUTF8AreWrittenAsTheirLatin1Characters) {
  struct Row {
    const char* name;
    std::string text;
    std::string escaped;
  };
  const Row rows[] = {
      {"Latin-1 output of a command", "caf\xe9 \xa0\xff", "caf\xc3\xa9 \xc2\xa0\xc3\xbf"},
      {"lead byte cut by the end", "ab\xc3", "ab\xc3\x83"},
      {"lead byte before ASCII", "\xe2x\"", "\xc3\xa2x\\\""},
      {"stray continuation byte", "\x80", "\xc2\x80"},
      {"overlong NUL", std::string("\xc0\x80", 2), "\xc3\x80\xc2\x80"},
      {"encoded surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
      {"valid runs either side kept",
       "\xc3\xa9\xff\xe2\x82\xac", "\xc3\xa9\xc3\xbf\xe2\x82\xac"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string escaped = json_escape(r.text);
    EXPECT_EQ(escaped, r.escaped);
    EXPECT_EQ(isValidUTFString(escaped.c_str()), 1);
    HXCStrBuffer out(4);
    json_escape_append(out, r.text.c_str(), r.text.size());
    EXPECT_EQ(std::string(out.str()), r.escaped);
    // Read back and written again, the text no longer changes.
    EXPECT_EQ(json_escape(unescape(escaped)), escaped);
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

// Every ASCII byte and every character of the Latin-1 range written in UTF-8 survives
// escape-then-unescape; the bytes 0x80 to 0xFF on their own come back as those characters.
TEST(JSONEscape, EveryCharacterSurvivesEscapeThenUnescape) {
  std::string ascii;
  std::string raw_high;
  std::string utf8_high;
  for (int c = 1; c < 256; ++c) {
    if (c < 0x80) {
      ascii += static_cast<char>(c);
    } else {
      raw_high += static_cast<char>(c);
      utf8_high += static_cast<char>(0xC0 | (c >> 6));
      utf8_high += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  EXPECT_EQ(unescape(json_escape(ascii)), ascii);
  EXPECT_EQ(unescape(json_escape(utf8_high)), utf8_high);
  EXPECT_EQ(unescape(json_escape(raw_high)), utf8_high);
  EXPECT_EQ(unescape(json_escape(ascii + raw_high)), ascii + utf8_high);
}

// The terminated form finds the text's end itself: the same output as with a length, for a
// special byte at every position, and for texts that end at the last byte of a page followed
// by one that cannot be read.
TEST(JSONEscape, TerminatedTextsAreEscapedLikeMeasuredOnesUpToAPageEnd) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\xc3\xa9", "\xff", "\x7f", "x"};
  for (const std::string& byte : specials) {
    for (size_t at = 0; at <= 20; ++at) {
      for (size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(at, 'a') + byte + std::string(after, 'b');
        HXCStrBuffer measured(0), terminated(0);
        json_escape_append(measured, text.c_str(), text.size());
        json_escape_append(terminated, text.c_str());
        EXPECT_EQ(std::string(terminated.str()), std::string(measured.str())) << at << "/" << after;
      }
    }
  }

  // Two pages, the second one unreadable: a read past the terminator faults.
#ifdef _WIN32
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const long page = static_cast<long>(si.dwPageSize);
  char* area = static_cast<char*>(
      VirtualAlloc(nullptr, static_cast<size_t>(2 * page), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(area, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(area + page, static_cast<size_t>(page), PAGE_NOACCESS, &old));
#else
  const long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, static_cast<size_t>(page), PROT_NONE), 0);
#endif
  for (size_t len = 0; len <= 20; ++len) {
    char* text = area + page - 1 - len;  // the terminator is the page's last byte
    std::memset(text, 'p', len);
    if (len > 3) text[len / 2] = '"';
    text[len] = '\0';
    HXCStrBuffer out(0);
    json_escape_append(out, text);
    std::string want(text, len);
    if (len > 3) want.replace(len / 2, 1, "\\\"");
    EXPECT_EQ(std::string(out.str()), want) << len;
    HXCStrBuffer quoted(0);
    json_quote_append(quoted, text);
    EXPECT_EQ(std::string(quoted.str()), "\"" + want + "\"") << len;
  }
#ifdef _WIN32
  VirtualFree(area, 0, MEM_RELEASE);
#else
  munmap(area, static_cast<size_t>(2 * page));
#endif
}

// The pieces around a text go in with it, as the three appends they stand for would write them:
// for texts with a byte that needs a look anywhere (within the first word, across the writer's
// 256-byte steps), texts longer than those steps, null, and in builders that start small or
// whose ceiling falls anywhere in the piece (the same text, the same flag).
TEST(JSONEscape, BetweenWritesWhatTheThreeAppendsWriteUpToEveryCeiling) {
  const std::string bytes[] = {"x", "\"", "\n", "\x01", "\xc3\xa9", "\xff"};
  std::vector<std::string> texts;
  for (const std::string& byte : bytes) {
    for (size_t at : {0, 1, 7, 8, 9, 15}) texts.push_back(std::string(at, 'a') + byte + std::string(at % 5, 'b'));
    for (size_t at : {240, 246, 247, 248, 255, 256, 257, 511, 600}) {
      texts.push_back(std::string(at, 'a') + byte + std::string(40, 'b'));
    }
  }
  texts.push_back("");
  texts.push_back(std::string(1000, 'p'));
  struct Around {
    std::string_view before, after;
  };
  const Around arounds[] = {{"\"", "\""}, {",\n\"", "\" : "}, {"", ""}, {"123456789", "\""}};
  const std::string head = "{\"h\" : 1";
  auto reference = [&](HXCStrBuffer& out, const Around& a, const char* text) {
    out.append(a.before.data(), a.before.data() + a.before.size());
    json_escape_append(out, text);
    out.append(a.after.data(), a.after.data() + a.after.size());
  };
  size_t checked = 0;
  for (const Around& a : arounds) {
    for (size_t i = 0; i <= texts.size(); ++i) {
      const char* text = i < texts.size() ? texts[i].c_str() : nullptr;
      HXCStrBuffer whole(0, 1ul << 20);
      reference(whole, a, text);
      const unsigned long full = whole.size();
      for (unsigned long ceiling = head.size() + 1; ceiling <= full + head.size() + 2; ++ceiling) {
        for (unsigned long start : {0ul, 16ul}) {
          HXCStrBuffer want(start, ceiling), got(start, ceiling);
          want << head.c_str();
          got << head.c_str();
          reference(want, a, text);
          json_escape_between(got, a.before, text, a.after);
          ASSERT_EQ(std::string(got.str()), std::string(want.str())) << i << " ceiling " << ceiling;
          ASSERT_EQ(got.flag(), want.flag()) << i << " ceiling " << ceiling;
          ++checked;
        }
        if (full > 300 && ceiling + 40 < full) ceiling += 37;  // long texts: a sample of ceilings
      }
    }
  }
  EXPECT_GT(checked, 10000u);
}

}  // namespace

// Long texts are skipped eight plain bytes at a time: a byte that needs a look is escaped the
// same wherever it stands in or across those steps, and the bytes that merely look close to
// the special ones (blank, '#', ']', DEL, '/') are written as they are.
TEST(JSONEscape, SpecialBytesAreEscapedAtEveryPositionOfALongText) {
  struct Row {
    std::string byte;
    std::string written;
  };
  const Row rows[] = {
      {"\"", "\\\""},       {"\\", "\\\\"},  {"\n", "\\n"},       {"\x01", "\\u0001"},
      {"\x1f", "\\u001F"},  {" ", " "},      {"#", "#"},          {"]", "]"},
      {"\x7f", "\x7f"},     {"/", "/"},      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xc3\xbf"},
  };
  for (const Row& row : rows) {
    for (size_t at = 0; at <= 24; ++at) {
      const std::string text = std::string(at, 'a') + row.byte + std::string(24 - at, 'b');
      HXCStrBuffer out(0);
      json_escape_append(out, text.c_str(), text.size());
      EXPECT_EQ(std::string(out.str()), std::string(at, 'a') + row.written + std::string(24 - at, 'b'))
          << "byte " << static_cast<int>(static_cast<unsigned char>(row.byte[0])) << " at " << at;
    }
  }
}
