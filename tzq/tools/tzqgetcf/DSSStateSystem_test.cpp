/*
 * Runs the whole collector with its state option on a simulated host and compares the reports, the
 * log and the return code with exact expected texts. A test about a step builds a SystemHost,
 * changes the one part of the system it is about, calls RunState and then reads back the files,
 * log lines and recorded program runs. The functions that only build text are called directly,
 * often with a table of inputs. Since a run passes through the other steps too, a fault set in the
 * host can also show in their results, above all in the return code. Two derived hosts override a
 * single call to observe or disturb a run midway.
 */
#include <gtest/gtest.h>

#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/DSSState.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"
#include "tools/tzqgetcf/VersionInfo.h"

namespace tzqgetcf {
namespace {

using testing::CollectorHost;

// The run folder's name agrees with the host's fixed clock in kPrefix: 06/09 21:31 gives
// 0609_2131. Changing the clock means changing both constants.
const std::wstring kState = L"D:\\diag\\tzqgetcf\\0609_2131\\state";
// Some steps take this folder from SystemFolder and others build it from the SystemRoot variable;
// the tests rely on the host giving the same place for both.
const std::wstring kSys = L"C:\\windows\\system32";
// Stands before the lines logged by the state step itself. Messages of the ending run carry the
// time alone, so tests look for those with Logged.
const std::wstring kPrefix = L"06/09/2015 21:31:59 - DSS State :  ";

// The host the step tests start from: the product in place, short marks for two console strings,
// and programs that answer with their own command line.
class SystemHost : public CollectorHost {
 public:
  SystemHost() {
    testing::ProductInstalled(*this);
    // The marks stand for the strings printed by number, so a test can find in the console text
    // which one was shown.
    strings[8] = L"[products]\n";
    strings[10] = L"[wmi]\n";
    // Each program writes its file name and arguments as its output, as in "ipconfig.exe /all". A
    // report thus proves which program ran, with what arguments and in what order.
    program_output = [](const Run& r) {
      // Without a backslash find_last_of gives npos, and npos + 1 is 0, so the whole name is
      // taken.
      std::wstring out = r.program.substr(r.program.find_last_of(L'\\') + 1);
      for (const std::wstring& a : r.args) out += L" " + a;
      return out + L"\n";
    };
  }
};

int RunState(CollectorHost& host) {
  // The "-o" folder is the start of kState, so the two must change together.
  return TzqgetcfMain(host, {L"tzqgetcf.exe", L"-o", L"D:\\diag", L"-state"});
}

bool HasLine(const CollectorHost& host, const std::wstring& line) {
  for (const auto& l : host.log) {
    // The whole entry has to match, prefix and newline included; part of a line isn't enough.
    // Tests that need only a fragment use Logged.
    if (l == kPrefix + line + L"\n") return true;
  }
  return false;
}

size_t Count(const CollectorHost& host, const std::wstring& line) {
  size_t n = 0;
  // The comparison adds 0 or 1, so repeated lines are counted, which HasLine can't show.
  for (const auto& l : host.log) n += l == kPrefix + line + L"\n";
  return n;
}

// Gives the first run of the program, or nullptr when it was never started. The pointer leads into
// host.runs, so it is good only while the host lives and no further run is recorded.
const CollectorHost::Run* FindRun(const CollectorHost& host, const std::wstring& program) {
  for (const auto& r : host.runs) {
    if (r.program == program) return &r;
  }
  return nullptr;
}

TEST(DSSState, TheNetworkReportBeginsWithIpconfigAndHoldsBothRegistrySections) {
  SystemHost host;
  // A program needs its file on the host to produce output; without it the run is recorded but the
  // report gets nothing from it.
  host.MakeFile(kSys + L"\\ipconfig.exe", "");
  // The four bytes are little-endian, so 3d 37 00 00 is read as 0x373d.
  host.registry[L"System\\CurrentControlSet\\Services\\WinSock"][L"Port"] = {kRegDword,
                                                                           {0x3d, 0x37, 0, 0}};
  EXPECT_EQ(RunState(host), 0);
  const CollectorHost::Run* run = FindRun(host, kSys + L"\\ipconfig.exe");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->args, std::vector<std::wstring>{L"/all"});
  // The networkprovider key isn't on the host, so its heading is the last line: a missing key adds
  // nothing and is no error, as the return code 0 shows.
  EXPECT_EQ(host.Text(kState + L"\\network.txt"),
            L"ipconfig.exe /all\n"
            L"\nWindows Socket Information\n"
            L"[System\\CurrentControlSet\\Services\\WinSock]\n"
            L"   Port:              0x373d\n"
            L"\nLanmanWorkstation Provider Information\n");
}

TEST(DSSState, NetstatAndNbtstatReportsHoldFiveHeadingsEachWithTheOutputsBelow) {
  SystemHost host;
  host.MakeFile(kSys + L"\\netstat.exe", "");
  // No nbtstat, as on wine: its report holds the headings only.
  EXPECT_EQ(RunState(host), 0);
  std::wstring netstat, nbtstat;
  for (const wchar_t* o : {L"-r", L"-an", L"-s", L"-e", L"-a"}) {
    // The heading has the bare name "netstat" and the output line "netstat.exe", which tells apart
    // what the step wrote and what the program wrote.
    netstat += std::wstring(L"netstat ") + o + L" command output \n========================= \n" +
               L"netstat.exe " + o + L"\n";
  }
  for (const wchar_t* o : {L"-c", L"-n", L"-nr", L"-s", L"-S"}) {
    nbtstat += std::wstring(L"nbtstat ") + o + L" command output \n========================= \n";
  }
  EXPECT_EQ(host.Text(kState + L"\\netstat.txt"), netstat);
  // Compared whole, so a heading that overwrote an earlier one, or came in another order, would
  // fail here.
  EXPECT_EQ(host.Text(kState + L"\\nbtstat.txt"), nbtstat);
  const CollectorHost::Run* run = FindRun(host, kSys + L"\\nbtstat.exe");
  // The run is recorded although the program doesn't exist: the step starts it without looking for
  // it first. FindRun returns the first of the five, hence "-c".
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->args, std::vector<std::wstring>{L"-c"});
}

