// The few Win32 calls whose answers wine does not reproduce as Windows gives them: the
// operating-system version record, the local account domain and account names by SID, the
// outcome of a token privilege adjustment, the service manager's start of a service (wine
// runs no services of the product), an account's local groups (wine answers the same groups
// for any name), and the attributes of an open file (wine shows no reparse point: it follows
// a Unix link to its target). Callers make these calls through the table below,
// never directly, so that tests can script the answers (a table of their own put in place for
// the test's duration); everything else of the system (processes, files, pipes, the registry,
// snapshots) is used for real. Not thread-safe to replace while calls are made.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <lm.h>

struct HXCWinSeam {
  BOOL(WINAPI* GetVersionExA)(LPOSVERSIONINFOA info);
  NET_API_STATUS(WINAPI* NetUserModalsGet)(LPCWSTR server, DWORD level, LPBYTE* buffer);
  NET_API_STATUS(WINAPI* NetApiBufferFree)(LPVOID buffer);
  BOOL(WINAPI* LookupAccountSidW)(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD name_size,
                                  LPWSTR domain, LPDWORD domain_size, PSID_NAME_USE use);
  BOOL(WINAPI* AdjustTokenPrivileges)(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state,
                                      DWORD size, PTOKEN_PRIVILEGES previous, PDWORD needed);
  SC_HANDLE(WINAPI* OpenSCManagerA)(LPCSTR machine, LPCSTR database, DWORD access);
  SC_HANDLE(WINAPI* OpenServiceA)(SC_HANDLE manager, LPCSTR name, DWORD access);
  BOOL(WINAPI* StartServiceA)(SC_HANDLE service, DWORD argc, LPCSTR* argv);
  BOOL(WINAPI* CloseServiceHandle)(SC_HANDLE handle);
  BOOL(WINAPI* GetFileInformationByHandle)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
  NET_API_STATUS(WINAPI* NetUserGetLocalGroups)(LPCWSTR server, LPCWSTR user, DWORD level,
                                                DWORD flags, LPBYTE* buffer, DWORD max_length,
                                                LPDWORD read, LPDWORD total);
};

// The table in force: the system's own functions unless a test put another in place.
const HXCWinSeam& HXCWinSeamCalls();
// Changes whenever a table is put in place or taken away, so that an answer kept from a call
// of the seam can tell that it may be stale.
unsigned HXCWinSeamGeneration();

// Puts `calls` in place of the table in force until destroyed (tests only); a null member
// keeps the system's function. Answers kept from the version record are computed anew.
class HXCWinSeamScope {
 public:
  explicit HXCWinSeamScope(const HXCWinSeam& calls);
  ~HXCWinSeamScope();
  HXCWinSeamScope(const HXCWinSeamScope&) = delete;
  HXCWinSeamScope& operator=(const HXCWinSeamScope&) = delete;

 private:
  HXCWinSeam previous_;
};
