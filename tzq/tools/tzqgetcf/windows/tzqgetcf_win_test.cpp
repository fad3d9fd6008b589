// tzqgetcf on wine: the collector on the real registry and files (the machine key remapped to
// a key of this test process), and the program with its resource library.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <iphlpapi.h>
#include <tlhelp32.h>
#include <wbemcli.h>

#include <clocale>
#include <map>
#include <string>

#include "HXCWinSeam.h"
#include "WinTesting.h"
#include "lib/platform/HXCProcess.h"
#include "tools/tzqgetcf/App.h"
#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/DSSState.h"
#include "tools/tzqgetcf/FileVersions.h"
#include "tools/tzqgetcf/FileTree.h"
#include "tools/tzqgetcf/GetcfTesting.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"
#include "tools/tzqgetcf/windows/MfcLite.h"
#include "tools/tzqgetcf/windows/Win32GetcfHost.h"

namespace tzqgetcf {
namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

class TestHost : public Win32GetcfHost {
 public:
  std::wstring console;
  int keys_opened = 0;  // of the product's own key
  std::vector<std::wstring> keys;
  LocalTime now{2015, 6, 9, 21, 31, 59};
  void Print(const std::wstring& text) override { console += text; }
  LocalTime Now() override { return now; }
  unsigned long OpenKey(const std::wstring& subkey, void** key) override {
    if (subkey == L"SOFTWARE\\TALIVEN\\QLNStzq\\Base") ++keys_opened;
    keys.push_back(subkey);
    return Win32GetcfHost::OpenKey(subkey, key);
  }
};

// Runs a Unix tool of the machine (wine starts them), for what Windows calls cannot do here.
void RunUnix(const std::string& line) {
  int code = -1;
  char *out = nullptr, *err = nullptr;
  ASSERT_EQ(HXCCreatePipedProcess(line.c_str(), &out, &err, &code), 0) << line;
  delete[] out;
  delete[] err;
  ASSERT_EQ(code, 0) << line;
}

std::string UnixPath(const std::string& dos) {  // Z:\a\b -> /a/b
  std::string p = dos.substr(2);
  for (char& c : p) c = c == '\\' ? '/' : c;
  return p;
}

class TzqgetcfWine : public ::testing::Test {
 protected:
  void SetUp() override {
    setlocale(LC_ALL, "");
    ASSERT_FALSE(tmp_.path().empty());
    // The real key of the machine stays untouched: HKLM is this process's own key.
    key_ = "Software\\qlns-getcf-test-" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &root_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, root_), ERROR_SUCCESS);
    GetCurrentDirectoryW(MAX_PATH, cwd_);
    SetEnvironmentVariableW(L"TZQ_CONF", nullptr);
    base_ = Wide(tmp_.path()) + L"\\out";
    work_ = base_ + L"\\tzqgetcf\\0609_2131";
    InstallProduct();
  }
  // The product as the collectors find it: its bin folder (the stub programs) on the path, the
  // Perl folder, the home with its lock, log, ldf and diag folders, the managed-host package's
  // key and var folder, the message root. The collectors a test does not look at then run
  // without failures.
  void InstallProduct() {
    wchar_t path[32768];
    DWORD n = GetEnvironmentVariableW(L"PATH", path, 32768);
    old_path_ = n > 0 && n < 32768 ? path : L"";
    stubs_ = mfc::ProgramFolder() + L"QLNStzq\\bin";
    SetEnvironmentVariableW(L"PATH", (old_path_ + L";" + stubs_).c_str());
    product_ = Wide(tmp_.file("product"));
    for (const wchar_t* d : {L"", L"\\lock", L"\\log", L"\\ldf", L"\\diag", L"\\perl", L"\\var",
                             L"\\hxc", L"\\hxc\\messages", L"\\hxc\\messages\\en"})
      CreateDirectoryW((product_ + d).c_str(), nullptr);
    SetEnvironmentVariableW(L"QLNS_PERL_BIN", (product_ + L"\\perl").c_str());
    SetEnvironmentVariableW(L"TZQ_HOME", product_.c_str());
    SetEnvironmentVariableW(L"TZQ_MESSAGES_DIR", (product_ + L"\\hxc").c_str());
    SetString(L"SOFTWARE\\Korvane\\FXQH\\dremx\\config", L"var_dir", product_ + L"\\var");
  }
  void SetString(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void TearDown() override {
    SetCurrentDirectoryW(cwd_);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegCloseKey(root_);
    RegDeleteTreeA(HKEY_CURRENT_USER, key_.c_str());
    SetEnvironmentVariableW(L"TZQ_CONF", nullptr);
    for (const wchar_t* v : {L"TZQ_HOME", L"QLNS_PERL_BIN", L"TZQ_MESSAGES_DIR",
                             L"QLNS_TEST_EVENT_LOGS", L"QLNS_STUB_TESSARINES",
                             L"QLNS_STUB_PROBE_STATUS", L"HXC_HOME"})
      SetEnvironmentVariableW(v, nullptr);
    SetEnvironmentVariableW(L"PATH", old_path_.c_str());
    for (const std::string& link : links_) RunUnix("Z:\\bin\\rm -f " + UnixPath(link));
  }

  void SetHome(const wchar_t* type_name, DWORD type, const void* data, DWORD size) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TALIVEN\\QLNStzq\\Base", 0, nullptr,
                              0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS)
        << Narrow(type_name);
    ASSERT_EQ(RegSetValueExW(k, L"HomeDirectory", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  std::wstring MakeHome(bool web = true) {
    const std::string home = tmp_.file("home");
    CreateDirectoryA(home.c_str(), nullptr);
    CreateDirectoryA((home + "\\conf").c_str(), nullptr);
    Write(home + "\\conf\\tzqd.conf", "conf");
    if (web) {
      CreateDirectoryA((home + "\\web").c_str(), nullptr);
      CreateDirectoryA((home + "\\web\\sub").c_str(), nullptr);
      CreateDirectoryA((home + "\\web\\empty").c_str(), nullptr);
      Write(home + "\\web\\index.cfg", "web");
      Write(home + "\\web\\sub\\page.cfg", "page");
    }
    return Wide(home);
  }
  static void Write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  int Run(TestHost& host, const wchar_t* option) {
    return TzqgetcfMain(host, {L"tzqgetcf.exe", L"-o", base_, option});
  }
  std::string Log() { return wintest::read_file(Narrow(work_) + "\\log.txt"); }
  static bool Exists(const std::wstring& p) {
    return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  wintest::TempDir tmp_;
  std::string key_;
  HKEY root_ = nullptr;
  wchar_t cwd_[MAX_PATH] = {};
  std::wstring base_, work_;
  std::vector<std::string> links_;
  std::wstring old_path_, stubs_, product_;
};

TEST_F(TzqgetcfWine, CopiesConfAndWebFromTzqConfWithoutOpeningTheRegistry) {
  const std::wstring home = MakeHome();
  SetEnvironmentVariableW(L"TZQ_CONF", home.c_str());
  TestHost host;
  EXPECT_EQ(Run(host, L"-conf"), 0);
  EXPECT_EQ(host.keys_opened, 0);
  const std::string log = Log();
  for (const char* line : {"DSS Conf  :  Executing\r\n", "DSS Conf  :  Copying conf files\r\n",
                           "DSS Conf  :  Copying web conf files\r\n",
                           "DSS Conf  :  Completed\r\n", "TZQGETCF   :  Return Code: 0\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(wintest::read_file(Narrow(work_) + "\\conf\\tzqd.conf"), "conf");
  EXPECT_EQ(wintest::read_file(Narrow(work_) + "\\web\\index.cfg"), "web");
  EXPECT_EQ(wintest::read_file(Narrow(work_) + "\\web\\sub\\page.cfg"), "page");
  EXPECT_TRUE(Exists(work_ + L"\\web\\empty"));
  EXPECT_NE(host.console.find(L"Collecting diagnostics into " + work_), std::wstring::npos);
  // The console shows "(C)"; the log keeps the sign, in the locale's code page.
  EXPECT_NE(host.console.find(L"collector (C) Taliven"), std::wstring::npos);
  EXPECT_EQ(log.rfind("TZQGETCF diagnostics collector ", 0), 0u) << log;
  EXPECT_EQ(log.find("(C)"), std::string::npos) << log;
}

TEST_F(TzqgetcfWine, ReportsTheRegistryKeyTheValueAndAMissingWebFolder) {
  {
    TestHost host;  // no key
    EXPECT_EQ(Run(host, L"-conf"), 1);
    EXPECT_NE(Log().find("DSS Conf  :  ERROR: 2 accessing registry key "
                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\TALIVEN\\QLNStzq\\Base\r\n"),
              std::string::npos)
        << Log();
  }
  {
    const DWORD number = 5;
    SetHome(L"dword", REG_DWORD, &number, sizeof number);
    TestHost host;
    EXPECT_EQ(Run(host, L"-conf"), 1);
    EXPECT_NE(Log().find("ERROR: 13 accessing registry value "
                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\TALIVEN\\QLNStzq\\Base\\HomeDirectory\r\n"),
              std::string::npos)
        << Log();
  }
  {
    const std::wstring home = MakeHome(false);
    SetHome(L"sz", REG_SZ, home.c_str(), static_cast<DWORD>((home.size() + 1) * 2));
    TestHost host;
    EXPECT_EQ(Run(host, L"-conf"), 1);
    const std::string log = Log();
    EXPECT_NE(log.find("Copying conf files"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: 2 accessing directory " + Narrow(home) + "\\web\\\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(host.console.find(L"return code 1"), std::wstring::npos);
  }
}

TEST_F(TzqgetcfWine, ASecondRunInTheSameMinuteReplacesTheFolderAndSparesALinkTarget) {
  TestHost host;
  ASSERT_EQ(Run(host, L"-lock"), 0);
  const std::string work = Narrow(work_);
  Write(work + "\\stale.txt", "old");
  CreateDirectoryA((work + "\\old").c_str(), nullptr);
  Write(work + "\\old\\stale.txt", "old");
  const std::string target = tmp_.file("keep");
  CreateDirectoryA(target.c_str(), nullptr);
  Write(target + "\\precious.txt", "keep");
  // Wine shows a Unix symbolic link as a reparse point, as Windows shows a junction.
  RunUnix("Z:\\bin\\ln -s " + UnixPath(target) + " " + UnixPath(work + "\\link"));
  links_.push_back(work + "\\link");
  ASSERT_TRUE(GetFileAttributesA((work + "\\link").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  TestHost again;
  EXPECT_EQ(Run(again, L"-lock"), 0);
  EXPECT_EQ(wintest::read_file(target + "\\precious.txt"), "keep");
  EXPECT_FALSE(Exists(work_ + L"\\stale.txt"));
  EXPECT_FALSE(Exists(work_ + L"\\old"));
  EXPECT_EQ(Log().find("Executing diagnostics"), Log().rfind("Executing diagnostics"));
}

TEST_F(TzqgetcfWine, WithoutTheConfBitThereIsNoConfLineAndNoConfFolder) {
  SetEnvironmentVariableW(L"TZQ_CONF", MakeHome().c_str());
  TestHost host;
  EXPECT_EQ(Run(host, L"-lock"), 0);
  EXPECT_EQ(Log().find("DSS Conf"), std::string::npos);
  EXPECT_FALSE(Exists(work_ + L"\\conf"));
  EXPECT_FALSE(Exists(work_ + L"\\web"));
}

TEST_F(TzqgetcfWine, CopyTreeReplacesReadOnlyFilesAndGoesOnAfterAFailure) {
  const std::wstring home = MakeHome();
  const std::wstring to = Wide(tmp_.file("copy"));
  CreateDirectoryW(to.c_str(), nullptr);
  const std::wstring ro = to + L"\\index.cfg";
  Write(Narrow(ro), "stale");
  SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY);
  // A locked source file fails; the copy goes on with the others.
  HANDLE busy = CreateFileW((home + L"\\web\\sub\\page.cfg").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  Win32GetcfHost host;
  EXPECT_EQ(CopyTree(host, home + L"\\web\\", to), 1);
  CloseHandle(busy);
  EXPECT_EQ(wintest::read_file(Narrow(ro)), "web");
  EXPECT_TRUE(Exists(to + L"\\empty"));
  SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(TzqgetcfWine, ACollectorThatGivesUpEndsTheRunWithStatusOne) {
  SetEnvironmentVariableW(L"TZQ_CONF", MakeHome().c_str());
  TestHost host;
  App app(host);
  ASSERT_EQ(host.LoadResourceLibrary(kEnglishLibrary), 0u);
  tzqgetcf::testing::GivingUp state(L"state.txt");
  app.ReplaceCollector(kState, &state);
  int status = -1;
  try {
    app.Init({L"tzqgetcf.exe", L"-o", base_, L"-conf"});
    app.Run();
    app.Exit();
  } catch (const RunEnd& end) {
    status = end.status;
  }
  EXPECT_EQ(status, 1);
  const std::string log = Log();
  EXPECT_EQ(log.find("DSS Conf"), std::string::npos) << log;  // not reached
  EXPECT_NE(log.find("Aborting.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DSS State :  Completed\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Return Code: 1\r\n"), std::string::npos) << log;
  EXPECT_NE(host.console.find(L"Cannot create the report file state.txt."), std::wstring::npos);
}

// The collectors of logs, commands and versions on wine: the stub programs, real message files
// registered for an event source, a real version resource; the event log's records scripted.

void WriteBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

TEST_F(TzqgetcfWine, EventRecordsGetTheirTextsFromRealMessageFilesInListOrder) {
  const std::wstring logs = Wide(tmp_.file("logs"));
  CreateDirectoryW(logs.c_str(), nullptr);
  std::vector<uint8_t> records = testing::EventRecordBytes(1, 0x40000017, 1433885519, L"Tzq%Src",
                                                          {L"C:", L"full"});
  const std::vector<uint8_t> big =
      testing::EventRecordBytes(4, 5, 1433885519, L"Big", {L"x"}, 200 * 1024);
  records.insert(records.end(), big.begin(), big.end());
  WriteBytes(logs + L"\\Application.records", records);
  WriteBytes(logs + L"\\Security.records", {});
  SetEnvironmentVariableW(L"QLNS_TEST_EVENT_LOGS", logs.c_str());
  const std::wstring dir = mfc::ProgramFolder();
  SetString(L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\application\\Tzq%Src",
            L"EventMessageFile", dir + L"messages_a.dll;;" + dir + L"missing.dll;" + dir + L"messages_b.dll");
  TestHost host;
  EXPECT_EQ(Run(host, L"-app"), 0) << Log();
  const std::string text = wintest::read_file(Narrow(work_) + "\\evt\\Application.txt");
  const std::string header = "\r\n" + std::string(32, '-') + "ERROR" + std::string(36, '-') + "\r\n";
  EXPECT_EQ(text.rfind(header, 0), 0u) << text;
  // The message texts go out unchanged: their own CR LF gains a CR in text mode.
  const size_t id =
      text.find("\t23 (0x40000017)\tTzq%Src\r\nA: disk C: is full.[]\r\r\nB: full\r\r\n");
  EXPECT_NE(id, std::string::npos) << text;
  EXPECT_NE(text.find("\t5 (0x00000005)\tBig\r\n", id), std::string::npos) << text;
  EXPECT_TRUE(Exists(work_ + L"\\evt\\Application.Evt"));
  EXPECT_FALSE(Exists(work_ + L"\\evt\\Security.txt"));

  TestHost sec;
  EXPECT_EQ(Run(sec, L"-sec"), 0) << Log();
  EXPECT_EQ(wintest::read_file(Narrow(work_) + "\\evt\\Security.txt"), "");
  EXPECT_TRUE(Exists(work_ + L"\\evt\\Security.Evt"));
  EXPECT_FALSE(Exists(work_ + L"\\evt\\Application.txt"));

  HXCWinSeam windows2003{};
  windows2003.GetVersionExW = [](LPOSVERSIONINFOW v) -> BOOL {
    v->dwMajorVersion = 5;
    v->dwMinorVersion = 2;
    return TRUE;
  };
  HXCWinSeamScope scope(windows2003);
  TestHost old;
  EXPECT_EQ(Run(old, L"-hw"), 0) << Log();
  EXPECT_NE(Log().find("DSS Evt   :  Not Windows 2008 platform...Skipping Hardware Event log. \r\n"),
            std::string::npos)
      << Log();
}

TEST_F(TzqgetcfWine, ProductCommandsRunByFullPathWithEachNameOneArgument) {
  SetEnvironmentVariableW(L"QLNS_STUB_TESSARINES", L"alpha;a&b \"x\"");
  TestHost host;
  EXPECT_EQ(Run(host, L"-lock"), 0) << Log();
  const std::string tzq = Narrow(work_) + "\\tzq\\";
  const std::string stubs = Narrow(stubs_) + "\\";
  EXPECT_EQ(wintest::read_file(tzq + "tzqd_version.txt"), "tzqd.exe [-version]\r\n");
  EXPECT_EQ(wintest::read_file(tzq + "tzqsvc_display_alpha.txt"), "tzqsvc.exe [-display] [alpha]\r\n");
  EXPECT_EQ(wintest::read_file(tzq + "tzqsvc_showplan_a_b.txt"), "tzqsvc.exe [-showplan] [a&b]\r\n");
  EXPECT_EQ(wintest::read_file(tzq + "tzqgrp _state.txt"), "tzqgrp.exe [-state]\r\n");
  EXPECT_TRUE(Exists(work_ + L"\\tzq\\tasklist_v.txt"));
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW((work_ + L"\\tzq\\*.txt").c_str(), &d);
  int files = 0;
  if (h != INVALID_HANDLE_VALUE) {
    do ++files;
    while (FindNextFileW(h, &d));
    FindClose(h);
  }
  EXPECT_EQ(files, 13);  // 3 + 2 x 4 + 2
  SetEnvironmentVariableW(L"PATH", old_path_.c_str());
  TestHost off;
  EXPECT_EQ(Run(off, L"-lock"), 1);
  EXPECT_NE(Log().find("DSS HA    :  ERROR: Could not find bin directory. Skipping TZQ commands.\r\n"),
            std::string::npos);
}

TEST_F(TzqgetcfWine, TheVersionInventoryAndListingReadTheRealResource) {
  CreateDirectoryW((product_ + L"\\comms").c_str(), nullptr);
  const std::wstring dll = product_ + L"\\comms\\TzqVer.dll";
  ASSERT_TRUE(CopyFileW((mfc::ProgramFolder() + L"tzqver.dll").c_str(), dll.c_str(), FALSE));
  HANDLE f = CreateFileW(dll.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  const uint64_t t = testing::FileTimeOf(2015, 6, 9, 13, 5, 0);
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  ASSERT_TRUE(SetFileTime(f, nullptr, nullptr, &ft));
  CloseHandle(f);
  TestHost host;
  EXPECT_EQ(Run(host, L"-haver"), 0) << Log();
  const std::string comms = wintest::read_file(Narrow(work_) + "\\haver\\commsversion.txt");
  EXPECT_EQ(comms.rfind("File name                      Modify Date & Time     Size    Product Ver "
                        "   File Ver       Description\r\n-----------------------------",
                        0),
            0u)
      << comms;
  EXPECT_NE(comms.find("tzqver.dll                     6/09/2015  1:05:00 PM"), std::string::npos)
      << comms;
  EXPECT_NE(comms.find(" 6.1            6.1.0.123      Tzq library\r\n"), std::string::npos) << comms;
  const std::string home = wintest::read_file(Narrow(work_) + "\\haver\\tzq_homeversion.txt");
  EXPECT_NE(home.find("All files in " + Narrow(product_) + "\\comms\\\r\n\r\ntzqver.dll"),
            std::string::npos)
      << home;
  const std::string dirs = wintest::read_file(Narrow(work_) + "\\haver\\TZQdirs.txt");
  EXPECT_EQ(dirs.rfind("dir /s \"" + Narrow(product_) + "\" \r\n", 0), 0u) << dirs;
  EXPECT_EQ(FileVersionEntry(host, dll), L"FileName : " + dll + L"\nVersion : 6.1.0.123\n\n");
  EXPECT_EQ(FileVersionEntry(host, product_ + L"\\missing.dll"),
            L"FileName : " + product_ + L"\\missing.dll\nVersion : \n\n");
}

TEST_F(TzqgetcfWine, TheCopiesTakeLockFilesAndWithTheRegistryHomeTzqauthWithoutPrivateKeys) {
  Write(Narrow(product_) + "\\lock\\tzqd.lck", "lock");
  Write(Narrow(product_) + "\\log\\tzqd.log", "log");
  CreateDirectoryW((product_ + L"\\var\\tzqauth").c_str(), nullptr);
  Write(Narrow(product_) + "\\var\\tzqauth\\trust.pem", "-----BEGIN CERTIFICATE-----\n");
  Write(Narrow(product_) + "\\var\\tzqauth\\host.key", "-----BEGIN PRIVATE KEY-----\n");
  const std::wstring store = product_ + L"\\var\\spool\\addons\\store";
  SHCreateDirectoryExW(nullptr, (store + L"\\pkg\\QLNStzq-6.1").c_str(), nullptr);
  Write(Narrow(store) + "\\pkg\\QLNStzq-6.1\\setup.log", "setup");
  Write(Narrow(store) + "\\pkg\\QLNStzq-6.1\\data.bin", "data");
  RemoveDirectoryW((product_ + L"\\diag").c_str());
  SetEnvironmentVariableW(L"TZQ_HOME", nullptr);
  SetString(L"SOFTWARE\\TALIVEN\\QLNStzq\\Base", L"HomeDirectory", product_);
  SetString(L"SOFTWARE\\TALIVEN\\QLNStzq\\Base", L"VarDirectory", product_ + L"\\var");
  TestHost host;
  EXPECT_EQ(Run(host, L"-log"), 1);  // the lock collector is not selected; the log one runs
  const std::string work = Narrow(work_);
  EXPECT_EQ(wintest::read_file(work + "\\log\\tzqd.log"), "log");
  EXPECT_EQ(wintest::read_file(work + "\\tzqauth\\trust.pem"), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_FALSE(Exists(work_ + L"\\tzqauth\\host.key"));
  EXPECT_EQ(wintest::read_file(work + "\\log\\install\\setup.log"), "setup");
  EXPECT_FALSE(Exists(work_ + L"\\log\\install\\data.bin"));
  EXPECT_NE(Log().find("DSS Log   :  ERROR: 2 accessing directory " + Narrow(product_) + "\\diag\\\r\n"),
            std::string::npos) << Log();

  SetEnvironmentVariableW(L"TZQ_HOME", product_.c_str());
  // The default run's other collectors find their logs and folders.
  const std::wstring logs = Wide(tmp_.file("logs"));
  CreateDirectoryW(logs.c_str(), nullptr);
  for (const wchar_t* log : {L"Application", L"HardwareEvents", L"System"})
    WriteBytes(logs + L"\\" + log + L".records", {});
  SetEnvironmentVariableW(L"QLNS_TEST_EVENT_LOGS", logs.c_str());
  CreateDirectoryW((product_ + L"\\conf").c_str(), nullptr);
  CreateDirectoryW((product_ + L"\\web").c_str(), nullptr);
  SetEnvironmentVariableW(L"TZQ_CONF", product_.c_str());
  CreateDirectoryW((product_ + L"\\diag").c_str(), nullptr);
  TestHost lock;
  // Only the state collector fails: no drive tools on the path, wine serves no server
  // information nor shares, and its privilege lookups fail (those lines carry the privilege).
  EXPECT_EQ(Run(lock, L"-default"), 1) << Log();
  for (size_t at = Log().find("ERROR"); at != std::string::npos; at = Log().find("ERROR", at + 1))
    EXPECT_TRUE(Log().compare(at - 13, 13, "DSS State :  ") == 0 || Log().compare(at - 13, 13, "Privilege:  ") == 0 ||
                Log().compare(at - 12, 12, "Privilege:  ") == 0)
        << Log().substr(at - 30, 120);
  EXPECT_NE(Log().find("DSS Lock  :  Copying lock files\r\n"), std::string::npos) << Log();
  EXPECT_EQ(wintest::read_file(work + "\\lock\\tzqd.lck"), "lock");
  EXPECT_EQ(lock.keys_opened, 0);
  EXPECT_FALSE(Exists(work_ + L"\\tzqauth"));
}

TEST_F(TzqgetcfWine, TheDriveToolsRunFromTheirFolderOnThePathAndTheCrashDumpsAreCopied) {
  const std::wstring tools = mfc::ProgramFolder() + L"Marovel\\bin";
  SetEnvironmentVariableW(L"PATH", (old_path_ + L";" + stubs_ + L";" + tools).c_str());
  // The tools work in the current folder; it is the test's own.
  const std::wstring here = Wide(tmp_.file("here"));
  CreateDirectoryW(here.c_str(), nullptr);
  ASSERT_TRUE(SetCurrentDirectoryW(here.c_str()));
  const std::wstring hxc = Wide(tmp_.file("hxc"));
  CreateDirectoryW(hxc.c_str(), nullptr);
  CreateDirectoryW((hxc + L"\\log").c_str(), nullptr);
  CreateDirectoryW((hxc + L"\\log\\drwatsn").c_str(), nullptr);
  CreateDirectoryW((hxc + L"\\log\\drwatsn\\app").c_str(), nullptr);
  Write(Narrow(hxc) + "\\log\\drwatsn\\app\\user.dmp", "dump");
  SetEnvironmentVariableW(L"HXC_HOME", hxc.c_str());
  const std::string state = Narrow(work_) + "\\state\\";
  for (int status : {0, 3}) {
    SetCurrentDirectoryW(here.c_str());
    SetEnvironmentVariableW(L"QLNS_STUB_PROBE_STATUS", std::to_wstring(status).c_str());
    TestHost host;
    // Wine serves no server information nor shares, so the run ends with the error flag.
    EXPECT_EQ(Run(host, L"-state"), 1) << Log();
    EXPECT_EQ(wintest::read_file(state + "volprobe.txt"), "drives");
    EXPECT_EQ(wintest::read_file(state + "vmvolprobe.txt"), status == 0 ? "vm drives" : "vmvolprobe.exe console");
    for (const wchar_t* f : {L"driveinfo.txt", L"VMDriveInfo.txt", L"vmvolprobe.txt"})
      EXPECT_FALSE(Exists(here + L"\\" + f)) << Narrow(f);
    EXPECT_EQ(wintest::read_file(state + "app\\user.dmp"), "dump");
    EXPECT_EQ(Log().find("Could not find bin directory"), std::string::npos) << Log();
    const std::string server = wintest::read_file(state + "server.txt");
    EXPECT_EQ(server.rfind("\r\nFile System Information\r\n", 0), 0u) << server;
    EXPECT_NE(server.find("\r\nMemory Statistics\r\n\tTotal Physical Memory:     "), std::string::npos);
    EXPECT_NE(Log().find("DSS State :  ERROR: Could not dump server information. Skipping server information.\r\n"),
              std::string::npos);
    EXPECT_NE(Log().find("DSS State :  Completed\r\n"), std::string::npos);
  }
  SetEnvironmentVariableW(L"HXC_HOME", nullptr);
  SetEnvironmentVariableW(L"PATH", old_path_.c_str());
  TestHost off;
  EXPECT_EQ(Run(off, L"-state"), 1);
  EXPECT_NE(Log().find("DSS State :  ERROR: Could not find bin directory. Skipping volprobe command.\r\n"),
            std::string::npos);
  EXPECT_NE(Log().find("DSS State :  INFORMATION: Could not find Dr. Watson log for VZT at \"\\log\\drwatsn \"\r\n"),
            std::string::npos) << Log();
}

TEST_F(TzqgetcfWine, TheRegistryReportsDumpRealKeysWithEveryValueType) {
  HKEY k, sub;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TALIVEN\\QLNStzq", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const auto set = [&](const wchar_t* name, DWORD type, const std::vector<uint8_t>& data) {
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  };
  set(L"Port", REG_DWORD, {0x3d, 0x37, 0, 0});
  set(L"Bin", REG_BINARY, {0x01, 0x0A, 0xFF});
  set(L"Q", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
  const std::wstring multi(L"one\0two\0three\0\0", 15);
  set(L"Multi", REG_MULTI_SZ,
      std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(multi.data()),
                           reinterpret_cast<const uint8_t*>(multi.data() + multi.size())));
  ASSERT_EQ(RegCreateKeyExW(k, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(sub, L"Log Window", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4);
  RegCloseKey(sub);
  RegCloseKey(k);
  TestHost host;
  Run(host, L"-state");
  const std::string text = wintest::read_file(Narrow(work_) + "\\state\\registry.txt");
  // The values in the order the registry enumerates them; each line as the writer makes it.
  EXPECT_EQ(text.rfind("\r\nTALIVEN Registry Structure\r\n[SOFTWARE\\TALIVEN\\QLNStzq]\r\n", 0), 0u) << text;
  for (const char* line : {"   Port:              0x373d\r\n", "   Bin:               <01 0a ff>\r\n",
                           "   Q:                 <type 0xb>\r\n",
                           "   Multi:             one\r\n                      two\r\n"
                           "                      three\r\n",
                           "   [Sub]\r\n      Log Window:        <Not dumped>\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(wintest::read_file(Narrow(work_) + "\\state\\serviceregs.txt").substr(0, 18),
            "\r\nTZQ Registry \r\n[");
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TALIVEN\\QLNStzq");
}

TEST_F(TzqgetcfWine, TheServiceTablesComeFromTheRealServiceManager) {
  TestHost host;
  Run(host, L"-state");
  const std::string text = wintest::read_file(Narrow(work_) + "\\state\\services.txt");
  const std::string head =
      "Display Name                                Service Name        Status     Startup   Flags     Start Name               \r\n"
      "------------------------------------------  ------------------  ---------  --------  --------  -------------------------\r\n";
  EXPECT_EQ(text.rfind("Driver Services\r\n\r\n" + head, 0), 0u) << text;
  const size_t win32 = text.find("\r\nWin32 Services\r\n\r\n" + head);
  ASSERT_NE(win32, std::string::npos) << text;
  // Wine runs some of its services and keeps others stopped; every row has its start text.
  EXPECT_NE(text.find("  Running    ", win32), std::string::npos) << text;
  EXPECT_NE(text.find("  *Stopped   ", win32), std::string::npos) << text;
  EXPECT_EQ(text.find("[unknown]"), std::string::npos) << text;
  EXPECT_EQ(Log().find("opening service"), std::string::npos) << Log();
}

TEST_F(TzqgetcfWine, TheAccountReportHasTheLocalGroupsNoDomainAndTheTokensPrivileges) {
  TestHost host;
  Run(host, L"-state");
  const std::string text = wintest::read_file(Narrow(work_) + "\\state\\useracct.txt");
  char domain[256] = {}, user[256] = {};
  GetEnvironmentVariableA("userdomain", domain, 256);
  GetEnvironmentVariableA("username", user, 256);
  EXPECT_EQ(text.rfind(std::string("User Acct: ") + domain + "\\" + user + "\r\n\r\nLocal Groups:\r\n", 0), 0u)
      << text;
  // Wine knows no domain: the global groups are left out and the privileges follow.
  EXPECT_EQ(text.find("Global Groups:"), std::string::npos) << text;
  EXPECT_NE(text.find("Local Groups:\r\n\tAdministrators\r\n\r\nPrivileges:\r\n"), std::string::npos) << text;
  // Wine's display-name lookup answers 122 however large the buffer: each privilege gets its
  // error line under its own programmatic name.
  EXPECT_NE(Log().find(" - SeChangeNotifyPrivilege:  ERROR: 122 looking up privileges\r\n"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("DSS State :  ERROR: Could not find the domain controller. Skipping global group dump.\r\n"),
            std::string::npos) << Log();
}

// The current folder as the step after the etc copy finds it.
class EtcHost : public TestHost {
 public:
  std::wstring cwd_after_etc;
  unsigned long WmiConnect() override {
    cwd_after_etc = CurrentDirectory();
    return TestHost::WmiConnect();
  }
};

std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return std::string();
  const size_t b = text.find(to, a + from.size());
  return text.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

TEST_F(TzqgetcfWine, TheNetworkEnvironmentAndSystemFileReportsComeFromWinesProgramsAndFiles) {
  SetEnvironmentVariableW(L"QLNS_PASSWORD", L"hunter2");
  EtcHost host;
  Run(host, L"-state");
  SetEnvironmentVariableW(L"QLNS_PASSWORD", nullptr);
  const std::string state = Narrow(work_) + "\\state\\";
  char root[MAX_PATH] = {};
  GetEnvironmentVariableA("SystemRoot", root, MAX_PATH);
  const std::string network = wintest::read_file(state + "network.txt");
  // ipconfig's own report first, then the two registry sections.
  const size_t sockets = network.find("\r\nWindows Socket Information\r\n");
  ASSERT_NE(sockets, std::string::npos) << network;
  char *out = nullptr, *err = nullptr;
  int code = -1;
  ASSERT_EQ(HXCCreatePipedProcess((std::string(root) + "\\system32\\ipconfig.exe /all").c_str(), &out,
                                  &err, &code),
            0);
  const std::string ipconfig = out ? out : "";
  delete[] out;
  delete[] err;
  EXPECT_NE(ipconfig.find("Hostname"), std::string::npos) << ipconfig;
  EXPECT_EQ(network.substr(0, sockets), ipconfig);
  EXPECT_NE(network.find("\r\nLanmanWorkstation Provider Information\r\n", sockets), std::string::npos);
  const std::string netstat = wintest::read_file(state + "netstat.txt");
  size_t at = 0;
  for (const char* o : {"-r", "-an", "-s", "-e", "-a"}) {
    at = netstat.find(std::string("netstat ") + o + " command output \r\n========================= \r\n", at);
    EXPECT_NE(at, std::string::npos) << o << netstat;
  }
  // Wine has no nbtstat: its report holds the headings only.
  std::string nbtstat;
  for (const char* o : {"-c", "-n", "-nr", "-s", "-S"})
    nbtstat += std::string("nbtstat ") + o + " command output \r\n========================= \r\n";
  EXPECT_EQ(wintest::read_file(state + "nbtstat.txt"), nbtstat);
  const std::string environment = wintest::read_file(state + "environment.txt");
  EXPECT_NE(environment.find("\r\nQLNS_PASSWORD=********\r\n"), std::string::npos) << environment;
  EXPECT_EQ(environment.find("hunter2"), std::string::npos);
  EXPECT_NE(environment.rfind("\r\n="), environment.size() - 3);
  EXPECT_EQ(environment.find("\n="), std::string::npos) << environment;
  EXPECT_NE(environment[0], '=');
  const std::string version = wintest::read_file(state + "version.txt");
  EXPECT_EQ(version.rfind(std::string("Dlls in ") + root + "\\system32\r\n\r\nFile name ", 0), 0u)
      << version.substr(0, 300);
  EXPECT_NE(version.find("\r\nkernel32.dll "), std::string::npos);
  EXPECT_NE(version.find(std::string("\r\n\r\nDrivers in ") + root + "\\system32\\drivers\r\n\r\n"),
            std::string::npos);
  const std::string dirs = wintest::read_file(state + "dirsWINNT.txt");
  EXPECT_NE(dirs.find(std::string("Directory of ") + root), std::string::npos) << dirs.substr(0, 400);
  const std::string etc = std::string(root) + "\\system32\\drivers\\etc";
  EXPECT_EQ(wintest::read_file(state + "etc\\hosts"), wintest::read_file(etc + "\\hosts"));
  EXPECT_FALSE(wintest::read_file(etc + "\\hosts").empty());
  EXPECT_EQ(Narrow(host.cwd_after_etc), etc);
  const std::string processes = wintest::read_file(state + "processes.txt");
  size_t listed = 0;
  for (size_t p = processes.find("Process:\t\t"); p != std::string::npos; p = processes.find("Process:\t\t", p + 1))
    ++listed;
  EXPECT_GT(listed, 0u) << processes;
  EXPECT_NE(processes.find("Total processes running are : " + std::to_string(listed) + "\r\n"), std::string::npos)
      << processes;
  // Not this process itself; it may be another's parent (wine's services, started by a new
  // prefix's first program), so its number is looked for as a process's own, not as a PPID.
  EXPECT_EQ(processes.find("\nPID\t\t\t" + std::to_string(GetCurrentProcessId()) + "\r\n"), std::string::npos)
      << processes.substr(0, 400);
  EXPECT_NE(processes.find("Modules used\r\n\tBase Addr\tPath\r\n\t"), std::string::npos);
  // Wine's adapters, each with its type by the table and its interface row; none has a
  // current address.
  const std::string adapters = wintest::read_file(state + "adaptersinfo.txt");
  ULONG length = 0;
  ASSERT_EQ(GetAdaptersInfo(nullptr, &length), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  std::vector<uint8_t> buffer(length);
  auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  ASSERT_EQ(GetAdaptersInfo(list, &length), static_cast<DWORD>(NO_ERROR));
  int number = 0;
  at = 0;
  for (const IP_ADAPTER_INFO* a = list; a != nullptr; a = a->Next) {
    const std::string record = std::to_string(++number) + "]\r\nAdapterName = " + a->AdapterName + " \r\n";
    at = adapters.find(record, at);
    ASSERT_NE(at, std::string::npos) << record << adapters;
    const std::string type = Between(adapters.substr(at), "\r\nType = ", "\r\n");
    EXPECT_EQ(type, Narrow(AdapterTypeText(a->Type))) << record;
    EXPECT_EQ(Between(adapters.substr(at), "\r\nCurrent IP = ", "\r\n"),
              a->CurrentIpAddress ? a->CurrentIpAddress->IpAddress.String : "NULL");
  }
  EXPECT_GT(number, 0);
  EXPECT_NE(adapters.find("\r\nCurrent IP = NULL\r\n"), std::string::npos) << adapters;
  EXPECT_NE(adapters.find("\r\nIFROW Entry Information for the Adapter\r\nSpeed = "), std::string::npos);
  EXPECT_NE(Log().find("DSS State :  GetAdaptersInfo call was successfull\r\n"), std::string::npos);
  // Wine's management service connects and holds no installed product.
  EXPECT_EQ(wintest::read_file(state + "productsinsalled.txt"), "");
  EXPECT_NE(Log().find("DSS State :  Number of products installed : 0\r\n"), std::string::npos);
}

// A scripted management service behind the seam's locator: products as property values (a
// property missing from a product has no value); every object it hands out is counted until
// released.
struct WmiScript {
  bool connects = true;
  std::vector<std::map<std::wstring, std::wstring>> products;
  std::vector<std::wstring> asked;  // the namespace path, then each class enumerated
  int live = 0;
};
WmiScript* wmi_script = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
template <class I>
class Counted : public I {
 public:
  Counted() { ++wmi_script->live; }
  virtual ~Counted() { --wmi_script->live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(I))) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    return Other(iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual HRESULT Other(REFIID, void** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  ULONG refs_ = 1;
};

// What the proxy blanket is set through; the scripted service takes any.
class FakeSecurity : public Counted<IClientSecurity> {
 public:
  HRESULT STDMETHODCALLTYPE QueryBlanket(IUnknown*, DWORD*, DWORD*, OLECHAR**, DWORD*, DWORD*,
                                         void**, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBlanket(IUnknown*, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*,
                                       DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CopyProxy(IUnknown*, IUnknown**) override { return E_NOTIMPL; }
};

class FakeProduct : public Counted<IWbemClassObject> {
 public:
  explicit FakeProduct(std::map<std::wstring, std::wstring> values) : values_(std::move(values)) {}
  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
    VariantInit(value);
    auto it = values_.find(name);
    if (it == values_.end()) {
      value->vt = VT_NULL;
    } else {
      value->vt = VT_BSTR;
      value->bstrVal = SysAllocString(it->second.c_str());
    }
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet **ppQualSet) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT *pVal, CIMTYPE Type) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT *pQualifierVal, SAFEARRAY **pNames) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lEnumFlags) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR *strName, VARIANT *pVal, CIMTYPE *pType, LONG *plFlavor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet **ppQualSet) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject **ppCopy) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObjectText(LONG lFlags, BSTR *pstrObjectText) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG lFlags, IWbemClassObject **ppNewClass) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpawnInstance(LONG lFlags, IWbemClassObject **ppNewInstance) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareTo(LONG lFlags, IWbemClassObject *pCompareTo) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR wszName, BSTR *pstrClassName) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR strAncestor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject **ppInSignature, IWbemClassObject **ppOutSignature) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject *pInSignature, IWbemClassObject *pOutSignature) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR wszName) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG lEnumFlags) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NextMethod(LONG lFlags, BSTR *pstrName, IWbemClassObject **ppInSignature, IWbemClassObject **ppOutSignature) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR wszMethod, IWbemQualifierSet **ppQualSet) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR wszMethodName, BSTR *pstrClassName) override { return E_NOTIMPL; }

 private:
  std::map<std::wstring, std::wstring> values_;
};

class FakeProducts : public Counted<IEnumWbemClassObject> {
 public:
  HRESULT STDMETHODCALLTYPE Next(LONG, ULONG count, IWbemClassObject** objects,
                                 ULONG* returned) override {
    *returned = 0;
    if (count != 1 || next_ >= wmi_script->products.size()) return WBEM_S_FALSE;
    objects[0] = new FakeProduct(wmi_script->products[next_++]);
    *returned = 1;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NextAsync(ULONG uCount, IWbemObjectSink *pSink) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject **ppEnum) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Skip(LONG lTimeout, ULONG nCount) override { return E_NOTIMPL; }

 private:
  size_t next_ = 0;
};

class FakeServices : public Counted<IWbemServices> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR filter, LONG flags, IWbemContext*,
                                               IEnumWbemClassObject** out) override {
    wmi_script->asked.push_back(FormatText(L"%ls %#x", filter, static_cast<unsigned>(flags)));
    *out = new FakeProducts;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext *pCtx, IWbemServices **ppWorkingNamespace, IWbemCallResult **ppResult) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink *pSink) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG lFlags, IWbemObjectSink **ppResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext *pCtx, IWbemClassObject **ppObject, IWbemCallResult **ppCallResult) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext *pCtx, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject *pObject, LONG lFlags, IWbemContext *pCtx, IWbemCallResult **ppCallResult) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject *pObject, LONG lFlags, IWbemContext *pCtx, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext *pCtx, IWbemCallResult **ppCallResult) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext *pCtx, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext *pCtx, IEnumWbemClassObject **ppEnum) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext *pCtx, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject *pInst, LONG lFlags, IWbemContext *pCtx, IWbemCallResult **ppCallResult) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject *pInst, LONG lFlags, IWbemContext *pCtx, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext *pCtx, IWbemCallResult **ppCallResult) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext *pCtx, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext *pCtx, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext *pCtx, IEnumWbemClassObject **ppEnum) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext *pCtx, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext *pCtx, IEnumWbemClassObject **ppEnum) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext *pCtx, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags, IWbemContext *pCtx, IWbemClassObject *pInParams, IWbemClassObject **ppOutParams, IWbemCallResult **ppCallResult) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags, IWbemContext *pCtx, IWbemClassObject *pInParams, IWbemObjectSink *pResponseHandler) override { return E_NOTIMPL; }

 protected:
  HRESULT Other(REFIID iid, void** out) override {
    if (!IsEqualIID(iid, IID_IClientSecurity)) return Counted::Other(iid, out);
    *out = static_cast<IClientSecurity*>(new FakeSecurity);
    return S_OK;
  }
};

