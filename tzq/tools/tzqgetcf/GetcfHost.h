// What tzqgetcf takes from the machine, behind one interface: environment, clock, user
// language, resource strings, console, the log stream, registry and files. The Win32 shell
// implements it with the real calls; the tests give a fake, so that the whole collector runs
// on any platform. All texts are wide; error codes are the system's (0 for success).
//
// One thread; the host is owned by the caller of `TzqgetcfMain` and outlives the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tzqgetcf {

// System error codes the portable code reports or produces itself.
constexpr unsigned long kErrorFileNotFound = 2;
constexpr unsigned long kErrorInvalidData = 13;
constexpr unsigned long kErrorMoreData = 234;

// Registry value types the configuration reads accept.
constexpr unsigned long kRegSz = 1;
constexpr unsigned long kRegExpandSz = 2;
constexpr unsigned long kRegDword = 4;

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// What the server information call gives at level 102.
struct ServerInfo {
  uint32_t platform_id = 500;
  std::wstring name;
  uint32_t version_major = 0, version_minor = 0;
  uint32_t type = 0;
  uint32_t users = 0;
  int32_t disc = 0;  // auto-disconnect minutes, shown unsigned
  std::wstring user_path;
};

// One share as the share enumeration gives it at level 2.
struct ShareInfo {
  std::wstring name;
  uint32_t type = 0;  // 0x80000000 marks the special (administrative) shares
  std::wstring path;
  // What level 502 gives besides.
  std::wstring remark;
  uint32_t max_uses = 0, current_uses = 0;
  bool valid_security_descriptor = false;
};

// One process, one thread and one module of the system's snapshots.
struct ProcessEntry {
  uint32_t pid = 0, parent_pid = 0, threads = 0;
  int32_t base_priority = 0;
  std::wstring exe;
};
struct ThreadEntry {
  uint32_t tid = 0, owner_pid = 0, usage = 0;
  int32_t base_priority = 0, delta_priority = 0;
};
struct ModuleEntry {
  uint64_t base = 0;
  std::wstring path;
};

// One adapter of the adapter list, its texts as the system gives them (ANSI, widened).
struct AdapterEntry {
  std::wstring name, description;
  uint32_t address_length = 0;
  uint8_t address[8] = {};
  uint32_t index = 0, type = 0;
  bool dhcp_enabled = false, have_wins = false, has_current = false;
  std::vector<std::wstring> addresses, dhcp_servers, gateways, primary_wins, secondary_wins;
  std::wstring current;
};

// The interface statistics of one interface.
struct InterfaceRow {
  uint32_t speed = 0, mtu = 0, admin_status = 0, oper_status = 0, last_change = 0;
  uint32_t in_octets = 0, in_unicast = 0, in_non_unicast = 0, in_discards = 0, in_errors = 0,
           in_unknown_protos = 0;
  uint32_t out_octets = 0, out_unicast = 0, out_non_unicast = 0, out_discards = 0, out_errors = 0,
           out_queue_length = 0;
};

// The six properties of one installed product in their order ("Caption", "Description",
// "Version", "InstallDate", "Vendor", "IdentifyingNumber"): the text (empty for a property
// without a value, "Error" for one that cannot be made text), or `read` false when the query
// of that property failed.
struct ProductRecord {
  std::wstring values[6];
  bool read[6] = {true, true, true, true, true, true};
};

struct VolumeInfo {
  std::wstring file_system;
  uint32_t flags = 0;
  uint32_t max_component = 0;
};

struct DiskFreeSpace {
  uint32_t sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, total_clusters = 0;
};

struct MemoryFigures {
  uint64_t total_phys = 0, avail_phys = 0, total_page = 0, avail_page = 0, total_virtual = 0,
           avail_virtual = 0;
};

// One service as the service enumeration gives it, and its configuration.
struct ServiceEntry {
  std::wstring service_name, display_name;
  uint32_t current_state = 0;
};
struct ServiceConfig {
  uint32_t service_type = 0, start_type = 0;
  std::wstring start_name;
};

