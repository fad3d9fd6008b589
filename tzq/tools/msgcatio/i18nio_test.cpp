/*
 * Checks the message output and the option lookup against temporary folders and streams. Prints
 * mostly go through a helper that gives each call a stream of its own and reads back what was
 * written, so text and result can be compared. Handles are opened either on an empty home, where
 * the built-in formats print, or on a home with a small catalog written for the test. The handle
 * table is shared by the whole process, so a test has to close what it opens.
 */
#include "tools/msgcatio/i18nio.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/i18n_test_util.h"
#include "lib/commoncmd/CommandTesting.h"
#include "tools/msgcatwriter/BmcFileWriter.h"
#include "tools/msgcatwriter/MsgcatmapWriter.h"

namespace {

// What one print call wrote to a stream of its own, and its result.
struct Printed {
  std::string text;
  int result;
};

// `args` pass on through a C variadic call, so they must be plain values such as int or const
// char*, not std::string. The stream is read before it is closed, since closing removes a tmpfile.
template <typename... Args>
Printed fprint(int index, int severity, int flags, int category, int number, const char* format,
               Args... args) {
  FILE* fp = tmpfile();
  const int rc = i18nioFprint(fp, index, severity, flags, category, number, format, args...);
  Printed p{cmd_testing::read_stream(fp), rc};
  fclose(fp);
  return p;
}

// A catalog home with one HXCIN catalog of category 1000 holding `messages`.
void make_home(const I18nTempDir& home, const std::vector<BmcMessage>& messages) {
  const std::string dir = home.mkdirs("messages/en");
  BmcCatalogInfo info;
  info.language = "en";
  info.module = "HXCIN";
  info.category = 1000;
  std::string err;
  // A failing ASSERT leaves just this helper, not the test; the caller notices by checking that
  // the handle opened with 0.
  ASSERT_EQ(bmc_write_catalog(dir + "/HXCIN.bmc", info, messages, &err), 0) << err;
  // The index entry takes its number range from the first and last message, so `messages` must not
  // be empty and should be listed by ascending id.
  ASSERT_TRUE(msgcatmap_write_index(dir + "/HXCIN.msgcatmap", "en", "HXCIN",
                                    {{"HXCIN", "1.0", 1000, messages.front().id,
                                      messages.back().id}},
                                    &err))
      << err;
}

// The default handle opened on a home for one test, closed at its end.
class DefaultHandle {
 public:
  // The default 17 is 0x11, no time and no module, which keeps the clock out of the expected
  // lines. The language is set before the open, since the catalog is looked up there.
  DefaultHandle(const std::string& home, int flags = 17) {
    env_.set("HXCI18N_LANG", "en");
    result = i18nioOpen(nullptr, home.c_str(), "Q-33", "HXCIN", "msgcatgen", flags);
  }
  // Runs before `env_` is destroyed, so the handle is closed while the test's environment still
  // holds.
  ~DefaultHandle() { i18nioClose(I18NIO_DEFAULT); }
  int result;

 private:
  I18nEnvScope env_;
};

}  // namespace

