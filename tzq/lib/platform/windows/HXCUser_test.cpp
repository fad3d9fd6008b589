// Users, console input, version tests, short paths, the SNMP trap command and the text
// scrambling on Windows. Tokens and versions come through their seams where wine cannot
// give the case (its token is always an administrator's, its version 6.1.7601).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/platform/HXCSystem.h"
#include "lib/platform/windows/HXCWinSeam.h"
#include "lib/platform/windows/WinTesting.h"

namespace {

// ---- Administrator test -------------------------------------------------------------------

int present_not_enabled(int* impersonating, int* present, int* enabled) {
  *impersonating = 0;
  *present = 1;
  *enabled = 0;
  return 0;
}
int impersonating_without_group(int* impersonating, int* present, int* enabled) {
  *impersonating = 1;
  *present = 0;
  *enabled = 0;
  return 0;
}
int unreadable(int*, int*, int*) { return -1; }

TEST(HXCIsUserRoot, AnswersFromTheEnabledAdministratorsGroup) {
  EXPECT_EQ(HXCIsUserRoot(), 0);  // wine's own token
  HXCSetAdminGroupSource(present_not_enabled);
  EXPECT_EQ(HXCIsUserRoot(), 1);
  HXCSetAdminGroupSource(impersonating_without_group);
  EXPECT_EQ(HXCIsUserRoot(), 1);
  HXCSetAdminGroupSource(unreadable);
  EXPECT_EQ(HXCIsUserRoot(), 1);
  HXCSetAdminGroupSource(nullptr);
  EXPECT_EQ(HXCIsUserRoot(), 0);
}

TEST(HXCGetPlatformUser, NamesTheThreadsUser) {
  char* user = HXCGetPlatformUser();
  ASSERT_NE(user, nullptr);
  EXPECT_GT(strlen(user), 0u);
  delete[] user;
  EXPECT_STREQ(HXCGetUserLoginName(), "");
}

TEST(HXCGetLastErrorText, GivesTheSystemsTextOrMinusOne) {
  char buf[256];
  EXPECT_EQ(HXCGetLastErrorText(ERROR_FILE_NOT_FOUND, buf, sizeof buf), 0);
  EXPECT_GT(strlen(buf), 0u);
  EXPECT_EQ(HXCGetLastErrorText(0, buf, sizeof buf), -1);
  EXPECT_EQ(HXCGetLastErrorText(2, nullptr, 10), -1);
  EXPECT_EQ(HXCGetLastErrorText(2, buf, 0), -1);
}

// ---- Console password input ---------------------------------------------------------------

TEST(HXCGetPass, FromAPipeFailsAtTheConsoleMode) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  HANDLE old = GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, r));
  char pass[32] = "stale";
  char errbuf[128] = {};
  int err = 0;
  const int rc = HXCGetPass("Password: ", pass, sizeof pass, errbuf, sizeof errbuf, &err);
  SetStdHandle(STD_INPUT_HANDLE, old);
  CloseHandle(r);
  CloseHandle(w);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(err, 0);
  char want[64];
  snprintf(want, sizeof want, "Cannot get console mode 0x%x", static_cast<unsigned>(err));
  EXPECT_STREQ(errbuf, want);
  EXPECT_EQ(pass[0], '\0');
}

// ---- Versions and processors --------------------------------------------------------------

// The version record of the seam (HXCWinSeam.h): what wine says (6.1.7601) is all it can say.
struct ScriptedVersion {
  DWORD major = 0, minor = 0, build = 0;
  const char* service_pack = "";
  bool fails = false;
};
ScriptedVersion g_version;

BOOL WINAPI scripted_version(LPOSVERSIONINFOA info) {
  if (g_version.fails) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  info->dwMajorVersion = g_version.major;
  info->dwMinorVersion = g_version.minor;
  info->dwBuildNumber = g_version.build;
  snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", g_version.service_pack);
  return TRUE;
}

