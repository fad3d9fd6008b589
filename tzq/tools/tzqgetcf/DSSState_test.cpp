/*
 * Drives the collector's state step through its command-line entry on a fake host and checks the
 * exit code, the reports under the state folder and the log lines. Most tests build a StateHost,
 * change its registry, environment or error fields to set up one case, call RunState, and then
 * read the host. Setup has to come before the run, because nothing set afterwards can reach the
 * reports. StateLines and HasLine see the log lines carrying the step's own prefix, while lines in
 * another form are looked up with Logged. Two tests skip the host and call the text functions
 * directly with boundary values.
 */
#include "tools/tzqgetcf/DSSState.h"

#include <gtest/gtest.h>

#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

namespace tzqgetcf {
namespace {

using testing::CollectorHost;

// The last folder is the month, day, hour and minute of the fake clock: 06/09 at 21:31 gives
// 0609_2131, the same moment that kPrefix spells out. Changing the clock means changing both.
const std::wstring kWork = L"D:\\diag\\tzqgetcf\\0609_2131";
const std::wstring kState = kWork + L"\\state";
// Matched to the character, including the two spaces after the colon. If it drifts from the real
// log format, StateLines returns nothing, and checks that expect no lines would still pass.
const std::wstring kPrefix = L"06/09/2015 21:31:59 - DSS State :  ";
const std::wstring kBin = L"C:\\Marovel\\Bin";
const std::wstring kVersionKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion";
const std::wstring kCpuKey = L"Hardware\\Description\\System\\CentralProcessor";

// The drive tools of the state tests leave their reports in the current folder.
class StateHost : public CollectorHost {
 public:
  // Exit status the fake vmvolprobe reports. A nonzero value also stops it from leaving
  // VMDriveInfo.txt, so its console output is all there is to collect.
  uint32_t vmvolprobe_status = 0;

  StateHost() { testing::ProductInstalled(*this); }