class FakeLocator : public Counted<IWbemLocator> {
 public:
  HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR path, const BSTR, const BSTR, const BSTR,
                                          LONG, const BSTR, IWbemContext*,
                                          IWbemServices** out) override {
    wmi_script->asked.push_back(path);
    *out = new FakeServices;
    return WBEM_S_NO_ERROR;
  }

};
#pragma GCC diagnostic pop

HRESULT WINAPI ScriptedLocator(REFCLSID clsid, LPUNKNOWN, DWORD, REFIID iid, LPVOID* out) {
  *out = nullptr;
  if (!wmi_script->connects || !IsEqualCLSID(clsid, CLSID_WbemLocator) ||
      !IsEqualIID(iid, IID_IWbemLocator))
    return REGDB_E_CLASSNOTREG;
  *out = static_cast<IWbemLocator*>(new FakeLocator);
  return S_OK;
}

// The server, its shares with their volumes, memory and version as a Windows server answers
// them; the first service asked for and the module list of the first process asked for
// cannot be opened.
DWORD server_platform = 500;
std::vector<std::wstring> volume_roots;
std::wstring refused_service;
DWORD refused_pid = 0;

NET_API_STATUS WINAPI ScriptedServer(LMSTR, DWORD level, LPBYTE* buffer) {
  if (level != 102) return ERROR_INVALID_LEVEL;
  static wchar_t name[] = L"NODE1", path[] = L"c:\\";
  SERVER_INFO_102* info = nullptr;
  NetApiBufferAllocate(sizeof *info, reinterpret_cast<void**>(&info));
  *info = SERVER_INFO_102{};
  info->sv102_platform_id = server_platform;
  info->sv102_name = name;
  info->sv102_version_major = 6;
  info->sv102_version_minor = 1;
  info->sv102_type = 0x1 | 0x1000 | 0x8000;
  info->sv102_users = 10;
  info->sv102_disc = static_cast<LONG>(-1);
  info->sv102_userpath = path;
  *buffer = reinterpret_cast<LPBYTE>(info);
  return NERR_Success;
}

