// The environment on Windows: variables, then the product's registry values, then defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCRegText.h"
#include "lib/platform/windows/WinTesting.h"

namespace {

constexpr const char* kBase = "Software\\Taliven\\QLNStzq\\Base";
constexpr const char* kRoot = "Software\\Taliven\\HXC\\Base";

// Keys of this test's own wine prefix, removed before and after the test.
void drop_keys() {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Taliven");
}

// A text value; `size` counts its bytes (the terminator too, unless it is left out).
void set_value(const char* key, const char* name, const char* value, DWORD type = REG_SZ,
               DWORD size = 0) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(value),
                           size != 0 ? size : static_cast<DWORD>(strlen(value) + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

std::string env_of(const char* name) {
  char buf[4096];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n == 0 ? std::string("(unset)") : std::string(buf, n);
}

const char* kVars[] = {"TZQ_HOME", "TZQ_CONF", "TZQ_LOG", "TZQ_LDF", "TZQ_DIAG",
                       "TZQ_MESSAGES_DIR", "HXCONE_KMB_LIB", "SystemDrive", "windir"};

struct KeyCleanup {
  KeyCleanup() { drop_keys(); }
  ~KeyCleanup() { drop_keys(); }
};

// Everything that reads the registry is one test, so that no other test of this program sees
// its keys while it runs.
TEST(HXCGetenv, FindsEnvironmentThenRegistryThenDefaults) {
  KeyCleanup keys;
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;       // set; others are unset
    std::vector<std::pair<const char*, const char*>> registry;  // value name, value (base key)
    const char* root;                                           // RootDirectory or null
    int rc;
    const char* want;  // null: buffer unchanged
  };
  const Row rows[] = {
      {"TZQ_CONF", {{"TZQ_HOME", "P:\\home"}}, {}, nullptr, 0, "P:\\home"},
      {"TZQ_LOG", {}, {}, nullptr, 0, "C:\\Program Files\\TALIVEN\\QLNStzq"},
      {"TZQ_HOME", {}, {}, nullptr, 0, "C:\\Program Files\\TALIVEN\\Meridane One"},
      {"TZQ_HOME", {{"SystemDrive", "D:"}}, {}, nullptr, 0,
       "D:\\Program Files\\TALIVEN\\Meridane One"},
      {"tzq_diag", {}, {}, nullptr, 0, "C:\\Program Files\\TALIVEN\\QLNStzq"},
      {"HXCONE_KMB_LIB", {{"windir", "C:\\windows"}}, {}, nullptr, 0, "C:\\windows\\System32\\"},
      {"HXCONE_KMB_LIB", {}, {}, nullptr, 0, "C:\\WINNT\\System32\\"},
      {"TZQ_LDF", {}, {{"HomeDirectory", "H:\\home"}, {"LdfDirectory", "L:\\ldf"}}, nullptr, 0,
       "L:\\ldf"},
      {"TZQ_LDF", {}, {{"HomeDirectory", "H:\\home"}}, nullptr, 0, "H:\\home"},
      {"TZQ_CONF", {}, {{"ConfDirectory", "K:\\conf"}, {"HomeDirectory", "H:\\home"}}, nullptr,
       0, "K:\\conf"},
      {"TZQ_LOG", {{"TZQ_LOG", "E:\\env"}}, {{"LogDirectory", "R:\\log"}}, nullptr, 0,
       "E:\\env"},
      {"TZQ_MESSAGES_DIR", {}, {{"HomeDirectory", "H:\\home"}}, nullptr, -1, nullptr},
      {"TZQ_MESSAGES_DIR", {}, {}, "M:\\msgs", 0, "M:\\msgs"},
      {"TZQ_NOT_A_DIRECTORY", {}, {}, nullptr, -1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " -> " + (row.want != nullptr ? row.want : "-1"));
    drop_keys();
    wintest::EnvGuard env;
    for (const char* v : kVars) env.unset(v);
    env.unset(row.name);
    for (const auto& [n, v] : row.env) env.set(n, v);
    for (const auto& [n, v] : row.registry) set_value(kBase, n, v);
    if (row.root != nullptr) set_value(kRoot, "RootDirectory", row.root);

    char buf[256];
    strcpy(buf, "untouched");
    EXPECT_EQ(HXCGetenv(row.name, buf, sizeof buf), row.rc);
    EXPECT_STREQ(buf, row.want != nullptr ? row.want : "untouched");
    // A value found is kept in the environment for every later reader.
    EXPECT_EQ(env_of(row.name), row.want != nullptr ? row.want : "(unset)");
  }

  // An expandable value is expanded with the environment; a value written without its
  // terminator ends at its size.
  {
    drop_keys();
    wintest::EnvGuard env;
    for (const char* v : kVars) env.unset(v);
    env.set("SystemDrive", "Q:");
    set_value(kBase, "HomeDirectory", "%SystemDrive%\\tzq %UNSET_HXC_VAR%", REG_EXPAND_SZ);
    set_value(kBase, "LogDirectory", "R:\\logsXXXX", REG_SZ, 7);
    char buf[256];
    ASSERT_EQ(HXCGetenv("TZQ_HOME", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Q:\\tzq %UNSET_HXC_VAR%");
    EXPECT_EQ(env_of("TZQ_HOME"), "Q:\\tzq %UNSET_HXC_VAR%");
    ASSERT_EQ(HXCGetenv("TZQ_LOG", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "R:\\logs");
  }

  // A value found reaches the children started afterwards.
  drop_keys();
  wintest::EnvGuard env;
  for (const char* v : kVars) env.unset(v);
  env.set("TZQ_HOME", "P:\\from home");
  char buf[256];
  ASSERT_EQ(HXCGetenv("TZQ_CONF", buf, sizeof buf), 0);
  std::string line = "\"" + wintest::child_program() + "\" env TZQ_CONF";
  char* out = nullptr;
  char* err = nullptr;
  int code = -1;
  ASSERT_EQ(HXCCreatePipedProcess(line.c_str(), &out, &err, &code), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "P:\\from home");
  EXPECT_EQ(code, 0);
  delete[] out;
  delete[] err;
}

// The registry texts' expansion, the same source as on Linux, against the system's own.
TEST(HXCRegValueText, ExpandsAsTheSystemDoes) {
  wintest::EnvGuard env;
  env.set("HXC_EXP_A", "va");
  env.set("HXC_EXP_EMPTY", "");
  env.set("HXC_EXP_PCT", "%HXC_EXP_A%");
  env.set("HXC_EXP_A B", "sp");
  env.unset("HXC_EXP_B");
  const char* texts[] = {
      "%HXC_EXP_A%", "x%HXC_EXP_A%y", "%hxc_exp_a%", "%HXC_EXP_A%%HXC_EXP_A%", "%HXC_EXP_B%",
      "%HXC_EXP_B%HXC_EXP_A%", "%HXC_EXP_A%HXC_EXP_B%", "%HXC_EXP_B%%HXC_EXP_A%", "%%", "%",
      "%%%", "%HXC_EXP_A", "HXC_EXP_A%", "100%", "%%HXC_EXP_A%%", "%%HXC_EXP_A%",
      "%HXC_EXP_A%%", "%HXC_EXP_EMPTY%|", "%HXC_EXP_PCT%", "%HXC_EXP_A B%",
      "%SystemRoot%\\system32;%PATH%", ""};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    char system[8192];
    DWORD n = ExpandEnvironmentStringsA(t, system, sizeof system);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, sizeof system);
    std::string text;
    ASSERT_EQ(HXCRegValueText(REG_EXPAND_SZ, t, strlen(t) + 1, sizeof system, &text), 0);
    EXPECT_EQ(text, system);
  }
}

TEST(HXCPutenv, SplitsAtTheFirstEqualsSign) {
  wintest::EnvGuard env;
  env.unset("HXC_PUT_TEST");
  char text[] = "HXC_PUT_TEST=a=b";
  ASSERT_EQ(HXCPutenv(text), 0);
  EXPECT_EQ(env_of("HXC_PUT_TEST"), "a=b");
  EXPECT_STREQ(getenv("HXC_PUT_TEST"), "a=b");
  char bad[] = "no equals sign";
  EXPECT_EQ(HXCPutenv(bad), -1);
}

}  // namespace
