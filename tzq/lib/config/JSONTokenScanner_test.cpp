/*
 * Checks the JSON scanner by running small texts through it and comparing what comes out. The two
 * broad tests go through scan_all, which drains a scanner into one line of text, so a single
 * string comparison covers token kinds, their extents, error codes and positions. The remaining
 * tests drive a scanner directly, for what that line leaves out: the extent recorded in an error,
 * the effect of reset(), null input and the display names.
 */
#include "lib/config/JSONTokenScanner.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "lib/config/JSONTestSupport.h"

namespace {

using json_testing::new_text;

// Makes a character readable in an expected string. NUL gets a word because it is what an error
// carries as the previous character when nothing was consumed yet, as in the row whose whole text
// is "x".
std::string shown(char c) {
  if (c == '\0') return "NUL";
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would wrongly
  // take the hex branch.
  if (static_cast<unsigned char>(c) < 0x20) {
    char buf[8];
    snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(c));
    return buf;
  }
  return std::string(1, c);
}

// Every token of `input` until the end or the first error, as one line:
// tokens "{ } [ ] : ," "str:<text>" "int:<text>" "num:<text>" "kw:<text>", then "END",
// "INCOMPLETE@<start>" or "E<code>@<line>:<col> cur=<c> prev=<c>".
std::string scan_all(const std::string& input) {
  // The scanner owns the copy made here and works on it, while `input` stays available for cutting
  // out token texts by offset.
  JSONTokenScanner scanner(new_text(input));
  std::string out;
  // The bound keeps a scanner that stops advancing from hanging the test; the result then ends in
  // "(no end)" and matches no expected line.
  for (int guard = 0; guard < 1000; ++guard) {
    ParseError err;
    token_string_t tok = scanner.get_next_token(nullptr, err);
    if (!out.empty()) out += ' ';
    // Errors are looked at before the token, since a failed call may leave an unfinished token
    // behind.
    if (err) {
      out += "E" + std::to_string(err.parse_error()) + "@" + std::to_string(err.line()) + ":" +
             std::to_string(err.column());
      // For a leading zero only the code and position are compared, so those rows carry no cur or
      // prev part.
      if (err.parse_error() != ParseError::kLeadingZero) {
        out += " cur=" + shown(err.current_char()) + " prev=" + shown(err.previous_char());
      }
      return out;
    }
    // This type stands for both a finished text and one cut off inside a token; only
    // token_under_way() tells them apart.
    if (tok.type == ts_incomplete) {
      out += scanner.token_under_way() ? "INCOMPLETE@" + std::to_string(tok.start) : "END";
      return out;
    }
    // A token's `end` is the offset of its last character, hence the + 1: in "[15]" the number has
    // start 1 and end 2, giving substr(1, 2), "15". Strings keep their quotes and undecoded
    // escapes.
    const std::string text = input.substr(tok.start, tok.end - tok.start + 1);
    switch (tok.type) {
      case ts_string: out += "str:" + text; break;
      case ts_integer: out += "int:" + text; break;
      case ts_numeric: out += "num:" + text; break;
      case ts_keyword: out += "kw:" + text; break;
      default: out += text; break;
    }
  }
  return out + " (no end)";
}

