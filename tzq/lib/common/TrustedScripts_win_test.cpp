// What a privileged daemon runs on Windows: as an administrator (wine's own token) only a
// program or script that Administrators or SYSTEM own and no one else may write, checked
// before it starts. Owners and access lists come from the library's security seam, since
// wine's files are owned by its own user; the programs are started for real (a copy of the
// platform tests' child program).
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "client/osd/Windows_NT/at_os_security.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/windows/WinTesting.h"

namespace {

// The child program as a Windows path (the build names it in Unix form, which is Z: here).
std::string child_program() {
  std::string p = "Z:" + std::string(HXC_WIN_CHILD);
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// Every file and directory is owned by `owner` and writable by Administrators alone.
struct Owners {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  int asked = 0;
};
Owners* owners;

const at_os_security_seam_t scripted = {
    [](HANDLE, PSECURITY_DESCRIPTOR, PGENERIC_MAPPING) { return 1; },
    []() -> PSID { return nullptr; },
    [](const char*, SECURITY_INFORMATION, PSID, PSID, PACL) -> DWORD { return ERROR_ACCESS_DENIED; },
    [](const wchar_t*, wchar_t*, DWORD*, wchar_t*, DWORD*, int* step) -> DWORD {
      *step = 0;
      return ERROR_ACCESS_DENIED;
    },
    [](const char*, PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* sd) -> DWORD {
      ++owners->asked;
      *owner = owners->owner;
      *dacl = owners->dacl;
      *sd = nullptr;
      return ERROR_SUCCESS;
    },
};

int not_an_administrator(int* impersonating, int* present, int* enabled) {
  *impersonating = 0;
  *present = 1;
  *enabled = 0;
  return 0;
}

class TrustedScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-544", &admins_));
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-545", &users_));
    dacl_ = reinterpret_cast<PACL>(acl_buf_);
    ASSERT_TRUE(InitializeAcl(dacl_, sizeof acl_buf_, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(dacl_, ACL_REVISION, GENERIC_ALL, admins_));
    ASSERT_TRUE(AddAccessAllowedAce(dacl_, ACL_REVISION, GENERIC_READ | GENERIC_EXECUTE, users_));
    o_.dacl = dacl_;
    owners = &o_;
    at_os_set_security_seam(&scripted);
    ASSERT_TRUE(CreateDirectoryA(dir_.file("bin").c_str(), nullptr));
  }
  void TearDown() override {
    at_os_set_security_seam(nullptr);
    HXCSetAdminGroupSource(nullptr);
    owners = nullptr;
    LocalFree(admins_);
    LocalFree(users_);
  }
  // A copy of the child program under the name given, in the temporary bin folder.
  std::string program(const char* name) {
    std::string path = dir_.file("bin") + "\\" + name;
    EXPECT_TRUE(CopyFileA(child_program().c_str(), path.c_str(), FALSE));
    return path;
  }
  PSID admins_ = nullptr, users_ = nullptr;
  PACL dacl_ = nullptr;
  BYTE acl_buf_[256];
  Owners o_;
  wintest::TempDir dir_;
};

// The managed host's "perl.exe" (the child program, recording the words it was started with)
// and the product's script, as the host configuration runs them.
TEST_F(TrustedScripts, HostCommandsRunOnlyWhenAdministratorsOwnTheWholeTree) {
  ASSERT_EQ(HXCIsUserRoot(), 0);  // wine's token is an administrator's
  wintest::PrivateMachineKey machine;
  wintest::EnvGuard env;
  ASSERT_TRUE(machine.ok());
  ASSERT_TRUE(machine.set("SOFTWARE\\Korvane\\FXQH", "InstallDir", dir_.path().c_str()));
  const std::string perl = program("perl.exe"), script = dir_.file("bin\\find_remote_tzqd_hostname.pl");
  wintest::write_file(script, "# the product's script\n");
  env.set("TZQ_HOME", dir_.path().c_str());
  const std::string record = dir_.file("record");
  env.set("HXC_WINTEST_RECORD", record.c_str());
  model_testing::ModelScope model;
  auto ran = [&] { return GetFileAttributesA(record.c_str()) != INVALID_FILE_ATTRIBUTES; };

  o_.owner = users_;
  delete[] HostConfig::instance()->get_remote_tzqd_hostname("n1");
  EXPECT_FALSE(ran());
  EXPECT_EQ(o_.asked, 1);  // refused at the interpreter itself

  o_.owner = admins_;
  o_.asked = 0;
  delete[] HostConfig::instance()->get_remote_tzqd_hostname("n1");
  ASSERT_TRUE(ran());
  EXPECT_EQ(wintest::read_file(record), perl + '\0' + script + '\0' + "n1" + '\0' + "\n");
  EXPECT_GE(o_.asked, 8);  // both files and each folder above them up to the drive
  DeleteFileA(record.c_str());

  // Only an administrator's process is held to it.
  HXCSetAdminGroupSource(not_an_administrator);
  o_.owner = users_;
  o_.asked = 0;
  delete[] HostConfig::instance()->get_remote_tzqd_hostname("n1");
  EXPECT_TRUE(ran());
  EXPECT_EQ(o_.asked, 0);
}

TEST_F(TrustedScripts, TheDisasterRecoveryScriptIsAskedOnlyWhenTrusted) {
  wintest::EnvGuard env;
  env.set("TZQ_HOME", dir_.path().c_str());
  program("tzqdr.pl");  // answers with the exit status its words ask for
  model_testing::LogRecorder log;
  const std::string refusal = "is missing or not trusted and is not run";
  auto refused = [&] {
    for (const auto& r : model_testing::LogRecorder::records())
      if (r.text.find(refusal) != std::string::npos) return true;
    return false;
  };

  o_.owner = admins_;
  EXPECT_EQ(ServiceGroup::tzqdr_check_global("exit", "0"), 0);
  EXPECT_EQ(ServiceGroup::tzqdr_check_dr("exit", "3"), 3);
  EXPECT_FALSE(refused());

  o_.owner = users_;
  EXPECT_EQ(ServiceGroup::tzqdr_check_global("exit", "0"), -1);
  EXPECT_TRUE(refused());

  log.clear();
  env.set("TZQ_HOME", dir_.file("nowhere").c_str());
  o_.owner = admins_;
  EXPECT_EQ(ServiceGroup::tzqdr_check_global("exit", "0"), -1);
  EXPECT_TRUE(refused());
}

}  // namespace
