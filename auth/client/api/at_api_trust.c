/* Each export here empties the calling thread's error stack, refuses bad arguments, and passes the
   work to whatever lies behind the handle; this code keeps no state of its own between calls.
   Trust lists, stores, levels and directories go through the method table of the handle's own
   credential manager. Setting up trust, trust refresh and the clock-skew check go through optional
   methods of the handle's protocol, and a missing method gives QLNSAT_ERR_NOTSUPPORTED. The FIPS
   pair uses helpers that take the handle itself. A callee's failure code is kept as the result
   while the stack is logged and emptied, and where a change is audited, the audit is handed that
   same code. */
#define AT_ERR_SOURCE "at_client_api"
/*
 * The exports that manage which roots a profile trusts (adding, removing, setting up trust with
 * a broker, listing trusted roots and root brokers, trust refresh), where its credentials are
 * stored, its security level, clock-skew tolerance and FIPS setting. Removing and setting up
 * trust, changing the store and changing the security level are audited for every outcome but
 * an argument refusal, which ends the call before anything changes.
 */
#include <string.h>

#include "client/api/at_api_report.h"
#include "client/api/at_client_config.h"
#include "client/api/at_client_handle.h"
#include "client/api/at_library.h"
#include "client/brokeradmin/kqr_audit.h"
#include "client/common/at_alloc.h"
#include "client/credmgr/at_cert.h"
#include "qlnsat_api.h"
#include "qlnsat_trust.h"

/* These numbers go into the error records that the exports push. Exports without a number share
   FN_UNNUMBERED, so their records can be told apart only by the text, which for a callee's failure
   is the export's name. */
enum {
    FN_UNNUMBERED = 0,
    FN_GET_SECURITY_LEVEL = 212,
    FN_SET_SECURITY_LEVEL = 213,
    FN_GET_STORE_DETAILS = 214,
    FN_SET_STORE_DETAILS = 215,
    FN_GET_TRUSTED_ROOTS = 222,
    FN_GET_USE_SYS_DIR = 223,
    FN_SET_USE_SYS_DIR = 224,
    FN_GET_SYS_DIR = 225,
    FN_REMOVE_TRUST = 226,
    FN_ADD_TRUST = 227,
    FN_SET_SYS_DIR = 238,
    FN_SET_FIPS = 241,
    FN_GET_FIPS = 242
};

/* Converts without any check, so an export must refuse a null handle before it reads
   H(handle)->protocol. */
static at_client_handle_t *H(void *handle)
{
    return handle;
}

/* The own data object's manager, or null after pushing "Invalid handle NULL". */
static qlnsat_credmgr_t *own_manager(void *handle, int fn)
{
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(handle));
    /* The exports have refused a null handle by now, so this branch is for a handle that yields no
       credential manager, despite the wording of the record. */
    if (cm == NULL)
        AT_ERR_PUT(AT_LIB_API, fn, QLNSAT_ERR_INVALIDARG, "Invalid handle NULL");
    return cm;
}

/* Returns from the enclosing function, so it may stand only in a function returning int and before
   anything that needs releasing is acquired. own_manager has already pushed the record, hence
   at_api_report_stack: at_api_report would add a second one for the same failure. */
#define OWN_MANAGER_OR_REPORT(cm, handle, fn)                \
    do {                                                     \
        (cm) = own_manager((handle), (fn));                  \
        if ((cm) == NULL)                                    \
            return at_api_report_stack(QLNSAT_ERR_INVALIDARG); \
    } while (0)

/* Trust */

int qlnsAtAddTrust(void *handle, const qlnsat_credential_t credential,
                   const unsigned char *expected_hash)
{
    /* The manager's method takes the address of a pointer to the text, so the parameter is copied
       into a local whose address can be passed. */
    qlnsat_credential_text_t text = credential;
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL || credential == NULL || credential[0] == '\0')
        return at_api_report(FN_ADD_TRUST, QLNSAT_ERR_INVALIDARG, "invalid args");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_ADD_TRUST);
    /* expected_hash is handed on as given, null included; this export neither requires nor
       compares it. */
    rc = cm->method->add_trustpoint(cm, &text, expected_hash);
    return rc != 0 ? at_api_report(FN_ADD_TRUST, rc, "qlnsAtAddTrust") : 0;
}