TEST(EnvironmentLine, HidesTheDriveEntriesAndMasksSecretNames) {
  // The rows cover the hidden entries, each masked word in mixed case, a value with a second "=",
  // a word found only in the value, and an entry without "=".
  const std::pair<std::wstring, std::wstring> rows[] = {
      {L"=C:=C:\\", L""},
      {L"=ExitCode=00000000", L""},
      {L"", L""},
      {L"Path=C:\\windows", L"Path=C:\\windows"},
      {L"QLNS_PASSWORD=hunter2", L"QLNS_PASSWORD=********"},
      {L"api_key=abc", L"api_key=********"},
      {L"MyToken=x", L"MyToken=********"},
      {L"client_Secret=y=z", L"client_Secret=********"},
      {L"KEYBOARD=1", L"KEYBOARD=********"},
      {L"PLAIN=KEY PASS", L"PLAIN=KEY PASS"},
      {L"NOEQUALS", L"NOEQUALS"}};
  // The entry is added to the message so that a failure names its row.
  for (const auto& [entry, line] : rows) EXPECT_EQ(EnvironmentLine(entry), line) << entry;
}

TEST(DSSState, TheEnvironmentReportLeavesOutTheDriveEntriesAndMasksSecrets) {
  SystemHost host;
  // "X=100%s" would come out changed if the line were ever used as a format string.
  host.environment = {L"=C:=C:\\", L"Path=C:\\windows", L"QLNS_PASSWORD=hunter2", L"X=100%s"};
  EXPECT_EQ(RunState(host), 0);
  EXPECT_EQ(host.Text(kState + L"\\environment.txt"),
            L"Path=C:\\windows\nQLNS_PASSWORD=********\nX=100%s\n");

  SystemHost none;
  none.has_environment = false;
  // Failing to read the environment costs the run its return code 0, but the run isn't broken off.
  EXPECT_EQ(RunState(none), 1);
  EXPECT_EQ(none.Text(kState + L"\\environment.txt"), L"");
  EXPECT_TRUE(HasLine(none, L"Could not access environment variables. Skipping environment dump."));
}

