/*
 * Runs short texts through the parser and checks three things: the answer with its failure record,
 * the events raised on the way, and the agreement of the two readings. Small helpers turn an
 * outcome into one string, so the tables compare plain text and a mismatch prints in full.
 * `Recorder` does this for events, `parse_result` for the error code and position, and
 * `reading_of` for everything a reading leaves behind. The last group feeds a list of texts and
 * their mutations through `parse` and through the private token-by-token reading, and expects
 * identical strings.
 */
#include "lib/config/JSONParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/JSONTestSupport.h"

namespace {

using json_testing::new_text;

// "ok", or "E<code>@<line>:<col>" with " end" for an unexpected end.
std::string parse_result(const std::string& text) {
  // The parser takes over the new[] copy, so nothing is freed here.
  JSONParser parser(new_text(text));
  ParseError pe;
  // A success that still filled the record gets its own wording, so it matches no "ok" row.
  if (parser.parse(pe)) return pe ? "ok but error recorded" : "ok";
  std::string out = "E" + std::to_string(pe.parse_error()) + "@" + std::to_string(pe.line()) + ":" +
                    std::to_string(pe.column());
  if (pe.is_unexpected_end()) out += " end";
  return out;
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost object needs a value after its colon, hence the 1: depth 2 gives `{"k":{"k":1}}`.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  for (int i = 0; i < depth; ++i) text += "}";
  return text;
}

TEST(JSONParser, AcceptsAndRefusesTexts) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Codes 1 to 5 come from the scanner and carry its column, counted from 0 on the first line: in
  // `[01]` the refused zero is at column 1. Codes 6 and 7 come from the token rules, and these
  // rows expect column 0 with them. The top-level scalars end in a blank because a number is
  // complete only when another character follows it: "5 " is a refused token, while "5" is an
  // unexpected end.
  const Row rows[] = {
      {"object of four members", R"({"a":1,"b":"x","c":true,"d":null})", "ok"},
      {"empty object", "{}", "ok"},
      {"empty array", "[]", "ok"},
      {"empty input", "", "ok"},
      {"blanks only", "  \n\t ", "ok"},
      {"nested containers", R"({"a":{"b":[1,[2],{"c":[]}]},"d":[{}]})", "ok"},
      {"array of objects", R"([{"a":1},{"b":2}])", "ok"},
      {"object wrapped in an array, blanks around", " [ { \"a\" : 1 } ] \n", "ok"},
      {"leading zero", "[01]", "E4@1:1"},
      {"dangling exponent", "[1e]", "E2@1:3"},
      {"unknown escape", R"("a\x")", "E1@1:3"},
      {"line feed inside a string", "{\"a\":\"x\ny\"}", "E5@1:7"},
      {"two top-level objects", "{} {}", "E6@1:0"},
      {"two top-level arrays with a comma", "[],[]", "E7@1:0"},
      {"trailing comma in an array", "[1,]", "E6@1:0"},
      {"comma alone in an object", "{,}", "E6@1:0"},
      {"trailing comma in an object", R"({"a":1,})", "E6@1:0"},
      {"top-level string", "\"x\" ", "E6@1:0"},
      {"top-level keyword", "true ", "E6@1:0"},
      {"top-level number", "5 ", "E6@1:0"},
      {"member name without value", R"({"a"})", "E7@1:0"},
      {"member value closed by a bracket", R"({"a":1])", "E7@1:0"},
      {"colon then closing brace", R"({"a":})", "E6@1:0"},
      {"number as member name", R"({1:2})", "E6@1:0"},
      {"colon inside an array", R"(["a":1])", "E7@1:0"},
      {"second colon", R"({"a":"b":"c"})", "E7@1:0"},
      {"two values in a row", R"([1 2])", "E6@1:0"},
      {"object closed by a bracket", R"({"a":{}])", "E7@1:0"},
      {"array closed by a brace", R"({"a":[1})", "E7@1:0"},
      {"object inside an array closed twice", "[{}}", "E7@1:0"},
      {"extra closing brace", R"({"a":1}})", "E7@1:0"},
      {"extra closing bracket", "[1]]", "E7@1:0"},
      {"error line is the scanner's", "[1,\n\n]", "E6@3:0"},
      // A text that ends before its value is complete is never a success.
      {"end after a member", R"({"a":"x")", "E6@1:0 end"},
      {"end after a colon", R"({"a":)", "E6@1:0 end"},
      {"end after an opening brace", "{", "E6@1:0 end"},
      {"end inside a nested array", R"({"a":[1,{}])", "E6@1:0 end"},
      {"end after an element", "[1,2", "E6@1:0 end"},
      {"end inside a string", "[\"abc", "E6@1:0 end"},
      {"end inside a top-level string", "\"abc", "E6@1:0 end"},
      {"end inside a number", "[12", "E6@1:0 end"},
      {"lone number", "5", "E6@1:0 end"},
      {"20 nested arrays", nested_arrays(20), "ok"},
      {"21 nested arrays", nested_arrays(21), "E7@1:0"},
      {"20 nested objects", nested_objects(20), "ok"},
      {"21 nested objects", nested_objects(21), "E7@1:0"},
      {"20 levels mixing objects and arrays", "[{\"a\":" + nested_arrays(18) + "}]", "ok"},
  };
  // The name and the text are added to the message because a failed expectation does not stop the
  // loop, and several rows may fail in one run.
  for (const Row& r : rows) {
    EXPECT_EQ(parse_result(r.text), r.expected) << r.name << ": " << r.text;
  }
}

