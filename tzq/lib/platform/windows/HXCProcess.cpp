// Processes, pipes and the exit path on Windows.
//
// Command lines: the program is always quoted as one argument; an administrator's argument
// text is appended as written; arguments of an argument vector are quoted one by one by the
// rules CommandLineToArgvW and the C runtime read back, so that nothing in them (blanks,
// quotes, "&") changes what the child receives.
#include "lib/platform/HXCProcess.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/unix/HXCMsgRecord.h"

namespace {

void set_err(int* err, DWORD code) {
  if (err != nullptr) *err = static_cast<int>(code);
}

std::atomic<HXCExitHook> g_exit_hook{nullptr};

bool append(char* out, size_t size, const char* text) {
  size_t have = strlen(out), more = strlen(text);
  if (have + more + 1 > size) return false;
  memcpy(out + have, text, more + 1);
  return true;
}

// Builds "<quoted cmd> <args>" for `HXCCreateProcess`; false when it does not fit.
bool command_line(const char* cmd, const char* args, char* out, size_t size) {
  out[0] = '\0';
  if (!HXCQuoteWinArg(cmd, out, size)) return false;
  if (args != nullptr && args[0] != '\0') {
    if (!append(out, size, " ") || !append(out, size, args)) return false;
  }
  return true;
}

bool argv_line(const char* program, char* const argv[], size_t first, char* out, size_t size) {
  out[0] = '\0';
  if (!HXCQuoteWinArg(program, out, size)) return false;
  for (size_t i = first; argv != nullptr && argv[i] != nullptr; ++i) {
    if (!append(out, size, " ") || !HXCQuoteWinArg(argv[i], out, size)) return false;
  }
  return true;
}

DWORD creation_flags(int console, const char* sched_class) {
  DWORD flags = sched_class != nullptr && _stricmp(sched_class, "RT") == 0
                    ? HIGH_PRIORITY_CLASS
                    : NORMAL_PRIORITY_CLASS;
  if (console == 1) flags |= CREATE_NEW_CONSOLE;
  if (console == 0) flags |= CREATE_NO_WINDOW;
  return flags;
}

// Starts `line`; on failure writes error 10590. The process information on success.
bool start(char* line, DWORD flags, PROCESS_INFORMATION* pi) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  if (CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, pi))
    return true;
  DWORD code = GetLastError();
  HXC_LOG_APP(SEV_ERR, HXC_MSG_CATEGORY, 10590, "Cannot start %s. Error=%d", line,
              static_cast<int>(code));
  return false;
}

int run(char* line, int console, int wait, const char* sched_class, int* exitcode) {
  PROCESS_INFORMATION pi{};
  if (!start(line, creation_flags(console, sched_class), &pi)) return 0;
  int rc = 1;
  if (wait == 1) {
    if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) {
      HXC_LOG_APP(SEV_ERR, HXC_MSG_CATEGORY, 10591,
                  "Failed while waiting for process to complete %s %d", line,
                  static_cast<int>(GetLastError()));
      rc = 0;
    } else if (exitcode != nullptr) {
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      *exitcode = static_cast<int>(code);
    }
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return rc;
}

// Reads `pipe` to its end into `*text` (new[]; null when nothing came).
void collect(HANDLE pipe, char** text) {
  std::string got;
  char piece[512];
  DWORD n = 0;
  while (ReadFile(pipe, piece, sizeof piece, &n, nullptr) && n > 0) got.append(piece, n);
  if (got.empty()) return;
  *text = new char[got.size() + 1];
  memcpy(*text, got.data(), got.size());
  (*text)[got.size()] = '\0';
}

}  // namespace

bool HXCQuoteWinArg(const char* arg, char* out, size_t size) {
  std::string q;
  if (arg[0] != '\0' && strpbrk(arg, " \t\n\v\"") == nullptr) {
    q = arg;
  } else {
    q.push_back('"');
    for (const char* p = arg;; ++p) {
      size_t slashes = 0;
      while (*p == '\\') {
        ++p;
        ++slashes;
      }
      if (*p == '\0') {
        // Backslashes before the closing quote are doubled so that it stays a quote.
        q.append(slashes * 2, '\\');
        break;
      }
      if (*p == '"') {
        q.append(slashes * 2 + 1, '\\');
      } else {
        q.append(slashes, '\\');
      }
      q.push_back(*p);
    }
    q.push_back('"');
  }
  return append(out, size, q.c_str());
}

