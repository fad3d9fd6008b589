/* Carries a caller's handle and records to one of two function tables: the protocol object's for
   authenticating and renewing, or a credential manager's for reading and deleting stored
   credentials. The two exports that take a separate user and broker go through authenticate_pair,
   which packs them into the record authenticate_core works on; the Ex export hands its caller's
   record to the core directly. The core reports back whether it refused or failed, which decides
   between reporting the error stack as it stands and adding a record first. Import and export of a
   credential need no handle, as they just copy text. */
#define AT_ERR_SOURCE "at_client_api"
/*
 * The exports for authentication against a broker and for the credentials kept in a profile's
 * store. Each checks its arguments, forwards to the handle's protocol object or credential
 * manager, and on failure adds its own record, writes the thread's error stack to the log and
 * empties it. An argument refusal leaves exactly one record.
 */
#include <string.h>

#include "client/api/at_api_report.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_brokerinfo.h"
#include "client/credmgr/at_cert.h"
#include "qlnsat_api.h"
#include "qlnsat_log.h"

/* Function numbers that go into the error records. Two names share 0, so a record from the common
   authentication and one from the renewal carry the same number, and the record's text has to tell
   them apart. */
enum {
    FN_AUTH_EX_CORE = 0,
    FN_RENEW = 0,
    FN_GET_CREDENTIALS = 211,
    FN_EXPORT = 216,
    FN_IMPORT = 217,
    FN_DELETE_CREDENTIALS = 218,
    FN_DELETE_CREDENTIAL = 219,
    FN_DELETE_EXPIRED = 220,
    FN_GET_MY_CREDENTIALS = 221,
    FN_AUTHENTICATE = 230,
    FN_AUTHENTICATE_EX = 231,
    FN_WEB_AUTHENTICATE = 232
};

static const char LOCALHOST[] = "localhost";

/* A missing domain type counts as "not localhost". The comparison is exact and case-sensitive, so
   "Localhost" selects the profile's own manager. */
static int is_localhost(const qlnsat_userinfo_t *user)
{
    return user->domain.domaintype != NULL && strcmp(user->domain.domaintype, LOCALHOST) == 0;
}

/* The common authentication. *refused tells an argument refusal (its one record is on the
 * stack) from a failure further in, on which the export adds its own record. */
static int authenticate_core(void *handle, int flags, qlnsat_authinfo1_t *pair, int web,
                             qlnsat_credential_t *credential, int *refused)
{
    at_client_handle_t *h = handle;
    const at_protocol_method_t *m;
    int rc;

    *refused = 1;
    /* With these null checks and the flags check done first, the later lines can dereference pair
       and write *credential. No flag bit is accepted here: a flags value of 1 is refused like a
       null pointer. */
    if (h == NULL || pair == NULL || pair->userinfo == NULL || credential == NULL || flags != 0)
        return AT_ERR_PUT(AT_LIB_API, FN_AUTH_EX_CORE, QLNSAT_ERR_INVALIDARG,
                          "Invalid arguments");
    *credential = NULL;
    /* A null broker record is allowed and passed on to the protocol, but a record that is present
       has to name a host. */
    if (pair->brokerinfo != NULL && pair->brokerinfo->host == NULL)
        return AT_ERR_PUT(AT_LIB_API, FN_AUTH_EX_CORE, QLNSAT_ERR_INVALIDARG,
                          "brokerinfo not null and host null");
    /* The manager is fetched just to learn whether the handle has one. A handle without it is
       refused here, before the protocol operation starts. */
    if (at_client_get_cred_mgr_ctx(h) == NULL)
        return AT_ERR_PUT(AT_LIB_API, FN_AUTH_EX_CORE, QLNSAT_ERR_INVALIDARG,
                          "Invalid handle NULL");
    *refused = 0;
    /* Both branches have the same shape: look up the operation in the protocol's table, and if
       there is none, fail with QLNSAT_ERR_NOTSUPPORTED. From here on *refused is 0, so that
       failure gets a record from the export too. */
    if (web) {
        m = AT_PROTOCOL_METHODS(h->protocol, web_authenticate);
        rc = m != NULL ? m->web_authenticate(h, pair, credential) : QLNSAT_ERR_NOTSUPPORTED;
    } else {
        m = AT_PROTOCOL_METHODS(h->protocol, authenticate);
        rc = m != NULL ? m->authenticate(h, pair, credential) : QLNSAT_ERR_NOTSUPPORTED;
    }
    /* This record sits on top of whatever the protocol operation left, and the export adds one
       more, so the log shows the path from the inside out. */
    if (rc != 0)
        AT_ERR_PUT(AT_LIB_API, FN_AUTH_EX_CORE, rc, "at_authenticate_ex");
    return rc;
}