/* The result is settled by remove_trustpoint. What follows serves the audit and leaves rc alone,
   so a credential that cannot be decoded afterwards does not turn a successful removal into a
   failure. */
int qlnsAtRemoveTrust(void *handle, const qlnsat_credential_t credential)
{
    qlnsat_credential_text_t text = credential;
    qlnsat_credential_detials_t *details = NULL;
    qlnsat_credmgr_t *cm;
    at_string_t subject = {NULL, 0};
    X509 *cert = NULL;
    int rc;

    at_err_clear();
    if (handle == NULL || credential == NULL)
        return at_api_report(FN_REMOVE_TRUST, QLNSAT_ERR_INVALIDARG, "invalid args");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_REMOVE_TRUST);
    rc = cm->method->remove_trustpoint(cm, &text);
    /* A refusal by the manager itself is treated like the argument checks above: it is reported
       and the call ends without an audit. */
    if (rc == QLNSAT_ERR_INVALIDARG)
        return at_api_report(FN_REMOVE_TRUST, rc, "qlnsAtRemoveTrust");
    if (rc != 0)
        AT_ERR_PUT(AT_LIB_API, FN_REMOVE_TRUST, rc, "qlnsAtRemoveTrust");
    /* The audit names the certificate by its subject when the credential decodes. The
     * decoding export reports and clears the stack, so this call's records are reported
     * first. */
    if (rc != 0)
        utils_report_sslerr1(1);
    /* details only shows that the text decodes; the subject is read from a certificate parsed
       separately. Both are released in this block, and X509_free accepts the null that remains if
       to_X509 fails. */
    if (qlnsAtExtractInfo(handle, credential, &details) == 0 && details != NULL) {
        if (to_X509(credential, &cert) == 0 && get_subject_name(cert, &subject) == 0)
            kqr_auditRmTrust(at_client_get_broker_admin_ctx(H(handle)), at_str(&subject), rc);
        X509_free(cert);
        at_strfini(&subject);
        at_free(details);
    }
    /* Drops whatever the decoding and audit steps pushed. A removal failure has already been
       logged by this point, so nothing is lost and the next call does not inherit these records. */
    at_err_clear();
    return rc;
}

int qlnsAtSetupTrust(void *handle, const qlnsat_brokerinfo_t *broker, int *security_level,
                     const qlnsat_trust_handling_t *handling_info,
                     qlnsat_credential_t *credential)
{
    const at_protocol_method_t *m;
    qlnsat_credmgr_t *cm;
    int32_t level = 0;
    int rc;

    at_err_clear();
    if (handle == NULL || broker == NULL || broker->host == NULL || handling_info == NULL ||
        credential == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG,
                             "handle or brokerinfo or securitylevel or handlinginfo or "
                             "credential NULL");
    *credential = NULL;
    /* A protocol without setup_trust is not an argument error: the resulting
       QLNSAT_ERR_NOTSUPPORTED passes the check below and goes on to the audit like any other
       failure. */
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, setup_trust);
    rc = m != NULL ? m->setup_trust(H(handle), broker, security_level, handling_info, credential)
                   : QLNSAT_ERR_NOTSUPPORTED;
    if (rc == QLNSAT_ERR_INVALIDARG)
        return at_api_report(FN_UNNUMBERED, rc, "qlnsAtSetupTrust");
    /* security_level is optional. When given, it is read after the protocol call, which received
       the same pointer and may have changed it; otherwise the audit takes the manager's level. */
    if (security_level != NULL) {
        level = *security_level;
    } else {
        cm = at_client_get_cred_mgr_ctx(H(handle));
        if (cm == NULL)
            return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "Invalid handle NULL");
        /* The level is needed only for the audit, so failing to read it is recorded as 0 and does
           not change the outcome of the call. */
        if (cm->method->get_security_level(cm, &level) != 0)
            level = 0;
    }
    kqr_auditSetupTrust(at_client_get_broker_admin_ctx(H(handle)), broker, (int)level, rc);
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtSetupTrust") : 0;
}