int HXCCreateProcess(const char* cmd, const char* args, int console, int wait,
                     const char* sched_class, const char* /*priority*/, const void* /*mask*/,
                     int* exitcode) {
  if (cmd == nullptr) return 0;
  char line[HXC_CMD_SIZE];
  if (!command_line(cmd, args, line, sizeof line)) {
    HXC_LOG_APP(SEV_ERR, HXC_MSG_CATEGORY, 10590, "Cannot start %s. Error=%d", cmd,
                static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
    return 0;
  }
  return run(line, console, wait, sched_class, exitcode);
}

unsigned long HXCCreateProcessID(const char* cmd, const char* args, int console, int /*wait*/,
                                 const char* sched_class, const char* /*priority*/) {
  char line[HXC_CMD_SIZE];
  if (cmd == nullptr || !command_line(cmd, args, line, sizeof line)) return 0;
  PROCESS_INFORMATION pi{};
  if (!start(line, creation_flags(console, sched_class), &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

int HXCCreateProcessArgv(char* const argv[], int wait, const char* sched_class,
                         const char* /*priority*/, const void* /*mask*/, int* exitcode) {
  if (argv == nullptr || argv[0] == nullptr) return 0;
  char line[HXC_CMD_SIZE];
  if (!argv_line(argv[0], argv, 1, line, sizeof line)) {
    HXC_LOG_APP(SEV_ERR, HXC_MSG_CATEGORY, 10590, "Cannot start %s. Error=%d", argv[0],
                static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
    return 0;
  }
  return run(line, 0, wait, sched_class, exitcode);
}

int HXCCreatePipedProcess(const char* cmdline, char** output, char** errtext, int* exitcode) {
  if (output != nullptr) *output = nullptr;
  if (errtext != nullptr) *errtext = nullptr;
  if (cmdline == nullptr) return 1;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &inherit, 0)) return 1;
  if (!CreatePipe(&err_r, &err_w, &inherit, 0)) {
    CloseHandle(out_r);
    CloseHandle(out_w);
    return 1;
  }
  // Only the write ends go to the child; a read end held there too would be harmless, but the
  // parent's ends are its own.
  if (!SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0)) {
    for (HANDLE x : {out_r, out_w, err_r, err_w}) CloseHandle(x);
    return 1;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  std::string line(cmdline);
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &si, &pi);
  // The parent's copies of the write ends must go, or neither pipe would ever report its end.
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!started) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    return 1;
  }
  CloseHandle(pi.hThread);
  char* out_text = nullptr;
  char* err_text = nullptr;
  // Both pipes are read at once, so a child that fills one is never held up by the other.
  std::thread err_reader([&] { collect(err_r, &err_text); });
  collect(out_r, &out_text);
  err_reader.join();
  CloseHandle(out_r);
  CloseHandle(err_r);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (exitcode != nullptr) *exitcode = static_cast<int>(code);
  if (output != nullptr) *output = out_text; else delete[] out_text;
  if (errtext != nullptr) *errtext = err_text; else delete[] err_text;
  return 0;
}