  // The base call goes first, so a failure to start a program is returned before any report file
  // appears. Only after that does the override imitate what a started tool leaves in the current
  // folder.
  unsigned long RunProgramStatus(const std::wstring& program, const std::vector<std::wstring>& args,
                                 const std::wstring& out, uint32_t* status) override {
    if (unsigned long err = CollectorHost::RunProgramStatus(program, args, out, status); err != 0)
      return err;
    // The leading backslash matters: "vmvolprobe.exe" also ends in "volprobe.exe", but its path
    // does not contain "\volprobe.exe". Any other program that comes through here takes the else
    // branch.
    if (program.find(L"\\volprobe.exe") != std::wstring::npos) {
      MakeFile(cwd + L"\\driveinfo.txt", "drives");
      *status = 0;
    } else {
      MakeFile(Norm(cwd + L"\\vmvolprobe.txt"), "console");
      if (vmvolprobe_status == 0) MakeFile(cwd + L"\\VMDriveInfo.txt", "vm drives");
      *status = vmvolprobe_status;
    }
    // Zero means the program was started. How the tool itself ended travels separately through
    // status, so a tool that exits with 3 is not a failed start.
    return 0;
  }
};

// Filters on the substring "probe", which both drive tools share, and keeps the order of the runs,
// so tests can index the result without counting the other programs the step starts.
std::vector<CollectorHost::Run> ToolRuns(const CollectorHost& host) {
  std::vector<CollectorHost::Run> out;
  for (const auto& r : host.runs) {
    if (r.program.find(L"probe") != std::wstring::npos) out.push_back(r);
  }
  return out;
}

// Strips the prefix but keeps the trailing newline, so expected lines need their "\n". A log line
// shorter than the prefix simply compares unequal and is skipped.
std::vector<std::wstring> StateLines(const CollectorHost& host) {
  std::vector<std::wstring> out;
  for (const auto& l : host.log) {
    if (l.compare(0, kPrefix.size(), kPrefix) == 0) out.push_back(l.substr(kPrefix.size()));
  }
  return out;
}

// Compares the whole line and adds the newline itself, so callers pass the text without one. A
// message that ends in two newlines cannot match here and has to be checked with Logged.
bool HasLine(const CollectorHost& host, const std::wstring& line) {
  for (const auto& l : StateLines(host)) {
    if (l == line + L"\n") return true;
  }
  return false;
}

// Returns the exit code of the whole program. In these tests an ERROR line from a step goes with
// 1, while a WARNING or INFORMATION line alone leaves it at 0.
int RunState(CollectorHost& host) {
  return TzqgetcfMain(host, {L"tzqgetcf.exe", L"-o", L"D:\\diag", L"-state"});
}

// The table headings are kept apart from the rows because they are printed even when no row
// follows, and because this one opens server.txt when the server and CPU parts are left out.
const std::wstring kFileSystemsHead =
    L"\nFile System Information\n"
    L"Dev  Filesys  FS flags  Len  Cluster  Total clus  Free clus  Total MB  Free MB\n"
    L"---  -------  --------  ---  -------  ----------  ---------  --------  -------\n";
const std::wstring kSharesHead =
    L"\nShares directories\n"
    L"Share name    Sh flags  Local Path\n"
    L"------------  --------  ----------------------------------\n";

// Compares the complete report, so a change in order, spacing or spelling in any part fails here
// first.
TEST(DSSState, ServerReportHoldsItsFiveParts) {
  StateHost host;
  EXPECT_EQ(RunState(host), 0);
  // The megabyte columns are cluster size times clusters, divided by 1048576 and cut down: 4096 *
  // 4096000 gives exactly 16000, and 4096 * 1000 gives 3.9, shown as 3.
  const std::wstring row =
      L"  NTFS     0000002f  255    4096     4096000       1000     16000        3\n";
  // The share "data" is listed under the shares but has no file system row; only C$ and X$ do.
  // %TEMP% appears as written, so a path must not be expanded or used as a format string. The
  // physical memory figure is 2^34, which a 32-bit count would turn into 0.
  EXPECT_EQ(host.Text(kState + L"\\server.txt"),
            L"Server Name:     \tNODE1\n"
            L"Platform ID:     \tWindows NT 6.1.7601\n"
            L"Service Pack:    \tService Pack 1\n"
            L"Server Types:    \n"
            L"                   \tWorkstation\n"
            L"                   \tWindows NT\n"
            L"                   \tWindows NT Server\n"
            L"Pot. User Logon: \t10\n"
            L"Auto-diconnect:  \t4294967295 minutes\n"
            L"User Path:       \tc:\\\n"
            L"\nCPU Information\n"
            L"CPU Type:         \tx86 Family 6\n"
            L"CPU Type:         \tx86 Family 7\n" +
                kFileSystemsHead + L"C$ " + row + L"X$ " + row + kSharesHead +
                L"C$            80000000  C:\\\n"
                L"X$            00000000  D:\\x\n"
                L"data          00000000  D:\\data %TEMP%\n"
                L"\nMemory Statistics\n"
                L"\tTotal Physical Memory:     17179869184 bytes\n"
                L"\tAvailable Physical Memory: 1 bytes\n"
                L"\tTotal Page File:           2 bytes\n"
                L"\tAvailable Page File:       3 bytes\n"
                L"\tTotal Virtual Memory:      4 bytes\n"
                L"\tAvailable Virtual Memory:  5 bytes\n");
  // Each drive share's volume is asked by the network path of the share on this computer.
  EXPECT_EQ(host.roots, (std::vector<std::wstring>{L"\\\\NODE1\\C$\\", L"\\\\NODE1\\X$\\"}));
}

TEST(ServerInfoText, ThePlatformLineFollowsThePlatformIdentifier) {
  // The last row has an identifier without a name, which is printed as Unknown with the number in
  // brackets rather than being dropped.
  const std::pair<uint32_t, std::wstring> rows[] = {
      {500, L"Platform ID:     \tWindows NT 6.1.7601\n"},
      {400, L"Platform ID:     \tLanManager 6.1.7601\n"},
      {600, L"Platform ID:     \tUnknown (600) 6.1.7601\n"}};
  for (const auto& [id, line] : rows) {
    ServerInfo info{id, L"N", 6, 1, 0, 0, 0, L""};
    // The version is joined from the 6 and 1 in the structure and the build text passed in, giving
    // 6.1.7601. The newline in front of the searched text proves that the platform starts its own
    // line.
    EXPECT_NE(ServerInfoText(info, L"7601", L"SP").find(L"\n" + line), std::wstring::npos) << id;
  }
  // Bits past the last row show nothing.
  EXPECT_EQ(ServerTypeLines(0x800000u | 0x400000u), L"                   \tWindows 95\n");
}

// The CPU lines depend on the server call even though they come from the registry, so both vanish
// together. Comparing at position 0 shows that nothing, not even a partial server line, precedes
// the file system table.
TEST(DSSState, AFailingServerCallLeavesOutTheServerAndCpuLinesAndTheRestFollows) {
  StateHost host;
  host.server_status = 124;
  EXPECT_EQ(RunState(host), 1);
  const std::wstring text = host.Text(kState + L"\\server.txt");
  EXPECT_EQ(text.compare(0, kFileSystemsHead.size(), kFileSystemsHead), 0) << text;
  EXPECT_EQ(text.find(L"CPU Information"), std::wstring::npos);
  EXPECT_NE(text.find(L"\nMemory Statistics\n"), std::wstring::npos);
  EXPECT_TRUE(HasLine(host, L"ERROR: Could not dump server information. Skipping server information."));
}

// A missing service pack is a normal state of a machine, so it gives a warning, the text "Not
// installed" and exit code 0. An unusable build number gives an error and exit code 1, but the
// report is still written.
TEST(DSSState, VersionTextsFallBackAndOnlyTheBuildNumberIsAnError) {
  StateHost warn;
  warn.registry[kVersionKey].erase(L"CSDVersion");
  EXPECT_EQ(RunState(warn), 0);
  EXPECT_TRUE(HasLine(warn, L"WARNING: Failed to obtain Service Pack information. SP may not be installed."));
  EXPECT_NE(warn.Text(kState + L"\\server.txt").find(L"Service Pack:    \tNot installed\n"),
            std::wstring::npos);

  StateHost fail;
  // The value is present but unusable: 52 bytes of 0x41 with no terminating zero. The version line
  // then ends in "Unknown" instead of showing the raw characters.
  fail.registry[kVersionKey][L"CurrentBuildNumber"] = {kRegSz, std::vector<uint8_t>(52, 0x41)};
  EXPECT_EQ(RunState(fail), 1);
  EXPECT_TRUE(HasLine(fail, L"ERROR: Failed to obtain build information"));
  EXPECT_NE(fail.Text(kState + L"\\server.txt").find(L"Windows NT 6.1.Unknown\n"), std::wstring::npos);
}

TEST(DSSState, AProcessorWithoutIdentifierEndsTheCpuLinesWithAnError) {
  StateHost host;
  // Clearing the values leaves the key itself in place, so the second processor is still found but
  // has no identifier. The line already written for the first one stays, and the file system part
  // follows directly.
  host.registry[kCpuKey + L"\\1"].clear();
  EXPECT_EQ(RunState(host), 1);
  const std::wstring text = host.Text(kState + L"\\server.txt");
  EXPECT_NE(text.find(L"\tx86 Family 6\n\nFile System"), std::wstring::npos) << text;
  EXPECT_TRUE(HasLine(host, L"ERROR: Failed to obtain CPU information."));
}

TEST(DSSState, ShareFailuresGiveTheirLinesAndNoRow) {
  StateHost host;
  // The key is the share's network path with its closing backslash, exactly as the volume is asked
  // for. Without that backslash the error would not be applied to the share.
  host.volume_errors[L"\\\\NODE1\\X$\\"] = 21;
  EXPECT_EQ(RunState(host), 1);
  EXPECT_TRUE(HasLine(host, L"ERROR: 21 calling NetShareEnum for \\\\NODE1\\X$\\"));
  const std::wstring text = host.Text(kState + L"\\server.txt");
  // The search includes the file system name because X$ still appears in the shares table; looking
  // for "X$" alone would find that row.
  EXPECT_EQ(text.find(L"X$   NTFS"), std::wstring::npos);
  EXPECT_NE(text.find(L"C$   NTFS"), std::wstring::npos);

  StateHost none;
  none.share_status = 50;
  EXPECT_EQ(RunState(none), 1);
  const auto lines = StateLines(none);
  // The shares are enumerated twice, once for the file system table and once for the shares table,
  // so a failing call is logged twice and both headings stand without rows.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), L"ERROR: 50 calling NetShareEnum\n"), 2);
  EXPECT_NE(none.Text(kState + L"\\server.txt").find(kFileSystemsHead + kSharesHead), std::wstring::npos);
}

TEST(DSSState, DriveToolsRunByFullPathAndTheirReportsAreKept) {
  // A failing vmvolprobe does not make the run fail: the exit code is 0 for both statuses, and
  // only the choice of the kept file differs.
  for (uint32_t status : {0u, 3u}) {
    StateHost host;
    host.vmvolprobe_status = status;
    EXPECT_EQ(RunState(host), 0);
    const auto runs = ToolRuns(host);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].program, kBin + L"\\volprobe.exe");
    EXPECT_EQ(runs[0].args, (std::vector<std::wstring>{L"-details"}));
    EXPECT_EQ(runs[1].program, kBin + L"\\vmvolprobe.exe");
    EXPECT_EQ(runs[1].args, (std::vector<std::wstring>{L"-details"}));
    EXPECT_EQ(host.Content(kState + L"\\volprobe.txt"), "drives");
    // Both files end up under the same name. With status 0 the VMDriveInfo.txt report wins over
    // the console output; with status 3 the console output is kept as the only trace of the tool.
    EXPECT_EQ(host.Content(kState + L"\\vmvolprobe.txt"), status == 0 ? "vm drives" : "console");
    // Nothing of the tools is left in the folder they worked in.
    for (const wchar_t* f : {L"driveinfo.txt", L"VMDriveInfo.txt", L"vmvolprobe.txt"})
      EXPECT_FALSE(host.Has(std::wstring(L"C:\\") + f)) << f;
  }
}

