/*
 * A test authentication plug-in: a real shared object that the library's plug-in loader can
 * open, written from the plug-in contract alone. It serves the server side as the Unix
 * plug-ins do (slots 4, 5 and 7) against one user and password taken from the environment,
 * and lets a test steer and observe its life through the environment:
 *
 *   TESTPLUG_ACCEPT       "user:password" accepted by the server step (none when unset)
 *   TESTPLUG_INIT_RESULT  what initialize_plugin_lib returns (0 when unset)
 *   TESTPLUG_NO_OBJECT    when set, get_authentication gives no object
 *   TESTPLUG_TRACE        a file to which "init", "get" and "term" lines are appended
 *   TESTPLUG_SERVER_TRACE a file to which each server step appends "server <user name>"
 *   TESTPLUG_GROUPS       the groups text of get_prpl_groups (else the user's own groups)
 *   TESTPLUG_ROUNDS       server steps an object takes to complete (1 when unset); the steps
 *                         before the last succeed without completing
 *
 * Built in variants: TESTPLUG_WITHOUT_GET_AUTHENTICATION leaves out get_authentication,
 * TESTPLUG_BARE exports get_authentication alone.
 *
 * Only the library's allocator is used from the library's code: objects and texts must come
 * from it, since the library frees them.
 */
#define _GNU_SOURCE 1

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "client/common/at_alloc.h"
#include "qlnsat_errors.h"
#include "qlnsat_plugin.h"

#define TESTPLUG_NAME "testplug"
#define NAME_MAX_LEN 128

static void trace_to(const char *variable, const char *what)
{
    const char *file = getenv(variable);
    char line[NAME_MAX_LEN + 32];
    size_t n;
    int fd;

    if (file == NULL || *file == '\0')
        return;
    fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    n = strlen(what);
    if (n > sizeof line - 1)
        n = sizeof line - 1;
    memcpy(line, what, n);
    line[n++] = '\n';
    if (write(fd, line, n) < 0) {
        /* nothing to do: the test sees the line missing */
    }
    close(fd);
}

static void trace(const char *what)
{
    trace_to("TESTPLUG_TRACE", what);
}

/* Replaces the text of a counted string with a copy of len bytes. */
static int set_text(qlnsat_string_t *s, const char *text, size_t len)
{
    char *copy;

    if (s == NULL)
        return QLNSAT_ERR_INVALIDARG;
    copy = at_alloc((int)len + 1);
    if (copy == NULL)
        return QLNSAT_ERR_NOMEM;
    memcpy(copy, text, len);
    copy[len] = '\0';
    at_free(s->str);
    s->str = copy;
    s->len = (int)len;
    return 0;
}

static int host_name(char *buf, size_t size)
{
    if (gethostname(buf, size) != 0)
        return -1;
    buf[size - 1] = '\0';
    return 0;
}

/* One value of the request: name="value", where "" inside the value stands for one ". */
static int request_value(const char *req, size_t len, const char *name, char *out,
                         size_t size)
{
    size_t nlen = strlen(name);
    size_t o = 0;

    for (size_t i = 0; i + nlen + 2 <= len; i++) {
        if ((i == 0 || req[i - 1] == ' ') && memcmp(req + i, name, nlen) == 0 &&
            req[i + nlen] == '=' && req[i + nlen + 1] == '"') {
            for (size_t j = i + nlen + 2; j < len; j++) {
                if (req[j] == '"') {
                    if (j + 1 < len && req[j + 1] == '"') {
                        j++;
                    } else {
                        out[o] = '\0';
                        return 0;
                    }
                }
                if (o + 1 >= size)
                    return -1;
                out[o++] = req[j];
            }
            return -1;
        }
    }
    return -1;
}

static int testplug_server(authenticate_t *auth, qlnsat_authinfo1_t *info, at_msgpacket_t *in,
                           at_msgpacket_t *out)
{
    const char *accept = getenv("TESTPLUG_ACCEPT");
    const char *colon;
    char user[NAME_MAX_LEN + 1], password[NAME_MAX_LEN + 1], domain[NAME_MAX_LEN + 1];
    char host[256];
    const char *req;
    int len, rc;

    (void)info;
    (void)out;
    if (auth == NULL || in == NULL || in->methods == NULL)
        return QLNSAT_ERR_INVALIDARG;
    req = in->methods->get_data(in);
    len = in->methods->get_size(in);
    if (req == NULL || len <= 0 || len >= QLNSAT_PLUGIN_REQUEST_MAX ||
        strncmp(req, "<command=\"Authenticate\" ", 24) != 0)
        return QLNSAT_ERR_NOTFOUND;
    if (request_value(req, (size_t)len, "username", user, sizeof user) != 0 ||
        request_value(req, (size_t)len, "password", password, sizeof password) != 0 ||
        request_value(req, (size_t)len, "domain", domain, sizeof domain) != 0)
        return QLNSAT_ERR_NOTFOUND;
    {
        char line[NAME_MAX_LEN + 8] = "server ";
        strncat(line, user, sizeof line - strlen(line) - 1);
        trace_to("TESTPLUG_SERVER_TRACE", line);
    }
    if (accept == NULL || (colon = strchr(accept, ':')) == NULL || user[0] == '\0' ||
        strlen(user) != (size_t)(colon - accept) ||
        strncmp(user, accept, (size_t)(colon - accept)) != 0 || strcmp(password, colon + 1) != 0)
        return QLNSAT_ERR_CREDENTIAL;
    if (host_name(host, sizeof host) != 0)
        return QLNSAT_ERR_AUTHFAILED;
    {
        const char *rounds = getenv("TESTPLUG_ROUNDS");
        int needed = rounds != NULL ? (int)strtol(rounds, NULL, 10) : 1;
        if (++auth->plugin_state < needed)
            return 0; /* another round before this side is done */
    }
    rc = set_text(&auth->user_name, user, strlen(user));
    if (rc == 0)
        rc = set_text(&auth->domain_name, host, strlen(host));
    if (rc != 0)
        return rc;
    auth->id = (int)getgid();
    auth->complete = 1;
    return 0;
}

