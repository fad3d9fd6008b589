/*
 * The one seam between the NT-domain plug-in and the Windows security services: every SSPI,
 * network-management, LSA, token and account call of the plug-in goes through the table
 * win_sec_api() returns. In production the table holds the system's own functions (SSPI comes
 * from the function table of the security library's InitSecurityInterfaceW, loaded through
 * load_library/get_proc); a test puts a scripted table in place with win_sec_api_set for the
 * services wine does not give (domain controllers, SSPI between two accounts, impersonation,
 * tokens of other users, trusts, OS versions).
 *
 * The table is read by every call and written only by win_sec_api_set, which a test calls
 * while no plug-in call runs.
 */
#ifndef WIN_SEC_API_H
#define WIN_SEC_API_H

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <ntsecapi.h>
#include <security.h>
#include <sspi.h>
#include <lm.h>
#include <dsgetdc.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef DWORD(WINAPI *win_ds_enum_trusts_fn)(LPWSTR server, ULONG flags, PDS_DOMAIN_TRUSTSW *out,
                                             PULONG count);

typedef struct win_sec_api_s {
    /* Versions and modules. */
    BOOL(WINAPI *GetVersionExA)(LPOSVERSIONINFOA info);
    /* A system library from the system directory only; null on failure, GetLastError set. */
    HMODULE (*load_library)(const char *name);
    FARPROC (*get_proc)(HMODULE lib, const char *name);
    BOOL (*free_library)(HMODULE lib);

    /* The thread's and the process's user and tokens. */
    BOOL(WINAPI *GetUserNameW)(LPWSTR buf, LPDWORD len);
    BOOL(WINAPI *OpenThreadToken)(HANDLE thread, DWORD access, BOOL as_self, PHANDLE token);
    BOOL(WINAPI *OpenProcessToken)(HANDLE process, DWORD access, PHANDLE token);
    BOOL(WINAPI *GetTokenInformation)(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID buf,
                                      DWORD len, PDWORD needed);
    BOOL(WINAPI *CloseHandle)(HANDLE h);

    /* Accounts. */
    BOOL(WINAPI *LookupAccountNameW)(LPCWSTR system, LPCWSTR name, PSID sid, LPDWORD sid_len,
                                     LPWSTR domain, LPDWORD domain_len, PSID_NAME_USE use);
    BOOL(WINAPI *LookupAccountSidW)(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD name_len,
                                    LPWSTR domain, LPDWORD domain_len, PSID_NAME_USE use);

    /* Network management. */
    NET_API_STATUS(WINAPI *NetUserGetLocalGroups)(LPCWSTR server, LPCWSTR user, DWORD level,
                                                  DWORD flags, LPBYTE *buf, DWORD maxlen,
                                                  LPDWORD read, LPDWORD total);
    NET_API_STATUS(WINAPI *NetUserGetGroups)(LPCWSTR server, LPCWSTR user, DWORD level,
                                             LPBYTE *buf, DWORD maxlen, LPDWORD read,
                                             LPDWORD total);
    NET_API_STATUS(WINAPI *NetGetDCName)(LPCWSTR server, LPCWSTR domain, LPBYTE *buf);
    NET_API_STATUS(WINAPI *NetServerGetInfo)(LPWSTR server, DWORD level, LPBYTE *buf);
    NET_API_STATUS(WINAPI *NetApiBufferFree)(LPVOID buf);

    /* The local security policy. */
    NTSTATUS(WINAPI *LsaOpenPolicy)(PLSA_UNICODE_STRING system, PLSA_OBJECT_ATTRIBUTES attrs,
                                    ACCESS_MASK access, PLSA_HANDLE policy);
    NTSTATUS(WINAPI *LsaEnumerateTrustedDomains)(LSA_HANDLE policy, PLSA_ENUMERATION_HANDLE ctx,
                                                 PVOID *buf, ULONG maxlen, PULONG count);
    NTSTATUS(WINAPI *LsaFreeMemory)(PVOID buf);
    NTSTATUS(WINAPI *LsaClose)(LSA_HANDLE policy);
} win_sec_api_t;

/* The table in force: the system's unless a test set another. */
const win_sec_api_t *win_sec_api(void);
/* Puts a table in force (null: the system's again) and returns the one it replaced. */
const win_sec_api_t *win_sec_api_set(const win_sec_api_t *api);
/* The system's table. */
const win_sec_api_t *win_sec_api_system(void);

#ifdef __cplusplus
}
#endif

#endif /* WIN_SEC_API_H */