TEST(I18nio, LaysOutTheLineAsTheFlagsSay) {
  I18nTempDir home;  // no catalog: the built-in texts
  DefaultHandle h(home.path());
  EXPECT_NE(h.result, 0);
  struct Row {
    const char* name;
    int severity, flags;
    std::string want;
  } rows[] = {
      {"flags 17", I18NIO_ERROR, 17, "msgcatgen ERROR Q-33-1000-10023 Couldn't open file 'x.smc'\n"},
      {"handle's flags for 0", I18NIO_ERROR, 0,
       "msgcatgen ERROR Q-33-1000-10023 Couldn't open file 'x.smc'\n"},
      {"text and line end only", I18NIO_ERROR, 0x1F, "Couldn't open file 'x.smc'\n"},
      {"text alone", I18NIO_ERROR, 0x3F, "Couldn't open file 'x.smc'"},
      {"module word", I18NIO_INFO, 0x01, "HXCIN msgcatgen INFO Q-33-1000-10023 Couldn't open file 'x.smc'\n"},
      {"no severity, no program", I18NIO_WARNING, 0x1B, "Q-33-1000-10023 Couldn't open file 'x.smc'\n"},
      {"critical", I18NIO_CRITICAL, 0x1D, "CRITICAL Couldn't open file 'x.smc'\n"},
      {"notice", I18NIO_NOTICE, 0x1D, "NOTICE Couldn't open file 'x.smc'\n"},
      {"unknown severity", 9, 0x1D, " Couldn't open file 'x.smc'\n"},
  };
  // Each cleared bit keeps one part: 0x1D lacks 0x02 and keeps the severity, 0x1B lacks 0x04 and
  // keeps the id. Severity 9 has no word, so just its blank is left at the start.
  for (const Row& r : rows) {
    const Printed p = fprint(I18NIO_DEFAULT, r.severity, r.flags, 1000, 10023,
                             "Couldn't open file '%s'", "x.smc");
    EXPECT_EQ(p.text, r.want) << r.name;
    EXPECT_EQ(p.result, I18NIO_BUILTIN) << r.name;
  }
  // 0x10 drops just the module, so the time is printed; it changes from run to run and is matched
  // by its shape.
  const Printed stamped = fprint(I18NIO_DEFAULT, I18NIO_ERROR, 0x10, 1000, 10021, "id %d", 5);
  EXPECT_TRUE(std::regex_match(stamped.text, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                        "msgcatgen ERROR Q-33-1000-10021 id 5\n")))
      << stamped.text;
  FILE* fp = tmpfile();
  EXPECT_EQ(i18nioFprintModule(fp, I18NIO_DEFAULT, "OTHER", I18NIO_ERROR, 0x01, 1000, 1, "x"),
            I18NIO_BUILTIN);
  EXPECT_EQ(cmd_testing::read_stream(fp), "OTHER msgcatgen ERROR Q-33-1000-1 x\n");
  fclose(fp);
}

TEST(I18nio, RefusesMissingTextsFullTablesAndBadIndexes) {
  I18nTempDir home;
  int index = -5;
  EXPECT_EQ(i18nioOpen(&index, home.path().c_str(), nullptr, "HXCIN", "p", 17), I18NIO_EINVAL);
  EXPECT_EQ(i18nioOpen(&index, home.path().c_str(), "Q-33", nullptr, "p", 17), I18NIO_EINVAL);
  EXPECT_EQ(i18nioOpen(&index, nullptr, "Q-33", "HXCIN", "p", 17), I18NIO_EINVAL);
  EXPECT_EQ(index, -5);
  std::vector<int> opened;
  // Handles are given out from the lowest free slot, so the index equals `i` as long as no
  // numbered handle was left open before.
  for (int i = 0; i < I18NIO_HANDLES; ++i) {
    // A home without catalogs: the open reports it, the handle is taken all the same.
    EXPECT_NE(i18nioOpen(&index, home.path().c_str(), "Q-33", "HXCIN", nullptr, 17), I18NIO_ENOHANDLE);
    EXPECT_EQ(index, i);
    opened.push_back(index);
  }
  EXPECT_EQ(i18nioOpen(&index, home.path().c_str(), "Q-33", "HXCIN", nullptr, 17), I18NIO_ENOHANDLE);
  const Printed p = fprint(3, I18NIO_ERROR, 0, 1000, 7, "without program");
  EXPECT_EQ(p.text, "ERROR Q-33-1000-7 without program\n");
  for (int i : opened) EXPECT_EQ(i18nioClose(i), 0);
  EXPECT_EQ(i18nioClose(I18NIO_HANDLES), I18NIO_EINVAL);
  EXPECT_EQ(i18nioClose(-2), I18NIO_EINVAL);
  EXPECT_EQ(fprint(I18NIO_HANDLES, I18NIO_ERROR, 0, 1000, 7, "x").result, I18NIO_EINVAL);
  EXPECT_EQ(fprint(I18NIO_HANDLES, I18NIO_ERROR, 0, 1000, 7, "x").text, "");
  EXPECT_EQ(i18nioFprint(nullptr, I18NIO_DEFAULT, I18NIO_ERROR, 0, 1000, 7, "x"), I18NIO_EINVAL);
  // A closed (or never opened) handle has no origin.
  EXPECT_EQ(fprint(0, I18NIO_ERROR, 0x01, 1000, 7, "%s", "x").text, "ERROR Q-?\?\?-1000-7 x\n");
}

