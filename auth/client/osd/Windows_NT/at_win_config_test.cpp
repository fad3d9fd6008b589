// The registry back end of the configuration store over wine's registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/atconfig/atconfig.h"
#include "client/atconfig/atconfig_bootstrap.h"
#include "client/osd/Windows_NT/at_os_security.h"
#include "client/utils/at_object_manager.h"
#include "lib/platform/windows/WinTesting.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_reg.h"

namespace {

// A counted text that owns its bytes.
struct Text {
  // Members are initialised in declaration order, so keep already holds its copy when s takes the
  // pointer; swapping the two declarations would point s at a string not yet built. The size
  // leaves out the terminating NUL.
  explicit Text(const std::string &s) : keep(s), s{const_cast<char *>(keep.c_str()), (int)keep.size()} {}
  std::string keep;
  at_string_t s;
};

// The text of the back end's own record on the error stack (the store adds its own above it).
std::string last_text() {
  // The search runs from the top of the stack down, so the most recent matching record wins. Both
  // the file name and the library must match, and an empty text means there was no such record.
  for (int i = at_err_count() - 1; i >= 0; --i) {
    const at_err_record_t *r = at_err_get(i);
    if (r->file != nullptr && std::string(r->file) == "atconfig_reg" && r->lib == AT_LIB_CONFIG)
      return r->text;
  }
  return "";
}

// Any failure to open counts as absence, a refused access included. The key is opened for reading
// only and closed again, so the check leaves no handle behind.
bool key_exists(HKEY root, const std::string &path) {
  HKEY k;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A store on a key of the test's own below HKEY_LOCAL_MACHINE, removed with everything in it.
class RegStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time on keys of their own.
    path_ = "Software\\QlnsTest\\cfg-" + std::to_string(GetCurrentProcessId());
    Text src(path_);
    ASSERT_EQ(atconfig_initialize(&c_, &src.s, &src.s, ATCONFIG_TYPE_REGISTRY), 0);
    // Records left by opening the store are dropped, so last_text() in a test sees only what that
    // test caused.
    at_err_clear();
  }
  void TearDown() override {
    // The store is closed before its key is deleted. Only the cfg- key and what lies below it go;
    // the shared parent Software\QlnsTest stays.
    atconfig_finalize(&c_);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path_.c_str());
    at_err_clear();
  }
  // Opens the store's key behind the store's back, to plant values of types and sizes of the
  // test's choosing. The result is null when the key can't be opened, and the caller closes it.
  HKEY raw() {
    HKEY k = nullptr;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, KEY_ALL_ACCESS, &k);
    return k;
  }
  atconfig_t c_{};
  std::string path_;
};

