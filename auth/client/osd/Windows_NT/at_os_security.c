/*
 * Tokens, administrators, the domain and security descriptors on Windows: the superuser test,
 * file protection and the owner check, over the security seam (at_os_security.h).
 */
#include <windows.h>

#include <aclapi.h>
#include <lm.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <string.h>
#include <wchar.h>

#include "client/common/at_alloc.h"
#include "client/osd/Windows_NT/at_os_security.h"
#include "client/osd/at_os.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Answers who the caller is, sets owners and access lists on files, and judges whether a file or
   its directory chain is under administrators' control. Five system operations go through the seam
   table, which holds the real_ functions until at_os_set_security_seam swaps them. at_os_is_admin
   decides how much at_os_setacl may do, and check_admin_owned is the shared test behind
   at_os_check_trusted_file and at_os_check_trusted_tree. SIDs and descriptors are LocalAlloc
   blocks, released here unless they are handed to the caller. */
static int real_access_check(HANDLE token, PSECURITY_DESCRIPTOR sd, PGENERIC_MAPPING map)
{
    PRIVILEGE_SET ps;
    DWORD ps_len = sizeof ps, granted = 0;
    BOOL status = FALSE;

    if (!AccessCheck(sd, token, 1, map, &ps, &ps_len, &granted, &status))
        return -1;
    return status ? 1 : 0;
}

/* Returns a LocalAlloc copy of the primary domain's SID, or NULL when the machine has no domain or
   a call fails. The copy is needed because info->Sid lies in memory that LsaFreeMemory releases
   here; the caller frees the result with at_os_free_security. */
static PSID real_domain_sid(void)
{
    LSA_OBJECT_ATTRIBUTES oa;
    LSA_HANDLE policy = NULL;
    POLICY_PRIMARY_DOMAIN_INFO *info = NULL;
    WKSTA_INFO_100 *wk = NULL;
    PSID sid = NULL;

    if (NetWkstaGetInfo(NULL, 100, (LPBYTE *)&wk) != NERR_Success)
        return NULL;
    NetApiBufferFree(wk);
    memset(&oa, 0, sizeof oa);
    if (LsaOpenPolicy(NULL, &oa, POLICY_VIEW_LOCAL_INFORMATION, &policy) != 0)
        return NULL;
    if (LsaQueryInformationPolicy(policy, PolicyPrimaryDomainInformation, (PVOID *)&info) == 0 &&
        info->Sid != NULL) {
        DWORD n = GetLengthSid(info->Sid);
        sid = LocalAlloc(LPTR, n);
        if (sid != NULL && !CopySid(n, sid, info->Sid)) {
            LocalFree(sid);
            sid = NULL;
        }
    }
    if (info != NULL)
        LsaFreeMemory(info);
    LsaClose(policy);
    return sid;
}

static DWORD real_set_named_security(const char *path, SECURITY_INFORMATION what, PSID owner,
                                     PSID group, PACL dacl)
{
    return SetNamedSecurityInfoA((LPSTR)path, SE_FILE_OBJECT, what, owner, group, dacl, NULL);
}

/* Finds the account name behind a file's owner. *step tells the caller which stage an error
   belongs to: 0 for reading the descriptor, 1 for a name buffer that is too small, 2 for another
   lookup failure. It is meaningful only with a non-zero result, since success leaves 2 there. */
static DWORD real_owner_names(const wchar_t *path, wchar_t *user, DWORD *user_len,
                              wchar_t *domain, DWORD *domain_len, int *step)
{
    PSECURITY_DESCRIPTOR sd = NULL;
    PSID owner = NULL;
    SID_NAME_USE use;
    DWORD err;

    *step = 0;
    err = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL,
                                NULL, NULL, &sd);
    if (err != ERROR_SUCCESS)
        return err;
    *step = 2;
    err = LookupAccountSidW(NULL, owner, user, user_len, domain, domain_len, &use)
              ? ERROR_SUCCESS
              : GetLastError();
    if (err == ERROR_INSUFFICIENT_BUFFER)
        *step = 1;
    LocalFree(sd);
    return err;
}

