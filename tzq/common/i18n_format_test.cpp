/*
 * Checks the formatter through two helpers, one passing an array of arguments and one a real
 * argument list. The array helper also checks the returned size and a guard byte on each call, so
 * the tests themselves compare just the text.
 */
#include "common/i18n_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string fmt(const char* f, std::vector<const char*> args, const char* missing = nullptr,
                size_t size = 256) {
  // One byte more than the formatter is told about; the '#' in it must survive.
  std::vector<char> buf(size + 1, '#');
  const size_t n = i18n_format_args(buf.data(), size, f, args.data(), args.size(), missing);
  EXPECT_EQ(buf[size], '#');  // never past the buffer
  if (size == 0) {
    EXPECT_EQ(n, 0u);
    return "";
  }
  // Holds for cut texts too: the size is what was written, not what the full text would need.
  EXPECT_EQ(n, std::string(buf.data()).size() + 1);
  return buf.data();
}

std::string via_list(const char* f, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, f);
  i18n_format_msgv(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

}  // namespace

TEST(I18nFormat, CarriesOutStringConversionsOnly) {
  struct Row {
    const char* name;
    const char* format;
    std::vector<const char*> args;
    const char* want;
  } rows[] = {
      {"plain", "Group %s is %s.", {"g1", "online"}, "Group g1 is online."},
      {"positional", "%2$s before %1$s", {"a", "b"}, "b before a"},
      {"position repeated", "%1$s%1$s", {"x"}, "xx"},
      {"percent", "100%% of %s", {"it"}, "100% of it"},
      {"width and left flag", "[%5s][%-5s]", {"ab", "cd"}, "[   ab][cd   ]"},
      {"precision", "[%.2s]", {"abcdef"}, "[ab]"},
      {"numbers stay literal", "%d items in %s", {"box"}, "%d items in box"},
      {"no write through %n", "%n%s", {"x"}, "%nx"},
      {"pointer stays literal", "%p %x %08.3f", {}, "%p %x %08.3f"},
      {"star width stays literal", "%*s|%s", {"a"}, "%*s|a"},
      {"wide string stays literal", "%ls|%s", {"a"}, "%ls|a"},
      {"missing argument literal", "%s and %s", {"one"}, "one and %s"},
      {"position beyond arguments", "%3$s", {"a", "b"}, "%3$s"},
      {"broken conversion", "50% off, %", {}, "50% off, %"},
      {"null argument", "[%s]", {nullptr}, "[(null)]"},
      {"no conversion", "plain text", {"unused"}, "plain text"},
  };
  for (const Row& r : rows) {
    // Names the row in a failure message, as the rows share one check.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(fmt(r.format, r.args), r.want);
  }
}

TEST(I18nFormat, MissingArgumentsTakeTheStandIn) {
  EXPECT_EQ(fmt("%s and %s", {}, "???"), "??? and ???");
  EXPECT_EQ(fmt("%2$s, %1$s, %9$s", {}, "???"), "???, ???, ???");
  EXPECT_EQ(fmt("%d %s", {}, "???"), "%d ???");
}

TEST(I18nFormat, StaysWithinTheBuffer) {
  // Six bytes hold five characters: "abc", then two of "XYZ"; "def" finds no room.
  EXPECT_EQ(fmt("abc%sdef", {"XYZ"}, nullptr, 6), "abcXY");
  // The 99 blanks of padding are cut to 7, so the argument itself is never reached.
  EXPECT_EQ(fmt("%100s", {"x"}, nullptr, 8), "       ");
  // A single byte has room for the NUL alone.
  EXPECT_EQ(fmt("abc", {}, nullptr, 1), "");
  EXPECT_EQ(fmt("abc", {}, nullptr, 0), "");
  EXPECT_EQ(fmt(nullptr, {}), "");
}

TEST(I18nFormat, TakesTextsFromAnArgumentList) {
  EXPECT_EQ(via_list("%s/%s", "a", "b"), "a/b");
  EXPECT_EQ(via_list("%2$s-%1$s", "a", "b"), "b-a");
  // Conversions other than strings take nothing from the list.
  EXPECT_EQ(via_list("%d:%s", "only"), "%d:only");
  // Beyond the limit a conversion stays literal and nothing more is taken from the list.
  EXPECT_EQ(via_list("%11$s", "a"), "%11$s");
  char buf[16];
  // Four characters and the NUL.
  EXPECT_EQ(i18n_format_msg(buf, sizeof buf, "<%s>", "hi"), 5u);
  EXPECT_STREQ(buf, "<hi>");
}
