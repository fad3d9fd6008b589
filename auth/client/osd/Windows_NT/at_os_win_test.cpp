// The Windows operating-system layer under wine: wide paths, the fopen emulation, the install
// directories from the registry, the loader, and protection through the scripted security seam.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/common/at_alloc.h"
#include "client/common/at_log_capture.h"
#include "client/osd/Windows_NT/at_os_path_win.h"
#include "client/osd/Windows_NT/at_os_security.h"
#include "client/osd/at_os.h"
#include "lib/platform/windows/WinTesting.h"

namespace {

using wintest::TempDir;

// A counted view of a text that outlives it.
at_string_t str(const std::string &s) {
  return at_string_t{const_cast<char *>(s.c_str()), static_cast<int>(s.size())};
}

// Turns a failed conversion into a test failure and an empty string, and releases the LocalAlloc
// buffer once its text is copied.
std::wstring wide(const std::string &s) {
  wchar_t *w = nullptr;
  EXPECT_EQ(at_os_to_wide(s.c_str(), &w), 0);
  std::wstring out = w != nullptr ? w : L"";
  if (w != nullptr) LocalFree(w);
  return out;
}

TEST(AtOsText, ConvertsBothWaysAndRefusesWhatIsNotText) {
  wchar_t *w = nullptr;
  // 0x6002 is the number behind QLNSAT_ERR_INVALIDARG here, and 0x6067 below the one behind
  // QLNSAT_ERR_CHARCONV.
  EXPECT_EQ(at_os_to_wide(nullptr, &w), 0x6002);
  // C0 80 is an overlong form of NUL: refused, not turned into another name.
  EXPECT_EQ(at_os_to_wide("a\xC0\x80", &w), 0x6067);
  EXPECT_EQ(w, nullptr);
  ASSERT_EQ(at_os_to_wide("Z\xC3\xBCrich-\xE6\x97\xA5\xE6\x9C\xAC", &w), 0);
  EXPECT_EQ(std::wstring(w), std::wstring(L"Z\u00FCrich-\u65E5\u672C"));
  char *n = nullptr;
  EXPECT_EQ(at_os_to_narrow(nullptr, &n), 0x6002);
  // The wide text made above is fed back, so the round trip must return the very bytes it began
  // with.
  ASSERT_EQ(at_os_to_narrow(w, &n), 0);
  EXPECT_STREQ(n, "Z\xC3\xBCrich-\xE6\x97\xA5\xE6\x9C\xAC");
  LocalFree(w);
  LocalFree(n);
  const wchar_t lone[] = {0xD800, 0};  // half a surrogate pair
  EXPECT_EQ(at_os_to_narrow(lone, &n), 0x6067);
}

// The file reaches the file system under its real UTF-16 name, not under the bytes of its
// UTF-8 text in the ANSI code page.
TEST(AtOsFile, NonAsciiNameIsMadeFoundAndRemovedThroughTheWideCalls) {
  TempDir dir;
  std::string path = dir.file("Z\xC3\xBCrich-\xE6\x97\xA5\xE6\x9C\xAC.txt");
  FILE *fp = nullptr;
  ASSERT_EQ(at_os_fopen_r(path.c_str(), "w", &fp), 0);
  fputs("x", fp);
  ASSERT_EQ(at_os_fclose_i(fp), 0);
  // The system is asked directly under the UTF-16 name, without the layer's own lookup. A file
  // made under its ANSI bytes would pass a lookup with the same mistake, but not this one.
  EXPECT_NE(GetFileAttributesW(wide(path).c_str()), INVALID_FILE_ATTRIBUTES);
  at_string_t p = str(path);
  struct stat st;
  ASSERT_EQ(at_os_stat(&p, &st), 0);
  EXPECT_EQ(st.st_size, 1);
  char *data = nullptr;
  int len = 0;
  ASSERT_EQ(at_os_read_file(&p, &data, &len), 0);
  EXPECT_EQ(std::string(data, len), "x");
  at_free(data);
  EXPECT_EQ(at_os_remove(&p), 0);
  // 0x6016 is the library's code for a path that does not exist, here proof that the removal took
  // effect.
  EXPECT_EQ(at_os_stat_i(path.c_str(), &st), 0x6016);
  std::string sub = dir.file("\xE6\x97\xA5");
  ASSERT_EQ(at_os_mkdir_i(sub.c_str()), 0);
  EXPECT_EQ(at_os_mkdir_i(sub.c_str()), 0);  // an existing directory counts as made
  ASSERT_EQ(at_os_mkdir_i((sub + "\\\xC3\xA9t\xC3\xA9").c_str()), 0);
  ASSERT_EQ(at_os_fopen_r((sub + "\\\xC3\xA9t\xC3\xA9\\\xE6\x9C\xAC").c_str(), "w", &fp), 0);
  at_os_fclose_i(fp);
  EXPECT_EQ(at_os_rmdir_i(sub.c_str()), 0);  // emptied, the nested names included
  EXPECT_EQ(GetFileAttributesW(wide(sub).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(AtOsFile, FopenEmulationOpensTheFileExclusively) {
  TempDir dir;
  std::string path = dir.file("held");
  FILE *first = nullptr, *second = nullptr;
  ASSERT_EQ(at_os_fopen_nr(path.c_str(), "w+", &first), 0);
  // The first stream is still open, so even a reader is turned away. The same path opens again
  // once that stream is closed.
  EXPECT_NE(at_os_fopen_nr(path.c_str(), "r", &second), 0);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(fputs("abc", first) >= 0, true);
  ASSERT_EQ(at_os_fclose_i(first), 0);
  ASSERT_EQ(at_os_fopen_nr(path.c_str(), "a", &second), 0);
  fputs("d", second);
  at_os_fclose_i(second);
  EXPECT_EQ(wintest::read_file(path), "abcd");  // "a" appends
  // This call reports errno values such as ENOENT, unlike at_os_stat_i, which gives the library's
  // 0x6016 for a missing file.
  EXPECT_EQ(at_os_fopen_nr(dir.file("none").c_str(), "r", &second), ENOENT);
}

// Each row gives the Windows access and creation values a mode must produce. For example, "wb+"
// reads and writes, truncates through CREATE_ALWAYS and is binary, while the x in "wx" turns
// creation into CREATE_NEW, which fails on an existing file.
TEST(AtOsFile, FopenModesFoldIntoAccessAndCreation) {
  struct Case {
    const char *mode;
    DWORD access, creation;
    int append, binary;
  } cases[] = {
      {"r", GENERIC_READ, OPEN_EXISTING, 0, 0},
      {"rb", GENERIC_READ, OPEN_EXISTING, 0, 1},
      {"r+", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0, 0},
      {"w", GENERIC_WRITE, CREATE_ALWAYS, 0, 0},
      {"wb+", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, 0, 1},
      {"a", GENERIC_WRITE, OPEN_ALWAYS, 1, 0},
      {"wx", GENERIC_WRITE, CREATE_NEW, 0, 0},
      {"a+t", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 1, 0},
  };
  for (const Case &c : cases) {
    // The flags start at -1, a value no row expects, so a parser that leaves one unset fails
    // instead of passing by luck.
    int access = 0, creation = 0, append = -1, binary = -1;
    ASSERT_EQ(at_os_parse_fopen_mode(c.mode, &access, &creation, &append, &binary), 0) << c.mode;
    EXPECT_EQ(static_cast<DWORD>(access), c.access) << c.mode;
    EXPECT_EQ(static_cast<DWORD>(creation), c.creation) << c.mode;
    EXPECT_EQ(append, c.append) << c.mode;
    EXPECT_EQ(binary, c.binary) << c.mode;
  }
  int a, b, c, d;
  EXPECT_EQ(at_os_parse_fopen_mode("", &a, &b, &c, &d), EINVAL);
}

// A key of the test's own below HKEY_LOCAL_MACHINE stands for the product's; it is removed
// again, also when the test fails.
class InstallKey {
 public:
  InstallKey() {
    // The process id and the serial keep the key apart from those of parallel runs and of other
    // objects in this process.
    name_ = "SOFTWARE\\QlnsTest\\install-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(serial_++);
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key_, nullptr);
    // The registry calls take backslashes, but the install-directory reset is given its key with
    // forward slashes, so a second spelling of the same name is made.
    std::string slashed = name_;
    for (char &ch : slashed)
      if (ch == '\\') ch = '/';
    at_os_reset_install_dirs(slashed.c_str());
  }
  // The lookup is pointed back at the product's key after the test key is gone, so that a later
  // test does not search a deleted one.
  ~InstallKey() {
    RegCloseKey(key_);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, name_.c_str());
    at_os_reset_install_dirs("SOFTWARE/Taliven/Security/Authentication");
  }
  // The size passed includes the terminating null, which the registry expects to be stored with a
  // REG_SZ value.
  void set(const char *name, const std::string &value, DWORD type = REG_SZ) {
    RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE *>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
  }
  static void use_missing_key() { at_os_reset_install_dirs("SOFTWARE/QlnsTest/missing"); }

 private:
  static inline int serial_ = 0;
  std::string name_;
  HKEY key_ = nullptr;
};

// Folds result and path into one string: the path when the call returns 1, otherwise the return
// value in angle brackets, such as "<0>". The kind is a plain int so that a test can also pass one
// that has no directory.
std::string search(int kind, const char *path, int *code, const at_dirs_t *dirs = nullptr) {
  char buf[4096] = "unchanged";
  *code = -1;
  int rc = qlnsat_rmm_method_make_path_ex(static_cast<RMMMethodPathType_t>(kind), path, dirs,
                                          sizeof buf, buf, code);
  return rc == 1 ? std::string(buf) : "<" + std::to_string(rc) + ">";
}

class AtOsInstallPath : public ::testing::Test {
 protected:
  // Both variables are removed first, because a value in the tester's environment could override
  // the registry value under test.
  void SetUp() override {
    env_.unset("KQR_USE_LIBPATH");
    env_.unset("KQR_HOME_DIR");
  }
  wintest::EnvGuard env_;
};

TEST_F(AtOsInstallPath, InstallDirOfTheKeyPrefixesTheFile) {
  InstallKey key;
  key.set("InstallDir", "C:\\Prog\\Auth");
  int code;
  // Separators come out as backslashes whichever way the request was written. The next line shows
  // it with "/bin/tool.exe".
  EXPECT_EQ(search(0, "\\bin\\ntdomcheck.dll", &code), "C:\\Prog\\Auth\\bin\\ntdomcheck.dll");
  EXPECT_EQ(search(3, "/bin/tool.exe", &code), "C:\\Prog\\Auth\\bin\\tool.exe");
  // The bin folder, and a path that already holds the directory stays as it is.
  EXPECT_EQ(search(4, "x.dll", &code), "C:\\Prog\\Auth\\bin\\x.dll");
  EXPECT_EQ(search(0, "C:\\Prog\\Auth\\y.dll", &code), "C:\\Prog\\Auth\\y.dll");
  EXPECT_EQ(search(7, "\\x", &code), "<0>");
  EXPECT_EQ(code, 0x6016);
  // An empty path succeeds without touching the buffer, so the text put there beforehand must
  // survive.
  char buf[8] = "same";
  EXPECT_EQ(qlnsat_rmm_method_make_path_ex(RMM_PATH_LIBRARY, "", nullptr, sizeof buf, buf,
                                           &code),
            1);
  EXPECT_STREQ(buf, "same");
}

TEST_F(AtOsInstallPath, LibraryPathTakesTheLastComponent) {
  InstallKey key;
  key.set("InstallDir", "C:\\Prog\\Auth");
  // The variable wins over the InstallDir set just above. Only the last component of the request
  // is kept, whichever separator precedes it: "/opt/x/libfoo.dll" gives "D:\lib\libfoo.dll".
  env_.set("KQR_USE_LIBPATH", "D:\\lib");
  int code;
  EXPECT_EQ(search(0, "/opt/x/libfoo.dll", &code), "D:\\lib\\libfoo.dll");
  EXPECT_EQ(search(2, "a\\b\\c.dat", &code), "D:\\lib\\c.dat");
}

TEST_F(AtOsInstallPath, SharePathBeatsDataDirInEitherOrder) {
  // The two values are written in both orders, so a lookup that simply kept the first or the last
  // one found would fail in one of the rounds.
  for (int order = 0; order < 2; ++order) {
    InstallKey key;
    if (order == 0) {
      key.set("SharePath", "S:\\share");
      key.set("DataDir", "D:\\data");
    } else {
      key.set("DataDir", "D:\\data");
      key.set("SharePath", "S:\\share\\");
    }
    int code;
    // The leading "data" component is replaced by the share: "/data\objdb/x" becomes
    // "S:\share\objdb\x". The second round also shows that a share ending in a backslash does not
    // get a doubled one.
    EXPECT_EQ(search(2, "/data\\objdb/x", &code), "S:\\share\\objdb\\x") << order;
  }
}

TEST_F(AtOsInstallPath, DataDirHoldingSharedObjdbResolvesToShared) {
  TempDir dir;
  ASSERT_TRUE(CreateDirectoryA(dir.file("shared").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(dir.file("shared\\objdb").c_str(), nullptr));
  InstallKey key;
  key.set("DataDir", dir.path());
  int code;
  // Real directories are needed because the choice depends on what is on disk: with shared\objdb
  // below DataDir, the request resolves below DataDir\shared instead of DataDir itself.
  EXPECT_EQ(search(2, "\\x", &code), dir.path() + "\\shared\\x");
}

TEST_F(AtOsInstallPath, NoKeyGivesTheExpandedDefault) {
  InstallKey::use_missing_key();
  char expanded[1024];
  ExpandEnvironmentStringsA("%ProgramFiles%\\TALIVEN\\Security\\Authentication\\bin\\", expanded,
                            sizeof expanded);
  int code;
  EXPECT_EQ(search(4, "x.dll", &code), std::string(expanded) + "x.dll");
  // No InstallKey object lives in this test, so no destructor puts the product's key back and it
  // must be done by hand.
  at_os_reset_install_dirs("SOFTWARE/Taliven/Security/Authentication");
}

// The scripted security seam: what the test machine cannot give for real.
struct Script {
  bool admin = false;
  // A SID from LocalAlloc, released by the fixture's TearDown. Null stands for a machine outside a
  // domain.
  PSID domain = nullptr;
  std::wstring owner_user, owner_domain;
  PSID file_owner = nullptr;
  PACL file_dacl = nullptr;
  // Answers for single paths (compared without case) in place of the two above, and every
  // path whose owner and access list were asked for, in order.
  struct Answer {
    std::string path;
    PSID owner;
    PACL dacl;
  };
  std::vector<Answer> by_path;
  std::vector<std::string> asked;
  struct Set {
    std::string path;
    SECURITY_INFORMATION what;
    std::vector<std::pair<std::string, DWORD>> aces;  // SID text, mask
  };
  // One entry for each request to set security, in call order. Nothing reaches the real file.
  std::vector<Set> sets;
};
// The seam holds plain function pointers, which cannot carry state, so its functions find their
// script here. It is valid only between the fixture's SetUp and TearDown.
Script *script;

std::string sid_text(PSID sid) {
  char *t = nullptr;
  if (!ConvertSidToStringSidA(sid, &t)) return "?";
  std::string s = t;
  LocalFree(t);
  return s;
}

// The functions are matched to the seam's fields by position, so their order must follow
// at_os_security_seam_t. None may capture, or it would not convert to a function pointer.
const at_os_security_seam_t scripted = {
    [](HANDLE, PSECURITY_DESCRIPTOR, PGENERIC_MAPPING) { return script->admin ? 1 : 0; },
    []() -> PSID {
      // A copy is handed out because the seam promises LocalAlloc memory. The fixture keeps its
      // own SID and frees that one itself.
      if (script->domain == nullptr) return nullptr;
      DWORD n = GetLengthSid(script->domain);
      PSID copy = LocalAlloc(LPTR, n);
      CopySid(n, copy, script->domain);
      return copy;
    },
    [](const char *path, SECURITY_INFORMATION what, PSID, PSID, PACL dacl) -> DWORD {
      Script::Set s{path, what, {}};
      // A null access list is recorded as no entries. Each entry is read as an access-allowed one,
      // the only kind whose layout this understands.
      for (WORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE *a = nullptr;
        GetAce(dacl, i, reinterpret_cast<void **>(&a));
        s.aces.push_back({sid_text(&a->SidStart), a->Mask});
      }
      script->sets.push_back(s);
      return ERROR_SUCCESS;
    },
    [](const wchar_t *, wchar_t *user, DWORD *, wchar_t *domain, DWORD *, int *) -> DWORD {
      wcscpy(user, script->owner_user.c_str());
      wcscpy(domain, script->owner_domain.c_str());
      return ERROR_SUCCESS;
    },
    [](const char *path, PSID *owner, PACL *dacl, PSECURITY_DESCRIPTOR *sd) -> DWORD {
      // The path is noted before it is answered, so the list shows what was asked for even when
      // the answer leads to a refusal.
      script->asked.push_back(path);
      *owner = script->file_owner;
      *dacl = script->file_dacl;
      // The search does not stop at a match, so the last entry for a path wins. Paths without an
      // entry keep the common owner and access list.
      for (const Script::Answer &a : script->by_path) {
        if (_stricmp(a.path.c_str(), path) == 0) {
          *owner = a.owner;
          *dacl = a.dacl;
        }
      }
      *sd = nullptr;
      return ERROR_SUCCESS;
    },
};

class AtOsSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script must be in place before the seam is installed, since the seam's functions follow
    // this pointer without a check.
    script = &s_;
    at_os_set_security_seam(&scripted);
    at_test::clear_log();
  }
  void TearDown() override {
    // The system's calls come back before the script goes away, the reverse of SetUp, so that no
    // scripted function can run with a null script.
    at_os_set_security_seam(nullptr);
    script = nullptr;
    if (s_.domain != nullptr) LocalFree(s_.domain);
  }
  Script s_;
  TempDir dir_;
};

// The expected SID is taken from the running process, because the account differs from machine to
// machine.
std::string token_user_sid() {
  TOKEN_USER *u = static_cast<TOKEN_USER *>(at_os_get_token_user());
  std::string s = u != nullptr ? sid_text(u->User.Sid) : "?";
  at_os_free_security(u);
  return s;
}

TEST_F(AtOsSecurity, FilePermsGiveTheUserAllAndEveryoneReadProtected) {
  std::string path = dir_.file("f");
  wintest::write_file(path, "x");
  at_string_t p = str(path);
  ASSERT_EQ(at_os_set_file_perms(&p, 3, 3), 0);
  ASSERT_EQ(s_.sets.size(), 1u);
  // The protected flag stops entries from being inherited from the parent directory, so the two
  // entries compared below are the whole access list.
  EXPECT_TRUE(s_.sets[0].what & PROTECTED_DACL_SECURITY_INFORMATION);
  EXPECT_TRUE(s_.sets[0].what & OWNER_SECURITY_INFORMATION);
  std::vector<std::pair<std::string, DWORD>> want = {{token_user_sid(), GENERIC_ALL},
                                                     {"S-1-1-0", GENERIC_READ}};
  EXPECT_EQ(s_.sets[0].aces, want);
  // The pair 1, 3 is refused with 0x6001, a code apart from the 0x6002 of a null path.
  EXPECT_EQ(at_os_set_file_perms(&p, 1, 3), 0x6001);
  EXPECT_EQ(at_os_set_file_perms(nullptr, 3, 3), 0x6002);
}

TEST_F(AtOsSecurity, SetaclOfANonAdministratorOnlyHidesADirectory) {
  s_.admin = false;
  std::string d = dir_.file("d");
  ASSERT_TRUE(CreateDirectoryA(d.c_str(), nullptr));
  at_string_t p = str(d);
  EXPECT_EQ(at_os_setacl(&p), 0);
  EXPECT_TRUE(GetFileAttributesA(d.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  // No request may reach the seam: without administrator rights the directory is hidden and its
  // access list is left as it was. The plain file below is not even hidden, yet the call still
  // succeeds.
  EXPECT_TRUE(s_.sets.empty());
  std::string f = dir_.file("f");
  wintest::write_file(f, "x");
  at_string_t pf = str(f);
  EXPECT_EQ(at_os_setacl(&pf), 0);
  EXPECT_FALSE(GetFileAttributesA(f.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  std::string none;
  at_string_t empty = str(none);
  EXPECT_EQ(at_os_setacl(&empty), 0x6002);
}

TEST_F(AtOsSecurity, SetaclOfAnAdministratorInADomainAddsDomainAdmins) {
  s_.admin = true;
  // The domain's SID gets the relative id 512 appended, which gives the Domain Admins group
  // S-1-5-21-1-2-3-512 expected below after SYSTEM and Administrators.
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-21-1-2-3", &s_.domain));
  std::string f = dir_.file("f"), d = dir_.file("d");
  wintest::write_file(f, "x");
  ASSERT_TRUE(CreateDirectoryA(d.c_str(), nullptr));
  at_string_t pf = str(f), pd = str(d);
  ASSERT_EQ(at_os_setacl(&pf), 0);
  ASSERT_EQ(at_os_setacl(&pd), 0);
  ASSERT_EQ(s_.sets.size(), 2u);
  std::vector<std::pair<std::string, DWORD>> want = {
      {"S-1-5-18", GENERIC_ALL}, {"S-1-5-32-544", GENERIC_ALL}, {"S-1-5-21-1-2-3-512", GENERIC_ALL}};
  EXPECT_EQ(s_.sets[0].aces, want);
  EXPECT_EQ(s_.sets[1].aces, want);
  EXPECT_TRUE(s_.sets[0].what & PROTECTED_DACL_SECURITY_INFORMATION);   // a file
  EXPECT_FALSE(s_.sets[1].what & PROTECTED_DACL_SECURITY_INFORMATION);  // a directory
}

TEST_F(AtOsSecurity, CheckOwnerComparesAccountAndDomainIgnoringCase) {
  s_.owner_user = L"bob";
  s_.owner_domain = L"WS";
  std::string f = dir_.file("f");
  std::string ws_text = "ws", bob_text = "BOB", alice_text = "alice";
  at_string_t p = str(f), ws = str(ws_text), bob = str(bob_text), alice = str(alice_text);
  // The file is never written: the scripted owner answers for whatever path is asked. Both names
  // differ from the script's in case alone, which must still match.
  EXPECT_EQ(at_os_check_owner(&p, &bob, &ws), 0);
  EXPECT_EQ(at_os_check_owner(&p, &alice, &ws), 0x600A);
  // The log gives the account and domain asked for first and the ones found second, each in its
  // own spelling.
  EXPECT_NE(at_test::log_text().find("check_owner failed for " + f + "; [alice;ws] [bob;WS]\n"),
            std::string::npos);
  EXPECT_EQ(at_os_check_owner(&p, nullptr, &ws), 0x6002);
}

TEST_F(AtOsSecurity, IsAdminFollowsTheAccessCheck) {
  s_.admin = true;
  EXPECT_EQ(at_os_is_admin(), 1);
  s_.admin = false;
  EXPECT_EQ(at_os_is_admin(), 0);
}

TEST_F(AtOsSecurity, DlopenReportsTheLoadersErrors) {
  // The script's administrator flag is false by default, so the ownership rules tested further
  // down do not decide here and the loader's own error shows.
  EXPECT_EQ(dlopen(dir_.file("missing.dll").c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr);
  // The error text is the Windows code in decimal: 126 is a module that was not found. A missing
  // symbol is reported through errno instead, as 127.
  EXPECT_STREQ(dlerror(), "126");
  void *k = dlopen("kernel32.dll", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(k, nullptr);
  EXPECT_NE(dlsym(k, "GetCurrentProcessId"), nullptr);
  EXPECT_EQ(dlsym(k, "NoSuchFunctionAnywhere"), nullptr);
  EXPECT_EQ(errno, 127);
  EXPECT_EQ(dlclose(k), 0);
}

// In an administrator's process a library is loaded only when administrators own it and no one
// else may write it.
TEST_F(AtOsSecurity, AdministratorLoadsOnlyAdministratorOwnedLibraries) {
  s_.admin = true;
  char sys[MAX_PATH];
  GetSystemDirectoryA(sys, sizeof sys);
  // A real system library is used so that the load itself can succeed once the checks pass. Its
  // owner and access list still come from the script.
  std::string lib = std::string(sys) + "\\kernel32.dll";
  PSID users = nullptr, admins = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-545", &users));
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-544", &admins));
  BYTE acl_buf[256];
  PACL acl = reinterpret_cast<PACL>(acl_buf);
  InitializeAcl(acl, sizeof acl_buf, ACL_REVISION);
  // Full access for Administrators and only read and execute for Users is an access list the check
  // accepts, so the owner alone decides the next two loads.
  AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins);
  AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_EXECUTE, users);
  s_.file_dacl = acl;

  s_.file_owner = users;
  EXPECT_EQ(dlopen(lib.c_str(), RTLD_NOW), nullptr);
  EXPECT_NE(at_test::log_text().find("not owned by Administrators or SYSTEM"), std::string::npos);

  // Only the owner changes from the refused attempt, which ties that refusal to ownership.
  s_.file_owner = admins;
  void *h = dlopen(lib.c_str(), RTLD_NOW);
  EXPECT_NE(h, nullptr);
  if (h != nullptr) dlclose(h);

  // The owner stays Administrators and only the access list changes, now letting Users write, so
  // this refusal must come from the list.
  BYTE open_buf[256];
  PACL open = reinterpret_cast<PACL>(open_buf);
  InitializeAcl(open, sizeof open_buf, ACL_REVISION);
  AddAccessAllowedAce(open, ACL_REVISION, GENERIC_WRITE, users);
  s_.file_dacl = open;
  EXPECT_EQ(dlopen(lib.c_str(), RTLD_NOW), nullptr);
  EXPECT_NE(at_test::log_text().find("writable by another principal"), std::string::npos);
  LocalFree(users);
  LocalFree(admins);
}

// A script a privileged daemon runs: the file and each directory up to the drive's root must be
// owned by Administrators or SYSTEM and writable by no one else.
class AtOsTrustedTree : public AtOsSecurity {
 protected:
  void SetUp() override {
    // The base fixture goes first, since it installs the script and the seam that the answers
    // below rely on.
    AtOsSecurity::SetUp();
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-545", &users_));
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-544", &admins_));
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &system_));
    // The accepted list: Administrators and SYSTEM may do everything, Users may only read and
    // execute. It becomes the default answer for each path, and a test departs from it through
    // by_path.
    ace(safe_, GENERIC_ALL, admins_);
    ace(safe_, GENERIC_ALL, system_);
    ace(safe_, GENERIC_READ | GENERIC_EXECUTE, users_);
    ace(open_, GENERIC_ALL, admins_);
    ace(open_, FILE_APPEND_DATA, users_);  // Users may add files to it
    s_.file_owner = admins_;
    s_.file_dacl = acl(safe_);
    ASSERT_TRUE(CreateDirectoryA(dir_.file("bin").c_str(), nullptr));
    script_ = dir_.file("bin") + "\\tzqdr.pl";
    wintest::write_file(script_, "exit 0;\n");
  }
  void TearDown() override {
    LocalFree(users_);
    LocalFree(admins_);
    LocalFree(system_);
    AtOsSecurity::TearDown();
  }
  struct Acl {
    BYTE buf[512];
    bool ready = false;
  };
  static PACL acl(Acl &a) { return reinterpret_cast<PACL>(a.buf); }
  // The first entry for a list also initialises its buffer. Entries are appended in call order.
  static void ace(Acl &a, DWORD mask, PSID who) {
    if (!a.ready) a.ready = InitializeAcl(acl(a), sizeof a.buf, ACL_REVISION);
    AddAccessAllowedAce(acl(a), ACL_REVISION, mask, who);
  }
  int check(const std::string &path, std::string *resolved, size_t size = 4096) {
    // The buffer starts full of 'x', so an empty result proves that the function itself wrote the
    // terminator rather than leaving the buffer alone.
    std::vector<char> buf(size + 1, 'x');
    int rc = at_os_check_trusted_tree(path.c_str(), 7, buf.data(), size);
    *resolved = buf.data();
    return rc;
  }
  PSID users_ = nullptr, admins_ = nullptr, system_ = nullptr;
  Acl safe_, open_;
  std::string script_;
};

// Walks one step up and stops at the drive: "C:\a\b" gives "C:\a", that gives "C:\", and "C:\"
// gives itself. A caller's loop must therefore end at length 3.
std::string parent_of(const std::string &path) {
  size_t cut = path.find_last_of('\\');
  return cut == std::string::npos || cut < 3 ? path.substr(0, 3) : path.substr(0, cut);
}

TEST_F(AtOsTrustedTree, AnAdministratorsTreeIsTrustedAndResolvedUpToTheDrive) {
  std::string resolved;
  // Forward slashes and a "." are made into the one absolute path.
  std::string given = dir_.path() + "/bin/./tzqdr.pl";
  ASSERT_EQ(check(given, &resolved), 0) << at_test::log_text();
  ASSERT_GE(resolved.size(), 3u);
  EXPECT_EQ(resolved.substr(1, 2), ":\\");
  EXPECT_EQ(resolved.find('/'), std::string::npos);
  EXPECT_EQ(resolved.find("\\.\\"), std::string::npos);
  const std::string tail = "\\bin\\tzqdr.pl";
  ASSERT_GT(resolved.size(), tail.size());
  // The end is compared without case, and the part before it is not compared with the given
  // directory, which may be spelled differently once resolved.
  EXPECT_EQ(_stricmp(resolved.substr(resolved.size() - tail.size()).c_str(), tail.c_str()), 0)
      << resolved;
  // Every directory up to the root was asked, from the file upwards.
  std::vector<std::string> want;
  // For "C:\t\bin\tzqdr.pl" this lists the script, "C:\t\bin", "C:\t" and "C:\". The comparison
  // below is exact, so a skipped, repeated or reordered directory fails.
  for (std::string p = resolved;; p = parent_of(p)) {
    want.push_back(p);
    if (p.size() == 3) break;
  }
  EXPECT_EQ(s_.asked, want);
  EXPECT_GE(want.size(), 4u);
}

TEST_F(AtOsTrustedTree, RefusesAndNamesWhatIsOwnedByAnotherOrWritableByUsers) {
  std::string trusted;
  // The first check yields the resolved spelling of the path. The script's answers are matched by
  // name, so the cases must be built from that spelling and not from the one passed in.
  ASSERT_EQ(check(script_, &trusted), 0) << at_test::log_text();
  const std::string bin = parent_of(trusted), top = parent_of(bin);
  struct Case {
    const char *what;
    std::string path;  // the one whose answer differs
    bool foreign_owner;
    const char *log;
  } cases[] = {
      {"the script owned by Users", trusted, true, "not owned by Administrators or SYSTEM"},
      {"its directory owned by Users", bin, true, "not owned by Administrators or SYSTEM"},
      {"the script writable by Users", trusted, false, "writable by another principal"},
      {"a directory above writable by Users", top, false, "writable by another principal"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    at_test::clear_log();
    // The list is replaced in each round, so exactly one path departs from the default, and in
    // only one respect: either its owner or its access list.
    s_.by_path = {{c.path, c.foreign_owner ? users_ : admins_,
                   c.foreign_owner ? acl(safe_) : acl(open_)}};
    std::string resolved;
    EXPECT_EQ(check(script_, &resolved), 0x6059);
    // On refusal the buffer names the path that failed, which may be a directory above the script,
    // and not the script that was asked about.
    EXPECT_EQ(resolved, c.path);
    EXPECT_NE(at_test::log_text().find(c.log), std::string::npos) << at_test::log_text();
  }
  // A null access list lets everyone write.
  s_.by_path = {{bin, admins_, nullptr}};
  std::string resolved;
  EXPECT_EQ(check(script_, &resolved), 0x6059);
  EXPECT_EQ(resolved, bin);
}

TEST_F(AtOsTrustedTree, MissingFileDirectoryAndBadArgumentsAreTheirOwnCodes) {
  std::string resolved;
  EXPECT_EQ(check(dir_.file("bin\\none.pl"), &resolved), 0x6016);
  EXPECT_EQ(resolved, "");
  // A missing file is reported before any owner or access list is read.
  EXPECT_TRUE(s_.asked.empty());
  EXPECT_EQ(check(dir_.file("bin"), &resolved), 0x6059);  // not a regular file
  EXPECT_EQ(_stricmp(resolved.substr(resolved.size() - 4).c_str(), "\\bin"), 0);
  // Eight characters cannot hold the resolved path, and the buffer comes back empty instead of
  // holding a truncated path that could name something else.
  EXPECT_EQ(check(script_, &resolved, 8), 0x6003);  // the resolved path does not fit
  EXPECT_EQ(resolved, "");
  char buf[16];
  EXPECT_EQ(at_os_check_trusted_tree(nullptr, 0, buf, sizeof buf), 0x6002);
  EXPECT_EQ(at_os_check_trusted_tree("", 0, buf, sizeof buf), 0x6002);
  EXPECT_EQ(at_os_check_trusted_tree(script_.c_str(), 0, nullptr, 16), 0x6002);
  EXPECT_EQ(at_os_check_trusted_tree(script_.c_str(), 0, buf, 0), 0x6002);
}

}  // namespace