struct VersionScope {
  HXCWinSeam calls = [] {
    HXCWinSeam c{};
    c.GetVersionExA = scripted_version;
    return c;
  }();
  HXCWinSeamScope scope{calls};
};

TEST(HXCIsOSVersion6OrLater, ComparesTheVersionAndKeepsTheAnswer) {
  EXPECT_NE(HXCIsOSVersion6OrLater(), 0);  // wine: 6.1
  EXPECT_EQ(HXCIsWindows2000(), 0);
  {
    g_version = {5, 0, 2195, "Service Pack 4"};
    VersionScope scripted;  // a new table forgets the kept answer
    EXPECT_EQ(HXCIsOSVersion6OrLater(), 0);
    EXPECT_EQ(HXCIsWindows2000(), 1);
    g_version = {6, 0, 6002, ""};
    EXPECT_EQ(HXCIsOSVersion6OrLater(), 0);  // computed once
    EXPECT_EQ(HXCIsWindows2000(), 0);
    VersionScope again;
    EXPECT_NE(HXCIsOSVersion6OrLater(), 0);
    g_version = {5, 1, 2600, ""};
    EXPECT_EQ(HXCIsWindows2000(), 0);
  }
  EXPECT_NE(HXCIsOSVersion6OrLater(), 0);  // the system's table back: its own answer
  EXPECT_GE(HXCGetNumProcessors(), 1);
  EXPECT_EQ(HXCCountProcessorBits(), __builtin_popcount(static_cast<unsigned>(HXCGetNumProcessors())));
}

// The descriptions read the same record as the version tests: one way to script it.
TEST(HXCGetSysInfo, WritesTheScriptedVersionOrQuestionMarks) {
  char buf[512];
  {
    g_version = {5, 0, 2195, "Service Pack 4"};
    VersionScope scripted;
    HXCGetSysInfo(buf, sizeof buf);
    EXPECT_NE(std::string(buf).find(",5.0,2195,Service Pack 4,"), std::string::npos) << buf;
    HXCGetSystemInfo(buf, sizeof buf);
    EXPECT_EQ(std::string(buf).substr(std::string(buf).rfind(',')), ",5.0") << buf;
    g_version.fails = true;
    HXCGetSysInfo(buf, sizeof buf);
    EXPECT_NE(std::string(buf).find(",?,?,?,"), std::string::npos) << buf;
    HXCGetSystemInfo(buf, sizeof buf);
    EXPECT_EQ(std::string(buf).substr(std::string(buf).rfind(',')), ",?") << buf;
  }
  HXCGetSystemInfo(buf, sizeof buf);
  EXPECT_EQ(std::string(buf).substr(std::string(buf).rfind(',')), ",6.1") << buf;
}

TEST(HXCGetHostName, GivesTheHostsName) {
  char* name = HXCGetHostName();
  ASSERT_NE(name, nullptr);
  EXPECT_GT(strlen(name), 0u);
  delete[] name;
}

// ---- Short paths ----------------------------------------------------------------------------

std::string shortened(const char* line) {
  char* s = HXCShortenQuotedPaths(line);
  std::string out = s != nullptr ? s : "(null)";
  delete[] s;
  return out;
}

TEST(HXCShortenQuotedPaths, ReplacesEachQuotedPathByItsShortForm) {
  EXPECT_EQ(shortened(nullptr), "(null)");
  EXPECT_EQ(shortened("run -v C:\\x y"), "run -v C:\\x y");
  char shortp[MAX_PATH];
  const DWORD n = GetShortPathNameA("C:\\Program Files", shortp, sizeof shortp);
  ASSERT_GT(n, 0u);
  ASSERT_STRNE(shortp, "C:\\Program Files");
  EXPECT_EQ(shortened("run 'C:\\Program Files' -v"), std::string("run ") + shortp + " -v");
  EXPECT_EQ(shortened("run '  C:\\Program Files' -v"), std::string("run ") + shortp + " -v");
  EXPECT_EQ(shortened("a '' b '   ' c"), "a  b  c");  // empty pieces dropped
  EXPECT_EQ(shortened("a 'C:\\no such dir' b"), "a C:\\no such dir b");
}

