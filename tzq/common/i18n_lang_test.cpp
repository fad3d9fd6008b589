/*
 * Checks the name table, the choice of language and code set, and the plain-name test. The
 * environment and the process locale are inputs to the functions, so the tests set both through
 * scope objects before asking.
 */
#include "common/i18n_lang.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/i18n_test_util.h"

namespace {

std::string determined() {
  // The initial text makes a call that writes nothing show up as a wrong language.
  char buf[64] = "unchanged";
  EXPECT_EQ(i18n_determine_lang(buf, sizeof buf), 0);
  return buf;
}

std::string system_locale() {
  // The array form of the pointer matches the array allocation of the result.
  std::unique_ptr<char[]> l(i18n_lang_get_system_locale());
  return l.get();
}

}  // namespace

TEST(I18nLang, TableIsSortedAndEveryNameIsFound) {
  for (size_t i = 1; i < I18N_LANG_TABLE_SIZE; ++i) {
    // The binary search relies on this order; being strict, it also rules out a name given twice.
    EXPECT_LT(std::strcmp(i18n_lang_table[i - 1]._name, i18n_lang_table[i]._name), 0) << i;
  }
  for (const i18n_lang_t& row : i18n_lang_table) {
    const char* code = i18n_lang_get_abrev(row._name);
    ASSERT_NE(code, nullptr) << row._name;
    EXPECT_STREQ(code, row._code) << row._name;
  }
  EXPECT_STREQ(i18n_lang_get_abrev("Abkhazian"), "ab");
  EXPECT_STREQ(i18n_lang_get_abrev("Zulu"), "zu");
  EXPECT_STREQ(i18n_lang_get_abrev("Japanese"), "ja");
  EXPECT_STREQ(i18n_lang_get_abrev("Hebrew"), "iw");
  EXPECT_STREQ(i18n_lang_get_abrev("Scots Gaelic"), "gd");
  EXPECT_EQ(i18n_lang_get_abrev("japanese"), nullptr);  // exact comparison
  // "Aaa" sorts before the first row and "Zz" after the last, while "Klingon" falls between two
  // rows: the three ways to miss.
  EXPECT_EQ(i18n_lang_get_abrev("Aaa"), nullptr);
  EXPECT_EQ(i18n_lang_get_abrev("Zz"), nullptr);
  EXPECT_EQ(i18n_lang_get_abrev("Klingon"), nullptr);
  EXPECT_EQ(i18n_lang_get_abrev(nullptr), nullptr);
}

TEST(I18nLang, LanguageFromTheEnvironmentFirst) {
  I18nLocaleScope locale(false);
  I18nEnvScope env;
  env.set("HXCI18N_LANG", "ja");
  EXPECT_EQ(determined(), "ja");
  env.set("HXCI18N_LANG", "");
  // Set but empty means English; the locale is not asked.
  EXPECT_EQ(determined(), "en");
  env.unset("HXCI18N_LANG");
  EXPECT_EQ(determined(), "en");  // locale C
}

TEST(I18nLang, LanguageAndCodeSetFromTheLocale) {
  I18N_UNIX_CODE_SETS_ONLY();
  I18nEnvScope env;
  env.unset("HXCI18N_LANG");
  {
    I18nLocaleScope locale(false);
    EXPECT_EQ(system_locale(), "en_US");
    EXPECT_STREQ(i18n_lang_get_system_codeset(), "UTF-8");
  }
  {
    // A composite locale: the messages locale comes from LC_MESSAGES, then LANG.
    I18nLocaleScope locale(true);
    env.set("LC_MESSAGES", "ja_JP.eucJP");
    env.set("LANG", "de_DE.ISO-8859-1");
    // Both variables are set, so this shows that LC_MESSAGES goes before LANG.
    EXPECT_EQ(system_locale(), "ja_JP.eucJP");
    EXPECT_EQ(determined(), "ja");
    EXPECT_STREQ(i18n_lang_get_system_codeset(), "eucJP");
    env.unset("LC_MESSAGES");
    EXPECT_EQ(system_locale(), "de_DE.ISO-8859-1");
    EXPECT_EQ(determined(), "de");
    EXPECT_STREQ(i18n_lang_get_system_codeset(), "ISO-8859-1");
    env.unset("LANG");
    EXPECT_EQ(system_locale(), "C.UTF-8");  // the LC_CTYPE locale
    EXPECT_EQ(determined(), "en");          // no '_' in it
    EXPECT_STREQ(i18n_lang_get_system_codeset(), "UTF-8");
    env.set("LANG", "C");
    EXPECT_EQ(system_locale(), "en_US");
    env.set("LANG", "C extra");
    EXPECT_EQ(system_locale(), "en_US");
    // An empty LANG still counts as set, so the LC_CTYPE locale is not used although it would give
    // "C.UTF-8".
    env.set("LANG", "");
    EXPECT_EQ(system_locale(), "en_US");
    env.set("LANG", "sv_SE");
    // No code set in the locale: the LC_CTYPE locale's.
    EXPECT_STREQ(i18n_lang_get_system_codeset(), "UTF-8");
  }
  {
    I18nLocaleScope locale(false);
    // One locale for all categories gives a name without ';', so the environment plays no part.
    std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(system_locale(), "C.UTF-8");
    EXPECT_STREQ(i18n_lang_get_system_codeset(), "UTF-8");
  }
  EXPECT_EQ(i18n_lang_get_default_codeset("ja_JP"), nullptr);
}

// The rows cover separators, "..", a leading dot, control and non-ASCII bytes; the last two have
// 63 and 64 characters, either side of the length limit.
TEST(I18nLang, PlainNames) {
  struct Row {
    const char* name;
    int ok;
  } rows[] = {{"en", 1},       {"ja", 1},        {"zh_TW", 1},     {"en-US.UTF-8", 1},
              {"", 0},         {"../en", 0},     {"a/b", 0},       {"..", 0},
              {".", 0},        {".hidden", 0},   {"a..b", 0},      {"en\n", 0},
              {"e n", 0},      {"\xC3\xA9", 0},  {"a\\b", 0},
              {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk", 1},
              {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(i18n_lang_is_plain_name(r.name), r.ok);
  }
  EXPECT_EQ(i18n_lang_is_plain_name(nullptr), 0);
}
