/*
 * Authentication, web authentication, renewal, trust set-up and service registration: the
 * protocol object's slots 1 to 4 and 12.
 */
#define AT_ERR_SOURCE "at_client_protocol"

#include "client/protocol/at_protocol_auth.h"

#include <string.h>

#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include "client/api/at_client_handle.h"
#include "client/api/domains/at_client_domains.h"
#include "client/common/at_alloc.h"
#include "client/common/at_brokerinfo.h"
#include "client/common/at_error.h"
#include "client/common/at_userinfo.h"
#include "client/credmgr/at_cert.h"
#include "client/credmgr/cert_store.h"
#include "client/credmgr/key_store.h"
#include "client/domainmap/at_dbm.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/protocol/at_protocol.h"
#include "client/protocol/at_protocol_details.h"
#include "client/protocol/at_protocol_localhost.h"
#include "qlnsat_log.h"

/* Function numbers of this file's error records. */
enum {
    /* The numbers mark where a record was made, and helpers share their caller's number: user_keys
       records as FN_AUTHENTICATE, take_broker as FN_CONNECT_AUTH, and get_brokers_public_key and
       sha1_digests as FN_SETUP_TRUST. */
    FN_AUTHENTICATE = 10,
    FN_CONNECT_AUTH = 11,
    FN_WEB_AUTH = 12,
    FN_RENEW = 13,
    FN_SETUP_TRUST = 14,
    FN_PEER_ROOT = 15,
    FN_REGISTER = 16,
    FN_CHECK_ISSUED = 17
};

/* The code here relies on this expression yielding the error code it was given, so that `return
   PUT(...)` and `rc = PUT(...)` both record the failure and pass it on. */
#define PUT(fn, code, text) AT_ERR_PUT(AT_LIB_PROTOCOL, (fn), (code), (text))

/* A writable array with static storage, because begin_authentication puts its address into the
   caller's record, where it stays after the call returns. The caller must not free that pointer. */
static char UNIXPWD[] = "unixpwd";
static const char LOCALHOST[] = "localhost";

/* Two NULL strings count as different, so a missing name or type never passes as a match in the
   checks built on this. */
static int str_eq(const char *a, const char *b)
{
    return a != NULL && b != NULL && strcmp(a, b) == 0;
}

/* Selects which key pair user_keys takes. Both the type and the name must fit: with type "qx",
   "root" and "root@east" give 1, while "rooted" gives 0 because the prefix compared includes the
   "@". A NULL user, type or name gives 0. */
int determine_isAB(const qlnsat_userinfo_t *user)
{
    const char *name;
    if (user == NULL || !str_eq(user->domain.domaintype, "qx"))
        return 0;
    name = user->domain.domainname;
    return name != NULL && (strcmp(name, "root") == 0 || strncmp(name, "root@", 5) == 0);
}

/* Accepts a proxy that was never created and clears the pointer afterwards, so each exit path can
   call it whatever point was reached. */
static void finalize_proxy(at_client_proxy_t **p)
{
    if (*p != NULL)
        (*p)->method->finalize(*p);
    *p = NULL;
}

/* The key pair the user record authenticates with: the profile's broker pair for determine_isAB,
 * else its own. Both keys are new references. */
static int user_keys(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user, int want_private,
                     EVP_PKEY **pub, EVP_PKEY **priv)
{
    /* The key store is used through the credential manager and not released here; only the two
       keys become the caller's to free. */
    qlnsat_keystore_t *ks = cm->method->get_keystore(cm);
    int ab = determine_isAB(user);

    *pub = NULL;
    /* priv may be NULL only when want_private is 0; with want_private set it is written to and
       read without a further test. */
    if (priv != NULL)
        *priv = NULL;
    if (ks == NULL)
        return PUT(FN_AUTHENTICATE, QLNSAT_ERR_INVALIDARG, "key store context");
    /* The results of the getters are not looked at. A key that could not be fetched shows as a
       pointer still NULL, which is tested once for both keys below. */
    if (ab)
        ks->method->get_AB_pubkey(ks, pub);
    else
        ks->method->get_pubkey(ks, pub);
    if (want_private) {
        if (ab)
            ks->method->get_AB_privkey(ks, priv);
        else
            ks->method->get_privkey(ks, priv);
    }
    if (*pub == NULL || (want_private && *priv == NULL)) {
        /* Half a pair is not handed out: whichever key was found is released again, so after a
           failure the caller holds nothing it would have to free. */
        EVP_PKEY_free(*pub);
        *pub = NULL;
        if (priv != NULL) {
            EVP_PKEY_free(*priv);
            *priv = NULL;
        }
        return PUT(FN_AUTHENTICATE, QLNSAT_ERR_NOTFOUND,
                   "Unable to find rsa public / private key from keystore");
    }
    /* A failed look-up of one key the other made up for is no failure of the call. */
    at_err_clear();
    return 0;
}

/* A chain the broker issued may be stored only when its leaf certifies the key that was sent
 * and names the user who authenticated: a broker that answers for someone else, or with a key
 * the profile does not hold, must not put a credential into the profile's store. */