// A privilege of the process token: its programmatic and display names, or the error of
// their lookup.
struct Privilege {
  std::wstring name, display_name;
  unsigned long error = 0;
};

// One entry of a wildcard search as the system enumerates it.
struct FoundFile {
  std::wstring name;
  uint32_t attributes = 0;   // FILE_ATTRIBUTE_* bits; 16 is the directory bit
  uint64_t write_time = 0;   // last write, 100 ns units since 1601 (UTC)
  uint64_t size = 0;
};

struct DirEntry {
  std::wstring name;
  bool directory = false;
  bool reparse_point = false;  // a junction or link: never followed
};

class GetcfHost {
 public:
  virtual ~GetcfHost() = default;

  // The variable's value; empty when unset.
  virtual std::wstring Getenv(const std::wstring& name) = 0;
  virtual LocalTime Now() = 0;
  // The language identifier of the user's default locale (low 16 bits of the LCID).
  virtual unsigned UserLanguage() = 0;

  // Loads the resource library `name` from the program's own folder; 0 or the error code.
  virtual unsigned long LoadResourceLibrary(const std::wstring& name) = 0;
  // String `id` of the loaded library; empty when it has none.
  virtual std::wstring LoadText(unsigned id) = 0;

  // Console output, printed as plain text.
  virtual void Print(const std::wstring& text) = 0;

  // The log stream: open (create or truncate, else append), one finished line each, close.
  virtual bool OpenLog(const std::wstring& path, bool overwrite) = 0;
  virtual void WriteLog(const std::wstring& line) = 0;
  virtual void CloseLog() = 0;

  // Registry below HKEY_LOCAL_MACHINE, read access. `key` is the host's handle.
  virtual unsigned long OpenKey(const std::wstring& subkey, void** key) = 0;
  // Type and raw bytes of value `name` (any size); 0 or the error code.
  virtual unsigned long QueryValue(void* key, const std::wstring& name, unsigned long* type,
                                   std::vector<uint8_t>* data) = 0;
  virtual void CloseKey(void* key) = 0;

  // Files. Paths are full paths with backslashes.
  virtual unsigned long ChangeDirectory(const std::wstring& path) = 0;
  virtual std::wstring CurrentDirectory() = 0;
  // One directory; an existing one is not an error the callers look at.
  virtual unsigned long MakeDirectory(const std::wstring& path) = 0;
  // The directory with every missing parent.
  virtual unsigned long MakeDirectoryTree(const std::wstring& path) = 0;
  // The entries of a directory other than "." and ".."; 0 or the error code.
  virtual unsigned long ListDirectory(const std::wstring& path, std::vector<DirEntry>* out) = 0;
  virtual unsigned long RemoveFile(const std::wstring& path) = 0;
  // Whether `path` is a junction or link (a missing path is not).
  virtual bool IsReparsePoint(const std::wstring& path) = 0;
  // Removes an empty directory, or a junction or directory link itself.
  virtual unsigned long RemoveFolder(const std::wstring& path) = 0;
  // Copies one file, replacing the target; a read-only target is made writable first.
  virtual unsigned long CopyOneFile(const std::wstring& from, const std::wstring& to) = 0;

