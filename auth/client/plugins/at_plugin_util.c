/*
 * The Unix answers shared by the plug-ins (the request reader is at_plugin_request.c).
 */
#define _GNU_SOURCE 1
/* Answers the plug-ins' questions about Unix accounts: who the process runs as, what a user's
   primary group is and which groups the user belongs to. It also reads requests and manages the
   plug-ins' locks. Identity look-ups store the user name and primary group id in the
   authentication object, and at_unix_object_groups later reads them back to build a
   comma-separated group list. The group look-ups share one work buffer, which grows on demand and
   is used while the caller's lock is held. */
#define AT_ERR_SOURCE "at_plugin_util"

#include "client/plugins/at_plugin_util.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

#define GROUP_FILE "/etc/group"
/* Largest work buffer the group walk grows to for one oversized entry. */
#define GROUP_BUF_LIMIT (1 << 20)

/* The user name goes into the authentication object and the other fields into req, so
   at_plugin_request_fini does not release the user name. Zeroing req first means it can be
   released even when parsing stops early. */
int at_plugin_read_request(at_msgpacket_t *pkt, authenticate_t *auth, at_plugin_request_t *req)
{
    memset(req, 0, sizeof *req);
    return parse_input_stream(pkt, &req->command, &auth->user_name, &req->password, &req->domain);
}

void at_plugin_request_fini(at_plugin_request_t *req)
{
    /* The wipe must come before the release, while pointer and length are still valid.
       explicit_bzero is used because a plain memset just before a free may be optimized away. */
    if (req->password.str != NULL)
        explicit_bzero(req->password.str, (size_t)req->password.len);
    at_strfini(&req->password);
    at_strfini(&req->command);
    at_strfini(&req->domain);
}

/* The password entry of a user id or name into the caller's buffer; null when there is none or
 * it does not fit. */
static struct passwd *pw_by_uid(uid_t uid, struct passwd *pw, char *buf)
{
    struct passwd *found = NULL;

    /* A missing entry is not an error for this call: it returns 0 and leaves found null. The
       strings in pw point into buf, so they are usable only as long as buf is. */
    if (getpwuid_r(uid, pw, buf, AT_PLUGIN_PW_BUF, &found) != 0)
        return NULL;
    return found;
}

static struct passwd *pw_by_name(const char *name, struct passwd *pw, char *buf)
{
    struct passwd *found = NULL;

    if (getpwnam_r(name, pw, buf, AT_PLUGIN_PW_BUF, &found) != 0)
        return NULL;
    return found;
}

/* Fills the object first and then copies its name and domain to the outputs; the host's full name
   serves as the domain. */
int at_unix_curr_proc_prpl_context(authenticate_t *auth, at_string_t *user, at_string_t *domain)
{
    char buf[AT_PLUGIN_PW_BUF];
    struct passwd pw;
    uid_t euid = geteuid();
    int rc = 0;

    if (auth == NULL || user == NULL || domain == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_UTIL, 0, QLNSAT_ERR_INVALIDARG, "");
    if (pw_by_uid(euid, &pw, buf) != NULL) {
        /* User id 0 is reported as root whatever name its password entry carries, which is also
           the name at_unix_get_user_groups tests for. */
        rc = at_strassign(&auth->user_name, euid == 0 ? "root" : pw.pw_name);
        /* The id field holds the primary group id, not the user id; at_unix_object_groups passes
           it on as such. */
        auth->id = (int)pw.pw_gid;
    } else {
        /* Without a password entry the login name comes from cuserid, and the id field keeps its
           former value. */
        char login[L_cuserid];
        if (cuserid(login) != NULL && login[0] != '\0')
            rc = at_strassign(&auth->user_name, login);
    }
    if (rc == 0) {
        at_strfini(&auth->domain_name);
        rc = at_get_fqhostname(&auth->domain_name);
    }
    if (rc == 0)
        rc = at_strcpy(user, &auth->user_name);
    if (rc == 0)
        rc = at_strcpy(domain, &auth->domain_name);
    if (rc != 0)
        return AT_ERR_PUT(AT_PLUGIN_MOD_UTIL, 0, rc, "at_unix_curr_proc_prpl_context");
    qlnsAtLogMessage(auth->context, QLNSAT_LOG_INFO,
                     "curr_proc_prpl_context: user [%s]; domain [%s]", at_conststr(user),
                     at_conststr(domain));
    return 0;
}

