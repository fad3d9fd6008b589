/*
 * The NT-domain plug-in's answers after an exchange and about the calling process: the
 * process principal, the user's groups (domain controller, this machine, the client's token)
 * and the domains this host authenticates against.
 */
#define AT_ERR_SOURCE "at_ntdom_groups"

#include "at_ntdom.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "client/common/at_error.h"
#include "client/plugins/at_plugin_util.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Builds comma lists of groups and domains from several system sources. For groups, names from a
   domain controller, from this machine and from the client's token are gathered as domain\name in
   a set that drops duplicates, then written out. The token part must be collected beforehand by
   at_nt_get_token_groups, and at_nt_get_groups needs the user and domain already identified. For
   domains, trusts come from the directory or the LSA, depending on at_nt_package, followed by this
   computer's own name unless it is a domain controller. Wide names pass through narrow into UTF-8. */
#define AT_NT_DS_FLAGS (DS_DOMAIN_DIRECT_OUTBOUND | DS_DOMAIN_PRIMARY | DS_DOMAIN_DIRECT_INBOUND)
/* The preferred size of one LSA batch in bytes, not a limit on the whole list; the loop in
   at_nt_lsa_trusted_domains fetches further batches. */
#define AT_NT_LSA_BATCH 65536

#ifndef STATUS_MORE_ENTRIES
/* These statuses are not defined by the ordinary Windows headers, hence the guarded fallbacks. */
#define STATUS_MORE_ENTRIES ((NTSTATUS)0x00000105L)
#endif
#ifndef STATUS_NO_MORE_ENTRIES
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#endif

/* Null covers both a missing object and one without private data; the entry points taking an
   authenticate_t reject either with the same check. */
static ntdata_t *nt_of(authenticate_t *auth)
{
    return auth != NULL ? (ntdata_t *)auth->private_data : NULL;
}

/* Measures first, then converts into a block the caller frees. The length -1 makes both passes
   include the terminating zero, so L"é" needs 3 bytes. Ill-formed UTF-16, such as a lone
   surrogate, gives null instead of a replacement character. The input must be non-null and
   terminated. */
static char *narrow(const wchar_t *wide)
{
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, NULL, 0, NULL, NULL);
    char *out;

    if (n <= 0)
        return NULL;
    out = malloc((size_t)n);
    if (out == NULL)
        return NULL;
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out, n, NULL, NULL) != n) {
        free(out);
        return NULL;
    }
    return out;
}

