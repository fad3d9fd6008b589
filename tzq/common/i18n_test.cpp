// The front end against catalogs and indexes written by the catalog writers, as the tools
// produce them.
#include "common/i18n.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/i18n_platform.h"
#include "common/i18n_test_util.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "tools/msgcatwriter/BmcFileWriter.h"
#include "tools/msgcatwriter/MsgcatmapWriter.h"

namespace {

// One catalog to write: `name` is both the base name of its .bmc file and its name in the index.
// `messages` must not be empty and must be in ascending id order, since make_module takes the
// catalog's id range from its first and last element.
struct Catalog {
  std::string name;
  u32 category;
  std::vector<BmcMessage> messages;
};

// Writes the catalogs and the index of `module` in `lang` below `root`/messages.
void make_module(const std::string& root, const std::string& lang, const std::string& module,
                 const std::vector<Catalog>& cats) {
  const std::string dir = root + "/messages/" + lang;
  std::filesystem::create_directories(dir);
  std::vector<MsgcatmapEntry> entries;
  for (const Catalog& c : cats) {
    BmcCatalogInfo info;
    info.language = lang;
    info.module = module;
    info.category = c.category;
    std::string err;
    // A fatal assertion in a void helper leaves only the helper. The calling test goes on and then
    // fails on whatever was not written.
    ASSERT_EQ(bmc_write_catalog(dir + "/" + c.name + ".bmc", info, c.messages, &err), 0) << err;
    // The index holds just the lowest and highest id, so gaps stay hidden from it: cat25 is
    // entered as 1 to 20 although 6 to 19 do not exist.
    entries.push_back({c.name, "1.0", c.category, c.messages.front().id, c.messages.back().id});
  }
  std::string err;
  ASSERT_TRUE(msgcatmap_write_index(dir + "/" + module + ".msgcatmap", lang, module, entries,
                                    &err))
      << err;
}

// The default module of the fixture. The jump from 5 to 20 gives cat25 two id ranges with a hole
// between them, message 5 carries conversions that must come out as plain text, and the second
// catalog has a high category with ids starting at 0.
const std::vector<Catalog> kEnglish = {
    {"cat25", 25,
     {{1, "Service group %s is online on %s."},
      {2, "Plain text."},
      {3, "%s then %s"},
      {4, "Order %2$s before %1$s"},
      {5, "Literal %d %n %x %p and %s"},
      {20, "Twenty"}}},
    {"sev", 65534, {{0, "CRITICAL"}, {1, "ERROR"}}},
};

class Catalogs : public ::testing::Test {
 protected:
  // Each test starts with the English module in a directory of its own. Tests add other languages
  // below the same root, so the two stand side by side.
  void SetUp() override {
    make_module(root_.path(), "en", "VZT", kEnglish);
  }
  // Closes whatever the test left open. A test that closed h_ itself leaves it null, and the -1
  // that i18nClose then returns is ignored.
  void TearDown() override { i18nClose(&h_); }

  s32 open(const char* lang = "en") { return i18nOpen(&h_, root_.path().c_str(), "VZT", lang); }

  // A message function's result with its out-parameters checked.
  static std::string result(s32 rc, char* text, size_t size) {
    // Folds a failure into the string "<rc>", so that one comparison checks both code and text:
    // simple(25, 10) gives "<3>". On success the size counts the NUL, so "Plain text." has size
    // 12.
    if (rc != 0) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(size, 0u);
      return "<" + std::to_string(rc) + ">";
    }
    EXPECT_NE(text, nullptr);
    EXPECT_EQ(size, std::strlen(text) + 1);
    return text;
  }
  std::string simple(u32 cat, u32 id) {
    // Start values that no getter would return, so the null and 0 checked in result() after a
    // failure must have been written by the getter itself.
    char* t = reinterpret_cast<char*>(1);
    size_t n = 99;
    const s32 rc = i18nGetSimpleMsg(&h_, cat, id, &t, &n);
    return result(rc, t, n);
  }
  std::string safe(u32 cat, u32 id, const char* a1 = nullptr, const char* a2 = nullptr,
                   const char* a3 = nullptr) {
    char* t = reinterpret_cast<char*>(1);
    size_t n = 99;
    // All three arguments are always passed. The null defaults end the list, so safe(25, 1, "g1",
    // "sysA") counts as two arguments.
    const s32 rc = i18nGetSafeMsg(&h_, cat, id, &t, &n, a1, a2, a3);
    return result(rc, t, n);
  }