/* *owner and *dacl point into *sd; the caller frees *sd alone, and not before it has finished with
   the other two. */
static DWORD real_get_security(const char *path, PSID *owner, PACL *dacl,
                               PSECURITY_DESCRIPTOR *sd)
{
    return GetNamedSecurityInfoA(path, SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, owner,
                                 NULL, dacl, NULL, sd);
}

static const at_os_security_seam_t real_seam = {real_access_check, real_domain_sid,
                                                real_set_named_security, real_owner_names,
                                                real_get_security};
static const at_os_security_seam_t *volatile seam = &real_seam;

/* Installs another table, or the real one for NULL, and returns the table it replaced. The real
   one is reported as NULL, so handing the result back later restores the earlier state in both
   cases. */
const at_os_security_seam_t *at_os_set_security_seam(const at_os_security_seam_t *s)
{
    const at_os_security_seam_t *old = seam;
    seam = s != NULL ? s : &real_seam;
    return old == &real_seam ? NULL : old;
}

void at_os_free_security(void *block)
{
    if (block != NULL)
        LocalFree(block);
}

/* Prefers the thread's token, so an impersonating thread is judged as the account it acts for. The
   process token is used just when the thread has none; another error returns NULL. TOKEN_DUPLICATE
   is there for at_os_is_admin, and the caller closes the handle. */
void *at_os_open_token(void)
{
    HANDLE token = NULL;

    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &token)) {
        if (GetLastError() != ERROR_NO_TOKEN ||
            !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token))
            return NULL;
    }
    return token;
}

/* Returns a LocalAlloc block whose User.Sid points inside the same block, so the SID lives as long
   as the block. */
void *at_os_get_token_user(void)
{
    HANDLE token = at_os_open_token();
    TOKEN_USER *user = NULL;
    DWORD n = 0;

    if (token == NULL)
        return NULL;
    GetTokenInformation(token, TokenUser, NULL, 0, &n);
    if (n != 0)
        user = LocalAlloc(LPTR, n);
    if (user == NULL || !GetTokenInformation(token, TokenUser, user, n, &n)) {
        kqrlog_msg(1, "Failed to get token user information; err %d\n", (int)GetLastError());
        if (user != NULL)
            LocalFree(user);
        user = NULL;
    }
    CloseHandle(token);
    return user;
}

void *at_os_get_domain_sid(void)
{
    return seam->domain_sid();
}

static PSID well_known(WELL_KNOWN_SID_TYPE type)
{
    DWORD n = SECURITY_MAX_SID_SIZE;
    PSID sid = LocalAlloc(LPTR, n);

    if (sid != NULL && !CreateWellKnownSid(type, NULL, sid, &n)) {
        LocalFree(sid);
        sid = NULL;
    }
    return sid;
}

/* Builds a private descriptor that admits only Administrators and asks whether the caller's token
   passes it. That honours tokens where the group is present but disabled or deny-only, such as an
   unelevated administrator's, which get 0. Any failure on the way also leaves 0. */
int at_os_is_admin(void)
{
    /* Private rights: read is 1, write 2, execute none, all 3. The entry below grants 3 and
       real_access_check asks for 1. */
    GENERIC_MAPPING map = {1, 2, 0, 3};
    SECURITY_DESCRIPTOR sd;
    HANDLE token, imp = NULL;
    PSID admins;
    PACL acl = NULL;
    DWORD acl_len;
    int granted = 0;

    token = at_os_open_token();
    if (token == NULL)
        return 0;
    admins = well_known(WinBuiltinAdministratorsSid);
    /* AccessCheck accepts only an impersonation token, hence the duplicate. */
    if (admins != NULL &&
        DuplicateToken(token, SecurityImpersonation, &imp)) {
        acl_len = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(admins);
        acl = LocalAlloc(LPTR, acl_len);
        /* AccessCheck also rejects a descriptor without owner and group, so both are set though
           they play no part in the question. */
        if (acl != NULL && InitializeAcl(acl, acl_len, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, 3, admins) &&
            InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) &&
            SetSecurityDescriptorOwner(&sd, admins, FALSE) &&
            SetSecurityDescriptorGroup(&sd, admins, FALSE))
            granted = seam->admin_access_check(imp, &sd, &map) == 1;
    }
    if (acl != NULL)
        LocalFree(acl);
    if (imp != NULL)
        CloseHandle(imp);
    at_os_free_security(admins);
    CloseHandle(token);
    return granted;
}