/* The pair lives on this stack: a broker record the protocol filled in (the broker that was
 * used) is the library's and is freed here, since no caller can see it. */
static int authenticate_pair(void *handle, const qlnsat_userinfo_t *user,
                             const qlnsat_brokerinfo_t *broker, int web,
                             qlnsat_credential_t *credential, int *refused)
{
    /* The record must start zeroed, so that fields not set below do not reach the protocol with
       stack contents in them. */
    qlnsat_authinfo1_t pair;
    int rc;

    memset(&pair, 0, sizeof pair);
    /* The casts drop const because the record's fields are not const. The protocol may fill in a
       missing domain type in the caller's user record through this pointer. */
    pair.userinfo = (qlnsat_userinfo_t *)user;
    pair.brokerinfo = (qlnsat_brokerinfo_t *)broker;
    rc = authenticate_core(handle, 0, &pair, web, credential, refused);
    /* Comparing pointers tells who owns the broker record. If the caller passed null and the
       protocol stored a record, the two differ and the record is freed; if the pointer is
       unchanged, it is the caller's or null and is left alone. This runs on failure as well as on
       success. */
    if (pair.brokerinfo != broker)
        at_brokerinfo_free(pair.brokerinfo);
    return rc;
}

int qlnsAtAuthenticate(void *handle, const qlnsat_userinfo_t *user,
                       const qlnsat_brokerinfo_t *broker, qlnsat_credential_t *credential)
{
    /* refused needs no initial value: the core sets it before its first check, so it is valid
       whenever rc is not 0. */
    int refused, rc;

    /* Records left by an earlier call on this thread would otherwise be written out with this
       call's report. */
    at_err_clear();
    if (handle == NULL || user == NULL || credential == NULL)
        return at_api_report(FN_AUTHENTICATE, QLNSAT_ERR_INVALIDARG, "handle NULL");
    rc = authenticate_pair(handle, user, broker, 0, credential, &refused);
    /* After a refusal the core's one record is already on the stack, so it is reported without
       adding another. A later failure gets this export's name and number on top. */
    if (rc != 0)
        return refused ? at_api_report_stack(rc)
                       : at_api_report(FN_AUTHENTICATE, rc, "qlnsAtAuthenticate");
    return 0;
}

int qlnsAtWebAuthenticate(void *handle, const qlnsat_userinfo_t *user,
                          const qlnsat_brokerinfo_t *broker, qlnsat_credential_t *credential)
{
    int refused, rc;

    at_err_clear();
    if (handle == NULL || user == NULL || credential == NULL)
        return at_api_report(FN_WEB_AUTHENTICATE, QLNSAT_ERR_INVALIDARG, "handle NULL");
    /* The 1 selects the protocol's web_authenticate operation; apart from that and the function
       number, the steps are those of qlnsAtAuthenticate. */
    rc = authenticate_pair(handle, user, broker, 1, credential, &refused);
    if (rc != 0)
        return refused ? at_api_report_stack(rc)
                       : at_api_report(FN_WEB_AUTHENTICATE, rc, "qlnsAtWebAuthenticate");
    return 0;
}

