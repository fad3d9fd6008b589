/*
 * Tests the configuration collector through whole program runs on a fake host, and the registry
 * decoder by direct calls. Each run test sets up files, environment or registry first, then calls
 * `RunConf` and looks at the exit status, the collector's own log lines and the copied files.
 */
#include "tools/tzqgetcf/DSSConf.h"

#include <gtest/gtest.h>

#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

namespace tzqgetcf {
namespace {

// The other collectors find the product installed, so only this one can fail.
using FakeHost = testing::CollectorHost;

// The last folder's digits agree with the month, day, hour and minute in the stamp below.
const std::wstring kWork = L"D:\\diag\\tzqgetcf\\0609_2131";
const std::wstring kT = L"06/09/2015 21:31:59 - DSS Conf  :  ";
const std::wstring kBase = L"SOFTWARE\\TALIVEN\\QLNStzq\\Base";

std::vector<std::wstring> ConfLines(const FakeHost& host) {
  std::vector<std::wstring> out;
  for (const auto& l : host.log) {
    // Cuts the 35 characters of stamp and source by length alone, so it relies on each matching
    // line being a stamped one written by this collector.
    if (l.find(L"DSS Conf") != std::wstring::npos) out.push_back(l.substr(kT.size()));
  }
  return out;
}

int RunConf(FakeHost& host, const wchar_t* option = L"-conf") {
  testing::ProductInstalled(host);
  // With a third argument after the program name, "-o" no longer brings in the defaults, so only
  // `option` is selected: "-conf" gives 0x100080.
  return TzqgetcfMain(host, {L"tzqgetcf.exe", L"-o", L"D:\\diag", option});
}

// Puts a file in a subfolder of "conf" and an empty folder in "web", the cases in which the two
// kinds of copy differ.
void MakeHome(FakeHost& host, const std::wstring& home, bool web = true) {
  host.MakeFile(home + L"\\conf\\tzqd.conf", "conf");
  host.MakeFile(home + L"\\conf\\sub\\skipped.txt", "sub");
  if (web) {
    host.MakeFile(home + L"\\web\\index.cfg", "web");
    host.MakeFile(home + L"\\web\\deep\\er\\page.cfg", "deep");
    host.MakeDir(home + L"\\web\\empty");
  }
}

TEST(DSSConf, CopiesConfAndWebFromTzqConfWithoutTheRegistry) {
  FakeHost host;
  host.env[L"TZQ_CONF"] = L"E:\\qlns";
  MakeHome(host, L"E:\\qlns");
  EXPECT_EQ(RunConf(host), 0);
  EXPECT_EQ(ConfLines(host), (std::vector<std::wstring>{L"Executing\n", L"Copying conf files\n",
                                                       L"Copying web conf files\n",
                                                       L"Completed\n"}));
  // With "TZQ_CONF" set, the "Base" key must not be opened at all.
  EXPECT_EQ(host.Opened(kBase), 0u);
  EXPECT_EQ(host.Content(kWork + L"\\conf\\tzqd.conf"), "conf");
  EXPECT_FALSE(host.Has(kWork + L"\\conf\\sub"));  // copy takes the files only
  EXPECT_EQ(host.Content(kWork + L"\\web\\index.cfg"), "web");
  EXPECT_EQ(host.Content(kWork + L"\\web\\deep\\er\\page.cfg"), "deep");
  EXPECT_TRUE(host.Has(kWork + L"\\web\\empty"));
}

// In the first two rows the home folder exists on disk but cannot be learned from the registry, so
// nothing is copied. In the third, "conf" is copied before the missing "web" is noticed. Each time
// "Completed" still follows and the run ends with 1.
TEST(DSSConf, ReportsRegistryAndFolderFailuresWithTheirCodes) {
  struct Row {
    const char* name;
    bool key;
    FakeHost::Value value;
    bool web;
    std::vector<std::wstring> lines;
  } rows[] = {
      {"no key", false, {}, true,
       {L"Executing\n",
        L"ERROR: 2 accessing registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\TALIVEN\\QLNStzq\\Base\n",
        L"Completed\n"}},
      {"a number", true, {kRegDword, {1, 0, 0, 0}}, true,
       {L"Executing\n",
        L"ERROR: 13 accessing registry value "
        L"HKEY_LOCAL_MACHINE\\SOFTWARE\\TALIVEN\\QLNStzq\\Base\\HomeDirectory\n",
        L"Completed\n"}},
      {"no web folder", true, {kRegSz, FakeHost::Utf16(L"E:\\qlns")}, false,
       {L"Executing\n", L"Copying conf files\n",
        L"ERROR: 2 accessing directory E:\\qlns\\web\\\n", L"Completed\n"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeHost host;
    MakeHome(host, L"E:\\qlns", r.web);
    if (r.key) host.registry[kBase][L"HomeDirectory"] = r.value;
    EXPECT_EQ(RunConf(host), 1);
    EXPECT_EQ(ConfLines(host), r.lines);
    EXPECT_TRUE(host.Logged(L"Return Code: 1"));
  }
}

TEST(DSSConf, AnEmptyHomeDirectoryCopiesNothingAndIsNoError) {
  FakeHost host;
  // Two zero bytes are a single NUL, which decodes without error to an empty text.
  host.registry[kBase][L"HomeDirectory"] = {kRegSz, {0, 0}};
  EXPECT_EQ(RunConf(host), 0);
  EXPECT_EQ(ConfLines(host), (std::vector<std::wstring>{L"Executing\n", L"Completed\n"}));
  EXPECT_FALSE(host.Has(kWork + L"\\conf"));
}

TEST(DSSConf, WithoutItsBitWritesNothingAndMakesNoFolder) {
  FakeHost host;
  host.env[L"TZQ_CONF"] = L"E:\\qlns";
  MakeHome(host, L"E:\\qlns");
  // "-lock" selects 0x20, so the test for 0x80 fails and `Collect` returns before it logs or
  // creates anything.
  EXPECT_EQ(RunConf(host, L"-lock"), 0);
  EXPECT_TRUE(ConfLines(host).empty());
  EXPECT_FALSE(host.Has(kWork + L"\\conf"));
  EXPECT_FALSE(host.Has(kWork + L"\\web"));
}

// The limit of 260 is the one the collector itself passes. The rows of 259 and 260 characters
// stand on either side of it, since the NUL takes one place.
TEST(DecodeRegistryString, AcceptsOnlyTerminatedStringsThatFit) {
  struct Row {
    const char* name;
    unsigned long type;
    std::vector<uint8_t> data;
    unsigned long err;
    std::wstring text;
  } rows[] = {
      {"sz", kRegSz, FakeHost::Utf16(L"C:\\QLNS"), 0, L"C:\\QLNS"},
      {"expand sz", kRegExpandSz, FakeHost::Utf16(L"%X%"), 0, L"%X%"},
      {"empty", kRegSz, {}, 0, L""},
      {"only the NUL", kRegSz, {0, 0}, 0, L""},
      {"stops at the first NUL", kRegSz, {'a', 0, 0, 0, 'b', 0, 0, 0}, 0, L"a"},
      {"dword", kRegDword, {1, 0, 0, 0}, 13, L""},
      {"binary", 3, FakeHost::Utf16(L"x"), 13, L""},
      {"odd byte count", kRegSz, {'a', 0, 0}, 13, L""},
      {"no terminator", kRegSz, FakeHost::Utf16(L"abc", false), 13, L""},
      {"exactly fills", kRegSz, FakeHost::Utf16(std::wstring(259, L'x')), 0,
       std::wstring(259, L'x')},
      {"too long", kRegSz, FakeHost::Utf16(std::wstring(260, L'x')), 234, L""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starting from "junk" shows that the output is cleared on failure too.
    std::wstring out = L"junk";
    EXPECT_EQ(DecodeRegistryString(r.type, r.data, 260, &out), r.err);
    EXPECT_EQ(out, r.text);
  }
}

}  // namespace
}  // namespace tzqgetcf