TEST(JSONTokenScanner, TokensAndLexicalErrors) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Columns count from 0 on the first line but from 1 on later ones: "x" fails at 1:0, while in
  // "[\n x]" the space is column 1 and the x column 2. An error does not always sit on the first
  // bad character. An integer out of range is noticed only at the character after it, so
  // "[2147483648]" reports column 11, the bracket; a misspelt keyword is reported at its first
  // letter, and a bad surrogate at its last hex digit.
  const Row rows[] = {
      {"object", R"({"a":1,"b":"x","c":true,"d":null})",
       R"({ str:"a" : int:1 , str:"b" : str:"x" , str:"c" : kw:true , str:"d" : kw:null } END)"},
      {"empty input", "", "END"},
      {"blanks only", " \t\r\n ", "END"},
      {"escaped quote does not end the string", R"(["a\"b"])", R"([ str:"a\"b" ] END)"},
      {"escaped backslash then quote ends it", R"(["a\\"])", R"([ str:"a\\" ] END)"},
      {"all simple escapes", R"(["\" \/ \\ \b \f \n \r \t"])", R"([ str:"\" \/ \\ \b \f \n \r \t" ] END)"},
      {"unicode escape", R"(["\u00e9\uD83D\uDE00"])", R"([ str:"\u00e9\uD83D\uDE00" ] END)"},
      {"unknown escape", R"(["a\x"])", "[ E1@1:4 cur=x prev=\\"},
      {"short unicode escape", R"(["\u12"])", "[ E1@1:6 cur=\" prev=2"},
      {"non-hex unicode escape", R"(["\u12g4"])", "[ E1@1:6 cur=g prev=2"},
      {"unicode NUL refused", R"(["\u0000"])", "[ E1@1:7 cur=0 prev=0"},
      {"lone low surrogate", R"(["\uDC00"])", "[ E1@1:7 cur=0 prev=0"},
      {"high surrogate without low half", R"(["\uD800x"])", "[ E1@1:8 cur=x prev=0"},
      {"high surrogate then non-surrogate", R"(["\uD800\u0041"])", "[ E1@1:13 cur=1 prev=4"},
      {"line feed inside a string", "[\"a\nb\"]", "[ E5@1:3 cur=0x0a prev=a"},
      {"tab and carriage return kept in a string", "[\"a\t\rb\"]", "[ str:\"a\t\rb\" ] END"},
      {"carriage return then form feed in a string", "[\"a\r\fb\"]", "[ E5@1:4 cur=0x0c prev=0x0d"},
      {"structural characters inside a string", R"(["{}[]:,"])", R"([ str:"{}[]:," ] END)"},
      {"leading zero", "[01]", "[ E4@1:1"},
      {"negative leading zero", "[-01]", "[ E4@1:2"},
      {"zero", "[0]", "[ int:0 ] END"},
      {"zero fraction", "[0.5]", "[ num:0.5 ] END"},
      {"negative zero", "[-0]", "[ int:-0 ] END"},
      {"integer", "[15]", "[ int:15 ] END"},
      {"exponent with sign", "[1.5e+3]", "[ num:1.5e+3 ] END"},
      {"exponent sign anywhere after the letter", "[1e5-3]", "[ num:1e5-3 ] END"},
      {"dangling exponent", "[1e]", "[ E2@1:3 cur=] prev=e"},
      {"dangling point", "[1.]", "[ E2@1:3 cur=] prev=."},
      {"point after minus", "[-.5]", "[ E2@1:2 cur=. prev=-"},
      {"point in exponent", "[1e5.3]", "[ E2@1:4 cur=. prev=5"},
      {"two points", "[1..2]", "[ E2@1:3 cur=. prev=."},
      {"leading plus", "[+1]", "[ E2@1:1 cur=+ prev=["},
      {"leading point", "[.5]", "[ E2@1:1 cur=. prev=["},
      {"letter", "[x]", "[ E2@1:1 cur=x prev=["},
      {"letter after number", "[1x]", "[ E2@1:2 cur=x prev=1"},
      {"largest integer", "[2147483647,-2147483648]", "[ int:2147483647 , int:-2147483648 ] END"},
      {"integer above the range", "[2147483648]", "[ E2@1:11 cur=] prev=8"},
      {"integer below the range", "[-2147483649]", "[ E2@1:12 cur=] prev=9"},
      {"very long integer", "[123456789012345678901234567890]", "[ E2@1:31 cur=] prev=0"},
      {"backslash between tokens", "[\\]", "[ E3@1:1 cur=\\ prev=["},
      {"keywords", "[true,false,null]", "[ kw:true , kw:false , kw:null ] END"},
      {"short keyword", "[tru]", "[ E2@1:1 cur=t prev=["},
      {"keyword cut by the end", "[nul", "[ E2@1:1 cur=n prev=["},
      {"keyword followed by a letter", "[truex]", "[ kw:true E2@1:5 cur=x prev=e"},
      {"column of line 2 starts at 1", "[\n x]", "[ E2@2:2 cur=x prev= "},
      {"first character has column 0", "x", "E2@1:0 cur=x prev=NUL"},
      {"carriage return line feed", "[\r\n\r\nx]", "[ E2@3:1 cur=x prev=0x0a"},
      {"end inside a string", "[\"abc", "[ INCOMPLETE@1"},
      {"end inside a number", "[12", "[ INCOMPLETE@1"},
      {"end inside a unicode escape", "[\"\\u00", "[ INCOMPLETE@1"},
      {"non-ASCII bytes in a string", "[\"\xc3\xa9\xe2\x82\xac\"]", "[ str:\"\xc3\xa9\xe2\x82\xac\" ] END"},
  };
  for (const Row& r : rows) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // says which one failed.
    EXPECT_EQ(scan_all(r.input), r.expected) << r.name;
  }
}