int qlnsAtGetTrustedRootCredentials(void *handle, qlnsat_credential_t **credentials, int *count)
{
    STACK_OF(X509) *certs = NULL;
    qlnsat_credential_t *array = NULL;
    qlnsat_credmgr_t *cm;
    int rc, n, i;

    at_err_clear();
    if (handle == NULL || count == NULL || credentials == NULL)
        return at_api_report(FN_GET_TRUSTED_ROOTS, QLNSAT_ERR_INVALIDARG,
                             "count or trusted_root_credentials NULL");
    *credentials = NULL;
    *count = 0;
    OWN_MANAGER_OR_REPORT(cm, handle, FN_GET_TRUSTED_ROOTS);
    rc = cm->method->get_all_trustpoints(cm, &certs);
    /* certs is looked at only after success. An empty stack gives 0, skips the allocation, and
       ends in success with a null list and a count of 0. */
    n = rc == 0 ? sk_X509_num(certs) : 0;
    if (rc == 0 && n > 0) {
        array = at_calloc(n * (int)sizeof *array, NULL);
        if (array == NULL)
            rc = AT_ERR_PUT(AT_LIB_API, FN_GET_TRUSTED_ROOTS, QLNSAT_ERR_NOMEM,
                            "Unable to alloc array of qlnsat_credential_t");
        /* Stops at the first certificate that cannot be converted. Each text is made with array as
           its allocation parent, so a single at_free of array releases the list together with its
           texts. */
        for (i = 0; rc == 0 && i < n; i++)
            rc = to_qlnsat_credential_t_from_X509(sk_X509_value(certs, i), &array[i], array);
    }
    /* The stack and its certificates belong to this call and are freed on success and failure
       alike; the texts have been made by now. A null stack is accepted. */
    sk_X509_pop_free(certs, X509_free);
    /* There is no partial list: one failed conversion discards the texts already made, and the
       caller keeps the null and 0 set at the start. */
    if (rc != 0) {
        at_free(array);
        return at_api_report(FN_GET_TRUSTED_ROOTS, rc, "qlnsAtGetTrustedRootCredentials");
    }
    *credentials = array;
    *count = n;
    return 0;
}

/* One root broker's name: principal "@" the domain's part after its first '@'; *name stays
 * null for a certificate that is not a root or whose domain has no '@'. */
static int root_broker_name(X509 *cert, void *root, char **name)
{
    /* All five start out empty so that the releases at the end can run whichever step was the last
       one reached. */
    at_string_t type = {NULL, 0}, subject = {NULL, 0}, prpl = {NULL, 0}, domain = {NULL, 0},
                dtype = {NULL, 0};
    int rc, at;

    *name = NULL;
    rc = get_cert_type(cert, &type);
    /* A certificate of another type leaves rc at 0 and the name null, which the caller takes as
       nothing to list, not as an error. */
    if (rc == 0 && at_str(&type) != NULL && strcmp(at_str(&type), "root") == 0) {
        rc = get_subject_name(cert, &subject);
        if (rc == 0)
            rc = get_prpl_details(&subject, &dtype, &domain, &prpl, 0);
        if (rc == 0 && at_strfind(&domain, '@', &at) == 0 && at >= 0) {
            const char *rest = at_str(&domain) + at + 1;
            /* The 2 covers the "@" and the terminator. Principal "root" with domain "dom@broker1"
               gives the rest "broker1" and 4 + 7 + 2 = 13 bytes, enough for "root@broker1". Only
               the first '@' splits, so a domain "a@b@c" contributes "b@c". */
            int len = at_strlen(&prpl) + (int)strlen(rest) + 2;
            *name = at_chain_alloc(root, len);
            if (*name == NULL)
                rc = AT_ERR_PUT(AT_LIB_API, FN_UNNUMBERED, QLNSAT_ERR_NOMEM,
                                "Unable to alloc root_brokers");
            else
                snprintf(*name, (size_t)len, "%s@%s", at_str(&prpl), rest);
        }
    }
    at_strfini(&type);
    at_strfini(&subject);
    at_strfini(&prpl);
    at_strfini(&domain);
    at_strfini(&dtype);
    return rc;
}

