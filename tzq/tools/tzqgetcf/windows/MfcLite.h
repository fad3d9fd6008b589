// The few class-library pieces tzqgetcf's Win32 shell uses, as small wrappers of the Win32 and
// C runtime calls: a wide text with a format function, a text list, a directory listing that
// closes itself, a text file read line by line, and the one resource module from which every
// string of the program is loaded.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/tzqgetcf/DComp.h"

namespace tzqgetcf::mfc {

class CString : public std::wstring {
 public:
  using std::wstring::wstring;
  CString(const std::wstring& s) : std::wstring(s) {}
  template <typename... Args>
  void Format(const wchar_t* format, Args... args) {
    assign(FormatText(format, args...));
  }
  operator const wchar_t*() const { return c_str(); }
};

using CStringArray = std::vector<CString>;

// FindFirstFileW / FindNextFileW over one pattern; the search handle is closed with the object.
class CFileFind {
 public:
  CFileFind() = default;
  ~CFileFind() { Close(); }
  CFileFind(const CFileFind&) = delete;
  CFileFind& operator=(const CFileFind&) = delete;

  // False with the system's error code in `*error` when nothing matched.
  bool FindFile(const std::wstring& pattern, DWORD* error);
  // Steps to the next entry; false after the last (the current one stays readable).
  bool FindNextFile();
  void Close();

  std::wstring GetFileName() const { return data_.cFileName; }
  bool IsDirectory() const { return (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool IsReparsePoint() const {
    return (data_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  bool IsDots() const {
    return wcscmp(data_.cFileName, L".") == 0 || wcscmp(data_.cFileName, L"..") == 0;
  }

 private:
  HANDLE find_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data_{};
};

// A text file read through the C runtime's wide text input.
class CStdioFile {
 public:
  CStdioFile() = default;
  ~CStdioFile() { Close(); }
  CStdioFile(const CStdioFile&) = delete;
  CStdioFile& operator=(const CStdioFile&) = delete;

  bool Open(const std::wstring& path, const wchar_t* mode);
  // The next line without its line end; false at the end of the file.
  bool ReadString(CString* line);
  void Close();

 private:
  FILE* file_ = nullptr;
};

// The module the program's strings come from: the resource library once it is loaded.
class ResourceModule {
 public:
  // Loads `name` from the folder of the running program, as data only: never through the
  // library search order, and no code of it runs. 0 or the system's error code.
  static DWORD LoadFromProgramFolder(const std::wstring& name);
  static std::wstring LoadText(UINT id);
  static HMODULE Handle() { return module_; }

 private:
  static inline HMODULE module_ = nullptr;
};

// The folder of the running program, with its trailing backslash.
std::wstring ProgramFolder();

}  // namespace tzqgetcf::mfc