NET_API_STATUS WINAPI ScriptedShares(LMSTR, DWORD level, LPBYTE* buffer, DWORD, LPDWORD read,
                                     LPDWORD total, LPDWORD resume) {
  if (level != 502) return ERROR_INVALID_LEVEL;
  static wchar_t c[] = L"C$", c_path[] = L"C:\\", c_remark[] = L"Default share", ipc[] = L"IPC$",
                 ipc_remark[] = L"Remote IPC", x[] = L"X$", x_path[] = L"C:\\x", data[] = L"data",
                 data_path[] = L"C:\\data %TEMP%", data_remark[] = L"100% data", empty[] = L"";
  static SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  const SHARE_INFO_502 all[4] = {
      {c, 0x80000000u, c_remark, 0, static_cast<DWORD>(-1), 0, c_path, nullptr, 0, nullptr},
      {ipc, 0x80000003u, ipc_remark, 0, static_cast<DWORD>(-1), 1, empty, nullptr, 0, nullptr},
      {x, 0, empty, 0, static_cast<DWORD>(-1), 0, x_path, nullptr, 0, nullptr},
      {data, 0, data_remark, 0, 10, 2, data_path, nullptr, 0, &descriptor}};
  // Two pages of two, as a server with more shares than a page holds answers.
  const DWORD from = *resume;
  if (from >= 4) return ERROR_INVALID_PARAMETER;
  SHARE_INFO_502* shares = nullptr;
  NetApiBufferAllocate(2 * sizeof *shares, reinterpret_cast<void**>(&shares));
  shares[0] = all[from];
  shares[1] = all[from + 1];
  *buffer = reinterpret_cast<LPBYTE>(shares);
  *read = 2;
  *total = 4;
  *resume = from + 2;
  return from == 0 ? ERROR_MORE_DATA : NERR_Success;
}