int qlnsAtGetRootBroker(void *handle, char ***names, int *count)
{
    STACK_OF(X509) *certs = NULL;
    qlnsat_credmgr_t *cm;
    char **array = NULL;
    int rc, n, i, found = 0;

    at_err_clear();
    if (handle == NULL || names == NULL || count == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle NULL");
    *names = NULL;
    *count = 0;
    OWN_MANAGER_OR_REPORT(cm, handle, FN_UNNUMBERED);
    rc = cm->method->get_all_trustpoints(cm, &certs);
    n = rc == 0 ? sk_X509_num(certs) : 0;
    if (rc == 0 && n > 0) {
        array = at_calloc(n * (int)sizeof *array, NULL);
        if (array == NULL)
            rc = AT_ERR_PUT(AT_LIB_API, FN_UNNUMBERED, QLNSAT_ERR_NOMEM,
                            "Unable to alloc root_brokers");
        /* The result is that of the last certificate examined. */
        for (i = 0; array != NULL && i < n; i++) {
            char *name = NULL;
            /* A failure does not stop the loop: that certificate adds no name, and the next one's
               result replaces rc. The name is allocated under array and is released with it. */
            rc = root_broker_name(sk_X509_value(certs, i), array, &name);
            /* Names are packed at the front, so found can be smaller than n: three certificates of
               which two give names yield a count of 2 in an array with room for three. */
            if (rc == 0 && name != NULL)
                array[found++] = name;
        }
    }
    sk_X509_pop_free(certs, X509_free);
    if (rc != 0) {
        at_free(array);
        return at_api_report(FN_UNNUMBERED, rc, "qlnsAtGetRootBroker");
    }
    *names = array;
    *count = found;
    /* Callers should go by the count. Certificates without a single root broker among them give a
       non-null array with count 0, while no certificates at all give a null pointer. */
    return 0;
}

int qlnsAtRefreshTrust(void *handle, qlnsat_trust_refresh_result_t **result)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle NULL");
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, refresh_trust);
    /* result is not checked here but passed on as given. Without a refresh_trust method it is not
       touched at all. */
    rc = m != NULL ? m->refresh_trust(H(handle), result) : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtRefreshTrust") : 0;
}

int qlnsAtGetTrustRefreshParams(void *handle, qlnsat_trust_refresh_params_t **params)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL || params == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle NULL");
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, get_trust_refresh);
    /* *params is not cleared beforehand, so when the protocol lacks this method the caller's
       pointer keeps its old value; only the return code tells. */
    rc = m != NULL ? m->get_trust_refresh(H(handle), params) : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtGetTrustRefreshParams") : 0;
}

int qlnsAtSetTrustRefreshParams(void *handle, const qlnsat_trust_refresh_params_t *params)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    /* The last test reads the start of the structure as a pointer and refuses null there. It
       relies on the structure beginning with a pointer member, so reordering its fields would
       change what is tested. */
    if (handle == NULL || params == NULL || *(void *const *)params == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG,
                             "handle or refresh_params NULL");
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, set_trust_refresh);
    rc = m != NULL ? m->set_trust_refresh(H(handle), params) : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtSetTrustRefreshParams") : 0;
}

/* System trust directories */

int qlnsAtGetIsUsingSystemDefaultTrustDir(void *handle, int *flag)
{
    qlnsat_credmgr_t *cm;
    int32_t v = 0;
    int rc;

    at_err_clear();
    if (handle == NULL || flag == NULL)
        return at_api_report(FN_GET_USE_SYS_DIR, QLNSAT_ERR_INVALIDARG, "invalid args");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_GET_USE_SYS_DIR);
    /* The manager writes an int32_t, so a local of that type receives it, and the caller's int is
       set only on success. The getters for the security level and clock skew work the same way. */
    rc = cm->method->get_use_system_default_trust_dir(cm, &v);
    if (rc != 0)
        return at_api_report(FN_GET_USE_SYS_DIR, rc, "qlnsAtGetIsUsingSystemDefaultTrustDir");
    *flag = (int)v;
    return 0;
}

int qlnsAtSetIsUsingSystemDefaultTrustDir(void *handle, int flag)
{
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL)
        return at_api_report(FN_SET_USE_SYS_DIR, QLNSAT_ERR_INVALIDARG, "invalid args");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_SET_USE_SYS_DIR);
    /* The flag is passed on unchanged, not reduced to 0 or 1 as qlnsAtSetFipsMode does with its
       mode. */
    rc = cm->method->set_use_system_default_trust_dir(cm, (int32_t)flag);
    return rc != 0
               ? at_api_report(FN_SET_USE_SYS_DIR, rc, "qlnsAtSetIsUsingSystemDefaultTrustDir")
               : 0;
}

