#include "tools/tzqgetcf/DSSLog.h"

#include <gtest/gtest.h>

#include <functional>

#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/FileTree.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

namespace tzqgetcf {
namespace {

using testing::CollectorHost;

const std::wstring kWork = L"D:\\diag\\tzqgetcf\\0609_2131";
const std::wstring kBase = L"SOFTWARE\\TALIVEN\\QLNStzq\\Base";
const std::wstring kHxc = L"SOFTWARE\\TALIVEN\\HXC\\Base";
const std::wstring kKorvane = L"SOFTWARE\\Korvane\\FXQH\\dremx\\config";
const std::wstring kHome = L"C:\\QLNStzq";
const std::wstring kPrefix = L"06/09/2015 21:31:59 - ";

std::vector<std::wstring> Lines(const CollectorHost& host, const std::wstring& source) {
  std::vector<std::wstring> out;
  for (const auto& l : host.log) {
    if (l.compare(0, kPrefix.size() + source.size(), kPrefix + source) == 0)
      out.push_back(l.substr(kPrefix.size() + source.size() + 3));
  }
  return out;
}

int RunLog(CollectorHost& host, std::vector<std::wstring> options = {L"-lock"}) {
  std::vector<std::wstring> args{L"tzqgetcf.exe", L"-o", L"D:\\diag"};
  args.insert(args.end(), options.begin(), options.end());
  return TzqgetcfMain(host, args);
}

CollectorHost Installed() {
  CollectorHost host;
  testing::ProductInstalled(host);
  host.MakeFile(kHome + L"\\lock\\tzqd.lck", "lock");
  host.MakeFile(kHome + L"\\log\\tzqd.log", "log");
  host.MakeFile(kHome + L"\\ldf\\tzqd_1.ldf", "ldf");
  host.MakeFile(kHome + L"\\ldf\\other.ldf", "other");
  host.MakeFile(kHome + L"\\diag\\deep\\d.txt", "diag");
  host.MakeFile(L"C:\\HXC\\messages\\en\\tzq.bmc", "bmc");
  return host;
}

TEST(DSSLock, TheDefaultSelectionCopiesTheLockFilesAndOneWithoutItsBitNothing) {
  CollectorHost host = Installed();
  host.env[L"TZQ_CONF"] = kHome;
  for (const wchar_t* log : {L"Application", L"HardwareEvents", L"System"}) host.event_logs[log] = {};
  EXPECT_EQ(RunLog(host, {}), 0);
  EXPECT_EQ(Lines(host, L"DSS Lock  "),
            (std::vector<std::wstring>{L"Executing\n", L"Copying lock files\n", L"Completed\n"}));
  EXPECT_EQ(host.Content(kWork + L"\\lock\\tzqd.lck"), "lock");

  CollectorHost without = Installed();
  EXPECT_EQ(RunLog(without, {L"-conf"}), 1);  // no conf folder
  EXPECT_TRUE(Lines(without, L"DSS Lock  ").empty());
  EXPECT_FALSE(without.Has(kWork + L"\\lock"));
}

TEST(DSSLock, AMissingLockFolderIsItsErrorLine) {
  CollectorHost host = Installed();
  host.env[L"TZQ_HOME"] = L"C:\\elsewhere";
  RunLog(host);
  EXPECT_EQ(Lines(host, L"DSS Lock  ")[1], L"ERROR: 2 accessing directory C:\\elsewhere\\lock\\\n");
}

TEST(DSSLog, WithTzqHomeCopiesLogsLdfDiagAndCatalogsWithoutTheProductOrClusterKeys) {
  CollectorHost host = Installed();
  host.registry[kBase][L"HomeDirectory"] = {kRegSz, CollectorHost::Utf16(L"C:\\wrong")};
  EXPECT_EQ(RunLog(host), 0);
  EXPECT_EQ(Lines(host, L"DSS Log   "),
            (std::vector<std::wstring>{L"Executing\n", L"Copying log files\n", L"Copying ldf files\n",
                                       L"Copying diag files\n", L"Copying bmc files\n"}));
  EXPECT_EQ(host.Opened(kBase), 0u);
  EXPECT_EQ(host.Opened(kHxc), 0u);
  EXPECT_EQ(host.Content(kWork + L"\\log\\tzqd.log"), "log");
  EXPECT_EQ(host.Content(kWork + L"\\ldf\\tzqd_1.ldf"), "ldf");
  EXPECT_FALSE(host.Has(kWork + L"\\ldf\\other.ldf"));
  EXPECT_EQ(host.Content(kWork + L"\\diag\\deep\\d.txt"), "diag");
  EXPECT_EQ(host.Content(kWork + L"\\messages\\en\\tzq.bmc"), "bmc");
  EXPECT_FALSE(host.Has(kWork + L"\\tzqauth"));
}

TEST(DSSLog, TheHomeFromTheRegistryAddsTheAuthenticationFilesButNoPrivateKey) {
  CollectorHost host = Installed();
  host.env.erase(L"TZQ_HOME");
  host.registry[kBase][L"HomeDirectory"] = {kRegSz, CollectorHost::Utf16(kHome)};
  host.registry[kBase][L"VarDirectory"] = {kRegSz, CollectorHost::Utf16(L"C:\\var")};
  host.MakeFile(L"C:\\var\\tzqauth\\trust.pem", "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n");
  host.MakeFile(L"C:\\var\\tzqauth\\sub\\key.pem", "x\n-----BEGIN RSA PRIVATE KEY-----\nAA\n");
  host.MakeFile(L"C:\\var\\tzqauth\\sub\\p8.der.txt", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n");
  host.MakeFile(L"C:\\var\\tzqauth\\sub\\conf.ini", "PRIVATE KEY is a phrase");
  EXPECT_EQ(RunLog(host, {L"-lock"}), 1);  // the lock collector has no home
  EXPECT_EQ(host.Opened(kBase), 1u);
  EXPECT_NE(host.Content(kWork + L"\\tzqauth\\trust.pem"), "<missing>");
  EXPECT_EQ(host.Content(kWork + L"\\tzqauth\\sub\\conf.ini"), "PRIVATE KEY is a phrase");
  EXPECT_FALSE(host.Has(kWork + L"\\tzqauth\\sub\\key.pem"));
  EXPECT_FALSE(host.Has(kWork + L"\\tzqauth\\sub\\p8.der.txt"));
}

TEST(DSSLog, RegistryAndFolderFailuresGiveTheirLinesAndTheStepsGoOn) {
  struct Row {
    const char* name;
    std::function<void(CollectorHost&)> setup;
    std::vector<std::wstring> lines;
    std::vector<std::wstring> present, absent;
  };
  const std::wstring E = L"ERROR: 2 accessing ";
  const Row rows[] = {
      {"no HomeDirectory",
       [](CollectorHost& h) {
         h.env.erase(L"TZQ_HOME");
         h.registry[kBase][L"VarDirectory"] = {kRegSz, CollectorHost::Utf16(L"C:\\var")};
       },
       {L"Executing\n",
        E + L"registry value HKEY_LOCAL_MACHINE\\SOFTWARE\\TALIVEN\\QLNStzq\\Base\\HomeDirectory\n",
        L"Copying bmc files\n"},
       {kWork + L"\\messages\\en\\tzq.bmc"},
       {kWork + L"\\log\\tzqd.log", kWork + L"\\tzqauth"}},
      {"no diag folder",
       [](CollectorHost& h) {
         h.env.erase(L"TZQ_HOME");
         h.registry[kBase][L"HomeDirectory"] = {kRegSz, CollectorHost::Utf16(kHome)};
         h.registry[kBase][L"VarDirectory"] = {kRegSz, CollectorHost::Utf16(L"C:\\var")};
         h.MakeFile(L"C:\\var\\tzqauth\\a.txt", "a");
         RemoveTree(h, kHome + L"\\diag");
       },
       {L"Executing\n", L"Copying log files\n", L"Copying ldf files\n",
        E + L"directory " + kHome + L"\\diag\\\n", L"Copying bmc files\n"},
       {kWork + L"\\log\\tzqd.log", kWork + L"\\ldf\\tzqd_1.ldf", kWork + L"\\tzqauth\\a.txt"},
       {kWork + L"\\diag"}},
      {"no managed-host key",
       [](CollectorHost& h) { h.registry.erase(kKorvane); },
       {L"Executing\n", L"Copying log files\n", L"Copying ldf files\n", L"Copying diag files\n",
        E + L"registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane\\FXQH\\dremx\\config\n",
        L"Copying bmc files\n"},
       {},
       {kWork + L"\\log\\install"}},
      {"no message root",
       [](CollectorHost& h) { h.env.erase(L"TZQ_MESSAGES_DIR"); },
       {L"Executing\n", L"Copying log files\n", L"Copying ldf files\n", L"Copying diag files\n",
        E + L"registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\TALIVEN\\HXC\\Base\n"},
       {},
       {kWork + L"\\messages"}},
  };
  for (const Row& row : rows) {
    CollectorHost host = Installed();
    row.setup(host);
    EXPECT_EQ(RunLog(host), 1) << row.name;
    EXPECT_EQ(Lines(host, L"DSS Log   "), row.lines) << row.name;
    for (const auto& p : row.present) EXPECT_TRUE(host.Has(p)) << row.name << " " << p.size();
    for (const auto& p : row.absent) EXPECT_FALSE(host.Has(p)) << row.name << " " << p.size();
  }
}

TEST(DSSLog, InstallLogsComeFromEveryQlnstzqEntryAtAnyDepthBelowTheStore) {
  CollectorHost host = Installed();
  const std::wstring store = L"C:\\Korvane\\var\\spool\\addons\\store";
  host.MakeFile(store + L"\\QLNStzq-6.1\\setup.log", "1");
  host.MakeFile(store + L"\\QLNStzq-6.1\\inner\\opts.ini", "2");
  host.MakeFile(store + L"\\QLNStzq-6.1\\inner\\data.bin", "3");
  host.MakeFile(store + L"\\pkg\\deeper\\qlnstzqpatch\\patch.log", "4");
  host.MakeFile(store + L"\\other\\x.log", "5");
  EXPECT_EQ(RunLog(host), 0);
  const std::wstring out = kWork + L"\\log\\install";
  EXPECT_EQ(host.Content(out + L"\\setup.log"), "1");
  EXPECT_EQ(host.Content(out + L"\\inner\\opts.ini"), "2");
  EXPECT_FALSE(host.Has(out + L"\\inner\\data.bin"));
  EXPECT_EQ(host.Content(out + L"\\patch.log"), "4");
  EXPECT_FALSE(host.Has(out + L"\\x.log"));
}

TEST(HoldsPrivateKey, FindsEveryKindOfPemPrivateKeyBlock) {
  EXPECT_TRUE(HoldsPrivateKey("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(HoldsPrivateKey("a\n-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(HoldsPrivateKey("-----BEGIN CERTIFICATE-----\n-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  EXPECT_FALSE(HoldsPrivateKey("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_FALSE(HoldsPrivateKey("-----BEGIN PRIVATE KEY"));
  EXPECT_FALSE(HoldsPrivateKey("PRIVATE KEY-----"));
}

TEST(WildcardMatch, MatchesStarsAndQuestionMarksWithoutRegardToCase) {
  EXPECT_TRUE(WildcardMatch(L"tzqd*.ldf", L"TZQD_20150609.LDF"));
  EXPECT_TRUE(WildcardMatch(L"tzqd*.ldf", L"tzqd.ldf"));
  EXPECT_FALSE(WildcardMatch(L"tzqd*.ldf", L"tzqd.ldf.old"));
  EXPECT_TRUE(WildcardMatch(L"a?c", L"abc"));
  EXPECT_FALSE(WildcardMatch(L"a?c", L"ac"));
}

}  // namespace
}  // namespace tzqgetcf
