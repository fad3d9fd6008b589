#include "tools/msgcatgen/SmcParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/msgcatio/MsgcatTesting.h"

using msgcat_testing::utf16;

namespace {

// Every id and text the parser hands on, as UTF-8.
struct Recorder : SmcMessageSink {
  std::vector<std::string> seen;
  bool on_id(const std::u16string& id, int line) override {
    std::string s;
    EXPECT_TRUE(smc_to_utf8(id, &s));
    seen.push_back("id " + s + " @" + std::to_string(line));
    return true;
  }
  bool on_text(const std::u16string& raw, size_t units, int line) override {
    std::string s;
    EXPECT_TRUE(smc_to_utf8(raw, &s));
    seen.push_back("text " + s + " (" + std::to_string(units) + ") @" + std::to_string(line));
    return true;
  }
};

SmcParseResult parse(const std::string& bytes, Recorder* r, int* line) {
  SmcReader reader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return smc_parse_messages(&reader, r, line);
}

}  // namespace

TEST(SmcParser, FollowsTheMessageStateTable) {
  struct Row {
    const char* name;
    std::string bytes;
    SmcParseResult want;
    int line;
  } rows[] = {
      {"mark at the start", utf16("1{\"a\"}"), SMC_PARSE_OK, 1},
      {"swapped mark at the start", std::string("\xfe\xff", 2) + utf16("1{\"a\"}", false), SMC_PARSE_OK, 1},
      {"mark between entries", utf16("1{\"a\"}\n") + utf16("2{\"b\"}"), SMC_PARSE_SYNTAX, 2},
      {"mark inside a text", utf16("1{\"a") + utf16("\"}", true), SMC_PARSE_SYNTAX, 1},
      {"comment to the line end", utf16("# 1 { \" } \\\n1{\"a\"}"), SMC_PARSE_OK, 2},
      {"hash inside an id", utf16("1#{\"a\"}"), SMC_PARSE_SYNTAX, 1},
      {"brace without id", utf16("{\"a\"}"), SMC_PARSE_SYNTAX, 1},
      {"text without braces", utf16("1 \"a\""), SMC_PARSE_SYNTAX, 1},
      {"two texts", utf16("1 {\"a\" \"b\"}"), SMC_PARSE_SYNTAX, 1},
      {"quote escaped in the text", utf16("1 {\"a\\\"}\"}"), SMC_PARSE_OK, 1},
      {"escaped line feed counts no line", utf16("1 {\"a\\\n\"}\n2"), SMC_PARSE_SYNTAX, 2},
      {"id longer than the token buffer", utf16(std::string(2049, '1') + "{\"a\"}"), SMC_PARSE_SYNTAX, 1},
      {"empty source", "", SMC_PARSE_OK, 1},
  };
  for (const Row& r : rows) {
    Recorder rec;
    int line = 0;
    EXPECT_EQ(parse(r.bytes, &rec, &line), r.want) << r.name;
    EXPECT_EQ(line, r.line) << r.name;
  }
}

// The source is read in pieces of 4096 bytes: a token cut by a piece's end is joined, and a
// unit escaped at a piece's end is taken from the next piece.
TEST(SmcParser, JoinsTokensAndEscapesAcrossPieces) {
  for (size_t pad : {2035u, 2036u, 2037u, 2038u, 2039u, 2040u}) {
    const std::string lead(pad, ' ');
    // With the mark, unit k lies at bytes 2k+2 and 2k+3; the pads move the id, the text and its
    // escape over the boundary at unit 2047.
    const std::string bytes = utf16(lead + "12345 {\"ab\\\"cd\\nef\"}\n");
    Recorder rec;
    int line = 0;
    ASSERT_EQ(parse(bytes, &rec, &line), SMC_PARSE_OK) << pad;
    ASSERT_EQ(rec.seen.size(), 2u) << pad;
    EXPECT_EQ(rec.seen[0], "id 12345 @1") << pad;
    EXPECT_EQ(rec.seen[1], "text ab\\\"cd\\nef (10) @1") << pad;
  }
}

TEST(SmcParser, ReadsTheFourHeaderValues) {
  struct Row {
    const char* name;
    std::string text;
    int result, line;
    SmcHeader want;
  } rows[] = {
      {"plain", "#!module=M\n#!language=en\n#!version=2.13\n#!category=7\n", 0, 5, {"M", "en", 2, 13, 7}},
      {"blank lines and line ends around =", "\n\n#!Module\n=\n M \n#!LANGUAGE = de\n#!version = 1.0\n#!category= 99999999999", 0, 8,
       {"M", "de", 1, 0, 0xFFFFFFFFu}},
      {"other text after a value", "#!module=M x\n", -1, 1, {}},
      {"unknown key", "#!modul=M\n", -1, 1, {}},
      {"version with letters", "#!version=1.a\n", -1, 1, {}},
      {"category with sign", "#!category=+1\n", -1, 1, {}},
      {"value too long", "#!module=" + std::string(1024, 'm') + "\n", -1, 1, {}},
      {"three values", "#!module=M\n#!language=en\n#!version=1.0\n", -1, 4, {}},
      {"mark after the start", "", -1, 2, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The mark the test sources carry stands at the start, where the header allows it.
    std::string bytes = utf16(r.text);
    if (std::string(r.name) == "mark after the start") bytes = utf16("\n", true) + std::string("\xff\xfe", 2);
    SmcReader reader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    SmcHeader h;
    int line = 0;
    ASSERT_EQ(smc_read_header(&reader, &h, &line), r.result);
    if (r.result != 0) {
      EXPECT_EQ(line, r.line);
      continue;
    }
    EXPECT_EQ(h.module, r.want.module);
    EXPECT_EQ(h.language, r.want.language);
    EXPECT_EQ(h.major, r.want.major);
    EXPECT_EQ(h.minor, r.want.minor);
    EXPECT_EQ(h.category, r.want.category);
    char16_t first = 0;
    ASSERT_TRUE(reader.next(&first));  // back at the start
    EXPECT_EQ(first, 0xFEFF);
  }
}
