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
};

}  // namespace tzqgetcf
