// The host configuration's platform part: on Windows the environment and the package directory
// from the registry (a private copy of HKEY_LOCAL_MACHINE that the test writes, so that no
// other program of the prefix sees these values), on Unix the fixed directory.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "lib/commoncmd/HostConfig.h"

namespace {

#ifdef _WIN32
// HKEY_LOCAL_MACHINE of this process is a fresh key below HKEY_CURRENT_USER while one lives;
// the keys it made are removed again, and the variables the test may set are put back.
class PrivateMachineKey {
 public:
  PrivateMachineKey() {
    name_ = "Software\\QLNS-hostconfig-test-" + std::to_string(GetCurrentProcessId());
    RegCreateKeyExA(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &root_, nullptr);
    ok_ = root_ != nullptr && RegOverridePredefKey(HKEY_LOCAL_MACHINE, root_) == ERROR_SUCCESS;
    for (const char* v : kVariables) {
      char buf[4096];
      DWORD n = GetEnvironmentVariableA(v, buf, sizeof buf);
      saved_.push_back(n > 0 && n < sizeof buf ? std::string(buf, n) : std::string("\x01"));
      SetEnvironmentVariableA(v, nullptr);
      _putenv_s(v, "");
    }
  }
  ~PrivateMachineKey() {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (root_ != nullptr) RegCloseKey(root_);
    RegDeleteTreeA(HKEY_CURRENT_USER, name_.c_str());
    for (size_t i = 0; i < saved_.size(); ++i) {
      bool had = saved_[i] != "\x01";
      SetEnvironmentVariableA(kVariables[i], had ? saved_[i].c_str() : nullptr);
      _putenv_s(kVariables[i], had ? saved_[i].c_str() : "");
    }
  }
  bool ok() const { return ok_; }
  void set(const char* key, const char* name, const char* value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>(strlen(value) + 1));
    RegCloseKey(k);
  }

  static constexpr const char* kVariables[] = {"TZQ_HOME", "TZQ_CONF", "TZQ_LOG", "TZQ_DIAG",
                                               "TZQ_LDF"};

 private:
  std::string name_;
  HKEY root_ = nullptr;
  bool ok_ = false;
  std::vector<std::string> saved_;
};

std::string env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "(unset)";
}

constexpr const char* kEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

TEST(HostConfigEnv, TakesTheTzqVariablesFromTheRegistrysSystemEnvironment) {
  PrivateMachineKey machine;
  ASSERT_TRUE(machine.ok());
  machine.set(kEnvironmentKey, "TZQ_HOME", "D:\\tzq home");
  machine.set(kEnvironmentKey, "TZQ_CONF", "");
  machine.set(kEnvironmentKey, "TZQ_LOG", "E:\\logs");
  HostConfig::init_env_vars();
  EXPECT_EQ(env("TZQ_HOME"), "D:\\tzq home");
  EXPECT_EQ(env("TZQ_CONF"), "(unset)") << "an empty value is not taken";
  EXPECT_EQ(env("TZQ_LOG"), "E:\\logs");
  EXPECT_EQ(env("TZQ_DIAG"), "E:\\logs");
  EXPECT_EQ(env("TZQ_LDF"), "E:\\logs");
}

TEST(HostConfigEnv, WithoutTzqLogTheDiagnosticsDirectoriesAreNotSet) {
  PrivateMachineKey machine;
  ASSERT_TRUE(machine.ok());
  machine.set(kEnvironmentKey, "TZQ_CONF", "C:\\conf");
  HostConfig::init_env_vars();
  EXPECT_EQ(env("TZQ_CONF"), "C:\\conf");
  EXPECT_EQ(env("TZQ_HOME"), "(unset)");
  EXPECT_EQ(env("TZQ_DIAG"), "(unset)");
  EXPECT_EQ(env("TZQ_LDF"), "(unset)");
}

TEST(HostConfigEnv, PackageDirectoryIsInstallDirElseTheDefault) {
  PrivateMachineKey machine;
  ASSERT_TRUE(machine.ok());
  EXPECT_EQ(HostConfig::get_mh_package_dir(), "\\Program Files\\TALIVEN\\QLNSfxqh");
  machine.set("SOFTWARE\\Korvane\\FXQH", "InstallDir", "");
  EXPECT_EQ(HostConfig::get_mh_package_dir(), "\\Program Files\\TALIVEN\\QLNSfxqh");
  machine.set("SOFTWARE\\Korvane\\FXQH", "InstallDir", "F:\\QLNS fxqh");
  EXPECT_EQ(HostConfig::get_mh_package_dir(), "F:\\QLNS fxqh");
}
#else
TEST(HostConfigEnv, UnixTakesNothingAndThePackageIsInOpt) {
  setenv("TZQ_LDF", "/kept", 1);
  unsetenv("TZQ_DIAG");
  HostConfig::init_env_vars();
  EXPECT_STREQ(getenv("TZQ_LDF"), "/kept");
  EXPECT_EQ(getenv("TZQ_DIAG"), nullptr);
  unsetenv("TZQ_LDF");
  EXPECT_EQ(HostConfig::get_mh_package_dir(), "/opt/QLNSfxqh");
}
#endif

}  // namespace
