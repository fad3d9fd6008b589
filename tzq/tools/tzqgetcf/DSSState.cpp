#include "tools/tzqgetcf/DSSState.h"

#include <cwctype>

#include "tools/tzqgetcf/DApp.h"
#include "tools/tzqgetcf/FileTree.h"
#include "tools/tzqgetcf/FileVersions.h"
#include "tools/tzqgetcf/RegDump.h"

namespace tzqgetcf {

namespace {

constexpr unsigned long kErrorNoMoreItems = 259;
constexpr uint32_t kSpecialShare = 0x80000000u;
constexpr uint32_t kDirectoryAttribute = 0x10;

struct TypeName {
  uint32_t bit;
  const wchar_t* name;
};
constexpr TypeName kServerTypeNames[] = {
    {0x1, L"Workstation"},        {0x2, L"Server"},           {0x4, L"SQL Server"},
    {0x8, L"Domain controller"},  {0x10, L"Backup controller"}, {0x20, L"Time server"},
    {0x40, L"Mac (AFP) server"},  {0x80, L"[0x00000080]"},    {0x100, L"Domain member"},
    {0x200, L"Print server"},     {0x400, L"RAS Server"},     {0x800, L"UNIX"},
    {0x1000, L"Windows NT"},      {0x2000, L"WFW"},           {0x4000, L"MFPN"},
    {0x8000, L"Windows NT Server"}, {0x10000, L"Potential browser"},
    {0x20000, L"Backup browser"}, {0x40000, L"Master browser"}, {0x80000, L"Domain master"},
    {0x100000, L"OSF"},           {0x200000, L"VMS"},         {0x400000, L"Windows 95"}};

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool full_path(const std::wstring& p) {
  if (p.size() >= 3 && std::iswalpha(p[0]) && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/'))
    return true;
  return p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\';
}

// A registry value's bytes as text up to its first NUL, whatever its type.
std::wstring value_text(const std::vector<uint8_t>& data) {
  std::wstring out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::wstring ServerTypeLines(uint32_t type) {
  std::wstring out;
  for (const TypeName& t : kServerTypeNames) {
    if (type & t.bit) out += FormatText(L"                   \t%ls\n", t.name);
  }
  return out;
}

std::wstring ServerInfoText(const ServerInfo& info, const std::wstring& build,
                            const std::wstring& service_pack) {
  std::wstring out = FormatText(L"Server Name:     \t%ls\n", info.name.c_str());
  if (info.platform_id == 400) {
    out += FormatText(L"Platform ID:     \tLanManager %u.%u.%ls\n", info.version_major,
                      info.version_minor, build.c_str());
  } else if (info.platform_id == 500) {
    out += FormatText(L"Platform ID:     \tWindows NT %u.%u.%ls\n", info.version_major,
                      info.version_minor, build.c_str());
  } else {
    out += FormatText(L"Platform ID:     \tUnknown (%u) %u.%u.%ls\n", info.platform_id,
                      info.version_major, info.version_minor, build.c_str());
  }
  out += FormatText(L"Service Pack:    \t%ls\n", service_pack.c_str());
  out += L"Server Types:    \n" + ServerTypeLines(info.type);
  out += FormatText(L"Pot. User Logon: \t%u\n", info.users);
  out += FormatText(L"Auto-diconnect:  \t%u minutes\n", static_cast<uint32_t>(info.disc));
  out += FormatText(L"User Path:       \t%ls\n", info.user_path.c_str());
  return out;
}

std::wstring VolumeRow(const std::wstring& share, const VolumeInfo& v, const DiskFreeSpace& d) {
  const uint32_t cluster = d.sectors_per_cluster * d.bytes_per_sector;
  const uint32_t total_mb = static_cast<uint32_t>((uint64_t{d.total_clusters} * cluster) >> 20);
  const uint32_t free_mb = static_cast<uint32_t>((uint64_t{d.free_clusters} * cluster) >> 20);
  return FormatText(L"%-3ls  %-7ls  %08x  %3d %7u  %10u  %9u  %8u  %7u\n", share.c_str(),
                    v.file_system.c_str(), v.flags, static_cast<int>(v.max_component), cluster,
                    d.total_clusters, d.free_clusters, total_mb, free_mb);
}

std::wstring ShareRow(const ShareInfo& s) {
  return FormatText(L"%-12ls  %08x  %ls\n", s.name.c_str(), s.type, s.path.c_str());
}

std::wstring MemoryText(const MemoryFigures& m) {
  const std::pair<const wchar_t*, uint64_t> rows[] = {
      {L"Total Physical Memory:     ", m.total_phys},
      {L"Available Physical Memory: ", m.avail_phys},
      {L"Total Page File:           ", m.total_page},
      {L"Available Page File:       ", m.avail_page},
      {L"Total Virtual Memory:      ", m.total_virtual},
      {L"Available Virtual Memory:  ", m.avail_virtual}};
  std::wstring out = L"\nMemory Statistics\n";
  for (const auto& [label, figure] : rows) {
    out += FormatText(L"\t%ls%llu bytes\n", label, static_cast<unsigned long long>(figure));
  }
  return out;
}

std::wstring ServiceStateText(uint32_t state) {
  const wchar_t* const texts[] = {L"*Stopped", L"StartPend", L"StopPend", L"Running",
                                  L"ContPend", L"PausePend", L"Paused"};
  return state >= 1 && state <= 7 ? texts[state - 1] : L"[unknown]";
}

std::wstring ServiceStartText(uint32_t start_type) {
  const wchar_t* const texts[] = {L"Boot", L"System", L"Auto", L"Manual", L"Disabled"};
  return start_type <= 4 ? texts[start_type] : L"[unknown]";
}

std::wstring ServiceRow(const ServiceEntry& e, const ServiceConfig* c) {
  const std::wstring start = c ? ServiceStartText(c->start_type) : L"[unknown]";
  const std::wstring account = !c ? L"" : c->start_name.empty() ? L"LocalSystem" : c->start_name;
  return FormatText(L"%-42ls  %-18ls  %-9ls  %-8ls  %08x  %-25ls\n", e.display_name.c_str(),
                    e.service_name.c_str(), ServiceStateText(e.current_state).c_str(),
                    start.c_str(), c ? c->service_type : 0u, account.c_str());
}

bool IsDriveShare(const ShareInfo& s) {
  return (s.type & ~kSpecialShare) == 0 && s.name.size() == 2 && s.name[1] == L'$';
}

void DSSState::InitComp(DApp* p) { InitCollector(p, L"DSS State ", 17, {4, 1, 0}, L"\\state"); }

void* DSSState::OpenReport(const std::wstring& file, bool append) {
  void* f = App().Host().OpenTextFile(output_folder_ + L"\\" + file, append);
  if (f == nullptr) GiveUp(file, L"ERROR: Could not open " + file + L" for write operation.");
  return f;
}

void DSSState::Collect() {
  if (App().GetSelection() & 0x100) enabled_ = true;
  if (!enabled_) return;
  Log(L"Executing");
  App().Host().MakeDirectory(output_folder_);
  DriveTools();
  DumpMsdtcKeys();
  DumpFileVersions(App(), GetName(), output_folder_);
  DumpServerConfig();
  DumpNetwork();
  DumpNetstat();
  DumpServices();
  DumpUserGroups();
  DumpRegistryStructure();
  DumpServiceRegistry();
  DumpScsi();
  DumpEnvironment();
  DumpNbtstat();
  DumpWindowsTree();
  DumpVersions();
  CopyEtcFolder();
  DumpInstalledProducts();
  DumpProcesses();
  DumpShareInfo();
  DumpAdapters();
  DumpHotfixes();
  CrashLogs();
}

// The first full-path entry of the path inside the product's bin folder that holds the tool.
std::wstring DSSState::DriveToolPath(const std::wstring& tool) {
  const std::wstring path = App().Host().Getenv(L"path");
  for (size_t start = 0; start <= path.size();) {
    size_t at = path.find(L';', start);
    if (at == std::wstring::npos) at = path.size();
    std::wstring dir = path.substr(start, at - start);
    start = at + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!full_path(dir) || lower(dir).find(L"marovel\\bin") == std::wstring::npos) continue;
    const std::wstring exe = JoinPath(dir, tool + L".exe");
    if (App().Host().FileExists(exe)) return exe;
  }
  return std::wstring();
}

void DSSState::DriveTools() {
  GetcfHost& host = App().Host();
  // Both tools leave their reports in the current folder, whatever it is now.
  const std::wstring here = host.CurrentDirectory();
  Log(L"Dumping VolProbe info");
  if (lower(host.Getenv(L"path")).find(L"marovel\\bin") == std::wstring::npos) {
    Fail(L"Could not find bin directory. Skipping volprobe command.");
  } else {
    uint32_t status = 0;
    host.RunProgramStatus(DriveToolPath(L"volprobe"), {L"-details"}, L"NUL", &status);
    host.CopyOneFile(JoinPath(here, L"driveinfo.txt"), output_folder_ + L"\\volprobe.txt");
    host.RemoveFile(JoinPath(here, L"driveinfo.txt"));
  }
  Log(L"Dumping VMVolProbe info");
  if (lower(host.Getenv(L"path")).find(L"marovel\\bin") == std::wstring::npos) {
    Fail(L"Could not find bin directory. Skipping vmvolprobe command.");
  } else {
    const std::wstring console = JoinPath(here, L"vmvolprobe.txt");
    uint32_t status = 1;
    // A tool that cannot start leaves its empty console output as the report.
    if (host.RunProgramStatus(DriveToolPath(L"vmvolprobe"), {L"-details"}, console, &status) != 0)
      status = 1;
    if (status != 0) {
      host.CopyOneFile(console, output_folder_ + L"\\vmvolprobe.txt");
    } else {
      host.CopyOneFile(JoinPath(here, L"VMDriveInfo.txt"), output_folder_ + L"\\vmvolprobe.txt");
      host.RemoveFile(JoinPath(here, L"VMDriveInfo.txt"));
    }
    host.RemoveFile(console);
  }
}

void DSSState::CrashLogs() {
  GetcfHost& host = App().Host();
  Log(L"Dumping Dr. Watson Log");
  host.CopyOneFile(host.Getenv(L"systemroot") + L"\\drwtsn32.log", output_folder_ + L"\\drwtsn32.log");
  Log(L"Dumping Dr. Watson Log for VZT");
  const std::wstring folder = host.Getenv(L"HXC_HOME") + L"\\log\\drwatsn ";
  uint32_t attributes = 0xFFFFFFFFu;
  host.FileAttributes(folder, &attributes);
  if (attributes != kDirectoryAttribute) {
    Log(FormatText(L"INFORMATION: Could not find Dr. Watson log for VZT at \"%ls\"", folder.c_str()));
    return;
  }
  if (unsigned long err = host.ChangeDirectory(folder); err != 0) {
    Log(FormatText(L"ERROR: %d accessing directory %ls", static_cast<int>(err), folder.c_str()));
    App().SetErrorFlag();
    return;
  }
  // As the copy of "*.*" did: from the folder made current, whose name the system has
  // normalised (the blank at the end of the folder text is not part of it).
  CopyTree(host, host.CurrentDirectory(), output_folder_);
}

void DSSState::DumpMsdtcKeys() {
  GetcfHost& host = App().Host();
  Log(L"Dumping MSDTC Keys");
  void* file = OpenReport(L"MSDTC_regkeys.txt");
  const bool local = host.OsMajorVersion() >= 6;
  Log(local ? L"Windows 2008 platform...Picking .local as well. "
            : L"Not Windows 2008 platform...Ignoring .local. ");
  const std::pair<const wchar_t*, const wchar_t*> sections[] = {
      {L"\n======MSDTC CID keys====== \n", L"CID"},
      {L"\n\n ======MSDTC CID.local keys====== \n", L"CID.local"},
      {L"\n\n ======MSDTC SVCID keys====== \n", L"SVCID"},
      {L"\n\n ======MSDTC SVCID.local keys====== \n", L"SVCID.local"}};
  for (const auto& [heading, key] : sections) {
    if (!local && std::wstring(key).find(L".local") != std::wstring::npos) continue;
    host.WriteText(file, heading);
    DumpRegKey(host, file, nullptr, true, key, 0, false);
  }
  host.CloseTextFile(file);
  Log(L"Dumping MSDTC Keys Completed.");
}

void DSSState::DumpUserGroups() {
  GetcfHost& host = App().Host();
  Log(L"Dumping user groups");
  void* file = OpenReport(L"useracct.txt");
  const std::wstring user = host.Getenv(L"username");
  const std::wstring account = host.Getenv(L"userdomain") + L"\\" + user;
  host.WriteText(file, L"User Acct: " + account + L"\n\n");
  std::vector<std::wstring> groups;
  if (unsigned long err = host.LocalGroups(account, &groups); err != 0) {
    Log(FormatText(L"WARNING: Could not get local user group information. Api "
                   L"'NetUserGetLocalGroups' failed with error: %d.", static_cast<int>(err)));
  }
  host.WriteText(file, L"Local Groups:\n");
  for (const std::wstring& g : groups) host.WriteText(file, L"\t" + g + L"\n");
  std::wstring dc;
  if (host.DomainController(&dc) == 2453) {
    Fail(L"Could not find the domain controller. Skipping global group dump.");
  } else {
    if (unsigned long err = host.GlobalGroups(dc, user, &groups); err != 0) {
      Log(FormatText(L"WARINING: Could not get global user group information. Api "
                     L"'NetUserGetGroups' failed with error: %d.", static_cast<int>(err)));
    }
    host.WriteText(file, L"\nGlobal Groups:\n");
    for (const std::wstring& g : groups) host.WriteText(file, L"\t" + g + L"\n");
  }
  host.WriteText(file, L"\nPrivileges:\n");
  std::vector<Privilege> privileges;
  int stage = 0;
  if (unsigned long err = host.TokenPrivileges(&privileges, &stage); err != 0) {
    const wchar_t* what = stage == 1   ? L"%d opening process token"
                          : stage == 2 ? L"%d getting process token size information"
                                       : L"%d getting process token information";
    Fail(FormatText(what, static_cast<int>(err)));
  }
  for (const Privilege& p : privileges) {
    if (p.error != 0) {
      App().GetLogFile().Write(FormatText(L"ERROR: %d looking up privileges", static_cast<int>(p.error)),
                               p.name, true);
      App().SetErrorFlag();
      continue;
    }
    host.WriteText(file, L"\t" + p.display_name + L"\n");
  }
  host.CloseTextFile(file);
}

void DSSState::DumpServices() {
  Log(L"Dumping services configuration");
  void* file = OpenReport(L"services.txt");
  DumpServiceTable(file, 0x0B);
  DumpServiceTable(file, 0x30);
  App().Host().CloseTextFile(file);
}

void DSSState::DumpServiceTable(void* file, uint32_t type) {
  GetcfHost& host = App().Host();
  bool opened = false;
  std::vector<ServiceEntry> services;
  const unsigned long err = host.EnumServices(type, &opened, &services);
  if (!opened) {
    Log(L"Couldn't open SCManager");
    App().SetErrorFlag();
    return;
  }
  host.WriteText(file, std::wstring(type == 0x0B ? L"Driver Services\n\n" : L"Win32 Services\n\n") +
                           L"Display Name                                Service Name        Status     "
                           L"Startup   Flags     Start Name               \n"
                           L"------------------------------------------  ------------------  ---------  "
                           L"--------  --------  -------------------------\n");
  if (err != 0 || services.empty()) {
    Fail(L"Failed service dump.");
  } else {
    for (const ServiceEntry& e : services) {
      ServiceConfig config;
      int stage = 0;
      const unsigned long got = host.QueryService(e.service_name, &config, &stage);
      if (got != 0 && stage == 1) {
        Fail(FormatText(L"%d opening service %ls\n", static_cast<int>(got), e.service_name.c_str()));
      } else if (got != 0 && stage == 2) {
        Fail(L"Could not allocate memory for service query.");
      } else if (got != 0) {
        App().GetLogFile().Write(FormatText(L"ERROR: %d querying service %ls\n", static_cast<int>(got),
                                            e.service_name.c_str()),
                                 L"", true);
        App().SetErrorFlag();
      }
      host.WriteText(file, ServiceRow(e, got == 0 ? &config : nullptr));
    }
  }
  host.WriteText(file, L"\n");
}

void DSSState::DumpRegistryStructure() {
  GetcfHost& host = App().Host();
  Log(L"Dumping TALIVEN registry information");
  void* file = OpenReport(L"registry.txt");
  host.WriteText(file, L"\nTALIVEN Registry Structure\n");
  DumpRegKey(host, file, nullptr, false, L"SOFTWARE\\TALIVEN\\QLNStzq", 0, false);
  host.CloseTextFile(file);
}

void DSSState::DumpServiceRegistry() {
  GetcfHost& host = App().Host();
  Log(L"Dumping TZQ services related registry");
  void* file = OpenReport(L"serviceregs.txt");
  host.WriteText(file, L"\nTZQ Registry \n");
  DumpRegKey(host, file, nullptr, false, L"SOFTWARE\\TALIVEN\\QLNStzq", 0, false);
  host.WriteText(file, L"\nTZQ Registry \n");
  host.CloseTextFile(file);
}

void DSSState::DumpScsi() {
  GetcfHost& host = App().Host();
  Log(L"Dumping SCSI information");
  void* file = host.OpenTextFile(output_folder_ + L"\\scsi.txt", false);
  if (file == nullptr) {
    // This report's lines carry the collector's name.
    App().PrintString(7, std::wstring(L"scsi.txt"));
    Log(L"ERROR: Could not open scsi.txt for write operation.");
    Log(L"Aborting.");
    App().SetErrorFlag();
    App().Exit();
  }
  host.WriteText(file, L"\nTALIVEN Registry Structure\n");
  DumpRegKey(host, file, nullptr, false, L"Hardware\\DeviceMap\\SCSI", 0, false);
  host.CloseTextFile(file);
}

void DSSState::DumpHotfixes() {
  GetcfHost& host = App().Host();
  Log(L"Dumping Hotfixes information on the node");
  void* file = OpenReport(L"KWD_KWDHA_Hotfixes.txt");
  host.WriteText(file, L"\nHF Installer Registry \n");
  DumpRegKey(host, file, nullptr, false,
             L"SOFTWARE\\Taliven\\YRF\\{3C9A71D2-5B08-4e6f-A2D4-97B0C1E85F36}\\WxRTPrivates", 0, true);
  host.CloseTextFile(file);
  Log(L"Dumping Hotfixes information on the node completed.");
}

void DSSState::DumpServerConfig() {
  Log(L"Dumping server configuration");
  void* file = OpenReport(L"server.txt");
  DumpServerInfo(file);
  DumpFileSystems(file);
  DumpShares(file);
  DumpMemory(file);
  App().Host().CloseTextFile(file);
}

bool DSSState::ReadVersionValue(const std::wstring& name, std::wstring* out) {
  GetcfHost& host = App().Host();
  void* key = nullptr;
  if (host.OpenKey(L"Software\\Microsoft\\Windows NT\\CurrentVersion", &key) != 0) return false;
  unsigned long type = 0;
  std::vector<uint8_t> data;
  const unsigned long err = host.QueryValue(key, name, &type, &data);
  host.CloseKey(key);
  if (err != 0 || data.size() > 50) return false;
  *out = value_text(data);
  return true;
}

std::wstring DSSState::ReadBuildNumber() {
  std::wstring text;
  if (ReadVersionValue(L"CurrentBuildNumber", &text)) return text;
  Fail(L"Failed to obtain build information");
  return L"Unknown";
}

std::wstring DSSState::ReadServicePack() {
  std::wstring text;
  if (ReadVersionValue(L"CSDVersion", &text)) return text;
  Log(L"WARNING: Failed to obtain Service Pack information. SP may not be installed.");
  return L"Not installed";
}

void DSSState::DumpServerInfo(void* file) {
  const std::wstring build = ReadBuildNumber();
  const std::wstring service_pack = ReadServicePack();
  ServerInfo info;
  if (App().Host().GetServerInfo(&info) != 0) {
    Fail(L"Could not dump server information. Skipping server information.");
    return;
  }
  App().Host().WriteText(file, ServerInfoText(info, build, service_pack));
  DumpCpuInfo(file);
}

void DSSState::DumpCpuInfo(void* file) {
  GetcfHost& host = App().Host();
  host.WriteText(file, L"\nCPU Information\n");
  const std::wstring processors = L"Hardware\\Description\\System\\CentralProcessor";
  void* key = nullptr;
  unsigned long err = host.OpenKey(processors, &key);
  if (err == 0) {
    std::wstring name;
    for (uint32_t i = 0; (err = host.EnumSubkey(key, i, &name)) == 0 || err == kErrorMoreData; ++i) {
      void* cpu = nullptr;
      if (host.OpenKey(processors + L"\\" + name, &cpu) != 0) break;
      unsigned long type = 0;
      std::vector<uint8_t> data;
      const unsigned long got = host.QueryValue(cpu, L"Identifier", &type, &data);
      host.CloseKey(cpu);
      if (got != 0 || data.size() > 1024) break;
      host.WriteText(file, FormatText(L"CPU Type:         \t%ls\n", value_text(data).c_str()));
    }
    host.CloseKey(key);
  }
  if (err != kErrorNoMoreItems) Fail(L"Failed to obtain CPU information.");
}

unsigned long DSSState::EnumAllShares(std::vector<ShareInfo>* shares) {
  shares->clear();
  uint32_t resume = 0, total = 0;
  for (;;) {
    std::vector<ShareInfo> page;
    const unsigned long err = App().Host().EnumShares(&resume, &page, &total);
    if (err != 0) return err;
    shares->insert(shares->end(), page.begin(), page.end());
    // A page without entries cannot bring the count nearer the total.
    if (page.empty() || shares->size() >= total) return 0;
  }
}

void DSSState::DumpFileSystems(void* file) {
  GetcfHost& host = App().Host();
  host.WriteText(file,
                 L"\nFile System Information\n"
                 L"Dev  Filesys  FS flags  Len  Cluster  Total clus  Free clus  Total MB  Free MB\n"
                 L"---  -------  --------  ---  -------  ----------  ---------  --------  -------\n");
  std::vector<ShareInfo> shares;
  const unsigned long err = EnumAllShares(&shares);
  for (const ShareInfo& s : shares) {
    if (IsDriveShare(s)) DumpVolume(file, s.name);
  }
  if (err != 0) Fail(FormatText(L"%d calling NetShareEnum", static_cast<int>(err)));
}

void DSSState::DumpVolume(void* file, const std::wstring& share) {
  GetcfHost& host = App().Host();
  const std::wstring root = L"\\\\" + App().GetComputerName() + L"\\" + share + L"\\";
  VolumeInfo volume;
  DiskFreeSpace space;
  unsigned long err = host.GetVolume(root, &volume);
  if (err == 0) err = host.GetDiskFree(root, &space);
  if (err != 0) {
    Fail(FormatText(L"%d calling NetShareEnum for %ls", static_cast<int>(err), root.c_str()));
    return;
  }
  host.WriteText(file, VolumeRow(share, volume, space));
}

void DSSState::DumpShares(void* file) {
  GetcfHost& host = App().Host();
  host.WriteText(file,
                 L"\nShares directories\n"
                 L"Share name    Sh flags  Local Path\n"
                 L"------------  --------  ----------------------------------\n");
  std::vector<ShareInfo> shares;
  const unsigned long err = EnumAllShares(&shares);
  for (const ShareInfo& s : shares) {
    if ((s.type & ~kSpecialShare) == 0) host.WriteText(file, ShareRow(s));
  }
  if (err != 0) Fail(FormatText(L"%u calling NetShareEnum", static_cast<unsigned>(err)));
}

void DSSState::DumpMemory(void* file) {
  App().Host().WriteText(file, MemoryText(App().Host().GetMemory()));
}

}  // namespace tzqgetcf