// ---- SNMP trap command --------------------------------------------------------------------

std::string snmp(const char* program, const char* text, const char* community = nullptr) {
  char* cmd = nullptr;
  HXCCreateSnmpCommand(&cmd, program, 162, "10.1.2.3", 7, text, community);
  std::string out = cmd != nullptr ? cmd : "";
  delete[] cmd;
  return out;
}

TEST(HXCCreateSnmpCommand, FormsTheTrapLineWithTheTextAsOneArgument) {
  EXPECT_EQ(snmp("C:\\bin\\snmptrap.exe", "disk full"),
            "C:\\bin\\snmptrap.exe -p 162 -c vantor -d 10.1.2.3 -g 6 -s 7 -t \"\" -e 1.3.6.1.4.1  "
            "1.3.6.1.4.1 octetstring \"disk full\"");
  EXPECT_EQ(snmp("C:\\bin\\snmptrap.exe", "x", "public"),
            "C:\\bin\\snmptrap.exe -p 162 -c public -d 10.1.2.3 -g 6 -s 7 -t \"\" -e 1.3.6.1.4.1  "
            "1.3.6.1.4.1 octetstring \"x\"");
  // A quote in the text, and a program path with a blank, stay one argument each.
  EXPECT_EQ(snmp("C:\\Program Files\\t.exe", "say \"hi\" & go"),
            "\"C:\\Program Files\\t.exe\" -p 162 -c vantor -d 10.1.2.3 -g 6 -s 7 -t \"\" -e "
            "1.3.6.1.4.1  1.3.6.1.4.1 octetstring \"say \\\"hi\\\" & go\"");
}

// ---- Text scrambling ----------------------------------------------------------------------

TEST(HXCEncrypt, TheTextComesBackOnlyWithItsKeyAndUnchanged) {
  char buf[2048] = "the secret text";
  int err = -1;
  ASSERT_EQ(HXCEncrypt(buf, sizeof buf, "k7", &err), 0) << err;
  EXPECT_EQ(err, 0);
  EXPECT_EQ(strncmp(buf, "k7", 2), 0);
  EXPECT_EQ(strstr(buf, "secret"), nullptr);
  const std::string sealed = buf;

  ASSERT_EQ(HXCDecrypt(buf, sizeof buf, &err), 0) << err;
  EXPECT_STREQ(buf, "the secret text");

  // A changed character of the protected bytes (the end of the text: the encrypted data and
  // its signature) is refused. Wine leaves the blob's descriptive header fields outside the
  // signature; changing those cannot change the text that comes back.
  for (size_t back : {1u, 2u, 40u, 100u}) {
    std::string changed = sealed;
    const size_t at = changed.size() - back;
    changed[at] = changed[at] == 'K' ? 'Q' : 'K';
    snprintf(buf, sizeof buf, "%s", changed.c_str());
    EXPECT_EQ(HXCDecrypt(buf, sizeof buf, &err), -1) << back;
    EXPECT_NE(err, 0);
  }
  snprintf(buf, sizeof buf, "%s", (sealed + "K").c_str());  // an odd count of characters
  EXPECT_EQ(HXCDecrypt(buf, sizeof buf, &err), -1);
  snprintf(buf, sizeof buf, "%s", (sealed.substr(0, 10) + "a" + sealed.substr(11)).c_str());
  EXPECT_EQ(HXCDecrypt(buf, sizeof buf, &err), -1);  // not of the alphabet

  std::string other = sealed;
  other[0] = 'x';
  snprintf(buf, sizeof buf, "%s", other.c_str());
  EXPECT_EQ(HXCDecrypt(buf, sizeof buf, &err), -1);

  char small[16] = "abc";
  EXPECT_EQ(HXCEncrypt(small, sizeof small, "k7", &err), -1);
  EXPECT_STREQ(small, "abc");  // unchanged when it does not fit
}

}  // namespace
