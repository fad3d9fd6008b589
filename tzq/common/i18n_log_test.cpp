// A log on a terminal stream over catalogs written by the catalog writers, through the
// front end's hook: its lines take the catalog texts of the language it was opened or changed
// to, and a language without catalogs leaves the one in use.
#include "common/i18n_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/i18n_test_util.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"
#include "tools/msgcatwriter/BmcFileWriter.h"
#include "tools/msgcatwriter/MsgcatmapWriter.h"

namespace {

using log_testing::LoggerScope;
using log_testing::ScopedEnv;

// The catalogs of module VZT in one language: category 25 and the severity names (65534).
void write_language(const I18nTempDir& root, const std::string& lang, const std::string& text7,
                    const std::string& error_name) {
  // One directory for each language, under the root that TZQ_MESSAGES_DIR names in the tests.
  const std::string dir = root.mkdirs("messages/" + lang);
  std::string error;
  BmcCatalogInfo info;
  info.language = lang;
  info.module = "VZT";
  info.category = 25;
  // Message 7 is the sole text of category 25, which leaves number 8 without a translation. A
  // failed ASSERT ends this helper but not the test that called it.
  ASSERT_EQ(bmc_write_catalog(dir + "/cat25.bmc", info, {{7, text7}}, &error), 0) << error;
  info.category = 65534;
  ASSERT_EQ(bmc_write_catalog(dir + "/sev.bmc", info, {{SEV_ERR, error_name}}, &error), 0) << error;
  // The index lists the two catalogs by their file names without ".bmc", so these names must stay
  // in step with the files written above.
  ASSERT_TRUE(msgcatmap_write_index(dir + "/VZT.msgcatmap", lang, "VZT",
                                    {{"cat25", "1.0", 25, 7, 7}, {"sev", "1.0", 65534, 1, 1}},
                                    &error))
      << error;
}

TEST(I18nLogHook, TerminalLogsShowTheTextsOfTheLanguageInUse) {
  I18nTempDir root;
  write_language(root, "en", "Moved %s", "ERROR");
  write_language(root, "fr", "Deplace %s", "ERREUR");
  LoggerScope logger;
  ScopedEnv dir("TZQ_MESSAGES_DIR", root.path().c_str());
  ScopedEnv lang("HXCI18N_LANG", "de");  // no catalogs: the log opens English
  // Installed before the log opens, as the log takes its catalogs through the hook; the previous
  // one is put back at the end.
  const LogCatalogHook* previous = Log::set_catalog_hook(i18n_log_hook());
  std::string out;
  std::vector<int> results;
  {
    // The block destroys the log before the earlier hook returns, so the log never outlives the
    // hook it was opened with.
    Log log;
    ASSERT_EQ(log.open("tool", stdout, 0x12, nullptr), 0);
    testing::internal::CaptureStdout();
    // Writes one message that has a catalog text and one that has none. The argument "a" given for
    // "built-in %s" must turn up in the catalog's "Moved %s".
    auto line = [&] {
      log.write_app(SEV_ERR, "f", "f.cpp", 1, LOGF_TAKE, 25, 7, Log::process_args("built-in %s", "a"));
      log.write_app(SEV_ERR, "f", "f.cpp", 1, LOGF_TAKE, 25, 8, Log::process_args("own %s", "b"));
    };
    line();
    results.push_back(log.set_lang("fr"));
    line();
    // There is no "xx" directory, so this change fails and the next two lines must still be
    // French.
    results.push_back(log.set_lang("xx"));
    line();
    results.push_back(log.set_lang("en"));
    line();
    out = testing::internal::GetCapturedStdout();
  }
  Log::set_catalog_hook(previous);
  // In order: to "fr", to "xx" (refused with 7) and back to "en".
  EXPECT_EQ(results, (std::vector<int>{0, 7, 0}));
  // Number 8 keeps its own text throughout, yet its severity name follows the language, since that
  // comes from the separate severity catalog.
  EXPECT_EQ(out,
            "HXC ERROR Q-16-25-7 Moved a\nHXC ERROR Q-16-25-8 own b\n"
            "HXC ERREUR Q-16-25-7 Deplace a\nHXC ERREUR Q-16-25-8 own b\n"
            "HXC ERREUR Q-16-25-7 Deplace a\nHXC ERREUR Q-16-25-8 own b\n"
            "HXC ERROR Q-16-25-7 Moved a\nHXC ERROR Q-16-25-8 own b\n");
}

// The message directory is empty here, so the line shows the text and severity name built into the
// program, and writing it still works.
TEST(I18nLogHook, WithoutAnyCatalogTheLogKeepsItsOwnTexts) {
  I18nTempDir root;
  LoggerScope logger;
  ScopedEnv dir("TZQ_MESSAGES_DIR", root.path().c_str());
  const LogCatalogHook* previous = Log::set_catalog_hook(i18n_log_hook());
  std::string out;
  int changed = 0;
  {
    Log log;
    ASSERT_EQ(log.open("tool", stdout, 0x12, nullptr), 0);
    testing::internal::CaptureStdout();
    log.write_app(SEV_ERR, "f", "f.cpp", 1, LOGF_TAKE, 25, 7, Log::process_args("built-in %s", "a"));
    out = testing::internal::GetCapturedStdout();
    changed = log.set_lang("fr");
  }
  Log::set_catalog_hook(previous);
  EXPECT_EQ(out, "HXC ERROR Q-16-25-7 built-in a\n");
  // The same result as for a language without catalogs in the test above.
  EXPECT_EQ(changed, 7);
}

}  // namespace
