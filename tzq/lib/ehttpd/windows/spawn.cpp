// Child processes of script handlers on Windows: the child runs on two pipes that two pump
// threads join to the connection's socket; see compat.h.
#include "lib/ehttpd/defs.h"

#include <io.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/log.h"
#include "lib/ehttpd/windows/win_text.h"
#include "lib/platform/HXCProcess.h"
#include "lib/primitives/LogSafe.h"

namespace {

constexpr size_t kCmdMax = 260;  // the command line, with its terminator
constexpr int kPumpBlock = 512;

// ---- pumps -------------------------------------------------------------------------------

struct pump_arg {
  SOCKET sock;
  HANDLE pipe;
  bool unlimited;
  unsigned long long limit;  // bytes the input pump passes when not unlimited
};

// Waits without limit until the socket is readable (or writable); false when the wait fails.
bool wait_socket_ready(SOCKET s, bool for_write) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  int n = select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, nullptr);
  return n > 0;
}

// Socket to the child's standard input; the pipe is closed at the end, so that the child sees
// the end of its input.
unsigned __stdcall stdin_pump(void* p) {
  pump_arg* a = static_cast<pump_arg*>(p);
  unsigned long long passed = 0;
  for (bool failed = false; !failed;) {
    int want = kPumpBlock;
    if (!a->unlimited) {
      unsigned long long left = a->limit - passed;
      want = left < static_cast<unsigned long long>(kPumpBlock) ? static_cast<int>(left) : kPumpBlock;
    }
    if (want == 0 || !wait_socket_ready(a->sock, false)) break;
    char buf[kPumpBlock];
    int n = recv(a->sock, buf, want, 0);
    if (n <= 0) break;
    passed += static_cast<unsigned long long>(n);
    for (int at = 0; at < n;) {
      DWORD put = 0;
      if (!WriteFile(a->pipe, buf + at, static_cast<DWORD>(n - at), &put, nullptr) || put == 0) {
        failed = true;
        break;
      }
      at += static_cast<int>(put);
    }
  }
  CloseHandle(a->pipe);
  free(a);
  return 0;
}

// The child's standard output to the socket, until the child closes it; then the socket ends
// in both directions.
unsigned __stdcall stdout_pump(void* p) {
  pump_arg* a = static_cast<pump_arg*>(p);
  char buf[kPumpBlock];
  DWORD n = 0;
  bool failed = false;
  while (!failed && ReadFile(a->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    for (DWORD sent = 0; sent < n;) {
      if (!wait_socket_ready(a->sock, true)) {
        failed = true;
        break;
      }
      int r = send(a->sock, buf + sent, static_cast<int>(n - sent), 0);
      if (r == SOCKET_ERROR) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
        failed = true;
        break;
      }
      sent += static_cast<DWORD>(r);
    }
    if (a->unlimited) failed = false;
  }
  CloseHandle(a->pipe);
  shutdown(a->sock, SD_BOTH);
  closesocket(a->sock);
  free(a);
  return 0;
}

bool start_pump_thread(unsigned(__stdcall* pump)(void*), SOCKET sock, HANDLE pipe, bool unlimited,
                       unsigned long long limit) {
  pump_arg* a = static_cast<pump_arg*>(malloc(sizeof(pump_arg)));
  if (a == nullptr) return false;
  *a = pump_arg{sock, pipe, unlimited, limit};
  uintptr_t t = _beginthreadex(nullptr, 0, pump, a, 0, nullptr);
  if (t == 0) {
    free(a);
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(t));
  return true;
}

// ---- the child ---------------------------------------------------------------------------

// An inheritable duplicate of `h` (the original is closed when `close_original`).
HANDLE inheritable(HANDLE h, bool close_original) {
  HANDLE dup = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    dup = nullptr;
  if (close_original) CloseHandle(h);
  return dup;
}

bool ends_with(const char* text, const char* tail) {
  size_t n = strlen(text), m = strlen(tail);
  return n >= m && strcmp(text + n - m, tail) == 0;
}