int qlnsAtGetSystemDefaultTrustDir(void *handle, char **dirs)
{
    at_string_t s = {NULL, 0};
    qlnsat_credmgr_t *cm;
    int rc, n;

    at_err_clear();
    if (handle == NULL || dirs == NULL)
        return at_api_report(FN_GET_SYS_DIR, QLNSAT_ERR_INVALIDARG,
                             "utf8_sys_default_dir_list_str NULL");
    *dirs = NULL;
    OWN_MANAGER_OR_REPORT(cm, handle, FN_GET_SYS_DIR);
    rc = cm->method->get_system_default_directory_list_string(cm, &s);
    n = at_strlen(&s);
    /* An empty list is a success that leaves *dirs null. Otherwise the caller gets a copy of its
       own, terminator included: for "/etc/ssl", n is 8 and 9 bytes are allocated and copied. */
    if (rc == 0 && n > 0) {
        *dirs = at_alloc(n + 1);
        if (*dirs == NULL)
            rc = AT_ERR_PUT(AT_LIB_API, FN_GET_SYS_DIR, QLNSAT_ERR_NOMEM,
                            "Unable to alloc char array");
        else
            memcpy(*dirs, at_str(&s), (size_t)n + 1);
    }
    at_strfini(&s);
    return rc != 0 ? at_api_report(FN_GET_SYS_DIR, rc, "qlnsAtGetSystemDefaultTrustDir") : 0;
}

int qlnsAtSetSystemDefaultTrustDir(void *handle, const char *dirs)
{
    at_string_t s = {NULL, 0};
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL)
        return at_api_report(FN_SET_SYS_DIR, QLNSAT_ERR_INVALIDARG, "");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_SET_SYS_DIR);
    /* Null and "" reach the manager as the same empty string, so a null list is a valid setting
       here, not an argument error. */
    rc = at_strinit(&s, dirs != NULL ? dirs : "");
    if (rc == 0)
        rc = cm->method->set_system_default_directory_list_string(cm, &s);
    /* s is released whatever the outcome, so the manager can use its text only for the duration of
       the call. */
    at_strfini(&s);
    return rc != 0 ? at_api_report(FN_SET_SYS_DIR, rc, "qlnsAtSetSystemDefaultTrustDir") : 0;
}

/* Stores and levels */

int qlnsAtGetStoreDetails(void *handle, qlnsat_store_details_t **details)
{
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL || details == NULL)
        return at_api_report(FN_GET_STORE_DETAILS, QLNSAT_ERR_INVALIDARG, "invalid args");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_GET_STORE_DETAILS);
    /* details goes straight to the manager and is not cleared first, so callers should look at it
       only when the result is 0. */
    rc = cm->method->get_store_details(cm, details);
    return rc != 0 ? at_api_report(FN_GET_STORE_DETAILS, rc, "qlnsAtGetStoreDetails") : 0;
}

int qlnsAtSetStoreDetails(void *handle, const qlnsat_store_details_t *details)
{
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL || details == NULL)
        return at_api_report(FN_SET_STORE_DETAILS, QLNSAT_ERR_INVALIDARG, "invalid args");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_SET_STORE_DETAILS);
    rc = cm->method->set_store_details(cm, details);
    /* An argument refusal by the manager ends the call unaudited; any other result, success
       included, is audited before it is reported. */
    if (rc == QLNSAT_ERR_INVALIDARG)
        return at_api_report(FN_SET_STORE_DETAILS, rc, "qlnsAtSetStoreDetails");
    kqr_auditSetStore(at_client_get_broker_admin_ctx(H(handle)), details, rc);
    return rc != 0 ? at_api_report(FN_SET_STORE_DETAILS, rc, "qlnsAtSetStoreDetails") : 0;
}

int qlnsAtGetSecurityLevel(void *handle, int *level)
{
    qlnsat_credmgr_t *cm;
    int32_t v = 0;
    int rc;

    at_err_clear();
    if (handle == NULL || level == NULL)
        return at_api_report(FN_GET_SECURITY_LEVEL, QLNSAT_ERR_INVALIDARG, "security_level NULL");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_GET_SECURITY_LEVEL);
    rc = cm->method->get_security_level(cm, &v);
    if (rc != 0)
        return at_api_report(FN_GET_SECURITY_LEVEL, rc, "qlnsAtGetSecurityLevel");
    *level = (int)v;
    return 0;
}

