/*
 * Runs the application against a fake host and compares its log, console and files with literal
 * expectations. Some tests build an App and call Init, Run and Exit themselves, where a thrown
 * RunEnd carries the exit status; others go through TzqgetcfMain, which returns the status and
 * also chooses the language library. The fake clock stands at 06/09/2015 21:31:59 unless a test
 * sets it, hence the folder name 0609_2131 and the stamps in the expected lines.
 */
#include "tools/tzqgetcf/App.h"

#include <gtest/gtest.h>

#include "tools/tzqgetcf/DLogFile.h"
#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

namespace tzqgetcf {
namespace {

using testing::FakeHost;

// A host on which every collector of the default run finds what it looks for.
struct Installed : testing::CollectorHost {
  Installed() {
    testing::ProductInstalled(*this);
    testing::ConfInstalled(*this);
  }
};

// The application's own lines (and the banner), without those of the collectors.
std::vector<std::wstring> AppLines(const FakeHost& host) {
  // A collector's line is known by " - DSS ", which the log format puts between the time and a
  // source name beginning with "DSS ". Lines logged without a source therefore stay in, also when
  // a collector caused them.
  std::vector<std::wstring> out;
  for (const auto& l : host.log) {
    if (l.find(L" - DSS ") == std::wstring::npos) out.push_back(l);
  }
  return out;
}

// The program name takes the first place, as in argv, so the given options start at index 1.
std::vector<std::wstring> Args(std::initializer_list<const wchar_t*> rest) {
  std::vector<std::wstring> a{L"tzqgetcf.exe"};
  for (const wchar_t* r : rest) a.push_back(r);
  return a;
}

// Names are compared with their trailing blanks, which are part of the name and reach the log as
// they are.
TEST(DComp, FrameworkClassesCarryTheirNamesTypeCodesAndVersions) {
  FakeHost host;
  App app(host);
  DComp base;
  base.InitComp(&app);
  EXPECT_EQ(base.GetName(), L"DComp Underived");
  EXPECT_EQ(base.GetTypeCode(), 1u);
  EXPECT_EQ(base.GetVersion(), (DVersion{1, 0, 2}));
  EXPECT_EQ(base.GetParent(), &app);
  DLogFile log;
  log.InitComp(&app);
  EXPECT_EQ(log.GetName(), L"LogFile");
  EXPECT_EQ(log.GetTypeCode(), 3u);
  DCMDLine cmd;
  std::vector<std::wstring> args = Args({});
  cmd.Setup(&app, &args);
  EXPECT_EQ(cmd.GetName(), L"CMDLine   ");
  EXPECT_EQ(cmd.GetTypeCode(), 4u);
  EXPECT_EQ(cmd.GetVersion(), (DVersion{1, 0, 1}));
  DSS dss;
  dss.InitComp(&app);
  EXPECT_EQ(dss.GetName(), L"DSS Underived");
  EXPECT_EQ(dss.GetVersion(), (DVersion{4, 2, 0}));
}

// The rows follow the order in which the base folder is chosen: "-o" wins even when TZQ_HOME is
// set, then TZQ_HOME, then "C:". A null home leaves the variable unset on the host.
TEST(App, InitNamesTheWorkFolderAndTheCollectors) {
  struct Row {
    const char* name;
    std::vector<std::wstring> args;
    const wchar_t* home;
    std::wstring folder;
  } rows[] = {
      {"o folder", Args({L"-o", L"D:\\diag"}), L"E:\\home", L"D:\\diag\\tzqgetcf\\0609_2131"},
      {"TZQ_HOME", Args({}), L"E:\\home", L"E:\\home\\tzqgetcf\\0609_2131"},
      {"no TZQ_HOME", Args({}), nullptr, L"C:\\tzqgetcf\\0609_2131"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeHost host;
    if (r.home) host.env[L"TZQ_HOME"] = r.home;
    host.env[L"computername"] = L"NODE1";
    App app(host);
    app.Init(r.args);
    EXPECT_EQ(app.GetWorkFolder(), r.folder);
    EXPECT_EQ(app.GetName(), L"TZQGETCF   ");
    EXPECT_EQ(app.GetVersion(), (DVersion{1, 0, 1}));
    EXPECT_EQ(app.GetComputerName(), L"NODE1");
    // Collectors are fetched by slot, so a constructor list out of step with CollectorSlot would
    // show up here as a wrong name or type code. Names are ten characters long, which keeps the
    // log columns aligned.
    struct Want {
      CollectorSlot slot;
      const wchar_t* name;
      uint32_t code;
      DVersion version;
      const wchar_t* sub;
    } wants[] = {
        {kEvt, L"DSS Evt   ", 6, {1, 0, 1}, L"\\evt"},
        {kLog, L"DSS Log   ", 7, {1, 0, 1}, L"\\log"},
        {kLock, L"DSS Lock  ", 8, {1, 0, 1}, L"\\lock"},
        {kHa, L"DSS HA    ", 9, {1, 0, 1}, L"\\tzq"},
        {kConf, L"DSS Conf  ", 16, {1, 0, 1}, L"\\conf"},
        {kState, L"DSS State ", 17, {4, 1, 0}, L"\\state"},
        {kHaver, L"DSS Haver ", 20, {1, 0, 1}, L"\\haver"},
    };
    for (const Want& w : wants) {
      DSS& c = app.Collector(w.slot);
      EXPECT_EQ(c.GetName(), w.name);
      EXPECT_EQ(c.GetName().size(), 10u);
      EXPECT_EQ(c.GetTypeCode(), w.code);
      EXPECT_EQ(c.GetVersion(), w.version);
      EXPECT_EQ(c.GetOutputFolder(), r.folder + w.sub);
      EXPECT_EQ(c.GetParent(), &app);
      // Init only prepares a collector; it is not yet enabled before Collect has run.
      EXPECT_FALSE(c.IsEnabled());
    }
  }
}

// Time stamp and source can each be present or absent, which gives the four forms. With both, " -
// " comes before the source and a colon with two blanks after it; without a time stamp, one blank
// follows the colon. Date and time parts are padded with zeros, as the row with second 5 shows.
TEST(DLogFile, WritesTheFourLineForms) {
  const LocalTime at{2015, 6, 9, 21, 31, 59};
  EXPECT_EQ(LogLine(at, L"Executing", L"DSS Conf  ", true),
            L"06/09/2015 21:31:59 - DSS Conf  :  Executing");
  EXPECT_EQ(LogLine(at, L"Aborting.", L"", true), L"06/09/2015 21:31:59 Aborting.");
  EXPECT_EQ(LogLine(at, L"text", L"src", false), L"src: text");
  EXPECT_EQ(LogLine(at, L"text", L"", false), L"text");
  EXPECT_EQ(LogLine({1999, 12, 31, 0, 0, 5}, L"m", L"s", true), L"12/31/1999 00:00:05 - s:  m");
}

// The low ten bits of a Windows language id are the primary language, the rest the regional
// variant. 0x0409 and 0x0C09 share a library, while 0x0809, with the same primary language, has
// its own. 0x0413 belongs to none of the other languages listed and gets the English library.
TEST(ResourceLibraryName, FollowsTheLanguageTable) {
  struct Row {
    unsigned lang;
    const wchar_t* name;
  } rows[] = {
      {0x0409, L"tzqgetcf_Lang_en.dll"}, {0x0C09, L"tzqgetcf_Lang_en.dll"},
      {0x0413, L"tzqgetcf_Lang_en.dll"}, {0x0411, L"tzqgetcf_Lang_ja.dll"},
      {0x0809, L"tzqgetcf_Lang_en-gb.dll"}, {0x0807, L"tzqgetcf_Lang_de.dll"},
      {0x0404, L"tzqgetcf_Lang_zht.dll"}, {0x0C04, L"tzqgetcf_Lang_zht.dll"},
  };
  for (const Row& r : rows) EXPECT_EQ(ResourceLibraryName(r.lang), r.name) << std::hex << r.lang;
}

TEST(TzqgetcfMain, FallsBackToTheEnglishLibraryAndWithoutOneCollectsNothing) {
  FakeHost host;
  host.language = 0x0411;
  // The help option ends the run with status 0 inside Init, after the banner and usage text but
  // before any collector is set up.
  EXPECT_EQ(TzqgetcfMain(host, Args({L"-?"})), 0);
  // The fallback name is spelled with a lower-case "lang", unlike the names from the language
  // table.
  EXPECT_EQ(host.libraries_tried,
            (std::vector<std::wstring>{L"tzqgetcf_Lang_ja.dll", L"tzqgetcf_lang_en.dll"}));
  EXPECT_EQ(host.console, L"Banner (C) Taliven[usage]\n");

  FakeHost english;  // English is not tried twice
  // With no library at all there are no texts to print, so the message is built in, the status is
  // 1 and no work folder is created.
  english.libraries.clear();
  EXPECT_EQ(TzqgetcfMain(english, Args({})), 1);
  EXPECT_EQ(english.libraries_tried, (std::vector<std::wstring>{L"tzqgetcf_Lang_en.dll"}));
  EXPECT_EQ(english.console, L"Could not load localized dll(tzqgetcf_Lang_en.dll). Error : 126\n");
  EXPECT_TRUE(english.files.empty());
}

TEST(App, BannerPrintsTheSignAsCAfterTheFirstCharacterAndTheLogKeepsIt) {
  struct Row {
    std::wstring banner, printed;
  } rows[] = {
      {L"Tool \u00A9 2015", L"Tool (C) 2015"},
      {L"\u00A9 first", L"\u00A9 first"},
      {L"none", L"none"},
  };
  for (const Row& r : rows) {
    Installed host;
    host.strings[11] = r.banner;
    EXPECT_EQ(TzqgetcfMain(host, Args({L"-o", L"D:\\diag", L"-lock"})), 0);
    // Only the start is compared, because the banner is printed without a line end and the start
    // message follows directly.
    EXPECT_EQ(host.console.substr(0, r.printed.size()), r.printed);
    ASSERT_FALSE(host.log.empty());
    EXPECT_EQ(host.log[0], r.banner + L"\n");
  }
}

// The version line comes from "%2d.%-2d" with 6 and 1: the 6 is padded on the left and the 1 on
// the right, which gives " 6.1 " and so two blanks after the colon and one before the line end.
// The banner is logged without time or source and therefore stands bare.
TEST(App, RunLogsItsStepsAndTheSummaryInOrder) {
  Installed host;
  host.now = {2015, 6, 9, 21, 31, 59};
  EXPECT_EQ(TzqgetcfMain(host, Args({L"-o", L"D:\\diag", L"-lock"})), 0);
  const std::wstring T = L"06/09/2015 21:31:59 - TZQGETCF   :  ";
  EXPECT_EQ(AppLines(host), (std::vector<std::wstring>{
                          L"Banner \u00A9 Taliven\n",
                          T + L"Version:  6.1 \n",
                          T + L"Executing diagnostics\n",
                          T + L"Executing ha -Start\n",
                          T + L"Executing ha -End\n",
                          T + L"Diagnostics completed\n",
                          T + L"Return Code: 0\n",
                      }));
  EXPECT_EQ(host.console,
            L"Banner (C) Taliven[start D:\\diag\\tzqgetcf\\0609_2131]\n[end]\n");
  EXPECT_TRUE(host.Has(L"D:\\diag\\tzqgetcf\\0609_2131\\log.txt"));
  EXPECT_FALSE(host.log_open);
}

// The folder name is exact only to the minute, so a second run can meet the folder of the first.
// Old files and subfolders must go, but a junction inside may only be unlinked; clearing through
// it would delete files outside the work folder.
TEST(App, ASecondRunInTheSameMinuteReplacesTheFolderButNotAJunctionTarget) {
  Installed host;
  const std::wstring work = L"D:\\diag\\tzqgetcf\\0609_2131";
  host.MakeFile(work + L"\\old\\stale.txt", "old");
  host.MakeFile(work + L"\\top.txt", "old");
  host.MakeFile(L"E:\\keep\\precious.txt", "keep");
  host.MakeDir(work + L"\\link");
  // Turns the plain folder just made into a junction to E:\keep.
  host.files[work + L"\\link"].junction_target = L"E:\\keep";
  EXPECT_EQ(TzqgetcfMain(host, Args({L"-o", L"D:\\diag", L"-lock"})), 0);
  EXPECT_FALSE(host.Has(work + L"\\old"));
  EXPECT_FALSE(host.Has(work + L"\\top.txt"));
  EXPECT_FALSE(host.Has(work + L"\\link"));
  EXPECT_EQ(host.Content(L"E:\\keep\\precious.txt"), "keep");
  EXPECT_TRUE(host.Has(work + L"\\log.txt"));
}

// Here the work folder itself is the junction. It has to be replaced by a real folder, or both the
// clearing and the new output would land in its target.
TEST(App, AWorkFolderThatIsAJunctionIsUnlinkedNotEmptied) {
  Installed host;
  const std::wstring work = L"D:\\diag\\tzqgetcf\\0609_2131";
  host.MakeFile(L"E:\\keep\\precious.txt", "keep");
  host.MakeDir(work);
  host.files[work].junction_target = L"E:\\keep";
  EXPECT_EQ(TzqgetcfMain(host, Args({L"-o", L"D:\\diag", L"-lock"})), 0);
  EXPECT_EQ(host.Content(L"E:\\keep\\precious.txt"), "keep");
  EXPECT_FALSE(host.IsReparsePoint(work));
}

// A log that cannot be opened is not counted as an error: its lines are dropped, the status stays
// 0 and the closing message is still printed.
TEST(App, AnUnopenedLogSkipsItsLinesAndTheRunGoesOn) {
  Installed host;
  host.log_fails = true;
  EXPECT_EQ(TzqgetcfMain(host, Args({L"-o", L"D:\\diag", L"-lock"})), 0);
  EXPECT_TRUE(host.log.empty());
  EXPECT_NE(host.console.find(L"[end]"), std::wstring::npos);
}

// Poses as the lock collector by name, type code and folder, but only notes whether Collect was
// called. Finish calls WriteCompleted in any case; as the test below shows, that logs nothing
// while enabled_ is false.
class Recording : public DSS {
 public:
  void InitComp(DApp* parent) override {
    InitCollector(parent, L"DSS Lock  ", 8, {1, 0, 1}, L"\\lock");
  }
  void Collect() override {
    enabled_ = true;
    collected = true;
  }
  void Finish() override { WriteCompleted(); }
  bool collected = false;
};

// The state collector comes first in the Collect loop, so its giving up must keep the lock and
// configuration collectors from running, while Exit still finishes all of them and writes the
// summary.
TEST(App, ACollectorThatGivesUpEndsTheRunWithEveryFinishAndStatusOne) {
  Installed host;
  // Gives the configuration collector files to find, so its absence from the log can only mean
  // that it was not reached.
  host.env[L"TZQ_CONF"] = L"E:\\conf-home";
  host.MakeFile(L"E:\\conf-home\\conf\\a.cfg", "a");
  host.MakeFile(L"E:\\conf-home\\web\\w.cfg", "w");
  App app(host);
  testing::GivingUp state(L"report.txt");
  Recording lock;
  app.ReplaceCollector(kState, &state);  // first in the Collect order
  app.ReplaceCollector(kLock, &lock);
  // Stays -1 if no RunEnd is thrown, which then fails the check of the status.
  int status = -1;
  try {
    app.Init(Args({L"-o", L"D:\\diag", L"-conf"}));
    app.Run();
    // Not reached here: the collector gives up inside Run by way of Exit, which throws RunEnd.
    // That is why the summary appears only once in the log.
    app.Exit();
  } catch (const RunEnd& end) {
    status = end.status;
  }
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(lock.collected);
  EXPECT_FALSE(host.Logged(L"DSS Conf"));  // the configuration collector did not run
  const std::wstring S = L"06/09/2015 21:31:59 - DSS State :  ";
  const std::wstring T = L"06/09/2015 21:31:59 - TZQGETCF   :  ";
  const std::wstring H = L"06/09/2015 21:31:59 - DSS HA    :  ";
  // Must be an ASSERT, since stepping back eight lines from the end of a shorter log would be
  // undefined.
  ASSERT_GE(host.log.size(), 8u);
  std::vector<std::wstring> tail(host.log.end() - 8, host.log.end());
  // The completed lines follow the Finish order, state before HA. The lock and configuration
  // collectors were not enabled and write none.
  EXPECT_EQ(tail, (std::vector<std::wstring>{
                      S + L"Executing\n",
                      L"06/09/2015 21:31:59 Failed to open file report.txt for write operation\n",
                      L"06/09/2015 21:31:59 Aborting.\n",
                      S + L"Completed\n",
                      H + L"Completed\n",  // the product commands ran before the others
                      T + L"Diagnostics completed\n",
                      T + L"Encountered errors during execution\n",
                      T + L"Return Code: 1\n",
                  }));
  EXPECT_NE(host.console.find(L"[cannot report.txt]\n"), std::wstring::npos);
  // The number in the error message is the error flag, the same value that is logged as the return
  // code.
  EXPECT_NE(host.console.find(L"[end]\n[errors 1]\n"), std::wstring::npos);
}

}  // namespace
}  // namespace tzqgetcf
