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
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/charset/ConvertUTF.h"

#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/unix/HXCMsgRecord.h"
#include "lib/platform/unix/HXCReadOutput.h"
#include "lib/platform/windows/HXCWinErrno.h"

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

// ---- Commands the daemon runs for itself ---------------------------------------------------

namespace {

// The longest command line CreateProcessW takes, in UTF-16 units with the terminator.
constexpr size_t kWideLineMax = 32768;

// "X:\...", "X:/..." or a share "\\server\...": a program named so is never searched for.
bool full_path(const char* p) {
  if (p == nullptr) return false;
  if (isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
    return true;
  return (p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/');
}

// The vector's command line in UTF-16, every word quoted by itself. False with errno when a
// word is not UTF-8 or the line is longer than the system takes.
bool wide_command_line(char* const argv[], std::wstring* line) {
  static_assert(sizeof(wchar_t) == sizeof(UTF16), "wchar_t is UTF-16 on Windows");
  // A UTF-8 text never has fewer bytes than its UTF-16 form has units.
  std::vector<char> narrow(kWideLineMax * 3);
  if (!argv_line(argv[0], argv, 1, narrow.data(), narrow.size())) {
    errno = E2BIG;
    return false;
  }
  const size_t n = strlen(narrow.data());
  std::wstring wide(n + 1, L'\0');
  const UTF8* in = reinterpret_cast<const UTF8*>(narrow.data());
  UTF16* at = reinterpret_cast<UTF16*>(&wide[0]);
  UTF16* const begin = at;
  if (ConvertUTF8toUTF16(&in, in + n, &at, begin + n, nullptr) != CVT_SOK) {
    errno = EILSEQ;
    return false;
  }
  wide.resize(static_cast<size_t>(at - begin));
  if (wide.size() >= kWideLineMax) {
    errno = E2BIG;
    return false;
  }
  *line = std::move(wide);
  return true;
}

// An inheritable copy of the caller's standard handle, or of `fallback` when it has none.
HANDLE inheritable_std(DWORD which, HANDLE fallback) {
  HANDLE h = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (h != nullptr && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS))
    return copy;
  if (fallback != nullptr &&
      DuplicateHandle(GetCurrentProcess(), fallback, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS))
    return copy;
  return nullptr;
}

// Starts `line` with exactly `handles` inherited (none when empty) and the three standard
// handles given. False with the system's error code left as the last error.
bool start_command(std::wstring* line, HANDLE in, HANDLE out, HANDLE err,
                   const std::vector<HANDLE>& handles, PROCESS_INFORMATION* pi) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<char> attrs;
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  if (!handles.empty()) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) return false;
    if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   const_cast<HANDLE*>(handles.data()),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DWORD code = GetLastError();
      DeleteProcThreadAttributeList(si.lpAttributeList);
      SetLastError(code);
      return false;
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  BOOL made = CreateProcessW(nullptr, &(*line)[0], nullptr, nullptr, handles.empty() ? FALSE : TRUE,
                             flags, nullptr, nullptr, &si.StartupInfo, pi);
  DWORD code = GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  SetLastError(code);
  return made != 0;
}

