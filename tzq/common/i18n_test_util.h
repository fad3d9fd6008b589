// Test support for the catalog tests: a temporary directory removed with its contents, and
// whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Code-set names, locales and converters of the Unix C library (iconv, "C.UTF-8",
// "ja_JP.eucJP"): on Windows, whose code sets are code pages, such a test has nothing to show.
#ifdef _WIN32
#define I18N_UNIX_CODE_SETS_ONLY() GTEST_SKIP() << "iconv code-set names and Unix locales"
#else
#define I18N_UNIX_CODE_SETS_ONLY() (void)0
#endif

class I18nTempDir {
 public:
  I18nTempDir() {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> serial{0};
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    const std::string pid = std::to_string(static_cast<unsigned long>(getpid()));
    for (int i = 0; i < 1000 && path_.empty() && !ec; ++i) {
      const fs::path p = base / ("i18n_test." + pid + "." + std::to_string(serial++));
      if (fs::create_directory(p, ec)) path_ = p.string();
    }
    if (path_.empty()) ADD_FAILURE() << "no temporary directory";
  }
  ~I18nTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  I18nTempDir(const I18nTempDir&) = delete;
  I18nTempDir& operator=(const I18nTempDir&) = delete;

  const std::string& path() const { return path_; }
  // Creates the directories of `rel` below the root and returns the full path.
  std::string mkdirs(const std::string& rel) const {
    const std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

inline void i18n_write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string i18n_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A link another user left where a writer running as the superuser is about to write: below
// dir, "victim" (the superuser's, holding "kept\n") and, in a world-writable sticky "drop", the
// link "out" to it made by the unprivileged user. The link's path, or "" when it could not be
// planted (not the superuser, or no such user).
inline std::string i18n_plant_link(const std::string& dir) {
#ifdef _WIN32
  (void)dir;
  return "";  // no other users to plant it as, and no links to plant
#else
  const std::string victim = dir + "/victim", drop = dir + "/drop", link = drop + "/out";
  i18n_write_file(victim, "kept\n");
  if (geteuid() != 0 || chmod(dir.c_str(), 0755) != 0 || chmod(victim.c_str(), 0644) != 0 ||
      mkdir(drop.c_str(), 0777) != 0 || chmod(drop.c_str(), 01777) != 0)
    return "";
  const pid_t pid = fork();
  if (pid == 0) {
    const bool made = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
                      symlink(victim.c_str(), link.c_str()) == 0;
    _exit(made ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? link : "";
#endif
}

// Sets environment variables for one test and restores them afterwards.
class I18nEnvScope {
 public:
  ~I18nEnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      put(it->name, it->was_set ? it->value.c_str() : nullptr);
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    put(name, value.c_str());
  }
  void unset(const std::string& name) {
    remember(name);
    put(name, nullptr);
  }

 private:
  struct Saved {
    std::string name;
    bool was_set;
    std::string value;
  };
  static void put(const std::string& name, const char* value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value != nullptr ? value : "");  // empty removes the variable
#else
    if (value != nullptr) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
#endif
  }
  void remember(const std::string& name) {
    const char* v = getenv(name.c_str());
    saved_.push_back({name, v != nullptr, v ? v : ""});
  }
  std::vector<Saved> saved_;
};

// Puts the process into the "C" locale, or into a composite one (LC_CTYPE from C.UTF-8, the
// rest "C") in which the locale is taken from LC_MESSAGES and LANG; restores "C" afterwards.
class I18nLocaleScope {
 public:
  explicit I18nLocaleScope(bool composite) {
    std::setlocale(LC_ALL, "C");
    if (composite && !std::setlocale(LC_CTYPE, "C.UTF-8")) ADD_FAILURE() << "no C.UTF-8";
  }
  ~I18nLocaleScope() { std::setlocale(LC_ALL, "C"); }
};
