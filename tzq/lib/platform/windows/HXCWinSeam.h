// The few Win32 calls whose answers wine does not reproduce as Windows gives them: the
// operating-system version record, the local account domain and account names by SID, the
// outcome of a token privilege adjustment, the service manager's start of a service (wine
// runs no services of the product), an account's local groups (wine answers the same groups
// for any name), the attributes of an open file (wine shows no reparse point: it follows a
// Unix link to its target), and what the system-state collector asks. Callers make these
// calls through the table below, never directly, so that tests can script the answers (a table
// of their own put in place for the test's duration); everything else of the system
// (processes, files, pipes, the registry, snapshots) is used for real. Not thread-safe to replace while calls are made.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <lm.h>
#include <objbase.h>
#include <winsvc.h>

struct HXCWinSeam {
  BOOL(WINAPI* GetVersionExA)(LPOSVERSIONINFOA info);
  NET_API_STATUS(WINAPI* NetUserModalsGet)(LPCWSTR server, DWORD level, LPBYTE* buffer);
  NET_API_STATUS(WINAPI* NetApiBufferFree)(LPVOID buffer);
  BOOL(WINAPI* LookupAccountSidW)(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD name_size,
                                  LPWSTR domain, LPDWORD domain_size, PSID_NAME_USE use);
  BOOL(WINAPI* AdjustTokenPrivileges)(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state,
                                      DWORD size, PTOKEN_PRIVILEGES previous, PDWORD needed);
  // What tzqgetcf's state collector asks besides: the server and share information, the
  // shares' volumes, memory figures, the wide version record, a service's handle, the
  // management service's locator and the toolhelp snapshots.
  NET_API_STATUS(WINAPI* NetServerGetInfo)(LMSTR server, DWORD level, LPBYTE* buffer);
  NET_API_STATUS(WINAPI* NetShareEnum)(LMSTR server, DWORD level, LPBYTE* buffer, DWORD max,
                                       LPDWORD read, LPDWORD total, LPDWORD resume);
  BOOL(WINAPI* GetVolumeInformationW)(LPCWSTR root, LPWSTR name, DWORD name_size, LPDWORD serial,
                                      LPDWORD max_component, LPDWORD flags, LPWSTR file_system,
                                      DWORD file_system_size);
  BOOL(WINAPI* GetDiskFreeSpaceW)(LPCWSTR root, LPDWORD sectors_per_cluster,
                                  LPDWORD bytes_per_sector, LPDWORD free_clusters,
                                  LPDWORD total_clusters);
  VOID(WINAPI* GlobalMemoryStatus)(LPMEMORYSTATUS status);
  BOOL(WINAPI* GetVersionExW)(LPOSVERSIONINFOW info);
  SC_HANDLE(WINAPI* OpenServiceW)(SC_HANDLE manager, LPCWSTR name, DWORD access);
  HRESULT(WINAPI* CoCreateInstance)(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid,
                                    LPVOID* object);
  HANDLE(WINAPI* CreateToolhelp32Snapshot)(DWORD flags, DWORD pid);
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
