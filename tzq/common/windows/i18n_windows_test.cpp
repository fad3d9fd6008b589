// The catalog front end and the text logs on Windows: conversions between code pages, the
// language of a Windows locale name, the default home, and the logs below TZQ_LOG.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/i18n.h"
#include "common/i18n_conv.h"
#include "common/i18n_lang.h"
#include "common/i18n_platform.h"
#include "common/i18n_test_util.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

// size goes in as the room in out and comes back as the bytes written, terminator included, or 0
// on failure. It must therefore be set anew before each call.
TEST(I18nConvWindows, ConvertsBetweenCodePagesNamedInDecimal) {
  char out[16];
  size_t size = sizeof out;
  // 65001 is UTF-8 and 1252 the Western European code page: the two bytes C3 A9 become the single
  // byte E9.
  ASSERT_EQ(i18n_conv_convert("65001", "1252", "\xC3\xA9", out, &size), 0);
  EXPECT_EQ(size, 2u);  // the character and the terminator
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xE9);
  EXPECT_EQ(out[1], '\0');

  size = sizeof out;
  // No such code page exists; "latin1" below fails because names must be decimal numbers.
  EXPECT_EQ(i18n_conv_convert("99999", "1252", "x", out, &size), I18N_EICONV);
  EXPECT_EQ(size, 0u);
  size = sizeof out;
  EXPECT_EQ(i18n_conv_convert("65001", "latin1", "x", out, &size), I18N_EICONV);

  // One byte is too little for E9 and its terminator.
  size = 1;
  EXPECT_EQ(i18n_conv_convert("65001", "1252", "\xC3\xA9", out, &size), I18N_ETOOSMALL);
  EXPECT_EQ(size, 0u);

  // Nothing is replaced by a default character: a character without a form is refused.
  size = sizeof out;
  // These three bytes are U+65E5, valid UTF-8 but absent from 1252. FF FE further down is not
  // UTF-8 at all. Both give 1, unlike the code for an unknown code page.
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
  // sizeof text includes the NUL: eight bytes go in, and seven come out because the two bytes of
  // the u-umlaut become one.
  ASSERT_EQ(i18n_conv_UTF8_to_system(cd, text, sizeof text, out, &size), 0);
  EXPECT_EQ(size, 7u);
  EXPECT_STREQ(out, "Z\xFCrich");  // wine's ANSI code page is 1252
  // Too little room gives -1 here, where i18n_conv_convert gives I18N_ETOOSMALL.
  size = 2;
  EXPECT_EQ(i18n_conv_UTF8_to_system(cd, text, sizeof text, out, &size), -1);
  EXPECT_EQ(size, 0u);
  i18n_conv_close(cd);
}

TEST(I18nLangWindows, TakesTheLanguageOfAWindowsLocaleNameFromTheTable) {
  I18nEnvScope env;
  // With the variable set, the locale might not be what decides.
  env.unset("HXCI18N_LANG");
  ASSERT_NE(std::setlocale(LC_ALL, "Japanese_Japan.932"), nullptr);
  char lang[16] = {};
  EXPECT_EQ(i18n_determine_lang(lang, sizeof lang), 0);
  // The locale belongs to the whole process, so it is put back before the result is judged.
  std::setlocale(LC_ALL, "C");
  EXPECT_STREQ(lang, "ja");
}

// The first call reports the variable as unset but fills the buffer with the default and also puts
// it into the environment. That is why the same call returns 0 the second time.
TEST(I18nPlatformWindows, GivesTheDefaultHomeOnTheSystemDrive) {
  I18nEnvScope env;
  env.unset("HXC_HOME");
  env.set("SystemDrive", "D:");
  // Differs from the expected path, so the comparison shows that the buffer was written in spite
  // of the -1.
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
  // rfind with position 0 matches at the start only, so this tests that the file begins with the
  // header.
  EXPECT_EQ(content.rfind("#\n# Log Name:     tzqd\n", 0), 0u) << content;
  EXPECT_NE(content.find("# SysInfo:      WINNT:"), std::string::npos) << content;
  // The 25 and 100 given to write_app come back as the last two parts of the message number.
  EXPECT_NE(content.find(" HXC INFO Q-16-25-100 first line\n"), std::string::npos) << content;
  EXPECT_EQ(content.find('\r'), std::string::npos);  // written as it stands, not as text
}

