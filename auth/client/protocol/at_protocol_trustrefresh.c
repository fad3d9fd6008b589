/*
 * Trust refresh from the primary broker.
 */
#define AT_ERR_SOURCE "at_client_protocol"

#include "client/protocol/at_protocol_trustrefresh.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "client/api/at_client_handle.h"
#include "client/brokeradmin/kqr_audit.h"
#include "client/common/at_alloc.h"
#include "client/common/at_brokerinfo.h"
#include "client/common/at_error.h"
#include "client/common/at_vector.h"
#include "client/credmgr/at_cert.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/protocol/at_client_proxy.h"
#include "client/protocol/at_protocol.h"
#include "client/protocol/at_protocol_attrs.h"
#include "client/protocol/at_protocol_details.h"
#include "qlnsat_log.h"

/* Keeps the client's trusted roots in step with a primary broker. The configuration holds the
   settings and, below the primary's section, one section per broker with one section per root
   hash. A refresh loads those recorded entries, asks the broker for its current roots, adds and
   records the ones that pass the checks, then compares the two entry lists and withdraws roots
   that are recorded but no longer sent. The recorded entries must be read before the reply is
   processed, because processing writes new ones into the same sections. Trouble with a single root
   is noted and the work goes on, with the first code returned at the end. */
enum {
    FN_SET = 34,
    FN_GET = 35,
    FN_REFRESH = 36,
    FN_READ_REPLY = 37,
    FN_PREVIOUS = 38,
    FN_COMPARE = 39,
    FN_ADD_ENTRY = 40,
    FN_REMOVE = 41
};

/* The expression yields the code it records, which lets callers log and return in one statement.
   Code 0 leaves an informational record without signalling failure. */
#define PUT(fn, code, text) AT_ERR_PUT(AT_LIB_PROTOCOL, (fn), (code), (text))
#define CLIENT_PATH "Security\\Authentication\\Client"

/* Makes a view of the text without copying, so the result must not be passed to at_strfini and is
   valid only while the text is. A null text gives a null view of length 0. */
static at_string_t cstr(const char *t)
{
    at_string_t s;
    s.str = (char *)t;
    s.len = t != NULL ? (int)strlen(t) : 0;
    return s;
}

/* Returns 0 when the section can be opened and the lookup's code otherwise, so 0 means present. On
   failure the error records are cleared, since absence is often a normal answer here; a caller
   that wants a record must add it after this call. */
static int exists(atconfig_t *cfg, const char *path)
{
    atconfig_section_t sec = NULL;
    at_string_t p = cstr(path);
    int rc = atconfig_traverse_sections(cfg, NULL, &p, 0, &sec);
    if (rc == 0)
        atconfig_release_section(cfg, &sec);
    else
        at_err_clear();
    return rc;
}

/* Opens the parent section, removes the named child through it and releases the parent whether or
   not the removal worked. The return value is that of the first step that failed. */
static int remove_below(atconfig_t *cfg, const char *parent, const char *name)
{
    atconfig_section_t sec = NULL;
    at_string_t p = cstr(parent), n = cstr(name);
    int rc = atconfig_traverse_sections(cfg, NULL, &p, 0, &sec);
    if (rc == 0) {
        rc = atconfig_remove_section(cfg, &sec, &n, 1);
        atconfig_release_section(cfg, &sec);
    }
    return rc;
}

/* Takes the full path from the top, with no open section. Callers depend on missing sections being
   created on the way: set_refresh writes below a section it has just removed. */
static int set_text(atconfig_t *cfg, const char *path, const char *name, const char *value)
{
    at_string_t p = cstr(path), n = cstr(name), v = cstr(value);
    return atconfig_set_string_value_rec(cfg, NULL, &p, &n, &v);
}

static int set_dword(atconfig_t *cfg, const char *path, const char *name, int32_t value)
{
    at_string_t p = cstr(path), n = cstr(name);
    return atconfig_set_integer_value_rec(cfg, NULL, &p, &n, value);
}

static int get_text(atconfig_t *cfg, const char *path, const char *name, at_string_t *out)
{
    at_string_t p = cstr(path), n = cstr(name);
    return atconfig_get_string_value_rec(cfg, NULL, &p, &n, out);
}

static int get_dword(atconfig_t *cfg, const char *path, const char *name, int32_t *out)
{
    at_string_t p = cstr(path), n = cstr(name);
    return atconfig_get_integer_value_rec(cfg, NULL, &p, &n, out);
}

/* ---- parameters ---- */

