/* Checks the arguments of each broker setting call, finds the administration handle behind the
   library handle, and leaves reading and writing to the atadmin functions. The usual path is to
   clear the error state, pass setter_entry or getter_entry, make one atadmin call, and turn a
   failure into a return code with FAIL. Text results are copied into memory that the caller owns.
   Credential file names take a longer path: user and broker records are first put together from
   the profile and then given to make_file_filter. */
#define AT_ERR_SOURCE "at_brokerapi"
/*
 * The exported broker-attribute API. Each export works on the administration handle of the
 * library handle's broker type; setters need administrator rights, and a refusal is audited.
 */
#include <string.h>

#include "client/brokeradmin/at_admin.h"
#include "client/brokeradmin/at_admin_handle.h"
#include "client/brokeradmin/atadmin.h"
#include "client/brokeradmin/kqr_audit.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/cert_store.h"
#include "qlnsat_brokeradmin.h"
#include "qlnsat_errors.h"

/* Function ids for the error report. They tell failures of different exports apart where the text
   is shared, as with "Not a broker profile". FN_BROKER_TYPE serves both the query and the toggle. */
enum {
    FN_GET_ATTRIBS = 1,
    FN_SET_ATTRIBS = 2,
    FN_GET_FQHN = 3,
    FN_GET_ZNX = 4,
    FN_SET_ZNX = 5,
    FN_GET_DISCOVERY = 108,
    FN_SET_DISCOVERY = 109,
    FN_GET_RB_TAG = 114,
    FN_SET_RB_TAG = 115,
    FN_GET_CRED_FILE = 116,
    FN_GET_AB_TAG = 117,
    FN_SET_AB_TAG = 118,
    FN_GET_AUTHSEQ = 121,
    FN_SET_AUTHSEQ = 122,
    FN_DEL_AUTHSEQ = 123,
    FN_GET_RB_NAME = 128,
    FN_SET_RB_NAME = 129,
    FN_GET_DISABLE_IP = 130,
    FN_SET_DISABLE_IP = 131,
    FN_BROKER_TYPE = 0
};

/* A macro, so that __LINE__ is the line of the failing check. Its value is what the export
   returns: an administration code goes in and the public code comes out, so a null handle enters
   as ADMIN_ERR_INVALID_ARGS and the caller sees QLNSAT_ERR_INVALIDARG. */
#define FAIL(fn, code, text) at_admin_export_fail(AT_ERR_SOURCE, (fn), (code), __LINE__, (text))

/* The administration handle of the handle's broker type, or the failure to report: 2 for a
 * null handle, 19 for none. */
