/*
 * The local-host password plug-in.
 *
 * Besides the "NP", "LK" and "VAS" markers, a stored hash that begins with "!" or "*" marks an
 * account whose password was locked or never set (passwd -l, system accounts): it refuses the
 * user finally (0x600A) rather than letting the library try another plug-in. An empty stored
 * hash counts as none: an account without a password is not let in by an empty password.
 *
 * Once the password matches, the shadow entry's dates are checked as PAM's account check reads
 * them: an account past its expiry date, a password past its maximum age (and past the inactive
 * days after it), or one whose last change is day 0 (a change forced by the administrator)
 * refuses the user finally, with the reason PAM gives for that state, so that a sequence that
 * falls back to this plug-in lets in no one the PAM plug-in would refuse.
 *
 * Built with AT_HOSTCHECK_SHADOW_ONLY (the Solaris builds), only the shadow entry is used.
 */
#define _GNU_SOURCE 1
#define AT_ERR_SOURCE "at_hostcheck"

#include "client/plugins/localhost/at_hostcheck.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "client/common/at_error.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

#define USER_NAME_MAX 128

static qlnsat_lock_t *tlock;

static const at_auth_methods_t method = {
    NULL, NULL, NULL, NULL, generate_server_context, at_unix_curr_proc_prpl_context,
    NULL, get_groups, NULL, NULL, NULL,
};

static const char at_localhost_plugin_name[] = AT_LOCALHOST_PLUGIN_NAME;

qlnsat_lock_t *at_hostcheck_lock(void)
{
    return tlock;
}

QLNSAT_PLUGIN_API int initialize_plugin_lib(void *a, void *b, void *c)
{
    (void)a;
    (void)b;
    (void)c;
    return at_plugin_setup_lock(&tlock, AT_PLUGIN_MOD_LOCALHOST);
}

QLNSAT_PLUGIN_API int terminate_plugin_lib(void)
{
    at_plugin_free_lock(&tlock);
    return 0;
}

QLNSAT_PLUGIN_API authenticate_t *get_authentication(void *context)
{
    authenticate_t *auth = at_plugin_new_object(context, &method, at_localhost_plugin_name);

    if (auth == NULL)
        AT_ERR_PUT(AT_PLUGIN_MOD_LOCALHOST, 0, QLNSAT_ERR_NOMEM, "Unable to alloc auth");
    return auth;
}

/* The stored entry of the user: name and hash point into buf. The dates are days since the
 * epoch, -1 where the entry has none (always for a password entry). */
typedef struct stored_entry_s {
    const char *name;
    const char *hash;
    long last_change, max_age, inactive, expires;
} stored_entry_t;

static int usable_name(const char *name, const char *user)
{
    return name != NULL && name[0] != '+' && strcmp(name, user) == 0;
}

/* 0 with the entry filled, else the failure's code (logged). */
static int find_entry(authenticate_t *auth, const char *user, char *buf, stored_entry_t *e)
{
    struct spwd sp, *spf = NULL;
    int err = getspnam_r(user, &sp, buf, AT_PLUGIN_PW_BUF, &spf);

    if (err == 0 && spf != NULL && usable_name(sp.sp_namp, user)) {
        e->name = sp.sp_namp;
        e->hash = sp.sp_pwdp;
        e->last_change = sp.sp_lstchg;
        e->max_age = sp.sp_max;
        e->inactive = sp.sp_inact;
        e->expires = sp.sp_expire;
        return 0;
    }
#ifndef AT_HOSTCHECK_SHADOW_ONLY
    {
        struct passwd pw, *pwf = NULL;
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_WARNING, "getspnam_r failed for %s; err %d",
                         user, err);
        if (getpwnam_r(user, &pw, buf, AT_PLUGIN_PW_BUF, &pwf) == 0 && pwf != NULL &&
            usable_name(pw.pw_name, user)) {
            e->name = pw.pw_name;
            e->hash = pw.pw_passwd;
            e->last_change = e->max_age = e->inactive = e->expires = -1;
            return 0;
        }
    }
#endif
    qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "getspnam_r failed for %s", user);
    return QLNSAT_ERR_AUTHFAILED;
}