TEST(DSSState, WithoutTheDriveToolFolderOnThePathBothStepsFailAndTheOthersRun) {
  StateHost host;
  // The tools' folder is found through the search path, so a path without it makes each of the two
  // steps log its own error and start nothing.
  host.env[L"path"] = L"C:\\windows\\system32;C:\\QLNStzq\\bin";
  EXPECT_EQ(RunState(host), 1);
  const auto lines = StateLines(host);
  // Guards the iterator range below, which would run past the end if fewer lines had been logged.
  // The sixth line shows that the run went on after the two failures.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::wstring>(lines.begin(), lines.begin() + 5),
            (std::vector<std::wstring>{
                L"Executing\n", L"Dumping VolProbe info\n",
                L"ERROR: Could not find bin directory. Skipping volprobe command.\n",
                L"Dumping VMVolProbe info\n",
                L"ERROR: Could not find bin directory. Skipping vmvolprobe command.\n"}));
  EXPECT_TRUE(ToolRuns(host).empty());
  EXPECT_NE(host.Text(kState + L"\\server.txt"), L"<missing>");
  EXPECT_EQ(lines.back(), L"Completed\n");
}

// With HXC_HOME unset the folder becomes "\log\drwatsn ", which is reported as not found without
// failing the run. The trailing space belongs to the folder name and must be kept in both the code
// and the expected text.
TEST(DSSState, TheCrashDumpFolderIsCopiedOnlyWhenItIsAPlainFolder) {
  StateHost unset;
  EXPECT_EQ(RunState(unset), 0);
  EXPECT_TRUE(HasLine(unset, L"INFORMATION: Could not find Dr. Watson log for VZT at \"\\log\\drwatsn \""));

  const std::wstring dumps = L"C:\\HXC\\log\\drwatsn ";
  StateHost plain;
  plain.env[L"HXC_HOME"] = L"C:\\HXC";
  plain.MakeFile(dumps + L"\\user.dmp", "dump");
  plain.MakeFile(L"C:\\windows\\drwtsn32.log", "watson");
  EXPECT_EQ(RunState(plain), 0);
  EXPECT_EQ(plain.Content(kState + L"\\user.dmp"), "dump");
  EXPECT_EQ(plain.Content(kState + L"\\drwtsn32.log"), "watson");

  StateHost archived;
  archived.env[L"HXC_HOME"] = L"C:\\HXC";
  archived.MakeFile(dumps + L"\\user.dmp", "dump");
  // 0x30 is the directory attribute 0x10 together with the archive attribute 0x20. The folder
  // exists and holds a dump, yet it is skipped, so the attributes are compared as a whole and not
  // tested for the directory bit.
  archived.attributes[dumps] = 0x30;
  EXPECT_EQ(RunState(archived), 0);
  EXPECT_FALSE(archived.Has(kState + L"\\user.dmp"));
  EXPECT_TRUE(HasLine(archived, L"INFORMATION: Could not find Dr. Watson log for VZT at \"" + dumps + L"\""));
}