/* A DACL granting each mask to its SID (null SIDs are left out). */
static PACL make_dacl(PSID *sids, const DWORD *masks, int n, int *rc)
{
    /* Each entry is counted with the whole ACCESS_ALLOWED_ACE, whose last 4 bytes are already the
       start of the SID, so the list has a little room to spare. SYSTEM (12 bytes) and
       Administrators (16 bytes) give 8 + 24 + 28 = 60. */
    DWORD len = sizeof(ACL);
    PACL acl;
    int i;

    for (i = 0; i < n; i++)
        if (sids[i] != NULL)
            len += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sids[i]);
    acl = LocalAlloc(LPTR, len);
    if (acl == NULL) {
        kqrlog_msg(1, "Cannot Allocate ACL, err %d\n", (int)GetLastError());
        *rc = QLNSAT_ERR_NOMEM;
        return NULL;
    }
    if (!InitializeAcl(acl, len, ACL_REVISION)) {
        kqrlog_msg(1, "Cannot Initialize ACL, err %d\n", (int)GetLastError());
        LocalFree(acl);
        *rc = QLNSAT_ERR_SYSCALL;
        return NULL;
    }
    for (i = 0; i < n; i++) {
        if (sids[i] != NULL && !AddAccessAllowedAce(acl, ACL_REVISION, masks[i], sids[i])) {
            LocalFree(acl);
            *rc = QLNSAT_ERR_SYSCALL;
            return NULL;
        }
    }
    *rc = 0;
    return acl;
}

static int caller_is_system(void)
{
    TOKEN_USER *user = at_os_get_token_user();
    PSID system = well_known(WinLocalSystemSid);
    int yes = user != NULL && system != NULL && EqualSid(user->User.Sid, system);

    at_os_free_security(user);
    at_os_free_security(system);
    return yes;
}

/* Gives the path to Administrators, as owner and group, with full access for SYSTEM,
   Administrators and, on a domain machine, Domain Admins. A caller who is neither administrator
   nor SYSTEM still gets 0: a directory is then marked hidden, and a file is left unchanged. */