BOOL WINAPI ScriptedVolume(LPCWSTR root, LPWSTR, DWORD, LPDWORD, LPDWORD max_component,
                           LPDWORD flags, LPWSTR file_system, DWORD size) {
  volume_roots.push_back(root);
  *max_component = 255;
  *flags = 0x2f;
  wcsncpy(file_system, L"NTFS", size);
  return TRUE;
}

BOOL WINAPI ScriptedFreeSpace(LPCWSTR, LPDWORD sectors, LPDWORD bytes, LPDWORD free_clusters,
                              LPDWORD total) {
  *sectors = 8;
  *bytes = 512;
  *free_clusters = 1000;
  *total = 4096000;
  return TRUE;
}

VOID WINAPI ScriptedMemory(LPMEMORYSTATUS m) {
  m->dwTotalPhys = 17179869184ull;
  m->dwAvailPhys = 1;
  m->dwTotalPageFile = 2;
  m->dwAvailPageFile = 3;
  m->dwTotalVirtual = 4;
  m->dwAvailVirtual = 5;
}

BOOL WINAPI Windows2003(LPOSVERSIONINFOW v) {
  v->dwMajorVersion = 5;
  v->dwMinorVersion = 2;
  return TRUE;
}

SC_HANDLE WINAPI RefusingFirstService(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  if (refused_service.empty() || refused_service == name) {
    refused_service = name;
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return OpenServiceW(manager, name, access);
}

HANDLE WINAPI RefusingFirstModules(DWORD flags, DWORD pid) {
  if (flags == TH32CS_SNAPMODULE && (refused_pid == 0 || refused_pid == pid)) {
    refused_pid = pid;
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateToolhelp32Snapshot(flags, pid);
}

TEST_F(TzqgetcfWine, WhatWineLacksComesFromTheSeamsScriptedDoubles) {
  const std::wstring version = L"Software\\Microsoft\\Windows NT\\CurrentVersion";
  SetString(version, L"CurrentBuildNumber", L"7601");
  SetString(version, L"CSDVersion", L"Service Pack 1");
  WmiScript script;
  script.products = {{{L"Caption", L"Alpha"}, {L"Description", L"Alpha suite"}, {L"Version", L"1.0"},
                      {L"InstallDate", L"20150101"}, {L"Vendor", L"Taliven"},
                      {L"IdentifyingNumber", L"{A}"}},
                     {{L"Caption", L"Beta"}, {L"Description", L"Beta suite"}, {L"Version", L"2.0"},
                      {L"Vendor", L"Taliven"}, {L"IdentifyingNumber", L"{B}"}}};
  wmi_script = &script;
  HXCWinSeam doubles{};
  doubles.NetServerGetInfo = ScriptedServer;
  doubles.NetShareEnum = ScriptedShares;
  doubles.GetVolumeInformationW = ScriptedVolume;
  doubles.GetDiskFreeSpaceW = ScriptedFreeSpace;
  doubles.GlobalMemoryStatus = ScriptedMemory;
  doubles.GetVersionExW = Windows2003;
  doubles.OpenServiceW = RefusingFirstService;
  doubles.CoCreateInstance = ScriptedLocator;
  doubles.CreateToolhelp32Snapshot = RefusingFirstModules;
  HXCWinSeamScope scope(doubles);
  refused_service.clear();
  refused_pid = 0;
  volume_roots.clear();
  TestHost host;
  Run(host, L"-state");
  const std::string state = Narrow(work_) + "\\state\\";
  const std::string server = wintest::read_file(state + "server.txt");
  const std::string row = "  NTFS     0000002f  255    4096     4096000       1000     16000        3\r\n";
  for (const std::string& part :
       {std::string("Server Name:     \tNODE1\r\nPlatform ID:     \tWindows NT 6.1.7601\r\n"
                    "Service Pack:    \tService Pack 1\r\nServer Types:    \r\n"
                    "                   \tWorkstation\r\n                   \tWindows NT\r\n"
                    "                   \tWindows NT Server\r\nPot. User Logon: \t10\r\n"),
        "---  -------  --------  ---  -------  ----------  ---------  --------  -------\r\nC$ " + row +
            "X$ " + row + "\r\nShares directories\r\n",
        std::string("------------  --------  ----------------------------------\r\n"
                    "C$            80000000  C:\\\r\nX$            00000000  C:\\x\r\n"
                    "data          00000000  C:\\data %TEMP%\r\n\r\nMemory Statistics\r\n"
                    "\tTotal Physical Memory:     17179869184 bytes\r\n")})
    EXPECT_NE(server.find(part), std::string::npos) << part << server;
  // The drive shares' volumes by the network path of the share on this computer; the others none.
  char computer[256] = {};
  GetEnvironmentVariableA("COMPUTERNAME", computer, sizeof computer);
  EXPECT_EQ(volume_roots, (std::vector<std::wstring>{L"\\\\" + Wide(computer) + L"\\C$\\",
                                                     L"\\\\" + Wide(computer) + L"\\X$\\"}));
  // A system of major version 5: the CID and SVCID sections only.
  const std::string msdtc = wintest::read_file(state + "MSDTC_regkeys.txt");
  EXPECT_EQ(msdtc.find(".local"), std::string::npos) << msdtc;
  EXPECT_NE(msdtc.find("======MSDTC SVCID keys======"), std::string::npos) << msdtc;
  // The service that could not be opened.
  ASSERT_FALSE(refused_service.empty());
  const std::string services = wintest::read_file(state + "services.txt");
  const std::string refused = "  " + Narrow(refused_service);
  const size_t at = services.find(refused + std::string(18 - std::min<size_t>(18, refused_service.size()), ' ') + "  ");
  ASSERT_NE(at, std::string::npos) << services;
  EXPECT_EQ(services.substr(services.find("  [unknown]", at), 23 + 25 + 2),
            "  [unknown]  00000000  " + std::string(25, ' ') + "\r\n");
  EXPECT_NE(Log().find("DSS State :  ERROR: 5 opening service " + Narrow(refused_service) + "\r\n\r\n"),
            std::string::npos) << Log();
  // The process whose modules could not be read.
  ASSERT_NE(refused_pid, 0u);
  EXPECT_NE(Log().find("DSS State :  WARNING: Could not find module information for process (PID : " +
                       std::to_string(refused_pid) + "). Error Code : 5\r\n"),
            std::string::npos) << Log();
  const std::string shares = wintest::read_file(state + "shareinformation.txt");
  EXPECT_EQ(shares,
            "\r\n1)Share = C$\r\nPath = C:\\\r\nRemark = Default share\r\nMaxUsers = 4294967295     \r\n"
            "Current Users = 0              \r\nType = Special share reserved for interprocess "
            "communication (IPC$) or remote administration of the server (ADMIN$)\r\n"
            "Is Valid Security Descriptor = No\r\n"
            "\r\n2)Share = IPC$\r\nPath = \r\nRemark = Remote IPC\r\nMaxUsers = 4294967295     \r\n"
            "Current Users = 1              \r\nType = Unknown type\r\nIs Valid Security Descriptor = No\r\n"
            "\r\n3)Share = X$\r\nPath = C:\\x\r\nRemark = \r\nMaxUsers = 4294967295     \r\n"
            "Current Users = 0              \r\nType = Disk Drive\r\nIs Valid Security Descriptor = No\r\n"
            "\r\n4)Share = data\r\nPath = C:\\data %TEMP%\r\nRemark = 100% data\r\n"
            "MaxUsers = 10             \r\nCurrent Users = 2              \r\nType = Disk Drive\r\n"
            "Is Valid Security Descriptor = Yes\r\n");
  EXPECT_EQ(wintest::read_file(state + "productsinsalled.txt"),
            "1) Caption : Alpha\r\nDescription : Alpha suite\r\nVersion : 1.0\r\n"
            "InstallDate : 20150101\r\nVendor : Taliven\r\nIdentifyingNumber : {A}\r\n\r\n"
            "2) Caption : Beta\r\nDescription : Beta suite\r\nVersion : 2.0\r\n"
            "InstallDate : \r\nVendor : Taliven\r\nIdentifyingNumber : {B}\r\n\r\n");
  EXPECT_EQ(script.asked, (std::vector<std::wstring>{L"\\\\.\\root\\CIMV2", L"Win32_Product 0x30"}));
  EXPECT_EQ(script.live, 0);
  size_t counts = 0;
  for (size_t p = Log().find("Number of products installed : 2\r\n"); p != std::string::npos;
       p = Log().find("Number of products installed : 2\r\n", p + 1))
    ++counts;
  EXPECT_EQ(counts, 6u);

  // Another platform; no management service.
  server_platform = 600;
  script.connects = false;
  TestHost other;
  Run(other, L"-state");
  server_platform = 500;
  EXPECT_NE(wintest::read_file(state + "server.txt").find("Platform ID:     \tUnknown (600) 6.1.7601\r\n"),
            std::string::npos);
  EXPECT_NE(other.console.find(L"Could not connect to the management service; installed products are not "
                               L"listed.\n"),
            std::wstring::npos)
      << Narrow(other.console);
  EXPECT_NE(Log().find("DSS State :  Error occurred while Connecting to WMI\r\n"), std::string::npos);
  EXPECT_FALSE(Exists(work_ + L"\\state\\productsinsalled.txt"));
  wmi_script = nullptr;
}

// The whole state collection by the program itself: every report of the step table and the
// etc folder. Wine lacks the server and share information, a domain and nbtstat, so the run
// ends with the error flag.
TEST_F(TzqgetcfWine, TheProgramsStateRunWritesEveryReportAndTheEtcFolder) {
  const std::wstring tools = mfc::ProgramFolder() + L"Marovel\\bin";
  SetEnvironmentVariableW(L"PATH", (old_path_ + L";" + stubs_ + L";" + tools).c_str());
  SetEnvironmentVariableW(L"QLNS_STUB_PROBE_STATUS", L"0");
  const std::wstring here = Wide(tmp_.file("here"));
  CreateDirectoryW(here.c_str(), nullptr);
  ASSERT_TRUE(SetCurrentDirectoryW(here.c_str()));
  const std::string exe = Narrow(mfc::ProgramFolder()) + "tzqgetcf.exe";
  char *out = nullptr, *err = nullptr;
  int code = -1;
  ASSERT_EQ(HXCCreatePipedProcess(("\"" + exe + "\" -o \"" + Narrow(base_) + "\" -state").c_str(), &out,
                                  &err, &code),
            0);
  delete[] out;
  delete[] err;
  EXPECT_EQ(code, 1);
  // The work folder is named by the clock of the run.
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((Narrow(base_) + "\\tzqgetcf\\*_*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  const std::string work = Narrow(base_) + "\\tzqgetcf\\" + found.cFileName;
  const std::string log = wintest::read_file(work + "\\log.txt");
  for (const char* report :
       {"volprobe.txt", "vmvolprobe.txt", "MSDTC_regkeys.txt", "fileversions.txt", "server.txt",
        "network.txt", "netstat.txt", "services.txt", "useracct.txt", "registry.txt",
        "serviceregs.txt", "scsi.txt", "environment.txt", "nbtstat.txt", "dirsWINNT.txt",
        "version.txt", "processes.txt", "shareinformation.txt", "adaptersinfo.txt",
        "KWD_KWDHA_Hotfixes.txt", "etc\\hosts"})
    EXPECT_TRUE(Exists(Wide(work + "\\state\\" + report))) << report << log;
  // Wine's management service holds no products: the report is there and empty.
  EXPECT_EQ(wintest::read_file(work + "\\state\\productsinsalled.txt"), "");
  EXPECT_NE(log.find("DSS State :  Dumping Adapters information.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DSS State :  Completed\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TZQGETCF   :  Return Code: 1\r\n"), std::string::npos) << log;
}

// The state folder's name taken by a file when the collector makes its folder.
class BlockedStateHost : public TestHost {
 public:
  unsigned long MakeDirectory(const std::wstring& path) override {
    const size_t n = path.size();
    if (n < 6 || path.compare(n - 6, 6, L"\\state") != 0) return TestHost::MakeDirectory(path);
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f) fclose(f);
    return ERROR_ALREADY_EXISTS;
  }
};

TEST_F(TzqgetcfWine, AFileWhereTheStateFolderShouldBeEndsTheRunAtItsFirstReport) {
  BlockedStateHost host;
  EXPECT_EQ(Run(host, L"-state"), 1);
  EXPECT_NE(host.console.find(L"Cannot create the report file MSDTC_regkeys.txt.\n"), std::wstring::npos)
      << Narrow(host.console);
  const std::string log = Log();
  EXPECT_NE(log.find("21:31:59 ERROR: Could not open MSDTC_regkeys.txt for write operation.\r\n"
                     "06/09/2015 21:31:59 Aborting.\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Dumping file versions."), std::string::npos);
  EXPECT_NE(log.find("DSS State :  Completed\r\n"), std::string::npos);
  EXPECT_NE(log.find("TZQGETCF   :  Return Code: 1\r\n"), std::string::npos);
}

TEST(TzqgetcfProgram, HelpPrintsBannerAndUsageWithStatusZero) {
  const std::string exe = Narrow(mfc::ProgramFolder()) + "tzqgetcf.exe";
  char *out = nullptr, *err = nullptr;
  int code = -1;
  ASSERT_EQ(HXCCreatePipedProcess(("\"" + exe + "\" -?").c_str(), &out, &err, &code), 0);
  const std::string text = out ? out : "";
  delete[] out;
  delete[] err;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text.rfind("TZQGETCF diagnostics collector (C) Taliven.", 0), 0u) << text;
  EXPECT_NE(text.find("Usage: tzqgetcf [-o <folder>] [options]"), std::string::npos) << text;
}

TEST(TzqgetcfProgram, WithoutItsResourceLibraryCollectsNothingAndFails) {
  wintest::TempDir tmp;
  const std::string exe = tmp.file("tzqgetcf.exe");
  ASSERT_TRUE(CopyFileA((Narrow(mfc::ProgramFolder()) + "tzqgetcf.exe").c_str(), exe.c_str(),
                        FALSE));
  char *out = nullptr, *err = nullptr;
  int code = -1;
  ASSERT_EQ(HXCCreatePipedProcess(("\"" + exe + "\" -o \"" + tmp.path() + "\"").c_str(), &out,
                                  &err, &code),
            0);
  const std::string text = out ? out : "";
  delete[] out;
  delete[] err;
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text.rfind("Could not load localized dll(tzqgetcf_Lang_", 0), 0u) << text;
  // The loader's code for a missing file: 126 on Windows, 2 on wine.
  EXPECT_TRUE(text.find(".dll). Error : 126\r\n") != std::string::npos ||
              text.find(".dll). Error : 2\r\n") != std::string::npos)
      << text;
  EXPECT_EQ(GetFileAttributesA(tmp.file("tzqgetcf").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace tzqgetcf