// Pins the complete sequence of log lines, so adding, removing or moving a step means editing this
// list. The second half runs with another option and checks that not even the state folder is
// made.
TEST(DSSState, StepsRunInOrderAndWithoutItsBitNothingHappens) {
  StateHost host;
  EXPECT_EQ(RunState(host), 0);
  EXPECT_EQ(StateLines(host),
            (std::vector<std::wstring>{L"Executing\n", L"Dumping VolProbe info\n",
                                       L"Dumping VMVolProbe info\n", L"Dumping MSDTC Keys\n",
                                       L"Windows 2008 platform...Picking .local as well. \n",
                                       L"Dumping MSDTC Keys Completed.\n", L"Dumping file versions.\n",
                                       L"Dumping server configuration\n",
                                       L"Dumping network configuration\n",
                                       L"Dumping netstat command output\n",
                                       L"Dumping services configuration\n",
                                       L"Dumping user groups\n",
                                       L"Dumping TALIVEN registry information\n",
                                       L"Dumping TZQ services related registry\n",
                                       L"Dumping SCSI information\n",
                                       L"Dumping environment information\n",
                                       L"Dumping nbtstat command output\n",
                                       L"Dumping dir /s WINNT information\n",
                                       L"Dumping version information\n",
                                       L"Dumping .\\system32\\drivers\\etc information\n",
                                       L"Dumping Installed products information.\n",
                                       L"Number of products installed : 0\n",
                                       L"Number of products installed : 0\n",
                                       L"Number of products installed : 0\n",
                                       L"Number of products installed : 0\n",
                                       L"Number of products installed : 0\n",
                                       L"Number of products installed : 0\n",
                                       L"Dumping products information completed.\n",
                                       L"Dumping Share information.\n",
                                       L"Dumping Adapters information.\n",
                                       L"GetAdaptersInfo call was successfull\n",
                                       L"Dumping Hotfixes information on the node\n",
                                       L"Dumping Hotfixes information on the node completed.\n",
                                       L"Dumping Dr. Watson Log\n", L"Dumping Dr. Watson Log for VZT\n",
                                       L"INFORMATION: Could not find Dr. Watson log for VZT at "
                                       L"\"\\log\\drwatsn \"\n",
                                       L"Completed\n"}));

  StateHost off;
  EXPECT_EQ(TzqgetcfMain(off, {L"tzqgetcf.exe", L"-o", L"D:\\diag", L"-lock"}), 0);
  EXPECT_FALSE(off.Has(kState));
  EXPECT_TRUE(StateLines(off).empty());
}

