/*
 * Wraps Win32 searches, C runtime text files and the string module so that handles close with
 * their objects. Reopening a search or a file closes the earlier one first. The resource module is
 * one static handle: until LoadFromProgramFolder succeeds, LoadText gives empty texts.
 */
#include "tools/tzqgetcf/windows/MfcLite.h"

namespace tzqgetcf::mfc {

bool CFileFind::FindFile(const std::wstring& pattern, DWORD* error) {
  Close();
  find_ = FindFirstFileW(pattern.c_str(), &data_);
  if (find_ == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  *error = 0;
  return true;
}

bool CFileFind::FindNextFile() {
  return find_ != INVALID_HANDLE_VALUE && ::FindNextFileW(find_, &data_) != 0;
}

void CFileFind::Close() {
  if (find_ != INVALID_HANDLE_VALUE) FindClose(find_);
  find_ = INVALID_HANDLE_VALUE;
}

bool CStdioFile::Open(const std::wstring& path, const wchar_t* mode) {
  Close();
  return _wfopen_s(&file_, path.c_str(), mode) == 0 && file_ != nullptr;
}

bool CStdioFile::ReadString(CString* line) {
  line->clear();
  if (file_ == nullptr) return false;
  wchar_t piece[512];
  bool got = false;
  // A line longer than the buffer arrives in pieces and is joined: 1200 characters come as 511,
  // 511 and the rest. A last line without a line end still counts as read.
  while (fgetws(piece, 512, file_) != nullptr) {
    got = true;
    line->append(piece);
    if (!line->empty() && line->back() == L'\n') {
      line->pop_back();
      return true;
    }
  }
  return got;
}

void CStdioFile::Close() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    // A result equal to the buffer size means the path was cut, so only a smaller one is accepted;
    // otherwise the buffer doubles.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

DWORD ResourceModule::LoadFromProgramFolder(const std::wstring& name) {
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) return GetLastError();
  HMODULE m = LoadLibraryExW((folder + name).c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (m == nullptr) return GetLastError();
  module_ = m;
  return 0;
}

std::wstring ResourceModule::LoadText(UINT id) {
  if (module_ == nullptr) return std::wstring();
  wchar_t buf[4096];
  int n = ::LoadStringW(module_, id, buf, 4096);
  return n > 0 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace tzqgetcf::mfc
