/*
 * The PAM plug-in.
 *
 * Once pam_authenticate has accepted the password, every refusal of the account check (an
 * expired or to-be-changed password included) is a final refusal, 0x600A: the library must not
 * go on to a plug-in that might accept the same password against another database. The fail
 * delay is set to a function that does nothing, so a failed login does not stall the caller's
 * thread.
 *
 * Both PAM calls are told that an empty password must not pass: a stock service lets modules
 * accept an account without a password (pam_unix nullok), which would let that account in
 * whatever password the request carries.
 */
#define _GNU_SOURCE 1
#define AT_ERR_SOURCE "at_pam"

#include "client/plugins/pam/at_pam.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* One read of the terminal file: at most 126 bytes. */
#define TTY_READ 127

static qlnsat_lock_t *tlock;
static char *at_pam_tty;

static const at_auth_methods_t at_pam_methods = {
    NULL, NULL, NULL, NULL, at_pam_generate_server_context, at_unix_curr_proc_prpl_context,
    NULL, at_pam_get_groups, NULL, NULL, NULL,
};

static const char at_pam_plugin_name[] = AT_PAM_PLUGIN_NAME;

const char *at_pam_terminal(void)
{
    return at_pam_tty;
}

/* The first terminal the file lists; null when it lists the console anywhere, lists nothing or
 * cannot be read. */
static char *read_terminal(void)
{
    char line[TTY_READ], kept[TTY_READ] = "";
    FILE *fp = NULL;

    if (at_os_fopen_nr(AT_PAM_SECURETTY, "r", &fp) != 0 || fp == NULL)
        return NULL;
    while (fgets(line, sizeof line, fp) != NULL) {
        char *p = line;
        size_t n;
        if (line[0] == '\0' || line[0] == '#')
            continue;
        while (*p != '\0' && isspace((unsigned char)*p))
            p++;
        if (*p == '#')
            continue;
        n = strlen(p);
        while (n > 0 && isspace((unsigned char)p[n - 1]))
            p[--n] = '\0';
        if (n == 0)
            continue;
        if (strcmp(p, "console") == 0) {
            kept[0] = '\0';
            break;
        }
        if (kept[0] == '\0')
            memcpy(kept, p, n + 1);
    }
    fclose(fp);
    return kept[0] != '\0' ? strdup(kept) : NULL;
}

QLNSAT_PLUGIN_API int initialize_plugin_lib(void *a, void *b, void *c)
{
    (void)a;
    (void)b;
    (void)c;
    int rc;

    if (tlock != NULL)
        return 0;
    if ((rc = at_plugin_setup_lock(&tlock, AT_PLUGIN_MOD_PAM)) != 0)
        return rc;
    at_pam_tty = read_terminal();
    return 0;
}

QLNSAT_PLUGIN_API int terminate_plugin_lib(void)
{
    at_plugin_free_lock(&tlock);
    free(at_pam_tty);
    at_pam_tty = NULL;
    return 0;
}

QLNSAT_PLUGIN_API authenticate_t *get_authentication(void *context)
{
    return at_plugin_new_object(context, &at_pam_methods, at_pam_plugin_name);
}

static void wipe_free(char *text)
{
    if (text == NULL)
        return;
    explicit_bzero(text, strlen(text));
    free(text);
}

static void free_responses(struct pam_response *r, int n)
{
    for (int i = 0; i < n; i++)
        wipe_free(r[i].resp);
    free(r);
}

static char *copy_of(const char *text, size_t len)
{
    char *c = malloc(len + 1);

    if (c != NULL) {
        memcpy(c, text, len);
        c[len] = '\0';
    }
    return c;
}