int at_os_setacl(const at_string_t *path)
{
    PSID sids[3] = {NULL, NULL, NULL};
    DWORD masks[3] = {GENERIC_ALL, GENERIC_ALL, GENERIC_ALL};
    PSID domain = NULL;
    struct stat st;
    PACL acl;
    DWORD err;
    int rc, is_dir;

    if (at_verify_string(path) != 0 || path->len == 0)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_stat_i(path->str, &st);
    if (rc != 0)
        return rc;
    is_dir = S_ISDIR(st.st_mode);
    if (!at_os_is_admin() && !caller_is_system()) {
        /* Nobody else's entries can be set by this caller: a directory is only kept out of
         * sight. */
        if (is_dir) {
            DWORD attr = GetFileAttributesA(path->str);
            if (attr != INVALID_FILE_ATTRIBUTES)
                SetFileAttributesA(path->str, attr | FILE_ATTRIBUTE_HIDDEN);
        }
        return 0;
    }
    sids[0] = well_known(WinLocalSystemSid);
    sids[1] = well_known(WinBuiltinAdministratorsSid);
    domain = at_os_get_domain_sid();
    if (domain != NULL) {
        /* Domain Admins: the domain's SID with the relative id 512. */
        UCHAR n = *GetSidSubAuthorityCount(domain);
        /* One sub-authority more than the domain: a domain SID with 4 needs 8 + 5 * 4 = 28 bytes
           for the group's SID. */
        DWORD len = GetSidLengthRequired((UCHAR)(n + 1));
        sids[2] = LocalAlloc(LPTR, len);
        if (sids[2] != NULL && InitializeSid(sids[2], GetSidIdentifierAuthority(domain),
                                             (BYTE)(n + 1))) {
            UCHAR i;
            for (i = 0; i < n; i++)
                *GetSidSubAuthority(sids[2], i) = *GetSidSubAuthority(domain, i);
            *GetSidSubAuthority(sids[2], n) = DOMAIN_GROUP_RID_ADMINS;
        }
    }
    rc = QLNSAT_ERR_SYSCALL;
    /* A missing domain is fine, but a domain whose group SID could not be allocated is an error,
       because the list would lack that entry. */
    if (sids[0] != NULL && sids[1] != NULL && (domain == NULL || sids[2] != NULL)) {
        acl = make_dacl(sids, masks, 3, &rc);
        if (acl != NULL) {
            SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                        DACL_SECURITY_INFORMATION;
            /* Files keep only these entries; directories still pass theirs on. */
            if (!is_dir)
                what |= PROTECTED_DACL_SECURITY_INFORMATION;
            err = seam->set_named_security(path->str, what, sids[1], sids[1], acl);
            rc = err == ERROR_SUCCESS ? 0 : QLNSAT_ERR_SYSCALL;
            if (rc != 0)
                kqrlog_msg(1, "SetNamedSecurityInfo failed on %s; err %u\n", path->str,
                           (unsigned)err);
            LocalFree(acl);
        }
    }
    at_os_free_security(domain);
    at_os_free_security(sids[0]);
    at_os_free_security(sids[1]);
    at_os_free_security(sids[2]);
    return rc;
}

/* Makes the calling user the owner and replaces the access list with up to two entries: flag value
   1 gives that user full access, flag value 2 gives everyone read access. With neither flag the
   list is empty, which grants no access, unlike a null list. Inherited entries are cut off. */
int at_os_set_file_perms(const at_string_t *path, int kind, int flags)
{
    PSID sids[2] = {NULL, NULL};
    DWORD masks[2] = {GENERIC_ALL, GENERIC_READ};
    TOKEN_USER *user;
    PSID world = NULL;
    PACL acl;
    DWORD err;
    int rc;

    if (at_verify_string(path) != 0)
        return QLNSAT_ERR_INVALIDARG;
    if (kind != AT_OS_PERM_FILE)
        return QLNSAT_ERR_NOTSUPPORTED;
    user = at_os_get_token_user();
    if (user == NULL)
        return QLNSAT_ERR_SYSCALL;
    if (flags & 2) {
        world = well_known(WinWorldSid);
        if (world == NULL) {
            kqrlog_msg(1, "Cannot Create World SID, err %d\n", (int)GetLastError());
            at_os_free_security(user);
            return QLNSAT_ERR_SYSCALL;
        }
    }
    if (flags & 1)
        sids[0] = user->User.Sid;
    sids[1] = world;
    acl = make_dacl(sids, masks, 2, &rc);
    if (acl != NULL) {
        err = seam->set_named_security(path->str,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       user->User.Sid, NULL, acl);
        if (err != ERROR_SUCCESS) {
            kqrlog_msg(1, "SetNamedSecurityInfo failed on %s; err %u\n", path->str,
                       (unsigned)err);
            rc = QLNSAT_ERR_SYSCALL;
        }
        LocalFree(acl);
    } else if (rc != QLNSAT_ERR_NOMEM) {
        rc = QLNSAT_ERR_SYSCALL;
    }
    at_os_free_security(world);
    at_os_free_security(user);
    return rc;
}

