// The service functions with which the daemon runs as a Windows service.
#include "lib/platform/HXCSystem.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/windows/HXCWinSeam.h"

namespace {

// Turns the seven plain numbers into the system's structure. The order of the array is a contract
// between `HXCSetServiceStatus` and every sink. Nothing runs after the system call that could
// disturb its last error, which the caller reads.
int set_status(void* status, const unsigned long fields[7]) {
  SERVICE_STATUS s{};
  s.dwServiceType = fields[0];
  s.dwCurrentState = fields[1];
  s.dwControlsAccepted = fields[2];
  s.dwWin32ExitCode = fields[3];
  s.dwServiceSpecificExitCode = fields[4];
  s.dwCheckPoint = fields[5];
  s.dwWaitHint = fields[6];
  return SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(status), &s) ? 1 : 0;
}

// Where status reports go. It is never null, because the setter puts `set_status` in place of a
// null sink.
HXCServiceStatusSink g_status_sink = set_status;

void set_err(int* err, DWORD code) {
  if (err != nullptr) *err = static_cast<int>(code);
}

}  // namespace

// Returns the sink that was in use, so that a caller can put it back; null selects the real system
// call again.
HXCServiceStatusSink HXCSetServiceStatusSink(HXCServiceStatusSink sink) {
  HXCServiceStatusSink old = g_status_sink;
  g_status_sink = sink != nullptr ? sink : set_status;
  return old;
}

int HXCStartServiceCtrlDispatcher(const char* name, HXCServiceMain main, int* err) {
  // The second, zeroed entry marks the end of the table for the system.
  SERVICE_TABLE_ENTRYA table[2] = {};
  table[0].lpServiceName = const_cast<char*>(name != nullptr ? name : "");
  table[0].lpServiceProc = reinterpret_cast<LPSERVICE_MAIN_FUNCTIONA>(main);
  // On success this returns only when the service has stopped; the service's own work runs in
  // `main` on another thread.
  if (!StartServiceCtrlDispatcherA(table)) {
    set_err(err, GetLastError());
    return 0;
  }
  set_err(err, 0);
  return 1;
}

int HXCRegisterServiceCtrlHandler(const char* name, HXCServiceHandler handler, void** status,
                                  int* err) {
  SERVICE_STATUS_HANDLE h =
      RegisterServiceCtrlHandlerA(name, reinterpret_cast<LPHANDLER_FUNCTION>(handler));
  // Stored before the check, so a failed registration leaves null in `*status`.
  if (status != nullptr) *status = h;
  if (h == nullptr) {
    set_err(err, GetLastError());
    return 0;
  }
  set_err(err, 0);
  return 1;
}

int HXCSetServiceStatus(void* status, u32 state, u32 /*check_point*/, int* err) {
  // `*err` is input as well as output. A value of 3 on entry is reported as the service-specific
  // code 3, with `ERROR_SERVICE_SPECIFIC_ERROR` as the Win32 code; after a successful send it is
  // 0. Callers must therefore set it before each call.
  const int code = err != nullptr ? *err : 0;
  const unsigned long fields[7] = {
      SERVICE_WIN32,  // own and shared process
      state,
      SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN,
      code != 0 ? static_cast<unsigned long>(ERROR_SERVICE_SPECIFIC_ERROR) : NO_ERROR,
      static_cast<unsigned long>(code),
      0,
      30000};
  if (!g_status_sink(status, fields)) {
    set_err(err, GetLastError());
    return 0;
  }
  set_err(err, 0);
  return 1;
}

int HXCStartService(const char* name, const char* args, int* err, const char* machine) {
  const HXCWinSeam& calls = HXCWinSeamCalls();
  SC_HANDLE manager = calls.OpenSCManagerA(machine, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    set_err(err, GetLastError());
    return 0;
  }
  SC_HANDLE service =
      calls.OpenServiceA(manager, name != nullptr ? name : "vzt", SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    // Read before the manager is closed, since that call may overwrite the last error.
    const DWORD code = GetLastError();
    calls.CloseServiceHandle(manager);
    set_err(err, code);
    return 0;
  }
  std::vector<std::string> words;
  // Splits at blanks, tabs and newlines: `" a\tb "` gives `a` and `b`. After trailing blanks `n`
  // is 0, no word is added and the loop ends at the terminator.
  for (const char* p = args != nullptr ? args : ""; *p != '\0';) {
    const size_t skip = strspn(p, " \t\n");
    p += skip;
    const size_t n = strcspn(p, " \t\n");
    if (n > 0) words.emplace_back(p, n);
    p += n;
  }
  std::vector<LPCSTR> argv;
  // The pointers are taken only when `words` is complete, because its growth would move the
  // strings they point into.
  for (const std::string& w : words) argv.push_back(w.c_str());
  const BOOL started = calls.StartServiceA(service, static_cast<DWORD>(argv.size()),
                                           argv.empty() ? nullptr : argv.data());
  // Both closes come after this line, so they cannot change the code that is reported.
  const DWORD code = started ? 0 : GetLastError();
  calls.CloseServiceHandle(service);
  calls.CloseServiceHandle(manager);
  set_err(err, code);
  return started ? 1 : 0;
}
