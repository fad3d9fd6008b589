#include "tools/tzqgetcf/DSSHa.h"

#include <gtest/gtest.h>

#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

namespace tzqgetcf {
namespace {

using testing::CollectorHost;

const std::wstring kWork = L"D:\\diag\\tzqgetcf\\0609_2131";
const std::wstring kTzq = kWork + L"\\tzq";
const std::wstring kT = L"06/09/2015 21:31:59 - DSS HA    :  ";
const std::wstring kBin = L"C:\\QLNStzq\\bin";

std::vector<std::wstring> HaLines(const CollectorHost& host) {
  std::vector<std::wstring> out;
  for (const auto& l : host.log) {
    if (l.find(L"DSS HA") != std::wstring::npos) out.push_back(l.substr(kT.size()));
  }
  return out;
}

// The stub programs: the state listing is `state`, every other one names itself.
void Install(CollectorHost& host, const std::wstring& state) {
  testing::ProductInstalled(host);
  for (const wchar_t* p : {L"tzqd.exe", L"tzqsvc.exe", L"tzqgrp.exe"}) host.MakeFile(kBin + L"\\" + p, "");
  host.MakeFile(L"C:\\windows\\system32\\tasklist.exe", "");
  host.program_output = [state](const CollectorHost::Run& r) {
    if (r.args == std::vector<std::wstring>{L"-state"} && r.program.find(L"tzqsvc") != std::wstring::npos)
      return state;
    std::wstring out = r.program;
    for (const auto& a : r.args) out += L" [" + a + L"]";
    return out + L"\n";
  };
}

int RunHa(CollectorHost& host, const wchar_t* option = L"-lock") {
  return TzqgetcfMain(host, {L"tzqgetcf.exe", L"-o", L"D:\\diag", option});
}

size_t ReportFiles(const CollectorHost& host) {
  size_t n = 0;
  for (const auto& [path, node] : host.files) {
    if (!node.directory && CollectorHost::Parent(path) == kTzq) ++n;
  }
  return n;
}

TEST(DSSHa, WithoutItsOwnBitRunsEveryCommandByFullPathAndFourListingsPerTessarine) {
  CollectorHost host;
  Install(host, L"Name      State\n  alpha   ONLINE\nbeta\tOFFLINE\ngamma OFFLINE\n");
  EXPECT_EQ(RunHa(host, L"-conf"), 1);  // the configuration collector finds no home; HA runs
  EXPECT_EQ(HaLines(host), (std::vector<std::wstring>{L"Executing\n", L"Dumping TZQ commands\n",
                                                      L"Completed\n"}));
  EXPECT_EQ(ReportFiles(host), 17u);
  EXPECT_EQ(host.runs.size(), 17u);
  EXPECT_EQ(host.runs[0].program, kBin + L"\\tzqd.exe");
  EXPECT_EQ(host.runs[0].args, (std::vector<std::wstring>{L"-version"}));
  EXPECT_EQ(host.Text(kTzq + L"\\tzqsvc_display_alpha.txt"),
            kBin + L"\\tzqsvc.exe [-display] [alpha]\n");
  EXPECT_EQ(host.Text(kTzq + L"\\tzqsvc_showplan_beta.txt"),
            kBin + L"\\tzqsvc.exe [-showplan] [beta]\n");
  EXPECT_TRUE(host.Has(kTzq + L"\\tzqsvc_grpstate_gamma.txt"));
  EXPECT_EQ(host.Text(kTzq + L"\\tzqgrp _state.txt"), kBin + L"\\tzqgrp.exe [-state]\n");
  EXPECT_EQ(host.runs.back().program, L"C:\\windows\\system32\\tasklist.exe");
  EXPECT_EQ(host.runs.back().args, (std::vector<std::wstring>{L"/v"}));
}

TEST(DSSHa, TheStateListingDecidesThePerTessarineCommands) {
  struct Row {
    std::wstring state;
    size_t files;
    std::vector<std::wstring> names;
  };
  const Row rows[] = {
      {L"Name State\n", 5, {}},
      {L"Name State\n\nx y\n", 13, {L"tzqsvc_display_.txt", L"tzqsvc_display_x.txt"}},
      {L"Name\na&b ONLINE\n", 9, {L"tzqsvc_display_a_b.txt", L"tzqsvc_grpdep_a_b.txt"}},
      {L"Name\n..\\..\\evil x\n", 9, {L"tzqsvc_display_.._.._evil.txt"}},
  };
  for (const Row& row : rows) {
    CollectorHost host;
    Install(host, row.state);
    RunHa(host);
    EXPECT_EQ(ReportFiles(host), row.files) << std::string(row.state.begin(), row.state.end());
    for (const auto& n : row.names) EXPECT_TRUE(host.Has(kTzq + L"\\" + n));
  }
  // The name stays one argument, whatever it holds.
  CollectorHost host;
  Install(host, L"Name\na&b\" c ONLINE\n");
  RunHa(host);
  EXPECT_EQ(host.runs[3].args, (std::vector<std::wstring>{L"-display", L"a&b\""}));
}

TEST(DSSHa, WithoutTheBinFolderOnThePathNothingRuns) {
  struct Row {
    std::wstring path;
    bool runs;
  };
  const Row rows[] = {
      {L"C:\\windows;D:\\other\\bin", false},
      {L"C:\\windows;C:\\QLNStzq\\Bin", true},
      {L"C:\\QLNSTZQ\\BIN\\", true},
  };
  for (const Row& row : rows) {
    CollectorHost host;
    Install(host, L"Name\n");
    host.env[L"path"] = row.path;
    EXPECT_EQ(RunHa(host), row.runs ? 0 : 1);
    EXPECT_EQ(host.runs.empty(), !row.runs);
    if (!row.runs) {
      EXPECT_EQ(HaLines(host),
                (std::vector<std::wstring>{L"Executing\n",
                                           L"ERROR: Could not find bin directory. Skipping TZQ commands.\n",
                                           L"Completed\n"}));
      EXPECT_FALSE(host.Has(kTzq));
    }
  }
}

TEST(DSSHa, AnUnsetPerlFolderIsAnErrorAndNothingRuns) {
  CollectorHost host;
  Install(host, L"Name\n");
  host.env.erase(L"QLNS_PERL_BIN");
  EXPECT_EQ(RunHa(host), 1);
  EXPECT_TRUE(host.runs.empty());
  EXPECT_EQ(HaLines(host), (std::vector<std::wstring>{L"Executing\n", L"Dumping TZQ commands\n",
                                                      L"ERROR: 2 accessing directory \n",
                                                      L"Completed\n"}));
}

TEST(DSSHa, AnUnreadableStateListingGivesItsLineAndTheLastTwoStillRun) {
  CollectorHost host;
  Install(host, L"Name\nx\n");
  host.unwritable.insert(kTzq + L"\\tzqsvc_state.txt");
  EXPECT_EQ(RunHa(host), 0);
  EXPECT_EQ(HaLines(host),
            (std::vector<std::wstring>{
                L"Executing\n", L"Dumping TZQ commands\n",
                L"ERROR: Could not open data file for reading. Skipping TZQ commands.\n",
                L"Completed\n"}));
  ASSERT_EQ(host.runs.size(), 5u);
  EXPECT_EQ(host.runs[4].args, (std::vector<std::wstring>{L"/v"}));
}

TEST(FindOnPath, TakesTheFirstFullPathFolderHoldingTheProgram) {
  CollectorHost host;
  host.MakeFile(L"C:\\a\\tzqd.exe", "");
  host.MakeFile(L"C:\\b\\tzqd.exe", "");
  host.MakeFile(L"C:\\tzqd.exe", "");
  EXPECT_EQ(FindOnPath(host, L".;bin;C:\\none;\"C:\\b\";C:\\a", L"tzqd"), L"C:\\b\\tzqd.exe");
  EXPECT_EQ(FindOnPath(host, L";;relative", L"tzqd"), L"");
}

}  // namespace
}  // namespace tzqgetcf