/* Returns 0 when the file's owner has the given user and domain names, compared without letter
   case, and QLNSAT_ERR_CREDENTIAL when either differs. Lookup failures come back as
   QLNSAT_ERR_FILEOPEN, whatever the step. */
int at_os_check_owner(const at_string_t *path, const at_string_t *user,
                      const at_string_t *domain)
{
    wchar_t *wpath = NULL, *wuser = NULL, *wdomain = NULL;
    wchar_t found_user[256], found_domain[256];
    char *nu = NULL, *nd = NULL;
    DWORD ulen = 256, dlen = 256, err;
    int step, rc;

    if (at_verify_string(path) != 0 || at_verify_string(user) != 0 ||
        at_verify_string(domain) != 0)
        return QLNSAT_ERR_INVALIDARG;
    if ((rc = at_os_to_wide(path->str, &wpath)) != 0 ||
        (rc = at_os_to_wide(user->str, &wuser)) != 0 ||
        (rc = at_os_to_wide(domain->str, &wdomain)) != 0)
        goto out;
    err = seam->owner_names(wpath, found_user, &ulen, found_domain, &dlen, &step);
    if (err != ERROR_SUCCESS) {
        if (step == 0)
            kqrlog_msg(1, "Failed to get security info of %s;%d\n", path->str, (int)err);
        else if (step == 1)
            kqrlog_msg(1, "Failed to get user/domain size of  %s; err %d\n", path->str,
                       (int)err);
        else
            kqrlog_msg(1, "Failed to get sid of %s;%d\n", path->str, (int)err);
        rc = QLNSAT_ERR_FILEOPEN;
        goto out;
    }
    if (_wcsicmp(found_user, wuser) == 0 && _wcsicmp(found_domain, wdomain) == 0) {
        rc = 0;
        goto out;
    }
    if ((rc = at_os_to_narrow(found_user, &nu)) != 0 ||
        (rc = at_os_to_narrow(found_domain, &nd)) != 0)
        goto out;
    kqrlog_msg(1, "check_owner failed for %s; [%s;%s] [%s;%s]\n", path->str, user->str,
               domain->str, nu, nd);
    rc = QLNSAT_ERR_CREDENTIAL;
out:
    if (wpath != NULL)
        LocalFree(wpath);
    if (wuser != NULL)
        LocalFree(wuser);
    if (wdomain != NULL)
        LocalFree(wdomain);
    if (nu != NULL)
        LocalFree(nu);
    if (nd != NULL)
        LocalFree(nd);
    return rc;
}

/* Owned by Administrators or SYSTEM, and no entry of the DACL lets anyone else write. */
static int check_admin_owned(const char *path)
{
    /* The rights that let someone change the object, or gain the right to. On a directory the bits
       of FILE_WRITE_DATA and FILE_APPEND_DATA mean adding files and subdirectories, so one mask
       serves both kinds. */
    const DWORD writes = GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA |
                         WRITE_DAC | WRITE_OWNER | DELETE | FILE_WRITE_ATTRIBUTES |
                         FILE_WRITE_EA;
    PSECURITY_DESCRIPTOR sd = NULL;
    PSID owner = NULL, admins, system;
    PACL dacl = NULL;
    int rc = QLNSAT_ERR_ACCESSDENIED;
    DWORD err;
    WORD i;

    admins = well_known(WinBuiltinAdministratorsSid);
    system = well_known(WinLocalSystemSid);
    err = seam->get_security(path, &owner, &dacl, &sd);
    if (admins == NULL || system == NULL || err != ERROR_SUCCESS || owner == NULL) {
        kqrlog_msg(1, "Failed to get security info of %s;%d\n", path, (int)err);
        goto out;
    }
    if (!EqualSid(owner, admins) && !EqualSid(owner, system)) {
        kqrlog_msg(1, "Refusing %s: not owned by Administrators or SYSTEM\n", path);
        goto out;
    }
    /* A null DACL lets everyone do everything. */
    if (dacl == NULL) {
        kqrlog_msg(1, "Refusing %s: it has no access list\n", path);
        goto out;
    }
    for (i = 0; i < dacl->AceCount; i++) {
        ACE_HEADER *h;
        ACCESS_ALLOWED_ACE *a;

        if (!GetAce(dacl, i, (void **)&h))
            goto out;
        /* An inherit-only entry applies to objects created below this one, not to this one, so it
           says nothing about access here. */
        if (h->AceType != ACCESS_ALLOWED_ACE_TYPE || (h->AceFlags & INHERIT_ONLY_ACE))
            continue;
        a = (ACCESS_ALLOWED_ACE *)h;
        if ((a->Mask & writes) != 0 && !EqualSid((PSID)&a->SidStart, admins) &&
            !EqualSid((PSID)&a->SidStart, system)) {
            kqrlog_msg(1, "Refusing %s: writable by another principal\n", path);
            goto out;
        }
    }
    rc = 0;
out:
    if (sd != NULL)
        LocalFree(sd);
    at_os_free_security(admins);
    at_os_free_security(system);
    return rc;
}