  I18nTempDir root_;
  i18nHandle h_ = nullptr;
};

}  // namespace

TEST_F(Catalogs, FindsWrittenCatalogsThroughTheirIndex) {
  ASSERT_EQ(open(), 0);
  ASSERT_NE(h_, nullptr);
  EXPECT_EQ(h_->_bmc_count, 2);
  EXPECT_EQ(h_->_need_conversion, I18N_FALSE);
  EXPECT_EQ(simple(25, 2), "Plain text.");
  EXPECT_EQ(simple(25, 20), "Twenty");
  EXPECT_EQ(simple(65534, 1), "ERROR");
  EXPECT_EQ(simple(25, 10), "<3>");   // between the ranges
  EXPECT_EQ(simple(25, 21), "<3>");   // beyond the range
  EXPECT_EQ(simple(26, 1), "<3>");    // no catalog for the category
  EXPECT_EQ(safe(25, 1, "g1", "sysA"), "Service group g1 is online on sysA.");

  char* t = nullptr;
  size_t n = 0;
  // The default text has two specifiers, which allows two arguments to be taken. The result is the
  // catalog's wording and not the default's, which shows that the message was found.
  ASSERT_EQ(i18nGetMsg(&h_, 25, 1, &t, &n, "Group %s online on %s", "g2", "sysB"), 0);
  EXPECT_STREQ(t, "Service group g2 is online on sysB.");
  ASSERT_EQ(i18nGetUTF8Msg(&h_, 25, 4, &t, &n, "%s, %s", "x", "y"), 0);
  EXPECT_STREQ(t, "Order y before x");
  EXPECT_EQ(n, std::strlen(t) + 1);

  u32 lo = 0, hi = 0;
  // The range is reported as stored in the index, 1 to 20, and does not promise that each id in
  // between exists.
  ASSERT_EQ(i18nGetIDRange(&h_, 25, &lo, &hi), 0);
  EXPECT_EQ(lo, 1u);
  EXPECT_EQ(hi, 20u);
  EXPECT_EQ(i18nGetIDRange(&h_, 24, &lo, &hi), -1);
}

