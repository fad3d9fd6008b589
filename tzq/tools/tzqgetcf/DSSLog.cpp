#include "tools/tzqgetcf/DSSLog.h"

#include <cwctype>
#include <functional>
#include <vector>

#include "tools/tzqgetcf/DApp.h"
#include "tools/tzqgetcf/DSSConf.h"
#include "tools/tzqgetcf/FileTree.h"

namespace tzqgetcf {

namespace {

constexpr wchar_t kProductKey[] = L"SOFTWARE\\TALIVEN\\QLNStzq\\Base";
constexpr wchar_t kHostKey[] = L"SOFTWARE\\Korvane\\FXQH\\dremx\\config";
constexpr wchar_t kClusterKey[] = L"SOFTWARE\\TALIVEN\\HXC\\Base";
constexpr size_t kValueChars = 260;

using FileFilter = std::function<bool(const std::wstring& path, const std::wstring& name)>;

// The files of `from` that pass `keep` into `to`.
void copy_files(GetcfHost& host, const std::wstring& from, const std::wstring& to,
                const FileFilter& keep) {
  std::vector<DirEntry> entries;
  if (host.ListDirectory(from, &entries) != 0) return;
  for (const DirEntry& e : entries) {
    const std::wstring src = JoinPath(from, e.name);
    if (!e.directory && keep(src, e.name)) host.CopyOneFile(src, JoinPath(to, e.name));
  }
}

// As the copy of a folder with all its subfolders, taking only the files that pass `keep`;
// junctions are not entered.
void copy_tree(GetcfHost& host, const std::wstring& from, const std::wstring& to,
               const FileFilter& keep) {
  host.MakeDirectory(to);
  std::vector<DirEntry> entries;
  if (host.ListDirectory(from, &entries) != 0) return;
  for (const DirEntry& e : entries) {
    const std::wstring src = JoinPath(from, e.name), dst = JoinPath(to, e.name);
    if (e.directory) {
      if (!e.reparse_point) copy_tree(host, src, dst, keep);
    } else if (keep(src, e.name)) {
      host.CopyOneFile(src, dst);
    }
  }
}

bool starts_with_nocase(const std::wstring& s, const std::wstring& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::towlower(s[i]) != std::towlower(prefix[i])) return false;
  }
  return true;
}

// Every entry below `folder`, at any depth, whose name begins with `prefix`.
void find_prefixed(GetcfHost& host, const std::wstring& folder, const std::wstring& prefix,
                   std::vector<std::wstring>* out) {
  std::vector<DirEntry> entries;
  if (host.ListDirectory(folder, &entries) != 0) return;
  for (const DirEntry& e : entries) {
    const std::wstring path = JoinPath(folder, e.name);
    if (starts_with_nocase(e.name, prefix)) out->push_back(path);
    if (e.directory && !e.reparse_point) find_prefixed(host, path, prefix, out);
  }
}

}  // namespace

