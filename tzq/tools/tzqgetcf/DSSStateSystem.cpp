// The network, environment and system-file steps of the system-state collector, and its
// reports of installed products, processes, shares and adapters. System programs run by full
// path from the system folder with an argument vector and the report as standard output; the
// headings the commands used to echo are written here, and copies are made in process.
#include <cwctype>

#include "tools/tzqgetcf/DApp.h"
#include "tools/tzqgetcf/DSSState.h"
#include "tools/tzqgetcf/FileTree.h"
#include "tools/tzqgetcf/RegDump.h"
#include "tools/tzqgetcf/VersionInfo.h"

namespace tzqgetcf {

namespace {

constexpr unsigned long kErrorNotConnected = 17001;

// Works on its own copy, one character at a time, so the caller's text keeps its case;
// EnvironmentLine searches the upper-case copy but prints the name as it came.
std::wstring upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// Each address followed by " , ", as the address lists are written.
std::wstring address_list(const std::vector<std::wstring>& addresses) {
  // The separator also follows the last address, and an empty list gives an empty text, so the
  // callers' lines then end right after "= " and whatever they add.
  std::wstring out;
  for (const std::wstring& a : addresses) out += a + L" , ";
  return out;
}

}  // namespace

// Position p here goes with read[p] and values[p] of every ProductRecord, so the order can't
// change alone. The 6 is also the loop bound in ProductRecords and in DumpInstalledProducts.
const wchar_t* const kProductProperties[6] = {L"Caption", L"Description", L"Version",
                                              L"InstallDate", L"Vendor", L"IdentifyingNumber"};

std::wstring EnvironmentLine(const std::wstring& entry) {
  // The empty test must come first, since entry[0] is read after it. An empty result is the sign
  // for DumpEnvironment to write no line at all.
  if (entry.empty() || entry[0] == L'=') return std::wstring();
  // Only the first "=" ends the name. Without one, find gives npos and substr takes the whole
  // entry, so the entry is its own name.
  const std::wstring name = entry.substr(0, entry.find(L'='));
  const std::wstring key = upper(name);
  for (const wchar_t* secret : {L"PASS", L"SECRET", L"TOKEN", L"KEY"}) {
    // The words match anywhere in the name, so KEYBOARD is masked as well. The value isn't
    // searched: "PLAIN=KEY PASS" passes unchanged.
    if (key.find(secret) != std::wstring::npos) return name + L"=********";
  }
  return entry;
}

std::wstring ShareTypeText(uint32_t type) {
  // The value is compared whole and not bit by bit: 0x80000000 alone gives the special text, while
  // 0x80000003 falls to the default although its low bits are those of case 3.
  switch (type) {
    case 0: return L"Disk Drive";
    case 1: return L"Print Queue";
    case 2: return L"Communication Device";
    case 3: return L"Interprocess Communication (IPC)";
    case 0x80000000u:
      return L"Special share reserved for interprocess communication (IPC$) or remote "
             L"administration of the server (ADMIN$)";
    default: return L"Unknown type";
  }
}

std::wstring ShareRecord(int number, const ShareInfo& s) {
  // The share's own texts are joined with "+" and never pass through FormatText, so a percent sign
  // in a name, path or remark can't be taken for a conversion. The two counts are unsigned and
  // padded on the right to 15 characters: 10 is followed by 13 blanks.
  return FormatText(L"\n%d)", number) + L"Share = " + s.name + L"\nPath = " + s.path +
         L"\nRemark = " + s.remark +
         FormatText(L"\nMaxUsers = %-15u\nCurrent Users = %-15u", s.max_uses, s.current_uses) +
         L"\nType = " + ShareTypeText(s.type) + L"\nIs Valid Security Descriptor = " +
         (s.valid_security_descriptor ? L"Yes\n" : L"No\n");
}

std::wstring ProcessHead(const ProcessEntry& p) {
  // The program name stays out of the format for the same reason as in ShareRecord: a process
  // named "svc%s.exe" must come out as it is. The ids and the thread count are cast to int because
  // "%d" reads an int.
  return L"Process:\t\t" + p.exe + L"\n" + std::wstring(46, L'=') + L"\n" +
         FormatText(L"PID\t\t\t%d\nPPID\t\t\t%d\nPriority Class Base\t%d\n"
                    L"Thread Information\tThread Count\t\t%d\n"
                    L"\tTID\tBase Pri\tDelta Pri\tUsage count\n",
                    static_cast<int>(p.pid), static_cast<int>(p.parent_pid), p.base_priority,
                    static_cast<int>(p.threads));
}

std::wstring ThreadRow(const ThreadEntry& t) {
  // The fixed widths keep the columns under one another: thread 11 with base 9, delta -2 and usage
  // 0 gives "   11", "       9", "      -2" and "       0", each after a tab.
  return FormatText(L"\t%5d\t%8d\t%8d\t%8d\n", static_cast<int>(t.tid), t.base_priority,
                    t.delta_priority, static_cast<int>(t.usage));
}

// The cast makes the argument fit "%016llX" whatever the width of the base field; 0x400000 becomes
// 0000000000400000. The path is added after formatting, so its percent signs survive.
std::wstring ModuleRow(const ModuleEntry& m) {
  // The pointer form of the system's formatter: 16 upper-case hexadecimal digits.
  return FormatText(L"\t%016llX\t", static_cast<unsigned long long>(m.base)) + m.path + L"\n";
}

std::wstring AdapterAddressText(const AdapterEntry& a) {
  // Only a length of 6 is shown as such; with any other length, even 4, all eight bytes are
  // printed. The address field must therefore hold eight readable bytes, while the record's
  // AddressLength line still gives the true length.
  const size_t n = a.address_length == 6 ? 6 : 8;
  std::wstring out;
  for (size_t i = 0; i < n; ++i) {
    // The hyphen goes before every byte but the first, so none is left at the end.
    if (i) out += L"-";
    out += FormatText(L"%.2x", a.address[i]);
  }
  return out;
}

std::wstring AdapterTypeText(uint32_t type) {
  switch (type) {
    case 1: return L"Other";
    case 6: return L"Ethernet";
    case 9: return L"Token Ring";
    case 15: return L"FDDI";
    case 23: return L"PPP";
    case 24: return L"Loopback";
    case 28: return L"Slip";
    default: return L"Unknown";
  }
}

std::wstring OperStatusText(uint32_t status) {
  // The status is the index, so the order of these texts is their meaning. The blanks at the end
  // of some of them are part of the report.
  const wchar_t* const texts[] = {
      L"LAN adapter has been disabled, for example because of an address conflict.",
      L"WAN adapter that is not connected.",
      L"For LAN adapters: network cable disconnected. For WAN adapters: no carrier. ",
      L"WAN adapter that is in the process of connecting. ",
      L"WAN adapter that is connected to a remote peer. ",
      L"Default status for LAN adapters "};
  // The bound must follow the table: with six texts, 5 is the last valid index. The status is
  // unsigned, so no lower bound is needed.
  return status <= 5 ? texts[status] : L"Status Unknown.";
}

std::wstring InterfaceText(const InterfaceRow& r) {
  // Some lines below end in these six tabs and others don't. The difference is part of the
  // report's layout, which the tests compare character by character.
  const std::wstring tabs(6, L'\t');
  // The fields are unsigned but "%d" prints them signed, so a counter above 2147483647 shows as
  // negative: 3000000000 - 4294967296 = -1294967296.
  const auto n = [](uint32_t v) { return static_cast<int>(v); };
  std::wstring out = L"IFROW Entry Information for the Adapter\n";
  out += FormatText(L"Speed = %d bits per second ", n(r.speed)) + tabs + L"\n";
  out += FormatText(L"Maximum Transmission Unit = %d", n(r.mtu)) + L"\n";
  // Any value but 0 counts as enabled. "%ls" is needed because the two words are wide strings.
  out += FormatText(L"Administratively Enabled = %ls ", r.admin_status ? L"TRUE" : L"FALSE") +
         tabs + L"\n";
  out += L"Operation Status = " + OperStatusText(r.oper_status) + L"\n";
  out += FormatText(L"Last Change to Operation Status = %d", n(r.last_change)) + tabs + L"\n";
  out += FormatText(L"Number of Octets of data received = %d", n(r.in_octets)) + L"\n";
  out += FormatText(L"Number of unicast packets received = %d", n(r.in_unicast)) + tabs + L"\n";
  out += FormatText(L"Number of non-unicast packets received = %d", n(r.in_non_unicast)) + tabs +
         L"\n";
  out += FormatText(L"Number of incoming packets that were discarded even though they did not "
                    L"have errors = %d",
                    n(r.in_discards)) +
         tabs + L"\n";
  out += FormatText(L"Number of incoming packets that were discarded because of errors = %d",
                    n(r.in_errors)) +
         tabs + L"\n";
  out += FormatText(L"Number of incoming packets that were discarded because the protocol was "
                    L"unknown = %d",
                    n(r.in_unknown_protos)) +
         tabs + L"\n";
  out += FormatText(L"Number of octets of data sent = %d", n(r.out_octets)) + L"\n";
  out += FormatText(L"Number of unicast packets sent = %d", n(r.out_unicast)) + tabs + L"\n";
  out += FormatText(L"Number of non-unicast packets sent = %d", n(r.out_non_unicast)) + L"\n";
  out += FormatText(L"Number of outgoing packets that were discarded even though they did not "
                    L"have errors = %d",
                    n(r.out_discards)) +
         tabs + L"\n";
  out += FormatText(L"Number of outgoing packets that were discarded because of errors = %d",
                    n(r.out_errors)) +
         L"\n";
  out += FormatText(L"Output queue length = %d", n(r.out_queue_length)) + L"\n";
  return out;
}

std::wstring AdapterRecord(int number, const AdapterEntry& a, const std::wstring& statistics) {
  // Five tabs here against the six of InterfaceText; the two layouts are separate and must not be
  // merged.
  const std::wstring tabs(5, L'\t');
  std::wstring out = FormatText(L"%d]\n", number);
  // Name and description are joined outside FormatText, so an adapter called "Ethernet 100%
  // adapter" is written unchanged.
  out += L"AdapterName = " + a.name + L" \nDescription = " + a.description + L" \n";
  out += FormatText(L"AddressLength = %u ", a.address_length) + tabs + L"\n";
  out += L"Address = " + AdapterAddressText(a) + L"\n";
  out += std::wstring(L"DHCP Enabled = ") + (a.dhcp_enabled ? L"True" : L"False") + L"\n";
  out += L"Type = " + AdapterTypeText(a.type) + L"\n";
  // The list already ends in " , ", so with the blank added here two blanks stand before the tabs.
  out += L"IPAddressList = " + address_list(a.addresses) + L" " + tabs + L"\n";
  // The current address is used only when has_current is set; otherwise the word NULL stands in
  // its place.
  out += L"Current IP = " + (a.has_current ? a.current : std::wstring(L"NULL")) + L"\n";
  // The server list is looked at only with DHCP enabled, so servers left in the entry of an
  // adapter with DHCP off don't reach the report.
  out += L"DHCPServer = " +
         (a.dhcp_enabled ? address_list(a.dhcp_servers) : std::wstring(L"DHCP not enabled.")) +
         L"\n";
  out += std::wstring(L"Have Wins = ") + (a.have_wins ? L"True" : L"False") + L"\n";
  out += L"Gate Ways = " + address_list(a.gateways) + L" " + tabs + L"\n";
  out += L"Primary Wins Server = " + address_list(a.primary_wins) + L"\n";
  out += L"Secondary Wins Server = " + address_list(a.secondary_wins) + L"\n";
  // The statistics of InterfaceText end in a newline of their own, so two empty lines follow them.
  // When they could not be read this text is empty and the two newlines alone close the record.
  out += statistics + L"\n\n";
  return out;
}

// The outer loop runs over the properties and the inner one over the products, so all records grow
// together by one line per pass. A property is written for all products or for none.
std::vector<std::wstring> ProductRecords(const std::vector<ProductRecord>& products, bool* failed) {
  *failed = false;
  std::vector<std::wstring> records;
  for (size_t p = 0; p < 6; ++p) {
    // Starting from true means that with no products every property counts as read: the result is
    // then empty and no failure is reported.
    bool read = true;
    for (const ProductRecord& r : products) read = read && r.read[p];
    // One product without the property drops its line from every record, but the other properties
    // are still collected, so the caller gets both usable records and the failure flag.
    if (!read) {
      *failed = true;
      continue;
    }
    for (size_t i = 0; i < products.size(); ++i) {
      const std::wstring line =
          std::wstring(kProductProperties[p]) + L" : " + products[i].values[p] + L"\n";
      // The first property that was read creates the records in product order and puts the number
      // in front; later ones append. If Caption is skipped, "1) " stands before the Description
      // line. After the first such pass there is a record for each product, so the else branch has
      // a valid index.
      if (records.size() < i + 1) {
        records.push_back(FormatText(L"%d) ", static_cast<int>(i + 1)) + line);
      } else {
        records[i] += line;
      }
    }
  }
  return records;
}

unsigned long WmiConnection::Connect() {
  // Without this a second Connect would overwrite connected_ while the host still held the earlier
  // connection, which then would never be released.
  Release();
  const unsigned long status = host_.WmiConnect();
  // Set only on status 0, so a failed attempt isn't followed by a WmiRelease.
  connected_ = status == 0;
  return status;
}

void WmiConnection::Release() {
  // The flag makes repeated calls harmless: after a successful Connect, an explicit Release and
  // the destructor together reach the host once.
  if (connected_) host_.WmiRelease();
  connected_ = false;
}

unsigned long WmiConnection::GetProducts(std::vector<ProductRecord>* out) {
  // Cleared before the check, so a call without a connection doesn't leave the products of an
  // earlier one in the caller's list.
  out->clear();
  if (!connected_) return kErrorNotConnected;
  // The status returned below says only that a connection was held; which properties were read is
  // told by the read flags of each record.
  host_.WmiProducts(out);
  return 0;
}

void DSSState::DumpNetwork() {
  GetcfHost& host = App().Host();
  Log(L"Dumping network configuration");
  // The last argument false starts the report afresh, and OpenReport then appends to it. The order
  // matters: the other way round ipconfig would wipe out the registry sections.
  host.RunProgram(host.SystemFolder() + L"\\ipconfig.exe", {L"/all"},
                  output_folder_ + L"\\network.txt", false);
  void* file = OpenReport(L"network.txt", true);
  host.WriteText(file, L"\nWindows Socket Information\n");
  DumpRegKey(host, file, nullptr, false, L"System\\CurrentControlSet\\Services\\WinSock", 0, false);
  host.WriteText(file, L"\nLanmanWorkstation Provider Information\n");
  DumpRegKey(host, file, nullptr, false,
             L"System\\CurrentControlSet\\Services\\LanmanWorkstation\\networkprovider", 0, false);
  host.CloseTextFile(file);
}

void DSSState::DumpCommandOutputs(const wchar_t* file, const wchar_t* tool,
                                  const wchar_t* const options[5]) {
  // The loop reads exactly five options, and the array parameter is only a pointer, so the
  // compiler does not hold callers to that number.
  GetcfHost& host = App().Host();
  const std::wstring report = output_folder_ + L"\\" + file;
  const std::wstring program = host.SystemFolder() + L"\\" + tool + L".exe";
  for (int i = 0; i < 5; ++i) {
    // The heading as the command processor's echo wrote it, its blanks included; the first
    // creates the report. As with the commands, nothing here is checked.
    if (void* f = host.OpenTextFile(report, i != 0)) {
      host.WriteText(f, std::wstring(tool) + L" " + options[i] +
                            L" command output \n========================= \n");
      // The heading is written and closed before the program gets the same report as its output,
      // so each heading stands above its own output.
      host.CloseTextFile(f);
    }
    // Append is true on the first pass too, because the heading has already created the report. A
    // program that is missing leaves its five headings with nothing below them.
    host.RunProgram(program, {options[i]}, report, true);
  }
}

void DSSState::DumpNetstat() {
  Log(L"Dumping netstat command output");
  const wchar_t* const options[5] = {L"-r", L"-an", L"-s", L"-e", L"-a"};
  DumpCommandOutputs(L"netstat.txt", L"netstat", options);
}

void DSSState::DumpNbtstat() {
  Log(L"Dumping nbtstat command output");
  // nbtstat tells "-s" and "-S" apart, so both are listed and their case must be kept.
  const wchar_t* const options[5] = {L"-c", L"-n", L"-nr", L"-s", L"-S"};
  DumpCommandOutputs(L"nbtstat.txt", L"nbtstat", options);
}

void DSSState::DumpEnvironment() {
  GetcfHost& host = App().Host();
  Log(L"Dumping environment information");
  // Opened before the environment is read, so a failure leaves an empty report beside the log
  // line.
  void* file = OpenReport(L"environment.txt");
  std::vector<std::wstring> strings;
  if (!host.EnvironmentStrings(&strings)) {
    Log(L"Could not access environment variables. Skipping environment dump.");
    // The step still goes on to close the file; the flag is what turns the run's return code into
    // 1.
    App().SetErrorFlag();
  } else {
    for (const std::wstring& s : strings) {
      const std::wstring line = EnvironmentLine(s);
      if (!line.empty()) host.WriteText(file, line + L"\n");
    }
  }
  host.CloseTextFile(file);
}

void DSSState::DumpWindowsTree() {
  GetcfHost& host = App().Host();
  Log(L"Dumping dir /s WINNT information");
  const std::wstring root = host.Getenv(L"SystemRoot");
  // The listing runs in the command processor, which reads its command line as a shell line;
  // a folder holding one of its special characters is not handed to it.
  if (root.find_first_of(L"\"%^&|<>!\r\n") != std::wstring::npos) {
    // Fail puts "ERROR: " before the text and makes the run return 1. Returning here means that
    // the command processor isn't started and dirsWINNT.txt isn't written by this step.
    Fail(L"SystemRoot holds a character the command processor would interpret. Skipping dir "
         L"listing.");
    return;
  }
  // "/d" keeps AutoRun commands out, "/v:off" turns off delayed expansion of "!", and "/c" ends
  // the processor after the one command. The folder is an argument of its own, so a blank in it
  // doesn't split it.
  host.RunProgram(host.SystemFolder() + L"\\cmd.exe", {L"/d", L"/v:off", L"/c", L"dir", L"/s", root},
                  output_folder_ + L"\\dirsWINNT.txt", false);
}

void DSSState::DumpVersions() {
  GetcfHost& host = App().Host();
  const std::wstring root = host.Getenv(L"SystemRoot");
  Log(L"Dumping version information");
  void* file = OpenReport(L"version.txt");
  std::wstring folder = root + L"\\system32";
  host.WriteText(file, L"Dlls in " + folder + L"\n\n");
  host.WriteText(file, kVersionHeader);
  ListFileVersions(*this, file, folder, L"*.dll");
  host.WriteText(file, L"\n\n");
  folder = root + L"\\system32\\drivers";
  host.WriteText(file, L"Drivers in " + folder + L"\n\n");
  host.WriteText(file, kVersionHeader);
  ListFileVersions(*this, file, folder, L"*.sys");
  // Follows the "*.sys" listing without a new header, so both kinds of file form one table.
  ListFileVersions(*this, file, folder, L"*.vsd");
  host.CloseTextFile(file);
}

void DSSState::CopyEtcFolder() {
  GetcfHost& host = App().Host();
  Log(L"Dumping .\\system32\\drivers\\etc information");
  const std::wstring target = output_folder_ + L"\\etc";
  // Made before the source is tried, so the report folder holds an "etc" folder even when the
  // source can't be entered.
  host.MakeDirectory(target);
  const std::wstring source = host.Getenv(L"systemroot") + L"\\system32\\drivers\\etc\\";
  // This changes the current folder of the whole process, so steps after this one must not count
  // on relative paths leading to the work folder.
  if (unsigned long err = host.ChangeDirectory(source); err != 0) {
    Log(FormatText(L"ERROR: %d accessing directory %ls", static_cast<int>(err), source.c_str()));
    App().SetErrorFlag();
    return;
  }
  // The files of the folder, as "copy *.*" takes them; the folder stays the current one.
  const std::wstring here = host.CurrentDirectory();
  std::vector<DirEntry> entries;
  host.ListDirectory(here, &entries);
  for (const DirEntry& e : entries) {
    // Plain files of this one level are taken; subfolders and links are passed over, so the copy
    // never descends or follows a link out of the folder.
    if (e.directory || e.reparse_point) continue;
    host.CopyOneFile(JoinPath(here, e.name), target + L"\\" + e.name);
  }
}

void DSSState::DumpInstalledProducts() {
  GetcfHost& host = App().Host();
  // A local object on purpose: its destructor releases the connection on each way out, also when
  // GiveUp ends the step with the report unopened.
  WmiConnection wmi(host);
  const unsigned long status = wmi.Connect();
  Log(L"Dumping Installed products information.");
  // A failed connection is reported on the console and in the log but sets no error flag, so the
  // run can still return 0. No report file is made in that case.
  if (status != 0) {
    App().PrintString(10);
    Log(L"Error occurred while Connecting to WMI");
  } else {
    void* file = host.OpenTextFile(output_folder_ + L"\\productsinsalled.txt", false);
    if (file == nullptr) {
      GiveUp(L"productsinstalled.txt",
             L"ERROR: Could not open productsinsalled.txt for write operation.");
    }
    std::vector<ProductRecord> products;
    wmi.GetProducts(&products);
    bool failed = false;
    const std::vector<std::wstring> records = ProductRecords(products, &failed);
    for (size_t p = 0; p < 6; ++p) {
      bool read = true;
      for (const ProductRecord& r : products) read = read && r.read[p];
      // Same test as in ProductRecords, so the count is logged once for each property read from
      // all products: two products with all six properties give the line six times, and one unread
      // property lowers that to five.
      if (read) {
        Log(FormatText(L"Number of products installed : %d", static_cast<int>(products.size())));
      }
    }
    // A failure doesn't stop the report; the records with the remaining properties are still
    // written below.
    if (failed) {
      App().PrintString(8);
      Log(L"Error occurred while getting the installed products information.");
    }
    // Each record already ends in a newline, so the one added here is the empty line between
    // records.
    for (const std::wstring& r : records) host.WriteText(file, r + L"\n");
    host.CloseTextFile(file);
  }
  Log(L"Dumping products information completed.");
}

int DSSState::DumpProcesses() {
  GetcfHost& host = App().Host();
  void* file = OpenReport(L"processes.txt");
  std::vector<ProcessEntry> processes;
  // A failed listing and an empty one are treated alike: the report stays empty, nothing is
  // logged, and the caller gets 0 instead of 1.
  if (host.Processes(&processes) != 0 || processes.empty()) {
    host.CloseTextFile(file);
    return 0;
  }
  const uint32_t self = host.CurrentProcessId();
  int listed = 0;
  for (const ProcessEntry& p : processes) {
    // The collector leaves itself out before counting, so the total at the end matches the records
    // written and not the system's full list.
    if (p.pid == self) continue;
    host.WriteText(file, ProcessHead(p));
    // The count in the head comes from the process entry and the rows from a thread list read
    // afterwards, so on a live system the two can differ.
    ListProcessThreads(p.pid, file);
    host.WriteText(file, L"Modules used\n\tBase Addr\tPath\n");
    ListProcessModules(p.pid, file);
    host.WriteText(file, L"\n");
    ++listed;
  }
  host.WriteText(file, FormatText(L"Total processes running are : %d\n", listed));
  host.CloseTextFile(file);
  return 1;
}

void DSSState::ListProcessThreads(uint32_t pid, void* file) {
  GetcfHost& host = App().Host();
  std::vector<ThreadEntry> threads;
  // The list covers the threads of all processes and is read anew for each process, then filtered
  // by owner. A failure leaves the table empty without a log line, unlike the module list below.
  if (host.Threads(&threads) != 0) return;
  for (const ThreadEntry& t : threads) {
    if (t.owner_pid == pid) host.WriteText(file, ThreadRow(t));
  }
}

void DSSState::ListProcessModules(uint32_t pid, void* file) {
  GetcfHost& host = App().Host();
  std::vector<ModuleEntry> modules;
  // Only this process's table stays empty: the warning sets no error flag and DumpProcesses goes
  // on with the next process.
  if (unsigned long err = host.Modules(pid, &modules); err != 0) {
    Log(FormatText(L"WARNING: Could not find module information for process (PID : %d). Error "
                   L"Code : %d",
                   static_cast<int>(pid), static_cast<int>(err)));
    return;
  }
  for (const ModuleEntry& m : modules) host.WriteText(file, ModuleRow(m));
}

void DSSState::DumpShareInfo() {
  GetcfHost& host = App().Host();
  Log(L"Dumping Share information.");
  void* file = OpenReport(L"shareinformation.txt");
  std::vector<ShareInfo> shares;
  const unsigned long err = EnumAllShares(&shares);
  // The shares gathered are written whatever the status was, and numbered from 1 straight through,
  // without regard to pages.
  for (size_t i = 0; i < shares.size(); ++i) {
    host.WriteText(file, ShareRecord(static_cast<int>(i + 1), shares[i]));
  }
  // The text carries its own newline and the log adds another, so an empty line follows it in the
  // log.
  if (err != 0) Log(FormatText(L"Error: %ld\n", static_cast<long>(err)));
  host.CloseTextFile(file);
}

void DSSState::DumpAdapters() {
  GetcfHost& host = App().Host();
  Log(L"Dumping Adapters information.");
  void* file = OpenReport(L"adaptersinfo.txt");
  std::vector<AdapterEntry> adapters;
  unsigned long listed = 0;
  const unsigned long first = host.Adapters(&adapters, &listed);
  // The length query answers 111 when there is a list to read.
  if (first != kErrorBadLength || listed != 0) {
    // Two statuses are at hand, the length query's and the listing's, and the first that went
    // wrong is the one logged: 232 from the query gives 232, while 111 followed by 8 gives 8.
    const unsigned long err = first != kErrorBadLength ? first : listed;
    Log(FormatText(L"Error occured while quering the Adapters information. Error code : %d",
                   static_cast<int>(err)));
    host.CloseTextFile(file);
    return;
  }
  Log(L"GetAdaptersInfo call was successfull");
  for (size_t i = 0; i < adapters.size(); ++i) {
    InterfaceRow row;
    std::wstring statistics;
    // Looked up by the adapter's interface index and not by its place in the list. If it fails,
    // the adapter is still written, with empty statistics.
    if (host.InterfaceEntry(adapters[i].index, &row) == 0) {
      Log(L"GetIfEntry was succcessful");
      statistics = InterfaceText(row);
    }
    host.WriteText(file, AdapterRecord(static_cast<int>(i + 1), adapters[i], statistics));
  }
  host.CloseTextFile(file);
}

}  // namespace tzqgetcf