TEST(DSSState, TheWindowsFolderIsListedAsOneArgumentAndNeverAsAShellLine) {
  SystemHost host;
  // The blank shows that the folder reaches the program as one argument and isn't split in two.
  host.env[L"SystemRoot"] = L"C:\\Win dows";
  EXPECT_EQ(RunState(host), 0);
  const CollectorHost::Run* run = FindRun(host, kSys + L"\\cmd.exe");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->args,
            (std::vector<std::wstring>{L"/d", L"/v:off", L"/c", L"dir", L"/s", L"C:\\Win dows"}));
  EXPECT_EQ(run->out, kState + L"\\dirsWINNT.txt");

  SystemHost bad;
  // "&" would start a second command in a shell line. The step must then not start the command
  // processor at all, so no run of it may be recorded.
  bad.env[L"SystemRoot"] = L"C:\\windows&calc";
  EXPECT_EQ(RunState(bad), 1);
  EXPECT_EQ(FindRun(bad, kSys + L"\\cmd.exe"), nullptr);
  EXPECT_TRUE(HasLine(bad, L"ERROR: SystemRoot holds a character the command processor would "
                           L"interpret. Skipping dir listing."));
}

TEST(DSSState, TheVersionReportListsTheSystemDllsThenDriversAndVsdFilesUnderOneHeader) {
  SystemHost host;
  const std::wstring drivers = kSys + L"\\drivers";
  host.MakeFile(kSys + L"\\A.dll", "aa");
  // Neither a dll nor a driver, so it must not turn up in the report.
  host.MakeFile(kSys + L"\\notes.txt", "");
  host.MakeFile(drivers + L"\\disk.sys", "d");
  host.MakeFile(drivers + L"\\vol.vsd", "v");
  testing::VersionSpec spec;
  spec.strings[{0x0409, 0x04b0}] = {{L"ProductVersion", L"6.1"}, {L"FileVersion", L"6.1.0"},
                                    {L"FileDescription", L"Disk"}};
  // Only disk.sys gets a version block; the other rows are expected with empty version texts,
  // which shows that files without one are still listed.
  host.versions[drivers + L"\\disk.sys"] = testing::VersionBlock(spec);
  host.write_times[kSys + L"\\A.dll"] = testing::FileTimeOf(2014, 3, 2, 0, 5, 0);
  EXPECT_EQ(RunState(host), 0);
  // Only A.dll was given a write time, so the other files carry time 0 and their rows show its
  // calendar form.
  const LocalTime t0 = UtcCalendar(0);
  EXPECT_EQ(host.Text(kState + L"\\version.txt"),
            L"Dlls in C:\\windows\\system32\n\n" + std::wstring(kVersionHeader) +
                VersionRow(L"A.dll", LocalTime{2014, 3, 2, 0, 5, 0}, 2, {}) + L"\n\n" +
                L"Drivers in C:\\windows\\system32\\drivers\n\n" + kVersionHeader +
                VersionRow(L"disk.sys", t0, 1, {L"6.1", L"6.1.0", L"Disk"}) +
                VersionRow(L"vol.vsd", t0, 1, {}));
  // The expected text above is itself built with VersionRow, so it can't show a fault in that
  // function. This line checks by hand that the name is lower-cased, from A.dll to a.dll, and
  // padded.
  EXPECT_NE(host.Text(kState + L"\\version.txt").find(L"a.dll                         "),
            std::wstring::npos);
}

