#include "tools/tzqgetcf/windows/Win32GetcfHost.h"

#include <shlobj.h>
#include <time.h>

#include "tools/tzqgetcf/FileTree.h"
#include "tools/tzqgetcf/windows/MfcLite.h"

namespace tzqgetcf {

namespace {
unsigned long result(BOOL ok) { return ok ? 0 : GetLastError(); }
}  // namespace

std::wstring Win32GetcfHost::Getenv(const std::wstring& name) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::wstring();
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

LocalTime Win32GetcfHost::Now() {
  __time64_t now = _time64(nullptr);
  struct tm t {};
  _localtime64_s(&t, &now);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

unsigned Win32GetcfHost::UserLanguage() { return GetUserDefaultLCID() & 0xFFFF; }

unsigned long Win32GetcfHost::LoadResourceLibrary(const std::wstring& name) {
  return mfc::ResourceModule::LoadFromProgramFolder(name);
}

std::wstring Win32GetcfHost::LoadText(unsigned id) {
  return mfc::ResourceModule::LoadText(id);
}

void Win32GetcfHost::Print(const std::wstring& text) {
  fputws(text.c_str(), stdout);
  fflush(stdout);
}

bool Win32GetcfHost::OpenLog(const std::wstring& path, bool overwrite) {
  CloseLog();
  if (_wfopen_s(&log_, path.c_str(), overwrite ? L"wt" : L"at") != 0) log_ = nullptr;
  return log_ != nullptr;
}

void Win32GetcfHost::WriteLog(const std::wstring& line) {
  if (log_ == nullptr) return;
  fputws(line.c_str(), log_);
  fflush(log_);
}

void Win32GetcfHost::CloseLog() {
  if (log_ != nullptr) fclose(log_);
  log_ = nullptr;
}

unsigned long Win32GetcfHost::OpenKey(const std::wstring& subkey, void** key) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &k);
  if (rc != ERROR_SUCCESS) return static_cast<unsigned long>(rc);
  *key = k;
  return 0;
}

unsigned long Win32GetcfHost::QueryValue(void* key, const std::wstring& name, unsigned long* type,
                                         std::vector<uint8_t>* data) {
  DWORD size = 0, t = 0;
  LONG rc = RegQueryValueExW(static_cast<HKEY>(key), name.c_str(), nullptr, &t, nullptr, &size);
  for (int tries = 0; rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA; ++tries) {
    data->assign(size, 0);
    rc = RegQueryValueExW(static_cast<HKEY>(key), name.c_str(), nullptr, &t,
                          size ? data->data() : nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      data->resize(size);
      *type = t;
      return 0;
    }
    if (tries == 4) break;  // a value that keeps growing under us
  }
  return static_cast<unsigned long>(rc);
}

void Win32GetcfHost::CloseKey(void* key) { RegCloseKey(static_cast<HKEY>(key)); }

unsigned long Win32GetcfHost::ChangeDirectory(const std::wstring& path) {
  return result(SetCurrentDirectoryW(path.c_str()));
}

std::wstring Win32GetcfHost::CurrentDirectory() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

unsigned long Win32GetcfHost::MakeDirectory(const std::wstring& path) {
  return result(CreateDirectoryW(path.c_str(), nullptr));
}

unsigned long Win32GetcfHost::MakeDirectoryTree(const std::wstring& path) {
  return static_cast<unsigned long>(SHCreateDirectoryExW(nullptr, path.c_str(), nullptr));
}

unsigned long Win32GetcfHost::ListDirectory(const std::wstring& path, std::vector<DirEntry>* out) {
  out->clear();
  mfc::CFileFind find;
  DWORD err = 0;
  if (!find.FindFile(JoinPath(path, L"*.*"), &err)) return err;
  do {
    if (find.IsDots()) continue;
    out->push_back({find.GetFileName(), find.IsDirectory(), find.IsReparsePoint()});
  } while (find.FindNextFile());
  return 0;
}

unsigned long Win32GetcfHost::RemoveFile(const std::wstring& path) {
  return result(DeleteFileW(path.c_str()));
}

bool Win32GetcfHost::IsReparsePoint(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

unsigned long Win32GetcfHost::RemoveFolder(const std::wstring& path) {
  return result(RemoveDirectoryW(path.c_str()));
}

unsigned long Win32GetcfHost::CopyOneFile(const std::wstring& from, const std::wstring& to) {
  DWORD a = GetFileAttributesW(to.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(to.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  }
  return result(CopyFileW(from.c_str(), to.c_str(), FALSE));
}

}  // namespace tzqgetcf