// The exact name HKEY_CURRENT_USER selects that root itself. The same name in lower case, with a
// path after it, is an ordinary key path below HKEY_LOCAL_MACHINE, which the third case shows.
TEST(RegSource, RootNamesAreExactAndEverythingElseIsBelowTheLocalMachine) {
  struct Case {
    std::string source;
    HKEY root;
    std::string made;  // the key that must exist afterwards below root ("" for root itself)
  } cases[] = {
      {"Software\\TALIVEN", HKEY_LOCAL_MACHINE, "Software\\TALIVEN"},
      {"HKEY_CURRENT_USER", HKEY_CURRENT_USER, ""},
      {"hkey_current_user\\X" + std::to_string(GetCurrentProcessId()), HKEY_LOCAL_MACHINE,
       "hkey_current_user\\X" + std::to_string(GetCurrentProcessId())},
  };
  // This has to be asked before the loop, because the first case opens a store on that very key
  // and the answer decides whether it may be removed at the end.
  bool taliven_before = key_exists(HKEY_LOCAL_MACHINE, "Software\\TALIVEN");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.source);
    atconfig_t c{};
    Text src(k.source), name("qlns-probe-" + std::to_string(GetCurrentProcessId())), val("v");
    ASSERT_EQ(atconfig_initialize(&c, &src.s, &src.s, ATCONFIG_TYPE_REGISTRY), 0);
    EXPECT_EQ(atconfig_set_value(&c, nullptr, &name.s, ATCONFIG_VALUE_STRING, &val.s, 0), 0);
    char got[16] = "";
    DWORD n = sizeof got;
    // The value is read back through the registry API and not through the store, which proves
    // under which root and key it landed. A null subkey reads from the root itself.
    EXPECT_EQ(RegGetValueA(k.root, k.made.empty() ? nullptr : k.made.c_str(),
                           name.keep.c_str(), RRF_RT_REG_SZ, nullptr, got, &n),
              ERROR_SUCCESS);
    EXPECT_STREQ(got, "v");
    EXPECT_EQ(n, 2u);  // the terminating NUL is counted
    atconfig_finalize(&c);
    HKEY k2;
    if (RegOpenKeyExA(k.root, k.made.empty() ? nullptr : k.made.c_str(), 0, KEY_SET_VALUE, &k2) ==
        ERROR_SUCCESS) {
      // Just the probe value is deleted here, since the current user's root and Software\TALIVEN
      // can hold values that aren't the test's.
      RegDeleteValueA(k2, name.keep.c_str());
      RegCloseKey(k2);
    }
  }
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, cases[2].made.c_str());
  // The parent goes after its child. RegDeleteKeyA refuses a key that still has subkeys, so the X
  // key of another running process keeps it in place.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "hkey_current_user");
  // Only an empty key is removed: another test may keep values below it meanwhile.
  if (!taliven_before) RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\TALIVEN");
  at_err_clear();
}

TEST_F(RegStore, WritesBelowMissingSubPathsFailAndCreateNothing) {
  Text sub("A\\B"), name("n"), val("v");
  at_err_clear();
  // Neither A nor A\B exists yet. The write must fail with 0x6016 and must not leave even the
  // first component behind, which the check of \A below confirms.
  EXPECT_EQ(atconfig_set_string_value_rec(&c_, nullptr, &sub.s, &name.s, &val.s), 0x6016);
  EXPECT_EQ(last_text(), "Unable to open the key");
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, path_ + "\\A"));
  Text abc("A\\B\\C");
  atconfig_section_t s = nullptr;
  // With the create flag at 1 the whole chain A, A\B and A\B\C is made in one call. That is why
  // the write to A\B that failed above succeeds further down.
  ASSERT_EQ(atconfig_get_section(&c_, nullptr, &abc.s, 1, &s), 0);
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, path_ + "\\A\\B\\C"));
  atconfig_release_section(&c_, &s);
  // Releasing a section also clears the caller's variable, so it can't be used again by mistake.
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(atconfig_set_string_value_rec(&c_, nullptr, &sub.s, &name.s, &val.s), 0);
  at_string_t out{nullptr, 0};
  EXPECT_EQ(atconfig_get_string_value_rec(&c_, nullptr, &sub.s, &name.s, &out), 0);
  EXPECT_STREQ(out.str, "v");
  at_strfini(&out);
}

