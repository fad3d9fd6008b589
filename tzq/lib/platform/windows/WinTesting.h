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