TEST(JSONParser, DepthErrorPointsAtTheRefusedBracket) {
  // The pointer stays valid while the parser lives, so the record's position can be compared with
  // it.
  char* copy = new_text(nested_arrays(21));
  JSONParser parser(copy);
  ParseError pe;
  ASSERT_FALSE(parser.parse(pe));
  EXPECT_EQ(pe.parse_error(), ParseError::kBadContext);
  // Offsets count from 0, so the 21st bracket, the first one past the allowed depth of 20, is at
  // offset 20.
  EXPECT_EQ(pe.start(), copy + 20);
  EXPECT_EQ(pe.length(), 1u);
  EXPECT_EQ(pe.get_token_state_transition().precedent, ts_array_start);
  EXPECT_EQ(pe.get_token_state_transition().successor, ts_array_start);
  EXPECT_EQ(pe.get_context(), pc_array);
}

TEST(JSONParser, TransitionErrorNamesBothTokens) {
  const std::string text = R"({"a" "b"})";
  char* copy = new_text(text);
  JSONParser parser(copy);
  ParseError pe;
  ASSERT_FALSE(parser.parse(pe));
  EXPECT_EQ(pe.parse_error(), ParseError::kBadTransition);
  // In `{"a" "b"}` the first string covers offsets 1 to 3 and the second 5 to 7, quotes included,
  // so each has length 3.
  EXPECT_EQ(pe.start(), copy + 5);
  EXPECT_EQ(pe.length(), 3u);
  EXPECT_EQ(pe.previous_start(), copy + 1);
  EXPECT_EQ(pe.previous_length(), 3u);
  EXPECT_EQ(pe.get_token_state_transition().precedent, ts_string);
  EXPECT_EQ(pe.get_token_state_transition().successor, ts_string);
  EXPECT_FALSE(pe.is_unexpected_end());
  EXPECT_NE(pe.to_string().find("unexpected token"), std::string::npos);
}

TEST(JSONParser, UnexpectedEndIsReportedAsSuch) {
  // The text stops right after the 1, so that number is never completed, and the array is the
  // innermost context still open.
  JSONParser parser(new_text(R"({"a":[1)"));
  ParseError pe;
  ASSERT_FALSE(parser.parse(pe));
  EXPECT_TRUE(pe.is_unexpected_end());
  EXPECT_EQ(pe.get_context(), pc_array);
  EXPECT_NE(pe.to_string().find("unexpected end"), std::string::npos) << pe.to_string();
}

// Records the events as one line.
class Recorder : public ParseEventHandler {
 public:
  std::string events;
  void add(const std::string& e) { events += (events.empty() ? "" : " ") + e; }
  // `end` is the token's last character, not one past it, hence the + 1; a string token keeps its
  // quotes in the output.
  static std::string text(const char* input, token_string_t* t) {
    return std::string(input + t->start, t->end - t->start + 1);
  }
  void object_start(const char*, token_string_t*) override { add("{"); }
  // Keeps the `top_level` flag visible, so a test can tell the outermost closing brace from an
  // inner one.
  void object_end(const char*, token_string_t*, bool top_level) override { add(top_level ? "}top" : "}"); }
  void attribute_separator(const char*, token_string_t*) override { add("a,"); }
  void array_start(const char*, token_string_t*) override { add("["); }
  void array_end(const char*, token_string_t*) override { add("]"); }
  void array_elem_separator(const char*, token_string_t*) override { add("e,"); }
  void new_attribute(const char* in, token_string_t* t) override { add("name:" + text(in, t)); }
  void new_value(const char* in, token_string_t* t) override { add("value:" + text(in, t)); }
};

