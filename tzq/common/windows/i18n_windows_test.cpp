// The catalog front end and the text logs on Windows: conversions between code pages, the
// language of a Windows locale name, the default home, and the logs below TZQ_LOG.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/i18n.h"
#include "common/i18n_conv.h"
#include "common/i18n_lang.h"
#include "common/i18n_platform.h"
#include "common/i18n_test_util.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"

namespace {

TEST(I18nConvWindows, ConvertsBetweenCodePagesNamedInDecimal) {
  char out[16];
  size_t size = sizeof out;
  ASSERT_EQ(i18n_conv_convert("65001", "1252", "\xC3\xA9", out, &size), 0);
  EXPECT_EQ(size, 2u);  // the character and the terminator
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xE9);
  EXPECT_EQ(out[1], '\0');

  size = sizeof out;
  EXPECT_EQ(i18n_conv_convert("99999", "1252", "x", out, &size), I18N_EICONV);
  EXPECT_EQ(size, 0u);
  size = sizeof out;
  EXPECT_EQ(i18n_conv_convert("65001", "latin1", "x", out, &size), I18N_EICONV);

  size = 1;
  EXPECT_EQ(i18n_conv_convert("65001", "1252", "\xC3\xA9", out, &size), I18N_ETOOSMALL);
  EXPECT_EQ(size, 0u);

  // Nothing is replaced by a default character: a character without a form is refused.
  size = sizeof out;
  EXPECT_EQ(i18n_conv_convert("65001", "1252", "\xE6\x97\xA5", out, &size), 1);
  size = sizeof out;
  EXPECT_EQ(i18n_conv_convert("65001", "1252", "\xFF\xFE", out, &size), 1);
}

TEST(I18nConvWindows, ConvertsCatalogTextToTheAnsiCodePage) {
  i18n_cd_t cd = I18N_NO_CD;
  ASSERT_EQ(i18n_conv_open("de", "1252", &cd, nullptr), 0);
  ASSERT_NE(cd, I18N_NO_CD);
  char out[32];
  size_t size = sizeof out;
  const char text[] = "Z\xC3\xBCrich";
  ASSERT_EQ(i18n_conv_UTF8_to_system(cd, text, sizeof text, out, &size), 0);
  EXPECT_EQ(size, 7u);
  EXPECT_STREQ(out, "Z\xFCrich");  // wine's ANSI code page is 1252
  size = 2;
  EXPECT_EQ(i18n_conv_UTF8_to_system(cd, text, sizeof text, out, &size), -1);
  EXPECT_EQ(size, 0u);
  i18n_conv_close(cd);
}

TEST(I18nLangWindows, TakesTheLanguageOfAWindowsLocaleNameFromTheTable) {
  I18nEnvScope env;
  env.unset("HXCI18N_LANG");
  ASSERT_NE(std::setlocale(LC_ALL, "Japanese_Japan.932"), nullptr);
  char lang[16] = {};
  EXPECT_EQ(i18n_determine_lang(lang, sizeof lang), 0);
  std::setlocale(LC_ALL, "C");
  EXPECT_STREQ(lang, "ja");
}

TEST(I18nPlatformWindows, GivesTheDefaultHomeOnTheSystemDrive) {
  I18nEnvScope env;
  env.unset("HXC_HOME");
  env.set("SystemDrive", "D:");
  char buf[256] = "unchanged";
  EXPECT_EQ(i18n_getenv("HXC_HOME", buf, sizeof buf), -1);  // still unset for the caller
  EXPECT_STREQ(buf, "D:\\Program Files\\TALIVEN\\Marovel");
  const char* put = std::getenv("HXC_HOME");
  ASSERT_NE(put, nullptr);
  EXPECT_STREQ(put, "D:\\Program Files\\TALIVEN\\Marovel");
  EXPECT_EQ(i18n_getenv("HXC_HOME", buf, sizeof buf), 0);
}

TEST(LogFileWindows, TheFirstLineMakesTheTextFileBelowTheLogFolder) {
  log_testing::TempDir dir;
  log_testing::ScopedEnv env("TZQ_LOG", dir.path().c_str());
  log_testing::LoggerScope logger;
  const std::string file = dir.path() + "\\log\\tzqd_A.txt";
  {
    Log log;
    ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
    EXPECT_EQ(std::string(log.pathAp()), file);
    log.write_app(SEV_INFO, "fn", "Unit.cpp", 1, LOGF_TAKE | LOGF_NO_EVENT, 25, 100,
                  Log::process_args("%s", "first line"));
  }
  const std::string content = log_testing::read_file(file);
  EXPECT_EQ(content.rfind("#\n# Log Name:     tzqd\n", 0), 0u) << content;
  EXPECT_NE(content.find("# SysInfo:      WINNT:"), std::string::npos) << content;
  EXPECT_NE(content.find(" HXC INFO Q-16-25-100 first line\n"), std::string::npos) << content;
  EXPECT_EQ(content.find('\r'), std::string::npos);  // written as it stands, not as text
}

}  // namespace