// Unlike a failing query, a report that cannot be opened stops the remaining steps, as the missing
// Dr. Watson line shows. The closing "Completed" line must still be logged.
TEST(DSSState, AServerReportThatCannotBeMadeEndsTheRunWithEveryFinish) {
  StateHost host;
  host.unwritable.insert(kState + L"\\server.txt");
  EXPECT_EQ(RunState(host), 1);
  EXPECT_NE(host.console.find(L"[cannot server.txt]\n"), std::wstring::npos);
  // Here the time is followed directly by the message, without the step's name, so HasLine would
  // not find these two lines.
  EXPECT_TRUE(host.Logged(L"21:31:59 ERROR: Could not open server.txt for write operation.\n"));
  EXPECT_TRUE(host.Logged(L"21:31:59 Aborting.\n"));
  EXPECT_FALSE(host.Logged(L"Dumping Dr. Watson Log"));
  EXPECT_EQ(StateLines(host).back(), L"Completed\n");
}

TEST(DSSState, RegistryReportsKeepTheirHeadingsWhenTheKeysAreMissing) {
  for (unsigned major : {5u, 6u}) {
    StateHost host;
    host.os_major = major;
    // The four bytes are a little-endian DWORD: 3d 37 00 00 reads as 0x373d, which is how the
    // report prints it.
    host.registry[L"HKCR\\CID\\{1}"][L"Port"] = {kRegDword, {0x3d, 0x37, 0, 0}};
    // Indexing the map creates an empty key, so CID and SVCID.local exist while CID.local and
    // SVCID do not. An existing key prints its name in brackets, and a missing one leaves just the
    // heading.
    host.registry[L"HKCR\\CID"];
    host.registry[L"HKCR\\SVCID.local"];
    EXPECT_EQ(RunState(host), 0);
    const std::wstring cid = L"\n======MSDTC CID keys====== \n[CID]\n   [{1}]\n      Port:              0x373d\n";
    // With major version 5 the .local parts are left out altogether, headings included, even
    // though SVCID.local exists in this registry. With 6 both headings appear.
    EXPECT_EQ(host.Text(kState + L"\\MSDTC_regkeys.txt"),
              major == 5 ? cid + L"\n\n ======MSDTC SVCID keys====== \n"
                         : cid + L"\n\n ======MSDTC CID.local keys====== \n"
                                 L"\n\n ======MSDTC SVCID keys====== \n"
                                 L"\n\n ======MSDTC SVCID.local keys====== \n[SVCID.local]\n");
    EXPECT_TRUE(HasLine(host, major == 5 ? L"Not Windows 2008 platform...Ignoring .local. "
                                         : L"Windows 2008 platform...Picking .local as well. "));
    EXPECT_EQ(host.Text(kState + L"\\registry.txt"), L"\nTALIVEN Registry Structure\n");
    EXPECT_EQ(host.Text(kState + L"\\serviceregs.txt"), L"\nTZQ Registry \n\nTZQ Registry \n");
    EXPECT_EQ(host.Text(kState + L"\\scsi.txt"), L"\nTALIVEN Registry Structure\n");
    EXPECT_EQ(host.Text(kState + L"\\KWD_KWDHA_Hotfixes.txt"), L"\nHF Installer Registry \n");
  }
}