int set_refresh(atconfig_t *cfg, const qlnsat_trust_refresh_params_t *params)
{
    at_string_t text, host = {NULL, 0}, sid = {NULL, 0};
    char *hpath = NULL;
    int znx = 0, rc;

    if (cfg == NULL || params == NULL || params->broker == NULL)
        return PUT(FN_SET, QLNSAT_ERR_INVALIDARG, "set_trust_refresh");
    /* The client section has to be there already; only the part below it is created here. */
    if ((rc = exists(cfg, CLIENT_PATH)) != 0)
        return PUT(FN_SET, rc, "set_trust_refresh");
    /* The old subtree goes as a whole, including the hashes recorded for the former primary. The
       next refresh therefore starts with no earlier entries and has nothing to withdraw. */
    if (exists(cfg, AT_TRUST_REFRESH_PATH) == 0 &&
        (rc = remove_below(cfg, CLIENT_PATH, "TrustRefresh")) != 0)
        return PUT(FN_SET, rc, "set_trust_refresh");
    /* The broker text is either a bare host or host!port!id, the form get_refresh puts together
       again. For example brokerA!2822!S1 is split into host brokerA, znx 2822 and sid S1. */
    text = cstr(params->broker);
    if ((rc = parse_brokerinfo_host(&text, &host, &sid, &znx)) != 0) {
        PUT(FN_SET, rc, "set_trust_refresh");
        goto done;
    }
    /* The host names a configuration section of its own. */
    if (!at_attrs_name_is_safe(host.str)) {
        rc = PUT(FN_SET, QLNSAT_ERR_INVALIDARG, "invalid primary broker host");
        goto done;
    }
    hpath = at_attrs_join_path(AT_TRUST_REFRESH_PATH, host.str);
    if (hpath == NULL) {
        rc = PUT(FN_SET, QLNSAT_ERR_NOMEM, "set_trust_refresh");
        goto done;
    }
    /* The chain ends at the first failure, with its code in rc. It also ends when there is no id,
       but then rc is still 0 from the port, so the two ZNX values are simply left out and the work
       continues. The id is written before its port, which get_refresh relies on. */
    if ((rc = set_text(cfg, AT_TRUST_REFRESH_PATH, "PrimaryBrokerHost", host.str)) == 0 &&
        (rc = set_dword(cfg, hpath, "ServerPort", params->port)) == 0 && sid.str != NULL &&
        sid.len > 0 && (rc = set_text(cfg, hpath, "ServerZNXID", sid.str)) == 0)
        rc = set_dword(cfg, hpath, "ServerZNXPort", znx);
    /* Any non-zero auto_refresh is stored as 1, and an interval of 0 is replaced by the default.
       LastRefreshInterval starts at 0 and receives the time once a root has been recorded. */
    if (rc == 0 && (rc = set_dword(cfg, hpath, "AutoRefresh", params->auto_refresh != 0)) == 0 &&
        (rc = set_dword(cfg, hpath, "RefreshInterval",
                        params->refresh_interval != 0 ? params->refresh_interval
                                                      : AT_TRUST_REFRESH_DEFAULT_INTERVAL)) == 0)
        rc = set_dword(cfg, hpath, "LastRefreshInterval", 0);
    if (rc != 0)
        PUT(FN_SET, rc, "set_trust_refresh");
done:
    at_free(hpath);
    at_strfini(&host);
    at_strfini(&sid);
    return rc;
}

/* The primary host's section path, or null after leaving the matching record (code 0). */
static char *primary_section(atconfig_t *cfg, at_string_t *host, int fn)
{
    char *hpath;

    /* The caller owns host and must release it on both outcomes, because it may already be filled
       when a later check returns null. */
    if (exists(cfg, AT_TRUST_REFRESH_PATH) != 0) {
        PUT(fn, 0, "Failed to read from the AT_CLIENT_TRUST_REFRESH_SECTION");
        return NULL;
    }
    /* The stored name is checked again before it becomes part of a path, since the value could
       have been written by something other than set_refresh. Clearing first removes the failed
       read's own record, so only the informational one remains. */
    if (get_text(cfg, AT_TRUST_REFRESH_PATH, "PrimaryBrokerHost", host) != 0 ||
        host->str == NULL || !at_attrs_name_is_safe(host->str)) {
        at_err_clear();
        PUT(fn, 0, "Failed to read from the PrimaryBrokerHost");
        return NULL;
    }
    hpath = at_attrs_join_path(AT_TRUST_REFRESH_PATH, host->str);
    /* A failed path allocation and a missing host section end the same way. The record is added
       after exists, which would otherwise have cleared it. */
    if (hpath == NULL || exists(cfg, hpath) != 0) {
        at_free(hpath);
        PUT(fn, 0, "Failed to read from the section of PrimaryBrokerHost");
        return NULL;
    }
    return hpath;
}

/* A missing refresh configuration is not an error: the call returns 0 and leaves *params null, so
   callers have to test both. On success the structure and its text form one allocation chain that
   a single at_free releases. */
int get_refresh(atconfig_t *cfg, qlnsat_trust_refresh_params_t **params)
{
    at_string_t host = {NULL, 0}, sid = {NULL, 0};
    int32_t port = 0, znx = 0, autor = 0, interval = 0;
    qlnsat_trust_refresh_params_t *p;
    char *hpath, *text;
    int rc, has_znx;

    if (cfg == NULL || params == NULL)
        return PUT(FN_GET, QLNSAT_ERR_INVALIDARG, "get_trust_refresh");
    *params = NULL;
    hpath = primary_section(cfg, &host, FN_GET);
    if (hpath == NULL) {
        at_strfini(&host);
        return 0;
    }
    rc = get_dword(cfg, hpath, "ServerPort", &port);
    /* The ZNX port is optional. If it cannot be read, the error is dropped and the broker text is
       built from the host alone. */
    has_znx = rc == 0 && get_dword(cfg, hpath, "ServerZNXPort", &znx) == 0;
    if (rc == 0 && !has_znx)
        at_err_clear();
    /* Once the port is present the id is required, because set_refresh writes the id first and a
       stored port therefore implies an id. */
    if (rc == 0 && has_znx)
        rc = get_text(cfg, hpath, "ServerZNXID", &sid);
    if (rc == 0)
        rc = get_dword(cfg, hpath, "AutoRefresh", &autor);
    if (rc == 0)
        rc = get_dword(cfg, hpath, "RefreshInterval", &interval);
    if (rc != 0) {
        PUT(FN_GET, rc, "get_trust_refresh");
        goto done;
    }
    p = (qlnsat_trust_refresh_params_t *)at_calloc((int)sizeof *p, NULL);
    /* The 16 spare bytes hold two exclamation marks and the port, which takes at most 11
       characters with its sign; the final 1 is the terminator. For brokerA, 2822 and S1 the text
       needs 7 + 1 + 4 + 1 + 2 = 15 characters, and 26 bytes are allocated. */
    text = p != NULL ? at_chain_alloc(p, host.len + (sid.len > 0 ? sid.len + 16 : 0) + 1) : NULL;
    if (text == NULL) {
        at_free(p);
        rc = PUT(FN_GET, QLNSAT_ERR_NOMEM, "Unable to alloc refresh_params");
        goto done;
    }
    /* Writes the same form that parse_brokerinfo_host takes apart, so the result can be passed
       back to set_refresh unchanged. */
    if (sid.str != NULL && sid.len > 0)
        sprintf(text, "%s!%d!%s", host.str, (int)znx, sid.str);
    else
        strcpy(text, host.str);
    p->broker = text;
    p->port = port;
    p->auto_refresh = autor;
    p->refresh_interval = interval;
    *params = p;
done:
    at_free(hpath);
    at_strfini(&host);
    at_strfini(&sid);
    return rc;
}