int check_issued(X509 *leaf, EVP_PKEY *sent, const qlnsat_userinfo_t *user)
{
    /* All four strings start empty because the exit at done finishes each of them, including when
       the key check fails before any was filled. */
    at_string_t subject = {NULL, 0}, dtype = {NULL, 0}, dname = {NULL, 0}, prpl = {NULL, 0};
    int rc = 0, same;

    /* EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative value when they
       cannot be compared, so anything but 1 is a refusal. The leaf's key is borrowed from the
       certificate and must not be freed. */
    if (leaf == NULL || EVP_PKEY_eq(X509_get0_pubkey(leaf), sent) != 1) {
        rc = PUT(FN_CHECK_ISSUED, QLNSAT_ERR_CERTVERIFY,
                 "issued certificate is not for the profile's key");
        goto done;
    }
    /* The subject is split into domain type, domain name and principal, which are compared one by
       one with the user record. A subject that cannot be read or split is refused just like a
       wrong one. */
    if (get_subject_name(leaf, &subject) != 0 ||
        get_prpl_details(&subject, &dtype, &dname, &prpl, AT_PRPL_LENIENT) != 0) {
        rc = PUT(FN_CHECK_ISSUED, QLNSAT_ERR_CERTVERIFY, "issued certificate has no subject");
        goto done;
    }
    /* The "nt" type keeps its names upper-cased in certificates. */
    if (str_eq(user->domain.domaintype, "nt"))
        same = at_conststr(&prpl) != NULL && user->name != NULL &&
               at_strncasecmp(at_conststr(&prpl), user->name, 0x7FFFFFFF) == 0 &&
               (user->domain.domainname == NULL ||
                (at_conststr(&dname) != NULL &&
                 at_strncasecmp(at_conststr(&dname), user->domain.domainname, 0x7FFFFFFF) == 0));
    else
        same = str_eq(at_conststr(&prpl), user->name) &&
               (user->domain.domainname == NULL ||
                str_eq(at_conststr(&dname), user->domain.domainname));
    /* The domain type is compared exactly, for "nt" too. A user record without a domain name skips
       the domain comparison above, but one without a name or type is refused, since a NULL never
       matches. */
    if (!same || !str_eq(at_conststr(&dtype), user->domain.domaintype)) {
        /* The subject goes to the log because the error record carries only a fixed text, which
           would not tell whom the certificate names. */
        kqrlog_msg(1, "%s(%d) The broker issued a certificate for %s, not for the user\n",
                   AT_ERR_SOURCE, __LINE__, at_conststr(&subject) != NULL ? at_conststr(&subject) : "");
        rc = PUT(FN_CHECK_ISSUED, QLNSAT_ERR_CERTVERIFY,
                 "issued certificate names another user");
    }
done:
    at_strfini(&subject);
    at_strfini(&dtype);
    at_strfini(&dname);
    at_strfini(&prpl);
    return rc;
}

/* ---- connect_and_send_auth ---- */

/* Makes b the broker of the proxy and of the proxy's authentication information. */
static int take_broker(at_client_proxy_t *proxy, qlnsat_credmgr_t *cm,
                       const qlnsat_brokerinfo_t *b)
{
    /* b may be NULL, which stands for the attempt on the local host; get_znx_info then supplies
       the host name used below. */
    at_string_t host = {NULL, 0}, svc = {NULL, 0};
    qlnsat_brokerinfo_t *copy;
    int rc, znx_port = 0;

    rc = get_znx_info(cm, b, &host, &znx_port, &svc);
    if (rc == 0)
        rc = proxy->method->set_znx_info(proxy, znx_port, at_conststr(&svc));
    if (rc == 0)
        rc = proxy->method->set_host(proxy, &host);
    if (rc == 0) {
        /* The empty attempt reaches the local host: that is the broker record it names. */
        qlnsat_brokerinfo_t named = {b != NULL ? b->host : at_str(&host), b != NULL ? b->port : 0};
        /* named only borrows its host string, from b or from the local host string, so that string
           must stay alive until this call is done; it is finished at the end of the function. */
        rc = proxy->method->set_brokerinfo(proxy, &named);
        /* The copy is made before the old record is freed. If memory runs out, the authentication
           information still holds its former broker and not a dangling pointer. */
        copy = rc == 0 ? at_brokerinfo_dup(proxy->broker) : NULL;
        if (rc == 0 && copy == NULL)
            rc = PUT(FN_CONNECT_AUTH, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_brokerinfo_t");
        if (rc == 0) {
            /* The authentication information gets a copy of its own and does not share
               proxy->broker, so this free cannot pull the record out from under the proxy. */
            at_brokerinfo_free(proxy->authinfo->brokerinfo);
            proxy->authinfo->brokerinfo = copy;
        }
    }
    at_strfini(&host);
    at_strfini(&svc);
    return rc;
}

/* Tries the brokers of a list in order; 0 at the first that connects, else the last code. */
static int connect_first(at_protocol_handle_t *h, at_client_proxy_t *proxy, qlnsat_credmgr_t *cm,
                         const qlnsat_brokerinfo_t *list, int count, const char *cred)
{
    /* This start value is what an empty list returns: with count 0 no attempt is made and the call
       reports a failed connection. */
    int rc = QLNSAT_ERR_CONNECT, i;

    for (i = 0; i < count; i++) {
        /* A NULL list with count 1 makes a single attempt on the local host. A failure to set the
           broker up ends the search at once; only a failed connection moves on to the next entry. */
        rc = take_broker(proxy, cm, list != NULL ? &list[i] : NULL);
        if (rc != 0)
            return rc;
        /* On success the proxy keeps the broker that answered. With three entries of which the
           first refuses, the second is connected, the third is not tried, and proxy->broker names
           the second, which later steps store with the certificate. */
        rc = proxy->method->connect_to_server(proxy, h, AT_CONNECT_MODE_MUTUAL, cred);
        if (rc == 0)
            return 0;
        kqrlog_msg(3, "Unable to connect to broker %s:%d, trying the next one\n",
                   proxy->broker != NULL && proxy->broker->host != NULL ? proxy->broker->host
                                                                        : "",
                   proxy->broker != NULL ? proxy->broker->port : 0);
    }
    return rc;
}

/* Connects the proxy and runs the security exchange for cmd. A broker already set on the proxy
   comes first, then one in its authentication information; with either, no other is tried. Without
   one, the local domain map is searched, then the global one, and the local host is tried if the
   global map has no entry. Both proxy->authinfo and, for the searches, its userinfo must be set. */
int connect_and_send_auth(at_protocol_handle_t *h, at_client_proxy_t *proxy,
                          const at_protocol_cmd_t *cmd, const char *cred)
{
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);
    int rc;

    if (proxy == NULL || proxy->authinfo == NULL || cmd == NULL)
        return PUT(FN_CONNECT_AUTH, QLNSAT_ERR_INVALIDARG, "Invalid proxy object");
    if (proxy->broker == NULL && proxy->authinfo->brokerinfo != NULL) {
        rc = proxy->method->set_brokerinfo(proxy, proxy->authinfo->brokerinfo);
        if (rc != 0)
            return rc;
    }
    /* This covers a broker the caller named as well as one the proxy already had. A failure is
       final here, so a caller who asks for a certain broker is not silently moved to another. */
    if (proxy->broker != NULL) {
        rc = proxy->method->connect_to_server(proxy, h, AT_CONNECT_MODE_MUTUAL, cred);
        if (rc != 0)
            return PUT(FN_CONNECT_AUTH, rc, "connect_to_server");
    } else {
        const qlnsat_userinfo_t *u = proxy->authinfo->userinfo;
        qlnsat_brokerinfo_t *list = NULL;
        int count = 0;

        /* Kept when the local map has no entry for the domain or cannot be read; being non-zero,
           it leads on to the global map. */
        rc = QLNSAT_ERR_CONNECT;
        if (at_dbm_get_brokers_per_domain(AT_DBM_SCOPE_LOCAL, at_client_get_lcl_cfg_ctx(h),
                                          &u->domain, &list, &count) == 0 &&
            count > 0)
            rc = connect_first(h, proxy, cm, list, count, cred);
        /* The list is released and the pointer cleared because the same variable is filled again
           by the global look-up, and the free after that must not see the old address. */
        at_free(list);
        list = NULL;
        /* Reached when the local map gave no broker or none of its brokers connected. If the
           global map has two brokers and both refuse, the call fails; the local host is tried only
           when that map yields no list. */
        if (rc != 0) {
            count = 0;
            if (at_dbm_get_brokers_per_domain(AT_DBM_SCOPE_GLOBAL, at_client_get_gbl_cfg_ctx(h),
                                              &u->domain, &list, &count) == 0 &&
                count > 0)
                rc = connect_first(h, proxy, cm, list, count, cred);
            else
                rc = connect_first(h, proxy, cm, NULL, 1, cred);
            at_free(list);
        }
        if (rc != 0)
            return PUT(FN_CONNECT_AUTH, rc, "connect_to_server");
        /* The look-ups of the map may leave "not found" records behind. */
        at_err_clear();
    }
    /* The label picks the kind of authentication and has to be set on the open connection before
       the context exchange, which sends the command text. */
    rc = proxy->method->set_authtype(proxy, h, cmd->label);
    if (rc != 0)
        return PUT(FN_CONNECT_AUTH, rc, "Failed to set the authorization type");
    /* The authentication object shares the proxy's record by pointer and gets no copy. One that
       already has a record keeps it. */
    if (proxy->auth != NULL && proxy->auth->authinfo == NULL)
        proxy->auth->authinfo = proxy->authinfo;
    rc = proxy->method->communicate_security_context(proxy, h, cmd->text);
    if (rc != 0)
        return PUT(FN_CONNECT_AUTH, rc, "Failed to communicate the security context");
    return 0;
}