int qlnsAtSetSecurityLevel(void *handle, int level)
{
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL)
        return at_api_report(FN_SET_SECURITY_LEVEL, QLNSAT_ERR_INVALIDARG, "handle NULL");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_SET_SECURITY_LEVEL);
    /* No range is checked here; the manager decides which levels it accepts. The audit below
       records the level asked for together with the result, so after a failure it is not
       necessarily the level in force. */
    rc = cm->method->set_security_level(cm, (int32_t)level);
    if (rc == QLNSAT_ERR_INVALIDARG)
        return at_api_report(FN_SET_SECURITY_LEVEL, rc, "qlnsAtSetSecurityLevel");
    kqr_auditSecLevel(at_client_get_broker_admin_ctx(H(handle)), level, rc);
    return rc != 0 ? at_api_report(FN_SET_SECURITY_LEVEL, rc, "qlnsAtSetSecurityLevel") : 0;
}

int qlnsAtGetClockSkewTolerance(void *handle, int *seconds)
{
    qlnsat_credmgr_t *cm;
    int32_t v = 0;
    int rc;

    at_err_clear();
    if (handle == NULL || seconds == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle NULL");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_UNNUMBERED);
    rc = cm->method->get_clock_skew_tolerance(cm, &v);
    if (rc != 0)
        return at_api_report(FN_UNNUMBERED, rc, "qlnsAtGetClockSkewTolerance");
    *seconds = (int)v;
    return 0;
}

int qlnsAtSetClockSkewTolerance(void *handle, int seconds)
{
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle NULL");
    OWN_MANAGER_OR_REPORT(cm, handle, FN_UNNUMBERED);
    /* Zero and negative values are not filtered here; accepting or refusing them is left to the
       manager. */
    rc = cm->method->set_clock_skew_tolerance(cm, (int32_t)seconds);
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtSetClockSkewTolerance") : 0;
}

int qlnsAtCheckClockSkew(void *handle, const qlnsat_brokerinfo_t *broker)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL || broker == NULL || broker->host == NULL)
        return at_api_report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle or brokerinfo  NULL");
    m = AT_PROTOCOL_METHODS(H(handle)->protocol, checkclockskew);
    /* The check is left entirely to the protocol: the tolerance is neither read nor passed here,
       and the caller learns the outcome from the return code alone. */
    rc = m != NULL ? m->checkclockskew(H(handle), broker) : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_UNNUMBERED, rc, "qlnsAtCheckClockSkew") : 0;
}

/* FIPS setting */

int qlnsAtGetFipsMode(void *handle, int *mode)
{
    int32_t v = 0;
    int rc;

    at_err_clear();
    /* Unlike the other exports, the FIPS pair returns an argument refusal without pushing or
       logging a record. */
    if (handle == NULL || mode == NULL)
        return QLNSAT_ERR_INVALIDARG;
    rc = get_fips_mode(H(handle), &v);
    if (rc != 0)
        return at_api_report(FN_GET_FIPS, rc, "qlnsAtGetFipsMode");
    /* The unsigned cast lets one comparison refuse negatives too: -1 becomes 4294967295. Only 0
       and 1 reach the caller; a stored 2 gives QLNSAT_ERR_NOTFOUND and leaves *mode untouched. */
    if ((uint32_t)v > 1)
        return at_api_report(FN_GET_FIPS, QLNSAT_ERR_NOTFOUND, "invalid FipsMode value");
    *mode = (int)v;
    return 0;
}

int qlnsAtSetFipsMode(void *handle, int mode)
{
    int rc;

    at_err_clear();
    if (handle == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* A setting this host cannot honour would end every later start of the library on the
     * profile, so it is stored only once the process could enter FIPS mode itself. */
    if (mode != 0 && !at_fips_try_enter())
        return at_api_report(FN_SET_FIPS, QLNSAT_ERR_NOTSUPPORTED,
                             "FIPS mode cannot be entered on this host");
    /* Any nonzero mode is stored as 1, since qlnsAtGetFipsMode refuses values above 1: a mode of 5
       is stored, and read back, as 1. Mode 0 skips the host test, so the setting can be turned off
       on a host that cannot enter FIPS mode. */
    rc = set_fips_mode(H(handle), mode != 0 ? 1 : 0);
    return rc != 0 ? at_api_report(FN_SET_FIPS, rc, "qlnsAtSetFipsMode") : 0;
}