TEST_F(Catalogs, SafeMessagesFillMismatchedArgumentsWithQuestionMarks) {
  ASSERT_EQ(open(), 0);
  struct Row {
    const char* name;
    u32 id;
    std::vector<const char*> args;
    const char* want;
  } rows[] = {
      {"one argument for two", 3, {"g1"}, "??? then ???"},
      {"three arguments for two", 3, {"a", "b", "c"}, "??? then ???"},
      {"no argument for two", 3, {}, "??? then ???"},
      {"matching", 3, {"a", "b"}, "a then b"},
      {"one for two", 1, {"g1"}, "Service group ??? is online on ???."},
      {"positional", 4, {"1", "2"}, "Order 2 before 1"},
      {"positional short", 4, {"1"}, "Order ??? before ???"},
      {"arguments for a text without any", 2, {"x"}, "Plain text."},
      {"counting stops at the first null", 3, {"a", nullptr, "c"}, "??? then ???"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<const char*> a = r.args;
    a.resize(3, nullptr);
    EXPECT_EQ(safe(25, r.id, a[0], a[1], a[2]), r.want);
    char* t = nullptr;
    size_t n = 0;
    ASSERT_EQ(i18nGetSafeUTF8Msg(&h_, 25, r.id, &t, &n, a[0], a[1], a[2]), 0);
    EXPECT_STREQ(t, r.want);
  }
}

// Only %s is replaced in message 5; the other conversions come out letter for letter. Given to
// printf as a format, the same text would read arguments nobody passed, and %n would write through
// one.
TEST_F(Catalogs, CatalogTextsAreNeverUsedAsPrintfFormats) {
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(safe(25, 5, "s"), "Literal %d %n %x %p and s");
  char* t = nullptr;
  size_t n = 0;
  // The default text has a single %s, so one argument is available, and that is all the catalog
  // text needs: its %d, %n, %x and %p do not count as references to arguments.
  ASSERT_EQ(i18nGetMsg(&h_, 25, 5, &t, &n, "Literal and %s", "s"), 0);
  EXPECT_STREQ(t, "Literal %d %n %x %p and s");
}

// The variadic getters never take more arguments than the caller passed, which are those its
// default text refers to: a catalog text that refers to others gives way to the default text,
// and the mismatch is logged once per message.
TEST_F(Catalogs, VariadicGettersTakeOnlyTheArgumentsTheCallerPassed) {
  // Each message refers to the arguments in another way, while every call below passes the same
  // two. Messages 1, 2 and 6 reach past the second argument; 3, 4 and 5 stay within the two.
  make_module(root_.path(), "fr", "VZT",
              {{"cat25", 25,
                {{1, "Groupe %9$s"},
                 {2, "%s, %s et %s"},
                 {3, "%2$s avant %1$s"},
                 {4, "seul %s"},
                 {5, "texte sans argument"},
                 {6, "%11$s"}}}});
  ASSERT_EQ(open("fr"), 0);
  CapturingLogSink sink;
  struct Row {
    const char* name;
    u32 id;
    const char* want;
    bool mismatch;
  } rows[] = {
      {"a ninth positional argument", 1, "Group g1 online on s1", true},
      {"three for two", 2, "Group g1 online on s1", true},
      {"the two in another order", 3, "s1 avant g1", false},
      {"one of the two", 4, "seul g1", false},
      {"none of them", 5, "texte sans argument", false},
      {"beyond the arguments a list can give", 6, "Group g1 online on s1", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Two rounds with two getters make four calls for each row, yet a mismatch may leave one
    // record only, so the getters must share the memory of what was logged.
    for (int round = 0; round < 2; ++round) {
      char* t = nullptr;
      size_t n = 0;
      ASSERT_EQ(i18nGetMsg(&h_, 25, r.id, &t, &n, "Group %s online on %s", "g1", "s1"), 0);
      EXPECT_EQ(result(0, t, n), r.want);
      ASSERT_EQ(i18nGetUTF8Msg(&h_, 25, r.id, &t, &n, "Group %s online on %s", "g1", "s1"), 0);
      EXPECT_EQ(result(0, t, n), r.want);
    }
    // Logged once for the message, however often it is asked for.
    std::vector<CapturedLogRecord> logged = sink.take();
    // The count is for this row alone. The third row expects no record after two rows that logged,
    // so take() must also empty the sink.
    ASSERT_EQ(logged.size(), r.mismatch ? 1u : 0u);
    if (r.mismatch) {
      EXPECT_EQ(logged[0].level, static_cast<u32>(SEV_WARN));
      EXPECT_NE(logged[0].text.find("message 25-" + std::to_string(r.id)), std::string::npos)
          << logged[0].text;
    }
  }

  // Without a default text no argument may be taken at all.
  char* t = reinterpret_cast<char*>(1);
  size_t n = 9;
  // Message 4 needs one argument and a null default text vouches for none, so there is neither a
  // usable catalog text nor a text to fall back on. Message 5 below needs no argument and is still
  // returned.
  EXPECT_EQ(i18nGetMsg(&h_, 25, 4, &t, &n, nullptr), 1);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(i18nGetMsg(&h_, 25, 5, &t, &n, nullptr), 0);
  EXPECT_STREQ(t, "texte sans argument");
}

TEST_F(Catalogs, ResultThatWouldNotFitIsRefused) {
  const std::string x4000(4000, 'x');
  const std::string x4090(4090, 'x');
  make_module(root_.path(), "de", "VZT",
              {{"big", 7,
                {{1, x4000 + " %s"}, {2, std::string(3000, 'y')}, {3, x4090 + " %s"}}}});
  ASSERT_EQ(open("de"), 0);
  // Text and argument reach the 4096-byte result: the text is shown with "???".
  const std::string arg(200, 'a');
  EXPECT_EQ(safe(7, 1, arg.c_str()), x4000 + " ???");
  EXPECT_EQ(safe(7, 1, "z"), x4000 + " z");
  // When even "???" does not fit, nothing is returned.
  EXPECT_EQ(safe(7, 3, "z"), "<1>");
  // A text longer than the catalog buffer makes it grow.
  EXPECT_EQ(simple(7, 2), std::string(3000, 'y'));
  // 3000 characters and the NUL need 3001 bytes, while PrintsStatistics sees a buffer of 1024
  // after a short text. The check is a lower bound, so the step of growth stays free.
  EXPECT_GE(h_->_bmc_buffsize, 3001u);
}

TEST_F(Catalogs, WrongLanguagesAndDirectoriesAreReported) {
  // An index in the "en" directory that claims another language.
  make_module(root_.path(), "fr", "VZT", kEnglish);
  // Only the index is replaced; the English .bmc files stay in place. The error must therefore
  // come from the language recorded inside the index, not from a file that cannot be found.
  std::filesystem::copy_file(root_.path() + "/messages/fr/VZT.msgcatmap",
                             root_.path() + "/messages/en/VZT.msgcatmap",
                             std::filesystem::copy_options::overwrite_existing);
  struct Row {
    const char* name;
    std::string root;
    const char* lang;
    s32 rc;
  } rows[] = {
      {"index for another language", root_.path(), "en", 11},
      {"no such language", root_.path(), "it", 9},
      {"language leading out", root_.path(), "../messages/fr", 9},
      {"language with a slash", root_.path(), "fr/", 9},
      {"root missing", root_.path() + "/none", "fr", 7},
      {"root without messages", root_.path() + "/messages", "fr", 7},
      {"no root", "", "fr", 13},
  };
  // "../messages/fr" and "fr/" both lead to a directory that exists, so their 9 shows that the
  // name itself is refused. The root ending in /messages exists too, but has no messages directory
  // below it, hence 7.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A marker that is only compared. It sits in a local variable because TearDown would hand h_
    // to i18nClose.
    i18nHandle h = reinterpret_cast<i18nHandle>(0x1);
    EXPECT_EQ(i18nOpen(&h, r.root.c_str(), "VZT", r.lang), r.rc);
    EXPECT_EQ(h, reinterpret_cast<i18nHandle>(0x1));  // unchanged on failure
  }
  i18nHandle h = nullptr;
  EXPECT_EQ(i18nOpen(&h, nullptr, "VZT", "fr"), 13);
  EXPECT_EQ(i18nOpen(&h, root_.path().c_str(), "NOPE", "fr"), 6);
  ASSERT_EQ(i18nOpen(&h, root_.path().c_str(), "VZT", "fr"), 0);
  // TearDown knows only h_, so this handle has to be closed here.
  i18nClose(&h);
}

TEST_F(Catalogs, LanguageFromTheEnvironment) {
  make_module(root_.path(), "ja", "VZT", {{"c", 25, {{2, "ja text"}}}});
  // Both scopes are locals of the test body: locale and environment are restored before TearDown
  // runs, whichever way the body is left.
  I18nLocaleScope locale(false);
  I18nEnvScope env;
  env.set("TZQ_MESSAGES_DIR", root_.path());
  env.set("HXCI18N_LANG", "ja");
  char root[1024];
  ASSERT_EQ(i18n_getenv("TZQ_MESSAGES_DIR", root, sizeof root), 0);
  // A null language, like the empty one further down, makes i18nOpen look for it in the
  // environment.
  ASSERT_EQ(i18nOpen(&h_, root, "VZT", nullptr), 0);
  EXPECT_STREQ(h_->_langp, "ja");
  EXPECT_EQ(simple(25, 2), "ja text");
  // Closes the first handle and leaves h_ null before the variable is used for the next open.
  i18nClose(&h_);
  // A language from the environment passes the same check as one given by the caller and fails
  // with the same 9.
  env.set("HXCI18N_LANG", "../../etc");
  EXPECT_EQ(i18nOpen(&h_, root, "VZT", ""), 9);
  env.unset("HXCI18N_LANG");
  ASSERT_EQ(i18nOpen(&h_, root, "VZT", ""), 0);  // locale C: en
  EXPECT_STREQ(h_->_langp, "en");
}

TEST_F(Catalogs, ConvertsToTheLocaleCodeSet) {
  // 日本語, and a character EUC-JP has no code for.
  make_module(root_.path(), "ja", "VZT",
              {{"c", 25,
                {{1, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E %s"}, {2, "\xF0\x9F\x98\x80"}}}});
  I18nLocaleScope locale(true);
  I18nEnvScope env;
  // HXCI18N_LANG decides the language when it is set, as the test above shows, so it must be out
  // of the way for LC_MESSAGES to count.
  env.unset("HXCI18N_LANG");
  // One value supplies both parts: "ja" selects the catalog directory, and eucJP is the code set
  // that results are converted to.
  env.set("LC_MESSAGES", "ja_JP.eucJP");
  ASSERT_EQ(open(nullptr), 0);
  EXPECT_STREQ(h_->_langp, "ja");
  EXPECT_EQ(h_->_need_conversion, I18N_TRUE);
  // The three characters shrink from three bytes each in UTF-8 to two each in EUC-JP. The simple
  // getter leaves %s as it is.
  EXPECT_EQ(simple(25, 1), "\xC6\xFC\xCB\xDC\xB8\xEC %s");
  // Arguments are taken as UTF-8 and converted along with the text: E9 9B BB comes out as C5 C5.
  EXPECT_EQ(safe(25, 1, "\xE9\x9B\xBB"), "\xC6\xFC\xCB\xDC\xB8\xEC \xC5\xC5");  // 電
  char* t = nullptr;
  size_t n = 0;
  // The UTF-8 getters leave out the conversion, even on a handle that needs it for the others.
  ASSERT_EQ(i18nGetSafeUTF8Msg(&h_, 25, 1, &t, &n, "x"), 0);
  EXPECT_STREQ(t, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E x");
  EXPECT_EQ(simple(25, 2), "<2>");
  EXPECT_EQ(safe(25, 2), "<2>");
}

TEST_F(Catalogs, TheLeastUsedCatalogLosesItsFile) {
  std::vector<Catalog> six;
  // Category c ends up at index c - 1 of the handle's catalog table, which is how the checks below
  // find catalog 2 at [1] and catalog 6 at [5].
  for (u32 c = 1; c <= 6; ++c) {
    six.push_back({"c" + std::to_string(c), c, {{1, "text of " + std::to_string(c)}}});
  }
  make_module(root_.path(), "sv", "VZT", six);
  ASSERT_EQ(open("sv"), 0);
  EXPECT_EQ(i18nGetOpenHandleCount(&h_), 0);  // only the index is read at open
  // Five catalogs fill the five slots, in the order of their first use. The counts are uneven so
  // that exactly one catalog, in the middle of the list, is the one to go.
  const int uses[5] = {3, 1, 3, 2, 3};        // catalog 2 is the least used
  for (u32 c = 1; c <= 5; ++c) {
    for (int k = 0; k < uses[c - 1]; ++k) EXPECT_EQ(simple(c, 1), "text of " + std::to_string(c));
  }
  EXPECT_EQ(i18nGetOpenHandleCount(&h_), 5);
  EXPECT_EQ(simple(6, 1), "text of 6");
  EXPECT_EQ(i18nGetOpenHandleCount(&h_), 5);
  EXPECT_EQ(h_->_bmc_tablep[1]._mru_ndx, -1);  // catalog 2 lost its slot...
  // Catalog 2 was the second to be opened and so held slot 1, which catalog 6 must now hold. Table
  // and slot list point at each other, and the checks below follow the link back.
  const s32 slot = h_->_bmc_tablep[5]._mru_ndx;  // ...to catalog 6, which starts at one use
  ASSERT_EQ(slot, 1);
  EXPECT_EQ(h_->_mru_list[slot]._bmc_ndx, 5);
  EXPECT_EQ(h_->_mru_list[slot]._hits, 1u);

  // With the files gone, only the catalogs that still hold theirs can answer.
  for (u32 c = 1; c <= 6; ++c) {
    // On Unix an unlinked file stays readable through a descriptor that is already open. Whether a
    // catalog still answers therefore tells whether it kept its file.
    ASSERT_EQ(unlink((root_.path() + "/messages/sv/c" + std::to_string(c) + ".bmc").c_str()), 0);
  }
  for (u32 c : {1u, 3u, 4u, 5u, 6u}) EXPECT_EQ(simple(c, 1), "text of " + std::to_string(c));
  // Catalog 2 has to open its file again, which is gone: error 6.
  EXPECT_EQ(simple(2, 1), "<6>");
  EXPECT_EQ(i18nGetOpenHandleCount(&h_), 5);  // a failed open evicts nobody
}

TEST_F(Catalogs, TiesEvictTheFirstSlotAndEvictedCatalogsReopen) {
  std::vector<Catalog> six;
  for (u32 c = 1; c <= 6; ++c) {
    six.push_back({"c" + std::to_string(c), c * 10, {{7, "t" + std::to_string(c)}}});
  }
  make_module(root_.path(), "sv", "VZT", six);
  ASSERT_EQ(open("sv"), 0);
  // One use each: when the sixth catalog comes, five slots are tied at one.
  for (u32 c = 1; c <= 6; ++c) EXPECT_EQ(simple(c * 10, 7), "t" + std::to_string(c));
  EXPECT_EQ(h_->_bmc_tablep[0]._mru_ndx, -1);  // every slot had one use: slot 0 went
  EXPECT_EQ(h_->_bmc_tablep[5]._mru_ndx, 0);
  // Catalog 1 was read before: it is reopened, again into the first of the tied slots.
  EXPECT_EQ(simple(10, 7), "t1");
  // Catalog 6 took slot 0 with one use, so the five slots were tied again and the lowest lost once
  // more. Catalog 6 is out, and catalog 2 in slot 1 was never touched.
  EXPECT_EQ(h_->_bmc_tablep[0]._mru_ndx, 0);
  EXPECT_EQ(h_->_bmc_tablep[5]._mru_ndx, -1);
  EXPECT_EQ(h_->_bmc_tablep[1]._mru_ndx, 1);
  EXPECT_EQ(i18nGetOpenHandleCount(&h_), 5);
}

TEST_F(Catalogs, ChangesLanguage) {
  make_module(root_.path(), "ja", "VZT", {{"c", 25, {{2, "ja two"}}}});
  ASSERT_EQ(open("en"), 0);
  // The pointer is compared for the change to the same language only. A real change is checked by
  // its language and texts, so callers should go on with h_ and not with a saved copy.
  const i18nHandle before = h_;
  EXPECT_EQ(i18nChangeLang(&h_, "en"), 0);
  EXPECT_EQ(h_, before);  // not reopened
  EXPECT_EQ(i18nChangeLang(&h_, "ja"), 0);
  EXPECT_EQ(simple(25, 2), "ja two");
  // A failed change must leave a handle that works: the checks below find it not null, set to "ja"
  // and still answering.
  EXPECT_EQ(i18nChangeLang(&h_, "xx"), -1);
  ASSERT_NE(h_, nullptr);
  EXPECT_STREQ(h_->_langp, "ja");  // back to the previous language
  EXPECT_EQ(simple(25, 2), "ja two");
  i18nHandle none = nullptr;
  EXPECT_EQ(i18nChangeLang(&none, "ja"), 4);
}

TEST_F(Catalogs, ClosedOrMissingHandles) {
  // Without a handle the message getters and the statistics return 4, while close, handle count
  // and id range return -1. A null handle and a null address of one are treated alike.
  i18nHandle h = nullptr;
  char* t = reinterpret_cast<char*>(1);
  size_t n = 5;
  EXPECT_EQ(i18nGetSimpleMsg(&h, 25, 2, &t, &n), 4);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(i18nGetSafeMsg(&h, 25, 2, &t, &n, "a"), 4);
  EXPECT_EQ(i18nGetMsg(nullptr, 25, 2, &t, &n, "Plain"), 4);
  EXPECT_EQ(i18nClose(&h), -1);
  EXPECT_EQ(i18nClose(nullptr), -1);
  EXPECT_EQ(i18nGetOpenHandleCount(&h), -1);
  u32 lo, hi;
  EXPECT_EQ(i18nGetIDRange(&h, 25, &lo, &hi), -1);
  EXPECT_EQ(i18nPrintStats(&h), 4);

  ASSERT_EQ(open(), 0);
  EXPECT_EQ(simple(25, 2), "Plain text.");
  EXPECT_EQ(i18nClose(&h_), 0);
  // Since closing also clears the caller's variable, a later getter sees a null handle and returns
  // 4 instead of using released memory.
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(simple(25, 2), "<4>");
}

TEST_F(Catalogs, PrintsStatistics) {
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(simple(25, 2), "Plain text.");
  testing::internal::CaptureStdout();
  EXPECT_EQ(i18nPrintStats(&h_), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Each line is looked for on its own, so their order and further lines are left open. The one
  // catalog read is cat25: six messages in two ranges, 1 to 5 and 20, with 20 as highest id. Entry
  // #4 with index -1 stands for the slots not in use.
  for (const char* line :
       {"i18n Handle Statistics:\n", "   need conversion = false\n", "   open handles    = 1\n",
        "   bmc count       = 2\n", "   language        = en\n", "   module          = VZT\n",
        "   conv buff size  = 4096\n", "   bmc buff size   = 1024\n",
        "   bmc buff data   = Plain text.\n", "MRU List Statistics:\n", "    MRU Entry #0\n",
        "    bmc ndx  = 0\n", "    hits     = 1\n", "    bmc max ID      = 20\n",
        "    bmc msg count   = 6\n", "    bmc range count = 2\n", "    bmc initialized = 1\n",
        "    MRU Entry #4\n", "    bmc ndx  = -1\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST(I18nFrontEnd, SystemCodesetAndValidity) {
  I18nLocaleScope locale(false);
  // The plain "C" locale counts as UTF-8, so texts need no conversion there.
  EXPECT_STREQ(i18nGetSystemCodeset(), "UTF-8");
  EXPECT_EQ(i18nIsValidUTFString("caf\xC3\xA9"), 1);
  // C0 80 is an overlong form of NUL, which UTF-8 does not allow.
  EXPECT_EQ(i18nIsValidUTFString("\xC0\x80"), 0);
}