TEST(JSONParser, RaisesEventsInTextOrder) {
  JSONParser parser(new_text(R"({"a":[1,{"b":"x"}],"c":true, "d":{}})"));
  Recorder rec;
  EXPECT_EQ(parser.set_event_handler(&rec), nullptr);
  ParseError pe;
  ASSERT_TRUE(parser.parse(pe)) << pe.to_string();
  // Colons raise no event. The comma inside the array shows as "e," and those between members as
  // "a,", so the line also proves that each comma went to the right callback. Only the last brace
  // is marked top.
  EXPECT_EQ(rec.events,
            "{ name:\"a\" [ value:1 e, { name:\"b\" value:\"x\" } ] a, name:\"c\" value:true a, "
            "name:\"d\" { } }top");
}

TEST(JSONParser, ResetParsesTheTextAgain) {
  JSONParser parser(new_text("[1]"));
  Recorder rec;
  parser.set_event_handler(&rec);
  ParseError pe;
  ASSERT_TRUE(parser.parse(pe));
  parser.reset();
  ASSERT_TRUE(parser.parse(pe));
  // The recorder is not cleared in between, so the events of both readings stand one after the
  // other; this also shows that `reset` keeps the handler.
  EXPECT_EQ(rec.events, "[ value:1 ] [ value:1 ]");
}

TEST(JSONParser, CopyHelpers) {
  const char text[] = "\"abc\"";
  // Both ends are inclusive: offsets 1 to 3 of the quoted text are the letters a, b and c. The
  // result is a new[] array that the caller releases.
  char* c = JSONParser::copy_range(text + 1, text + 3);
  EXPECT_STREQ(c, "abc");
  delete[] c;
  EXPECT_EQ(JSONParser::copy_range(nullptr, text), nullptr);
  c = JSONParser::strip_quotes_and_copy(text, 0);
  EXPECT_STREQ(c, "abc");
  delete[] c;
}

}  // namespace

// Reads a text token by token, as the failure record is made.
class JSONParserProbe {
 public:
  // The parser names this class as a friend at global scope. Inside the unnamed namespace it would
  // be a different class without access, which is why the namespace is closed before it and opened
  // again after.
  static bool parse_tokens(JSONParser& parser, ParseError& pe) { return parser.parse_tokens(pe); }
};