/* One message: 0 with *out the response (null: none), or -1 when the conversation fails. */
static int answer(const at_pam_conv_data_t *d, const struct pam_message *m, char **out)
{
    const char *text = m->msg;
    qlnsat_authinfo1_t *info = d->info;

    *out = NULL;
    qlnsAtLogMessage(d->context, QLNSAT_LOG_INFO, "qlnsat_pam_callback: message %s", text);
    if (m->msg_style == PAM_PROMPT_ECHO_OFF && at_strlen(d->password) > 0) {
        *out = copy_of(d->password->str, (size_t)d->password->len);
        return *out != NULL ? 0 : -1;
    }
    if (strcmp(text, AT_PAM_USER_PROMPT) == 0 && at_strlen(d->user) > 0) {
        *out = copy_of(d->user->str, (size_t)d->user->len);
        return *out != NULL ? 0 : -1;
    }
    if (m->msg_style == PAM_TEXT_INFO || m->msg_style == PAM_ERROR_MSG) {
        qlnsAtLogMessage(d->context,
                         m->msg_style == PAM_ERROR_MSG ? QLNSAT_LOG_ERROR : QLNSAT_LOG_INFO,
                         "qlnsat_pam_callback: pam error type %d, message %s", m->msg_style, text);
        return 0;
    }
    if (info != NULL && info->prompt_cb != NULL) {
        char *reply = NULL;
        int reply_len = 0;
        if (info->prompt_cb(info->cb_data, text, (int)strlen(text), &reply, &reply_len) != 0) {
            qlnsAtLogMessage(d->context, QLNSAT_LOG_ERROR,
                             "qlnsat_pam_callback: failed to get response for message %s", text);
            return -1;
        }
        if (reply != NULL && reply_len > 0) {
            *out = copy_of(reply, (size_t)reply_len);
            if (info->release_cb != NULL)
                info->release_cb(info->cb_data, reply);
            return *out != NULL ? 0 : -1;
        }
        if (reply != NULL && info->release_cb != NULL)
            info->release_cb(info->cb_data, reply);
        return 0;
    }
    qlnsAtLogMessage(d->context, QLNSAT_LOG_ERROR, "qlnsat_pam_callback: no talk back for message %s",
                     text);
    return -1;
}

int qlnsat_pam_callback(int n, const struct pam_message **msgs, struct pam_response **resp,
                        void *data)
{
    const at_pam_conv_data_t *d = data;
    struct pam_response *r;
    int answered = 0;

    if (resp == NULL)
        return PAM_CONV_ERR;
    *resp = NULL;
    if (d == NULL)
        return PAM_CONV_ERR;
    if (n <= 0 || msgs == NULL) {
        qlnsAtLogMessage(d->context, QLNSAT_LOG_ERROR, "qlnsat_pam_callback: invalid paramters");
        return PAM_CONV_ERR;
    }
    r = calloc((size_t)n, sizeof *r);
    if (r == NULL) {
        qlnsAtLogMessage(d->context, QLNSAT_LOG_ERROR, "qlnsat_pam_callback: malloc failed: nreqs %d",
                         n);
        return PAM_CONV_ERR;
    }
    for (int i = 0; i < n; i++) {
        if (msgs[i] == NULL || msgs[i]->msg == NULL)
            continue;
        if (answer(d, msgs[i], &r[i].resp) != 0) {
            free_responses(r, n);
            return PAM_CONV_ERR;
        }
        answered += r[i].resp != NULL;
    }
    /* Messages that only inform get no responses at all: modules that show texts do not all
     * release a response array they never read. */
    if (answered == 0) {
        free(r);
        return PAM_SUCCESS;
    }
    *resp = r;
    return PAM_SUCCESS;
}

/* A failed login's delay is not taken out on the caller's thread. */
static void no_delay(int status, unsigned int usec, void *data)
{
    (void)status;
    (void)usec;
    (void)data;
}

static int refusal(int status)
{
    return status == PAM_AUTH_ERR ? QLNSAT_ERR_CREDENTIAL : QLNSAT_ERR_AUTHFAILED;
}

/* The PAM transaction of one check: 0, 1 or a refusal code; the transaction is ended on every
 * path once started. */
