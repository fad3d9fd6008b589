// tzqgetcf's host on Windows: the real environment, clock, user language, registry and files,
// the console and log through the C runtime's wide output, strings from the resource module.
#pragma once

#include <cstdio>

#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

class Win32GetcfHost : public GetcfHost {
 public:
  ~Win32GetcfHost() override {
    WmiRelease();
    CloseLog();
  }

  std::wstring Getenv(const std::wstring& name) override;
  LocalTime Now() override;
  unsigned UserLanguage() override;
  unsigned long LoadResourceLibrary(const std::wstring& name) override;
  std::wstring LoadText(unsigned id) override;
  void Print(const std::wstring& text) override;
  bool OpenLog(const std::wstring& path, bool overwrite) override;
  void WriteLog(const std::wstring& line) override;
  void CloseLog() override;
  unsigned long OpenKey(const std::wstring& subkey, void** key) override;
  unsigned long QueryValue(void* key, const std::wstring& name, unsigned long* type,
                           std::vector<uint8_t>* data) override;
  void CloseKey(void* key) override;
  unsigned long ChangeDirectory(const std::wstring& path) override;
  std::wstring CurrentDirectory() override;
  unsigned long MakeDirectory(const std::wstring& path) override;
  unsigned long MakeDirectoryTree(const std::wstring& path) override;
  unsigned long ListDirectory(const std::wstring& path, std::vector<DirEntry>* out) override;
  unsigned long RemoveFile(const std::wstring& path) override;
  bool IsReparsePoint(const std::wstring& path) override;
  unsigned long RemoveFolder(const std::wstring& path) override;
  unsigned long CopyOneFile(const std::wstring& from, const std::wstring& to) override;
  unsigned long FindFiles(const std::wstring& search, std::vector<FoundFile>* out) override;
  unsigned long LastWriteTime(const std::wstring& path, uint64_t* filetime) override;
  bool ToLocalTime(uint64_t filetime, LocalTime* out) override;
  unsigned long ReadVersionResource(const std::wstring& path, size_t size_limit,
                                    std::vector<uint8_t>* block) override;
  void* OpenTextFile(const std::wstring& path, bool append) override;
  void WriteText(void* file, const std::wstring& text) override;
  void CloseTextFile(void* file) override;
  unsigned long ReadTextFile(const std::wstring& path, std::wstring* out) override;
  unsigned long ReadFileBytes(const std::wstring& path, std::string* out) override;
  bool FileExists(const std::wstring& path) override;
  std::wstring SystemFolder() override;
  unsigned long RunProgram(const std::wstring& program, const std::vector<std::wstring>& args,
                           const std::wstring& out_path, bool append) override;
  unsigned OsMajorVersion() override;
  unsigned long EnumSubkey(void* key, uint32_t index, std::wstring* name) override;
  unsigned long OpenRegKey(void* parent, bool classes, const std::wstring& subkey, bool view64,
                           void** key) override;
  unsigned long EnumValue(void* key, uint32_t index, std::wstring* name, unsigned long* type,
                          std::vector<uint8_t>* data) override;
  unsigned long FileAttributes(const std::wstring& path, uint32_t* attributes) override;
  unsigned long RunProgramStatus(const std::wstring& program, const std::vector<std::wstring>& args,
                                 const std::wstring& out_path, uint32_t* exit_code) override;
  unsigned long GetServerInfo(ServerInfo* out) override;
  unsigned long LocalGroups(const std::wstring& account, std::vector<std::wstring>* out) override;
  unsigned long DomainController(std::wstring* dc) override;
  unsigned long GlobalGroups(const std::wstring& dc, const std::wstring& user,
                             std::vector<std::wstring>* out) override;
  unsigned long TokenPrivileges(std::vector<Privilege>* out, int* stage) override;
  unsigned long EnumServices(uint32_t type, bool* opened, std::vector<ServiceEntry>* out) override;
  unsigned long QueryService(const std::wstring& name, ServiceConfig* out, int* stage) override;
  unsigned long EnumShares(uint32_t* resume, std::vector<ShareInfo>* page,
                           uint32_t* total) override;
  unsigned long GetVolume(const std::wstring& root, VolumeInfo* out) override;
  unsigned long GetDiskFree(const std::wstring& root, DiskFreeSpace* out) override;
  MemoryFigures GetMemory() override;
  bool EnvironmentStrings(std::vector<std::wstring>* out) override;
  unsigned long WmiConnect() override;
  void WmiProducts(std::vector<ProductRecord>* out) override;
  void WmiRelease() override;
  uint32_t CurrentProcessId() override;
  unsigned long Processes(std::vector<ProcessEntry>* out) override;
  unsigned long Threads(std::vector<ThreadEntry>* out) override;
  unsigned long Modules(uint32_t pid, std::vector<ModuleEntry>* out) override;
  unsigned long Adapters(std::vector<AdapterEntry>* out, unsigned long* listed) override;
  unsigned long InterfaceEntry(uint32_t index, InterfaceRow* out) override;
  unsigned long ExpandEnvironment(const std::wstring& text, size_t max_chars,
                                  std::wstring* out) override;
  // The event log is the system's, or with QLNS_TEST_EVENT_LOGS naming a folder, scripted:
  // "<folder>\<log>.records" holds the log's records newest first as the system lays them out
  // (a missing file is a log that does not open), and the backup is a copy of it.
  unsigned long EventLogOpen(const std::wstring& computer, const std::wstring& log,
                             void** handle) override;
  unsigned long EventLogRead(void* handle, size_t buffer_size, std::vector<uint8_t>* out,
                             size_t* needed) override;
  unsigned long EventLogBackup(void* handle, const std::wstring& path) override;
  void EventLogClose(void* handle) override;
  bool FormatEventMessage(const std::wstring& path, uint32_t id,
                          const std::vector<std::wstring>& inserts, std::wstring* out) override;

 private:
  // `program` by full path with its arguments, its standard output into `out_path`.
  unsigned long Start(const std::wstring& program, const std::vector<std::wstring>& args,
                      const std::wstring& out_path, bool append, uint32_t* exit_code);

  FILE* log_ = nullptr;
  // The management service's locator and services interfaces while connected.
  void* wmi_locator_ = nullptr;
  void* wmi_services_ = nullptr;
};

}  // namespace tzqgetcf
