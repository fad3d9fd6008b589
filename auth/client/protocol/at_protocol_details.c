/* Implements the client side of the protocol's query operations: reading details, groups and UUID
   out of a credential text, checking a web credential against a server credential, and asking a
   broker about principals, groups, its clock or its UUID. Credential readers turn the text into an
   X509 stack through cred_chain and work on the certificate at index 0. Broker queries follow one
   path: a proxy object is obtained, given the broker, connected, used for one exchange and
   finalized, and the answer text then goes to a separate parser. Result structures are built as
   one root block with their strings and arrays chained to it, so freeing the root releases a
   half-built result. Outputs are handed over as the last step, after which the shared cleanup
   releases only temporaries. */
#define AT_ERR_SOURCE "at_client_protocol"

#include "client/protocol/at_protocol_details.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/x509.h>

#include "client/api/at_client_handle.h"
#include "client/atconfig/atconfig.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_userinfo.h"
#include "client/credmgr/at_cert.h"
#include "client/credmgr/credmgr.h"
#include "client/domainmap/at_dbm.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/pluginframe/authenticate_api.h"
#include "client/pluginframe/pluginloader.h"
#include "client/protocol/at_client_proxy.h"
#include "client/protocol/at_protocol.h"
#include "client/sslcomm/sslcomm_client_handle.h"
#include "client/sslcomm/sslctxmgr.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Records an error and yields its code, so it can serve as a return value or, where rc is already
   set, as a plain statement that adds this layer's context. */
#define PUT(code, text) AT_ERR_PUT(AT_LIB_PROTOCOL, 0, (code), (text))

#define UNKNOWN "unknown"
#define NO_CERT_IN_CRED "Unable to find any cert in the credential handle passed"

/* Gives a non-NULL text for a string that was never filled, so copies of at_strlen + 1 bytes still
   find a terminator to read. */
static const char *cstr(const at_string_t *s)
{
    return s->str != NULL ? s->str : "";
}

/* NULL equals nothing here, not even another NULL, so callers can compare optional fields without
   testing them first. */
static int str_eq(const char *a, const char *b)
{
    return a != NULL && b != NULL && strcmp(a, b) == 0;
}

/* The certificates of a credential text; 0x6002 with text when it holds none. */
static int cred_chain(const char *cred, const char *none_text, const char *who,
                      STACK_OF(X509) **chain)
{
    /* On success the caller owns the stack and must release it with sk_X509_pop_free. Certificates
       fetched with sk_X509_value are borrowed from it and must not be freed on their own. */
    int rc = to_STACK_OF_X509(cred, chain);

    if (rc != 0)
        return PUT(rc, who);
    if (sk_X509_num(*chain) < 1 || sk_X509_value(*chain, 0) == NULL) {
        /* The pointer is cleared after the free because at_protocol_web_credential_verify passes
           its server stack to sk_X509_pop_free again on its common exit; OpenSSL ignores a NULL
           stack there. */
        sk_X509_pop_free(*chain, X509_free);
        *chain = NULL;
        return PUT(QLNSAT_ERR_INVALIDARG, none_text);
    }
    return 0;
}

/* ---- extract_info ---- */