  // What the collectors of logs, commands and versions take besides. A host that lacks a
  // call answers error 50 (not supported), so a collector run on it reports the failure.
  //
  // The entries that the search path (folder, separator and wildcard pattern) yields, in
  // enumeration order, "." and ".." included as the system gives them; the code that ended the
  // enumeration (18 when it ran out, else the failure; out holds what came before it).
  virtual unsigned long FindFiles(const std::wstring& search, std::vector<FoundFile>* out);
  // Last-write time of a file opened for reading (a folder cannot be opened as one).
  virtual unsigned long LastWriteTime(const std::wstring& path, uint64_t* filetime);
  // A UTC file time in local time under the current time-zone rules.
  virtual bool ToLocalTime(uint64_t filetime, LocalTime* out);
  // The file's version resource as the system reads it; `size_limit` (0: none) refuses a
  // larger one with 111.
  virtual unsigned long ReadVersionResource(const std::wstring& path, size_t size_limit,
                                            std::vector<uint8_t>* block);
  // A text report: created ("wt") or appended to, wide text in the locale's encoding with
  // CR LF line ends; nullptr when it cannot be opened.
  virtual void* OpenTextFile(const std::wstring& path, bool append);
  virtual void WriteText(void* file, const std::wstring& text);
  virtual void CloseTextFile(void* file);
  // A whole text file read in text mode; a file's raw bytes.
  virtual unsigned long ReadTextFile(const std::wstring& path, std::wstring* out);
  virtual unsigned long ReadFileBytes(const std::wstring& path, std::string* out);
  virtual bool FileExists(const std::wstring& path);
  // The system folder (system32).
  virtual std::wstring SystemFolder();
  // Runs `program` (a full path) with `args` as its arguments after the program, its standard
  // output into `out_path` (created, or appended to), and waits for it; 0 or the error code of
  // the start. The report file is made even when the program cannot start.
  virtual unsigned long RunProgram(const std::wstring& program,
                                   const std::vector<std::wstring>& args,
                                   const std::wstring& out_path, bool append);
  // The system's major version.
  virtual unsigned OsMajorVersion();
  virtual unsigned long ExpandEnvironment(const std::wstring& text, size_t max_chars,
                                          std::wstring* out);

  // What the system-state collector takes besides.
  //
  // The name of subkey `index` of an open key; 259 past the last one.
  virtual unsigned long EnumSubkey(void* key, uint32_t index, std::wstring* name);
  // Opens `subkey` below the open key `parent`, or below the root when `parent` is nullptr
  // (HKEY_CLASSES_ROOT when `classes`, else HKEY_LOCAL_MACHINE), for reading, in the 64-bit
  // view when `view64`.
  virtual unsigned long OpenRegKey(void* parent, bool classes, const std::wstring& subkey,
                                   bool view64, void** key);
  // Value `index` of an open key: name of at most 259 characters and data of at most 4096
  // bytes, else 234; 259 past the last one.
  virtual unsigned long EnumValue(void* key, uint32_t index, std::wstring* name,
                                  unsigned long* type, std::vector<uint8_t>* data);
  // The services of `type` (0x0B drivers, 0x30 Win32) in every state. `opened` tells whether
  // the service manager opened; then 0 or the error of the enumeration.
  virtual unsigned long EnumServices(uint32_t type, bool* opened, std::vector<ServiceEntry>* out);
  // A service's configuration: 0, else the error with `stage` 1 (not opened), 2 (no size or
  // no memory) or 3 (not read).
  virtual unsigned long QueryService(const std::wstring& name, ServiceConfig* out, int* stage);
  // The local groups of `account` (indirect ones included), the domain controller of the
  // primary domain (2453 when there is none), the global groups of `user` on `dc` (the local
  // computer when empty): 0 or the error; the lists hold what was delivered.
  virtual unsigned long LocalGroups(const std::wstring& account, std::vector<std::wstring>* out);
  virtual unsigned long DomainController(std::wstring* dc);
  virtual unsigned long GlobalGroups(const std::wstring& dc, const std::wstring& user,
                                     std::vector<std::wstring>* out);
  // The privileges of the process token: 0, else the error with `stage` 1 (token not opened),
  // 2 (size not learnt) or 3 (list not read).
  virtual unsigned long TokenPrivileges(std::vector<Privilege>* out, int* stage);
  // The attributes of a path (0xFFFFFFFF and the error code when it has none).
  virtual unsigned long FileAttributes(const std::wstring& path, uint32_t* attributes);
  // Runs `program` as `RunProgram` does and gives its exit code.
  virtual unsigned long RunProgramStatus(const std::wstring& program,
                                         const std::vector<std::wstring>& args,
                                         const std::wstring& out_path, uint32_t* exit_code);
  // The local server's information (level 102); 0 or the status of the call.
  virtual unsigned long GetServerInfo(ServerInfo* out);
  // One page of the local shares (level 2, preferred maximum 65,536 bytes) from `*resume`,
  // which the call moves on; `total` the number of entries there are.
  virtual unsigned long EnumShares(uint32_t* resume, std::vector<ShareInfo>* page,
                                   uint32_t* total);
  virtual unsigned long GetVolume(const std::wstring& root, VolumeInfo* out);
  virtual unsigned long GetDiskFree(const std::wstring& root, DiskFreeSpace* out);
  virtual MemoryFigures GetMemory();