// The read end of a command's output: a named pipe read with overlapped calls, so that the
// wait for more output and the wait for the program's end are one wait with one deadline.
class OutputPipe {
 public:
  OutputPipe() = default;
  ~OutputPipe() {
    if (pending_) {
      CancelIoEx(server_, &ov_);
      DWORD n = 0;
      GetOverlappedResult(server_, &ov_, &n, TRUE);
    }
    if (ov_.hEvent != nullptr) CloseHandle(ov_.hEvent);
    if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Makes the pipe and returns the program's end (inheritable; the caller closes it), or null.
  HANDLE open() {
    static std::atomic<unsigned long> serial{0};
    wchar_t name[96];
    swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\hxc-cmd-%lu-%lu-%llu",
             GetCurrentProcessId(), serial.fetch_add(1) + 1, GetTickCount64());
    server_ = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                         FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                   PIPE_REJECT_REMOTE_CLIENTS,
                               1, 0, 65536, 0, nullptr);
    if (server_ == INVALID_HANDLE_VALUE) return nullptr;
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov_.hEvent == nullptr) return nullptr;
    // One instance: once this end is connected no other process can take the pipe.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE client = CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    return client == INVALID_HANDLE_VALUE ? nullptr : client;
  }

  bool is_open() const { return open_; }
  bool pending() const { return pending_; }
  HANDLE event() const { return ov_.hEvent; }

  // Starts the next read when none is under way; a pipe at its end is no longer open.
  void start_read() {
    if (pending_ || !open_) return;
    if (ReadFile(server_, piece_, sizeof piece_, nullptr, &ov_) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
    } else {
      open_ = false;
    }
  }
  // Takes the result of the read under way once its event is set.
  template <typename Keep>
  void finish_read(Keep keep, bool wait) {
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(server_, &ov_, &n, wait ? TRUE : FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending_ = false;
    if (n > 0) keep(piece_, n);
    if (!ok && GetLastError() != ERROR_OPERATION_ABORTED) open_ = false;
  }
  // Reads only what is in the pipe now: the read under way is ended (keeping what it got),
  // then whatever the pipe still holds.
  template <typename Keep>
  void drain(Keep keep) {
    if (pending_) {
      CancelIoEx(server_, &ov_);
      finish_read(keep, true);
    }
    while (open_) {
      DWORD waiting = 0;
      if (!PeekNamedPipe(server_, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) break;
      start_read();
      if (pending_) finish_read(keep, true);
    }
  }
  // Ends the read under way, keeping what it got.
  template <typename Keep>
  void cancel(Keep keep) {
    if (!pending_) return;
    CancelIoEx(server_, &ov_);
    finish_read(keep, true);
  }

 private:
  HANDLE server_ = INVALID_HANDLE_VALUE;
  OVERLAPPED ov_{};
  char piece_[4096];
  bool open_ = true;
  bool pending_ = false;
};

}  // namespace

int HXCStartCommandArgv(char* const argv[]) {
  if (argv == nullptr || !full_path(argv[0])) {
    errno = EINVAL;
    return 0;
  }
  std::wstring line;
  if (!wide_command_line(argv, &line)) return 0;
  PROCESS_INFORMATION pi{};
  if (!start_command(&line, nullptr, nullptr, nullptr, {}, &pi)) {
    errno = HXCErrnoOfWin32Error(GetLastError());
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 1;
}

int HXCReadCommandArgv(char* const argv[], int timeout_ms, char** output, int* timed_out, int* cut) {
  if (output != nullptr) *output = nullptr;
  if (timed_out != nullptr) *timed_out = 0;
  if (cut != nullptr) *cut = 0;
  if (argv == nullptr || !full_path(argv[0])) return 1;
  std::wstring line;
  if (!wide_command_line(argv, &line)) return 1;
  OutputPipe pipe;
  HANDLE client = pipe.open();
  if (client == nullptr) return 1;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) nul = nullptr;
  HANDLE in = inheritable_std(STD_INPUT_HANDLE, nul);
  HANDLE errh = inheritable_std(STD_ERROR_HANDLE, nul);
  std::vector<HANDLE> handles = {client};
  for (HANDLE h : {in, errh})
    if (h != nullptr) handles.push_back(h);
  PROCESS_INFORMATION pi{};
  bool started = start_command(&line, in, client, errh, handles, &pi);
  // The program holds the write end now; with the caller's copy gone, the pipe ends with it.
  for (HANDLE h : {client, in, errh, nul})
    if (h != nullptr) CloseHandle(h);
  if (!started) return 1;
  CloseHandle(pi.hThread);

  HXCReadOutput out(cut);
  auto keep = [&](const char* piece, DWORD got) { out.keep(piece, got); };
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
  auto left_ms = [&]() -> DWORD {
    ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  };
  bool ended = false, expired = false;
  while (!ended && !expired) {
    pipe.start_read();
    DWORD left = left_ms();
    if (left == 0) {
      expired = true;
      break;
    }
    HANDLE waits[2] = {pi.hProcess, pipe.event()};
    DWORD count = pipe.pending() ? 2 : 1;
    DWORD w = WaitForMultipleObjects(count, waits, FALSE, left);
    if (w == WAIT_OBJECT_0) {
      ended = true;
    } else if (w == WAIT_OBJECT_0 + 1) {
      pipe.finish_read(keep, false);
    } else if (w == WAIT_TIMEOUT) {
      expired = true;
    } else {
      break;
    }
  }
  if (expired || !ended) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 30000);
    pipe.cancel(keep);
  } else {
    // Whatever the program wrote before it ended is still in the pipe.
    pipe.drain(keep);
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(pi.hProcess, &code)) code = 1;
  CloseHandle(pi.hProcess);
  out.hand_over(output);
  if (expired) {
    if (timed_out != nullptr) *timed_out = 1;
    return -1;
  }
  if (!ended) return 1;
  return static_cast<int>(code);
}

int HXCCommandExitStatus(int status) { return status; }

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
