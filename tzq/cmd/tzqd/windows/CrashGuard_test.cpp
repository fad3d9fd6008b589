// The daemon's program entry under wine: a MAIN that writes through a null pointer, guarded or
// not, the first-failure dump, and the Dr. Watson step with its stand-in on a system the
// version query calls 5.2. The registry, the exception, the inherited event and the process
// start are wine's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tzqd/windows/CrashGuard.h"
#include "lib/platform/windows/WinTesting.h"

namespace {

constexpr DWORD kAccessViolation = 0xC0000005;

std::string beside_me(const char* name) {
  char full[MAX_PATH];
  GetModuleFileNameA(nullptr, full, sizeof full);
  std::string p = full;
  return p.substr(0, p.find_last_of('\\') + 1) + name;
}

// A value of the local machine: set (DWORD or text), absent, or read back as text.
void set_dword(const char* key, const char* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(k);
}
void set_text(const char* key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}
void drop(const char* key, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
  RegDeleteValueA(k, name);
  RegCloseKey(k);
}
std::string read_value(const char* key, const char* name) {
  BYTE data[1024] = {};
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, key, name, RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS)
    return "(none)";
  if (type == REG_DWORD) return "dword " + std::to_string(*reinterpret_cast<DWORD*>(data));
  return "text " + std::string(reinterpret_cast<char*>(data));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The dump files below `dir` (and its folders), with their contents.
void find_dumps(const std::string& dir, std::vector<std::string>* out) {
  WIN32_FIND_DATAA found;
  HANDLE list = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (list == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      find_dumps(dir + "\\" + name, out);
    } else if (name.rfind("FFDC_", 0) == 0) {
      out->push_back(wintest::read_file(dir + "\\" + name));
    }
  } while (FindNextFileA(list, &found));
  FindClose(list);
}

struct ProbeRun {
  DWORD exit_code = 0;
  DWORD pid = 0;
  ULONGLONG took_ms = 0;
  std::vector<std::string> dumps;
  std::vector<std::string> drwtsn32;  // the stand-in's record, by line
  std::vector<std::string> events;    // what reached the event source, by event
};

// Each test holds the registry's switch and Dr. Watson values alone; the tests of this
// program run in parallel processes.
class CrashGuard : public ::testing::Test {
 protected:
  CrashGuard() {
    lock_ = CreateMutexA(nullptr, FALSE, "qlns-tzqd-crashguard-test");
    WaitForSingleObject(lock_, INFINITE);
    drop(tzqd::kBaseKey, tzqd::kGuardSwitch);
    // Dr. Watson's key as a system that has the debugger has it, made for the test when the
    // prefix has none.
    HKEY k = nullptr;
    DWORD made = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, tzqd::kDrWatsonKey, 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &k, &made) == ERROR_SUCCESS) {
      made_key_ = made == REG_CREATED_NEW_KEY;
      RegCloseKey(k);
    }
    for (const char* v : {"VisualNotification", "LogFilePath", "CrashDumpFile"}) drop(tzqd::kDrWatsonKey, v);
    env_.set("TZQ_LOG", dir_.path().c_str());
    env_.set("TZQ_DIAG", dir_.path().c_str());
    env_.set("QLNS_DRWTSN32_RECORD", dir_.file("drwtsn32.txt").c_str());
    // Beside the test's folder: the table's runs empty that folder between runs.
    env_.set("QLNS_EVENTLOG_RECORD", events_.file("events.txt").c_str());
    env_.unset("QLNS_DRWTSN32_SILENT");
    env_.unset("HXCONE_DISABLE_FFDC_ON_BOOT");
  }
  ~CrashGuard() override {
    drop(tzqd::kBaseKey, tzqd::kGuardSwitch);
    for (const char* v : {"VisualNotification", "LogFilePath", "CrashDumpFile"}) drop(tzqd::kDrWatsonKey, v);
    if (made_key_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, tzqd::kDrWatsonKey);
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }

  // Runs the probe with the version the query answers; its output (and wine's debugger
  // report of the crash) goes nowhere.
  ProbeRun run(const char* version) {
    ProbeRun r;
    std::string line = "\"" + beside_me("tzqd_crash_probe.exe") + "\" " + version;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = null;
    PROCESS_INFORMATION pi{};
    const ULONGLONG start = GetTickCount64();
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        dir_.path().c_str(), &si, &pi)) {
      ADD_FAILURE() << "the probe did not start: " << GetLastError();
      CloseHandle(null);
      return r;
    }
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60 * 1000), WAIT_OBJECT_0);
    r.took_ms = GetTickCount64() - start;
    GetExitCodeProcess(pi.hProcess, &r.exit_code);
    r.pid = pi.dwProcessId;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(null);
    find_dumps(dir_.path(), &r.dumps);
    r.drwtsn32 = lines_of(wintest::read_file(dir_.file("drwtsn32.txt")));
    r.events = lines_of(wintest::read_file(events_.file("events.txt")));
    DeleteFileA(events_.file("events.txt").c_str());
    return r;
  }

  HANDLE lock_ = nullptr;
  bool made_key_ = false;
  wintest::TempDir dir_;
  wintest::TempDir events_;
  wintest::EnvGuard env_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const char kCritical[] = "Exiting: tzqd has encountered a critical error. Please check tzqd logs";