  // The process's environment block as its strings, in order; false when there is none.
  virtual bool EnvironmentStrings(std::vector<std::wstring>* out);
  // The management service of the local host: connect (0 or the failure status), the
  // installed products of one enumeration of the product class (each object read for all six
  // properties, so a record never mixes products; a failed enumeration gives what came before
  // it), release.
  virtual unsigned long WmiConnect();
  virtual void WmiProducts(std::vector<ProductRecord>* out);
  virtual void WmiRelease();
  // The system's snapshots: every process, every thread, the modules of one process (0 or the
  // error code of the snapshot).
  virtual uint32_t CurrentProcessId();
  virtual unsigned long Processes(std::vector<ProcessEntry>* out);
  virtual unsigned long Threads(std::vector<ThreadEntry>* out);
  virtual unsigned long Modules(uint32_t pid, std::vector<ModuleEntry>* out);
  // The adapter list: the answer of the length query (111 when there are adapters), then of
  // the list itself in `*listed` (not set when the first answer is not 111).
  virtual unsigned long Adapters(std::vector<AdapterEntry>* out, unsigned long* listed);
  virtual unsigned long InterfaceEntry(uint32_t index, InterfaceRow* out);

  // The event log: open by computer and log name, read backwards in sequence (whole records
  // into a buffer of `buffer_size` bytes; 122 with `needed` when the next record is larger),
  // back up into a file, close.
  virtual unsigned long EventLogOpen(const std::wstring& computer, const std::wstring& log,
                                     void** handle);
  virtual unsigned long EventLogRead(void* handle, size_t buffer_size, std::vector<uint8_t>* out,
                                     size_t* needed);
  virtual unsigned long EventLogBackup(void* handle, const std::wstring& path);
  virtual void EventLogClose(void* handle);
  // Message `id` of the message file `path`, loaded as a data file (no code of it runs), with
  // `inserts` as its argument array; false when it does not load or has no such message.
  virtual bool FormatEventMessage(const std::wstring& path, uint32_t id,
                                  const std::vector<std::wstring>& inserts, std::wstring* out);
};

constexpr unsigned long kErrorNotSupported = 50;
constexpr unsigned long kErrorNoMoreFiles = 18;
constexpr unsigned long kErrorInsufficientBuffer = 122;
constexpr unsigned long kErrorBadLength = 111;

