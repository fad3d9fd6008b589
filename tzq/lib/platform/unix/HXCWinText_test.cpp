// The text readers of the Windows-only functions, which every system builds: quoted paths of a
// command line, the scrambled-text layout and registry values read back.
#include "lib/platform/HXCWinText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string marked(const std::string& path) { return "<" + path + ">"; }

TEST(HXCRewriteQuotedPaths, ReplacesEachQuotedPieceAndDropsTheQuotes) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"no quotes at all", "no quotes at all"},
      {"run 'C:\\Program Files' -v", "run <C:\\Program Files> -v"},
      {"a '  \tlead' b", "a <lead> b"},     // leading white space of the path skipped
      {"a '' b '   ' c", "a  b  c"},         // empty pieces dropped
      {"'x''y'", "<x><y>"},
      {"open 'unclosed", "open <unclosed>"},  // the last piece is inside
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(HXCRewriteQuotedPaths(r.in, marked), r.want) << r.in;
  EXPECT_EQ(HXCRewriteQuotedPaths(nullptr, marked), "");
}

TEST(HXCScrambledText, EncodesAndDecodesTheProductsLayout) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xF0, 0xA5, 0xFF};
  const std::string text = HXCEncodeScrambled("k7", bytes, sizeof bytes);
  EXPECT_EQ(text, "k7KKKLLKXMLL");
  char key[3] = "??";
  std::vector<unsigned char> back;
  ASSERT_TRUE(HXCDecodeScrambled(text.c_str(), text.size() + 1, key, &back));
  EXPECT_STREQ(key, "k7");
  EXPECT_EQ(back, std::vector<unsigned char>(bytes, bytes + sizeof bytes));
  ASSERT_TRUE(HXCDecodeScrambled("ab", 3, key, &back));  // a key alone: no bytes
  EXPECT_TRUE(back.empty());

  struct Row {
    const char* name;
    std::string text;
    size_t size;  // 0: the text's length with its terminator
  } refused[] = {
      {"shorter than the key", "a", 0},
      {"odd encoding", "k7KKK", 0},
      {"outside the alphabet", "k7KA", 0},
      {"lower case", "k7kk", 0},
      {"no terminator within the size", "k7KKKK", 6},
  };
  for (const Row& r : refused) {
    back.assign(3, 1);
    EXPECT_FALSE(HXCDecodeScrambled(r.text.c_str(), r.size ? r.size : r.text.size() + 1, key, &back))
        << r.name;
    EXPECT_TRUE(back.empty()) << r.name;
  }
  EXPECT_FALSE(HXCDecodeScrambled(nullptr, 10, key, &back));
}

TEST(HXCRegistryValueText, TakesStringTypesUpToTheirNulOrCount) {
  std::string out = "stale";
  EXPECT_TRUE(HXCRegistryValueText(1, "NODE1\0junk", 11, 255, &out));
  EXPECT_EQ(out, "NODE1");
  EXPECT_TRUE(HXCRegistryValueText(2, "ABCDEF", 3, 255, &out));  // no NUL within the count
  EXPECT_EQ(out, "ABC");
  EXPECT_TRUE(HXCRegistryValueText(1, "ABCDEF", 7, 4, &out));  // cut to the room
  EXPECT_EQ(out, "ABCD");
  EXPECT_FALSE(HXCRegistryValueText(4, "\x01\0\0\0", 4, 255, &out));  // REG_DWORD
  EXPECT_EQ(out, "");
  EXPECT_FALSE(HXCRegistryValueText(1, "", 1, 255, &out));
  EXPECT_FALSE(HXCRegistryValueText(1, "x", 0, 255, &out));
  EXPECT_FALSE(HXCRegistryValueText(1, nullptr, 5, 255, &out));
}

}  // namespace