/* Extends whatever the list already holds: adm becomes adm,sudo, and an empty list gets no leading
   comma. */
static int append_group(at_string_t *groups, const char *name)
{
    int rc = 0;

    if (at_strlen(groups) > 0)
        rc = at_strcats(groups, ",");
    if (rc == 0)
        rc = at_strcats(groups, name);
    return rc;
}

static int lists_member(char **members, const at_string_t *user)
{
    if (members == NULL)
        return 0;
    for (; *members != NULL; members++) {
        /* Lengths are compared first, so ann does not match the member anna and memcmp stays
           within both names. */
        if ((int)strlen(*members) == user->len && memcmp(*members, user->str, (size_t)user->len) == 0)
            return 1;
    }
    return 0;
}

/* Grows the work buffer after an entry did not fit; 0 when it cannot grow further. */
static int grow(char **buf, size_t *size)
{
    char *bigger;

    /* The limit is tested before doubling: a 4096-byte buffer doubles eight times to 1048576 and
       is then refused. */
    if (*size >= GROUP_BUF_LIMIT)
        return 0;
    bigger = realloc(*buf, *size * 2);
    /* A failed realloc leaves the old buffer valid, and the caller still owns it. */
    if (bigger == NULL)
        return 0;
    *buf = bigger;
    *size *= 2;
    return 1;
}

/* Puts the primary group first, then reads the group file from start to end and adds each group
   that lists the user as a member. */
static int root_groups(int primary_gid, const at_string_t *user, char **buf, size_t *size,
                       at_string_t *groups)
{
    struct group gr, *found = NULL;
    FILE *fp = NULL;
    int err, rc = 0;

    while ((err = getgrgid_r((gid_t)primary_gid, &gr, *buf, *size, &found)) == ERANGE &&
           grow(buf, size))
        ;
    if (err == 0 && found != NULL && (rc = append_group(groups, gr.gr_name)) != 0)
        return rc;
    /* If the group file cannot be opened, the result is just the primary group, not an error. */
    if (at_os_fopen_nr(GROUP_FILE, "r", &fp) != 0 || fp == NULL)
        return 0;
    for (;;) {
        err = fgetgrent_r(fp, &gr, *buf, *size, &found);
        if (err == ERANGE && grow(buf, size))
            continue; /* the stream was set back to the entry */
        /* The end of the file also arrives here as an error code, so rc stays 0 and the groups
           gathered so far are kept. */
        if (err != 0 || found == NULL)
            break;
        if (gr.gr_mem == NULL || gr.gr_mem[0] == NULL || !lists_member(gr.gr_mem, user))
            continue;
        if ((rc = append_group(groups, gr.gr_name)) != 0)
            break;
    }
    fclose(fp);
    return rc;
}

/* Anyone but root: the groups that list the user, through the system's own membership look-up
 * (its primary group first). Walking the group database with getgrent_r instead would share one
 * position among all its users in the process: both plug-ins, each with its own lock, would
 * mix their walks. */
static int database_groups(int primary_gid, const at_string_t *user, char **buf, size_t *size,
                           at_string_t *groups)
{
    int n = 64, rc = 0;
    gid_t *gids = malloc((size_t)n * sizeof *gids);

    if (gids == NULL)
        return QLNSAT_ERR_NOMEM;
    for (;;) {
        int want = n;
        /* When the array is too small the call fails and sets want to the count needed. A user in
           100 groups fails at 64, and the array is then enlarged to 100 for the next try. The
           user's string must end in a NUL here, since no length is passed. */
        if (getgrouplist(user->str, (gid_t)primary_gid, gids, &want) >= 0) {
            n = want;
            break;
        }
        /* Gives up if the reported count would not enlarge the array, which would otherwise repeat
           the same call, or if it exceeds 65536. */
        if (want <= n || want > 65536) {
            free(gids);
            return QLNSAT_ERR_SYSCALL;
        }
        gid_t *bigger = realloc(gids, (size_t)want * sizeof *gids);
        if (bigger == NULL) {
            free(gids);
            return QLNSAT_ERR_NOMEM;
        }
        gids = bigger;
        n = want;
    }
    for (int i = 0; i < n && rc == 0; i++) {
        struct group gr, *found = NULL;
        int err, seen = 0;
        /* Looks back over the ids already handled, so 100, 27, 100 names group 100 once, at its
           first place. */
        for (int j = 0; j < i; j++)
            seen |= gids[j] == gids[i];
        if (seen)
            continue;
        while ((err = getgrgid_r(gids[i], &gr, *buf, *size, &found)) == ERANGE && grow(buf, size))
            ;
        /* An id without a group entry is left out of the list and does not fail the call. */
        if (err == 0 && found != NULL)
            rc = append_group(groups, gr.gr_name);
    }
    free(gids);
    return rc;
}