int qlnsAtAuthenticateEx(void *handle, int flags, const qlnsat_authinfo1_t *pair,
                         qlnsat_credential_t *credential)
{
    int refused, rc;

    at_err_clear();
    /* pair->userinfo and the flags are not looked at here. The core checks them and reports such a
       case as a refusal with the text "Invalid arguments". */
    if (handle == NULL || pair == NULL || credential == NULL)
        return at_api_report(FN_AUTHENTICATE_EX, QLNSAT_ERR_INVALIDARG, "handle NULL");
    /* The caller's pair is written: a missing domain type and the broker used are filled in. */
    rc = authenticate_core(handle, flags, (qlnsat_authinfo1_t *)pair, 0, credential, &refused);
    if (rc != 0)
        return refused ? at_api_report_stack(rc)
                       : at_api_report(FN_AUTHENTICATE_EX, rc, "qlnsAtAuthenticateEx");
    return 0;
}

int qlnsAtCredentialRenew(void *handle, const qlnsat_credential_t credential,
                          const qlnsat_brokerinfo_t *broker, qlnsat_credential_t *renewed)
{
    at_client_handle_t *h = handle;
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    /* The order of the operands matters: broker->host is read only after broker is known not to be
       null. A null broker is accepted and handed to the protocol as it is. */
    if (h == NULL || credential == NULL || renewed == NULL ||
        (broker != NULL && broker->host == NULL))
        return at_api_report(FN_RENEW, QLNSAT_ERR_INVALIDARG, "Invalid arguments");
    *renewed = NULL;
    /* Renewal uses the protocol's table alone. Unlike authentication, it does not ask whether the
       handle has a credential manager. */
    m = AT_PROTOCOL_METHODS(h->protocol, credential_renew);
    rc = m != NULL ? m->credential_renew(h, credential, broker, renewed)
                   : QLNSAT_ERR_NOTSUPPORTED;
    return rc != 0 ? at_api_report(FN_RENEW, rc, "qlnsAtCredentialRenew") : 0;
}

/* Stored credentials */

/* The shared (default profile's) manager for domain type "localhost", else the own one. */
static qlnsat_credmgr_t *manager_for(at_client_handle_t *h, const qlnsat_userinfo_t *user)
{
    /* Both getters can return null, so callers have to test the result before using its method
       table. */
    return is_localhost(user) ? at_client_get_shared_cred_mgr_ctx(h)
                              : at_client_get_cred_mgr_ctx(h);
}

int qlnsAtGetCredentials(void *handle, const qlnsat_userinfo_t *user,
                         const qlnsat_brokerinfo_t *broker, qlnsat_credential_t **credentials,
                         int *count)
{
    at_client_handle_t *h = handle;
    STACK_OF(STACK_OF_X509) *chains = NULL;
    qlnsat_userinfo_t *effective = NULL;
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    /* The domain type is required because manager_for picks the store by it. Without one, a
       request meant for the shared store would quietly go to the profile's own. */
    if (h == NULL || user == NULL || user->domain.domaintype == NULL || credentials == NULL ||
        count == NULL)
        return at_api_report(FN_GET_CREDENTIALS, QLNSAT_ERR_INVALIDARG, "Invalid args");
    *credentials = NULL;
    *count = 0;
    /* For a lookup, a broker record with a null or empty host means the same as no broker. Just
       the local pointer changes, so the caller's record stays as it was. */
    if (broker != NULL && (broker->host == NULL || broker->host[0] == '\0'))
        broker = NULL;
    cm = manager_for(h, user);
    if (cm == NULL)
        return at_api_report(FN_GET_CREDENTIALS, QLNSAT_ERR_INVALIDARG, "Invalid handle NULL");
    rc = cm->method->get_credentials(cm, user, broker, &chains, &effective, 1);
    /* The chains are turned into credential texts before they are released below. The conversion
       is skipped when the lookup failed, and its own failure takes the same clean-up path. */
    if (rc == 0)
        rc = to_qlnsat_credential_ts(chains, credentials, count);
    sk_STACK_OF_STACK_OF_X509_free(chains);
    at_free(effective);
    /* A conversion that fails part way may have stored something already. It is freed and both
       results are reset, so a failing call hands back null and 0. */
    if (rc != 0) {
        at_free(*credentials);
        *credentials = NULL;
        *count = 0;
        return at_api_report(FN_GET_CREDENTIALS, rc, "qlnsAtGetCredentials");
    }
    return 0;
}