// The current folder as the step after the etc copy finds it.
class EtcHost : public SystemHost {
 public:
  std::wstring cwd_after_etc;
  unsigned long WmiConnect() override {
    // Taken in the middle of the run, before the base call: by the end of the run a later step
    // could have changed the current folder.
    cwd_after_etc = cwd;
    return SystemHost::WmiConnect();
  }
};

TEST(DSSState, TheEtcFilesAreCopiedInProcessAndTheEtcFolderStaysCurrent) {
  EtcHost host;
  const std::wstring etc = kSys + L"\\drivers\\etc";
  host.MakeFile(etc + L"\\hosts", "127.0.0.1 localhost");
  host.MakeFile(etc + L"\\networks", "loopback 127");
  // A subfolder that must not be copied, since only the files of the one level are.
  host.MakeDir(etc + L"\\sub");
  EXPECT_EQ(RunState(host), 0);
  EXPECT_EQ(host.Content(kState + L"\\etc\\hosts"), "127.0.0.1 localhost");
  EXPECT_EQ(host.Content(kState + L"\\etc\\networks"), "loopback 127");
  EXPECT_FALSE(host.Has(kState + L"\\etc\\sub"));
  // The closing backslash is there because the step enters the folder with it and the host keeps
  // the path as given.
  EXPECT_EQ(host.cwd_after_etc, etc + L"\\");

  SystemHost none;
  // Takes away the folder that the host has from the start, so entering it fails with 2.
  none.files.erase(etc);
  EXPECT_EQ(RunState(none), 1);
  EXPECT_TRUE(HasLine(none, L"ERROR: 2 accessing directory C:\\windows\\system32\\drivers\\etc\\"));
  // The target is made before the source is tried, so it exists even after the failure.
  EXPECT_TRUE(none.Has(kState + L"\\etc"));
}

ProductRecord Product(const std::wstring& caption, const std::wstring& date) {
  // The six values stand in the order of kProductProperties. The read flags keep their defaults,
  // which count as read.
  return {{caption, caption + L" suite", L"1.0", date, L"Taliven", L"{" + caption + L"}"}};
}

TEST(DSSState, InstalledProductsAreOneRecordEachWithSixLines) {
  SystemHost host;
  // Beta's date is empty but read, so its line must stay with nothing after the colon; an empty
  // value isn't a failure.
  host.products = {Product(L"Alpha", L"20150101"), Product(L"Beta", L"")};
  EXPECT_EQ(RunState(host), 0);
  EXPECT_EQ(host.Text(kState + L"\\productsinsalled.txt"),
            L"1) Caption : Alpha\nDescription : Alpha suite\nVersion : 1.0\n"
            L"InstallDate : 20150101\nVendor : Taliven\nIdentifyingNumber : {Alpha}\n\n"
            L"2) Caption : Beta\nDescription : Beta suite\nVersion : 1.0\n"
            L"InstallDate : \nVendor : Taliven\nIdentifyingNumber : {Beta}\n\n");
  // Logged once for each of the six properties, not once for each product.
  EXPECT_EQ(Count(host, L"Number of products installed : 2"), 6u);
  // Back to zero after the run, so the connection made was also released.
  EXPECT_EQ(host.wmi_connections, 0);

  // A property that could not be read is left out of every record.
  SystemHost partial;
  partial.products = {Product(L"Alpha", L"20150101")};
  // Index 4 is Vendor, so that line is missing below while IdentifyingNumber, which comes after
  // it, is still there.
  partial.products[0].read[4] = false;
  EXPECT_EQ(RunState(partial), 0);
  EXPECT_EQ(partial.Text(kState + L"\\productsinsalled.txt"),
            L"1) Caption : Alpha\nDescription : Alpha suite\nVersion : 1.0\n"
            L"InstallDate : 20150101\nIdentifyingNumber : {Alpha}\n\n");
  // One unread property takes one of the six count lines away.
  EXPECT_EQ(Count(partial, L"Number of products installed : 1"), 5u);
  EXPECT_TRUE(HasLine(partial, L"Error occurred while getting the installed products information."));
  EXPECT_NE(partial.console.find(L"[products]\n"), std::wstring::npos);
}

