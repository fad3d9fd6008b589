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
#ifdef _WIN32
#include "lib/platform/windows/WinTesting.h"
#endif

namespace {

#ifdef _WIN32
// The private machine key of the platform tests, with the variables the test may set put back.
class PrivateMachineKey {
 public:
  // The variables are saved and then cleared, so each test starts from a state in which a value
  // found later can only have come from init_env_vars.
  PrivateMachineKey() {
    for (const char* v : kVariables) {
      char buf[4096];
      DWORD n = GetEnvironmentVariableA(v, buf, sizeof buf);
      // "\x01" stands for a variable that was not set; GetEnvironmentVariableA also returns 0 for
      // an empty one, which is recorded the same way.
      saved_.push_back(n > 0 && n < sizeof buf ? std::string(buf, n) : std::string("\x01"));
      // The Win32 environment block and the C runtime's copy are both cleared, because getenv
      // reads the runtime's copy and not the block.
      SetEnvironmentVariableA(v, nullptr);
      _putenv_s(v, "");
    }
  }
  ~PrivateMachineKey() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      bool had = saved_[i] != "\x01";
      SetEnvironmentVariableA(kVariables[i], had ? saved_[i].c_str() : nullptr);
      _putenv_s(kVariables[i], had ? saved_[i].c_str() : "");
    }
  }
  bool ok() const { return key_.ok(); }
  // A failed ASSERT_TRUE returns from this helper only: the test is marked failed but its body
  // goes on.
  void set(const char* key, const char* name, const char* value) {
    ASSERT_TRUE(key_.set(key, name, value));
  }

  // The destructor pairs saved_[i] with kVariables[i], so the constructor has to save in this
  // order. TZQ_DIAG and TZQ_LDF belong here because init_env_vars derives them from TZQ_LOG.
  static constexpr const char* kVariables[] = {"TZQ_HOME", "TZQ_CONF", "TZQ_LOG", "TZQ_DIAG",
                                               "TZQ_LDF"};

 private:
  // As a member this outlives the destructor's body, so the variables are put back while the
  // private key is still in place.
  wintest::PrivateMachineKey key_;
  std::vector<std::string> saved_;
};

// A null from getenv must not reach std::string; the marker also keeps an unset variable apart
// from an empty one.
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
  // An empty InstallDir has to count like a missing one, so the expected directory is the same
  // before and after this write.
  machine.set("SOFTWARE\\Korvane\\FXQH", "InstallDir", "");
  EXPECT_EQ(HostConfig::get_mh_package_dir(), "\\Program Files\\TALIVEN\\QLNSfxqh");
  machine.set("SOFTWARE\\Korvane\\FXQH", "InstallDir", "F:\\QLNS fxqh");
  EXPECT_EQ(HostConfig::get_mh_package_dir(), "F:\\QLNS fxqh");
}
#else
TEST(HostConfigEnv, UnixTakesNothingAndThePackageIsInOpt) {
  // One variable is set and the other is not, so the test would notice both a change and an
  // addition.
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