// The administrative copies of 30030 among the events: error events (type 1) with its text.
size_t critical_events(const ProbeRun& r) {
  size_t n = 0;
  for (const std::string& e : r.events) {
    if (e.rfind("1 ", 0) == 0 && has(e, std::string("[") + kCritical + "]")) ++n;
  }
  return n;
}

TEST_F(CrashGuard, GuardedCrashWritesTheDumpAndEndsWithTheAccessViolation) {
  set_dword(tzqd::kDrWatsonKey, "VisualNotification", 1);
  for (const char* version : {"6.1", "system"}) {
    ProbeRun r = run(version);
    EXPECT_EQ(r.exit_code, kAccessViolation) << version;
    ASSERT_EQ(r.dumps.size(), 1u) << version;
    EXPECT_TRUE(has(r.dumps[0], "the probe is about to crash")) << r.dumps[0];
    EXPECT_FALSE(has(r.dumps[0], kCritical)) << r.dumps[0];
    EXPECT_EQ(critical_events(r), 0u) << version;
    // From 6.0 on the dump step never runs: Dr. Watson's settings are untouched.
    EXPECT_TRUE(r.drwtsn32.empty()) << version;
    EXPECT_EQ(read_value(tzqd::kDrWatsonKey, "VisualNotification"), "dword 1");
    EXPECT_EQ(read_value(tzqd::kDrWatsonKey, "LogFilePath"), "(none)");
    wintest::remove_tree(dir_.path());
    CreateDirectoryA(dir_.path().c_str(), nullptr);
  }
}

TEST_F(CrashGuard, TheSwitchDecidesWhetherTheCrashIsIntercepted) {
  struct Row {
    const char* name;
    int kind;  // 0 absent, 1 DWORD, 2 text
    DWORD value;
    bool guarded;
  } rows[] = {
      {"absent", 0, 0, true},
      {"0", 1, 0, true},
      {"1", 1, 1, false},
      {"2", 1, 2, false},
      {"text \"1\" (unreadable as a DWORD)", 2, 0, true},
  };
  for (const Row& row : rows) {
    // Another program's test of the product's registry values may drop the key while the
    // probe runs; such a run is made again.
    ProbeRun r;
    for (int attempt = 0; attempt < 3; ++attempt) {
      wintest::remove_tree(dir_.path());
      CreateDirectoryA(dir_.path().c_str(), nullptr);
      drop(tzqd::kBaseKey, tzqd::kGuardSwitch);
      if (row.kind == 1) set_dword(tzqd::kBaseKey, tzqd::kGuardSwitch, row.value);
      if (row.kind == 2) set_text(tzqd::kBaseKey, tzqd::kGuardSwitch, "1");
      r = run("5.2");
      const std::string want = row.kind == 0   ? "(none)"
                               : row.kind == 1 ? "dword " + std::to_string(row.value)
                                               : "text 1";
      if (read_value(tzqd::kBaseKey, tzqd::kGuardSwitch) == want) break;
    }
    EXPECT_EQ(r.exit_code, kAccessViolation) << row.name;
    EXPECT_EQ(r.dumps.size(), row.guarded ? 1u : 0u) << row.name;
    // Unguarded: no Dr. Watson and no 30030 either.
    EXPECT_EQ(r.drwtsn32.empty(), !row.guarded) << row.name;
    EXPECT_EQ(critical_events(r), row.guarded ? 1u : 0u) << row.name;
  }
}