namespace {

// Everything a reading leaves to see: its answer, its events, and every field of its failure
// record (positions as offsets into the text).
std::string reading_of(const std::string& text, bool by_tokens) {
  // Each call builds its own copy and parser, because a parser reads its text once.
  char* copy = new_text(text);
  JSONParser parser(copy);
  Recorder rec;
  parser.set_event_handler(&rec);
  ParseError pe;
  const bool ok = by_tokens ? JSONParserProbe::parse_tokens(parser, pe) : parser.parse(pe);
  // The two readings run on different copies, so their raw pointers could never be equal; offsets
  // can. It must be used while `parser` is alive, since `pe` points into the parser's text.
  auto offset = [&](const char* at) { return at == nullptr ? std::string("-") : std::to_string(at - copy); };
  return std::string(ok ? "ok" : "refused") + " | " + rec.events + " | " + std::to_string(pe.parse_error()) + " " +
         std::to_string(pe.line()) + ":" + std::to_string(pe.column()) + " cur " +
         std::to_string(static_cast<int>(pe.current_char())) + " prev " +
         std::to_string(static_cast<int>(pe.previous_char())) + " at " + offset(pe.start()) + "+" +
         std::to_string(pe.length()) + " after " + offset(pe.previous_start()) + "+" +
         std::to_string(pe.previous_length()) + " " + std::to_string(pe.get_token_state_transition().precedent) +
         ">" + std::to_string(pe.get_token_state_transition().successor) + " ctx " +
         std::to_string(pe.get_context()) + (pe.is_integer_out_of_range() ? " range" : "");
}

// The one-pass reading and the token rules agree on every text: the same answer, the same
// events up to a refused token, the same failure record. Each text of the table is also read
// with every byte in turn replaced by each of a set of bytes the rules treat specially, and cut
// after every byte.
TEST(JSONParser, OnePassReadingAgreesWithTheTokenRules) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":"x","c":true,"d":null,"e":false,"f":[1,-2,3.5,-0,0,1e5-3,1.e5,-e5],"g":{}})",
      " [ { \"a\" : [ [ ] , { } ] } , \"s\\\"t\" , 0.5E+3 ] \n",
      R"(["a\u00e9\ud83d\ude00\/\b\f\n\r\t\\", "\u0000", "\udc00", "\ud800x", "\ud800\u0041"])",
      "[\"tab\there\", \"cr\rlf\", \"cr\r\fff\", \"\x01\x1f\xc3\xa9 long enough to use whole words\"]",
      "{\"t\":1735238400000, \"u\":2147483647, \"v\":-2147483648, \"w\":-2147483649}",
      "[01, -01, 1e05, 1e-05, 00, 0x, 1e+-5, 1e5+, 1e5+3, -, -., .5, +1, 1..2, 1e5e]",
      "[truex, nul, tru, falsey, null1, true\"a\"]",
      "{} {}\n",
      "[],[]",
      "{\"a\" \"b\"}",
      "{\"a\":1]",
      "[\"a\":1]",
      "{\"a\":{}]",
      "[{}}",
      "[1]]",
      "{\"a\":\"b\":\"c\"}",
      "\"x\" ",
      "5",
      "[\"abc",
      "\\",
      "{\"a\":[1,{\"b\":2}],}",
      nested_arrays(20),
      nested_arrays(21),
      nested_objects(20),
      nested_objects(21),
      "[{\"a\":" + nested_arrays(18) + "}]",
      "[{\"a\":" + nested_arrays(19) + "}]",
  };
  const std::string replacements = std::string("\"\\{}[]:, \n\f\r\t0-+.eEnu1x") + '\x01';
  size_t compared = 0;
  // An ASSERT returns only from the function it stands in, here the lambda, so a mismatch is
  // reported and the remaining texts are still compared.
  auto same = [&](const std::string& text) {
    ++compared;
    const std::string once = reading_of(text, false);
    const std::string by_tokens = reading_of(text, true);
    ASSERT_EQ(once, by_tokens) << "text: " << text;
  };
  for (const std::string& text : texts) {
    same(text);
    for (size_t i = 0; i < text.size(); ++i) {
      // Cuts run from the empty text to all but the last byte; the full text was compared just
      // before the loop.
      same(text.substr(0, i));
      // With 24 replacement bytes and one cut, each byte of a text costs 25 comparisons: the six
      // bytes of `{} {}\n` give 1 + 6 * 25 = 151.
      for (const char c : replacements) {
        std::string changed = text;
        changed[i] = c;
        same(changed);
      }
    }
  }
  // Guards against the loops quietly covering little, for instance after the list of texts is
  // shortened.
  EXPECT_GT(compared, 10000u);
}

}  // namespace

// An integer that does not fit in 32 bits keeps the unexpected-character code but is reported
// as what it is: the number and where it starts, not the character after it.
TEST(JSONParser, IntegerOutsideThirtyTwoBitsIsNamedWithItsPosition) {
  // The first two rows count from column 0: in `{"t":1735238400000}` the number starts at offset
  // 5. In the third, the line feed sets the column to 0 and is then counted itself, so after two
  // blanks the minus sign is at column 3.
  struct Row {
    const char* name;
    std::string text;
    std::string message;
  } rows[] = {
      {"millisecond time stamp", R"({"t":1735238400000})",
       "integer 1735238400000 outside the 32-bit range at line 1, column 5"},
      {"one above the largest", "[2147483648]",
       "integer 2147483648 outside the 32-bit range at line 1, column 1"},
      {"one below the smallest, second line", "[1,\n  -2147483649 ]",
       "integer -2147483649 outside the 32-bit range at line 2, column 3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    JSONParser parser(new_text(r.text));
    ParseError pe;
    ASSERT_FALSE(parser.parse(pe));
    // The code alone does not tell this case from a stray character; the flag checked next does.
    EXPECT_EQ(pe.parse_error(), ParseError::kUnexpectedChar);
    EXPECT_TRUE(pe.is_integer_out_of_range());
    EXPECT_EQ(pe.to_string(), r.message);
  }
  // Other unexpected characters keep their own message.
  JSONParser parser(new_text("[1e]"));
  ParseError pe;
  ASSERT_FALSE(parser.parse(pe));
  EXPECT_FALSE(pe.is_integer_out_of_range());
  // `rfind` with position 0 can match only at the start, so this checks the beginning of the
  // message and leaves the rest open.
  EXPECT_EQ(pe.to_string().rfind("unexpected character ']'", 0), 0u) << pe.to_string();
}