int HXCCreateChildProcess(const char* path, char* const argv[], HXCHandle in, HXCHandle out,
                          HXCHandle errh, HXCHandle* process, int* err) {
  if (process != nullptr) *process = nullptr;
  char line[HXC_CMD_SIZE];
  if (path == nullptr || !argv_line(path, argv, argv != nullptr && argv[0] != nullptr ? 1 : 0,
                                    line, sizeof line)) {
    set_err(err, path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in != nullptr ? static_cast<HANDLE>(in) : GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out != nullptr ? static_cast<HANDLE>(out) : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = errh != nullptr ? static_cast<HANDLE>(errh) : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    set_err(err, GetLastError());
    return 0;
  }
  CloseHandle(pi.hThread);
  if (process != nullptr) *process = pi.hProcess; else CloseHandle(pi.hProcess);
  set_err(err, 0);
  return 1;
}

int HXCWaitForProcess(unsigned long pid, int* exitcode, int* err) {
  HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (p == nullptr) {
    set_err(err, GetLastError());
    return 0;
  }
  DWORD code = 0;
  bool ok = WaitForSingleObject(p, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(p, &code);
  set_err(err, ok ? 0 : GetLastError());
  CloseHandle(p);
  if (ok && exitcode != nullptr) *exitcode = static_cast<int>(code);
  return ok ? 1 : 0;
}

int HXCIsProcessRunning(HXCHandle process, int* state, int* exitcode, int* err) {
  DWORD code = 0;
  if (!GetExitCodeProcess(static_cast<HANDLE>(process), &code)) {
    set_err(err, GetLastError());
    if (state != nullptr) *state = 0;
    return 0;
  }
  if (state != nullptr) *state = code == STILL_ACTIVE ? 1 : 0;
  if (exitcode != nullptr) *exitcode = static_cast<int>(code);
  set_err(err, 0);
  return 1;
}

void HXCTerminateProcess(unsigned long pid) {
  HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (p == nullptr) return;
  TerminateProcess(p, 0);
  CloseHandle(p);
}

void HXCAbortProcess(unsigned long pid) { HXCTerminateProcess(pid); }

unsigned long HXCGetPid() { return GetCurrentProcessId(); }

char* HXCGetProcName() {
  char full[4096];
  DWORD n = GetModuleFileNameA(nullptr, full, sizeof full);
  if (n == 0 || n >= sizeof full) return nullptr;
  const char* base = strrchr(full, '\\');
  base = base != nullptr ? base + 1 : full;
  char* copy = new char[strlen(base) + 1];
  strcpy(copy, base);
  return copy;
}

void HXCGetProcessTimes(char* buf, size_t size) {
  FILETIME created, ended, kernel, user;
  SYSTEMTIME u, k;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user) ||
      !FileTimeToSystemTime(&user, &u) || !FileTimeToSystemTime(&kernel, &k)) {
    snprintf(buf, size, "Error -- cannot get process times");
    return;
  }
  snprintf(buf, size,
           "user time\t%d, hours %d, minutes %d seconds %d milliseconds \n"
           "system time\t%d hours %d minutes %d seconds %d milliseconds",
           u.wHour, u.wMinute, u.wSecond, u.wMilliseconds, k.wHour, k.wMinute, k.wSecond,
           k.wMilliseconds);
}

int HXCFork() { return 1; }

namespace {

// Calls `each` with the id of every process whose executable name is `name` (without case).
// 0, or -1 when the list cannot be taken or walked to its end.
template <typename F>
int each_named(const char* name, F each) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32 pe{};
  pe.dwSize = sizeof pe;
  BOOL more = Process32First(snap, &pe);
  while (more) {
    if (_stricmp(pe.szExeFile, name) == 0) each(pe.th32ProcessID);
    more = Process32Next(snap, &pe);
  }
  DWORD end = GetLastError();
  CloseHandle(snap);
  return end == ERROR_NO_MORE_FILES ? 0 : -1;
}

// Only the debug privilege is needed to open other users' processes for termination.
bool enable_debug_privilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return false;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool ok = LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &tp.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr) &&
            GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return ok;
}

}  // namespace

int HXCGetProcessCount(const char* name, const char* /*tmpfile*/) {
  if (name == nullptr) return -1;
  int count = 0;
  return each_named(name, [&](DWORD) { ++count; }) == 0 ? count : -1;
}

int HXCKillProcessByName(const char* name) {
  if (name == nullptr) return -1;
  if (!enable_debug_privilege()) return -1;
  DWORD self = GetCurrentProcessId();
  return each_named(name, [&](DWORD pid) {
    if (pid != self) HXCTerminateProcess(pid);
  });
}

int HXCCreatePipe(HXCHandle* read_end, HXCHandle* write_end, int* err) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) {
    set_err(err, GetLastError());
    return 0;
  }
  *read_end = r;
  *write_end = w;
  set_err(err, 0);
  return 1;
}