TEST(DSSState, AFailedWmiConnectionGivesStringTenItsLineAndNoFile) {
  SystemHost host;
  host.wmi_status = 0x80004005;
  // A failed connection is told to the user but isn't an error of the run, so the code stays 0.
  EXPECT_EQ(RunState(host), 0);
  EXPECT_NE(host.console.find(L"[wmi]\n"), std::wstring::npos);
  EXPECT_TRUE(HasLine(host, L"Error occurred while Connecting to WMI"));
  EXPECT_TRUE(HasLine(host, L"Dumping products information completed."));
  // The report is opened only after a successful connection, so not even an empty file may be
  // left.
  EXPECT_FALSE(host.Has(kState + L"\\productsinsalled.txt"));
}

TEST(DSSState, AProductReportThatCannotBeMadeEndsTheRunAndReleasesTheConnection) {
  SystemHost host;
  host.unwritable.insert(kState + L"\\productsinsalled.txt");
  EXPECT_EQ(RunState(host), 1);
  EXPECT_NE(host.console.find(L"[cannot productsinstalled.txt]\n"), std::wstring::npos);
  EXPECT_TRUE(host.Logged(L"21:31:59 ERROR: Could not open productsinsalled.txt for write operation.\n"));
  // The step is left through GiveUp with the connection open; only the destructor of WmiConnection
  // can bring this count back to zero.
  EXPECT_EQ(host.wmi_connections, 0);
}

TEST(DSSState, TheProcessReportLeavesOutTheCollectorAndCountsTheListed) {
  SystemHost host;
  // The fields are id, parent, thread count, base priority and name. 40 is the collector's own id
  // on this host, so that entry must be missing from the report and from the total.
  host.processes = {{0, 0, 1, 0, L"[System Process]"}, {40, 8, 2, 8, L"tzqgetcf.exe"},
                    {100, 8, 2, 8, L"svc%s.exe"}};
  // The fields are thread id, owner, usage, base and delta. Thread 9 belongs to process 40 and
  // must not appear; process 0 claims one thread but owns none here, so its table stays empty.
  host.threads = {{7, 100, 0, 8, 0}, {9, 40, 0, 8, 0}, {11, 100, 0, 9, -2}};
  host.modules[100] = {{0x400000, L"C:\\svc%s.exe"}};
  // Present only to show that the collector's own modules aren't listed either.
  host.modules[40] = {{0x10000, L"C:\\tzqgetcf.exe"}};
  EXPECT_EQ(RunState(host), 0);
  const std::wstring rule(46, L'=');
  EXPECT_EQ(host.Text(kState + L"\\processes.txt"),
            L"Process:\t\t[System Process]\n" + rule +
                L"\nPID\t\t\t0\nPPID\t\t\t0\nPriority Class Base\t0\n"
                L"Thread Information\tThread Count\t\t1\n"
                L"\tTID\tBase Pri\tDelta Pri\tUsage count\n"
                L"Modules used\n\tBase Addr\tPath\n\n"
                L"Process:\t\tsvc%s.exe\n" + rule +
                L"\nPID\t\t\t100\nPPID\t\t\t8\nPriority Class Base\t8\n"
                L"Thread Information\tThread Count\t\t2\n"
                L"\tTID\tBase Pri\tDelta Pri\tUsage count\n"
                L"\t    7\t       8\t       0\t       0\n"
                L"\t   11\t       9\t      -2\t       0\n"
                L"Modules used\n\tBase Addr\tPath\n"
                L"\t0000000000400000\tC:\\svc%s.exe\n\n"
                L"Total processes running are : 2\n");
  // Process 0 has no modules on the host, which answers 5. That gives a warning, yet the run above
  // still returned 0.
  EXPECT_TRUE(HasLine(host, L"WARNING: Could not find module information for process (PID : 0). "
                            L"Error Code : 5"));

  SystemHost none;
  none.process_status = 5;
  EXPECT_EQ(RunState(none), 0);
  EXPECT_EQ(none.Text(kState + L"\\processes.txt"), L"");
}