const std::wstring kServiceHead =
    L"Display Name                                Service Name        Status     Startup   Flags     Start Name               \n"
    L"------------------------------------------  ------------------  ---------  --------  --------  -------------------------\n";

TEST(DSSState, ServiceTablesShowStateStartFlagsAndAccountAndAServiceThatCannotBeOpened) {
  StateHost host;
  // State 9 lies outside the table of state names, so the row shows [unknown] there. The service
  // is added to the 0x30 group, which is printed under Win32 Services.
  host.services[0x30].push_back({L"Locked", L"Locked Service", 9});
  // The first number selects the call that fails and the second is its error code: 1 fails the
  // opening of a service, and 3, used further down, fails the query.
  host.service_errors[L"Locked"] = {1, 5};
  EXPECT_EQ(RunState(host), 1);
  // A service that cannot be opened keeps its row, with an unknown startup, zero flags and a blank
  // account padded to the column. The account column is 25 wide, which "NT AUTHORITY\LocalService"
  // fills exactly.
  EXPECT_EQ(host.Text(kState + L"\\services.txt"),
            L"Driver Services\n\n" + kServiceHead +
                L"Disk Driver                                 disk                Running    Boot      00000001  LocalSystem              \n\n"
                L"Win32 Services\n\n" + kServiceHead +
                L"Print Spooler                               Spooler             *Stopped   Auto      00000010  NT AUTHORITY\\LocalService\n"
                L"Locked Service                              Locked              [unknown]  [unknown]  00000000                           \n\n");
  // This message ends in two newlines, so it is looked up with Logged instead of HasLine.
  EXPECT_TRUE(host.Logged(L"DSS State :  ERROR: 5 opening service Locked\n\n"));

  StateHost closed;
  closed.service_manager = false;
  closed.service_errors[L"Spooler"] = {3, 1234};
  EXPECT_EQ(RunState(closed), 1);
  // The report is created but stays empty, without even the table headings. The error is logged
  // twice, once for the driver table and once for the Win32 table.
  EXPECT_EQ(closed.Text(kState + L"\\services.txt"), L"");
  const auto lines = StateLines(closed);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Couldn't open SCManager\n"), 2);

  StateHost unread;
  unread.service_errors[L"Spooler"] = {3, 1234};
  unread.services[0x0B].clear();
  EXPECT_EQ(RunState(unread), 1);
  EXPECT_TRUE(unread.Logged(L"21:31:59 ERROR: 1234 querying service Spooler\n\n"));
  EXPECT_TRUE(HasLine(unread, L"ERROR: Failed service dump."));
  // The name and state survive a failed query, while startup and flags, which depend on it, fall
  // back to [unknown] and zero.
  EXPECT_NE(unread.Text(kState + L"\\services.txt").find(L"Spooler             *Stopped   [unknown]  00000000"),
            std::wstring::npos);
}