TEST(I18nio, TakesTheCatalogTextWithEveryArgumentAsText) {
  I18nTempDir home;
  make_home(home, {{10021, "Kennung %s ausser Reihe (Datei %s, Zeile %s)"},
                   {10022, "value %d%n %s %3$s"},
                   {10023, "kein Argument"}});
  // Declared after `home`, so it is destroyed first and the catalog is closed before the folder
  // object goes.
  DefaultHandle h(home.path());
  ASSERT_EQ(h.result, 0);
  // The catalog has %s where the built-in format has %d: the 7 is rendered by the built-in format
  // and put in as text.
  Printed p = fprint(I18NIO_DEFAULT, I18NIO_ERROR, 0, 1000, 10021,
                     "Message ID %s is out of order (file: %s, line: %d)", "5", "x.smc", 7);
  EXPECT_EQ(p.text, "msgcatgen ERROR Q-33-1000-10021 Kennung 5 ausser Reihe (Datei x.smc, Zeile 7)\n");
  EXPECT_EQ(p.result, 0);
  // A catalog text is never a format: its other conversions stay as they stand, and one that
  // refers to an argument the built-in text does not pass stays too.
  p = fprint(I18NIO_DEFAULT, I18NIO_ERROR, 0x1F, 1000, 10022, "%d", 42);
  EXPECT_EQ(p.text, "value %d%n 42 %3$s\n");
  p = fprint(I18NIO_DEFAULT, I18NIO_ERROR, 0x1F, 1000, 10024, "not in the catalog %d", 3);
  EXPECT_EQ(p.text, "not in the catalog 3\n");
  EXPECT_EQ(p.result, I18NIO_BUILTIN);
  ASSERT_NE(i18nioGetMsg(I18NIO_DEFAULT, 1000, 10023), nullptr);
  EXPECT_STREQ(i18nioGetMsg(I18NIO_DEFAULT, 1000, 10023), "kein Argument");
  EXPECT_EQ(i18nioGetMsg(I18NIO_DEFAULT, 1000, 10024), nullptr);
  EXPECT_EQ(i18nioGetMsg(I18NIO_DEFAULT, 25, 10023), nullptr);
  EXPECT_EQ(i18nioGetMsg(7, 1000, 10023), nullptr);  // no catalog on that handle
}

TEST(I18nioDeathTest, NegativeNumberAskedOfTheCatalogStopsTheProgram) {
  // The statement runs in a child process, so the abort does not end the test run. No catalog is
  // open on the default handle here, which shows that the number is checked first.
  EXPECT_DEATH(i18nioGetMsg(I18NIO_DEFAULT, 1000, -1), "ASSERTION FAILED: file: .*i18nio.cpp line [0-9]+");
}

// 13 stands for no option. "-c", "-p" and "-m" each begin two options, "" and "-" begin all
// thirteen, and "-helpme" runs past the option it starts with.
TEST(I18nToolOptions, SelectsByExactTextOrUniquePrefix) {
  struct Row {
    const char* arg;
    int want;
  } rows[] = {
      {"-verbose", 12}, {"-verb", 12},  {"-v", 12},   {"-c", 13},      {"-cat", 1},
      {"-cr", 2},       {"-create", 2}, {"-x", 13},   {"", 13},        {"-helpme", 13},
      {"-p", 13},       {"-m", 13},     {"-pa", 8},   {"-ascii", 0},   {"-a", 0},
      {"-h", 4},        {"-t", 11},     {"-", 13},    {"ascii", 13},   {"-verbosely", 13},
  };
  for (const Row& r : rows) EXPECT_EQ(i18n_tool_option_index(r.arg), r.want) << '"' << r.arg << '"';
  EXPECT_EQ(i18n_tool_option_index(nullptr), 13);
  EXPECT_STREQ(i18n_tool_option_name(0), "-ascii");
  EXPECT_STREQ(i18n_tool_option_name(12), "-verbose");
  EXPECT_STREQ(i18n_tool_option_name(13), "unknown argument");
  EXPECT_STREQ(i18n_tool_option_name(-1), "unknown argument");
}