TEST(ShareTypeText, FollowsTheWholeTypeValue) {
  EXPECT_EQ(ShareTypeText(0), L"Disk Drive");
  EXPECT_EQ(ShareTypeText(1), L"Print Queue");
  EXPECT_EQ(ShareTypeText(2), L"Communication Device");
  EXPECT_EQ(ShareTypeText(3), L"Interprocess Communication (IPC)");
  EXPECT_EQ(ShareTypeText(0x80000000u),
            L"Special share reserved for interprocess communication (IPC$) or remote "
            L"administration of the server (ADMIN$)");
  // The high bit together with 3 is neither of the two known values, so it must not be taken for
  // either.
  EXPECT_EQ(ShareTypeText(0x80000003u), L"Unknown type");
  EXPECT_EQ(ShareTypeText(4), L"Unknown type");
}

TEST(DSSState, TheShareReportNumbersEveryShareAndKeepsItsTextsAsTheyStand) {
  SystemHost host;
  host.page_size = 3;  // two pages, numbered on
  EXPECT_EQ(RunState(host), 0);
  const std::wstring report = host.Text(kState + L"\\shareinformation.txt");
  // rfind with position 0 can match only at the start, so this is a "begins with" test that
  // doesn't search the rest of the report.
  EXPECT_EQ(report.rfind(L"\n1)Share = C$\nPath = C:\\\nRemark = Default share\n"
                         L"MaxUsers = 4294967295     \nCurrent Users = 0              \n"
                         L"Type = Special share reserved for interprocess communication (IPC$) or "
                         L"remote administration of the server (ADMIN$)\n"
                         L"Is Valid Security Descriptor = No\n"
                         L"\n2)Share = IPC$\nPath = \nRemark = Remote IPC\n",
                         0),
            0u)
      << report;
  // The type of IPC$ isn't one of the values ShareTypeText knows, so the row ends in "Unknown
  // type" although the share is a special one.
  EXPECT_NE(report.find(L"\n2)Share = IPC$\nPath = \nRemark = Remote IPC\nMaxUsers = 4294967295     \n"
                        L"Current Users = 1              \nType = Unknown type\n"),
            std::wstring::npos);
  // With three shares to a page, number 4 is on the second page, so this shows that numbering
  // doesn't restart. "%TEMP%" and "100% data" show that texts are neither expanded nor formatted.
  EXPECT_NE(report.find(L"\n4)Share = data\nPath = D:\\data %TEMP%\nRemark = 100% data\n"
                        L"MaxUsers = 10             \nCurrent Users = 2              \n"
                        L"Type = Disk Drive\nIs Valid Security Descriptor = Yes\n"),
            std::wstring::npos)
      << report;

  SystemHost failing;
  failing.share_status = 50;
  EXPECT_EQ(RunState(failing), 1);  // server.txt's share sections fail too
  EXPECT_EQ(failing.Text(kState + L"\\shareinformation.txt"), L"");
  // Two newlines, one from the message itself and one from the log.
  EXPECT_TRUE(failing.Logged(L"DSS State :  Error: 50\n\n"));
}