// ---- UTF-16 forms ---------------------------------------------------------------------------

TEST(HXCUtilsWide, ConvertsBetweenUtf8AndUtf16BothWays) {
  // A length of -1 converts up to the NUL. The caller owns the array returned, in both directions,
  // and frees it with delete[].
  wchar_t* w = HXCUtils::utf8_to_wchar("Z\xC3\xBCrich", -1);
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w, L"Z\u00FCrich");
  char* back = HXCUtils::wchar_to_utf8(w, -1);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, "Z\xC3\xBCrich");
  delete[] back;
  delete[] w;
  // Three bytes are "Z" and the two of the u-umlaut; the length counts bytes, not characters.
  w = HXCUtils::utf8_to_wchar("Z\xC3\xBCrich", 3);  // the bytes given, not the NUL
  EXPECT_STREQ(w, L"Z\u00FC");
  delete[] w;
  EXPECT_EQ(HXCUtils::utf8_to_wchar(nullptr, -1), nullptr);
  EXPECT_EQ(HXCUtils::utf8_to_wchar("\xFF", -1), nullptr);  // nothing converts
  EXPECT_EQ(HXCUtils::wchar_to_utf8(nullptr, -1), nullptr);
}

TEST(HXCUtilsWide, AShortConversionWarnsAndGivesWhatWasConverted) {
  log_testing::LoggerScope logger;
  log_testing::TempDir dir;
  const std::string file = dir.path() + "\\out.txt";
  FILE* out = fopen(file.c_str(), "wb+");
  ASSERT_NE(out, nullptr);
  {
    Log log;
    ASSERT_EQ(log.open("tzqtool", out, 0x12, nullptr), 0);
    // The converter reports through this global pointer, so the Log must be in place before the
    // call.
    _unified_log_function__ = &log;
    wchar_t* w = HXCUtils::utf8_to_wchar("ab\xFF", -1);
    // Reset before the ASSERT, which would leave the function at once, and before log goes out of
    // scope; otherwise the global would point to a dead object.
    _unified_log_function__ = nullptr;
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"ab");
    delete[] w;
  }
  fclose(out);
  EXPECT_EQ(log_testing::read_file(file),
            "HXC WARNING Q-16-25-13357 Error in converting the input string into UCS-2 encoding. "
            "Output may be truncated\n");
}

// The last argument limits the characters taken: 0 stands for the whole text, 3 turns "abcdef"
// into "abc". Setting replaces the text under the same id, while appending adds an element reached
// through next().
TEST(MsgStructWide, StoresUtf16TextsAsUtf8) {
  MsgStruct m;
  EXPECT_EQ(m.addwstr(MSGID_TEXT, L"Z\u00FCrich", 0), 0);
  EXPECT_STREQ(m.find(MSGID_TEXT)->getstr(), "Z\xC3\xBCrich");
  EXPECT_EQ(m.setwstr(MSGID_TEXT, L"abcdef", 3), 0);
  EXPECT_STREQ(m.find(MSGID_TEXT)->getstr(), "abc");
  EXPECT_EQ(m.appendwstr(MSGID_ARGS, L"one", 0), 0);
  EXPECT_EQ(m.appendwstr(MSGID_ARGS, L"\u65E5", 0), 0);
  EXPECT_STREQ(m.find(MSGID_ARGS)->getstr(), "one");
  EXPECT_STREQ(m.find(MSGID_ARGS)->next()->getstr(), "\xE6\x97\xA5");
}

TEST(VListWide, AppendsAUtf16TextAsAnOwnedUtf8Text) {
  VList list;
  wchar_t borrowed[] = L"Z\u00FCrich";
  // With 1 the array stays with the caller, as it must for one on the stack. With 0 the list takes
  // over an array made by new[], so the test must not delete it.
  VElem* e = list.append(borrowed, static_cast<s8>(1));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->getstr(), "Z\xC3\xBCrich");
  wchar_t* owned = new wchar_t[4]{L'a', L'b', L'c', L'\0'};
  EXPECT_STREQ(list.append(owned, static_cast<s8>(0))->getstr(), "abc");  // and frees it
  EXPECT_EQ(list.count(), 2);
}