int HXCReadPipe(HXCHandle read_end, int blocking, void* buf, size_t len, long* nread, int* err) {
  memset(buf, 0, len);
  if (nread != nullptr) *nread = 0;
  set_err(err, 0);
  HANDLE p = static_cast<HANDLE>(read_end);
  if (!blocking) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(p, nullptr, 0, nullptr, &waiting, nullptr)) {
      set_err(err, GetLastError());
      return 0;
    }
    if (waiting == 0) return 1;
  }
  DWORD n = 0;
  if (!ReadFile(p, buf, static_cast<DWORD>(len), &n, nullptr)) {
    set_err(err, GetLastError());
    return 0;
  }
  if (nread != nullptr) *nread = static_cast<long>(n);
  return 1;
}

int HXCWritePipe(HXCHandle write_end, const void* buf, size_t len, long* nwritten, int* err) {
  if (nwritten != nullptr) *nwritten = 0;
  set_err(err, 0);
  DWORD n = 0;
  if (!WriteFile(static_cast<HANDLE>(write_end), buf, static_cast<DWORD>(len), &n, nullptr)) {
    set_err(err, GetLastError());
    return 0;
  }
  if (nwritten != nullptr) *nwritten = static_cast<long>(n);
  return 1;
}

int HXCRedirectHandle(int which, HXCHandle handle, int* err) {
  DWORD std = which == -10 ? STD_INPUT_HANDLE : which == -11 ? STD_OUTPUT_HANDLE
                                                             : STD_ERROR_HANDLE;
  if (!SetStdHandle(std, static_cast<HANDLE>(handle))) {
    set_err(err, GetLastError());
    return 0;
  }
  set_err(err, 0);
  return 1;
}

int HXCDuplicateHandle(HXCHandle source, HXCHandle* copy, int inheritable, int* err) {
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(source), GetCurrentProcess(),
                       &out, 0, inheritable ? TRUE : FALSE, DUPLICATE_SAME_ACCESS)) {
    set_err(err, GetLastError());
    return 0;
  }
  *copy = out;
  set_err(err, 0);
  return 1;
}

long HXCGetMaxOpenFiles() { return -1; }
int HXCDaemonize() { return 0; }
long HXCCloseAllFiles() { return 0; }
long HXCCloseAllFilesExceptStd() { return 0; }
void HXCRelinquish(int /*msec*/) {}

HXCExitHook HXCSetExitHook(HXCExitHook hook) { return g_exit_hook.exchange(hook); }

void HXCExit(int code, void* service_status) {
  HXCExitHook hook = g_exit_hook.load();
  if (hook != nullptr) hook();
  if (service_status != nullptr) {
    int err = code;
    HXCSetServiceStatus(service_status, HXC_SERVICE_STOPPED, 0, &err);
  }
  exit(code);
}

void HXCSetClassAndPriority(const char* sched_class, const char* /*priority*/, MsgStruct** msg) {
  if (msg != nullptr) *msg = nullptr;
  if (sched_class == nullptr) return;
  if (_stricmp(sched_class, "RT") == 0) {
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  } else if (_stricmp(sched_class, "TS") == 0) {
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
  } else if (msg != nullptr) {
    char text[512];
    snprintf(text, sizeof text, "Scheduling class (%s) is not supported", sched_class);
    *msg = HXCMakeMsgRecord(16001, text, sched_class);
  }
}

// ---- Resource limits: Windows has none of the Unix kinds ----------------------------------

int HXCGetLimit(HXCLimit, HXCLimitValue*) { return -1; }
int HXCRaiseLimitToMax(HXCLimit) { return 0; }

// ---- Agent path names ---------------------------------------------------------------------

int HXCMakeAgentName(const char* home, const char* /*name*/, char* out, size_t size) {
  return snprintf(out, size, "%s\\bin\\HXCAgDriver.exe", home != nullptr ? home : "");
}

int HXCMakeAgentNameFromDir(const char* home, const char* name, char* out, size_t size,
                            int /*common_dir*/) {
  return HXCMakeAgentName(home, name, out, size);
}

int HXCMakeAgentXML(const char* home, const char* name, char* out, size_t size, int /*common_dir*/) {
  const char* n = name != nullptr ? name : "";
  return snprintf(out, size, "%s\\bin\\%s\\%s.xml", home != nullptr ? home : "", n, n);
}

int HXCMakeHBAgentName(const char* home, const char* /*name*/, char* out, size_t size) {
  return snprintf(out, size, "%s\\bin\\hb\\%s", home != nullptr ? home : "",
                  HXC_HB_DRIVER_PROGRAM);
}