// Strings are scanned several bytes at a time: whatever the offset at which a character that
// ends or interrupts the plain run falls, the tokens and errors are those of one character at
// a time.
TEST(JSONTokenScanner, StringRunsStopAtTheSameCharacterAtEveryOffset) {
  struct Stopper {
    const char* name;
    std::string text;  // what follows the plain prefix inside the string
    bool breaks_line;  // the string is refused there
  };
  // A carriage return or a form feed alone is accepted inside a string; a form feed right after a
  // carriage return is refused, as a line feed is. The empty text puts nothing between the plain
  // bytes, so the first stop is the closing quote.
  const Stopper stoppers[] = {
      {"closing quote", "", false},
      {"escape", "\\n\\u00e9\\\"", false},
      {"tab, carriage return and other control bytes", "\t\r\x01\x1f", false},
      {"form feed alone", "\f", false},
      {"line feed", "\n", true},
      {"carriage return and form feed", "\r\f", true},
      {"high bytes", "\xc3\xa9\xff", false},
  };
  for (const Stopper& st : stoppers) {
    // Prefixes 0 to 19 put the stopper at every remainder modulo 8 and modulo 16.
    for (size_t prefix = 0; prefix < 20; ++prefix) {
      SCOPED_TRACE(std::string(st.name) + ", " + std::to_string(prefix) + " plain bytes before it");
      // The plain tail makes the scanner resume a run after the stopper, so a wrong restart would
      // show up too.
      const std::string body = std::string(prefix, 'a') + st.text + "bcdefghijk";
      const std::string input = "[\"" + body + "\",1]";
      std::string expected;
      if (st.breaks_line) {
        // The last character of the stopper is the refused one. With prefix 3 and "\r\f", `at` is
        // 4; the bracket and the opening quote take columns 0 and 1, so the error is expected at
        // column 4 + 2 = 6, with the carriage return as previous character.
        const size_t at = prefix + st.text.size() - 1;  // the character that breaks the line
        // With no prefix and a one-character stopper, the character before the break is the
        // opening quote, which is not part of `body`.
        const char prev = at == 0 ? '"' : body[at - 1];
        expected = "[ E" + std::to_string(ParseError::kLineBreakInString) + "@1:" + std::to_string(at + 2) +
                   " cur=" + shown(body[at]) + " prev=" + shown(prev);
      } else {
        expected = "[ str:\"" + body + "\" , int:1 ] END";
      }
      EXPECT_EQ(scan_all(input), expected);
      // The text ends inside the string.
      EXPECT_EQ(scan_all("[\"" + std::string(prefix, 'a')), "[ INCOMPLETE@1");
    }
  }
}

TEST(JSONTokenScanner, LineBreakErrorNamesTheString) {
  const std::string input = "{\"k\" : \"ab\ncd\"}";
  JSONTokenScanner scanner(new_text(input));
  ParseError err;
  // Stops at the first error, so later calls cannot overwrite the record; here the fourth call
  // fails, after the brace, the name and the colon.
  for (int i = 0; i < 10 && !err; ++i) scanner.get_next_token(nullptr, err);
  ASSERT_EQ(err.parse_error(), ParseError::kLineBreakInString);
  // A pointer into the scanner's own buffer, so it can be compared only while `scanner` lives.
  // Offset 7 is the opening quote of "ab.
  EXPECT_EQ(err.start(), scanner.inputbuf() + 7);
  EXPECT_EQ(err.length(), 4u);  // the quote, a, b and the line feed
}

TEST(JSONTokenScanner, ResetReadsTheTextAgain) {
  JSONTokenScanner scanner(new_text("\n[1]"));
  ParseError err;
  // Four calls take the bracket, the number, the closing bracket and the end of the text.
  for (int i = 0; i < 4; ++i) scanner.get_next_token(nullptr, err);
  EXPECT_EQ(scanner.line_number(), 2u);
  scanner.reset();
  EXPECT_EQ(scanner.line_number(), 1u);
  token_string_t tok = scanner.get_next_token(nullptr, err);
  EXPECT_EQ(tok.type, ts_array_start);
  // Offset 1, because the line feed before the bracket is skipped but still counted in offsets.
  EXPECT_EQ(tok.start, 1u);
  EXPECT_FALSE(err);
}

TEST(JSONTokenScanner, NullInputIsEmpty) {
  JSONTokenScanner scanner(nullptr);
  ParseError err;
  token_string_t tok = scanner.get_next_token(nullptr, err);
  EXPECT_TRUE(tok.is_empty());
  EXPECT_FALSE(err);
}

TEST(JSONTokenScanner, DisplayNames) {
  EXPECT_STREQ(JSONTokenScanner::token_state_to_string(ts_object_start), "left braces");
  EXPECT_STREQ(JSONTokenScanner::token_state_to_string(ts_array_end), "right bracket");
  EXPECT_STREQ(JSONTokenScanner::token_state_to_string(ts_integer), "integer");
  // A state without a display name gives an empty string, not null.
  EXPECT_STREQ(JSONTokenScanner::token_state_to_string(ts_none), "");
}

}  // namespace
