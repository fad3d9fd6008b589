// Test support for the catalog tests: a temporary directory removed with its contents, and
// whole-file reads and writes.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class I18nTempDir {
 public:
  I18nTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "i18n_test.XXXXXX").string();
    if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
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
}

// Sets environment variables for one test and restores them afterwards.
class I18nEnvScope {
 public:
  ~I18nEnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->was_set) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  struct Saved {
    std::string name;
    bool was_set;
    std::string value;
  };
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