/* ---- authenticate ---- */

/* The completed user record of an authentication: a copy of the caller's, with the principal
 * of the leaf for "pam" when the caller named none, completed from the current login. */
static int completed_user(const qlnsat_userinfo_t *user, X509 *leaf, qlnsat_userinfo_t **out)
{
    /* A shallow copy, so the name can be replaced below without changing the caller's record. */
    qlnsat_userinfo_t work = *user;
    at_string_t subject = {NULL, 0}, prpl = {NULL, 0};
    int rc;

    if (user->name == NULL && leaf != NULL && get_subject_name(leaf, &subject) == 0 &&
        get_prpl_details(&subject, NULL, NULL, &prpl, AT_PRPL_LENIENT) == 0 &&
        str_eq(user->domain.domaintype, "pam"))
        work.name = at_str(&prpl);
    /* work.name may point into prpl, so the record has to be completed before prpl is finished
       below. */
    rc = get_updated_userinfo(&work, out);
    at_strfini(&subject);
    at_strfini(&prpl);
    return rc;
}

/* The first steps of both authentications: a missing domain type becomes "unixpwd" in the
 * caller's record, then the Authenticate command is built and the record checked. */
static int begin_authentication(int fn, qlnsat_userinfo_t *user, at_protocol_cmd_t **cmd)
{
    int rc;

    /* The default is written into the caller's record, not into a copy, so it is still visible
       there after the call, even a failed one. */
    if (user->domain.domaintype == NULL)
        user->domain.domaintype = UNIXPWD;
    rc = fill_auth_cmd(user, cmd);
    if (rc != 0)
        return rc;
    if (!is_userinfo_valid(user)) {
        /* The command was built before the record was checked, so it is released here. Both
           callers return at once on a failure and do not free cmd themselves. */
        at_free(*cmd);
        *cmd = NULL;
        return PUT(fn, QLNSAT_ERR_INVALIDARG, "Invalid userinfo for Authenticate call");
    }
    return 0;
}

/* Sends the profile's public key to a broker after the security exchange, receives a certificate
   chain for it, checks and stores that chain, and returns its text in *cred, which then belongs to
   the caller. The type "localhost" goes to at_localhost_validate instead, and no proxy is made
   here. auth may be changed: a missing domain type and a missing broker are filled in. */