int qlnsAtGetMyCredentials(void *handle, qlnsat_credential_t **credentials, int *count)
{
    at_client_handle_t *h = handle;
    STACK_OF(STACK_OF_X509) *chains = NULL;
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (h == NULL || count == NULL || credentials == NULL)
        return at_api_report(FN_GET_MY_CREDENTIALS, QLNSAT_ERR_INVALIDARG,
                             "count or credentials NULL");
    *credentials = NULL;
    *count = 0;
    /* There is no user record to choose a store by, so the handle's own manager is used; the
       shared one is not consulted. */
    cm = at_client_get_cred_mgr_ctx(h);
    if (cm == NULL)
        return at_api_report(FN_GET_MY_CREDENTIALS, QLNSAT_ERR_INVALIDARG,
                             "Invalid handle NULL");
    rc = cm->method->get_my_cert_chains(cm, 0, &chains);
    if (rc == 0)
        rc = to_qlnsat_credential_ts(chains, credentials, count);
    sk_STACK_OF_STACK_OF_X509_free(chains);
    /* As in qlnsAtGetCredentials, a failed conversion must not leave a pointer or a count with the
       caller. */
    if (rc != 0) {
        at_free(*credentials);
        *credentials = NULL;
        *count = 0;
        return at_api_report(FN_GET_MY_CREDENTIALS, rc, "qlnsAtGetMyCredentials");
    }
    return 0;
}

int qlnsAtDeleteCredentialsFromStore(void *handle, const qlnsat_userinfo_t *user,
                                     const qlnsat_brokerinfo_t *broker)
{
    at_client_handle_t *h = handle;
    qlnsat_credmgr_t *cm;
    int rc, n = 0;

    at_err_clear();
    /* In contrast to qlnsAtGetCredentials, a broker record without a host is refused here and not
       treated as "no broker". */
    if (h == NULL || user == NULL || user->domain.domaintype == NULL ||
        (broker != NULL && broker->host == NULL))
        return at_api_report(FN_DELETE_CREDENTIALS, QLNSAT_ERR_INVALIDARG,
                             "userinfo or domaintype or brokerinfo present with no host");
    cm = manager_for(h, user);
    if (cm == NULL)
        return at_api_report(FN_DELETE_CREDENTIALS, QLNSAT_ERR_INVALIDARG,
                             "Invalid handle NULL");
    rc = cm->method->delete_credentials(cm, user, broker, &n);
    if (rc != 0)
        return at_api_report(FN_DELETE_CREDENTIALS, rc, "qlnsAtDeleteCredentialsFromStore");
    /* The caller gets no count back; it goes to the log and nowhere else. n starts at 0, so a
       method that leaves it alone logs 0. */
    kqrlog_msg(3, "Number of credentials deleted = %d\n", n);
    return 0;
}

int qlnsAtDeleteCredentialFromStore(void *handle, const qlnsat_credential_t credential)
{
    at_client_handle_t *h = handle;
    /* The manager's method takes the address of the text. Passing the address of this local copy
       keeps the caller's own variable out of its reach. */
    qlnsat_credential_text_t text = credential;
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (h == NULL)
        return at_api_report(FN_DELETE_CREDENTIAL, QLNSAT_ERR_INVALIDARG, "invalid args");
    /* Tested apart from the handle so that the record names the argument that was missing. */
    if (credential == NULL)
        return at_api_report(FN_DELETE_CREDENTIAL, QLNSAT_ERR_INVALIDARG, "cred_handle NULL");
    cm = at_client_get_cred_mgr_ctx(h);
    if (cm == NULL)
        return at_api_report(FN_DELETE_CREDENTIAL, QLNSAT_ERR_INVALIDARG,
                             "Invalid handle NULL");
    rc = cm->method->delete_credential(cm, &text);
    return rc != 0 ? at_api_report(FN_DELETE_CREDENTIAL, rc, "qlnsAtDeleteCredentialFromStore")
                   : 0;
}

