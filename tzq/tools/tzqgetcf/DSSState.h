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

class DSSState : public DSS {
 public:
  void InitComp(DApp* parent) override;
  void Collect() override;
  void Finish() override { WriteCompleted(); }

 private:
  // The report `file` in the output folder, created (or the run ends, as for every report).
  void* OpenReport(const std::wstring& file);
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