TEST_F(RegStore, TypesAreCheckedAndBinaryValuesComeBackWhole) {
  HKEY k = raw();
  // "abc" with its NUL takes 4 bytes, just the size of the integer asked for, so the read fits and
  // the type is what gets refused. "abcdefgh" takes 9 bytes and doesn't fit, which gives the same
  // code 0x6074 but another record text.
  RegSetValueExA(k, "short", 0, REG_SZ, reinterpret_cast<const BYTE *>("abc"), 4);
  RegSetValueExA(k, "long", 0, REG_SZ, reinterpret_cast<const BYTE *>("abcdefgh"), 9);
  RegCloseKey(k);
  Text shortn("short"), longn("long"), bin("bin"), none("none");
  int32_t v = 0;
  at_err_clear();
  EXPECT_EQ(atconfig_get_value(&c_, nullptr, &shortn.s, ATCONFIG_VALUE_INTEGER, &v, nullptr),
            0x6074);
  EXPECT_EQ(last_text(), "Invalid key type");
  at_err_clear();
  EXPECT_EQ(atconfig_get_value(&c_, nullptr, &longn.s, ATCONFIG_VALUE_INTEGER, &v, nullptr),
            0x6074);
  EXPECT_EQ(last_text(), "Error retriving value");
  // A missing value has a code of its own, 0x6016, and isn't reported as a type error.
  EXPECT_EQ(atconfig_get_value(&c_, nullptr, &none.s, ATCONFIG_VALUE_INTEGER, &v, nullptr),
            0x6016);
  // The zero byte comes first on purpose: code that treated the value as a C string would return a
  // length of 0 instead of 3.
  const unsigned char bytes[] = {0x00, 0xFF, 0x10};
  ASSERT_EQ(atconfig_set_value(&c_, nullptr, &bin.s, ATCONFIG_VALUE_BINARY, bytes, 3), 0);
  unsigned char *data = nullptr;
  int len = 0;
  ASSERT_EQ(atconfig_get_value(&c_, nullptr, &bin.s, ATCONFIG_VALUE_BINARY, &data, &len), 0);
  ASSERT_EQ(len, 3);
  EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
  at_free(data);
  // Removing a value that isn't there counts as success, whereas removing a missing section gives
  // 0x6016.
  EXPECT_EQ(atconfig_remove_value(&c_, nullptr, &none.s), 0);
  // A store in the registry gives no source name; the request is answered with 0x6001.
  at_string_t src{nullptr, 0};
  EXPECT_EQ(atconfig_get_source_name(&c_, &src), 0x6001);
}

TEST_F(RegStore, SectionsAreRemovedWholeOnlyWhenAskedTo) {
  // Two branches of two levels each lie below top, so removing it whole has to go through several
  // subkeys and deeper than one level.
  Text deep("top\\a\\x"), deep2("top\\b\\y"), top("top");
  atconfig_section_t s = nullptr;
  ASSERT_EQ(atconfig_get_section(&c_, nullptr, &deep.s, 1, &s), 0);
  atconfig_release_section(&c_, &s);
  ASSERT_EQ(atconfig_get_section(&c_, nullptr, &deep2.s, 1, &s), 0);
  atconfig_release_section(&c_, &s);
  // Without the recursive flag a section that has subsections is refused with 0x6071, and the
  // deepest key must still be there afterwards.
  EXPECT_EQ(atconfig_remove_section(&c_, nullptr, &top.s, 0), 0x6071);
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, path_ + "\\top\\a\\x"));
  EXPECT_EQ(atconfig_remove_section(&c_, nullptr, &top.s, 1), 0);
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, path_ + "\\top"));
  EXPECT_EQ(atconfig_remove_section(&c_, nullptr, &top.s, 1), 0x6016);
}

TEST_F(RegStore, EnumerationMapsOtherTypesToThreeAndEndsWithNoMoreItems) {
  HKEY k = raw();
  RegSetValueExA(k, "exp", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>("%X%"), 4);
  // The literal has 5 bytes: a, NUL, b, NUL and the NUL the compiler adds, which is the empty
  // string that ends a REG_MULTI_SZ list.
  RegSetValueExA(k, "multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>("a\0b\0"), 5);
  DWORD one = 1;
  RegSetValueExA(k, "num", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), 4);
  HKEY sec = nullptr;
  // A subkey beside the values must not turn up in the enumeration of values. It also serves the
  // look-up by another spelling at the end.
  RegCreateKeyA(k, "Security", &sec);
  RegCloseKey(sec);
  RegCloseKey(k);
  std::string seen;
  atconfig_section_t root = nullptr;
  ASSERT_EQ(atconfig_get_rootsection(&c_, &root), 0);
  // The loop has no bound of its own: the first non-zero result ends it, and the check inside
  // makes sure that this was the end of the list and not some other error.
  for (int i = 0;; ++i) {
    at_string_t name{nullptr, 0};
    int type = -1;
    int rc = atconfig_enumerate_values(&c_, &root, i, &name, &type);
    if (rc != 0) {
      EXPECT_EQ(rc, 0x604F);
      EXPECT_EQ(last_text(), "NO more items");
      break;
    }
    seen += std::string(name.str) + "=" + std::to_string(type) + ";";
    at_strfini(&name);
  }
  // REG_EXPAND_SZ and REG_MULTI_SZ both come back as 3 and REG_DWORD as 1. The names were written
  // in alphabetical order, so creation order and name order give the same text.
  EXPECT_EQ(seen, "exp=3;multi=3;num=1;");
  // The key was created as "Security"; registry key names ignore case, so the lower-case name must
  // find it.
  Text lower("security");
  EXPECT_EQ(atconfig_is_section_key_exists(&c_, nullptr, &lower.s), 0);
}