AdapterEntry Ethernet() {
  AdapterEntry a;
  a.name = L"{4D36E972}";
  a.description = L"Ethernet 100% adapter";
  a.address_length = 6;
  // Eight bytes although the length is 6: the last two, 77 and 88, may show only when the length
  // is something else.
  const uint8_t mac[8] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe, 0x77, 0x88};
  std::copy(mac, mac + 8, a.address);
  // The number under which a test must enter the statistics in host.interfaces for them to be
  // found.
  a.index = 2;
  a.type = 6;
  a.dhcp_enabled = true;
  a.addresses = {L"192.0.2.5", L"192.0.2.6"};
  a.dhcp_servers = {L"192.0.2.1"};
  a.gateways = {L"192.0.2.254"};
  return a;
}

TEST(AdapterRecord, HoldsEveryFieldAndTheStatisticsLast) {
  InterfaceRow row;
  row.speed = 100000000;
  row.mtu = 1500;
  row.admin_status = 1;
  row.oper_status = 5;
  row.in_octets = 3000000000u;  // shown signed, as the format reads it
  const std::wstring tabs5(5, L'\t'), tabs6(6, L'\t');
  const std::wstring stats = InterfaceText(row);
  EXPECT_EQ(stats.rfind(L"IFROW Entry Information for the Adapter\n"
                        L"Speed = 100000000 bits per second " + tabs6 + L"\n"
                        L"Maximum Transmission Unit = 1500\n"
                        L"Administratively Enabled = TRUE " + tabs6 + L"\n"
                        L"Operation Status = Default status for LAN adapters \n"
                        L"Last Change to Operation Status = 0" + tabs6 + L"\n"
                        L"Number of Octets of data received = -1294967296\n",
                        0),
            0u)
      << stats;
  // One heading and seventeen fields, each on its own line; a field that is added or lost changes
  // this count.
  EXPECT_EQ(std::count(stats.begin(), stats.end(), L'\n'), 18);
  EXPECT_NE(stats.find(L"\nOutput queue length = 0\n"), std::wstring::npos);
  // "S" takes the place of the statistics, so the record's own layout is checked apart from
  // InterfaceText. has_current was left unset, hence NULL.
  EXPECT_EQ(AdapterRecord(1, Ethernet(), L"S"),
            L"1]\nAdapterName = {4D36E972} \nDescription = Ethernet 100% adapter \n"
            L"AddressLength = 6 " + tabs5 + L"\nAddress = 00-1a-2b-3c-4d-fe\nDHCP Enabled = True\n"
            L"Type = Ethernet\nIPAddressList = 192.0.2.5 , 192.0.2.6 ,  " + tabs5 + L"\n"
            L"Current IP = NULL\nDHCPServer = 192.0.2.1 , \nHave Wins = False\n"
            L"Gate Ways = 192.0.2.254 ,  " + tabs5 + L"\nPrimary Wins Server = \n"
            L"Secondary Wins Server = \nS\n\n");
  AdapterEntry other = Ethernet();
  // A length other than 6, and smaller than it, still prints all eight bytes.
  other.address_length = 4;
  // The entry still lists a server, so the text below proves that the flag decides and not the
  // list.
  other.dhcp_enabled = false;
  other.has_current = true;
  other.current = L"192.0.2.5";
  const std::wstring text = AdapterRecord(2, other, L"");
  EXPECT_NE(text.find(L"\nAddress = 00-1a-2b-3c-4d-fe-77-88\n"), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"\nCurrent IP = 192.0.2.5\nDHCPServer = DHCP not enabled.\n"), std::wstring::npos);
  // The blank ends the empty secondary server line; its newline and the two closing ones follow,
  // with the empty statistics between them.
  EXPECT_EQ(text.substr(text.size() - 4), L" \n\n\n");
}

