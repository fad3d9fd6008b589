// A scripted stand-in for the Windows security services the NT-domain plug-in reaches through
// win_sec_api: the SSPI package (rounds answered as scripted, the tokens each side was given
// kept), impersonation, the thread's and the process's tokens with their users, groups and
// SIDs, accounts, network management, the LSA's and the directory's trusts, OS versions and the
// loading of the security library. Everything else is wine's. One double per test, installed
// by ScopedDouble for the test's length.
#ifndef AT_NTDOM_DOUBLE_H
#define AT_NTDOM_DOUBLE_H

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "win_sec_api.h"

namespace ntdom_test {

struct Round {
    SECURITY_STATUS status;
    std::string token;  // what the side writes out
};

struct Group {
    std::wstring domain, name;
    bool builtin_admins = false;  // the token's S-1-5-32-544
};

struct Identity {
    std::wstring user;    // GetUserNameW's answer
    std::wstring domain;  // the account's domain as LookupAccountSidW gives it
    bool resolvable = true;
    std::vector<Group> groups;
};

struct Script {
    // GetVersionExA.
    bool version_ok = true;
    DWORD platform = VER_PLATFORM_WIN32_NT, major = 10;
    // The security library.
    bool load_ok = true, has_init = true, init_gives_table = true;
    std::vector<std::string> loaded, looked_up;
    int freed = 0;
    // SSPI.
    ULONG max_token = 2048;
    std::deque<Round> client, server;
    std::vector<std::string> client_inputs, server_inputs;  // tokens each side was given
    std::vector<bool> client_had_context, server_had_context;
    int acquired = 0;
    bool acquire_ok = true;
    SECURITY_STATUS complete_status = SEC_E_OK;
    int completed = 0, deleted = 0, freed_credentials = 0;
    std::vector<bool> identity_given;
    std::wstring identity_user, identity_domain, identity_password;
    ULONG last_use = 0;
    bool impersonate_ok = true, revert_ok = true;
    bool impersonating = false;
    // Accounts and tokens.
    Identity client_id, process_id;
    std::vector<std::wstring> accounts;  // what LookupAccountNameW finds (domain\user or user)
    std::wstring builtin_domain = L"BUILTIN";
    // Network management.
    std::map<std::wstring, std::vector<std::wstring>> local_groups, global_groups;  // by server
    NET_API_STATUS local_status = NERR_Success, global_status = NERR_Success;
    std::vector<std::wstring> group_queries;  // "server|user|local" of each call
    std::wstring dc;                          // empty: no controller
    bool server_info_ok = true;
    DWORD server_type = SV_TYPE_WORKSTATION;
    // Trusts.
    bool lsa_open_ok = true;
    std::vector<std::vector<std::wstring>> lsa_batches;
    int lsa_calls = 0;
    std::vector<ULONG> lsa_sizes;
    bool ds_available = true;
    DWORD ds_status = ERROR_SUCCESS;
    ULONG ds_flags = 0;
    std::vector<std::wstring> trusts;
};

Script &script();

class ScopedDouble {
public:
    ScopedDouble();
    ~ScopedDouble();
    ScopedDouble(const ScopedDouble &) = delete;
    ScopedDouble &operator=(const ScopedDouble &) = delete;
    Script &operator*() { return script(); }
    Script *operator->() { return &script(); }

private:
    const win_sec_api_t *old_;
};

// This machine's NetBIOS name as wine gives it, in UTF-8.
std::string computer_name();
// The scripted package has no CompleteAuthToken from now until the next double.
void drop_complete();

}  // namespace ntdom_test

#endif  // AT_NTDOM_DOUBLE_H