int at_protocol_authenticate(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth, char **cred)
{
    qlnsat_userinfo_t *user, *done_user = NULL;
    at_protocol_cmd_t *cmd = NULL;
    qlnsat_credmgr_t *cm;
    at_client_proxy_t *proxy = NULL;
    EVP_PKEY *pub = NULL, *priv = NULL;
    at_string_t pub_text = {NULL, 0};
    STACK_OF(X509) *chain = NULL;
    char *text = NULL;
    int32_t skew = 0;
    int rc;

    if (cred == NULL || auth == NULL || auth->userinfo == NULL)
        return PUT(FN_AUTHENTICATE, QLNSAT_ERR_INVALIDARG, "Invalid userinfo for Authenticate call");
    *cred = NULL;
    user = auth->userinfo;
    rc = begin_authentication(FN_AUTHENTICATE, user, &cmd);
    if (rc != 0)
        return rc;
    /* Local host credentials use the shared credential manager; all other domain types use the
       handle's own one, so their keys and certificates come from and go to that profile. */
    cm = str_eq(user->domain.domaintype, LOCALHOST) ? at_client_get_shared_cred_mgr_ctx(h)
                                                     : at_client_get_cred_mgr_ctx(h);
    if (cm == NULL) {
        at_free(cmd);
        return PUT(FN_AUTHENTICATE, QLNSAT_ERR_INVALIDARG, "credmanager context");
    }
    if (str_eq(user->domain.domaintype, LOCALHOST)) {
        kqrlog_msg(3, "Local host validation requested; user name [%s] domain name [%s]",
                   user->name != NULL ? user->name : "",
                   user->domain.domainname != NULL ? user->domain.domainname : "");
        rc = at_localhost_validate(h, auth, cmd, cm, cred);
        at_free(cmd);
        return rc;
    }
    /* The private key is not sent or used in this function. Asking for it makes the call fail
       before a broker is contacted when the profile could not use the certificate it would
       receive. */
    rc = user_keys(cm, user, 1, &pub, &priv);
    if (rc != 0)
        goto out;
    rc = RSA_to_at_string_t(pub, &pub_text);
    if (rc != 0) {
        rc = PUT(FN_AUTHENTICATE, rc, "Failed to convert public key from RSA to string");
        goto out;
    }
    proxy = get_proxy_obj(h, auth->brokerinfo);
    if (proxy == NULL) {
        rc = PUT(FN_AUTHENTICATE, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
        goto out;
    }
    /* From here each step runs only if the one before returned 0, and the order is that of the
       exchange: connect and authenticate, send the key, then fetch the certificate issued for it. */
    rc = proxy->method->set_authinfo(proxy, auth);
    if (rc == 0)
        rc = connect_and_send_auth(h, proxy, cmd, NULL);
    if (rc == 0)
        rc = proxy->method->send_public_key(proxy, h, at_conststr(&pub_text));
    if (rc == 0)
        rc = proxy->method->retrieve_certificate(proxy, h, &text);
    if (rc == 0)
        rc = to_STACK_OF_X509(text, &chain);
    /* sk_X509_num gives -1 for a NULL stack and 0 for an empty one; both mean there is no leaf to
       read below. */
    if (rc == 0 && sk_X509_num(chain) <= 0)
        rc = PUT(FN_AUTHENTICATE, QLNSAT_ERR_GETCERT, "no certificate received");
    if (rc != 0)
        goto fail;
    /* The result is not checked: skew starts at 0, so a getter that leaves it untouched means no
       tolerance. */
    cm->method->get_clock_skew_tolerance(cm, &skew);
    /* Expiry is tested before anything is stored, so an expired certificate does not reach the
       profile's store. */
    if (has_expired(sk_X509_value(chain, 0), (int)skew)) {
        rc = PUT(FN_AUTHENTICATE, QLNSAT_ERR_CERTEXPIRED, "user cert is expired");
        goto out;
    }
    /* The completed record is used from here on because check_issued refuses a record without a
       name, and the caller may have left names out. */
    rc = completed_user(user, sk_X509_value(chain, 0), &done_user);
    if (rc == 0)
        rc = check_issued(sk_X509_value(chain, 0), pub, done_user);
    /* The chain is stored together with the broker that answered, which may come from the domain
       map and not from the caller. The NULL says that no earlier certificate is being replaced;
       renewal passes the old leaf there. */
    if (rc == 0)
        rc = cm->method->store_certificate_chain(cm, done_user, proxy->broker, chain, NULL);
    if (rc != 0)
        goto fail;
    /* The caller who named no broker learns which one answered. */
    if (auth->brokerinfo == NULL) {
        auth->brokerinfo = at_brokerinfo_dup(proxy->broker);
        if (auth->brokerinfo == NULL) {
            rc = PUT(FN_AUTHENTICATE, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_brokerinfo_t");
            goto fail;
        }
    }
    *cred = text;
    /* The text now belongs to the caller; without this the shared clean-up below would free the
       credential just returned. */
    text = NULL;
    at_err_clear();
    kqrlog_msg(3, "Authentication successful.\n");
    goto out;
fail:
    /* Steps that stopped with a bare code get a closing record here, then fall into the clean-up.
       Paths that jump straight to out have already recorded their failure. */
    PUT(FN_AUTHENTICATE, rc, "authenticate");
out:
    /* Success and failure share this clean-up. It works from any point because the pointers start
       as NULL and the string as empty. The chain owns its certificates, so they go with it. */
    sk_X509_pop_free(chain, X509_free);
    at_free(text);
    at_free(done_user);
    at_strfini(&pub_text);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    finalize_proxy(&proxy);
    at_free(cmd);
    return rc;
}

/* ---- web_authenticate ---- */

int at_protocol_web_authenticate(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth, char **cred)
{
    /* Runs the same security exchange as at_protocol_authenticate, but sends no public key and
       stores nothing: the broker's answer to the web credential packet is handed to the caller as
       received. */
    at_protocol_cmd_t *cmd = NULL;
    at_client_proxy_t *proxy = NULL;
    qlnsat_userinfo_t *user;
    char *text = NULL;
    int rc;

    if (cred == NULL || auth == NULL || auth->userinfo == NULL)
        return PUT(FN_WEB_AUTH, QLNSAT_ERR_INVALIDARG, "Invalid userinfo for Authenticate call");
    *cred = NULL;
    user = auth->userinfo;
    /* Refused before the command is built, so there is nothing to free yet. */
    if (str_eq(user->domain.domaintype, LOCALHOST))
        return PUT(FN_WEB_AUTH, QLNSAT_ERR_DOMAINTYPE,
                   "localhost is an invalid domain type for WebAuthenticate");
    rc = begin_authentication(FN_WEB_AUTH, user, &cmd);
    if (rc != 0)
        return rc;
    proxy = get_proxy_obj(h, auth->brokerinfo);
    if (proxy == NULL) {
        at_free(cmd);
        return PUT(FN_WEB_AUTH, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    }
    rc = proxy->method->set_authinfo(proxy, auth);
    if (rc == 0)
        rc = connect_and_send_auth(h, proxy, cmd, NULL);
    if (rc == 0) {
        rc = proxy->method->send_and_recv_packet(proxy, h, AT_PKT_WEB_CREDENTIAL, &text);
        /* An exchange that succeeds without any text is turned into an error, so a return of 0
           means *cred is set. */
        if (rc == 0 && text == NULL)
            rc = PUT(FN_WEB_AUTH, QLNSAT_ERR_WEBCREDRECV, "empty web credential");
        if (rc != 0)
            PUT(FN_WEB_AUTH, rc,
                "Failed to send / recv the web credential data after authentication to AB");
    }
    if (rc == 0) {
        *cred = text;
        /* Ownership moves to the caller; the free below then has nothing to release. On a failure
           it releases whatever text had arrived. */
        text = NULL;
        at_err_clear();
        kqrlog_msg(3, "Web Authentication successful.\n");
    }
    at_free(text);
    finalize_proxy(&proxy);
    at_free(cmd);
    return rc;
}

/* ---- credential_renew ---- */

int at_protocol_credential_renew(at_protocol_handle_t *h, const char *cred,
                                 const qlnsat_brokerinfo_t *broker, char **renewed)
{
    /* A renewal authenticates with the credential itself instead of a login: it is presented on
       the connection, a public key is sent as in at_protocol_authenticate, and the new chain
       replaces the old leaf's in the store. The user comes from the old credential, not from the
       caller. */
    qlnsat_credential_detials_t *details = NULL;
    qlnsat_brokerinfo_t *found = NULL;
    at_protocol_cmd_t *cmd = NULL;
    at_client_proxy_t *proxy = NULL;
    STACK_OF(X509) *old_chain = NULL, *chain = NULL;
    qlnsat_credmgr_t *cm;
    EVP_PKEY *pub = NULL;
    at_string_t pub_text = {NULL, 0};
    char *text = NULL;
    X509 *old_leaf;
    int rc;

    if (renewed == NULL || cred == NULL)
        return PUT(FN_RENEW, QLNSAT_ERR_INVALIDARG, "credential NULL");
    *renewed = NULL;
    kqrlog_msg(3, "Renewing credential : %s \n", cred);
    if (to_STACK_OF_X509(cred, &old_chain) != 0) {
        kqrlog_msg(1, "%s(%d) Failed to convert into chain \n", AT_ERR_SOURCE, __LINE__);
        return PUT(FN_RENEW, QLNSAT_ERR_CREDENTIAL, "cert error");
    }
    /* sk_X509_value gives NULL for an empty stack, which covers a text without certificates. The
       leaf is borrowed from old_chain, so that stack must live until the new chain has been
       stored. */
    old_leaf = sk_X509_value(old_chain, 0);
    if (old_leaf == NULL) {
        rc = PUT(FN_RENEW, QLNSAT_ERR_CREDENTIAL, "cert error");
        goto out;
    }
    rc = at_protocol_extract_info(h, cred, &details, NULL, AT_EXTRACT_NO_TYPE_OK);
    if (rc != 0)
        goto fail;
    rc = fill_brokerinfo(at_client_get_lcl_cfg_ctx(h), at_client_get_gbl_cfg_ctx(h),
                         details->userinfo, broker, &found);
    /* Without a broker named and none mapped to the domain, the credential goes back to the
     * broker it came from, which the store recorded with it. */
    if (found == NULL && broker == NULL) {
        /* A store need not offer get_cert_broker, hence the test of the method pointer. If the
           caller did name a broker this path is skipped, so the credential is not sent to a
           different one. */
        qlnsat_credmgr_t *store_cm = at_client_get_cred_mgr_ctx(h);
        if (store_cm != NULL && store_cm->certstore != NULL &&
            store_cm->certstore->method->get_cert_broker != NULL &&
            store_cm->certstore->method->get_cert_broker(store_cm->certstore, old_leaf,
                                                         &found) == 0)
            rc = 0;
    }
    /* Whatever code the look-ups gave, the caller sees QLNSAT_ERR_BROKERINFO. The test of found
       also catches a look-up that returned 0 without a broker. */
    if (rc != 0 || found == NULL) {
        rc = PUT(FN_RENEW, QLNSAT_ERR_BROKERINFO, "Unable to find brokerinfo");
        goto out;
    }
    proxy = get_proxy_obj(h, found);
    if (proxy == NULL) {
        rc = PUT(FN_RENEW, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
        goto out;
    }
    rc = proxy->method->set_brokerinfo(proxy, found);
    if (rc == 0)
        rc = fill_renew_cmd(details->userinfo, &cmd);
    if (rc != 0)
        goto out;
    /* The old credential is passed as the one to present; at_protocol_authenticate passes NULL at
       this point because it has none yet. */
    rc = proxy->method->connect_to_server(proxy, h, AT_CONNECT_MODE_MUTUAL, cred);
    if (rc != 0) {
        PUT(FN_RENEW, rc, "Failed to connect to the server");
        goto fail;
    }
    rc = proxy->method->set_authtype(proxy, h, cmd->label);
    if (rc != 0) {
        PUT(FN_RENEW, rc, "Failed to set the authorization type");
        goto fail;
    }
    /* The renewal variant of the exchange. As in connect_and_send_auth, the type from the
       command's label must be set first. */
    rc = proxy->method->communicate_security_context_renew(proxy, h, cmd->text);
    if (rc != 0) {
        PUT(FN_RENEW, rc, "Failed to communicate the security context");
        goto fail;
    }
    cm = at_client_get_cred_mgr_ctx(h);
    if (cm == NULL) {
        rc = PUT(FN_RENEW, QLNSAT_ERR_INVALIDARG, "Invalid credmanager context");
        goto out;
    }
    if (cm->method->get_keystore(cm) == NULL) {
        rc = PUT(FN_RENEW, QLNSAT_ERR_INVALIDARG, "Invalid key store context");
        goto out;
    }
    {
        /* A broker's own certificate is renewed for the broker key pair. */
        qlnsat_keystore_t *ks = cm->method->get_keystore(cm);
        if (is_auth_broker(old_leaf))
            ks->method->get_AB_pubkey(ks, &pub);
        else
            ks->method->get_pubkey(ks, &pub);
        /* Only the public key is fetched, as it is all that is sent; the getters' results are
           ignored and a NULL pointer stands for a failed look-up. */
        if (pub == NULL) {
            rc = PUT(FN_RENEW, QLNSAT_ERR_NOTFOUND, "Unable to find rsa public key from keystore");
            goto out;
        }
    }
    rc = RSA_to_at_string_t(pub, &pub_text);
    if (rc != 0) {
        rc = PUT(FN_RENEW, rc, "Failed to convert public key from RSA to string");
        goto out;
    }
    rc = proxy->method->send_public_key(proxy, h, at_conststr(&pub_text));
    if (rc != 0)
        goto out;
    rc = proxy->method->retrieve_certificate(proxy, h, &text);
    if (rc != 0) {
        PUT(FN_RENEW, rc, "Failed to receive the certificate from the server");
        goto out;
    }
    /* The count is read only after the conversion succeeded. A converted text with no certificate
       in it is refused too, since the leaf is needed next. */
    if (to_STACK_OF_X509(text, &chain) != 0 || sk_X509_num(chain) <= 0) {
        rc = PUT(FN_RENEW, QLNSAT_ERR_GETCERT,
                 "Failed to convert the received certificate to stack of X509");
        goto out;
    }
    /* Comparing with the user read from the old credential means a renewal cannot change the
       identity: the new leaf must name the same user and carry the key just sent. */
    rc = check_issued(sk_X509_value(chain, 0), pub, details->userinfo);
    /* A renewal that cannot replace the stored chain has not renewed it. */
    if (rc == 0)
        rc = cm->method->store_certificate_chain(cm, details->userinfo, proxy->broker, chain,
                                                 old_leaf);
    if (rc != 0)
        goto fail;
    *renewed = text;
    /* The caller owns the text from here; clearing the pointer keeps the clean-up from freeing it. */
    text = NULL;
    at_err_clear();
    goto out;
fail:
    PUT(FN_RENEW, rc, "credential_renew");
out:
    /* old_leaf goes with this stack and must not be freed by itself. */
    sk_X509_pop_free(old_chain, X509_free);
    sk_X509_pop_free(chain, X509_free);
    at_free(text);
    at_strfini(&pub_text);
    EVP_PKEY_free(pub);
    finalize_proxy(&proxy);
    at_free(cmd);
    at_free(found);
    at_free(details);
    return rc;
}

/* ---- setup_trust ---- */

int get_peer_root(X509 *cert, STACK_OF(X509) *chain, X509 **root)
{
    /* Finds the root by walking from cert to its issuer until a certificate counts as root. The
       store serves only as a pool to look issuers up in: no chain is verified and nothing about
       trust is decided. On success *root is a separate copy the caller frees; on failure it is
       NULL. */
    X509_STORE *store = NULL;
    X509_STORE_CTX *ctx = NULL;
    X509 *cur = NULL;
    int rc = 0, i, steps = 0;

    *root = NULL;
    if (cert == NULL)
        return PUT(FN_PEER_ROOT, QLNSAT_ERR_INVALIDARG, "peer itself null");
    store = X509_STORE_new();
    if (store == NULL)
        return PUT(FN_PEER_ROOT, QLNSAT_ERR_CERTSTORE, "Unable to alloc X509_STORE");
    /* A NULL chain has the count -1, so the loop does not run; a cert that is itself a root is
       still found without any chain. The store takes its own references, so the caller's stack
       stays as it was. */
    for (i = 0; i < sk_X509_num(chain); i++) {
        if (X509_STORE_add_cert(store, sk_X509_value(chain, i)) != 1) {
            rc = PUT(FN_PEER_ROOT, QLNSAT_ERR_PEERROOT,
                     "Unable to add cert to X509_STORE used for peer's root search");
            goto out;
        }
    }
    ctx = X509_STORE_CTX_new();
    if (ctx == NULL || X509_STORE_CTX_init(ctx, store, cert, NULL) != 1) {
        rc = PUT(FN_PEER_ROOT, QLNSAT_ERR_CERTSTORE, "Unable to alloc X509_STORE_CTX");
        goto out;
    }
    /* cur always holds a reference of its own, so the loop and the clean-up can free it the same
       way whether it is the caller's certificate or an issuer. */
    X509_up_ref(cert);
    cur = cert;
    /* A chain that loops would never reach a self-issued certificate. */
    while (!is_root(cur)) {
        X509 *issuer = NULL;
        /* The limit allows 64 look-ups. For a leaf under one intermediate the root is reached at
           step 2; for two certificates that issued each other, the 65th step fails before another
           look-up. */
        if (++steps > 64 || X509_STORE_CTX_get1_issuer(&issuer, ctx, cur) != 1 ||
            issuer == NULL) {
            rc = PUT(FN_PEER_ROOT, QLNSAT_ERR_PEERROOT, "Unable to find the peer's root cert");
            goto out;
        }
        /* The current certificate is released only after its issuer was found, since the look-up
           reads it. X509_STORE_CTX_get1_issuer returns a new reference, which cur takes over. */
        X509_free(cur);
        cur = issuer;
    }
    *root = X509_dup(cur);
    if (*root == NULL)
        rc = PUT(FN_PEER_ROOT, QLNSAT_ERR_NOMEM, "Unable to dup X509 cert");
out:
    X509_free(cur);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return rc;
}

/* The broker's root (from the chain it sends on an encrypted connection that does not verify
 * it) and the broker's certificate text (packet 12). */
static int get_brokers_public_key(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                                  X509 **root, char **broker_text)
{
    /* The proxy lives only for this call. The peer's chain is read from its transport, so it has
       to be used before the proxy is finalized; root and broker_text outlive it. */
    at_client_proxy_t *proxy = get_proxy_obj(h, broker);
    X509 *peer = NULL;
    int rc;

    *root = NULL;
    *broker_text = NULL;
    if (proxy == NULL)
        return PUT(FN_SETUP_TRUST, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    rc = proxy->method->set_brokerinfo(proxy, broker);
    if (rc == 0 && proxy->transport == NULL)
        rc = PUT(FN_SETUP_TRUST, QLNSAT_ERR_INVALIDARG, "Unable to get client transport from proxyt");
    /* This mode is for a broker whose root is not trusted yet, so no credential is passed. The
       connection's own code is replaced by QLNSAT_ERR_CONNECT. */
    if (rc == 0 &&
        proxy->method->connect_to_server(proxy, h, AT_CONNECT_MODE_TRUST_SETUP, NULL) != 0)
        rc = PUT(FN_SETUP_TRUST, QLNSAT_ERR_CONNECT, "Failed to connect to the server");
    if (rc == 0) {
        /* The peer certificate is released below, whereas the chain is only borrowed from the
           transport and must not be freed. A NULL peer is turned into an error by get_peer_root. */
        peer = proxy->transport->method->get_peer_cert(proxy->transport);
        rc = get_peer_root(peer, proxy->transport->method->get_peer_cert_chain(proxy->transport),
                           root);
    }
    if (rc == 0)
        rc = proxy->method->get_brokers_cert(proxy, h, broker_text);
    /* Neither output survives a failure, even if the root was already found, so
       at_protocol_setup_trust can return at once without freeing them. */
    if (rc != 0) {
        X509_free(*root);
        *root = NULL;
        at_free(*broker_text);
        *broker_text = NULL;
        PUT(FN_SETUP_TRUST, rc, "Failed to gets brokers public key");
    }
    X509_free(peer);
    finalize_proxy(&proxy);
    return rc;
}

/* The digests to compare the root with, as the certificate store compares them (SHA-1). A
 * caller's SHA-256 fingerprint that matches the root stands for the root's SHA-1 one; none
 * that matches leaves none. *count is how many of *out are usable. */
static int sha1_digests(X509 *root, const qlnsat_trust_handling_t *handling, int *mode,
                        unsigned char sha1[QLNSAT_SHA1_DIGEST_SIZE],
                        const unsigned char *const **out, const unsigned char **one,
                        int *count)
{
    unsigned char sha256[QLNSAT_SHA256_DIGEST_SIZE];
    unsigned int n = 0;
    int i;

    *out = (const unsigned char *const *)handling->digests;
    *count = handling->count;
    /* Without the SHA-256 flag the caller's digests and count are passed through as they are, and
       sha1 and one stay unset. */
    if (!(*mode & QLNSAT_TRUST_DIGEST_SHA256))
        return 0;
    *mode &= ~QLNSAT_TRUST_DIGEST_SHA256;
    *out = one;
    *count = 0;
    /* sha1 and one are storage of the caller because *out leads to them after this function
       returns. Both digests are computed before comparing, so a match below only has to point at
       the SHA-1 value. */
    if (X509_digest(root, EVP_sha256(), sha256, &n) != 1 || n != sizeof sha256 ||
        get_hash(root, sha1) != 0)
        return PUT(FN_SETUP_TRUST, QLNSAT_ERR_CERT, "Unable to calculate the root's digests");
    /* NULL entries are skipped. With three fingerprints of which the second matches, the result is
       one SHA-1 digest and a count of 1. With no match the count stays 0 and the call still
       returns 0; at_protocol_setup_trust refuses that in a digest-checked mode. */
    for (i = 0; i < handling->count; i++)
        if (handling->digests != NULL && handling->digests[i] != NULL &&
            memcmp(handling->digests[i], sha256, sizeof sha256) == 0) {
            *one = sha1;
            *count = 1;
            /* One match is enough, as every match would lead to the same SHA-1 digest of this
               root. */
            break;
        }
    return 0;
}

/* Logs the root's fingerprints for the caller who is to decide on it. */
static void log_root_digests(X509 *root)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    /* Three characters for each byte of the longest digest, plus the end of the string. */
    char hex[3 * EVP_MAX_MD_SIZE + 1];
    unsigned int n = 0, i;
    const EVP_MD *mds[2] = {EVP_sha1(), EVP_sha256()};
    const char *names[2] = {"SHA-1", "SHA-256"};

    for (int k = 0; k < 2; k++) {
        /* A digest that cannot be computed is left out of the log; it has no effect on the trust
           decision. */
        if (X509_digest(root, mds[k], d, &n) != 1)
            continue;
        /* Each write covers up to two digits, a colon and the terminator, and the next one starts
           3 further on, over that terminator. The last byte gets no colon, so 0A FF becomes
           "0A:FF". */
        for (i = 0; i < n; i++)
            snprintf(hex + 3 * i, 4, i + 1 < n ? "%02X:" : "%02X", d[i]);
        kqrlog_msg(3, "Root certificate %s fingerprint: %s\n", names[k], hex);
    }
}

/* Fetches the broker's root and certificate, decides by security level and handling record whether
   the root needs a digest, and adds it as a trust point. On success *root_out is the root's text.
   When the trust step itself fails it is the root's text followed by the broker's, so the caller
   can inspect them; after earlier failures it is NULL. The caller frees it. */
int at_protocol_setup_trust(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                            const int *security_level, const qlnsat_trust_handling_t *handling,
                            char **root_out)
{
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);
    STACK_OF(X509) *root_chain = NULL, *broker_chain = NULL;
    const unsigned char *const *digests = NULL;
    const unsigned char *one = NULL;
    unsigned char sha1[QLNSAT_SHA1_DIGEST_SIZE];
    X509 *root = NULL;
    char *broker_text = NULL;
    qlnsat_credential_t root_text = NULL;
    int32_t level = 0, skew = 0, first = 0;
    /* count stays 0 unless sha1_digests sets it. added only receives an output of the trust point
       calls and is not read here. */
    int rc, count = 0, mode = QLNSAT_TRUST_MODE_NO_DIGEST, added = 0, checked;

    if (root_out != NULL)
        *root_out = NULL;
    if (cm == NULL)
        return PUT(FN_SETUP_TRUST, QLNSAT_ERR_INVALIDARG, "Invalid credmanager context");
    if (cm->method->get_keystore(cm) == NULL)
        return PUT(FN_SETUP_TRUST, QLNSAT_ERR_INVALIDARG, "Invalid key store context");
    if (broker == NULL || handling == NULL)
        return PUT(FN_SETUP_TRUST, QLNSAT_ERR_INVALIDARG, "brokerinfo or handlinginfo NULL");
    /* A level given by the caller takes precedence over the stored one; if the getter leaves level
       untouched, it is 0. */
    if (security_level != NULL)
        level = *security_level;
    else
        cm->method->get_security_level(cm, &level);
    cm->method->get_clock_skew_tolerance(cm, &skew);

    rc = get_brokers_public_key(h, broker, &root, &broker_text);
    if (rc != 0)
        return rc;
    /* Checked ahead of the trust decision, so an expired root is refused even at the levels that
       ask for no digest. */
    if (has_expired(root, (int)skew)) {
        rc = PUT(FN_SETUP_TRUST, QLNSAT_ERR_CERTEXPIRED, "Peer root cert is expired");
        goto out;
    }
    /* How the root is trusted: by the level, the first-broker flag and the caller's record. */
    if (level == 1)
        cm->method->get_is_first_broker_flag(cm, &first);
    /* Records left by the getters above are dropped, so that those found after a failure belong to
       the trust decision. */
    at_err_clear();
    /* Level 0 takes the root without a digest, whatever the handling record says. Level 1 does so
       only while the first-broker flag is set; with the flag at 0 it follows the caller's record
       as level 2 does. */
    if (level == 0 || (level == 1 && first != 0)) {
        mode = QLNSAT_TRUST_MODE_NO_DIGEST;
    } else if (level == 1 || level == 2) {
        mode = handling->mode;
        rc = sha1_digests(root, handling, &mode, sha1, &digests, &one, &count);
        if (rc != 0)
            goto out;
    } else {
        /* Any other level passes no digests: count stays 0, so unless the remaining mode is
           QLNSAT_TRUST_MODE_NO_DIGEST the call ends in QLNSAT_ERR_ROOTHASH below. */
        mode = handling->mode & ~QLNSAT_TRUST_DIGEST_SHA256;
    }
    /* Logged before the decision, so the fingerprints are available when the root is then refused
       as well. */
    log_root_digests(root);

    rc = to_qlnsat_credential_t_from_X509(root, &root_text, NULL);
    if (rc == 0) {
        root_chain = sk_X509_new_null();
        /* The stack takes over one reference and the variable root keeps the other, which is why
           the count is raised only after a successful push; both are released at the end. */
        if (root_chain == NULL || sk_X509_push(root_chain, root) <= 0)
            rc = PUT(FN_SETUP_TRUST, QLNSAT_ERR_NOMEM, "setup_trust");
        else
            X509_up_ref(root);
    }
    /* Missing broker text is converted as an empty string so that the parser is not given NULL. */
    if (rc == 0 && to_STACK_OF_X509(broker_text != NULL ? broker_text : "", &broker_chain) != 0)
        rc = PUT(FN_SETUP_TRUST, QLNSAT_ERR_CREDENTIAL, "setup_trust");
    if (rc != 0)
        goto out;

    /* A digest-checked mode without a digest to compare has nothing that could vouch for the
     * root: it is refused, never taken as "trust it". */
    checked = mode != QLNSAT_TRUST_MODE_NO_DIGEST;
    /* Refused here without calling the credential manager, so an empty digest list is never left
       to its interpretation. */
    if (checked && count <= 0)
        rc = PUT(FN_SETUP_TRUST, QLNSAT_ERR_ROOTHASH, "No digest matches the broker's root");
    else
        rc = cm->method->add_trustpoint_from_chain(cm, root_chain, digests, count, mode, &added);
    if (rc == 0) {
        /* At level 1 the flag keeps the value read above; at all other levels it is set to 0. */
        cm->method->set_is_first_broker_flag(cm, level == 1 ? first : 0);
        /* The broker's own chain follows under the same mode and digests, but its result is
           ignored: the root is what this call reports on. Records it leaves are cleared next. */
        if (sk_X509_num(broker_chain) > 0)
            cm->method->add_trustpoint_from_chain(cm, broker_chain, digests, count, mode, &added);
        at_err_clear();
        if (root_out != NULL) {
            size_t n = strlen(root_text);
            *root_out = at_alloc((int)n + 1);
            if (*root_out == NULL)
                rc = PUT(FN_SETUP_TRUST, QLNSAT_ERR_NOMEM, "Unable to alloc root_strs ");
            else
                memcpy(*root_out, root_text, n + 1);
        }
    } else {
        /* The broker's chain is offered all the same; its outcome is not this call's. */
        if (!(checked && count <= 0) && sk_X509_num(broker_chain) > 0)
            cm->method->add_trustpoint_from_chain(cm, broker_chain, digests, count, mode, &added);
        PUT(FN_SETUP_TRUST, rc, "setup_trust");
        if (root_out != NULL) {
            /* Both texts are joined in one buffer: with 1200 and 1500 characters it takes 2701
               bytes, the terminator at index 2700. If the allocation fails, *root_out stays NULL
               and rc keeps the trust failure. */
            size_t a = strlen(root_text), b = broker_text != NULL ? strlen(broker_text) : 0;
            char *both = at_alloc((int)(a + b + 1));
            if (both != NULL) {
                memcpy(both, root_text, a);
                if (b > 0)
                    memcpy(both + a, broker_text, b);
                both[a + b] = '\0';
                *root_out = both;
            }
        }
    }
out:
    /* Releases the stack's reference to the root; the one held by the variable root follows
       separately. */
    sk_X509_pop_free(root_chain, X509_free);
    sk_X509_pop_free(broker_chain, X509_free);
    X509_free(root);
    at_free(root_text);
    at_free(broker_text);
    return rc;
}

/* ---- send_register_unregister ---- */

int at_protocol_send_register_unregister(at_protocol_handle_t *h, const char *cred,
                                         const qlnsat_brokerinfo_t *broker,
                                         const at_service_record_t *service)
{
    /* The credential serves twice: its user record goes into the broker look-up, and it is
       presented on the connection. The command text comes from the service record alone. */
    qlnsat_credential_detials_t *details = NULL;
    qlnsat_brokerinfo_t *found = NULL;
    at_protocol_cmd_t *cmd = NULL;
    at_client_proxy_t *proxy = NULL;
    at_string_t answer = {NULL, 0};
    int rc, records;

    if (cred == NULL || broker == NULL)
        return PUT(FN_REGISTER, QLNSAT_ERR_INVALIDARG, "credential or brokerinfo NULL");
    if (service == NULL)
        return PUT(FN_REGISTER, QLNSAT_ERR_INVALIDARG, "service record NULL");
    rc = at_protocol_extract_info(h, cred, &details, NULL, AT_EXTRACT_NO_TYPE_OK);
    if (rc == 0)
        rc = fill_brokerinfo(at_client_get_lcl_cfg_ctx(h), at_client_get_gbl_cfg_ctx(h),
                             details->userinfo, broker, &found);
    /* The assignment inside the test runs only while rc is 0, so a failed look-up leaves proxy
       NULL, which finalize_proxy accepts. */
    if (rc == 0 && (proxy = get_proxy_obj(h, found)) == NULL)
        rc = PUT(FN_REGISTER, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    if (rc == 0)
        rc = proxy->method->set_brokerinfo(proxy, found);
    /* The unregister field decides the direction: any non-NULL value builds the command that
       removes the registration. */
    if (rc == 0)
        rc = service->unregister != NULL ? fill_unregister_cmd(service, &cmd)
                                         : fill_register_cmd(service, &cmd);
    /* Compared with the count after the exchange. If it was 2 and is now 3, the exchange itself
       recorded a failure and a closing record is added; if it is still 2, the code is only logged. */
    records = at_err_count();
    if (rc == 0)
        rc = connect_send_and_recv_cmd(h, proxy, AT_PKT_SERVICE_REG, cmd, AT_CONNECT_MODE_MUTUAL,
                                       cred, &answer);
    /* A result without a new record is the broker's own answer, not a failed exchange. */
    if (rc != 0 && at_err_count() == records)
        kqrlog_msg(1, "%s(%d) The broker answered the registration with %d\n", AT_ERR_SOURCE,
                   __LINE__, rc);
    else if (rc != 0)
        PUT(FN_REGISTER, rc, "send_register");
    /* The answer's text is dropped; the caller gets the result code alone. */
    at_strfini(&answer);
    finalize_proxy(&proxy);
    at_free(cmd);
    at_free(found);
    at_free(details);
    return rc;
}