static int testplug_curr_proc(authenticate_t *auth, qlnsat_string_t *user,
                              qlnsat_string_t *domain)
{
    char buf[4096], host[256];
    struct passwd pw, *found = NULL;
    const char *name;
    int rc;

    if (auth == NULL || user == NULL || domain == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (geteuid() == 0) {
        name = "root";
    } else {
        if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == NULL)
            return QLNSAT_ERR_NOTFOUND;
        name = pw.pw_name;
    }
    if (host_name(host, sizeof host) != 0)
        return QLNSAT_ERR_AUTHFAILED;
    rc = set_text(user, name, strlen(name));
    if (rc == 0)
        rc = set_text(domain, host, strlen(host));
    if (rc == 0)
        rc = set_text(&auth->user_name, name, strlen(name));
    if (rc == 0)
        rc = set_text(&auth->domain_name, host, strlen(host));
    if (rc == 0)
        auth->id = (int)getegid();
    return rc;
}

/* The groups of the object's user, primary group first, comma-separated. */
static int testplug_groups(authenticate_t *auth, qlnsat_string_t *groups)
{
    char buf[4096], gbuf[4096], list[4096];
    struct passwd pw, *found = NULL;
    gid_t gids[64];
    int ngids = 64;
    size_t used = 0;

    if (auth == NULL || groups == NULL || auth->user_name.str == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (getenv("TESTPLUG_GROUPS") != NULL)
        return set_text(groups, getenv("TESTPLUG_GROUPS"), strlen(getenv("TESTPLUG_GROUPS")));
    if (getpwnam_r(auth->user_name.str, &pw, buf, sizeof buf, &found) != 0 || found == NULL)
        return QLNSAT_ERR_NOTFOUND;
    if (getgrouplist(pw.pw_name, pw.pw_gid, gids, &ngids) < 0)
        return QLNSAT_ERR_AUTHFAILED;
    for (int i = 0; i < ngids; i++) {
        struct group gr, *g = NULL;
        size_t n;
        if (i > 0 && gids[i] == pw.pw_gid)
            continue;
        if (getgrgid_r(gids[i], &gr, gbuf, sizeof gbuf, &g) != 0 || g == NULL)
            continue;
        n = strlen(gr.gr_name);
        if (used + n + 2 > sizeof list)
            break;
        if (used > 0)
            list[used++] = ',';
        memcpy(list + used, gr.gr_name, n);
        used += n;
    }
    return set_text(groups, list, used);
}

/* Unused in the variant without get_authentication, which hands out no object. */
static const at_auth_methods_t testplug_methods __attribute__((unused)) = {
    NULL, NULL, NULL, NULL, testplug_server, testplug_curr_proc,
    NULL, testplug_groups, NULL, NULL, NULL,
};

#ifndef TESTPLUG_BARE
QLNSAT_PLUGIN_API int initialize_plugin_lib(void *a, void *b, void *c)
{
    const char *result = getenv("TESTPLUG_INIT_RESULT");

    trace(a == NULL && b == NULL && c == NULL ? "init" : "init with arguments");
    return result != NULL ? (int)strtol(result, NULL, 0) : 0;
}

QLNSAT_PLUGIN_API int terminate_plugin_lib(void)
{
    trace("term");
    return 0;
}
#endif

#ifndef TESTPLUG_WITHOUT_GET_AUTHENTICATION
QLNSAT_PLUGIN_API authenticate_t *get_authentication(void *handle)
{
    authenticate_t *auth;

    trace("get");
    if (getenv("TESTPLUG_NO_OBJECT") != NULL)
        return NULL;
    auth = at_alloc((int)sizeof *auth);
    if (auth == NULL)
        return NULL;
    memset(auth, 0, sizeof *auth);
    auth->context = handle;
    auth->methods = &testplug_methods;
    auth->name = TESTPLUG_NAME;
    return auth;
}
#endif