bool HoldsPrivateKey(const std::string& content) {
  for (size_t at = content.find("-----BEGIN "); at != std::string::npos;
       at = content.find("-----BEGIN ", at + 1)) {
    size_t end = content.find("-----", at + 11);
    if (end == std::string::npos) return false;
    const std::string label = content.substr(at + 11, end - at - 11);
    if (label.size() >= 11 && label.compare(label.size() - 11, 11, "PRIVATE KEY") == 0)
      return true;
  }
  return false;
}

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
  size_t p = 0, n = 0, star = std::wstring::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == L'?' || std::towlower(pattern[p]) == std::towlower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = n;
    } else if (star != std::wstring::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

void DSSLock::InitComp(DApp* p) { InitCollector(p, L"DSS Lock  ", 8, {1, 0, 1}, L"\\lock"); }

void DSSLock::Collect() {
  if ((App().GetSelection() & 0x20) == 0) return;
  enabled_ = true;
  GetcfHost& host = App().Host();
  Log(L"Executing");
  const std::wstring source = host.Getenv(L"TZQ_HOME") + L"\\lock\\";
  if (unsigned long err = host.ChangeDirectory(source); err != 0) {
    Fail(FormatText(L"%d accessing directory %ls", static_cast<int>(err), source.c_str()));
    return;
  }
  host.MakeDirectory(output_folder_);
  Log(L"Copying lock files");
  CopyFolderFiles(host, source, output_folder_);
}

void DSSLog::InitComp(DApp* p) { InitCollector(p, L"DSS Log   ", 7, {1, 0, 1}, L"\\log"); }

void DSSLog::Collect() {
  CopyProductLogs();
  CopyInstallLogs();
  CopyMessageCatalogs();
}

bool DSSLog::OpenKey(const wchar_t* key_path, void** key) {
  if (unsigned long err = App().Host().OpenKey(key_path, key); err != 0) {
    Fail(FormatText(L"%d accessing registry key HKEY_LOCAL_MACHINE\\%ls", static_cast<int>(err),
                    key_path));
    return false;
  }
  return true;
}

bool DSSLog::ReadValue(void* key, const wchar_t* key_path, const wchar_t* value,
                       std::wstring* out) {
  unsigned long type = 0;
  std::vector<uint8_t> data;
  unsigned long err = App().Host().QueryValue(key, value, &type, &data);
  if (err == 0) err = DecodeRegistryString(type, data, kValueChars, out);
  if (err != 0) {
    out->clear();
    Fail(FormatText(L"%d accessing registry value HKEY_LOCAL_MACHINE\\%ls\\%ls",
                    static_cast<int>(err), key_path, value));
    return false;
  }
  return true;
}

bool DSSLog::EnterSource(const std::wstring& source) {
  if (unsigned long err = App().Host().ChangeDirectory(source); err != 0) {
    Fail(FormatText(L"%d accessing directory %ls", static_cast<int>(err), source.c_str()));
    return false;
  }
  return true;
}

void DSSLog::CopyProductLogs() {
  GetcfHost& host = App().Host();
  const std::wstring work = App().GetWorkFolder();
  Log(L"Executing");
  std::wstring home = host.Getenv(L"TZQ_HOME");
  void* key = nullptr;
  bool key_open = false;
  if (home.empty() && OpenKey(kProductKey, &key)) {
    key_open = true;
    ReadValue(key, kProductKey, L"HomeDirectory", &home);
  }
  if (!home.empty()) {
    const auto any = [](const std::wstring&, const std::wstring&) { return true; };
    if (const std::wstring source = home + L"\\log\\"; EnterSource(source)) {
      output_folder_ = work + L"\\log";
      host.MakeDirectory(output_folder_);
      Log(L"Copying log files");
      copy_files(host, source, output_folder_, any);
    }
    if (const std::wstring source = home + L"\\ldf\\"; EnterSource(source)) {
      output_folder_ = work + L"\\ldf";
      host.MakeDirectory(output_folder_);
      Log(L"Copying ldf files");
      copy_files(host, source, output_folder_, [](const std::wstring&, const std::wstring& name) {
        return WildcardMatch(L"tzqd*.ldf", name);
      });
    }
    if (const std::wstring source = home + L"\\diag\\"; EnterSource(source)) {
      output_folder_ = work + L"\\diag";
      host.MakeDirectory(output_folder_);
      Log(L"Copying diag files");
      copy_tree(host, source, output_folder_, any);
    }
    std::wstring var;
    if (key_open && ReadValue(key, kProductKey, L"VarDirectory", &var)) {
      output_folder_ = work + L"\\tzqauth";
      host.MakeDirectory(output_folder_);
      // The bundle leaves the machine: a private key stays where it is.
      copy_tree(host, var + L"\\tzqauth\\", output_folder_,
                [&host](const std::wstring& path, const std::wstring&) {
                  std::string content;
                  return host.ReadFileBytes(path, &content) == 0 && !HoldsPrivateKey(content);
                });
    }
  }
  if (key_open) host.CloseKey(key);
}

void DSSLog::CopyInstallLogs() {
  GetcfHost& host = App().Host();
  void* key = nullptr;
  if (!OpenKey(kHostKey, &key)) return;
  std::wstring var;
  if (!ReadValue(key, kHostKey, L"var_dir", &var)) {
    host.CloseKey(key);
    return;
  }
  output_folder_ = App().GetWorkFolder() + L"\\log\\install";
  // The text-log copy makes "\log" only when the home is known; the install logs need it too.
  host.MakeDirectoryTree(output_folder_);
  std::vector<std::wstring> entries;
  find_prefixed(host, var + L"\\spool\\addons\\store", L"QLNStzq", &entries);
  for (const wchar_t* ext : {L".log", L".ini"}) {
    for (const std::wstring& entry : entries) {
      copy_tree(host, entry, output_folder_, [ext](const std::wstring&, const std::wstring& name) {
        return WildcardMatch(std::wstring(L"*") + ext, name);
      });
    }
  }
  host.CloseKey(key);
}

void DSSLog::CopyMessageCatalogs() {
  GetcfHost& host = App().Host();
  std::wstring root = host.Getenv(L"TZQ_MESSAGES_DIR");
  void* key = nullptr;
  bool key_open = false;
  if (root.empty() && OpenKey(kClusterKey, &key)) {
    key_open = true;
    ReadValue(key, kClusterKey, L"RootDirectory", &root);
  }
  if (!root.empty()) {
    const std::wstring source = root + L"\\messages\\en\\";
    if (EnterSource(source)) {
      output_folder_ = App().GetWorkFolder() + L"\\messages";
      host.MakeDirectory(output_folder_);
      output_folder_ += L"\\en";
      host.MakeDirectory(output_folder_);
      Log(L"Copying bmc files");
      CopyFolderFiles(host, source, output_folder_);
    }
  }
  if (key_open) host.CloseKey(key);
}

}  // namespace tzqgetcf
