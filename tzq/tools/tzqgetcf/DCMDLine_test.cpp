/*
 * Checks the option scan at two levels. The first test calls `ParseOptions` directly and compares
 * mask and folder index; the second runs the whole program on a fake host and compares exit status
 * and console text. Both are tables, so a new command line is one more row.
 */
#include "tools/tzqgetcf/DCMDLine.h"

#include <gtest/gtest.h>

#include "tools/tzqgetcf/GetcfTesting.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

namespace tzqgetcf {
namespace {

// Puts the program name at index 0, where the scan does not look; the folder after a leading "-o"
// thus has index 2.
std::vector<std::wstring> Args(std::initializer_list<const wchar_t*> rest) {
  std::vector<std::wstring> a{L"tzqgetcf.exe"};
  for (const wchar_t* r : rest) a.push_back(r);
  return a;
}

// The masks show when defaults apply. "-o" with a folder alone gives the default 0x2A21F5, but
// adding "-conf" gives only 0x100080. "-default -sec" adds up: 0x1000000, 0x2 and 0x2A21F5 make
// 0x12A21F7.
TEST(DCMDLine, ResolvesTheSelectionOfEachCommandLine) {
  struct Row {
    const char* name;
    std::vector<std::wstring> args;
    uint32_t mask;
    int folder;
  } rows[] = {
      {"no arguments", Args({}), 0x2A21F5, -1},
      {"nolinkscan alone", Args({L"-nolinkscan"}), 0x2821F5, -1},
      {"nolinkscan with another", Args({L"-nolinkscan", L"-conf"}), 0x40080, -1},
      {"o with a folder", Args({L"-o", L"D:\\diag"}), 0x2A21F5, 2},
      {"slash and upper case", Args({L"/O", L"D:\\diag"}), 0x2A21F5, 2},
      {"o with a folder and an option", Args({L"-o", L"D:\\diag", L"-conf"}), 0x100080, 2},
      {"conf", Args({L"-conf"}), 0x80, -1},
      {"case blind", Args({L"/CoNf"}), 0x80, -1},
      {"default and sec", Args({L"-default", L"-sec"}), 0x12A21F7, -1},
      {"question mark", Args({L"-?"}), 0x8, -1},
      {"help", Args({L"/help"}), 0x8, -1},
      {"non-options ignored", Args({L"stray", L"-lock"}), 0x20, -1},
      {"group options", Args({L"-allevt", L"-alldir", L"-allagents"}), 0xE89EB7, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ParsedOptions p = ParseOptions(r.args);
    EXPECT_EQ(p.error, ParsedOptions::kNone);
    EXPECT_EQ(p.mask, r.mask);
    EXPECT_EQ(p.folder_index, r.folder);
  }
}

// When "o" comes last, the error names it as typed ("/O"); when another option follows it, the
// text is the fixed "-o". Help does not shield a later unknown option, since the scan reads every
// argument until an error.
TEST(DCMDLine, OptionErrorsPrintTheirStringsAndEndWithStatusTwo) {
  struct Row {
    const char* name;
    std::vector<std::wstring> args;
    std::wstring console;
  } rows[] = {
      {"o last", Args({L"-conf", L"-o"}), L"[bad -o]\n[usage]\n[folder]\n"},
      {"O last as typed", Args({L"/O"}), L"[bad /O]\n[usage]\n[folder]\n"},
      {"o before an option", Args({L"-o", L"-conf"}), L"[bad -o]\n[usage]\n[folder]\n"},
      {"unknown after conf", Args({L"-conf", L"-bogus"}), L"[bad -bogus]\n[usage]\n"},
      {"help then unknown", Args({L"-help", L"/Bogus"}), L"[bad /Bogus]\n[usage]\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::FakeHost host;
    EXPECT_EQ(TzqgetcfMain(host, r.args), 2);
    EXPECT_EQ(host.console, r.console);  // before the banner: parsing comes first
    EXPECT_TRUE(host.files.empty());     // no folder, no log
  }
}

}  // namespace
}  // namespace tzqgetcf
