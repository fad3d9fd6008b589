// Helpers of the Windows platform tests: a temporary directory removed with everything in it,
// the test child program beside the test program, and a restorer of environment variables.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace wintest {

inline void remove_tree(const std::string& dir) {
  WIN32_FIND_DATAA found;
  HANDLE list = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (list != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string path = dir + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(path);
      } else {
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(list, &found));
    FindClose(list);
  }
  RemoveDirectoryA(dir.c_str());
}

// A new directory below the temporary folder, removed again by the destructor.
class TempDir {
 public:
  TempDir() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    static LONG serial = 0;
    for (int i = 0; i < 1000 && path_.empty(); ++i) {
      char name[MAX_PATH + 64];
      snprintf(name, sizeof name, "%shxcwt-%lu-%ld-%d", base, GetCurrentProcessId(),
               InterlockedIncrement(&serial), i);
      if (CreateDirectoryA(name, nullptr)) path_ = name;
    }
  }
  ~TempDir() {
    if (!path_.empty()) remove_tree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

// The test child program (WinTestChild.cpp), built beside the test program.
inline std::string child_program() {
  char full[MAX_PATH];
  GetModuleFileNameA(nullptr, full, sizeof full);
  std::string p = full;
  return p.substr(0, p.find_last_of('\\') + 1) + "hxc_wintest_child.exe";
}

inline std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

inline void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// HKEY_LOCAL_MACHINE of this process is a fresh key below HKEY_CURRENT_USER while one lives, so
// that no other program of the prefix sees what a test writes there; removed afterwards.
class PrivateMachineKey {
 public:
  PrivateMachineKey() {
    static LONG serial = 0;
    name_ = "Software\\QLNS-machine-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(InterlockedIncrement(&serial));
    RegCreateKeyExA(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &root_, nullptr);
    ok_ = root_ != nullptr && RegOverridePredefKey(HKEY_LOCAL_MACHINE, root_) == ERROR_SUCCESS;
  }
  ~PrivateMachineKey() {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (root_ != nullptr) RegCloseKey(root_);
    RegDeleteTreeA(HKEY_CURRENT_USER, name_.c_str());
  }
  PrivateMachineKey(const PrivateMachineKey&) = delete;
  PrivateMachineKey& operator=(const PrivateMachineKey&) = delete;
  bool ok() const { return ok_; }
  // Writes `size` bytes of `data` as a value of `type`; false when it cannot.
  bool set_raw(const char* key, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
      return false;
    bool ok = RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size) ==
              ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
  }
  // A text value with its terminator.
  bool set(const char* key, const char* name, const char* value, DWORD type = REG_SZ) {
    return set_raw(key, name, type, value, static_cast<DWORD>(strlen(value) + 1));
  }

 private:
  std::string name_;
  HKEY root_ = nullptr;
  bool ok_ = false;
};

// Sets or clears variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      _putenv_s(it->name.c_str(), it->had ? it->value.c_str() : "");
      SetEnvironmentVariableA(it->name.c_str(), it->had ? it->value.c_str() : nullptr);
    }
  }
  void set(const char* name, const char* value) {
    save(name);
    _putenv_s(name, value);
    SetEnvironmentVariableA(name, value);
  }
  void unset(const char* name) {
    save(name);
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  void save(const char* name) {
    char buf[4096];
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    bool had = !(n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) && n < sizeof buf;
    saved_.push_back({name, had, had ? std::string(buf, n) : std::string()});
  }
  std::vector<Saved> saved_;
};

}  // namespace wintest