// The interpreter a script names on its first line after "#!", trailing white space removed;
// empty when it names none or cannot be read.
std::string script_interpreter(const char* prog) {
  wchar_t w[kWinPathMax];
  if (!win_path(prog, w)) return "";
  FILE* f = _wfopen(w, L"rb");
  if (f == nullptr) return "";
  char line[kCmdMax] = "";
  if (fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  fclose(f);
  return script_interpreter_text(line);
}

// The command line: the program quoted as one argument, after the context's interpreter
// (quoted) for a ".pl" program, or after the interpreter text of the script's "#!" line (the
// script author's command text, used as written). False when it does not fit.
bool command_line(shttpd_ctx* ctx, const char* prog, char (&cmd)[kCmdMax]) {
  cmd[0] = '\0';
  if (ctx->cgi_interpreter != nullptr && ends_with(prog, ".pl")) {
    if (!HXCQuoteWinArg(ctx->cgi_interpreter, cmd, sizeof cmd)) return false;
  } else {
    std::string interp = script_interpreter(prog);
    if (interp.size() >= sizeof cmd) return false;
    snprintf(cmd, sizeof cmd, "%s", interp.c_str());
  }
  if (cmd[0] != '\0') {
    size_t n = strlen(cmd);
    if (n + 1 >= sizeof cmd) return false;
    cmd[n] = ' ';
    cmd[n + 1] = '\0';
  }
  if (!HXCQuoteWinArg(prog, cmd, sizeof cmd)) return false;
  fix_directory_separators(cmd);
  return true;
}

void close_all(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles)
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

int spawn_process(conn* c, const char* prog, char* envblk, char** /*envp*/, int sock,
                  const char* dir, process_ctx* pctx) {
  shttpd_ctx* ctx = c->ctx;
  if (ctx->quiesce_mode) return -2;
  SOCKET s = static_cast<SOCKET>(sock);

  char cmd[kCmdMax];
  wchar_t wcmd[kCmdMax], wdir[kWinPathMax];
  bool have_dir = dir != nullptr && *dir != '\0';
  if (!command_line(ctx, prog, cmd) || !utf8_to_wide(cmd, wcmd, kCmdMax) ||
      (have_dir && !win_path(dir, wdir))) {
    elog(E_LOG, c, "redirect: CreateProcess(%s): %d", log_safe(prog).c_str(),
         static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
    closesocket(s);
    return -1;
  }

  // The child's ends are inheritable duplicates; the pumps' ends are not inherited.
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, nullptr, 0) ||
      !CreatePipe(&out_read, &out_write, nullptr, 0)) {
    elog(E_LOG, c, "redirect: CreateProcess(%s): %d", log_safe(cmd).c_str(),
         static_cast<int>(GetLastError()));
    close_all({in_read, in_write});
    closesocket(s);
    return -1;
  }
  HANDLE child_in = inheritable(in_read, true);
  HANDLE child_out = inheritable(out_write, true);
  HANDLE log = ctx->error_log != nullptr
                   ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(ctx->error_log)))
                   : GetStdHandle(STD_ERROR_HANDLE);
  HANDLE child_err = inheritable(log, false);

  // The output pump first, then the input pump; a script request would limit the input to
  // its content length, and every other request passes whatever the peer sends.
  const bool unlimited = true;
  start_pump_thread(stdout_pump, s, out_read, unlimited, 0);
  start_pump_thread(stdin_pump, s, in_write, unlimited, c->rem.content_len);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = child_in;
  si.hStdOutput = child_out;
  si.hStdError = child_err;
  PROCESS_INFORMATION pi{};
  BOOL made = CreateProcessW(nullptr, wcmd, nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                             envblk, have_dir ? wdir : nullptr, &si, &pi);
  DWORD err = made ? 0 : GetLastError();
  // With the child's ends closed here, the pumps end when the child does (or at once when it
  // was never made).
  close_all({child_in, child_out, child_err});
  if (!made) {
    elog(E_LOG, c, "redirect: CreateProcess(%s): %d", log_safe(cmd).c_str(), static_cast<int>(err));
    return -1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (pctx != nullptr) pctx->pid = pi.dwProcessId;
  return 0;
}