/* Only the configuration is taken from the handle; a null configuration is refused inside
   set_refresh. */
int at_protocol_set_trust_refresh(at_protocol_handle_t *h,
                                  const qlnsat_trust_refresh_params_t *params)
{
    return set_refresh(at_client_get_config(h), params);
}

int at_protocol_get_trust_refresh(at_protocol_handle_t *h,
                                  qlnsat_trust_refresh_params_t **params)
{
    return get_refresh(at_client_get_config(h), params);
}

/* ---- trust entries ---- */

typedef struct {
    /* The strings are chained to the entry, so freeing the entry frees them too. The broker and
       hash together identify a root; primary is only carried along for the result and the paths. */
    char *primary, *broker, *hash;
} tr_entry_t;

/* Copies the three texts, so callers may release theirs at once. After a successful push the
   vector owns the entry; on any failure the entry is freed here and the vector gains nothing. */
static int add_tr_entry(at_vector_t *stack, const char *primary, const char *broker,
                        const char *hash)
{
    tr_entry_t *e = (tr_entry_t *)at_calloc((int)sizeof *e, NULL);
    void *root = e;

    if (e == NULL)
        return PUT(FN_ADD_ENTRY, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_trust_pb_params_t\n");
    /* The chain helper takes the address of its handle, so a separate variable is used and e stays
       the pointer to store or free. */
    e->primary = at_chain_alloc_string_val(&root, primary);
    e->broker = at_chain_alloc_string_val(&root, broker);
    e->hash = at_chain_alloc_string_val(&root, hash);
    if (e->primary == NULL || e->broker == NULL || e->hash == NULL) {
        at_free(e);
        return PUT(FN_ADD_ENTRY, QLNSAT_ERR_NOMEM, "Unable to alloc lcentries");
    }
    if (at_vector_push(stack, e) != 0) {
        at_free(e);
        return PUT(FN_ADD_ENTRY, QLNSAT_ERR_NOMEM,
                   "Unable to add entry to STACK because of memory issue");
    }
    return 0;
}

/* Names of the subsections of path, in stored order, each passed to fn. */
static int each_subsection(atconfig_t *cfg, const char *path,
                           int (*fn)(void *ctx, const char *name), void *ctx)
{
    at_vector_t *names = NULL;
    int rc = at_attrs_subsection_names(cfg, path, FN_PREVIOUS, &names), i;

    if (rc != 0)
        return rc;
    /* The names are collected before the first callback runs, and the loop stops at the first
       callback that fails. The list is freed afterwards, so a callback must copy a name it wants
       to keep. */
    for (i = 0; rc == 0 && i < at_vector_size(names); i++)
        rc = fn(ctx, at_vector_get(names, i));
    at_vector_fini(names, 1);
    return rc;
}

/* Carries the state of the walk from the primary's section to the brokers and their hashes.
   Everything in it is borrowed; stack is the list that receives the entries. */
typedef struct {
    atconfig_t *cfg;
    const char *primary;
    const char *path; /* the section being listed */
    const char *broker;
    at_vector_t *stack;
} walk_t;

/* The section name serves only to find the section; the entry takes its hash from the Hash value
   inside. Both are the same text when written by add_refresh_hash_time_conf, and the later removal
   by section name relies on that. */
static int read_hash(void *ctx, const char *hash_name)
{
    walk_t *w = ctx;
    char *hpath = at_attrs_join_path(w->path, hash_name);
    at_string_t hash = {NULL, 0};
    int rc;

    if (hpath == NULL)
        return PUT(FN_PREVIOUS, QLNSAT_ERR_NOMEM, "fill_initial_refresh_info");
    rc = get_text(w->cfg, hpath, "Hash", &hash);
    if (rc == 0)
        rc = add_tr_entry(w->stack, w->primary, w->broker, hash.str != NULL ? hash.str : "");
    at_strfini(&hash);
    at_free(hpath);
    return rc;
}

static int read_broker(void *ctx, const char *broker)
{
    /* Works on a copy of the walk state, so the outer loop still sees the primary's path when it
       moves on to the next broker. */
    walk_t *w = ctx, inner = *w;
    char *bpath = at_attrs_join_path(w->path, broker);
    int rc;

    if (bpath == NULL)
        return PUT(FN_PREVIOUS, QLNSAT_ERR_NOMEM, "fill_initial_refresh_info");
    inner.path = bpath;
    inner.broker = broker;
    /* The path can be freed after this call because the entries hold copies of their texts and
       none of the path. */
    rc = each_subsection(w->cfg, bpath, read_hash, &inner);
    at_free(bpath);
    return rc;
}

/* The entries recorded by earlier refreshes of the primary broker. */
static int fill_initial_refresh_info(atconfig_t *cfg, const char *primary, at_vector_t *stack)
{
    char *ppath;
    walk_t w;
    int rc;

    if (cfg == NULL)
        return PUT(FN_PREVIOUS, QLNSAT_ERR_LOCALCONFIG, "localconfig NULL");
    ppath = at_attrs_join_path(AT_TRUST_REFRESH_PATH, primary);
    if (ppath == NULL)
        return PUT(FN_PREVIOUS, QLNSAT_ERR_NOMEM, "fill_initial_refresh_info");
    /* The walk starts at the primary's section with no broker yet; read_broker fills that in one
       level down. A layout of primary\brokerB\hash1 and primary\brokerB\hash2 produces two entries
       for brokerB. */
    w.cfg = cfg;
    w.primary = primary;
    w.path = ppath;
    w.broker = NULL;
    w.stack = stack;
    rc = each_subsection(cfg, ppath, read_broker, &w);
    at_free(ppath);
    if (rc != 0)
        PUT(FN_PREVIOUS, rc, "fill_initial_refresh_info");
    return rc;
}

/* ---- one root of the reply ---- */

static void hash_text(const unsigned char md[20], char out[41])
{
    int i;
    /* Each byte becomes two lower-case digits, so 0x0a is written as 0a. The last round writes
       positions 38 and 39 and the terminator at 40, which is why the buffer needs 41 characters.
       Hashes are compared with strcmp, so the letter case must not change. */
    for (i = 0; i < 20; i++)
        sprintf(out + 2 * i, "%02x", md[i]);
}

/* A failure of the refresh that does not stop it, kept for the result. */
static int note_failure(at_vector_t *failures, const char *what, const char *why)
{
    /* The 3 covers the colon, the blank and the terminator. For "certificate" and "not a
       self-signed root" that is 11 + 22 + 3 = 36 bytes. */
    size_t n = strlen(what) + strlen(why) + 3;
    char *t = at_alloc((int)n);
    if (t == NULL)
        return QLNSAT_ERR_NOMEM;
    snprintf(t, n, "%s: %s", what, why);
    /* After the push the list owns the text. Callers ignore this function's result and keep the
       failure code itself in a variable of their own. */
    if (at_vector_push(failures, t) != 0) {
        at_free(t);
        return QLNSAT_ERR_NOMEM;
    }
    return 0;
}

/* Whether the text is exactly one self-signed certificate of the library's root type. */
static int is_self_signed_root(const char *pem)
{
    /* The length -1 makes OpenSSL take the text up to its terminator. The BIO reads from the
       caller's memory without copying, so the text must stay valid until the BIO is freed. */
    BIO *bio = BIO_new_mem_buf(pem, -1);
    X509 *x = bio != NULL ? PEM_read_bio_X509(bio, NULL, NULL, NULL) : NULL;
    /* A second certificate in the same text makes the check fail. The caller passes the whole text
       on to the store, so all of it has to be covered by this check. */
    X509 *more = x != NULL ? PEM_read_bio_X509(bio, NULL, NULL, NULL) : NULL;
    at_string_t type = {NULL, 0};
    EVP_PKEY *key = x != NULL ? X509_get0_pubkey(x) : NULL;
    /* The issue check compares the certificate's names and extensions with each other, while
       X509_verify proves that the signature was made with its own key. Both are needed, because
       matching names alone do not show self-signing. The key is borrowed from x and is not freed. */
    int ok = x != NULL && more == NULL && key != NULL && X509_check_issued(x, x) == X509_V_OK &&
             X509_verify(x, key) == 1 && get_cert_type(x, &type) == 0 && type.str != NULL &&
             strcmp(type.str, "root") == 0;

    at_strfini(&type);
    X509_free(more);
    X509_free(x);
    BIO_free(bio);
    /* Drops the library's records from the checks, so the caller's own record is the one that
       explains a refusal. */
    at_err_clear();
    return ok;
}

/* Records a root of the reply: its hash section below its root broker's, and the time. */
static int add_refresh_hash_time_conf(atconfig_t *cfg, const char *domain, const char *hash,
                                      long now, at_vector_t *stack)
{
    at_string_t host = {NULL, 0};
    const char *at;
    char *hpath, *bpath = NULL, *xpath = NULL;
    int rc = 0;

    /* With no usable refresh configuration there is no place to record the root; this returns 0
       and leaves an informational record, and the stack stays unchanged. */
    hpath = primary_section(cfg, &host, FN_ADD_ENTRY);
    if (hpath == NULL) {
        at_strfini(&host);
        return 0;
    }
    /* The broker is the part after the first @, so root@brokerB gives brokerB. A name without @
       leaves rc at 0 and records nothing. */
    at = strchr(domain, '@');
    if (at == NULL) {
        PUT(FN_ADD_ENTRY, 0, "Failed to read from broker to add to broker section");
        goto done;
    }
    /* The name comes from the certificate and is about to become a section name, so it is checked
       before any path is built from it. */
    if (!at_attrs_name_is_safe(at + 1)) {
        rc = PUT(FN_ADD_ENTRY, QLNSAT_ERR_INVALIDARG, "invalid broker name");
        goto done;
    }
    bpath = at_attrs_join_path(hpath, at + 1);
    xpath = bpath != NULL ? at_attrs_join_path(bpath, hash) : NULL;
    /* The hash section is written first, then the time at the primary's section, and the in-memory
       entry comes last. An entry in the stack therefore always has its configuration section
       behind it. */
    if (xpath == NULL)
        rc = PUT(FN_ADD_ENTRY, QLNSAT_ERR_NOMEM, "add_refresh_hash_time_conf");
    else if ((rc = set_text(cfg, xpath, "Hash", hash)) != 0 ||
             (rc = set_dword(cfg, hpath, "LastRefreshInterval", (int32_t)now)) != 0 ||
             (rc = add_tr_entry(stack, host.str, at + 1, hash)) != 0)
        PUT(FN_ADD_ENTRY, rc, "add_refresh_hash_time_conf");
done:
    at_free(xpath);
    at_free(bpath);
    at_free(hpath);
    at_strfini(&host);
    return rc;
}

/* Reads a reply of the form <name="value" ...> and returns the values named _trusted_certs in
   order; other names are read and dropped. The caller owns the list and its texts. On failure
   *roots stays null, and a syntax error is always reported as QLNSAT_ERR_REPLYPARSE. */
int read_refresh_reply(const char *reply, at_vector_t **roots)
{
    at_vector_t *values = NULL;
    int pos = 0, kind, rc = 0;
    char *tok = NULL;

    *roots = NULL;
    if (reply == NULL)
        return PUT(FN_READ_REPLY, QLNSAT_ERR_INVALIDARG, "Invalid argument input string");
    kind = get_token(reply, &pos, &tok);
    at_free(tok);
    if (kind != AT_TOKEN_OPEN) {
        PUT(FN_READ_REPLY, QLNSAT_ERR_INVALIDARG, "Protocol error: command should start with <");
        return PUT(FN_READ_REPLY, QLNSAT_ERR_REPLYPARSE, "trust_refresh");
    }
    if (at_vector_new(&values) != 0)
        return PUT(FN_READ_REPLY, QLNSAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
    /* Each round takes a name, an equals sign and a quoted value, and only a closing bracket ends
       the loop without error. A reply that is cut off reaches the end token where a name is
       expected and is refused, even when the values before it were complete. */
    for (;;) {
        char *name = NULL, *value = NULL;
        kind = get_token(reply, &pos, &name);
        if (kind == AT_TOKEN_CLOSE) {
            at_free(name);
            break;
        }
        if (kind != AT_TOKEN_WORD) {
            at_free(name);
            rc = PUT(FN_READ_REPLY, QLNSAT_ERR_INVALIDARG,
                     "Protocol error: Expecting name in name value pairs , but found something else");
            break;
        }
        kind = get_token(reply, &pos, &tok);
        at_free(tok);
        tok = NULL;
        if (kind != AT_TOKEN_EQUALS) {
            at_free(name);
            rc = PUT(FN_READ_REPLY, QLNSAT_ERR_INVALIDARG,
                     "Protocol error: Expecting = , but not found");
            break;
        }
        kind = get_token(reply, &pos, &value);
        if (kind != AT_TOKEN_QUOTED) {
            at_free(name);
            at_free(value);
            rc = PUT(FN_READ_REPLY, QLNSAT_ERR_INVALIDARG,
                     "Protocol error: Expecting value in name value , pairs but found something else");
            break;
        }
        {
            /* The tokenizer keeps blanks between a bare name and its equals sign, so
               "_trusted_certs =" yields a name with a trailing blank that would not match below. */
            int n = (int)strlen(name);
            while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t'))
                name[--n] = '\0';
        }
        /* A successful push hands the text to the list; clearing the pointer keeps the at_free
           below from releasing it as well. */
        if (strcmp(name, "_trusted_certs") == 0 && at_vector_push(values, value) == 0)
            value = NULL;
        at_free(name);
        at_free(value);
    }
    /* Values gathered before the error are thrown away. The specific record is already on the
       stack, and the common code lets at_protocol_refresh_trust recognise a broken reply. */
    if (rc != 0) {
        at_vector_fini(values, 1);
        return PUT(FN_READ_REPLY, QLNSAT_ERR_REPLYPARSE, "trust_refresh");
    }
    *roots = values;
    return 0;
}

/* Takes every root of the reply. 0, or the first failure's code (later roots are still taken);
 * 0x6066 when the reply does not parse, in which case nothing is taken at all. */
static int parse_refresh_add_trust(at_protocol_handle_t *h, const char *reply,
                                   at_vector_t *stack, at_vector_t *failures)
{
    atconfig_t *cfg = at_client_get_config(h);
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);
    at_vector_t *values = NULL;
    int rc, first = 0, i;

    if (reply == NULL)
        return PUT(FN_READ_REPLY, QLNSAT_ERR_INVALIDARG, "Invalid argument input string");
    if (cfg == NULL || cm == NULL)
        return PUT(FN_READ_REPLY, QLNSAT_ERR_LOCALCONFIG, "localconfig NULL");
    /* The whole reply is read before anything is trusted: a broken reply takes nothing. */
    rc = read_refresh_reply(reply, &values);
    if (rc != 0)
        return rc;
    /* Each root is handled on its own. A failure is noted and the loop goes on, while first keeps
       the earliest code so that later successes do not hide it. */
    for (i = 0; i < at_vector_size(values); i++) {
        const char *pem = at_vector_get(values, i);
        qlnsat_credential_detials_t *d = NULL;
        char *type = NULL, hash[41];
        long now = (long)time(NULL);
        int one;

        /* This test comes before extraction, recording and adding, so a certificate that fails it
           never reaches the store or the configuration. */
        if (!is_self_signed_root(pem)) {
            kqrlog_msg(1, "%s(%d) Refreshed certificate is not a self-signed root; not trusted\n",
                       __FILE_NAME__, __LINE__);
            note_failure(failures, "certificate", "not a self-signed root");
            if (first == 0)
                first = PUT(FN_READ_REPLY, QLNSAT_ERR_INVALIDARG, "not a self-signed root");
            continue;
        }
        one = at_protocol_extract_info(h, pem, &d, &type, 0);
        at_free(type);
        /* Success without details is treated as a failure too, with QLNSAT_ERR_INVALIDARG as its
           code, because the steps below read from d. */
        if (one != 0 || d == NULL) {
            kqrlog_msg(1, "%s(%d) Failed to extract info\n", __FILE_NAME__, __LINE__);
            note_failure(failures, "certificate", "Failed to extract info");
            if (first == 0)
                first = one != 0 ? one : QLNSAT_ERR_INVALIDARG;
            at_free(d);
            continue;
        }
        /* This text becomes the section name and later finds the root in the store. It has to be
           the same digest that remove_trust_from_store_and_conf computes, otherwise a withdrawal
           would find no match. */
        hash_text(d->hash, hash);
        if (d->userinfo != NULL && d->userinfo->domain.domainname != NULL &&
            d->userinfo->domain.domainname[0] != '\0') {
            one = add_refresh_hash_time_conf(cfg, d->userinfo->domain.domainname, hash, now, stack);
            if (one != 0) {
                kqrlog_msg(1, "%s(%d) Failed to add broker hash time or dom null\n",
                           __FILE_NAME__, __LINE__);
                note_failure(failures, d->userinfo->domain.domainname, "not recorded");
                if (first == 0)
                    first = one;
            }
        } else {
            kqrlog_msg(1, "%s(%d) Failed to add broker hash time or dom null\n", __FILE_NAME__,
                       __LINE__);
        }
        {
            /* The store method takes a pointer to a non-const text, hence the cast and the local
               variable; the list still owns the certificate text and frees it after the loop. */
            char *text = (char *)pem;
            one = cm->method->add_trustpoint(cm, &text, NULL);
            if (one != 0) {
                kqrlog_msg(1, "%s(%d) Add trust failed in refresh\n", __FILE_NAME__, __LINE__);
                note_failure(failures, d->subject != NULL ? d->subject : "certificate",
                             "Add trust failed in refresh");
                if (first == 0)
                    first = one;
            }
        }
        at_free(d);
    }
    at_vector_fini(values, 1);
    return first;
}

/* ---- withdrawal ---- */

static int remove_trust_from_store_and_conf(at_protocol_handle_t *h, const char *primary,
                                            const char *broker, const char *hash)
{
    atconfig_t *cfg = at_client_get_config(h);
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);
    STACK_OF(X509) *roots = NULL;
    char *ppath = NULL, *bpath = NULL;
    int rc, i, left = 0;

    if (cfg == NULL || cm == NULL)
        return PUT(FN_REMOVE, QLNSAT_ERR_LOCALCONFIG, "localconfig NULL");
    /* The stack and its certificates belong to this function and are freed together after the
       loop. A null stack has the size -1 in OpenSSL, so the loop would not run at all. */
    rc = cm->method->get_all_trustpoints(cm, &roots);
    if (rc != 0)
        return PUT(FN_REMOVE, rc, "remove_trust_from_store_and_conf");
    for (i = 0; i < sk_X509_num(roots); i++) {
        X509 *x = sk_X509_value(roots, i);
        unsigned char md[20];
        unsigned int n = 0;
        char text[41];
        /* A certificate whose digest cannot be computed is passed over, since it cannot be matched
           to the recorded hash. */
        if (X509_digest(x, EVP_sha1(), md, &n) != 1 || n != 20)
            continue;
        hash_text(md, text);
        /* The search ends at the first match, whether or not the removal works. */
        if (strcmp(text, hash) == 0) {
            /* The recorded hash names the root: its domain name is what the record says. */
            BIO *bio = BIO_new(BIO_s_mem());
            char *data = NULL, *pem = NULL;
            long len;
            if (bio == NULL || PEM_write_bio_X509(bio, x) != 1) {
                BIO_free(bio);
                rc = PUT(FN_REMOVE, QLNSAT_ERR_NOMEM, "remove_trust_from_store_and_conf");
                break;
            }
            /* The bytes belong to the BIO and have no terminator. They are copied into a buffer
               one byte longer before the BIO is freed. */
            len = BIO_get_mem_data(bio, &data);
            pem = at_alloc((int)len + 1);
            if (pem != NULL) {
                memcpy(pem, data, (size_t)len);
                pem[len] = '\0';
                rc = cm->method->remove_trustpoint(cm, &pem);
                /* The audit call gets the result code, so failed removals are reported as well as
                   successful ones. */
                kqr_auditRmTrust(at_client_get_broker_admin_ctx(h), broker, rc);
                if (rc != 0) {
                    kqrlog_msg(1, "%s(%d) Failed to Remove Trust\n", __FILE_NAME__, __LINE__);
                    PUT(FN_REMOVE, rc, "remove_trust_from_store_and_conf");
                }
                at_free(pem);
            } else {
                rc = PUT(FN_REMOVE, QLNSAT_ERR_NOMEM, "Unable to alloc root_strs ");
            }
            BIO_free(bio);
            break;
        }
    }
    sk_X509_pop_free(roots, X509_free);
    /* If the store removal failed, the configuration record is kept, and a later refresh finds it
       among the earlier entries and can try again. A root that was not in the store leaves rc at
       0, so its record is still cleaned up. */
    if (rc != 0)
        return rc;
    ppath = at_attrs_join_path(AT_TRUST_REFRESH_PATH, primary);
    bpath = ppath != NULL ? at_attrs_join_path(ppath, broker) : NULL;
    if (bpath == NULL) {
        at_free(ppath);
        return PUT(FN_REMOVE, QLNSAT_ERR_NOMEM, "remove_trust_from_store_and_conf");
    }
    /* A missing broker section means there is no record left to remove; rc stays 0 and only an
       informational record is added. */
    if (exists(cfg, bpath) != 0) {
        PUT(FN_REMOVE, 0, "Failed to read from the section of PrimaryBrokerHost");
    } else if ((rc = remove_below(cfg, bpath, hash)) != 0) {
        PUT(FN_REMOVE, rc, "remove_trust_from_store_and_conf");
    } else {
        atconfig_section_t sec = NULL;
        at_string_t p = cstr(bpath), name = {NULL, 0};
        if (atconfig_traverse_sections(cfg, NULL, &p, 0, &sec) == 0) {
            /* Asks for the first remaining subsection: if there is one, the broker still has other
               recorded roots and its section must stay. Otherwise the empty section is removed,
               and the outcome of that tidying does not change rc. */
            left = atconfig_enumerate_sections(cfg, &sec, 0, &name) == 0;
            atconfig_release_section(cfg, &sec);
        }
        at_strfini(&name);
        at_err_clear();
        if (!left)
            remove_below(cfg, ppath, broker);
    }
    at_free(bpath);
    at_free(ppath);
    return rc;
}

