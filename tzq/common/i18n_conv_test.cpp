/*
 * Checks when a converter is opened, which bytes a conversion writes, and which code and size each
 * failure leaves. Every test is limited by I18N_UNIX_CODE_SETS_ONLY. `size` is set again before a
 * repeated conversion because it carries the buffer size in and the byte count out.
 */
#include "common/i18n_conv.h"

#include <gtest/gtest.h>

#include <string>

#include "common/i18n.h"
#include "common/i18n_test_util.h"

namespace {

// 日本語 in UTF-8 and in EUC-JP.
const char kJapaneseUtf8[] = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
// Six bytes and the NUL make 7, against 10 for the UTF-8 form.
const char kJapaneseEuc[] = "\xC6\xFC\xCB\xDC\xB8\xEC";

}  // namespace

TEST(I18nConv, OpensAConverterOnlyWhenNeeded) {
  I18N_UNIX_CODE_SETS_ONLY();
  struct Row {
    const char* language;
    const char* codeset;
    s32 rc;
    bool converter;
  } rows[] = {{"ja", "eucJP", 0, true},  {"en", "eucJP", 0, false}, {"EN", "eucJP", 0, false},
              {"ja", "UTF8", 0, false},  {"ja", "utf8", 0, false},  {"ja", "Utf8", 0, false},
              {"ja", "no-such-set", -1, false}, {"", "eucJP", -1, false},
              {nullptr, "eucJP", -1, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.language ? r.language : "(none)") + "/" + r.codeset);
    i18n_t h{};
    h._need_conversion = I18N_FALSE;
    i18n_cd_t cd = nullptr;
    EXPECT_EQ(i18n_conv_open(r.language, r.codeset, &cd, &h), r.rc);
    EXPECT_EQ(cd != I18N_NO_CD, r.converter);
    EXPECT_EQ(h._need_conversion, r.converter ? I18N_TRUE : I18N_FALSE);
    // Rows without a converter pass null here, so closing must accept it.
    EXPECT_EQ(i18n_conv_close(cd), 0);
  }
}

TEST(I18nConv, ConvertsUtf8ToTheSystemCodeSet) {
  I18N_UNIX_CODE_SETS_ONLY();
  i18n_t h{};
  i18n_cd_t cd = I18N_NO_CD;
  ASSERT_EQ(i18n_conv_open("ja", "eucJP", &cd, &h), 0);
  char buf[32];
  size_t size = sizeof buf;
  ASSERT_EQ(i18n_conv_UTF8_to_system(cd, kJapaneseUtf8, sizeof kJapaneseUtf8, buf, &size), 0);
  EXPECT_EQ(size, sizeof kJapaneseEuc);
  EXPECT_STREQ(buf, kJapaneseEuc);
  // An ill-formed text fails, and the next good one still converts.
  size = sizeof buf;
  // These are the first two bytes of a three-byte character.
  EXPECT_EQ(i18n_conv_UTF8_to_system(cd, "\xE6\x97", 3, buf, &size), -1);
  EXPECT_EQ(size, 0u);
  // The result needs 7 bytes. Unlike i18n_conv_convert, this function reports 0 and not a partial
  // count.
  size = 3;
  EXPECT_EQ(i18n_conv_UTF8_to_system(cd, kJapaneseUtf8, sizeof kJapaneseUtf8, buf, &size), -1);
  EXPECT_EQ(size, 0u);
  size = sizeof buf;
  ASSERT_EQ(i18n_conv_UTF8_to_system(cd, kJapaneseUtf8, sizeof kJapaneseUtf8, buf, &size), 0);
  EXPECT_STREQ(buf, kJapaneseEuc);
  i18n_conv_close(cd);
  size = sizeof buf;
  EXPECT_EQ(i18n_conv_UTF8_to_system(I18N_NO_CD, "a", 2, buf, &size), -1);
}

TEST(I18nConv, ConvertsBetweenNamedCodeSets) {
  I18N_UNIX_CODE_SETS_ONLY();
  char buf[32];
  size_t size = sizeof buf;
  ASSERT_EQ(i18n_conv_convert("utf8", "eucJP", kJapaneseUtf8, buf, &size), 0);
  EXPECT_EQ(size, sizeof kJapaneseEuc);  // the NUL is converted too
  EXPECT_STREQ(buf, kJapaneseEuc);

  // Ten digits and the NUL need 11 bytes, so only four digits fit.
  size = 4;
  EXPECT_EQ(i18n_conv_convert("utf8", "ISO-8859-1", "0123456789", buf, &size), 10);
  EXPECT_EQ(size, 4u);  // the bytes written so far
  EXPECT_EQ(std::string(buf, 4), "0123");

  size = sizeof buf;
  // The emoji is valid UTF-8 but has no place in ISO-8859-1; the two letters before it are kept.
  EXPECT_EQ(i18n_conv_convert("utf8", "ISO-8859-1", "ab\xF0\x9F\x98\x80", buf, &size), 1);
  EXPECT_EQ(size, 2u);
  size = sizeof buf;
  // C0 80 is an overlong form that UTF-8 forbids, so only the "x" is written.
  EXPECT_EQ(i18n_conv_convert("utf8", "ISO-8859-1", "x\xC0\x80", buf, &size), 1);
  EXPECT_EQ(size, 1u);

  size = sizeof buf;
  EXPECT_EQ(i18n_conv_convert("utf8", "no-such-set", "a", buf, &size), 5);
  EXPECT_EQ(size, 0u);
}

TEST(I18nConv, ConvertMsgChecksTheNames) {
  I18N_UNIX_CODE_SETS_ONLY();
  char buf[16];
  size_t size = sizeof buf;
  EXPECT_EQ(i18nConvertMsg("", "utf8", "a", buf, &size), 25);
  EXPECT_EQ(i18nConvertMsg("utf8", nullptr, "a", buf, &size), 25);
  EXPECT_EQ(i18nConvertMsg("UTF8", "utf8", "a", buf, &size), 26);
  // The single byte E9 becomes C3 A9, which with the NUL makes 3 bytes.
  ASSERT_EQ(i18nConvertMsg("ISO-8859-1", "utf8", "\xE9", buf, &size), 0);
  EXPECT_STREQ(buf, "\xC3\xA9");
  EXPECT_EQ(size, 3u);
}