/* Equal texts, compared over the whole length whatever the first difference. */
static int same_text(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = (unsigned char)(la != lb);

    for (size_t i = 0; i < la && i < lb; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

/* 0 when the password hashes to the stored hash, 0x600A when it does not, 0x600B when it cannot
 * be hashed. crypt_r keeps its work and result in the caller's data: no lock is needed. */
static int check_hash(const char *password, const char *stored)
{
    struct crypt_data *cd = calloc(1, sizeof *cd);
    const char *out;
    int rc;

    if (cd == NULL)
        return QLNSAT_ERR_AUTHFAILED;
    out = crypt_r(password, stored, cd);
    if (out == NULL || out[0] == '*')
        rc = QLNSAT_ERR_AUTHFAILED; /* unknown scheme or malformed setting */
    else
        rc = same_text(out, stored) ? 0 : QLNSAT_ERR_CREDENTIAL;
    explicit_bzero(cd, sizeof *cd);
    free(cd);
    return rc;
}

static int marker(const char *hash, const char *word)
{
    size_t n = strlen(word);
    return strcmp(hash, word) == 0 ||
           (hash[0] == '*' && strncmp(hash + 1, word, n) == 0 && hash[n + 1] == '*' &&
            hash[n + 2] == '\0');
}

/* The reasons, in PAM's words for the same states. */
static const char ACCOUNT_EXPIRED[] = "User account has expired";
static const char NEW_PASSWORD_REQUIRED[] = "Authentication token is no longer valid; new one required";
static const char LOCKED[] = "Authentication failure";

/* Null when the entry's dates let the account in today, else the reason it is refused. */
static const char *account_refusal(const stored_entry_t *e)
{
    long today = (long)(time(NULL) / 86400), passed;

    if (e->expires != -1 && today >= e->expires)
        return ACCOUNT_EXPIRED;
    if (e->last_change == 0)
        return NEW_PASSWORD_REQUIRED;
    if (e->last_change < 0 || today < e->last_change || e->max_age == -1)
        return NULL;
    passed = today - e->last_change;
    if (e->inactive != -1 && passed > e->max_age + e->inactive)
        return ACCOUNT_EXPIRED;
    if (passed > e->max_age)
        return NEW_PASSWORD_REQUIRED;
    return NULL;
}

static int check_user(authenticate_t *auth, const char *user, const at_string_t *password)
{
    char buf[AT_PLUGIN_PW_BUF];
    stored_entry_t e;
    int rc;

    if ((rc = find_entry(auth, user, buf, &e)) != 0)
        return rc;
    if (e.hash == NULL || e.hash[0] == '\0') {
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "Authentication failed for [%s]", user);
        rc = QLNSAT_ERR_AUTHFAILED;
    } else if (marker(e.hash, "NP")) {
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_INFO, "Password not available for [%s]", user);
        rc = QLNSAT_ERR_AUTHFAILED;
    } else if (marker(e.hash, "LK")) {
        rc = QLNSAT_ERR_CREDENTIAL;
    } else if (marker(e.hash, "VAS")) {
        rc = QLNSAT_ERR_AUTHFAILED;
    } else if (e.hash[0] == '!' || e.hash[0] == '*') {
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "Authentication failed for [%s]; (%s)",
                         user, LOCKED);
        rc = QLNSAT_ERR_CREDENTIAL;
    } else if (at_strlen(password) == 0) {
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "Authentication failed for [%s]", user);
        rc = QLNSAT_ERR_AUTHFAILED;
    } else {
        const char *refused;
        rc = check_hash(password->str, e.hash);
        if (rc != 0) {
            qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "Authentication failed for [%s]",
                             user);
        } else if ((refused = account_refusal(&e)) != NULL) {
            qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "Account check failed for [%s]; (%s)",
                             user, refused);
            rc = QLNSAT_ERR_CREDENTIAL;
        }
    }
    explicit_bzero(buf, sizeof buf);
    return rc;
}

int generate_server_context(authenticate_t *auth, qlnsat_authinfo1_t *info, at_msgpacket_t *in,
                            at_msgpacket_t *reply)
{
    at_plugin_request_t req;
    char buf[AT_PLUGIN_PW_BUF];
    struct passwd pw, *pwf = NULL;
    const char *user;
    int rc;

    (void)info;
    (void)reply;
    if (auth == NULL)
        return AT_ERR_PUT(AT_PLUGIN_MOD_LOCALHOST, 0, QLNSAT_ERR_INVALIDARG, "");
    if (at_plugin_read_request(in, auth, &req) != 0) {
        rc = QLNSAT_ERR_AUTHFAILED;
        goto done;
    }
    user = at_conststr(&auth->user_name);
    if (user == NULL || auth->user_name.len == 0 || auth->user_name.len > USER_NAME_MAX ||
        strlen(user) != (size_t)auth->user_name.len) {
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "Invalid user name");
        rc = QLNSAT_ERR_CREDENTIAL;
        goto done;
    }
    if ((rc = check_user(auth, user, &req.password)) != 0)
        goto done;
    qlnsAtLogMessage(auth->context, QLNSAT_LOG_INFO, "Authentication succeeded for [%s]", user);
    if (getpwnam_r(user, &pw, buf, sizeof buf, &pwf) == 0 && pwf != NULL)
        auth->id = (int)pw.pw_gid;
    at_strfini(&auth->domain_name);
    if ((rc = at_get_fqhostname(&auth->domain_name)) != 0) {
        AT_ERR_PUT(AT_PLUGIN_MOD_LOCALHOST, 0, rc, "generate_server_context");
        goto done;
    }
    auth->complete = 1;
done:
    at_plugin_request_fini(&req);
    return rc;
}

int get_groups(authenticate_t *auth, at_string_t *groups)
{
    return at_unix_object_groups(auth, tlock, AT_PLUGIN_MOD_LOCALHOST, groups);
}