/* ---- comparison ---- */

static int in_list(at_vector_t *list, const tr_entry_t *e)
{
    /* An entry counts as the same root only if both broker and hash match exactly, so the same
       hash under another broker is a different entry. The primary is not compared. */
    int i;
    for (i = 0; i < at_vector_size(list); i++) {
        const tr_entry_t *o = at_vector_get(list, i);
        if (o != NULL && strcmp(o->broker, e->broker) == 0 && strcmp(o->hash, e->hash) == 0)
            return 1;
    }
    return 0;
}

/* Copies the texts into an array chained to root, so they are released together with it. It
   returns null both for an empty list and when memory runs out; the count is 0 in both cases, and
   the caller tells them apart by the size of the list. */
static char **text_array(void *root, at_vector_t *texts, int *count)
{
    int n = at_vector_size(texts), i;
    char **out;

    *count = 0;
    if (n <= 0)
        return NULL;
    out = at_calloc(n * (int)sizeof *out, root);
    if (out == NULL)
        return NULL;
    for (i = 0; i < n; i++) {
        out[i] = at_chain_alloc_string_val(&root, at_vector_get(texts, i));
        if (out[i] == NULL)
            return NULL;
    }
    *count = n;
    return out;
}

static int populate_trusted_broker_info(at_protocol_handle_t *h, at_vector_t *prev,
                                        at_vector_t *now, at_vector_t *failures,
                                        qlnsat_trust_refresh_result_t **out, int *first)
{
    at_vector_t *added = NULL, *removed = NULL;
    qlnsat_trust_refresh_result_t *r;
    const tr_entry_t *head;
    int i, rc = 0;

    *out = NULL;
    if (at_vector_size(prev) > 0)
        kqrlog_msg(3, "Trusted broker info present before TR\n");
    if (at_vector_size(now) > 0)
        kqrlog_msg(3, "Trusted broker info present after  TR\n");
    /* With nothing recorded and nothing received there is nothing to compare. Past this point at
       least one list has an entry, which the choice of head below depends on. */
    if (at_vector_size(prev) <= 0 && at_vector_size(now) <= 0)
        return PUT(FN_COMPARE, QLNSAT_ERR_NOTFOUND, "No entries found for trusted broker\n");
    if (at_vector_new(&added) != 0 || at_vector_new(&removed) != 0) {
        at_vector_fini(added, 0);
        return PUT(FN_COMPARE, QLNSAT_ERR_NOMEM, "Unable to alloc entry\n");
    }
    for (i = 0; i < at_vector_size(now); i++) {
        const tr_entry_t *e = at_vector_get(now, i);
        if (e == NULL) {
            rc = PUT(FN_COMPARE, QLNSAT_ERR_INVALIDARG,
                     "entry in the stack is NULL which it shouldn't be");
            break;
        }
        /* The added list borrows the broker name from the entry. A broker with two new roots
           appears twice, since the entries are compared by hash and not by broker. */
        if (!in_list(prev, e))
            at_vector_push(added, e->broker);
    }
    /* Recorded entries that are missing from the new list are withdrawn. Take A with h1 and B with
       h2 recorded, and A with h3 and B with h2 received: A is listed both as added and as removed,
       only h1 is withdrawn, and B is left alone. An error in the first loop keeps this one from
       starting. */
    for (i = 0; rc == 0 && i < at_vector_size(prev); i++) {
        const tr_entry_t *e = at_vector_get(prev, i);
        int one;
        if (e == NULL) {
            rc = PUT(FN_COMPARE, QLNSAT_ERR_INVALIDARG,
                     "entry in the stack is NULL which it shouldn't be");
            break;
        }
        if (in_list(now, e))
            continue;
        at_vector_push(removed, e->broker);
        /* A failure here does not stop the withdrawal of the others. */
        one = remove_trust_from_store_and_conf(h, e->primary, e->broker, e->hash);
        if (one != 0) {
            kqrlog_msg(1, "%s(%d) Failed to Remove Trust from store and conf \n", __FILE_NAME__,
                       __LINE__);
            note_failure(failures, e->broker, "Failed to Remove Trust from store and conf");
            if (*first == 0)
                *first = one;
        }
    }
    r = rc == 0 ? (qlnsat_trust_refresh_result_t *)at_calloc((int)sizeof *r, NULL) : NULL;
    if (rc == 0 && r == NULL)
        rc = PUT(FN_COMPARE, QLNSAT_ERR_NOMEM, "Unable to alloc entry\n");
    if (rc == 0) {
        void *root = r;
        int n;
        /* The primary's name is taken from an earlier entry if there is one, otherwise from a new
           one. */
        head = at_vector_size(prev) > 0 ? at_vector_get(prev, 0) : at_vector_get(now, 0);
        r->primary = at_chain_alloc_string_val(&root, head->primary);
        r->added = text_array(r, added, &n);
        r->added_count = n;
        r->removed = text_array(r, removed, &n);
        r->removed_count = n;
        r->failed = text_array(r, failures, &n);
        r->failed_count = n;
        /* A null array is an error only if its list has entries, because text_array also returns
           null for an empty list. Freeing r releases the parts already chained to it. */
        if (r->primary == NULL || (at_vector_size(added) > 0 && r->added == NULL) ||
            (at_vector_size(removed) > 0 && r->removed == NULL) ||
            (at_vector_size(failures) > 0 && r->failed == NULL)) {
            at_free(r);
            r = NULL;
            rc = PUT(FN_COMPARE, QLNSAT_ERR_NOMEM, "Unable to alloc entry\n");
        }
    }
    /* The 0 leaves the elements alone: the broker names belong to the entries in prev and now,
       which the caller frees. */
    at_vector_fini(added, 0);
    at_vector_fini(removed, 0);
    *out = r;
    return rc;
}