int qlnsAtDeleteExpiredCredentialsFromStore(void *handle)
{
    at_client_handle_t *h = handle;
    qlnsat_credmgr_t *cm;
    int rc, n = 0;

    at_err_clear();
    if (h == NULL)
        return at_api_report(FN_DELETE_EXPIRED, QLNSAT_ERR_INVALIDARG, "invalid args");
    cm = at_client_get_cred_mgr_ctx(h);
    if (cm == NULL)
        return at_api_report(FN_DELETE_EXPIRED, QLNSAT_ERR_INVALIDARG, "Invalid handle NULL");
    /* The two nulls stand where qlnsAtDeleteCredentialsFromStore passes a user and a broker: this
       deletion is not narrowed to either. */
    rc = cm->method->delete_expired_credentials(cm, NULL, NULL, &n);
    if (rc != 0)
        return at_api_report(FN_DELETE_EXPIRED, rc, "qlnsAtDeleteExpiredCredentialsFromStore");
    kqrlog_msg(3, "Number of expired credentials deleted = %d\n", n);
    return 0;
}

/* Credential texts */

int qlnsAtImportCredential(const char *buffer, int length, qlnsat_credential_t *credential)
{
    char *copy;

    at_err_clear();
    /* length does not count a terminating zero. A length of 0 is valid and gives an empty
       credential text. */
    if (buffer == NULL || credential == NULL || length < 0)
        return at_api_report(FN_IMPORT, QLNSAT_ERR_INVALIDARG,
                             "buf NULL or len < 0 or credential is NULL");
    *credential = NULL;
    /* length + 1 would overflow an int for the largest value, so that value is reported as an
       allocation failure before the sum is formed. */
    if (length == 0x7FFFFFFF)
        return at_api_report(FN_IMPORT, QLNSAT_ERR_NOMEM, "Unable to alloc char array");
    copy = at_alloc(length + 1);
    if (copy == NULL)
        return at_api_report(FN_IMPORT, QLNSAT_ERR_NOMEM, "Unable to alloc char array");
    /* Exactly length bytes are taken, whether or not the buffer holds a zero, and the terminator
       is added here. Importing 3 bytes of "abcdef" allocates 4 and yields "abc". */
    memcpy(copy, buffer, (size_t)length);
    copy[length] = '\0';
    *credential = copy;
    return 0;
}

int qlnsAtExportCredential(const qlnsat_credential_t credential, char **buffer, int *length)
{
    size_t n;
    char *copy;

    at_err_clear();
    if (buffer == NULL || length == NULL || credential == NULL)
        return at_api_report(FN_EXPORT, QLNSAT_ERR_INVALIDARG, "buf or len or credential NULL");
    *buffer = NULL;
    *length = 0;
    n = strlen(credential);
    /* The guard keeps (int)n + 1 within an int, both for the allocation and for the returned
       length. */
    if (n >= 0x7FFFFFFF)
        return at_api_report(FN_EXPORT, QLNSAT_ERR_NOMEM, "Unable to alloc char array");
    copy = at_alloc((int)n + 1);
    if (copy == NULL)
        return at_api_report(FN_EXPORT, QLNSAT_ERR_NOMEM, "Unable to alloc char array");
    /* n + 1 copies the terminator too, and the returned length counts it: "abc" gives a length of
       4, and an empty credential gives 1. The caller releases the block with qlnsAtFree. */
    memcpy(copy, credential, n + 1);
    *buffer = copy;
    *length = (int)n + 1;
    return 0;
}