static int pam_check(authenticate_t *auth, at_pam_conv_data_t *d)
{
    const char *user = at_strlen(&auth->user_name) > 0 ? auth->user_name.str : NULL;
    struct pam_conv conv = {qlnsat_pam_callback, d};
    pam_handle_t *ph = NULL;
    const void *item = NULL;
    int status, rc = 0;

    status = pam_start(AT_PAM_SERVICE, user, &conv, &ph);
    if (status != PAM_SUCCESS) {
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "PAM start failed for %s; (err %d;%s)\n",
                         user, status, pam_strerror(ph, status));
        if (ph != NULL)
            pam_end(ph, status);
        return -QLNSAT_ERR_NOTFOUND;
    }
    pam_set_item(ph, PAM_FAIL_DELAY, (const void *)no_delay);
    status = pam_set_item(ph, PAM_TTY, at_pam_tty != NULL ? at_pam_tty : "console");
    if (status != PAM_SUCCESS) {
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "PAM set item failed for tty");
        rc = refusal(status);
        goto end;
    }
    status = pam_authenticate(ph, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) {
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "PAM auth failed for %s; (%d; %s)",
                         user, status, pam_strerror(ph, status));
        rc = refusal(status);
        goto end;
    }
    status = pam_get_item(ph, PAM_USER, &item);
    if (status == PAM_SUCCESS && item != NULL) {
        if (strcmp((const char *)item, at_strlen(&auth->user_name) > 0 ? auth->user_name.str : "") != 0 &&
            (rc = at_strassign(&auth->user_name, (const char *)item)) != 0)
            goto end;
    } else if (at_strlen(&auth->user_name) == 0) {
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR,
                         "PAM auth: failed to get username (err %d;%s)\n", status,
                         pam_strerror(ph, status));
        rc = QLNSAT_ERR_NOTFOUND;
        goto end;
    }
    status = pam_acct_mgmt(ph, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) {
        if (status == PAM_NEW_AUTHTOK_REQD || status == PAM_AUTHTOK_EXPIRED)
            qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR,
                             "PAM auth: expired password (err %d;%s)\n", status,
                             pam_strerror(ph, status));
        else
            qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "PAM account check failed for %s; (%d; %s)",
                             at_conststr(&auth->user_name), status, pam_strerror(ph, status));
        rc = QLNSAT_ERR_CREDENTIAL;
    }
end:
    if ((status = pam_end(ph, status)) != PAM_SUCCESS)
        qlnsAtLogMessage(auth->context, QLNSAT_LOG_ERROR, "PAM end failed (err %d)", status);
    return rc;
}

int at_pam_generate_server_context(authenticate_t *auth, qlnsat_authinfo1_t *info,
                                   at_msgpacket_t *in, at_msgpacket_t *reply)
{
    at_plugin_request_t req;
    at_pam_conv_data_t d;
    int rc;

    (void)reply;
    if (auth == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = at_plugin_read_request(in, auth, &req);
    if (rc != 0)
        goto done;
    if (auth->user_name.len > AT_PAM_USER_MAX ||
        (auth->user_name.str != NULL && strlen(auth->user_name.str) != (size_t)auth->user_name.len)) {
        rc = QLNSAT_ERR_INVALIDARG;
        goto done;
    }
    d.context = auth->context;
    d.info = info;
    d.user = &auth->user_name;
    d.password = &req.password;
    rc = pam_check(auth, &d);
    if (rc < 0) {
        rc = -rc; /* PAM did not start: the complete flag stays as it is */
        goto done;
    }
    if (rc == 0)
        rc = at_unix_get_primary_grpid(auth->user_name.str, &auth->id);
    if (rc == 0) {
        at_strfini(&auth->domain_name);
        rc = at_get_fqhostname(&auth->domain_name);
    }
    auth->complete = rc == 0;
done:
    at_plugin_request_fini(&req);
    return rc;
}

int at_pam_get_groups(authenticate_t *auth, at_string_t *groups)
{
    return at_unix_object_groups(auth, tlock, AT_PLUGIN_MOD_PAM, groups);
}