static int admin_of(void *handle, atadmin_t **admin)
{
    *admin = NULL;
    if (handle == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *admin = at_client_get_broker_admin_ctx_by_type(handle);
    return *admin == NULL ? ADMIN_ERR_NO_BROKER_HANDLE : 0;
}

/* A setter's entry: the handle's administration and the caller's rights. */
static int setter_entry(void *handle, int fn, const char *null_text, atadmin_t **admin)
{
    /* The lookup has to come before the rights check, because the audit record of a refusal is
       written through *admin. A null handle or a profile without a broker therefore gets its own
       error whatever the caller's rights, and leaves no record. */
    int rc = admin_of(handle, admin);

    if (rc == ADMIN_ERR_INVALID_ARGS)
        return FAIL(fn, rc, null_text);
    if (rc != 0)
        return FAIL(fn, rc, "Not a broker profile");
    if (!at_admin_is_privileged()) {
        kqr_auditSecurityPermission(*admin, "ModifyBrokerConfig");
        return FAIL(fn, ADMIN_ERR_PERMISSION, "Only admin or root is allowed to execute");
    }
    return 0;
}

/* A getter's entry: the handle's administration. */
static int getter_entry(void *handle, const void *out, int fn, const char *null_text,
                        atadmin_t **admin)
{
    int rc;

    /* Tests one output pointer and does not write through it; an export with a second output, such
       as get_tag, must test that one itself. The exports reset their outputs only after this entry
       succeeds, so an entry failure leaves the caller's variable as it was. */
    if (out == NULL)
        return FAIL(fn, ADMIN_ERR_INVALID_ARGS, null_text);
    rc = admin_of(handle, admin);
    if (rc != 0)
        return FAIL(fn, rc, rc == ADMIN_ERR_INVALID_ARGS ? null_text : "Not a broker profile");
    return 0;
}

/* A copy of a text handed to the caller (at_free / qlnsAtFree). */
static char *copy_out(const char *text)
{
    /* text must not be null. The extra byte is for the terminator: "root" has length 4 and takes 5
       bytes. */
    size_t n = strlen(text);
    char *p = (char *)at_alloc((int)n + 1);

    if (p != NULL)
        memcpy(p, text, n + 1);
    return p;
}

int qlnsAtSetDisableIPAcceptor(void *handle, int flag)
{
    atadmin_t *admin;
    int rc;

    at_err_clear();
    rc = setter_entry(handle, FN_SET_DISABLE_IP, "handle NULL", &admin);
    if (rc != 0)
        return rc;
    rc = atadmin_set_disable_ip_acceptor(admin, flag);
    return rc != 0 ? FAIL(FN_SET_DISABLE_IP, rc, "qlnsAtSetDisableIPAcceptor") : 0;
}

/* A setting that is absent is no error and reads as 0. *flag is written only on success. */
int qlnsAtGetDisableIPAcceptor(void *handle, int *flag)
{
    atadmin_t *admin;
    int32_t v = 0;
    int present = 0, rc;

    at_err_clear();
    rc = getter_entry(handle, flag, FN_GET_DISABLE_IP, "handle or flag NULL", &admin);
    if (rc != 0)
        return rc;
    rc = atadmin_get_disable_ip_acceptor(admin, &present, &v);
    if (rc != 0)
        return FAIL(FN_GET_DISABLE_IP, rc, "qlnsAtGetDisableIPAcceptor");
    *flag = present ? v : 0;
    return 0;
}

/* An empty name is refused like a null one, so this call cannot clear the name. The check runs
   before setter_entry, so bad arguments are answered as such and not audited as a refusal, even
   for a caller without rights. */
int qlnsAtSetRootBrokerName(void *handle, const char *name)
{
    atadmin_t *admin;
    int rc;

    at_err_clear();
    if (handle == NULL || name == NULL || name[0] == '\0')
        return FAIL(FN_SET_RB_NAME, ADMIN_ERR_INVALID_ARGS, "handle or flag NULL");
    rc = setter_entry(handle, FN_SET_RB_NAME, "handle or flag NULL", &admin);
    if (rc != 0)
        return rc;
    rc = atadmin_set_rb_name(admin, name);
    return rc != 0 ? FAIL(FN_SET_RB_NAME, rc, "qlnsAtSetRootBrokerName") : 0;
}

/* Answers "root" when the profile has no root broker name, so success always comes with a text,
   which the caller frees. */
int qlnsAtGetRootBrokerName(void *handle, char **name)
{
    at_string_t s = {NULL, 0};
    atadmin_t *admin;
    int present = 0, rc;

    at_err_clear();
    rc = getter_entry(handle, name, FN_GET_RB_NAME, "handle or rb_cn_name NULL", &admin);
    if (rc != 0)
        return rc;
    *name = NULL;
    rc = atadmin_get_rb_name(admin, &present, &s);
    if (rc != 0) {
        at_strfini(&s);
        return FAIL(FN_GET_RB_NAME, rc, "qlnsAtGetRootBrokerName");
    }
    *name = copy_out(present ? s.str : "root");
    at_strfini(&s);
    return *name == NULL ? FAIL(FN_GET_RB_NAME, ADMIN_ERR_NOMEM, "Unable to alloc char array")
                         : 0;
}

/* Takes the given words out of the stored sequence. Whatever atadmin_delete_auth_sequence reports,
   the caller sees QLNSAT_ERR_NOTFOUND, so the return code does not tell the exact cause. */
int qlnsAtDeleteAuthSequence(void *handle, const char *names)
{
    atadmin_t *admin;
    int rc;

    at_err_clear();
    if (names == NULL)
        return FAIL(FN_DEL_AUTHSEQ, ADMIN_ERR_INVALID_ARGS, "invalid args");
    rc = setter_entry(handle, FN_DEL_AUTHSEQ, "invalid args", &admin);
    if (rc != 0)
        return rc;
    rc = atadmin_delete_auth_sequence(admin, names);
    return rc != 0 ? FAIL(FN_DEL_AUTHSEQ, QLNSAT_ERR_NOTFOUND, "qlnsAtDeleteAuthSequence") : 0;
}

/* Adds words and does not replace the sequence: with "localhost" stored, setting "pam localhost"
   gives "localhost pam". To drop a word, qlnsAtDeleteAuthSequence is needed. */
int qlnsAtSetAuthSequence(void *handle, const char *names)
{
    atadmin_t *admin;
    int rc;

    at_err_clear();
    if (names == NULL)
        return FAIL(FN_SET_AUTHSEQ, ADMIN_ERR_INVALID_ARGS, "invalid args");
    rc = setter_entry(handle, FN_SET_AUTHSEQ, "invalid args", &admin);
    if (rc != 0)
        return rc;
    rc = atadmin_set_auth_sequence(admin, names);
    return rc != 0 ? FAIL(FN_SET_AUTHSEQ, rc, "qlnsAtSetAuthSequence") : 0;
}

int qlnsAtGetAuthSequence(void *handle, char **names)
{
    at_string_t s = {NULL, 0};
    atadmin_t *admin;
    int rc;

    at_err_clear();
    rc = getter_entry(handle, names, FN_GET_AUTHSEQ, "handle or authSeq NULL", &admin);
    if (rc != 0)
        return rc;
    *names = NULL;
    rc = atadmin_get_auth_sequence(admin, &s);
    /* An empty sequence counts as none, so success never hands out an empty text. */
    if (rc != 0 || s.len == 0) {
        at_strfini(&s);
        return FAIL(FN_GET_AUTHSEQ, QLNSAT_ERR_NOTFOUND, "qlnsAtGetAuthSequence");
    }
    *names = copy_out(s.str);
    at_strfini(&s);
    return *names == NULL ? FAIL(FN_GET_AUTHSEQ, ADMIN_ERR_NOMEM, "Unable to alloc memory") : 0;
}

/* Works on the library handle alone. No administration handle is looked up, so a handle without
   broker administration can still be asked for its type, and errors go through at_err_put instead
   of FAIL. */
int qlnsAtQueryBrokerType(void *handle, int *type)
{
    int rc;

    at_err_clear();
    if (handle == NULL || type == NULL) {
        at_err_put(AT_LIB_ADMIN, FN_BROKER_TYPE, QLNSAT_ERR_INVALIDARG, AT_ERR_SOURCE, __LINE__,
                   "handle or broker_type NULL");
        utils_report_sslerr1(1);
        return QLNSAT_ERR_INVALIDARG;
    }
    rc = at_client_get_broker_type(handle, type);
    if (rc != 0)
        utils_report_sslerr1(1);
    return rc;
}

/* Switches between the shared and the own broker if the target has an administration handle. Being
   unable to switch is no error: the call returns 0 and *toggled stays 0, so callers must look at
   *toggled as well. */
int qlnsAtToggleBrokerType(void *handle, int *toggled)
{
    int type = 0;

    at_err_clear();
    if (handle == NULL || toggled == NULL) {
        at_err_put(AT_LIB_ADMIN, FN_BROKER_TYPE, QLNSAT_ERR_INVALIDARG, AT_ERR_SOURCE, __LINE__,
                   "handle or is_toggled NULL");
        utils_report_sslerr1(1);
        return QLNSAT_ERR_INVALIDARG;
    }
    *toggled = 0;
    if (at_client_get_broker_type(handle, &type) != 0)
        return 0;
    /* Each branch looks for the target's administration handle first and changes the type last, so
       a switch does not end at a type without one. A type that is neither, such as 0, takes the
       second branch and becomes shared if a shared handle exists. */
    if (type == QLNSAT_BROKER_TYPE_SHARED) {
        if (at_client_get_broker_admin_ctx(handle) != NULL &&
            at_client_set_broker_type(handle, QLNSAT_BROKER_TYPE_OWN) == 0)
            *toggled = 1;
    } else if (at_client_get_shared_broker_admin_ctx(handle) != NULL &&
               at_client_set_broker_type(handle, QLNSAT_BROKER_TYPE_SHARED) == 0) {
        *toggled = 1;
    }
    return 0;
}

/* Common body of both tag setters. root picks the atadmin call and the error text, fn the function
   id, so a caller must pass a matching pair. */
static int set_tag(void *handle, const char *tag, int fn, int root)
{
    atadmin_t *admin;
    int rc;

    at_err_clear();
    rc = setter_entry(handle, fn, "invalid args", &admin);
    if (rc != 0)
        return rc;
    rc = root ? atadmin_set_root_broker_tag(admin, tag) : atadmin_set_auth_broker_tag(admin, tag);
    return rc != 0 ? FAIL(fn, rc, root ? "qlnsAtSetRootBrokerTag" : "qlnsAtSetAuthBrokerTag") : 0;
}

static int get_tag(void *handle, int *present, char **tag, int fn, int root)
{
    at_string_t s = {NULL, 0};
    atadmin_t *admin;
    int rc, have = 0;

    at_err_clear();
    if (present == NULL)
        return FAIL(fn, ADMIN_ERR_INVALID_ARGS, "handle or is_present or tag NULL");
    rc = getter_entry(handle, tag, fn, "handle or is_present or tag NULL", &admin);
    if (rc != 0)
        return rc;
    *present = 0;
    *tag = NULL;
    rc = root ? atadmin_get_root_broker_tag(admin, &have, &s)
              : atadmin_get_auth_broker_tag(admin, &have, &s);
    if (rc != 0) {
        at_strfini(&s);
        return FAIL(fn, rc, root ? "qlnsAtGetRootBrokerTag" : "qlnsAtGetAuthBrokerTag");
    }
    /* A missing tag is a success with *present 0 and *tag NULL. *present becomes 1 only once the
       copy exists, so after a failed allocation the caller has nothing to free. */
    if (have) {
        *tag = copy_out(s.str);
        if (*tag == NULL) {
            at_strfini(&s);
            return FAIL(fn, ADMIN_ERR_NOMEM, "Unable to alloc memory");
        }
        *present = 1;
    }
    at_strfini(&s);
    return 0;
}

int qlnsAtSetAuthBrokerTag(void *handle, const char *tag)
{
    return set_tag(handle, tag, FN_SET_AB_TAG, 0);
}

int qlnsAtGetAuthBrokerTag(void *handle, int *present, char **tag)
{
    return get_tag(handle, present, tag, FN_GET_AB_TAG, 0);
}

int qlnsAtSetRootBrokerTag(void *handle, const char *tag)
{
    return set_tag(handle, tag, FN_SET_RB_TAG, 1);
}

int qlnsAtGetRootBrokerTag(void *handle, int *present, char **tag)
{
    return get_tag(handle, present, tag, FN_GET_RB_TAG, 1);
}

int qlnsAtGetDomainDiscoveryInterval(void *handle, int *interval)
{
    atadmin_t *admin;
    int32_t v = 0;
    int present = 0, rc;

    at_err_clear();
    rc = getter_entry(handle, interval, FN_GET_DISCOVERY, "handle or interval is NULL", &admin);
    if (rc != 0)
        return rc;
    rc = atadmin_get_domain_discovery_interval(admin, &present, &v);
    if (rc != 0)
        return FAIL(FN_GET_DISCOVERY, rc, "Failed to get domain discovery interval");
    *interval = v;
    return 0;
}

int qlnsAtSetDomainDiscoveryInterval(void *handle, int interval)
{
    atadmin_t *admin;
    int rc;

    at_err_clear();
    rc = setter_entry(handle, FN_SET_DISCOVERY, "handle is NULL", &admin);
    if (rc != 0)
        return rc;
    rc = atadmin_set_domain_discovery_interval(admin, interval);
    return rc != 0 ? FAIL(FN_SET_DISCOVERY, rc, "Failed to set domain discovery interval") : 0;
}

int qlnsAtSetAttribIsZNXExchangeInstalled(void *handle, int flag)
{
    atadmin_t *admin;
    int rc;

    at_err_clear();
    rc = setter_entry(handle, FN_SET_ZNX, "handle is NULL", &admin);
    if (rc != 0)
        return rc;
    rc = atadmin_set_is_ZNXExchange_installed(admin, flag);
    return rc != 0 ? FAIL(FN_SET_ZNX, rc, "Failed to set is_ZNXExchange_installed") : 0;
}

int qlnsAtGetAttribIsZNXExchangeInstalled(void *handle, int *flag)
{
    atadmin_t *admin;
    int rc;

    at_err_clear();
    rc = getter_entry(handle, flag, FN_GET_ZNX, "handle or is_znx_exchange_installed NULL",
                      &admin);
    if (rc != 0)
        return rc;
    *flag = atadmin_is_ZNXExchange_installed(admin);
    return 0;
}

/* Asks for the name of the host itself, so handle may be null and neither a broker profile nor
   administrator rights are needed. On success the caller frees *fqhn. */
int qlnsAtGetFullyQualifiedHostName(void *handle, char **fqhn)
{
    int rc;

    (void)handle;
    at_err_clear();
    if (fqhn == NULL)
        return FAIL(FN_GET_FQHN, ADMIN_ERR_INVALID_ARGS, "fqhn is NULL");
    rc = atadmin_get_fully_hostname(fqhn);
    if (rc != 0) {
        at_free(*fqhn);
        *fqhn = NULL;
        return FAIL(FN_GET_FQHN, rc, "Failed to get Fully Qualified Hostname");
    }
    return 0;
}

/* Hands the fields to their setters in a fixed order. The first failure ends the call, and the
   fields before it have by then been set. The two use_cluster_name fields of the record are not
   written here. */
int qlnsAtSetAuthBrokerAttribs(void *handle, const broker_attribs_t *attribs)
{
    atadmin_t *admin;
    int rc;

    at_err_clear();
    /* Comes before the first setter so that a bad mode changes nothing. The cast covers both ends
       in one test: -1 becomes the largest unsigned value and is refused like 4, while 0 to 3 pass. */
    if (attribs == NULL || (unsigned int)attribs->mode > 3)
        return FAIL(FN_SET_ATTRIBS, ADMIN_ERR_INVALID_ARGS, "handle or attribute is NULL");
    rc = setter_entry(handle, FN_SET_ATTRIBS, "handle or attribute is NULL", &admin);
    if (rc != 0)
        return rc;
    /* A null version or cluster name leaves the stored one alone. The numeric fields have no such
       mark: zero is passed on as zero, so a caller must fill in the current values to keep them. */
    if (attribs->version != NULL && (rc = atadmin_set_version(admin, attribs->version)) != 0)
        return FAIL(FN_SET_ATTRIBS, rc, rc == ADMIN_ERR_NOMEM ? "Failed strinit"
                                                             : "Failed to set broker's version");
    if ((rc = atadmin_set_mode(admin, attribs->mode)) != 0)
        return FAIL(FN_SET_ATTRIBS, rc, "Failed to set broker's mode");
    if ((rc = atadmin_set_curr_port(admin, attribs->current_port)) != 0)
        return FAIL(FN_SET_ATTRIBS, rc, "Failed to set current broker's port");
    if ((rc = atadmin_set_updated_port(admin, attribs->updated_port)) != 0)
        return FAIL(FN_SET_ATTRIBS, rc, "Failed to set updated broker's port");
    if ((rc = atadmin_set_debuglevel(admin, attribs->debug_level)) != 0)
        return FAIL(FN_SET_ATTRIBS, rc, "Failed to set debug level");
    if (attribs->cluster_name != NULL &&
        (rc = atadmin_set_clustername(admin, attribs->cluster_name)) != 0)
        return FAIL(FN_SET_ATTRIBS, rc, "Failed to set cluster name");
    return 0;
}

/* Both ports must be readable, while a debug level or cluster flag that cannot be read becomes 0.
   *attribs receives the record only at the end, so a failure after entry leaves it NULL. */
int qlnsAtGetAuthBrokerAttribs(void *handle, broker_attribs_t **attribs)
{
    at_string_t s = {NULL, 0};
    broker_attribs_t *rec;
    atadmin_t *admin;
    void *root;
    int32_t v;
    int rc;

    at_err_clear();
    rc = getter_entry(handle, attribs, FN_GET_ATTRIBS, "handle or attribute is NULL", &admin);
    if (rc != 0)
        return rc;
    *attribs = NULL;
    rec = (broker_attribs_t *)at_calloc((int)sizeof *rec, NULL);
    if (rec == NULL)
        return FAIL(FN_GET_ATTRIBS, ADMIN_ERR_NOMEM, "auth attribute");
    /* The strings are chained to the record through root, so at_free(rec) releases them with it.
       That is why the failure paths below free only rec. */
    root = rec;
    rc = atadmin_get_version(admin, &s);
    if (rc == 0 && s.len > 0 && (rec->version = at_chain_alloc_string_val(&root, s.str)) == NULL)
        rc = ADMIN_ERR_NOMEM;
    at_strfini(&s);
    if (rc != 0) {
        at_free(rec);
        return FAIL(FN_GET_ATTRIBS, ADMIN_ERR_NOMEM, "auth attribute");
    }
    rec->mode = atadmin_get_mode(admin);
    if (atadmin_get_curr_port(admin, &v) != 0) {
        at_free(rec);
        return FAIL(FN_GET_ATTRIBS, ADMIN_ERR_GET_VALUE, "Unable to get the current broker's port");
    }
    rec->current_port = v;
    if (atadmin_get_updated_port(admin, &v) != 0) {
        at_free(rec);
        return FAIL(FN_GET_ATTRIBS, ADMIN_ERR_GET_VALUE, "Unable to get updated broker's port");
    }
    rec->updated_port = v;
    rec->debug_level = atadmin_get_debuglevel(admin, &v) == 0 ? v : 0;
    if (atadmin_get_clustername(admin, &s) == 0 && s.str != NULL &&
        (rec->cluster_name = at_chain_alloc_string_val(&root, s.str)) == NULL) {
        at_strfini(&s);
        at_free(rec);
        return FAIL(FN_GET_ATTRIBS, ADMIN_ERR_NOMEM, "auth attribute");
    }
    at_strfini(&s);
    rec->use_cluster_name_as_broker_name =
        atadmin_get_use_cluster_name_as_broker_name(admin, &v) == 0 ? v : 0;
    rec->use_cluster_name_as_domain_name =
        atadmin_get_use_cluster_name_as_domain_name(admin, &v) == 0 ? v : 0;
    *attribs = rec;
    return 0;
}

/* The broker's own credential: the user and broker records built from the broker section. */
static int own_credential_records(atadmin_t *admin, int flags, qlnsat_userinfo_t *user,
                                  qlnsat_brokerinfo_t *broker, at_string_t *texts,
                                  int *has_broker)
{
    /* The caller owns the six texts, hands them in zeroed and releases them, so this function can
       return at any point without cleaning up. */
    at_string_t *uname = &texts[0], *domain = &texts[1], *type = &texts[2], *host = &texts[3];
    at_string_t *rb_tag = &texts[4], *rb_name = &texts[5];
    int32_t mode = 0, port = 0;
    int rc, identity, tag_present = 0, name_present = 0;

    if (atadmin_read_mode(admin, &mode) != 0)
        return ADMIN_ERR_NO_MODE;
    /* In the mode, 1 stands for the authentication broker, 2 for the root broker and 3 for both.
       Mode 1 asked for the root broker gives 1 & 2 = 0 and is refused. */
    if (mode < 1 || mode > 3 || ((flags & QLNSAT_CREDFILE_AUTH_BROKER) && !(mode & 1)) ||
        ((flags & QLNSAT_CREDFILE_ROOT_BROKER) && !(mode & 2)))
        return QLNSAT_ERR_BROKERMODE;
    /* Identity and issuing broker count only together. A root broker request can go on without
       them, since with a tag its names are built from the tag and the root broker name below. */
    identity = atadmin_get_brokeridentity(admin, uname, domain, type) == 0 &&
               atadmin_get_identity_issuing_brokerlocation(admin, host, &port) == 0;
    if (!identity && !(flags & QLNSAT_CREDFILE_ROOT_BROKER))
        return QLNSAT_ERR_BROKERMODE;
    atadmin_get_root_broker_tag(admin, &tag_present, rb_tag);
    if (atadmin_get_rb_name(admin, &name_present, rb_name) != 0 || !name_present)
        at_strassign(rb_name, "root");
    *has_broker = 1;
    if (flags & QLNSAT_CREDFILE_AUTH_BROKER) {
        /* In mode 3 the stored identity can be that of the root broker itself: the user name
           equals the root broker name and the domain is "root@" plus the tag. With tag clu,
           "root@clu" matches, as the text after the first 5 characters is "clu". The
           authentication broker then goes by "broker", without an issuing broker. */
        if (mode == 3 && tag_present && at_strcmp(uname, rb_name) == 0 &&
            domain->str != NULL && strncmp(domain->str, "root@", 5) == 0 &&
            strcmp(domain->str + 5, rb_tag->str) == 0) {
            at_strassign(uname, "broker");
            *has_broker = 0;
        }
    } else {
        /* The root broker's names replace whatever the identity read gave: tag clu and name rbname
           make domain "root@clu" and user rbname. The chain stops at the first call that fails, so
           rc is just 0 or 1 here. */
        if (tag_present) {
            rc = at_strassign(type, "qx") || at_strassign(domain, "root@") ||
                 at_strcat(domain, rb_tag) || at_strcpy(uname, rb_name);
            if (rc != 0)
                return ADMIN_ERR_NOMEM;
        }
        *has_broker = 0;
    }
    /* The records only borrow these pointers, so texts must stay unreleased until make_file_filter
       has run. */
    user->domain.domaintype = type->str;
    user->domain.domainname = domain->str;
    user->name = uname->str;
    user->password = NULL;
    broker->host = host->str;
    broker->port = port;
    if (host->str == NULL || host->str[0] == '\0')
        *has_broker = 0;
    return 0;
}

/* An authentication or root broker flag asks for the broker's own credential, and user and broker
   are then ignored. With flags 0 the name comes from the given records: user is required, and a
   null broker gives a name without host and port. */
int qlnsAtGetCredFileName(void *handle, const qlnsat_userinfo_t *user,
                          const qlnsat_brokerinfo_t *broker, char **name, int flags)
{
    at_string_t texts[6], filter = {NULL, 0};
    qlnsat_userinfo_t own_user;
    qlnsat_brokerinfo_t own_broker;
    atadmin_t *admin;
    int rc, i, has_broker = 0;

    at_err_clear();
    if (handle == NULL || name == NULL || (flags == 0 && user == NULL))
        return FAIL(FN_GET_CRED_FILE, QLNSAT_ERR_INVALIDARG, "invalid args");
    *name = NULL;
    memset(texts, 0, sizeof texts);
    memset(&own_user, 0, sizeof own_user);
    memset(&own_broker, 0, sizeof own_broker);
    if (flags & (QLNSAT_CREDFILE_AUTH_BROKER | QLNSAT_CREDFILE_ROOT_BROKER)) {
        admin = at_client_get_broker_admin_ctx_by_type(handle);
        if (admin == NULL)
            return FAIL(FN_GET_CRED_FILE, ADMIN_ERR_NO_BROKER_HANDLE, "Not a broker profile");
        rc = own_credential_records(admin, flags, &own_user, &own_broker, texts, &has_broker);
        if (rc == 0)
            rc = make_file_filter(&own_user, has_broker ? &own_broker : NULL, NULL, &filter);
    } else {
        rc = make_file_filter(user, broker, NULL, &filter);
    }
    /* Must come after make_file_filter, as own_user and own_broker point into these texts. They
       were zeroed above, so slots that were never filled can be released too. */
    for (i = 0; i < 6; i++)
        at_strfini(&texts[i]);
    if (rc == QLNSAT_ERR_BROKERMODE)
        return FAIL(FN_GET_CRED_FILE, rc, "Invalid mode");
    if (rc != 0) {
        at_strfini(&filter);
        return FAIL(FN_GET_CRED_FILE, rc, "qlnsAtGetCredFileName");
    }
    *name = copy_out(filter.str != NULL ? filter.str : "");
    at_strfini(&filter);
    return *name == NULL ? FAIL(FN_GET_CRED_FILE, QLNSAT_ERR_NOMEM, "memory allocation error") : 0;
}