int at_unix_get_user_groups(int primary_gid, const at_string_t *user, qlnsat_lock_t *lock,
                            at_string_t *groups)
{
    long sys = sysconf(_SC_GETGR_R_SIZE_MAX);
    /* sysconf returns -1 when the system sets no figure, so 4096 is the starting size then. */
    size_t size = sys > 0 ? (size_t)sys : 4096;
    char *buf;
    int rc, frc;

    if (groups == NULL || lock == NULL || user == NULL || user->str == NULL || user->len <= 0)
        return AT_ERR_PUT(AT_PLUGIN_MOD_UTIL, 0, QLNSAT_ERR_INVALIDARG, "");
    rc = QLNSAT_WLOCK(lock);
    buf = malloc(size);
    if (buf == NULL) {
        QLNSAT_RELEASE(lock);
        return AT_ERR_PUT(AT_PLUGIN_MOD_UTIL, 0, QLNSAT_ERR_NOMEM, "Unable to alloc pBuf");
    }
    /* Both helpers take the buffer by address because growing may move it; the free below then
       releases the current one. */
    if (user->len == 4 && memcmp(user->str, "root", 4) == 0)
        frc = root_groups(primary_gid, user, &buf, &size, groups);
    else
        frc = database_groups(primary_gid, user, &buf, &size, groups);
    QLNSAT_RELEASE(lock);
    free(buf);
    if (frc != 0)
        return AT_ERR_PUT(AT_PLUGIN_MOD_UTIL, 0, frc, "at_unix_get_user_groups");
    return rc;
}

/* Errors for a null object are reported under the calling plug-in's module, later ones under the
   shared utility module. */
int at_unix_object_groups(authenticate_t *auth, qlnsat_lock_t *lock, int module,
                          at_string_t *groups)
{
    if (auth == NULL)
        return AT_ERR_PUT(module, 0, QLNSAT_ERR_INVALIDARG, "");
    return at_unix_get_user_groups(auth->id, &auth->user_name, lock, groups);
}

/* An unknown user sets gid to -1, while invalid arguments leave it unwritten. Failures are only
   returned, not recorded with AT_ERR_PUT. */
int at_unix_get_primary_grpid(const char *user, int *gid)
{
    char buf[AT_PLUGIN_PW_BUF];
    struct passwd pw;

    if (user == NULL || *user == '\0' || gid == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (pw_by_name(user, &pw, buf) == NULL) {
        *gid = -1;
        return QLNSAT_ERR_SYSCALL;
    }
    *gid = (int)pw.pw_gid;
    return 0;
}

/* Returns 1 on failure, not a library error code. Root is answered without a password look-up. */
int get_current_user_name(char *out)
{
    char buf[AT_PLUGIN_PW_BUF];
    struct passwd pw;
    uid_t euid = geteuid();

    if (out == NULL)
        return 1;
    if (euid == 0) {
        strcpy(out, "root");
        return 0;
    }
    if (pw_by_uid(euid, &pw, buf) == NULL)
        return 1;
    strcpy(out, pw.pw_name);
    return 0;
}

qlnsat_lock_t *at_plugin_new_lock(void)
{
    qlnsat_lock_args_t args;

    memset(&args, 0, sizeof args);
    args.kind = QLNSAT_LOCK_KIND_TLOCK;
    return lock_new(&args);
}

/* A lock that already exists is kept, so repeated calls succeed without replacing it. */
int at_plugin_setup_lock(qlnsat_lock_t **lock, int module)
{
    if (*lock != NULL)
        return 0;
    *lock = at_plugin_new_lock();
    if (*lock == NULL)
        return AT_ERR_PUT(module, 0, QLNSAT_ERR_NOMEM, "Unable to alloc store tlock");
    return 0;
}

void at_plugin_free_lock(qlnsat_lock_t **lock)
{
    if (lock == NULL || *lock == NULL)
        return;
    /* The lock is shut down before its memory is released. Clearing the caller's pointer
       afterwards makes a second call harmless and lets at_plugin_setup_lock create a new lock. */
    QLNSAT_LOCK_FINI(*lock);
    at_free(*lock);
    *lock = NULL;
}
