// The system-state collector of tzqgetcf: the cluster product's drive tools, then its report
// steps in their fixed order into "state" below the work folder, then the crash-log copies.
// The drive tools run by full path from the product's bin folder on the path, with the
// report as standard output; every copy and delete is done in process.
#pragma once

#include <string>

#include "tools/tzqgetcf/DSS.h"
#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

// The names of the server-type bits set in `type`, in table order.
std::wstring ServerTypeLines(uint32_t type);
// The server lines of "server.txt" for `info` with the build and service-pack texts.
std::wstring ServerInfoText(const ServerInfo& info, const std::wstring& build,
                            const std::wstring& service_pack);
// One row of the file-system table.
std::wstring VolumeRow(const std::wstring& share, const VolumeInfo& volume,
                       const DiskFreeSpace& space);
// One row of the share table.
std::wstring ShareRow(const ShareInfo& share);
// The memory section, its empty line and heading included.
std::wstring MemoryText(const MemoryFigures& m);
// The state and start texts of the service table.
std::wstring ServiceStateText(uint32_t state);
std::wstring ServiceStartText(uint32_t start_type);
// One row of a service table; `config` nullptr when the configuration was not read.
std::wstring ServiceRow(const ServiceEntry& entry, const ServiceConfig* config);
// Whether a share is a disk share whose name is one character and "$".
bool IsDriveShare(const ShareInfo& share);

// An environment string as "environment.txt" writes it: empty for the hidden entries that
// begin with "=", "<name>=********" for a name holding PASS, SECRET, TOKEN or KEY (case
// ignored), else the string unchanged.
std::wstring EnvironmentLine(const std::wstring& entry);
// The type text of a share by its whole type value.
std::wstring ShareTypeText(uint32_t type);
// The record of share `number` in "shareinformation.txt"; the share's texts as they stand.
std::wstring ShareRecord(int number, const ShareInfo& share);
// The lines of one process in "processes.txt" up to its thread table heading, one thread row,
// one module row (the base address as the pointer form of the system's formatter).
std::wstring ProcessHead(const ProcessEntry& p);
std::wstring ThreadRow(const ThreadEntry& t);
std::wstring ModuleRow(const ModuleEntry& m);
// The texts of an adapter record: the hardware address, the type, the interface statistics,
// and the whole record of adapter `number` with `statistics` at its end.
std::wstring AdapterAddressText(const AdapterEntry& a);
std::wstring AdapterTypeText(uint32_t type);
std::wstring OperStatusText(uint32_t status);
std::wstring InterfaceText(const InterfaceRow& row);
std::wstring AdapterRecord(int number, const AdapterEntry& a, const std::wstring& statistics);
// The product records of "productsinsalled.txt" ("%d) " and one line per property read) from
// one enumeration; `failed` tells whether a property could not be read.
extern const wchar_t* const kProductProperties[6];
std::vector<std::wstring> ProductRecords(const std::vector<ProductRecord>& products,
                                         bool* failed);

// The connection of the installed-products step to the management service of the local host,
// released when it goes out of use, also when the step is left early.
class WmiConnection {
 public:
  explicit WmiConnection(GetcfHost& host) : host_(host) {}
  ~WmiConnection() { Release(); }
  WmiConnection(const WmiConnection&) = delete;
  WmiConnection& operator=(const WmiConnection&) = delete;
  // 0 or the failure status; a previous connection is released first.
  unsigned long Connect();
  void Release();
  bool IsConnected() const { return connected_; }
  // The products of one enumeration; 17001 when not connected.
  unsigned long GetProducts(std::vector<ProductRecord>* out);

 private:
  GetcfHost& host_;
  bool connected_ = false;
};

class DSSState : public DSS {
 public:
  void InitComp(DApp* parent) override;
  void Collect() override;
  void Finish() override { WriteCompleted(); }

 private:
  // The report `file` in the output folder, created (or the run ends, as for every report).
  void* OpenReport(const std::wstring& file, bool append = false);
  void DriveTools();
  std::wstring DriveToolPath(const std::wstring& tool);
  void CrashLogs();
  void DumpMsdtcKeys();
  void DumpServerConfig();
  void DumpUserGroups();
  void DumpServices();
  void DumpServiceTable(void* file, uint32_t type);
  void DumpRegistryStructure();
  void DumpServiceRegistry();
  void DumpScsi();
  void DumpHotfixes();
  void DumpNetwork();
  void DumpNetstat();
  void DumpNbtstat();
  // The five headings and outputs of `tool` (a system program) into `file`.
  void DumpCommandOutputs(const wchar_t* file, const wchar_t* tool, const wchar_t* const options[5]);
  void DumpEnvironment();
  void DumpWindowsTree();
  void DumpVersions();
  void CopyEtcFolder();
  void DumpInstalledProducts();
  int DumpProcesses();
  void ListProcessThreads(uint32_t pid, void* file);
  void ListProcessModules(uint32_t pid, void* file);
  void DumpShareInfo();
  void DumpAdapters();
  void DumpServerInfo(void* file);
  void DumpCpuInfo(void* file);
  // Every share page by page; the last status.
  unsigned long EnumAllShares(std::vector<ShareInfo>* shares);
  void DumpFileSystems(void* file);
  void DumpVolume(void* file, const std::wstring& share);
  void DumpShares(void* file);
  void DumpMemory(void* file);
  // The value of "Software\Microsoft\Windows NT\CurrentVersion" of at most 50 bytes.
  bool ReadVersionValue(const std::wstring& name, std::wstring* out);
  std::wstring ReadBuildNumber();
  std::wstring ReadServicePack();
};

}  // namespace tzqgetcf