TEST(AdapterTexts, FollowTheirTables) {
  // The last row, 71, isn't in the table and stands for all other values.
  const std::pair<uint32_t, const wchar_t*> types[] = {
      {1, L"Other"}, {6, L"Ethernet"}, {9, L"Token Ring"}, {15, L"FDDI"}, {23, L"PPP"},
      {24, L"Loopback"}, {28, L"Slip"}, {71, L"Unknown"}};
  for (const auto& [type, text] : types) EXPECT_EQ(AdapterTypeText(type), text) << type;
  EXPECT_EQ(OperStatusText(0),
            L"LAN adapter has been disabled, for example because of an address conflict.");
  EXPECT_EQ(OperStatusText(4), L"WAN adapter that is connected to a remote peer. ");
  // 6 is the first value past the table's end, so an off-by-one in the bound would show here.
  EXPECT_EQ(OperStatusText(6), L"Status Unknown.");
}

TEST(DSSState, TheAdapterReportWritesEachAdapterAndItsStatisticsWhenTheyAreRead) {
  SystemHost host;
  AdapterEntry loop = Ethernet();
  // No statistics are entered for index 1, so this adapter must be written with an empty text in
  // their place and without the success line in the log.
  loop.index = 1;
  loop.type = 24;
  host.adapters = {Ethernet(), loop};
  host.interfaces[2] = InterfaceRow{};
  EXPECT_EQ(RunState(host), 0);
  EXPECT_EQ(host.Text(kState + L"\\adaptersinfo.txt"),
            AdapterRecord(1, Ethernet(), InterfaceText(InterfaceRow{})) + AdapterRecord(2, loop, L""));
  EXPECT_EQ(Count(host, L"GetIfEntry was succcessful"), 1u);

  // No adapters: the length query does not answer 111.
  SystemHost none;
  // The length query itself fails here, so its own status is the one logged.
  none.adapters_first = 232;
  EXPECT_EQ(RunState(none), 0);
  EXPECT_TRUE(HasLine(none, L"Error occured while quering the Adapters information. Error code : 232"));
  EXPECT_EQ(none.Text(kState + L"\\adaptersinfo.txt"), L"");
  SystemHost second;
  // Here the query answers as it should and the listing fails with 8, so the second status is
  // logged and the success line must be absent.
  second.adapters_listed = 8;
  EXPECT_EQ(RunState(second), 0);
  EXPECT_TRUE(HasLine(second, L"Error occured while quering the Adapters information. Error code : 8"));
  EXPECT_FALSE(HasLine(second, L"GetAdaptersInfo call was successfull"));
}

// The state folder's name taken by a file when the collector makes its folder.
class BlockedHost : public SystemHost {
 public:
  unsigned long MakeDirectory(const std::wstring& path) override {
    // Other folders are made as usual; only the state folder is replaced, so the run gets as far
    // as its first report.
    if (Norm(path) != kState) return SystemHost::MakeDirectory(path);
    // With a file under that name no report can be created below it. The status returned doesn't
    // stop the collector, so the fault is first seen when a report is opened.
    MakeFile(kState, "");
    return 183;
  }
};

TEST(DSSState, AFileInPlaceOfTheStateFolderEndsTheRunAtTheFirstReport) {
  BlockedHost host;
  EXPECT_EQ(RunState(host), 1);
  // Names the first report of the state step, so this line must change if the order of the steps
  // does.
  EXPECT_NE(host.console.find(L"[cannot MSDTC_regkeys.txt]\n"), std::wstring::npos);
  EXPECT_TRUE(host.Logged(L"21:31:59 ERROR: Could not open MSDTC_regkeys.txt for write operation.\n"));
  EXPECT_TRUE(host.Logged(L"21:31:59 Aborting.\n"));
  // The run ended before this later step could begin.
  EXPECT_FALSE(host.Logged(L"Dumping file versions."));
  // The closing line is still logged for the state step, even though the run was broken off.
  EXPECT_TRUE(HasLine(host, L"Completed"));
  EXPECT_TRUE(host.Logged(L"Return Code: 1"));
}

}  // namespace
}  // namespace tzqgetcf