TEST(DSSState, TheAccountReportHoldsTheGroupsAndPrivilegesAndWithoutADomainNoGlobalGroups) {
  StateHost host;
  host.env[L"userdomain"] = L"CORP";
  host.env[L"username"] = L"alice";
  // A privilege whose name lookup fails is logged and left out of the report, and the others are
  // still listed; the exit code becomes 1.
  host.privileges.push_back({L"SeOddPrivilege", L"", 1313});
  EXPECT_EQ(RunState(host), 1);
  EXPECT_EQ(host.Text(kState + L"\\useracct.txt"),
            L"User Acct: CORP\\alice\n\nLocal Groups:\n\tAdministrators\n\tUsers\n"
            L"\nGlobal Groups:\n\tDomain Users\n\nPrivileges:\n\tBack up files and directories\n");
  // Local groups are asked for with the domain-qualified name, but global groups go to the domain
  // controller with the bare user name.
  EXPECT_EQ(host.group_calls, (std::vector<std::wstring>{L"local CORP\\alice", L"global \\\\DC1 alice"}));
  EXPECT_TRUE(host.Logged(L"21:31:59 - SeOddPrivilege:  ERROR: 1313 looking up privileges\n"));

  // Combines three failures to show that they are independent. Without a domain controller the
  // Global Groups heading disappears, while a token that cannot be opened keeps the Privileges
  // heading with nothing below it.
  StateHost workgroup;
  workgroup.dc_status = 2453;
  // 234 is the Windows code for more data being available, so the groups already returned are
  // still written and the message is a warning rather than an error.
  workgroup.local_groups_error = 234;
  workgroup.token_error = {1, 5};
  EXPECT_EQ(RunState(workgroup), 1);
  EXPECT_EQ(workgroup.Text(kState + L"\\useracct.txt"),
            L"User Acct: \\\n\nLocal Groups:\n\tAdministrators\n\tUsers\n\nPrivileges:\n");
  EXPECT_TRUE(HasLine(workgroup, L"ERROR: Could not find the domain controller. Skipping global group dump."));
  EXPECT_TRUE(HasLine(workgroup, L"WARNING: Could not get local user group information. Api "
                                 L"'NetUserGetLocalGroups' failed with error: 234."));
  EXPECT_TRUE(HasLine(workgroup, L"ERROR: 5 opening process token"));
}

// Checks both sides of the table ends: state 7 and start type 4 are the last ones with a name, and
// 0, 8 and 5 must give [unknown] instead of reading outside a table.
TEST(ServiceTexts, FollowTheirTables) {
  EXPECT_EQ(ServiceStateText(0), L"[unknown]");
  EXPECT_EQ(ServiceStateText(7), L"Paused");
  EXPECT_EQ(ServiceStateText(8), L"[unknown]");
  EXPECT_EQ(ServiceStartText(3), L"Manual");
  EXPECT_EQ(ServiceStartText(4), L"Disabled");
  EXPECT_EQ(ServiceStartText(5), L"[unknown]");
}

// This report is opened under the step's own name, so its error and "Aborting." carry the prefix
// and show up in StateLines, unlike the same messages for server.txt.
TEST(DSSState, AScsiReportThatCannotBeMadeGivesItsLinesUnderTheCollectorsName) {
  StateHost host;
  host.unwritable.insert(kState + L"\\scsi.txt");
  EXPECT_EQ(RunState(host), 1);
  const auto lines = StateLines(host);
  ASSERT_GE(lines.size(), 4u);
  // Checking the last four lines together proves that no later step ran between the failure and
  // "Completed". The size check before it keeps end() - 4 inside the list.
  EXPECT_EQ(std::vector<std::wstring>(lines.end() - 4, lines.end()),
            (std::vector<std::wstring>{L"Dumping SCSI information\n",
                                       L"ERROR: Could not open scsi.txt for write operation.\n",
                                       L"Aborting.\n", L"Completed\n"}));
  EXPECT_NE(host.console.find(L"[cannot scsi.txt]\n"), std::wstring::npos);
}

}  // namespace
}  // namespace tzqgetcf
