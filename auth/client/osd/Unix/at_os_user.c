/*
 * User identities of the operating-system layer (Unix).
 */
#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "client/common/at_alloc.h"
#include "client/osd/at_os.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Looks up a Unix account by uid and compares a file's owner with an expected user name. The owner
   check stats the path, passes the uid to the lookup, compares the names and frees the record. A
   record and its texts form one allocation chain, so a single at_free of the record releases them
   all. Four lookup errors become small negative codes here, and others pass through as plain errno
   values. */
static int map_pw_error(int err)
{
    switch (err) {
    case EINTR:
        return -5;
    case EFAULT:
        return -2;
    case EINVAL:
        return -3;
    case ERANGE:
        return -4;
    default:
        return err;
    }
}

int at_get_os_userinfo(int uid, qlnsat_os_userinfo_t **info)
{
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    struct passwd pw, *found = NULL;
    qlnsat_os_userinfo_t *rec;
    char *buf;
    void *root;
    int err;

    if (info == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *info = NULL;
    /* sysconf gives -1 when it has no limit to report, and the upper bound keeps the later cast to
       int in range. */
    if (sz <= 0 || sz > 1 << 20)
        sz = 4096;
    rec = at_calloc(sizeof *rec, NULL);
    if (rec == NULL)
        return QLNSAT_ERR_NOMEM;
    /* The entry's texts live in this buffer, chained to the record. */
    buf = at_chain_alloc(rec, (int)sz);
    if (buf == NULL) {
        at_free(rec);
        return QLNSAT_ERR_NOMEM;
    }
    err = getpwuid_r((uid_t)uid, &pw, buf, (size_t)sz, &found);
    /* A buffer that was too small gets one second try with 8192 bytes. The entry's pointers lead
       into the buffer, so the lookup must be repeated after it moves. */
    if (err == EFAULT || err == ERANGE) {
        char *bigger = at_realloc(buf, 8192);
        if (bigger == NULL) {
            at_free(rec);
            return QLNSAT_ERR_NOMEM;
        }
        buf = bigger;
        found = NULL;
        err = getpwuid_r((uid_t)uid, &pw, buf, 8192, &found);
    }
    if (err != 0) {
        at_free(rec);
        return map_pw_error(err);
    }
    /* An unknown uid is not an error for getpwuid_r: it returns 0 and leaves found null. */
    if (found == NULL) {
        at_free(rec);
        return QLNSAT_ERR_NOTFOUND;
    }
    rec->uid = (int)pw.pw_uid;
    rec->gid = (int)pw.pw_gid;
    rec->name = pw.pw_name;
    rec->home = pw.pw_dir;
    if (pw.pw_uid == 0) {
        root = rec;
        /* Uid 0 is reported as root whatever name the account database gives it. */
        rec->name = at_chain_alloc_string_val(&root, "root");
        if (rec->name == NULL) {
            at_free(rec);
            return QLNSAT_ERR_NOMEM;
        }
    }
    *info = rec;
    return 0;
}

int at_os_check_owner(const at_string_t *path, const at_string_t *user)
{
    qlnsat_os_userinfo_t *owner = NULL;
    struct stat st;
    int rc;

    if (at_verify_string(path) != 0 || at_verify_string(user) != 0)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_os_stat_i(path->str, &st);
    if (rc != 0) {
        kqrlog_msg(1, "Failed to stat %s err %d\n", path->str, errno);
        return rc;
    }
    rc = at_get_os_userinfo((int)st.st_uid, &owner);
    if (rc != 0)
        return rc;
    /* The lengths are compared first, so a prefix such as "roo" does not match "root" and memcmp
       stays within both names. */
    if (strlen(owner->name) != (size_t)user->len ||
        memcmp(owner->name, user->str, (size_t)user->len) != 0) {
        kqrlog_msg(1, "Invalid LHC file %s; owned by %s expected %s\n", path->str, owner->name,
                   user->str);
        rc = QLNSAT_ERR_CREDENTIAL;
    }
    at_free(owner);
    return rc;
}
