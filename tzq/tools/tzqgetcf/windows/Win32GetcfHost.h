// tzqgetcf's host on Windows: the real environment, clock, user language, registry and files,
// the console and log through the C runtime's wide output, strings from the resource module.
#pragma once

#include <cstdio>

#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

class Win32GetcfHost : public GetcfHost {
 public:
  ~Win32GetcfHost() override { CloseLog(); }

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

 private:
  FILE* log_ = nullptr;
};

}  // namespace tzqgetcf