TEST_F(CrashGuard, BeforeVersion6DrWatsonDumpsTheProcessAndItsSettingsArePutBack) {
  set_dword(tzqd::kDrWatsonKey, "VisualNotification", 1);
  set_text(tzqd::kDrWatsonKey, "LogFilePath", "X:\\old logs");
  // "CrashDumpFile" does not exist before the crash.
  ProbeRun r = run("5.2");
  EXPECT_EQ(r.exit_code, kAccessViolation);
  ASSERT_GE(r.drwtsn32.size(), 5u);
  char want[128];
  snprintf(want, sizeof want, "-p %lu -e ", r.pid);
  EXPECT_EQ(r.drwtsn32[0].rfind(want, 0), 0u) << r.drwtsn32[0];
  EXPECT_EQ(r.drwtsn32[0].substr(r.drwtsn32[0].size() - 3), " -g") << r.drwtsn32[0];
  // While the debugger ran: no dialog, the logs and the dump in the crashed process's folder.
  char cwd[MAX_PATH];
  GetFullPathNameA(dir_.path().c_str(), sizeof cwd, cwd, nullptr);
  std::string diag = r.drwtsn32[2];
  EXPECT_EQ(r.drwtsn32[1], "0");
  EXPECT_EQ(diag.rfind(cwd, 0), 0u) << diag;  // the diagnostics folder below the test's
  EXPECT_EQ(r.drwtsn32[3], diag + "\\user.dmp");
  EXPECT_EQ(r.drwtsn32[4], "signalled");  // the event's handle was inherited
  // Afterwards exactly as before; what did not exist does not.
  EXPECT_EQ(read_value(tzqd::kDrWatsonKey, "VisualNotification"), "dword 1");
  EXPECT_EQ(read_value(tzqd::kDrWatsonKey, "LogFilePath"), "text X:\\old logs");
  EXPECT_EQ(read_value(tzqd::kDrWatsonKey, "CrashDumpFile"), "(none)");
  ASSERT_EQ(r.dumps.size(), 1u);
  EXPECT_TRUE(has(r.dumps[0], "the probe is about to crash")) << r.dumps[0];
  EXPECT_TRUE(has(r.dumps[0], kCritical)) << r.dumps[0];
  // The administrative message: one error event of the daemon's source with the text.
  EXPECT_EQ(critical_events(r), 1u) << ::testing::PrintToString(r.events);
}

TEST_F(CrashGuard, ADebuggerThatNeverSignalsIsWaitedForThreeSeconds) {
  env_.set("QLNS_DRWTSN32_SILENT", "1");
  set_text(tzqd::kDrWatsonKey, "CrashDumpFile", "Y:\\keep.dmp");
  ProbeRun r = run("5.2");
  EXPECT_EQ(r.exit_code, kAccessViolation);
  ASSERT_GE(r.drwtsn32.size(), 5u);
  EXPECT_EQ(r.drwtsn32[4], "not signalled");
  // The wait ends by its own limit, not by the event.
  EXPECT_GE(r.took_ms, 2900u);
  EXPECT_EQ(read_value(tzqd::kDrWatsonKey, "CrashDumpFile"), "text Y:\\keep.dmp");
  EXPECT_EQ(read_value(tzqd::kDrWatsonKey, "VisualNotification"), "(none)");
  EXPECT_EQ(read_value(tzqd::kDrWatsonKey, "LogFilePath"), "(none)");
  ASSERT_EQ(r.dumps.size(), 1u);
  EXPECT_TRUE(has(r.dumps[0], kCritical)) << r.dumps[0];  EXPECT_EQ(critical_events(r), 1u);
}

TEST_F(CrashGuard, WithoutDrWatsonsKeyTheStepWritesNothingAndStillRunsTheDebugger) {
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, tzqd::kDrWatsonKey), ERROR_SUCCESS);
  ProbeRun r = run("5.2");
  EXPECT_EQ(r.exit_code, kAccessViolation);
  ASSERT_GE(r.drwtsn32.size(), 5u);
  EXPECT_EQ(r.drwtsn32[1], "(none)");
  EXPECT_EQ(r.drwtsn32[4], "signalled");
  HKEY k = nullptr;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, tzqd::kDrWatsonKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  if (k != nullptr) RegCloseKey(k);
  ASSERT_EQ(r.dumps.size(), 1u);
  EXPECT_TRUE(has(r.dumps[0], kCritical)) << r.dumps[0];
  made_key_ = false;
}

}  // namespace