// No copy is kept: a value another process writes is read at once.
TEST_F(RegStore, AnotherProcessWriteIsReadAtOnce) {
  Text name("shared");
  at_string_t out{nullptr, 0};
  // The miss comes first on purpose: a store that remembered either the key's contents or this
  // failed look-up would miss the later value too.
  EXPECT_EQ(atconfig_get_value(&c_, nullptr, &name.s, ATCONFIG_VALUE_STRING, &out, nullptr),
            0x6016);
  // Without /t reg.exe writes a REG_SZ, the type the string read expects. /f keeps it from asking
  // before it overwrites, which would leave the test waiting.
  std::string cmd = "reg.exe add \"HKLM\\" + path_ + "\" /v shared /d fromreg /f";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  // The code starts as 1, so a failed GetExitCodeProcess counts as a failed command.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  ASSERT_EQ(code, 0u);
  ASSERT_EQ(atconfig_get_value(&c_, nullptr, &name.s, ATCONFIG_VALUE_STRING, &out, nullptr), 0);
  EXPECT_STREQ(out.str, "fromreg");
  at_strfini(&out);
}

TEST(RegOpen, TypeTwoIsAFileAndEveryOtherTypeTheRegistry) {
  std::string key = "Software\\QlnsTest\\open-" + std::to_string(GetCurrentProcessId());
  qlnsat_reg_t reg = nullptr;
  ASSERT_EQ(_WQNRegOpen(key.c_str(), 0, &reg), 0);
  // The handle _WQNRegOpen gives out is the configuration store itself, so the cast can look at
  // which back end was chosen.
  EXPECT_EQ(static_cast<atconfig_t *>(reg)->type, ATCONFIG_TYPE_REGISTRY);
  _WQNRegClose(reg);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
  char tmp[MAX_PATH];
  GetTempPathA(sizeof tmp, tmp);
  std::string file = std::string(tmp) + "qlns-open-" + std::to_string(GetCurrentProcessId()) + ".conf";
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The file was opened with share mode 0, which keeps other opens out until this handle is
  // closed.
  CloseHandle(h);
  at_err_clear();
  int rc = _WQNRegOpen(file.c_str(), 2, &reg);
  std::string records;
  // The error records are gathered before the assertion, so a failed open prints its reasons.
  for (int i = 0; i < at_err_count(); ++i) records += std::string(at_err_get(i)->text) + "|";
  ASSERT_EQ(rc, 0) << records;
  EXPECT_EQ(static_cast<atconfig_t *>(reg)->type, ATCONFIG_TYPE_FILE);
  _WQNRegClose(reg);
  DeleteFileA(file.c_str());
  DeleteFileA((file + ".lock").c_str());
  at_err_clear();
}