int at_nt_wide_to_string(const wchar_t *wide, at_string_t *out)
{
    char *text;
    int rc;

    if (wide == NULL || out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    text = narrow(wide);
    /* narrow does not tell a conversion error from a failed allocation, so both come back as
       QLNSAT_ERR_CHARCONV. */
    if (text == NULL)
        return QLNSAT_ERR_CHARCONV;
    rc = at_strassign(out, text);
    free(text);
    return rc;
}

/* The comparison is bytewise, so texts that differ only in case count as different. */
static int cmp_text(const void *a, const void *b)
{
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

int at_nt_add_group(at_vector_t *set, const char *text)
{
    char *copy;

    if (text == NULL)
        return 0;
    if (at_vector_find(set, text, cmp_text) >= 0)
        return 0;
    copy = strdup(text);
    if (copy == NULL)
        return QLNSAT_ERR_NOMEM;
    /* On success the copy belongs to the set and is released by at_nt_free_groups; on failure it
       is still ours. */
    if (at_vector_push(set, copy) != 0) {
        free(copy);
        return QLNSAT_ERR_NOMEM;
    }
    return 0;
}

/* Frees the texts before the vector that points to them, so the set may hold heap texts only, as
   at_nt_add_group puts in. */
void at_nt_free_groups(at_vector_t *set)
{
    if (set == NULL)
        return;
    for (int i = 0; i < at_vector_size(set); i++)
        free(at_vector_get(set, i));
    at_vector_fini(set, 0);
}

/* Appends text to a comma list. */
static int append_item(at_string_t *list, const char *text)
{
    int rc;

    /* The separator depends on what the list already holds, so items can be added to a list the
       caller started. */
    if (list->len > 0 && (rc = at_strcats(list, ",")) != 0)
        return rc;
    return at_strcats(list, text);
}

static int add_qualified(at_vector_t *set, const char *prefix, const char *name)
{
    /* The 2 is for the backslash and the terminating zero: "CORP" and "Ops" need 4 + 3 + 2 = 9
       bytes. */
    size_t n = strlen(prefix) + strlen(name) + 2;
    char *text = malloc(n);
    int rc;

    if (text == NULL)
        return QLNSAT_ERR_NOMEM;
    strcpy(text, prefix);
    strcat(text, "\\");
    strcat(text, name);
    /* The set keeps its own copy, so the text built here is freed whether or not it was added. */
    rc = at_nt_add_group(set, text);
    free(text);
    return rc;
}

/* The prefix of a group list: the user's domain for a server's groups, else this computer. */
static char *group_prefix(authenticate_t *auth, const wchar_t *server)
{
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;

    /* Groups reported by a server are named after the user's domain, not after the server. Every
       path returns a heap text or null, so the caller can free the result without asking which it
       was. */
    if (server != NULL)
        return strdup(auth->domain_name.str != NULL ? auth->domain_name.str : "");
    if (!GetComputerNameW(computer, &n))
        return NULL;
    return narrow(computer);
}

/* Describes one of the two group lookups, so that query_groups can run both with the same walk and
   differ just in the API call, entry type and log levels. */
typedef struct group_query_s {
    const char *name; /* GetLocalGroups or GetGlobalGroups */
    /* Log levels: the first for a failed call, the second for a call that reports entries but
       gives no buffer. */
    int failed_level, missing_level;
    int local;
} group_query_t;

/* Adds the user's groups from one server to the set. It returns nothing: a failure is logged or
   passed over and leaves the set as it was, so the caller's other sources still count. The user
   text must not be null. */
static void query_groups(const group_query_t *q, authenticate_t *auth, at_vector_t *set,
                         const wchar_t *server, const char *user)
{
    const win_sec_api_t *api = win_sec_api();
    char *prefix = group_prefix(auth, server);
    wchar_t *wuser = at_nt_to_wide(user, (int)strlen(user));
    LPBYTE buf = NULL;
    DWORD read = 0, total = 0, walked = 0;
    NET_API_STATUS st;

    if (prefix == NULL || wuser == NULL)
        goto done;
    /* LG_INCLUDE_INDIRECT also brings in local groups the user belongs to through a global group.
       MAX_PREFERRED_LENGTH asks for everything in one buffer, so there is no resume loop. */
    if (q->local)
        st = api->NetUserGetLocalGroups(server, wuser, 0, LG_INCLUDE_INDIRECT, &buf,
                                        MAX_PREFERRED_LENGTH, &read, &total);
    else
        st = api->NetUserGetGroups(server, wuser, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total);
    if (st != NERR_Success) {
        kqrlog_msg(q->failed_level, "%s: A system error has occurred: %d", q->name, (int)st);
        goto done;
    }
    for (DWORD i = 0; i < read; i++) {
        const wchar_t *wname;
        char *name;

        if (buf == NULL) {
            kqrlog_msg(q->missing_level, "%s:A critical error has occurred", q->name);
            break;
        }
        /* The buffer is an array of the structure matching the call above; indexing with the wrong
           type would be wrong if their sizes ever differed. */
        wname = q->local ? ((LOCALGROUP_USERS_INFO_0 *)buf)[i].lgrui0_name
                         : ((GROUP_USERS_INFO_0 *)buf)[i].grui0_name;
        walked++;
        /* A name that is missing or not convertible is skipped alone; it still counts as
           enumerated in the log line below. */
        name = wname != NULL ? narrow(wname) : NULL;
        if (name == NULL)
            continue;
        add_qualified(set, prefix, name);
        free(name);
    }
    if (read < total)
        kqrlog_msg(3, "%s:Total entries: %d", q->name, (int)total);
    kqrlog_msg(3, "%s: Entries enumerated: %d", q->name, (int)walked);
    /* The buffer was allocated by the network API and must go back through its own free function,
       not free(). */
    if (buf != NULL)
        api->NetApiBufferFree(buf);
done:
    free(prefix);
    free(wuser);
}

/* A null server asks this machine, and the names then carry the computer's name as prefix. */
void GetLocalGroups(authenticate_t *auth, at_vector_t *set, const wchar_t *server,
                    const char *user)
{
    static const group_query_t q = {"GetLocalGroups", 1, 3, 1};
    query_groups(&q, auth, set, server, user);
}

/* Reports direct memberships as the server lists them, and logs both kinds of failure at level 2. */
void GetGlobalGroups(authenticate_t *auth, at_vector_t *set, const wchar_t *server,
                     const char *user)
{
    static const group_query_t q = {"GetGlobalGroups", 2, 2, 0};
    query_groups(&q, auth, set, server, user);
}

/* Looks the name up from the well-known SID because Windows localises it, so comparing against a
   fixed "BUILTIN" would miss on some systems. */
void at_nt_builtin_domain_name(wchar_t name[16])
{
    /* S-1-5-32-544: the built-in administrators alias. */
    struct {
        /* Laid out like a SID with two sub-authorities, which the cast to PSID below relies on. */
        BYTE revision, count;
        SID_IDENTIFIER_AUTHORITY authority;
        DWORD sub[2];
    } admins = {SID_REVISION, 2, {SECURITY_NT_AUTHORITY},
                {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
    wchar_t account[257];
    DWORD account_len = 257, domain_len = 16;
    SID_NAME_USE use;

    /* The buffer takes 15 characters and the zero. A longer name makes the lookup fail and, like
       an empty one, leads to the fixed English name. */
    if (!win_sec_api()->LookupAccountSidW(NULL, (PSID)&admins, account, &account_len, name,
                                          &domain_len, &use) ||
        name[0] == 0) {
        wcscpy(name, L"BUILTIN");
        return;
    }
    name[15] = 0;
}

/* Adds the groups of a token to nt->groups as prefix\name. On an error the groups added so far
   stay in the set; the caller learns of it from the return value. */
int at_nt_get_token_groups(ntdata_t *nt, HANDLE token)
{
    const win_sec_api_t *api = win_sec_api();
    wchar_t wcomputer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD clen = MAX_COMPUTERNAME_LENGTH + 1, size = 0;
    wchar_t builtin[16];
    TOKEN_GROUPS *groups = NULL;
    char *computer = NULL;
    int rc = 0;

    if (!GetComputerNameExW(ComputerNamePhysicalNetBIOS, wcomputer, &clen)) {
        kqrlog_msg(3, "GetComputerNameEx failed with error code: %d", (int)GetLastError());
        return QLNSAT_ERR_SYSCALL;
    }
    computer = narrow(wcomputer);
    if (computer == NULL)
        return QLNSAT_ERR_CHARCONV;
    /* This call is meant to fail: with no buffer it reports the size needed. Only an error other
       than ERROR_INSUFFICIENT_BUFFER is a real one. */
    if (!api->GetTokenInformation(token, TokenGroups, NULL, 0, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        kqrlog_msg(1, "GetTokenInformation failed with error code :%d", (int)GetLastError());
        rc = QLNSAT_ERR_SYSCALL;
        goto done;
    }
    if (size == 0)
        goto done;
    groups = malloc(size);
    if (groups == NULL) {
        rc = QLNSAT_ERR_NOMEM;
        goto done;
    }
    if (!api->GetTokenInformation(token, TokenGroups, groups, size, &size)) {
        kqrlog_msg(1, "GetTokenInformation failed with error code : %d\n", (int)GetLastError());
        rc = QLNSAT_ERR_SYSCALL;
        goto done;
    }
    at_nt_builtin_domain_name(builtin);
    for (DWORD i = 0; i < groups->GroupCount; i++) {
        PSID sid = groups->Groups[i].Sid;
        DWORD name_len = 0, domain_len = 0;
        SID_NAME_USE use;
        wchar_t *wname, *wdomain;
        char *name = NULL, *prefix = NULL, *qualified;

        /* Again a sizing call, where the expected outcome is the insufficient buffer. Any other
           result, such as a SID that maps to no account, skips this group and goes on with the
           next. */
        if (api->LookupAccountSidW(NULL, sid, NULL, &name_len, NULL, &domain_len, &use) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            continue;
        /* The extra zeroed character keeps both texts terminated whatever length the lookup
           reported. */
        wname = calloc((size_t)name_len + 1, sizeof *wname);
        wdomain = calloc((size_t)domain_len + 1, sizeof *wdomain);
        if (wname == NULL || wdomain == NULL) {
            free(wname);
            free(wdomain);
            rc = QLNSAT_ERR_NOMEM;
            break;
        }
        /* Unlike the sizing call, a failure here ends the walk, since the SID was just found to be
           resolvable. */
        if (!api->LookupAccountSidW(NULL, sid, wname, &name_len, wdomain, &domain_len, &use)) {
            kqrlog_msg(3, "LookupAccountSid failed with error code : %d", (int)GetLastError());
            free(wname);
            free(wdomain);
            rc = QLNSAT_ERR_SYSCALL;
            break;
        }
        /* Built-in groups belong to this machine, so BUILTIN\Administrators on HOST1 becomes
           HOST1\Administrators. That is the form GetLocalGroups gives for the local machine, which
           lets at_nt_get_groups drop the duplicate. */
        if (wdomain[0] == 0 || wcscmp(wdomain, builtin) == 0) {
            prefix = strdup(computer);
        } else {
            /* Uppercases ASCII letters alone, independent of the locale: "Corp" becomes "CORP",
               while an accented letter stays as it is. The group name keeps its case. */
            for (wchar_t *p = wdomain; *p != 0; p++)
                if (*p >= L'a' && *p <= L'z')
                    *p = (wchar_t)(*p - L'a' + L'A');
            prefix = narrow(wdomain);
        }
        name = narrow(wname);
        free(wname);
        free(wdomain);
        /* A group whose names cannot be converted is left out without an error; a failure to store
           one stops the loop below. */
        if (prefix != NULL && name != NULL &&
            (qualified = malloc(strlen(prefix) + strlen(name) + 2)) != NULL) {
            strcpy(qualified, prefix);
            strcat(qualified, "\\");
            strcat(qualified, name);
            if (at_nt_add_group(nt->groups, qualified) != 0)
                rc = QLNSAT_ERR_NOMEM;
            kqrlog_msg(3, "GROUPS[%d] :%s", (int)i, qualified);
            free(qualified);
        }
        free(prefix);
        free(name);
        if (rc != 0)
            break;
    }
/* Shared by success and failure; free accepts the null pointers of whatever was not yet allocated. */
done:
    free(groups);
    free(computer);
    return rc;
}

int at_nt_curr_proc_prpl_context(authenticate_t *auth, at_string_t *user, at_string_t *domain)
{
    int rc;

    if (nt_of(auth) == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, QLNSAT_ERR_INVALIDARG, "");
    if (user == NULL || domain == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, QLNSAT_ERR_INVALIDARG,
                          "domain_name or prpl_name is null");
    /* Identifies from the process, not from a client, and collects groups just for the localhost
       data type. The names it leaves in auth decide about success below. */
    at_nt_identify(auth, 1, auth->auth_data_type == QLNSAT_AUTH_DATA_LOCALHOST);
    if (auth->user_name.len == 0 || auth->domain_name.len == 0) {
        qlnsAtLogMessage(auth->context, 1, "failed to compute user info");
        return QLNSAT_ERR_SYSCALL;
    }
    /* Copies both texts, so the results do not depend on auth; if the second copy fails, user has
       already been set. */
    if ((rc = at_strcpy(user, &auth->user_name)) != 0 ||
        (rc = at_strcpy(domain, &auth->domain_name)) != 0)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, rc, "curr_proc_prpl_context");
    return 0;
}

/* Gathers the groups in the order controller, local machine, client token, and appends them to the
   caller's list, which is not cleared first. It depends on an earlier identification for the user,
   the domain and nt->groups. */
int at_nt_get_groups(authenticate_t *auth, at_string_t *groups)
{
    const win_sec_api_t *api = win_sec_api();
    ntdata_t *nt = nt_of(auth);
    at_vector_t *set = NULL;
    wchar_t *wdomain = NULL;
    char computer[256];
    DWORD clen = sizeof computer;
    LPBYTE dc = NULL;
    char *account = NULL;
    const char *user, *domain;
    int rc = 0;

    if (nt == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, QLNSAT_ERR_INVALIDARG, "");
    if (groups == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, QLNSAT_ERR_INVALIDARG, "groups is null");
    /* Without an identified user there is nothing to ask for, so the list stays untouched and the
       result is success. A domain name of 256 bytes or more is treated the same way. */
    if (auth->user_name.len == 0 || auth->domain_name.len == 0 || auth->domain_name.len >= 256)
        return 0;
    user = auth->user_name.str;
    domain = auth->domain_name.str;
    if (at_vector_new(&set) != 0)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, QLNSAT_ERR_NOMEM, "Unable to alloc grps");

    /* A controller is sought only if the domain is not this computer itself. The lengths are
       compared first because the text comparison stops at the domain's length: without it, domain
       "HOST" would match computer "HOST1". */
    wdomain = at_nt_to_wide(domain, auth->domain_name.len);
    if (wdomain != NULL && GetComputerNameA(computer, &clen) &&
        !(strlen(computer) == (size_t)auth->domain_name.len &&
          at_strncasecmp(computer, domain, auth->domain_name.len) == 0)) {
        /* Finding no controller is not an error; the pointer is cleared because the code below
           takes non-null as found. */
        if (api->NetGetDCName(NULL, wdomain, &dc) != NERR_Success)
            dc = NULL;
        if (dc != NULL) {
            GetLocalGroups(auth, set, (const wchar_t *)dc, user);
            GetGlobalGroups(auth, set, (const wchar_t *)dc, user);
        }
    }
    if (dc != NULL) {
        account = malloc(strlen(domain) + strlen(user) + 2);
        if (account == NULL) {
            rc = QLNSAT_ERR_NOMEM;
            goto done;
        }
        strcpy(account, domain);
        strcat(account, "\\");
        strcat(account, user);
    }
    GetLocalGroups(auth, set, NULL, account != NULL ? account : user);
    GetGlobalGroups(auth, set, NULL, account != NULL ? account : user);
    /* Copies the texts, so nt->groups keeps its own and both sets can be freed separately. */
    for (int i = 0; i < at_vector_size(nt->groups); i++)
        at_nt_add_group(set, at_vector_get(nt->groups, i));
    /* Writes the set backwards, so groups from the token that no other source gave come first: a
       set filled as A, B, C gives "C,B,A". */
    for (int i = at_vector_size(set) - 1; i >= 0; i--)
        if ((rc = append_item(groups, at_vector_get(set, i))) != 0)
            break;
done:
    /* The set goes with its texts, and the controller name, allocated by the network API, through
       that API. */
    at_nt_free_groups(set);
    if (dc != NULL)
        api->NetApiBufferFree(dc);
    free(account);
    free(wdomain);
    return rc;
}

/* Appends the trusted domains known to the local security authority. QLNSAT_ERR_NOTFOUND means the
   policy could not be opened; an enumeration error later just ends the list, and what was appended
   stays. */
int at_nt_lsa_trusted_domains(at_string_t *out)
{
    const win_sec_api_t *api = win_sec_api();
    LSA_OBJECT_ATTRIBUTES attrs;
    LSA_HANDLE policy;
    LSA_ENUMERATION_HANDLE ctx = 0;
    NTSTATUS st;

    /* LsaOpenPolicy expects these attributes to be zeroed. */
    memset(&attrs, 0, sizeof attrs);
    if (api->LsaOpenPolicy(NULL, &attrs, GENERIC_READ | POLICY_VIEW_LOCAL_INFORMATION, &policy) !=
        0)
        return QLNSAT_ERR_NOTFOUND;
    do {
        PLSA_TRUST_INFORMATION batch = NULL;
        ULONG count = 0;

        /* The call advances ctx, so it must start at 0 and stay untouched between rounds for the
           next batch to continue where this one ended. */
        st = api->LsaEnumerateTrustedDomains(policy, &ctx, (PVOID *)&batch, AT_NT_LSA_BATCH,
                                             &count);
        if (st != 0 && st != STATUS_MORE_ENTRIES && st != STATUS_NO_MORE_ENTRIES)
            break;
        for (ULONG i = 0; batch != NULL && i < count; i++) {
            /* LSA names are counted in bytes and need not be terminated. For "CORP" the length 8
               gives n = 4, and the 5 zeroed characters allocated supply the end that narrow needs. */
            size_t n = batch[i].Name.Length / sizeof(WCHAR);
            wchar_t *w = calloc(n + 1, sizeof *w);
            char *name;

            if (w == NULL)
                continue;
            memcpy(w, batch[i].Name.Buffer, n * sizeof *w);
            name = narrow(w);
            free(w);
            if (name != NULL)
                append_item(out, name);
            free(name);
        }
        /* Each round gets its own buffer, so it is released before the next call replaces the
           pointer. */
        if (batch != NULL)
            api->LsaFreeMemory(batch);
    } while (st == STATUS_MORE_ENTRIES);
    api->LsaClose(policy);
    return 0;
}

/* Appends the NetBIOS names of the trusted domains and of the primary domain. The function is
   looked up at run time, so a system without it gives QLNSAT_ERR_NOTFOUND instead of failing to
   load the plug-in. */
int at_nt_ds_trusted_domains(at_string_t *out)
{
    const win_sec_api_t *api = win_sec_api();
    HMODULE lib = api->load_library("netapi32.dll");
    win_ds_enum_trusts_fn enumerate;
    PDS_DOMAIN_TRUSTSW trusts = NULL;
    ULONG count = 0;
    int rc = 0;

    if (lib == NULL)
        return QLNSAT_ERR_NOTFOUND;
    enumerate = (win_ds_enum_trusts_fn)(void (*)(void))api->get_proc(lib, "DsEnumerateDomainTrustsW");
    if (enumerate == NULL || enumerate(NULL, AT_NT_DS_FLAGS, &trusts, &count) != ERROR_SUCCESS) {
        rc = QLNSAT_ERR_NOTFOUND;
    } else {
        /* Trusts without a NetBIOS name, or with one that cannot be converted, are passed over. */
        for (ULONG i = 0; i < count; i++) {
            char *name = trusts[i].NetbiosDomainName != NULL ? narrow(trusts[i].NetbiosDomainName)
                                                             : NULL;
            if (name != NULL)
                append_item(out, name);
            free(name);
        }
        api->NetApiBufferFree(trusts);
    }
    /* Comes last because enumerate points into this library. */
    api->free_library(lib);
    return rc;
}

/* Replaces the caller's list with the trusted domains and then this computer's name, separated by
   commas. */
int at_nt_get_supported_domains(authenticate_t *auth, at_string_t *domains)
{
    const win_sec_api_t *api = win_sec_api();
    LPBYTE info = NULL;
    NET_API_STATUS nst;
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD clen = MAX_COMPUTERNAME_LENGTH + 1;
    char *name;
    int rc = 0;

    if (nt_of(auth) == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, QLNSAT_ERR_INVALIDARG, "");
    if (domains == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_NTDOMAIN, 0, QLNSAT_ERR_INVALIDARG, "domains is null");
    at_strfini(domains);
    /* The older system asks the LSA, others the directory call. A failure is remembered in rc but
       does not stop the function, since the computer's own name may still be added. */
    if (at_nt_package.nt4) {
        if (at_nt_lsa_trusted_domains(domains) != 0) {
            kqrlog_msg(1, "get nt domain list failed");
            rc = QLNSAT_ERR_NOTFOUND;
        }
    } else if (at_nt_ds_trusted_domains(domains) != 0) {
        kqrlog_msg(1, "get domain list failed");
        rc = QLNSAT_ERR_NOTFOUND;
    }
    nst = api->NetServerGetInfo(NULL, 101, &info);
    if (nst == NERR_Success && info != NULL) {
        DWORD type = ((SERVER_INFO_101 *)info)->sv101_type;
        api->NetApiBufferFree(info);
        /* The local accounts of a domain controller are those of its domain, so its computer name
           is not a domain to log on to and is not added. If the server type is unknown, the host
           is treated as an ordinary machine. */
        if (type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL))
            return rc;
    } else {
        kqrlog_msg(1, "NetServerGetInfo Error status=%d\n", (int)nst);
    }
    if (!GetComputerNameW(computer, &clen)) {
        kqrlog_msg(1, "Get ComputerNameW failed");
        return rc;
    }
    name = narrow(computer);
    if (name == NULL || name[0] == 0) {
        free(name);
        return rc;
    }
    /* From here the append alone decides the result: a host whose trusts could not be listed still
       succeeds with a list holding its own name. */
    rc = append_item(domains, name);
    free(name);
    return rc;
}