/* Looks at the file itself; the directories above it are the business of at_os_check_trusted_tree.
   Directories and devices are refused, and a failed stat keeps its own code, so a missing file can
   be told from a refused one. */
int at_os_check_trusted_file(const char *path)
{
    struct stat st;
    int rc;

    if (path == NULL || *path == '\0')
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_stat_i(path, &st);
    if (rc != 0)
        return rc;
    if (!S_ISREG(st.st_mode))
        return QLNSAT_ERR_ACCESSDENIED;
    return check_admin_owned(path);
}

/* The final path of an existing file, links and junctions followed, without the "\\?\" prefix
 * (LocalAlloc): 0, or 0x6059 when the file cannot be opened or named. */
static int final_path(const char *path, char **out)
{
    wchar_t *w = NULL, *full = NULL;
    HANDLE h;
    DWORD n, m = 0;
    int rc;

    *out = NULL;
    rc = at_os_to_wide(path, &w);
    if (rc != 0)
        return rc;
    /* Directories open only with backup semantics; nothing is read or written. */
    h = CreateFileW(w, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    LocalFree(w);
    if (h == INVALID_HANDLE_VALUE)
        return QLNSAT_ERR_ACCESSDENIED;
    rc = QLNSAT_ERR_ACCESSDENIED;
    n = GetFinalPathNameByHandleW(h, NULL, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n != 0)
        full = LocalAlloc(LPTR, (n + 1) * sizeof(wchar_t));
    if (full != NULL)
        m = GetFinalPathNameByHandleW(h, full, n + 1, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    /* The first call counts the terminator and the second does not, so a good result is below n. A
       larger m is a new size request, for a name that grew between the calls, and is refused. */
    if (m != 0 && m <= n) {
        wchar_t *start = full;
        /* "\\?\UNC\srv\s\f" has to become "\\srv\s\f": skipping 6 characters lands on the C, which
           is overwritten with the first of the two backslashes. */
        if (wcsncmp(start, L"\\\\?\\UNC\\", 8) == 0) {
            start += 6;
            start[0] = L'\\';
        } else if (wcsncmp(start, L"\\\\?\\", 4) == 0) {
            start += 4;
        }
        rc = at_os_to_narrow(start, out);
    }
    if (full != NULL)
        LocalFree(full);
    CloseHandle(h);
    return rc;
}

/* Where the directories above a final path end: after "C:\" or after "\\server\share\". */
static size_t root_length(const char *path)
{
    /* "C:\a" gives 3 and "\\srv\share\f" gives 12. A form that is neither, or a share without a
       closing backslash, gives 0, which at_os_check_trusted_tree refuses. */
    const char *p;
    int seps = 0;

    if (path[0] != '\0' && path[1] == ':' && path[2] == '\\')
        return 3;
    if (path[0] != '\\' || path[1] != '\\')
        return 0;
    for (p = path + 2; *p != '\0'; p++)
        if (*p == '\\' && ++seps == 2)
            return (size_t)(p - path) + 1;
    return 0;
}

/* Resolves links first, then checks the resulting file and each directory above it, root included.
   On success resolved holds the final path of the file that was checked; when a check fails, it
   holds the element that was refused. It stays empty when the path could not be resolved or does
   not fit. */
int at_os_check_trusted_tree(const char *path, uid_t trusted_uid, char *resolved, size_t size)
{
    struct stat st;
    char *real = NULL;
    size_t root, len;
    int rc;

    /* Ownership is judged by Administrators and SYSTEM alone. */
    (void)trusted_uid;
    if (path == NULL || *path == '\0' || resolved == NULL || size == 0)
        return QLNSAT_ERR_INVALIDARG;
    *resolved = '\0';
    /* Done before final_path, which reports a file it cannot open as access denied; this way a
       missing file keeps QLNSAT_ERR_NOTFOUND. */
    rc = at_os_stat_i(path, &st);
    if (rc != 0)
        return rc;
    rc = final_path(path, &real);
    if (rc != 0)
        return rc;
    len = strlen(real);
    if (len >= size) {
        LocalFree(real);
        return QLNSAT_ERR_NOMEM;
    }
    memcpy(resolved, real, len + 1);
    root = root_length(real);
    rc = at_os_stat_i(real, &st);
    if (rc == 0 && (root == 0 || !S_ISREG(st.st_mode)))
        rc = QLNSAT_ERR_ACCESSDENIED;
    if (rc == 0)
        rc = check_admin_owned(real);
    /* Each directory from the file's own up to the root: whoever may change one of them may
     * put another file in the checked one's place. */
    while (rc == 0 && len > root) {
        /* For "C:\a\b.dll" the root length is 3 and len starts at 10: the scan stops at 5, the
           separator goes and "C:\a" is checked; the next round stops at 3 and checks "C:\", which
           ends the loop. */
        while (len > root && real[len - 1] != '\\')
            len--;
        if (len > root)
            len--; /* the separator, except the root's own */
        real[len] = '\0';
        rc = check_admin_owned(real);
    }
    /* real has been cut back to the failing element by now, so the copy fits where the full path
       did. */
    if (rc != 0)
        memcpy(resolved, real, strlen(real) + 1);
    LocalFree(real);
    return rc;
}

/* Returns the account the calling thread runs as, with its name and, if known, its home directory.
   The record goes to the caller. A missing USERPROFILE or a failed copy of it does not fail the
   call. */
int at_get_os_userinfo(int uid, qlnsat_os_userinfo_t **info)
{
    wchar_t wname[257];
    DWORD n = 257;
    qlnsat_os_userinfo_t *rec;
    char *name = NULL, *home;
    size_t len;

    /* The calling account: Windows has no numeric user ids to look up. */
    (void)uid;
    if (info == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *info = NULL;
    if (!GetUserNameW(wname, &n))
        return QLNSAT_ERR_NOTFOUND;
    if (at_os_to_narrow(wname, &name) != 0)
        return QLNSAT_ERR_CHARCONV;
    rec = at_calloc(sizeof *rec, NULL);
    len = strlen(name);
    if (rec != NULL)
        rec->name = at_chain_alloc(rec, (int)len + 1);
    if (rec == NULL || rec->name == NULL) {
        at_free(rec);
        LocalFree(name);
        return QLNSAT_ERR_NOMEM;
    }
    memcpy(rec->name, name, len + 1);
    LocalFree(name);
    home = at_os_getenv("USERPROFILE");
    if (home != NULL) {
        len = strlen(home);
        rec->home = at_chain_alloc(rec, (int)len + 1);
        if (rec->home != NULL)
            memcpy(rec->home, home, len + 1);
        at_free(home);
    }
    *info = rec;
    return 0;
}