/* ---- one refresh ---- */

int at_protocol_refresh_trust(at_protocol_handle_t *h, qlnsat_trust_refresh_result_t **result)
{
    atconfig_t *cfg = at_client_get_config(h);
    qlnsat_trust_refresh_params_t *params = NULL;
    at_vector_t *prev = NULL, *now = NULL, *failures = NULL;
    at_client_proxy_t *proxy = NULL;
    at_protocol_cmd_t *cmd = NULL;
    at_string_t reply = {NULL, 0}, host = {NULL, 0}, sid = {NULL, 0}, btext;
    qlnsat_brokerinfo_t broker;
    int rc, first = 0, znx = 0;
    void *root;

    if (result == NULL)
        return PUT(FN_REFRESH, QLNSAT_ERR_INVALIDARG, "refresh_trust");
    *result = NULL;
    /* A call that succeeds without parameters means no refresh is configured, and it gives the
       same error as a failed read. */
    if (get_refresh(cfg, &params) != 0 || params == NULL)
        return PUT(FN_REFRESH, QLNSAT_ERR_TRUSTREFRESH, "Failed to get refresh parameters");
    at_err_clear(); /* the reading's informational records */
    broker.host = params->broker;
    broker.port = params->port;
    proxy = get_proxy_obj(h, &broker);
    if (proxy == NULL) {
        rc = PUT(FN_REFRESH, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
        goto done;
    }
    if ((rc = proxy->method->set_brokerinfo(proxy, &broker)) != 0)
        goto done;
    /* Label and text are chained to the command, so the single at_free at the end releases all
       three. The text buffer is zeroed and has the full command size, far more than the fixed text
       copied into it. */
    cmd = (at_protocol_cmd_t *)at_calloc((int)sizeof *cmd, NULL);
    root = cmd;
    if (cmd == NULL || (cmd->label = at_chain_alloc_string_val(&root, "TRUST_REFRESH")) == NULL ||
        (cmd->text = at_calloc(AT_PROTOCOL_CMD_SIZE, cmd)) == NULL) {
        rc = PUT(FN_REFRESH, QLNSAT_ERR_NOMEM, "failed to alloc command string.");
        goto done;
    }
    strcpy(cmd->text, "<command=\"TrustRefresh\" >");
    /* The broker's certificate must verify: what it sends becomes trusted. */
    rc = connect_send_and_recv_cmd(h, proxy, AT_PKT_TRUST_REFRESH, cmd, AT_CONNECT_MODE_MUTUAL,
                                   NULL, &reply);
    if (rc != 0)
        goto done;
    /* The parameters may hold host!port!id, but the sections are named by the bare host, so the
       host has to be split off before the recorded entries can be found. */
    btext = cstr(params->broker);
    if ((rc = parse_brokerinfo_host(&btext, &host, &sid, &znx)) != 0)
        goto done;
    if (at_vector_new(&prev) != 0 || at_vector_new(&now) != 0 || at_vector_new(&failures) != 0) {
        rc = PUT(FN_REFRESH, QLNSAT_ERR_NOMEM, "Unable to alloc sk_new_null()");
        goto done;
    }
    /* Must run before the reply is processed, which writes its hashes to the same sections. Read
       afterwards, the new roots would look like earlier ones and would never be listed as added. */
    if ((rc = fill_initial_refresh_info(cfg, host.str, prev)) != 0)
        goto done;
    rc = parse_refresh_add_trust(h, reply.str, now, failures);
    if (rc == QLNSAT_ERR_REPLYPARSE || rc == QLNSAT_ERR_LOCALCONFIG)
        goto done; /* nothing was read: nothing may be withdrawn */
    /* Failures of single roots do not stop the comparison. Their first code is kept and returned
       at the end, so a caller can receive a filled result together with a non-zero code and should
       look at both. */
    first = rc;
    rc = populate_trusted_broker_info(h, prev, now, failures, result, &first);
    if (rc == 0)
        rc = first;
done:
    if (rc != 0)
        PUT(FN_REFRESH, rc, "refresh_trust");
    /* The 1 frees the elements along with the vectors. The result holds its own copies, so it
       stays valid after this. */
    at_vector_fini(prev, 1);
    at_vector_fini(now, 1);
    at_vector_fini(failures, 1);
    at_strfini(&reply);
    at_strfini(&host);
    at_strfini(&sid);
    at_free(cmd);
    at_free(params);
    if (proxy != NULL)
        proxy->method->finalize(proxy);
    return rc;
}
