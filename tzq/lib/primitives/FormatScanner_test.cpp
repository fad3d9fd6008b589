/*
 * Checks how FormatScanner splits a printf format into conversions, both well-formed and broken.
 * One table feeds single conversions through `scan` and compares each field with the expected row;
 * a second drives `next` directly, to see where the scanner stands after a conversion it could not
 * parse. The remaining tests cover a text with several conversions, texts with no '%', and a view
 * that ends in the middle of a conversion.
 */
#include "lib/primitives/FormatScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects conversions until `next` returns false. Broken ones are collected too, since `next`
// returns true for them, so callers have to look at `valid()`.
std::vector<FormatConversion> scan(std::string_view f) {
  std::vector<FormatConversion> out;
  FormatScanner s(f);
  FormatConversion c;
  while (s.next(&c)) out.push_back(c);
  // Once no '%' is left the position must stand at the end of the text, so trailing literal text
  // counts as walked over.
  EXPECT_EQ(s.position(), f.size());
  return out;
}

// Expected fields for one text. The leading "x" puts the '%' at offset 1, so an offset left at its
// default of 0 would show.
struct OneCase {
  const char* name;
  const char* text;  // exactly one conversion, at offset 1 after "x"
  char conversion;
  size_t length;
  int position;
  unsigned flags;
  int width, width_position, precision, precision_position;
  FormatLength len;
};

}  // namespace

TEST(FormatScanner, ParsesEachPartOfAConversion) {
  const OneCase cases[] = {
      {"plain s", "x%s", 's', 2, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_NONE},
      {"percent", "x%%", '%', 2, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_NONE},
      {"positional", "x%2$s", 's', 4, 2, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_NONE},
      {"two-digit position", "x%12$d", 'd', 5, 12, 0, FMT_ABSENT, 0, FMT_ABSENT, 0,
       FMT_LEN_NONE},
      {"width not position", "x%12d", 'd', 4, 0, 0, 12, 0, FMT_ABSENT, 0, FMT_LEN_NONE},
      {"zero flag and width", "x%08x", 'x', 4, 0, FMT_FLAG_ZERO, 8, 0, FMT_ABSENT, 0,
       FMT_LEN_NONE},
      {"all flags", "x%-+ #0'i", 'i', 8, 0,
       FMT_FLAG_MINUS | FMT_FLAG_PLUS | FMT_FLAG_SPACE | FMT_FLAG_HASH | FMT_FLAG_ZERO |
           FMT_FLAG_GROUP,
       FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_NONE},
      {"precision", "x%-10.3s", 's', 7, 0, FMT_FLAG_MINUS, 10, 0, 3, 0, FMT_LEN_NONE},
      {"dot alone", "x%.f", 'f', 3, 0, 0, FMT_ABSENT, 0, 0, 0, FMT_LEN_NONE},
      {"stars", "x%*.*s", 's', 5, 0, 0, FMT_STAR, 0, FMT_STAR, 0, FMT_LEN_NONE},
      {"positional stars", "x%3$*1$.*2$d", 'd', 11, 3, 0, FMT_STAR, 1, FMT_STAR, 2,
       FMT_LEN_NONE},
      {"hh", "x%hhu", 'u', 4, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_HH},
      {"h", "x%hd", 'd', 3, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_H},
      {"l", "x%ls", 's', 3, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_L},
      {"ll", "x%lld", 'd', 4, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_LL},
      {"q", "x%qd", 'd', 3, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_LL},
      {"z", "x%zu", 'u', 3, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_Z},
      {"j", "x%jd", 'd', 3, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_J},
      {"t", "x%td", 'd', 3, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_T},
      {"L", "x%Lg", 'g', 3, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_LONG_DOUBLE},
      {"pointer", "x%p", 'p', 2, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_NONE},
      {"n", "x%n", 'n', 2, 0, 0, FMT_ABSENT, 0, FMT_ABSENT, 0, FMT_LEN_NONE},
  };
  // In "x%3$*1$.*2$d" the length of 11 counts from the '%' through the 'd', without the "x";
  // value, width and precision come from arguments 3, 1 and 2.
  for (const OneCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<FormatConversion> v = scan(k.text);
    ASSERT_EQ(v.size(), 1u);
    const FormatConversion& c = v[0];
    EXPECT_TRUE(c.valid());
    EXPECT_EQ(c.offset, 1u);
    EXPECT_EQ(c.conversion, k.conversion);
    EXPECT_EQ(c.length, k.length);
    EXPECT_EQ(c.position, k.position);
    EXPECT_EQ(c.flags, k.flags);
    EXPECT_EQ(c.width, k.width);
    EXPECT_EQ(c.width_position, k.width_position);
    EXPECT_EQ(c.precision, k.precision);
    EXPECT_EQ(c.precision_position, k.precision_position);
    EXPECT_EQ(c.length_modifier, k.len);
  }
}

TEST(FormatScanner, MarksBrokenConversionsWithoutSwallowingText) {
  struct Row {
    const char* name;
    const char* text;
    size_t length;  // of the broken conversion, from its '%'
  } rows[] = {
      {"percent at end", "ab%", 1},
      {"unknown char", "ab%yz", 1},
      {"flags then end", "ab%-5", 3},
      {"zero position", "ab%0$s", 2},
      {"huge width", "ab%99999999999999d", 10},
      {"huge position", "ab%99999999999$s", 10},
      {"length then nothing", "ab%l", 2},
      {"length then unknown", "ab%lk", 2},
  };
  // The length stops before the byte that breaks the conversion, so that byte stays in the text:
  // "%yz" gives 1 and leaves "yz" as literal text. For the huge width the '%' and nine digits make
  // 10, and the tenth digit is the one refused.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FormatScanner s(r.text);
    FormatConversion c;
    ASSERT_TRUE(s.next(&c));
    EXPECT_FALSE(c.valid());
    EXPECT_EQ(c.offset, 2u);
    EXPECT_EQ(c.length, r.length);
    // Scanning resumes right behind the broken part, here at offset 2 plus its length.
    EXPECT_EQ(s.position(), 2u + r.length);
  }
}

TEST(FormatScanner, WalksSeveralConversionsAndLiteralText) {
  const std::string f = "Group %1$s on %2$s: %d%% done%";
  // Five conversions are expected: two positional ones, "%d", the literal "%%", and the lone '%'
  // at the end, which is reported as broken instead of being dropped.
  std::vector<FormatConversion> v = scan(f);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].offset, 6u);
  EXPECT_EQ(v[0].position, 1);
  EXPECT_EQ(f.substr(v[1].offset, v[1].length), "%2$s");
  EXPECT_EQ(v[2].conversion, 'd');
  EXPECT_EQ(v[3].conversion, '%');
  EXPECT_FALSE(v[4].valid());
  EXPECT_EQ(v[4].offset, f.size() - 1);
}

TEST(FormatScanner, TextWithoutPercentHasNoConversion) {
  EXPECT_TRUE(scan("").empty());
  // A '$' or a digit means nothing without a '%' before it.
  EXPECT_TRUE(scan("plain text $s 1$").empty());
}

TEST(FormatScanner, DoesNotReadPastTheView) {
  // The view ends inside what would be "%5s"; the byte after it must not be looked at.
  const char buf[] = "ab%5s";
  // Four bytes make the view "ab%5", so the conversion ends after the width with a length of 2,
  // although an 's' follows in memory.
  FormatScanner s(std::string_view(buf, 4));
  FormatConversion c;
  ASSERT_TRUE(s.next(&c));
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(c.length, 2u);
  EXPECT_FALSE(s.next(&c));
}
