/*
 * The production table of the security seam: the system's functions, linked directly.
 */
#include "win_sec_api.h"

/* The security and network libraries are the system's: only its own directory is searched,
 * never the program's or the current one, where another file of the name could lie. */
static HMODULE sys_load_library(const char *name)
{
    return LoadLibraryExA(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

static FARPROC sys_get_proc(HMODULE lib, const char *name)
{
    return GetProcAddress(lib, name);
}

static BOOL sys_free_library(HMODULE lib)
{
    return FreeLibrary(lib);
}

static const win_sec_api_t system_api = {
    GetVersionExA,
    sys_load_library,
    sys_get_proc,
    sys_free_library,
    GetUserNameW,
    OpenThreadToken,
    OpenProcessToken,
    GetTokenInformation,
    CloseHandle,
    LookupAccountNameW,
    LookupAccountSidW,
    NetUserGetLocalGroups,
    NetUserGetGroups,
    NetGetDCName,
    NetServerGetInfo,
    NetApiBufferFree,
    LsaOpenPolicy,
    LsaEnumerateTrustedDomains,
    LsaFreeMemory,
    LsaClose,
};

static const win_sec_api_t *current = &system_api;

const win_sec_api_t *win_sec_api(void)
{
    return current;
}

const win_sec_api_t *win_sec_api_set(const win_sec_api_t *api)
{
    const win_sec_api_t *old = current;
    current = api != NULL ? api : &system_api;
    return old;
}

const win_sec_api_t *win_sec_api_system(void)
{
    return &system_api;
}