inline unsigned long GetcfHost::FindFiles(const std::wstring&, std::vector<FoundFile>* out) {
  out->clear();
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::LastWriteTime(const std::wstring&, uint64_t*) {
  return kErrorNotSupported;
}
inline bool GetcfHost::ToLocalTime(uint64_t, LocalTime*) { return false; }
inline unsigned long GetcfHost::ReadVersionResource(const std::wstring&, size_t,
                                                    std::vector<uint8_t>*) {
  return kErrorNotSupported;
}
inline void* GetcfHost::OpenTextFile(const std::wstring&, bool) { return nullptr; }
inline void GetcfHost::WriteText(void*, const std::wstring&) {}
inline void GetcfHost::CloseTextFile(void*) {}
inline unsigned long GetcfHost::ReadTextFile(const std::wstring&, std::wstring*) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::ReadFileBytes(const std::wstring&, std::string*) {
  return kErrorNotSupported;
}
inline bool GetcfHost::FileExists(const std::wstring&) { return false; }
inline std::wstring GetcfHost::SystemFolder() { return std::wstring(); }
inline unsigned long GetcfHost::RunProgram(const std::wstring&, const std::vector<std::wstring>&,
                                           const std::wstring&, bool) {
  return kErrorNotSupported;
}
inline unsigned GetcfHost::OsMajorVersion() { return 6; }
inline unsigned long GetcfHost::ExpandEnvironment(const std::wstring&, size_t, std::wstring*) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::EnumSubkey(void*, uint32_t, std::wstring*) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::OpenRegKey(void*, bool, const std::wstring&, bool, void**) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::EnumValue(void*, uint32_t, std::wstring*, unsigned long*,
                                          std::vector<uint8_t>*) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::EnumServices(uint32_t, bool* opened, std::vector<ServiceEntry>* out) {
  *opened = false;
  out->clear();
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::QueryService(const std::wstring&, ServiceConfig*, int* stage) {
  *stage = 1;
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::LocalGroups(const std::wstring&, std::vector<std::wstring>* out) {
  out->clear();
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::DomainController(std::wstring*) { return kErrorNotSupported; }
inline unsigned long GetcfHost::GlobalGroups(const std::wstring&, const std::wstring&,
                                             std::vector<std::wstring>* out) {
  out->clear();
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::TokenPrivileges(std::vector<Privilege>* out, int* stage) {
  out->clear();
  *stage = 1;
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::FileAttributes(const std::wstring&, uint32_t* attributes) {
  *attributes = 0xFFFFFFFFu;
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::RunProgramStatus(const std::wstring&,
                                                 const std::vector<std::wstring>&,
                                                 const std::wstring&, uint32_t*) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::GetServerInfo(ServerInfo*) { return kErrorNotSupported; }
inline unsigned long GetcfHost::EnumShares(uint32_t*, std::vector<ShareInfo>* page, uint32_t* total) {
  page->clear();
  *total = 0;
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::GetVolume(const std::wstring&, VolumeInfo*) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::GetDiskFree(const std::wstring&, DiskFreeSpace*) {
  return kErrorNotSupported;
}
inline MemoryFigures GetcfHost::GetMemory() { return MemoryFigures(); }
inline bool GetcfHost::EnvironmentStrings(std::vector<std::wstring>* out) {
  out->clear();
  return false;
}
inline unsigned long GetcfHost::WmiConnect() { return kErrorNotSupported; }
inline void GetcfHost::WmiProducts(std::vector<ProductRecord>* out) { out->clear(); }
inline void GetcfHost::WmiRelease() {}
inline uint32_t GetcfHost::CurrentProcessId() { return 0; }
inline unsigned long GetcfHost::Processes(std::vector<ProcessEntry>* out) {
  out->clear();
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::Threads(std::vector<ThreadEntry>* out) {
  out->clear();
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::Modules(uint32_t, std::vector<ModuleEntry>* out) {
  out->clear();
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::Adapters(std::vector<AdapterEntry>* out, unsigned long*) {
  out->clear();
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::InterfaceEntry(uint32_t, InterfaceRow*) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::EventLogOpen(const std::wstring&, const std::wstring&, void**) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::EventLogRead(void*, size_t, std::vector<uint8_t>*, size_t*) {
  return kErrorNotSupported;
}
inline unsigned long GetcfHost::EventLogBackup(void*, const std::wstring&) {
  return kErrorNotSupported;
}
inline void GetcfHost::EventLogClose(void*) {}
inline bool GetcfHost::FormatEventMessage(const std::wstring&, uint32_t,
                                          const std::vector<std::wstring>&, std::wstring*) {
  return false;
}

}  // namespace tzqgetcf
