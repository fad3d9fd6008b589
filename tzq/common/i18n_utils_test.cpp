/*
 * Checks the text utilities one by one, mostly with tables of inputs and expected results, where
 * SCOPED_TRACE names the row that failed. The later tests convert program arguments and depend on
 * the process locale and environment. They set both through scope objects that restore them, and
 * they are skipped where Unix code sets do not exist.
 */
#include "common/i18n_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/i18n_test_util.h"

TEST(I18nUtils, CountsStringSpecifiers) {
  struct Row {
    const char* text;
    int n;
  } rows[] = {{"no specifier", 0},        {"%s", 1},           {"%s and %s", 2},
              {"%1$s and %2$s", 2},       {"%2$s %1$s %3$s", 3}, {"%s and %2$s", 1},
              {"%12$s", 0},               {"%d and %x", 0},    {"$s at start", 0},
              {"%-5s", 0}};
  // The plain "%s" wins over positional forms, so "%s and %2$s" gives 1. A width as in "%-5s" or a
  // two-digit position as in "%12$s" is not recognized by this counter, unlike by
  // i18n_count_specifiers.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(i18n_count_string_specifiers(r.text), r.n);
  }
  EXPECT_EQ(i18n_count_string_specifiers(nullptr), 0);
}

TEST(I18nUtils, CountsSpecifiersOfBothKinds) {
  struct Row {
    const char* format;
    int has_standard;
    int n;
  } rows[] = {
      {"plain", 0, 0},         {"%d of %s", 1, 2},         {"%-10.3s|%5d", 1, 2},
      {"%1$s %2$d", 0, 2},     {"100%% %1$s", 0, 1},       {"%q %1$s", 0, 1},
      {"%%d", 1, 1},           {"%", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    EXPECT_EQ(i18n_has_standard_spec(r.format), r.has_standard);
    EXPECT_EQ(i18n_count_specifiers(r.format), r.n);
  }
}

TEST(I18nUtils, CharacterClasses) {
  for (char c : std::string("Xcdinosux")) EXPECT_EQ(i18n_is_standard_spec(c), 1) << c;
  for (char c : std::string("fegpSl%")) EXPECT_EQ(i18n_is_standard_spec(c), 0) << c;
  for (char c : std::string("0123456789.-")) EXPECT_EQ(i18n_is_width_spec(c), 1) << c;
  EXPECT_EQ(i18n_is_width_spec('+'), 0);
  EXPECT_EQ(i18n_is_numeric("0123"), 1);
  // No character fails the test in an empty text, so it passes; null is turned down separately.
  EXPECT_EQ(i18n_is_numeric(""), 1);
  EXPECT_EQ(i18n_is_numeric("12a"), 0);
  EXPECT_EQ(i18n_is_numeric(nullptr), 0);
  for (char c : std::string(" \t\n\r")) EXPECT_EQ(i18n_is_white_spc(c), 1);
  EXPECT_EQ(i18n_is_white_spc('\v'), 0);
}

TEST(I18nUtils, CountsArguments) {
  EXPECT_EQ(i18n_count_args(nullptr), 0);
  // The "d" behind the null is out of reach.
  EXPECT_EQ(i18n_count_args("a", "b", nullptr, "d"), 2);
  EXPECT_EQ(i18n_count_args("1", "2", "3", "4", "5", "6"), 6);
  EXPECT_EQ(i18n_count_args2("1", "2", "3", "4", "5", "6", "7", "8", "9", "10"), 10);
  // 2 + 3 characters and 1 for the NUL; "ignored" follows a null and adds nothing.
  EXPECT_EQ(i18n_get_args_len("ab", "cde", nullptr, "ignored"), 6u);
  EXPECT_EQ(i18n_get_args_len(nullptr), 1u);
}

TEST(I18nUtils, ResolvesEscapes) {
  struct Row {
    const char* source;
    const char* want;  // null: refused
  } rows[] = {
      {"line\\nnext", "line\nnext"},
      {"\\\"q\\' \\? \\\\", "\"q' ? \\"},
      {"\\a\\b\\f\\r\\t\\v", "\a\b\f\r\t\v"},
      {"ends in \\", "ends in \\"},
      {"bad \\q", nullptr},
      {"bad \\c", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.source);
    char buf[64];
    const size_t n = i18n_insert_esc_chars(buf, sizeof buf, r.source);
    if (r.want) {
      EXPECT_STREQ(buf, r.want);
      EXPECT_EQ(n, std::strlen(r.want) + 1);
    } else {
      // Only the return value is checked, since a refused source may leave part of its text in the
      // buffer.
      EXPECT_EQ(n, 0u);
    }
  }
  char small[4];
  EXPECT_EQ(i18n_insert_esc_chars(small, sizeof small, "abcd"), 0u);  // not shorter than size
  // Three characters and the NUL fill the four bytes exactly.
  EXPECT_EQ(i18n_insert_esc_chars(small, sizeof small, "abc"), 4u);
}

TEST(I18nUtils, ResolvesScriptEscapes) {
  char buf[64];
  // a, tab, b and the NUL make 4; "\c" is accepted but writes nothing.
  EXPECT_EQ(i18n_insert_script_esc_chars(buf, sizeof buf, "a\\tb\\c"), 4u);
  EXPECT_STREQ(buf, "a\tb");
  EXPECT_EQ(i18n_insert_script_esc_chars(buf, sizeof buf, "\\\\\\n"), 3u);
  EXPECT_STREQ(buf, "\\\n");
  // 'a' and the double quote are known to the general table only.
  EXPECT_EQ(i18n_insert_script_esc_chars(buf, sizeof buf, "\\a"), 0u);
  EXPECT_EQ(i18n_insert_script_esc_chars(buf, sizeof buf, "\\\""), 0u);
  EXPECT_EQ(i18n_get_script_esc_char('c'), 'c');
  EXPECT_EQ(i18n_get_esc_char('c'), 0);
}

TEST(I18nUtils, TrimsAndNamesTheProgram) {
  // An array and not a literal, because i18n_rtrim writes its NUL into the text.
  char text[] = "  \t value \r\n";
  char* p = text;
  EXPECT_STREQ(i18n_rtrim(&p), "  \t value");
  EXPECT_STREQ(i18n_ltrim(p), "value");
  char blank[] = " \n";
  p = blank;
  EXPECT_STREQ(i18n_rtrim(&p), "");
  EXPECT_EQ(i18n_rtrim(nullptr), nullptr);
  EXPECT_STREQ(i18n_get_exename("/opt/QLNS/bin/tzqd"), "tzqd");
  EXPECT_STREQ(i18n_get_exename("tzqd"), "tzqd");
  EXPECT_STREQ(i18n_get_exename("dir/"), "");
  EXPECT_STREQ(i18n_get_exename("C:\\tools\\msgcatgen.exe"), "msgcatgen.exe");
  EXPECT_STREQ(i18n_get_exename("a\\b/c\\msgcatmap"), "msgcatmap");
}

TEST(I18nUtils, BoundedCopies) {
  char buf[4];
  // The return value is the full source length, 6, although only three characters fit. A result
  // not below the size tells of the cut.
  EXPECT_EQ(i18n_hxcstrlcpy(buf, "abcdef", sizeof buf), 6u);
  EXPECT_STREQ(buf, "abc");
  char cat[8] = "ab";
  // 2 + 6 characters were wanted, and 7 fit beside the NUL.
  EXPECT_EQ(i18n_hxcstrlcat(cat, "cdefgh", sizeof cat), 8u);
  EXPECT_STREQ(cat, "abcdefg");
}

TEST(I18nUtils, ConvertsArgumentsFromTheLocaleCodeSet) {
  I18N_UNIX_CODE_SETS_ONLY();
  I18nLocaleScope locale(true);
  I18nEnvScope env;
  // LC_MESSAGES is removed so that the code set comes from LANG.
  env.unset("LC_MESSAGES");
  env.set("LANG", "de_DE.ISO-8859-1");
  char a0[] = "caf\xE9";
  char a1[] = "plain";
  char* argv[] = {a0, a1};
  char* out[2] = {nullptr, nullptr};
  ASSERT_EQ(i18n_argv_to_utf8(2, argv, out), 0);
  EXPECT_STREQ(out[0], "caf\xC3\xA9");
  EXPECT_STREQ(out[1], "plain");
  // Each converted argument is an array of its own that belongs to the caller.
  delete[] out[0];
  delete[] out[1];

  // A text that is not of the code set: nothing is handed out.
  env.set("LANG", "ja_JP.eucJP");
  char bad[] = "\xFF\xFF";
  // The good argument comes first on purpose: it is converted, then released and set back to null
  // when the second fails.
  char* argv2[] = {a1, bad};
  char* out2[2] = {nullptr, nullptr};
  EXPECT_EQ(i18n_argv_to_utf8(2, argv2, out2), -1);
  EXPECT_EQ(out2[0], nullptr);
  EXPECT_EQ(out2[1], nullptr);

  // Already UTF-8 by the name "utf8": nothing to do.
  env.set("LANG", "en_US.utf8");
  EXPECT_EQ(i18n_argv_to_utf8(2, argv, out2), -1);
  EXPECT_EQ(out2[0], nullptr);
}

TEST(I18nUtils, ConvertsLongArgumentsWithALargerBuffer) {
  I18N_UNIX_CODE_SETS_ONLY();
  I18nLocaleScope locale(true);
  I18nEnvScope env;
  env.unset("LC_MESSAGES");
  env.set("LANG", "de_DE.ISO-8859-1");
  std::string big(3000, '\xE9');  // 6000 bytes once in UTF-8
  std::string huge(9000, '\xE9');  // 18000 bytes: beyond the largest buffer
  char* argv[] = {big.data()};
  char* out[1] = {nullptr};
  // 6000 bytes do not fit in the first buffer of 4096, so this passes only if the conversion is
  // tried again with a larger one.
  ASSERT_EQ(i18n_argv_to_utf8(1, argv, out), 0);
  EXPECT_EQ(std::strlen(out[0]), 6000u);
  delete[] out[0];
  char* argv2[] = {huge.data()};
  out[0] = nullptr;
  // The buffer stops growing at 16384 bytes, and the call fails instead of returning a shortened
  // argument.
  EXPECT_EQ(i18n_argv_to_utf8(1, argv2, out), -1);
  EXPECT_EQ(out[0], nullptr);
}