// Only the access check is scripted: wine's token is always an administrator's.
bool scripted_admin;
// Lambdas without captures convert to plain function pointers, so the answer has to come from a
// variable at namespace scope. It is read at each call, so a test may set it after the table is
// installed.
const at_os_security_seam_t admin_script = {
    [](HANDLE, PSECURITY_DESCRIPTOR, PGENERIC_MAPPING) { return scripted_admin ? 1 : 0; },
    []() -> PSID { return nullptr; },
    [](const char *, SECURITY_INFORMATION, PSID, PSID, PACL) -> DWORD { return ERROR_SUCCESS; },
    [](const wchar_t *, wchar_t *, DWORD *, wchar_t *, DWORD *, int *step) -> DWORD {
      *step = 0;
      return ERROR_ACCESS_DENIED;
    },
    [](const char *, PSID *, PACL *, PSECURITY_DESCRIPTOR *) -> DWORD {
      return ERROR_ACCESS_DENIED;
    },
};

class ProfileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are cleared so that the settings of the machine running the tests can't
    // decide the directory.
    env_.unset("KQR_LHC_DIR");
    env_.unset("KQR_DONOT_IGNORE_DATA_DIR");
    at_os_set_security_seam(&admin_script);
  }
  void TearDown() override {
    at_os_set_security_seam(nullptr);
    at_err_clear();
  }
  // A failure comes back as its decimal code in angle brackets, so a failed comparison shows it.
  // The text is copied into s before at_strfini() releases the original.
  std::string profile(const char *data_dir) {
    at_string_t out{nullptr, 0};
    int rc = atconfig_get_profile_dir(data_dir, &out);
    std::string s = rc == 0 ? out.str : "<" + std::to_string(rc) + ">";
    at_strfini(&out);
    return s;
  }
  wintest::EnvGuard env_;
};

TEST_F(ProfileDir, AnAdministratorWithADataDirectoryUsesItsSystemProfile) {
  scripted_admin = true;
  EXPECT_EQ(profile("D:\\data"), "D:\\data\\systemprofile");
}

TEST_F(ProfileDir, AnAdministratorFindsItInTheGlobalConfigurationOrTheLhcDirectory) {
  scripted_admin = true;
  wintest::TempDir dir;
  const std::string section =
      "Software\\TALIVEN\\Security\\Authentication\\Credential Manager\\Profiles\\SYSTEM";
  const std::string value = dir.file("sysprof");
  // RegSetKeyValueA makes the missing keys on the path itself. The size counts the terminating
  // NUL.
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, section.c_str(), "ProfileDir", REG_SZ,
                            value.c_str(), static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  // The global configuration is the process's once the object registry is up.
  ASSERT_EQ(object_manager_initialize(), 0);
  EXPECT_EQ(profile(nullptr), value);
  object_manager_finalize();
  // The ProfileDir value is still in the registry at this point, but with the object registry down
  // and KQR_LHC_DIR set the directory from the environment is the one returned.
  env_.set("KQR_LHC_DIR", "L:\\lhc");
  EXPECT_EQ(profile(nullptr), "L:\\lhc");
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, section.c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
    RegDeleteValueA(k, "ProfileDir");
    RegCloseKey(k);
  }
  // The keys made for the test go again, each only when nothing else is left in it.
  std::string p = section;
  // Climbs from ...\Profiles\SYSTEM to Software\TALIVEN and stops at the first key that can't be
  // deleted, such as one with other subkeys. "Software" has no backslash, so it is never tried.
  while (p.find('\\') != std::string::npos && RegDeleteKeyA(HKEY_LOCAL_MACHINE, p.c_str()) == 0)
    p = p.substr(0, p.rfind('\\'));
}

TEST_F(ProfileDir, AnotherUserKeepsItInTheApplicationDataFolder) {
  scripted_admin = false;
  char appdata[MAX_PATH];
  ASSERT_EQ(GetEnvironmentVariableA("APPDATA", appdata, sizeof appdata) > 0, true);
  std::string got = profile("D:\\data");
  // The data directory passed in has no effect for a user who isn't an administrator. The
  // comparison ignores case, as Windows paths do.
  EXPECT_EQ(_stricmp(got.c_str(), (std::string(appdata) + "\\TALIVEN\\WQN").c_str()), 0) << got;
}

}  // namespace