// Supplies the va_list that wmsgargs_to_msgstruct needs. With a null msgp the result is a new
// object that the caller deletes.
MsgStruct* wide_args_of(MsgStruct* msgp, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  MsgStruct* m = HXCUtils::wmsgargs_to_msgstruct(fmt, ap, msgp);
  va_end(ap);
  return m;
}

// Collects the texts in chain order; a message without arguments gives an empty vector.
std::vector<std::string> arg_texts(const MsgStruct* m) {
  std::vector<std::string> out;
  for (const MsgElem* e = m->find(MSGID_ARGS); e != nullptr; e = e->next())
    out.push_back(e->getstr());
  return out;
}

// Variable arguments cannot be stored in a table, so each row holds a lambda without captures,
// which converts to a plain function pointer. The 16-bit forms keep the low half: 70000 - 65536 =
// 4464 and 65537 - 65536 = 1. "%%" yields no text, and numbered arguments come out in the order of
// the format. For the stars, width 6 and precision 2 give four blanks and "ab".
TEST(HXCUtilsWide, EachConversionOfAUtf16FormatGivesAUtf8Text) {
  struct Row {
    const char* name;
    MsgStruct* (*make)();
    std::vector<std::string> want;
  } rows[] = {
      {"text, int, percent and padding",
       [] { return wide_args_of(nullptr, L"%d%% of %-5s", 42, L"ab"); }, {"42", "ab   "}},
      {"UTF-16 text and character, narrow ones taken as UTF-8",
       [] { return wide_args_of(nullptr, L"%s/%c/%hs/%hc/%S", L"Z\u00FCrich", L'\u65E5',
                                "caf\xC3\xA9", 'x', "S"); },
       {"Z\xC3\xBCrich", "\xE6\x97\xA5", "caf\xC3\xA9", "x", "S"}},
      {"16-bit integers, unsigned, hex, floating point and long long",
       [] { return wide_args_of(nullptr, L"%hd %hu %x %.2f %Lg %05d %lld", 70000, 65537, 255u, 1.5,
                                2.5L, -3, -1LL << 40); },
       {"4464", "1", "ff", "1.50", "2.5", "-0003", "-1099511627776"}},
      {"positions keep their numbers",
       [] { return wide_args_of(nullptr, L"%2$s %1$d", 7, L"seven"); }, {"seven", "7"}},
      {"stars take their ints", [] { return wide_args_of(nullptr, L"[%*.*s]", 6, 2, L"abcdef"); },
       {"    ab"}},
  };
  for (const Row& r : rows) {
    MsgStruct* m = r.make();
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_EQ(arg_texts(m), r.want) << r.name;
    delete m;
  }
  MsgStruct given;
  // A message passed in is filled and returned itself, so nothing is to be deleted here.
  EXPECT_EQ(wide_args_of(&given, L"%u", 9u), &given);
  EXPECT_EQ(arg_texts(&given), std::vector<std::string>{"9"});
  // va_list is a plain pointer on Windows, so nullptr can be passed for it. Without a format the
  // result is still a message, but one with no arguments.
  MsgStruct* none = HXCUtils::wmsgargs_to_msgstruct(nullptr, nullptr, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->find(MSGID_ARGS), nullptr);
  delete none;
}

// A wide character arrives promoted to int; reading it as Windows' 16-bit wint_t was a trap.
TEST(HXCUtilsArgsWindows, AWideCharacterOfANarrowFormatIsShown) {
  // The lambda is called on the spot so that L'z' goes through a real "..." and is promoted. The
  // %d after it shows that reading the character leaves the list at the right place for the next
  // argument.
  MsgStruct* m = [](const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    MsgStruct* r = HXCUtils::msgargs_to_msgstruct(fmt, ap, nullptr);
    va_end(ap);
    return r;
  }("%lc|%d", L'z', 4);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(arg_texts(m), (std::vector<std::string>{"z", "4"}));
  delete m;
}

}  // namespace
