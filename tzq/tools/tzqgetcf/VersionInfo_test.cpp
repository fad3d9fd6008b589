/*
 * Checks the version inventories from single rows up to whole runs of the program on a scripted
 * host. Each run first fills a CollectorHost with files, times, sizes, version blocks and planned
 * failures, then calls TzqgetcfMain or DumpFileVersions and compares the report texts and the log
 * with literal expectations. The host's maps are the only input, so a test must set them before
 * the run starts. The row and block tests need no host and call the parsing functions directly.
 */
#include "tools/tzqgetcf/VersionInfo.h"

#include <gtest/gtest.h>

#include "tools/tzqgetcf/App.h"
#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/FileVersions.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

namespace tzqgetcf {
namespace {

using testing::CollectorHost;
using testing::FileTimeOf;
using testing::VersionBlock;
using testing::VersionSpec;

const std::wstring kWork = L"D:\\diag\\tzqgetcf\\0609_2131";
const std::wstring kHaver = kWork + L"\\haver";
const std::wstring kHome = L"C:\\QLNStzq";
// Stamp and collector name as they stand before each of this collector's log lines. HaverLines
// cuts exactly this many characters, so the text must keep the length of the real prefix.
const std::wstring kT = L"06/09/2015 21:31:59 - DSS Haver :  ";
const std::wstring kHeader =
    L"File name                      Modify Date & Time     Size    Product Ver    File Ver       "
    L"Description\n"
    L"----------------------------- ---------------------- ------- -------------- -------------- "
    L"--------------------\n";

// A block with two string tables, German (0x0407) and U.S. English (0x0409), both in code page
// 0x04b0. Their texts differ in every field, so a wrong choice of table shows up in the compared
// strings.
VersionSpec Spec() {
  VersionSpec s;
  s.strings[{0x0407, 0x04b0}] = {{L"ProductVersion", L"de-prod"}, {L"FileVersion", L"de-file"},
                                 {L"FileDescription", L"Deutsch"}};
  s.strings[{0x0409, 0x04b0}] = {{L"ProductVersion", L"6.1"}, {L"FileVersion", L"6.1.0.123"},
                                 {L"FileDescription", L"Tzq daemon"}};
  return s;
}

// The collector's own lines in log order, without stamp and name; lines of other collectors are
// left out.
std::vector<std::wstring> HaverLines(const CollectorHost& host) {
  std::vector<std::wstring> out;
  for (const auto& l : host.log) {
    if (l.find(L"DSS Haver") != std::wstring::npos) out.push_back(l.substr(kT.size()));
  }
  return out;
}

// Runs the program with one selection option. The command interpreter must exist on the host,
// because the directory listing is run through it.
int RunHaver(CollectorHost& host, const wchar_t* option = L"-haver") {
  testing::ProductInstalled(host);
  host.MakeFile(L"C:\\windows\\system32\\cmd.exe", "");
  return TzqgetcfMain(host, {L"tzqgetcf.exe", L"-o", L"D:\\diag", option});
}

TEST(VersionRow, ShowsTheTwelveHourDialTheWholeSizeAndPushesLongNames) {
  const VersionStrings v{L"6.1", L"6.1.0.123", L"Tzq"};
  struct Row {
    int hour, minute, second;
    const wchar_t* time;
  };
  // The edges of the twelve-hour dial: hour 0 reads 12 AM, hour 12 stays 12 PM, and hour 13
  // becomes 1 PM padded to two places. The upper-case name also shows that rows print names in
  // lower case.
  const Row rows[] = {
      {0, 5, 0, L"12:05:00 AM"}, {12, 5, 0, L"12:05:00 PM"}, {13, 5, 0, L" 1:05:00 PM"},
      {23, 59, 59, L"11:59:59 PM"}, {12, 30, 0, L"12:30:00 PM"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(VersionRow(L"A.DLL", UtcCalendar(FileTimeOf(2015, 6, 9, r.hour, r.minute, r.second)),
                         1234, v),
              std::wstring(L"a.dll                          6/09/2015 ") + r.time +
                  L"    1234 6.1            6.1.0.123      Tzq\n");
  }
  // The name column is 29 wide, so 30 letters push the rest one place to the right instead of
  // being cut. 3000000000 is above 2147483647, the largest signed 32-bit number, and has ten
  // digits in a column of seven. Empty version strings still leave their padded columns.
  EXPECT_EQ(VersionRow(std::wstring(30, L'n'), UtcCalendar(FileTimeOf(2015, 12, 31, 9, 0, 0)),
                       3000000000ull, {}),
            std::wstring(30, L'n') + L" 12/31/2015  9:00:00 AM 3000000000                               \n");
}

TEST(GetTranslation, PrefersUsEnglishElseTakesTheFirst) {
  EXPECT_EQ(QueryVersionString(VersionBlock(Spec()), *GetTranslation(VersionBlock(Spec())),
                               L"FileDescription"),
            L"Tzq daemon");
  VersionSpec german = Spec();
  // Neither translation is U.S. English, so the first one must win although the string tables
  // still contain an English one.
  german.translations = {{0x0407, 0x04b0}, {0x040c, 0x04b0}};
  const auto t = GetTranslation(VersionBlock(german));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->language, 0x0407);
  EXPECT_EQ(*FixedFileVersion(VersionBlock(Spec())), L"6.1.0.123");
}

TEST(VersionBlock, ADamagedBlockGivesNothingAndReadsNothingOutsideIt) {
  std::vector<uint8_t> b = VersionBlock(Spec());
  // Steps of 7 make the cuts fall on every remainder modulo 4 (0, 7, 14, 21 give 0, 3, 2, 1), so
  // blocks end both on and off the alignment of the resource. Results are not compared here; the
  // loop is about what gets read.
  for (size_t cut = 0; cut < b.size(); cut += 7) {
    std::vector<uint8_t> part(b.begin(), b.begin() + cut);
    FixedFileVersion(part);
    if (auto t = GetTranslation(part)) QueryVersionString(part, *t, L"FileVersion");
  }
  std::vector<uint8_t> bad = b;
  // The first 16-bit word is the length of the root node. Claiming 100 bytes more than the block
  // holds must make both readers give up.
  testing::Set16(&bad, 0, static_cast<uint16_t>(b.size() + 100));
  EXPECT_FALSE(FixedFileVersion(bad).has_value());
  EXPECT_FALSE(GetTranslation(bad).has_value());
}

TEST(DSSHaver, WritesTheHeaderTheRowsDllThenExeThenSubfoldersAndTheHomeHoldsTheComms) {
  CollectorHost host;
  host.MakeFile(kHome + L"\\comms\\b.exe", "exe");
  host.MakeFile(kHome + L"\\comms\\a.dll", "dll");
  host.MakeFile(kHome + L"\\comms\\sub\\c.dll", "c");
  host.MakeFile(kHome + L"\\comms\\readme.txt", "t");
  host.versions[kHome + L"\\comms\\a.dll"] = VersionBlock(Spec());
  host.write_times[kHome + L"\\comms\\a.dll"] = FileTimeOf(2015, 6, 9, 0, 5, 0);
  host.write_times[kHome + L"\\comms\\b.exe"] = FileTimeOf(2015, 6, 9, 13, 5, 0);
  host.write_times[kHome + L"\\comms\\sub\\c.dll"] = FileTimeOf(2015, 6, 9, 12, 5, 0);
  // The size is set apart from the content, so a file of three bytes can be listed with a size
  // beyond 31 bits.
  host.sizes[kHome + L"\\comms\\b.exe"] = 3000000000ull;
  EXPECT_EQ(RunHaver(host), 0);
  const std::wstring comms =
      L"\nAll files in " + kHome + L"\\comms\\\n\n" +
      L"a.dll                          6/09/2015 12:05:00 AM       3 6.1            6.1.0.123      Tzq daemon\n" +
      L"b.exe                          6/09/2015  1:05:00 PM 3000000000                               \n" +
      L"\nAll files in " + kHome + L"\\comms\\sub\\\n\n" +
      L"c.dll                          6/09/2015 12:05:00 PM       1                               \n";
  EXPECT_EQ(host.Text(kHaver + L"\\commsversion.txt"), kHeader + comms + L"\n\n");
  const std::wstring home = host.Text(kHaver + L"\\tzq_homeversion.txt");
  EXPECT_EQ(home.substr(0, kHeader.size()), kHeader);
  // The home report names the home twice, first as a heading without a trailing backslash and then
  // as the first section of the walk, which has no rows of its own.
  EXPECT_NE(home.find(L"All files in " + kHome + L"\n\n\nAll files in " + kHome + L"\\\n\n"),
            std::wstring::npos);
  EXPECT_NE(home.find(comms), std::wstring::npos);
  EXPECT_EQ(host.Text(kHaver + L"\\TZQdirs.txt"), L"dir /s \"" + kHome + L"\" \n");
  ASSERT_EQ(host.runs.size(), 6u);  // the product commands, then the listing
  EXPECT_EQ(host.runs.back().program, L"C:\\windows\\system32\\cmd.exe");
  // The path is passed as a bare argument here, while the line written into the report above shows
  // it in quotes.
  EXPECT_EQ(host.runs.back().args,
            (std::vector<std::wstring>{L"/d", L"/v:off", L"/c", L"dir", L"/s", kHome}));
  EXPECT_EQ(HaverLines(host),
            (std::vector<std::wstring>{L"Executing\n", L"Dumping dir /s %TZQ_HOME% information\n",
                                       L"Dumping version information\n",
                                       L"Dumping version information\n", L"Completed\n"}));
}

TEST(DSSHaver, WithoutItsBitMakesNoFolderAndWritesNoLine) {
  CollectorHost host;
  EXPECT_EQ(RunHaver(host, L"-lock"), 0);
  EXPECT_FALSE(host.Has(kHaver));
  EXPECT_TRUE(HaverLines(host).empty());
}

TEST(DSSHaver, AnEmptyHomeSkipsTheListingAndBothWalksWithTheErrorFlag) {
  CollectorHost host;
  testing::ProductInstalled(host);
  // The variable has to go after ProductInstalled has set up the host. RunHaver calls that
  // function itself, so the program is started directly here.
  host.env.erase(L"TZQ_HOME");
  EXPECT_EQ(TzqgetcfMain(host, {L"tzqgetcf.exe", L"-o", L"D:\\diag", L"-haver"}), 1);
  EXPECT_EQ(HaverLines(host),
            (std::vector<std::wstring>{L"Executing\n",
                                       L"ERROR: TZQ_HOME is not set. Skipping version inventory.\n",
                                       L"Completed\n"}));
  EXPECT_FALSE(host.Has(kHaver + L"\\commsversion.txt"));
}

TEST(DSSHaver, AnEnumerationErrorNamesTheLastFileAndTheWalkGoesOn) {
  CollectorHost host;
  host.MakeFile(kHome + L"\\comms\\a.dll", "");
  host.MakeFile(kHome + L"\\comms\\b.dll", "");
  host.MakeFile(kHome + L"\\comms\\c.exe", "");
  // The search for *.dll delivers one entry and then stops with error 59, so b.dll is never seen.
  // The message names a.dll, the last file found, and the separate search for *.exe must still
  // run.
  host.find_breaks[kHome + L"\\comms\\*.dll"] = {1, 59};  // after a.dll
  EXPECT_EQ(RunHaver(host), 1);
  EXPECT_TRUE(host.Logged(L"DSS Haver :  ERROR: 59 scanning " + kHome + L"\\comms\\a.dll\n"));
  EXPECT_NE(host.Text(kHaver + L"\\commsversion.txt").find(L"c.exe"), std::wstring::npos);
}

TEST(DSSHaver, AReportThatCannotBeMadeEndsTheRun) {
  CollectorHost host;
  // The first of the two reports cannot be opened. The collector still logs its end, but the
  // second report must not appear.
  host.unwritable.insert(kHaver + L"\\commsversion.txt");
  EXPECT_EQ(RunHaver(host), 1);
  EXPECT_NE(host.console.find(L"Could not open version.txt for write operation. Aborting...\n"),
            std::wstring::npos);
  EXPECT_TRUE(host.Logged(L"21:31:59 ERROR: Could not open server.txt for write operation.\n"));
  EXPECT_TRUE(host.Logged(L"DSS Haver :  Completed\n"));
  EXPECT_FALSE(host.Has(kHaver + L"\\tzq_homeversion.txt"));
}

TEST(DumpFileVersions, ListsBinThenCommsThenTheFourFixedFiles) {
  CollectorHost host;
  host.env[L"HXC_HOME"] = L"C:\\HXC\\prog";
  host.env[L"windir"] = L"C:\\windows";
  host.utc_offset_minutes = 120;
  host.MakeFile(L"C:\\HXC\\prog\\bin\\a.dll", "");
  host.MakeFile(L"C:\\HXC\\prog\\bin\\readme.txt", "");
  host.MakeFile(L"C:\\HXC\\prog\\bin\\sub\\x.dll.bak", "");
  host.MakeDir(L"C:\\HXC\\prog\\bin\\ro");
  host.MakeFile(L"C:\\HXC\\prog\\bin\\ro\\hidden.dll", "");
  // 0x11 is the directory bit with the read-only bit. Such a folder is expected as an entry of its
  // own with an empty time stamp, and hidden.dll inside it must not be listed.
  host.attributes[L"C:\\HXC\\prog\\bin\\ro"] = 0x11;
  host.MakeFile(L"C:\\HXC\\prog\\..\\Comms\\c.sys", "");
  host.MakeFile(L"C:\\windows\\system32\\LibKmb.dll", "");
  host.versions[L"C:\\HXC\\prog\\bin\\a.dll"] = VersionBlock(Spec());
  host.versions[L"C:\\windows\\system32\\LibKmb.dll"] = VersionBlock(Spec());
  // Given in UTC; with the offset of 120 minutes set above, 19:31 must print as 21:31.
  host.write_times[L"C:\\HXC\\prog\\bin\\readme.txt"] = FileTimeOf(2015, 6, 9, 19, 31, 0);
  // DumpFileVersions is called without running its collector, so the target folder is made by
  // hand.
  host.MakeDir(kWork + L"\\state");
  App app(host);
  app.Init({L"tzqgetcf.exe", L"-o", L"D:\\diag", L"-state"});
  DumpFileVersions(app, L"DSS State ", kWork + L"\\state");
  const auto v = [](const std::wstring& p, const std::wstring& ver) {
    return L"FileName : " + p + L"\nVersion : " + ver + L"\n\n\n";
  };
  // A name such as x.dll.bak gets a version line although it does not end in .dll, while
  // readme.txt gets a time stamp. The last three fixed files do not exist on the host and still
  // appear, with an empty version.
  EXPECT_EQ(host.Text(kWork + L"\\state\\fileversions.txt"),
            v(L"C:\\HXC\\prog\\bin\\a.dll", L"6.1.0.123") +
                L"FileName : C:\\HXC\\prog\\bin\\readme.txt\nTimeStamp : 06/09/2015  21:31\n\n\n" +
                L"FileName : C:\\HXC\\prog\\bin\\ro\nTimeStamp : \n\n\n" +
                v(L"C:\\HXC\\prog\\bin\\sub\\x.dll.bak", L"") +
                v(L"C:\\HXC\\prog\\..\\Comms\\c.sys", L"") +
                v(L"C:\\windows\\system32\\LibKmb.dll", L"6.1.0.123") +
                v(L"C:\\windows\\system32\\yvqdb.dll", L"") +
                v(L"C:\\windows\\system32\\drivers\\yvq.sys", L"") +
                v(L"C:\\windows\\system32\\drivers\\kmb.sys", L""));
}

}  // namespace
}  // namespace tzqgetcf