/* The user record of the details, chained to root; empty parts become "unknown". */
static int populate_userinfo_t(void *root, const at_string_t *dtype, const at_string_t *dname,
                               const at_string_t *prpl, qlnsat_userinfo_t **out)
{
    qlnsat_userinfo_t *u;
    /* A separate cursor is handed to the chain allocator by address, which leaves root itself
       unchanged for the caller. */
    void *r = root;

    if (root == NULL || dtype == NULL || dname == NULL || prpl == NULL || out == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG,
                   "dtype or dname or prplname or root_ptr or userinfo NULL");
    u = at_calloc((int)sizeof *u, root);
    if (u == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_userinfo_t");
    u->domain.domaintype = at_chain_alloc_string_val(&r, at_strlen(dtype) > 0 ? dtype->str : UNKNOWN);
    u->domain.domainname = at_chain_alloc_string_val(&r, at_strlen(dname) > 0 ? dname->str : UNKNOWN);
    u->name = at_chain_alloc_string_val(&r, at_strlen(prpl) > 0 ? prpl->str : UNKNOWN);
    /* The three allocations are checked together. Nothing is freed on failure, because u and its
       strings hang on root and go when the caller frees that. */
    if (u->domain.domaintype == NULL || u->domain.domainname == NULL || u->name == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_userinfo_t");
    *out = u;
    return 0;
}

/* Appends one group (n bytes of text) to the array chained to root. */
static int add_group(void *root, char ***groups, int *count, const char *text, size_t n,
                     const char *alloc_text, const char *realloc_text)
{
    char **grown;
    char *g;

    /* Until the first group arrives *groups is NULL and *count must be 0; the array then starts
       with room for one pointer and grows by one pointer per group. */
    if (*groups == NULL) {
        grown = at_calloc((int)sizeof(char *), root);
        if (grown == NULL)
            return PUT(QLNSAT_ERR_NOMEM, alloc_text);
    } else {
        /* The allocator takes an int size, so the new byte count must not exceed INT32_MAX. With
           8-byte pointers the limit is 268435455 groups. */
        if ((size_t)*count + 1 > (size_t)INT32_MAX / sizeof(char *))
            return PUT(QLNSAT_ERR_NOMEM, realloc_text);
        /* For the third group *count is 2, so the array grows to 3 pointers (24 bytes when a
           pointer takes 8), and the new text goes to index 2. */
        grown = at_realloc(*groups, (int)(sizeof(char *) * (size_t)(*count + 1)));
        if (grown == NULL)
            return PUT(QLNSAT_ERR_NOMEM, realloc_text);
    }
    *groups = grown;
    /* The resized array is stored in *groups before this allocation. If the text cannot be
       allocated, the caller still holds a valid array and a count that covers only finished
       entries. */
    g = at_chain_alloc(root, (int)n + 1);
    if (g == NULL)
        return PUT(QLNSAT_ERR_NOMEM, alloc_text);
    /* The source is a slice of a longer comma list and has no terminator of its own at n, so one
       is added after the copy. With n of 0 this gives an empty string, not NULL. */
    memcpy(g, text, n);
    g[n] = '\0';
    /* The count rises only once the entry is complete, so entries below *count have their text
       set. */
    grown[(*count)++] = g;
    return 0;
}

/* The groups of the leaf's group text: each comma ends a group, a comma at the very end starts
 * none ("a,b," is a and b; "a,,b" is a, an empty group and b). */
static int populate_groups(void *root, X509 *leaf, qlnsat_credential_detials_t *d)
{
    at_string_t text = {NULL, 0};
    const char *s, *comma;
    int rc = 0;

    /* A failing get_groups and an empty text are treated alike: the call succeeds and the zeroed
       details keep a NULL array and a count of 0. */
    if (get_groups(leaf, &text) != 0 || at_strlen(&text) == 0) {
        at_strfini(&text);
        return 0; /* no groups */
    }
    s = text.str;
    for (;;) {
        comma = strchr(s, ',');
        if (comma == NULL) {
            rc = add_group(root, &d->groups, &d->num_groups, s, strlen(s),
                           "Unable to alloc array of char *", "Unable to realloc array of char *");
            break;
        }
        rc = add_group(root, &d->groups, &d->num_groups, s, (size_t)(comma - s),
                       "Unable to alloc array of char *", "Unable to realloc array of char *");
        /* For "a,b," the first comma is followed by 'b', so the scan moves on; the second is
           followed by the terminator, so it stops with two groups. A lone "," gives one empty
           group. */
        if (rc != 0 || comma[1] == '\0')
            break;
        s = comma + 1;
    }
    /* The group texts were copied by add_group, so the source string can be released on success
       and failure alike. */
    at_strfini(&text);
    return rc;
}

/* Collects the certificate's fields into temporary strings first, then copies them into one
   chained block. The caller releases *details and *cert_type separately, since the type text is
   its own allocation. cert_type may be NULL when the type is not wanted; the handle is not used. */
int at_protocol_extract_info(at_protocol_handle_t *h, const char *cred,
                             qlnsat_credential_detials_t **details, char **cert_type, int flags)
{
    STACK_OF(X509) *chain = NULL;
    X509 *leaf;
    at_string_t type = {NULL, 0}, subject = {NULL, 0}, dtype = {NULL, 0}, dname = {NULL, 0};
    at_string_t prpl = {NULL, 0}, expiry = {NULL, 0}, issuer = {NULL, 0}, serial = {NULL, 0};
    qlnsat_credential_detials_t *d = NULL;
    char *type_out = NULL;
    void *root;
    int rc;

    (void)h;
    if (cert_type != NULL)
        *cert_type = NULL;
    if (cred == NULL || details == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cred or details NULL");
    *details = NULL;
    rc = cred_chain(cred, NO_CERT_IN_CRED, "extract_info", &chain);
    if (rc != 0)
        return rc;
    /* The leaf is borrowed from the chain, so the chain has to live until the last field,
       including the groups, has been read. */
    leaf = sk_X509_value(chain, 0);

    rc = get_cert_type(leaf, &type);
    if (rc != 0) {
        /* A general certificate error from the type lookup is reported as a certificate field
           error; other codes pass through unchanged. */
        if (rc == QLNSAT_ERR_CERT)
            rc = QLNSAT_ERR_CERTFIELD;
        /* With AT_EXTRACT_NO_TYPE_OK set, a failed type lookup is dropped whatever its code, and
           rc goes back to 0 so that extraction continues. */
        if (!(flags & AT_EXTRACT_NO_TYPE_OK)) {
            PUT(rc, "missing cert type extension");
            goto out;
        }
        at_strinit(&type, NULL);
        rc = 0;
    }
    /* The order matters for the first two calls, because get_prpl_details splits the subject that
       get_subject_name has just filled. The chain of || stops at the first failure and leaves that
       call's code in rc. */
    if ((rc = get_subject_name(leaf, &subject)) != 0 ||
        (rc = get_prpl_details(&subject, &dtype, &dname, &prpl, flags)) != 0 ||
        (rc = get_expiry_time(leaf, &expiry)) != 0 || (rc = get_issuer_name(leaf, &issuer)) != 0 ||
        (rc = get_serial_number(leaf, &serial)) != 0) {
        PUT(rc, "extract_info");
        goto out;
    }
    if (cert_type != NULL) {
        type_out = at_alloc(at_strlen(&type) + 1);
        if (type_out == NULL) {
            rc = PUT(QLNSAT_ERR_NOMEM, "extract_info");
            goto out;
        }
        /* The extra byte copies the terminator. For an empty type this is a one-byte copy from the
           "" that cstr supplies. */
        memcpy(type_out, cstr(&type), (size_t)at_strlen(&type) + 1);
    }

    d = at_calloc((int)sizeof *d, NULL);
    if (d == NULL) {
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_credential_detials_t");
        goto out;
    }
    /* The chain allocator gets this cursor by address, while d keeps pointing at the block that
       will be returned or freed. */
    root = d;
    if ((rc = get_hash(leaf, d->hash)) != 0) {
        PUT(rc, "extract_info");
        goto out;
    }
    d->is_root_broker = is_rb_auth_broker(leaf);
    d->is_web_credential = is_web_credential(leaf);
    d->can_proxy = is_can_proxy(leaf);
    d->can_accept_proxy = is_can_accept_proxy(leaf);
    d->expiry = at_chain_alloc_string_val(&root, cstr(&expiry));
    d->issuer = at_chain_alloc_string_val(&root, cstr(&issuer));
    d->subject = at_chain_alloc_string_val(&root, cstr(&subject));
    d->reserved_text = at_chain_alloc_string_val(&root, " ");
    d->serial = at_chain_alloc_string_val(&root, cstr(&serial));
    if (d->expiry == NULL || d->issuer == NULL || d->subject == NULL || d->reserved_text == NULL ||
        d->serial == NULL) {
        rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_credential_detials_t");
        goto out;
    }
    /* Both helpers chain their memory to d, so a failure in either needs no cleanup beyond the
       at_free of d at the exit. */
    if ((rc = populate_userinfo_t(d, &dtype, &dname, &prpl, &d->userinfo)) != 0 ||
        (rc = populate_groups(d, leaf, d)) != 0) {
        PUT(rc, "extract_info");
        goto out;
    }
    *details = d;
    /* Ownership has passed to the caller. Clearing d, and type_out below, keeps the shared exit
       from freeing what was just handed out. */
    d = NULL;
    if (cert_type != NULL) {
        *cert_type = type_out;
        type_out = NULL;
    }
out:
    at_free(d);
    at_free(type_out);
    at_strfini(&type);
    at_strfini(&subject);
    at_strfini(&dtype);
    at_strfini(&dname);
    at_strfini(&prpl);
    at_strfini(&expiry);
    at_strfini(&issuer);
    at_strfini(&serial);
    sk_X509_pop_free(chain, X509_free);
    return rc;
}

/* ---- web_credential_verify ---- */

int at_protocol_web_credential_verify(at_protocol_handle_t *h, const char *web_cred,
                                      const char *server_cred)
{
    /* Both stacks start as NULL so that the common exit can release them even when the server
       credential was never parsed. */
    STACK_OF(X509) *web = NULL, *server = NULL;
    X509 *web_leaf;
    int32_t allow_regular = 0;
    int is_web, rc;

    rc = cred_chain(web_cred, "Unable to find any cert in the web_credential_certs ",
                    "web_credential_verify", &web);
    if (rc != 0)
        return rc;
    web_leaf = sk_X509_value(web, 0);
    is_web = is_web_credential(web_leaf);
    /* The configuration is consulted only when the leaf is not a web credential, so a missing
       configuration does not stop a real web credential from being checked. */
    if (!is_web) {
        atconfig_t *c = at_client_get_config(h);
        at_string_t path = {NULL, 0}, name = {NULL, 0};

        if (c == NULL) {
            rc = PUT(QLNSAT_ERR_CONFIGLOAD, "Unable to get config");
            goto out;
        }
        at_strinit(&path, CREDMGR_SECTION);
        at_strinit(&name, "AllowVerifyRegularCredentials");
        /* Any failure to read the setting counts as 0, meaning regular credentials are refused.
           The recorded error is cleared so that it does not surface in a later report. */
        if (atconfig_get_integer_value_rec(c, NULL, &path, &name, &allow_regular) != 0) {
            allow_regular = 0;
            at_err_clear(); /* absent: the default */
        }
        at_strfini(&path);
        at_strfini(&name);
    }
    rc = cred_chain(server_cred, "Unable to find any cert in the webserver_credential_certs",
                    "web_credential_verify", &server);
    if (rc != 0)
        goto out;
    /* The server's proxy privilege is tested before the kind of the web credential. If both
       conditions fail, the caller therefore sees QLNSAT_ERR_PROXYDENIED. */
    if (!is_can_proxy(sk_X509_value(server, 0))) {
        kqrlog_msg(1, "\n Check for peer's certificate for can proxy privilege failed\n");
        rc = PUT(QLNSAT_ERR_PROXYDENIED, "Check for peer's certificate for can proxy privilege failed");
        goto out;
    }
    /* A regular credential passes with a nonzero setting: 1 lets it go on to JITVerify, while 0 or
       an absent value ends here. */
    if (!is_web && allow_regular == 0) {
        kqrlog_msg(1, "\n Checks for web credential web_x509_cert failed in web credential verify\n");
        rc = PUT(QLNSAT_ERR_WEBCREDVERIFY,
                 "Checks for web credential web_x509_cert failed in web credential verify");
        goto out;
    }
    /* Only a result of exactly 1 counts as verified; 0 and negative results are both turned into
       QLNSAT_ERR_WEBCREDVERIFY. */
    if (JITVerify(at_client_tls_handle(h), web_leaf, web, 1, 1) != 1) {
        kqrlog_msg(1, "\n JITVerify failed in web credential verify\n");
        rc = PUT(QLNSAT_ERR_WEBCREDVERIFY, "JITVerify failed in web credential verify");
        goto out;
    }
    rc = 0;
out:
    sk_X509_pop_free(web, X509_free);
    sk_X509_pop_free(server, X509_free);
    return rc;
}

/* ---- principal and group validation ---- */

/* The id of a validation answer: a text id when its type is exactly "text", else a number. */
static int set_id(void *root, const at_string_t *idtype, const at_string_t *id, int *id_type,
                  int *number, char **text, const char *who)
{
    void *r = root;

    /* The comparison is case-sensitive, and a missing type falls to the number branch because
       str_eq rejects NULL. Only the value matching id_type is written, so readers must look at
       id_type first. For example, type "text" with id "1001" stores a string, while another type
       stores the number 1001. */
    if (str_eq(idtype->str, "text")) {
        *id_type = AT_ID_TYPE_TEXT;
        *text = at_chain_alloc_string_val(&r, cstr(id));
        if (*text == NULL)
            return PUT(QLNSAT_ERR_NOMEM, who);
    } else {
        *id_type = AT_ID_TYPE_NUMBER;
        *number = (int)strtol(cstr(id), NULL, 10);
    }
    return 0;
}

/* The groups value of a principal answer: every comma separates two groups (so a final comma
 * gives an empty last group); an empty value gives none. */
static int split_prpl_groups(void *root, const at_string_t *value, qlnsat_prpl_details_t *d)
{
    char *work;
    const char *s;
    int rc = 0;

    /* An empty value must be handled before the loop, which would otherwise add one empty group. */
    if (at_strlen(value) == 0)
        return 0;
    work = at_alloc(at_strlen(value) + 1);
    if (work == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to alloc grps");
    memcpy(work, value->str, (size_t)at_strlen(value) + 1);
    for (s = work;;) {
        const char *comma = strchr(s, ',');
        /* The last piece has no comma and runs to the terminator. "a,b," thus gives "a", "b" and
           an empty third group, whereas populate_groups yields two groups for the same text. */
        size_t n = comma != NULL ? (size_t)(comma - s) : strlen(s);
        rc = add_group(root, &d->groups, &d->num_groups, s, n, "Unable to alloc group_name",
                       "Unable to realloc grps");
        if (rc != 0 || comma == NULL)
            break;
        s = comma + 1;
    }
    at_free(work);
    return rc;
}

/* The values of a validation answer. */
typedef struct answer_values_s {
    /* These strings are temporaries owned by the structure until answer_values_fini. In a group
       answer, fullname carries the group's name. */
    at_string_t fullname, comment, idtype, id, groups;
    int locked;
} answer_values_t;

/* The answer's values, whatever the order of its keys: the key reader passes over a key at the
 * very start of the text, so the answer is read with a blank in front of it. */
static int read_answer(const char *answer, answer_values_t *v)
{
    size_t n;
    char *padded;
    int rc;

    /* Zeroing comes before any return, so callers can run answer_values_fini after a failure as
       well as after success. */
    memset(v, 0, sizeof *v);
    if (answer == NULL)
        return parse_validate_response(NULL, &v->fullname, &v->comment, &v->locked, &v->idtype,
                                       &v->id, &v->groups);
    n = strlen(answer);
    /* The padded copy needs n + 2 bytes, for the blank and the terminator, and that sum must still
       fit the allocator's int size. */
    if (n > (size_t)INT32_MAX - 2)
        return QLNSAT_ERR_INVALIDARG;
    padded = at_alloc((int)n + 2);
    if (padded == NULL)
        return QLNSAT_ERR_NOMEM;
    padded[0] = ' ';
    /* Copying n + 1 bytes brings the terminator along. "k=v" has n of 3 and becomes " k=v" in a
       block of 5 bytes. */
    memcpy(padded + 1, answer, n + 1);
    rc = parse_validate_response(padded, &v->fullname, &v->comment, &v->locked, &v->idtype,
                                 &v->id, &v->groups);
    at_free(padded);
    return rc;
}

static void answer_values_fini(answer_values_t *v)
{
    at_strfini(&v->fullname);
    at_strfini(&v->comment);
    at_strfini(&v->idtype);
    at_strfini(&v->id);
    at_strfini(&v->groups);
}

/* Turns a principal answer into a details block that the caller owns. *out is written only on
   success, so on failure it keeps whatever the caller had put there. */
int parse_validate_prpl(const char *answer, qlnsat_prpl_details_t **out)
{
    answer_values_t v;
    qlnsat_prpl_details_t *d;
    void *root;
    int rc;

    rc = read_answer(answer, &v);
    if (rc != 0) {
        answer_values_fini(&v);
        return PUT(rc, "parse_validate_prpl");
    }
    d = at_calloc((int)sizeof *d, NULL);
    if (d == NULL) {
        answer_values_fini(&v);
        return PUT(QLNSAT_ERR_NOMEM, "parse_validate_prpl");
    }
    root = d;
    d->fullname = at_chain_alloc_string_val(&root, cstr(&v.fullname));
    d->comment = at_chain_alloc_string_val(&root, cstr(&v.comment));
    /* Any nonzero flag from the parser is reduced to 1, giving readers a plain 0 or 1. */
    d->locked = v.locked ? 1 : 0;
    if (d->fullname == NULL || d->comment == NULL)
        rc = PUT(QLNSAT_ERR_NOMEM, "parse_validate_prpl");
    /* From here each step runs only while rc is 0, so every outcome reaches the single release of
       the parsed values below. */
    if (rc == 0)
        rc = set_id(d, &v.idtype, &v.id, &d->id_type, &d->id.number, &d->id.text,
                    "parse_validate_prpl");
    if (rc == 0)
        rc = split_prpl_groups(d, &v.groups, d);
    /* Everything needed has been copied into blocks chained to d, so the temporaries can go before
       the result is judged. */
    answer_values_fini(&v);
    if (rc != 0) {
        at_free(d);
        return PUT(rc, "parse_validate_prpl");
    }
    *out = d;
    return 0;
}

/* Works like parse_validate_prpl but keeps less: the locked flag and the groups value are parsed
   by read_answer and then left out of the result. */
int parse_validate_group(const char *answer, qlnsat_group_details_t **out)
{
    answer_values_t v;
    qlnsat_group_details_t *d;
    void *root;
    int rc;

    rc = read_answer(answer, &v);
    if (rc != 0) {
        answer_values_fini(&v);
        return PUT(rc, "validate_group");
    }
    d = at_calloc((int)sizeof *d, NULL);
    if (d == NULL) {
        answer_values_fini(&v);
        return PUT(QLNSAT_ERR_NOMEM, "validate_group");
    }
    root = d;
    d->name = at_chain_alloc_string_val(&root, cstr(&v.fullname));
    d->comment = at_chain_alloc_string_val(&root, cstr(&v.comment));
    if (d->name == NULL || d->comment == NULL)
        rc = PUT(QLNSAT_ERR_NOMEM, "validate_group");
    if (rc == 0)
        rc = set_id(d, &v.idtype, &v.id, &d->id_type, &d->id.number, &d->id.text,
                    "validate_group");
    answer_values_fini(&v);
    if (rc != 0) {
        at_free(d);
        return rc;
    }
    *out = d;
    return 0;
}

/* The exchange both validations share: a proxy for the broker, the command sent as a packet of
 * the type over a mutually authenticated connection, the answer's text into *answer. */
static int validation_exchange(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                               int type, const at_protocol_cmd_t *cmd, const char *who,
                               at_string_t *answer)
{
    at_client_proxy_t *proxy = get_proxy_obj(h, broker);
    int rc;

    if (proxy == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    /* The proxy must know its broker before connect_send_and_recv_cmd uses it to connect. */
    rc = proxy->method->set_brokerinfo(proxy, broker);
    if (rc == 0)
        rc = connect_send_and_recv_cmd(h, proxy, type, cmd, AT_CONNECT_MODE_MUTUAL, NULL, answer);
    if (rc != 0)
        PUT(rc, who);
    /* Reached on success and failure alike, so a proxy that was obtained is finalized exactly
       once. The answer outlives it and belongs to the caller. */
    proxy->method->finalize(proxy);
    return rc;
}

int at_protocol_validate_prpl(at_protocol_handle_t *h, const qlnsat_userinfo_t *user,
                              const qlnsat_brokerinfo_t *broker, qlnsat_prpl_details_t **details)
{
    qlnsat_brokerinfo_t *brokers = NULL;
    at_protocol_cmd_t *cmd = NULL;
    at_string_t answer = {NULL, 0};
    int rc;

    /* The output is cleared before the other arguments are checked, so a caller that passes a
       valid pointer finds NULL after any failure. */
    if (details != NULL)
        *details = NULL;
    if (user == NULL || user->domain.domaintype == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "Invalid domaintype");
    if (details == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "validate_prpl");
    /* The "pam" domain type skips the general user check; other types must pass
       is_userinfo_valid_for_get_cred. */
    if (!str_eq(user->domain.domaintype, "pam") && !is_userinfo_valid_for_get_cred(user))
        return PUT(QLNSAT_ERR_INVALIDARG, "Invalid userinfo");
    rc = fill_brokerinfo(at_client_get_config(h), at_client_get_gbl_cfg_ctx(h), user, broker,
                         &brokers);
    if (rc != 0)
        return PUT(rc, "validate_prpl");
    /* Command, exchange and parsing run in sequence, each only if the one before succeeded. The
       pointers start as NULL, so the cleanup below is the same wherever the sequence stops. */
    rc = fill_validate_prpl_cmd(user, &cmd);
    if (rc == 0)
        rc = validation_exchange(h, &brokers[0], AT_PKT_VALIDATE_PRPL, cmd, "validate_prpl",
                                 &answer);
    if (rc == 0)
        rc = parse_validate_prpl(answer.str, details);
    if (rc != 0)
        PUT(rc, "validate_prpl");
    at_strfini(&answer);
    at_free(cmd);
    at_free(brokers);
    return rc;
}

int at_protocol_validate_group(at_protocol_handle_t *h, const qlnsat_groupinfo_t *group,
                               const qlnsat_brokerinfo_t *broker, qlnsat_group_details_t **details)
{
    qlnsat_brokerinfo_t *brokers = NULL;
    at_protocol_cmd_t *cmd = NULL;
    at_string_t answer = {NULL, 0};
    int rc;

    if (details != NULL)
        *details = NULL;
    if (group == NULL || group->domaintype == NULL || group->groupname == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "Invalid domaintype or group name");
    /* Only "qx" and "nt" groups are required to name a domain; for other types a NULL domainname
       is passed on to fill_brokerinfo_for_domain. */
    if ((str_eq(group->domaintype, "qx") || str_eq(group->domaintype, "nt")) &&
        group->domainname == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "Invalid domainname");
    if (details == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "validate_group");
    rc = fill_brokerinfo_for_domain(at_client_get_config(h), at_client_get_gbl_cfg_ctx(h),
                                    group->domaintype, group->domainname, broker, &brokers);
    if (rc != 0)
        return PUT(rc, "validate_group");
    rc = fill_validate_group_cmd(group, &cmd);
    if (rc == 0)
        rc = validation_exchange(h, &brokers[0], AT_PKT_VALIDATE_GROUP, cmd, "validate_group",
                                 &answer);
    /* The answer string is still owned here; parse_validate_group builds its own copies before it
       is released below. */
    if (rc == 0)
        rc = parse_validate_group(answer.str, details);
    if (rc != 0)
        PUT(rc, "validate_group");
    at_strfini(&answer);
    at_free(cmd);
    at_free(brokers);
    return rc;
}

/* ---- names ---- */

int at_protocol_get_display_name(at_protocol_handle_t *h, const qlnsat_userinfo_t *user,
                                 const char *exported_name, char **display_name)
{
    authenticate_t *auth;
    at_string_t in = {NULL, 0}, out = {NULL, 0};
    int rc;

    if (display_name != NULL)
        *display_name = NULL;
    if (h == NULL || user == NULL || user->domain.domaintype == NULL || exported_name == NULL ||
        display_name == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "handle or userinfo or userinfo->domain.domaintype or "
                                          "exported_name or display_name NULL");
    /* The domain type selects the plugin that knows how to turn the exported name into readable
       form. An unrecognized type is reported as an invalid argument. */
    auth = get_authenticate_t(user->domain.domaintype, h);
    if (auth == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG,
                   "AT Client side plugin recognized userinfo->domain.domaintype not passed as "
                   "argument");
    rc = at_strinit(&in, exported_name);
    if (rc == 0)
        rc = get_displayable_name(auth, &in, &out);
    /* The plugin's string is temporary, so the caller gets a separate block that it must free. If
       that allocation fails, *display_name stays NULL. */
    if (rc == 0) {
        *display_name = at_alloc(at_strlen(&out) + 1);
        if (*display_name == NULL)
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc char array");
        else
            memcpy(*display_name, cstr(&out), (size_t)at_strlen(&out) + 1);
    } else {
        PUT(rc, "get_display_name");
    }
    at_strfini(&in);
    at_strfini(&out);
    auth_finalize(&auth);
    return rc;
}

/* Success does not imply a name: for a certificate without one, the function returns 0 and leaves
   *name NULL, so callers must test both. */
int at_protocol_get_exported_name(at_protocol_handle_t *h, const char *cred, char **name)
{
    X509 *cert = NULL;
    at_string_t gss = {NULL, 0};
    int rc;

    if (h == NULL || cred == NULL || name == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "handle or credential or exported_name NULL");
    *name = NULL;
    rc = to_X509(cred, &cert);
    if (rc != 0)
        return PUT(rc, "get_exported_name");
    /* A credential without the extension simply carries no exported name. */
    if (get_gss_name(cert, &gss) == 0 && at_strlen(&gss) > 0) {
        *name = at_alloc(at_strlen(&gss) + 1);
        if (*name == NULL)
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc char array");
        else
            memcpy(*name, gss.str, (size_t)at_strlen(&gss) + 1);
    }
    at_strfini(&gss);
    X509_free(cert);
    return rc;
}

/* ---- broker clock and UUID ---- */

/* One empty request of the type over a connection to the verified broker that presents no
 * credential, and the answer's text. */
static int public_exchange(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker, int type,
                           const char *fail_text, char **answer)
{
    at_client_proxy_t *proxy = get_proxy_obj(h, broker);
    int rc;

    *answer = NULL;
    if (proxy == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    rc = proxy->method->set_brokerinfo(proxy, broker);
    if (rc == 0) {
        /* Connecting and sending are separate steps here so that each failure is recorded with its
           own text. */
        rc = proxy->method->connect_to_server(proxy, h, AT_CONNECT_MODE_ANON, NULL);
        if (rc != 0)
            PUT(rc, "Failed to connect to the server");
    }
    if (rc == 0) {
        rc = proxy->method->send_and_recv_packet(proxy, h, type, answer);
        if (rc != 0)
            PUT(rc, fail_text);
    }
    if (rc != 0) {
        /* A failed exchange may have left a partial answer. It is freed and cleared here, so
           callers only need to free the answer after a return of 0. */
        at_free(*answer);
        *answer = NULL;
    }
    proxy->method->finalize(proxy);
    return rc;
}

/* Seconds since 1970 from the whole of text (blanks around it allowed); -1 when it is none. */
static int parse_time(const char *text, long long *out)
{
    char *end;

    if (text == NULL)
        return -1;
    /* Leading blanks are skipped by hand so that a text of blanks only is refused before
       conversion. */
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
        text++;
    if (*text == '\0')
        return -1;
    /* strtoll reports overflow through errno and leaves it alone on success, so an old value has
       to be cleared first. */
    errno = 0;
    *out = strtoll(text, &end, 10);
    if (errno != 0 || end == text)
        return -1;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        end++;
    /* Anything left after the number makes the text invalid: "1700000000\n" is accepted,
       "1700000000x" is not. *out may already be written when -1 is returned, so it counts only
       after a return of 0. */
    return *end == '\0' ? 0 : -1;
}

/* Whether t is a time the calendar can hold (its year fits a struct tm). */
static int clock_time_usable(long long t)
{
    struct tm tm;
    time_t tt = (time_t)t;

    /* Converting back exposes a value that was cut short where time_t is narrower than long long. */
    if ((long long)tt != t)
        return 0;
    /* gmtime_r returns NULL when the year does not fit the int in struct tm, which rules out
       values near the ends of the long long range. */
    return gmtime_r(&tt, &tm) != NULL;
}

int read_clock_answer(const char *answer, long long *broker_time)
{
    long long t = 0;

    /* An answer without a time says nothing about the clocks: never taken as no skew. A time
     * no calendar date stands for is no clock reading either; refusing it here also keeps the
     * caller's difference from overflowing. */
    if (parse_time(answer, &t) != 0 || !clock_time_usable(t))
        return PUT(QLNSAT_ERR_SERVERRESPONSE, "Failed to get clock time from server");
    *broker_time = t;
    return 0;
}

int at_protocol_checkclockskew(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker)
{
    char *answer = NULL;
    long long broker_time = 0, diff;
    int rc;

    rc = public_exchange(h, broker, AT_PKT_CLOCK, "Failed to send / get clock time from server",
                         &answer);
    if (rc != 0)
        return rc;
    rc = read_clock_answer(answer, &broker_time);
    at_free(answer);
    if (rc != 0)
        return rc;
    /* The local clock is read after the exchange, so the time the answer took to arrive counts
       toward the skew. LLONG_MIN is excluded because the negation below could not represent its
       positive value. */
    if (__builtin_sub_overflow((long long)time(NULL), broker_time, &diff) ||
        diff == LLONG_MIN)
        return PUT(QLNSAT_ERR_SERVERRESPONSE, "Failed to get clock time from server");
    if (diff < 0)
        diff = -diff;
    /* Only the size of the difference matters. A local time of 1000 and a broker time of 1400 give
       -400, compared as 400; a skew exactly equal to the limit is accepted. */
    if (diff > AT_MAX_CLOCK_SKEW) {
        kqrlog_msg(1, "clock skew with the broker is %lld seconds", diff);
        return PUT(QLNSAT_ERR_CLOCKSKEW, "checkclockskew");
    }
    return 0;
}

int at_protocol_get_uuid_info(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                              at_string_t *uuid)
{
    char *answer = NULL;
    int rc;

    /* Checked before the exchange, so a call with nowhere to put the result never contacts the
       broker. */
    if (uuid == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "get_uuid_info");
    rc = public_exchange(h, broker, AT_PKT_UUID, "Failed to send / get uuid from server", &answer);
    if (rc != 0)
        return rc;
    rc = read_uuid_answer(answer, uuid);
    at_free(answer);
    return rc;
}

int read_uuid_answer(const char *answer, at_string_t *uuid)
{
    int rc = at_strassign(uuid, answer);
    return rc != 0 ? PUT(rc, "get_uuid_info") : 0;
}

/* Takes the UUID from the credential itself, using the certificate at index 0, without contacting
   a broker; at_protocol_get_uuid_info asks the broker instead. */
int at_protocol_extract_uuid_info(at_protocol_handle_t *h, const char *cred, at_string_t *uuid)
{
    STACK_OF(X509) *chain = NULL;
    int rc;

    (void)h;
    if (cred == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "cred is NULL");
    if (uuid == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "extract_uuid_info");
    rc = cred_chain(cred, NO_CERT_IN_CRED, "extract_uuid_info", &chain);
    if (rc != 0)
        return rc;
    rc = get_uuid_name(sk_X509_value(chain, 0), uuid);
    if (rc != 0)
        PUT(rc, "extract_uuid_info");
    sk_X509_pop_free(chain, X509_free);
    return rc;
}
