/* Turns a local identity into a certificate credential. at_localhost_validate reads the calling
   process's identity and the host UUID, then settles whose credential is wanted: with a user name,
   client and server plug-in objects exchange packets until one type accepts, otherwise the process
   identity stands. Name, groups and UUID then go to at_get_lhc, and only its not-found answer
   leads on to at_generate_lhc. The strings filled on the way belong to at_localhost_validate; the
   user record it passes down merely points into them, so they must stay alive until both calls
   have returned. */
#define AT_ERR_SOURCE "at_localhost"

#include "client/protocol/at_protocol_localhost.h"

#include <string.h>

#include <openssl/x509.h>

#include "client/api/at_client_config.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_string.h"
#include "client/credmgr/at_cert.h"
#include "client/credmgr/key_store.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/pluginframe/authenticate_api.h"
#include "client/pluginframe/pluginloader.h"
#include "client/protocol/at_protocol.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"
#include "uuid/api/include/os_uuid.h"

#define LOCALHOST "localhost"
/* A plug-in pair that has not finished after this many rounds never will. */
#define AT_LHC_MAX_ROUNDS 20

/* Pushes an error record and yields the code again, which is what lets the functions below write
   "return PUT(...)" in one step. */
#define PUT(code, text) AT_ERR_PUT(AT_LIB_PROTOCOL, 0, (code), (text))

/* Gives an empty text for a null one, so the result can go straight to strcmp or a %s in the log.
   It points into the string and is valid only until that string is finalized or refilled. */
static const char *cstr(const at_string_t *s)
{
    return s->str != NULL ? s->str : "";
}

/* Null and empty count as the same text. at_get_lhc depends on this: a stored certificate without
   a UUID matches a host whose UUID could not be had, and is reused instead of being made again. */
static int same_text(const char *a, const char *b)
{
    return strcmp(a != NULL ? a : "", b != NULL ? b : "") == 0;
}

/* The host's UUID text into uuid (left empty when it cannot be had: validation goes on without
 * it, the credential then carries none). */
static void get_uuidstr(at_string_t *uuid)
{
    uuid_handle_t uh = NULL;
    char *text = NULL;
    int len = 0;

    if (uuid_initialize(NULL, 0, &uh) != 0) {
        PUT(QLNSAT_ERR_HOSTUUID, "Unable to initialize the UUID module");
        return;
    }
    if (get_os_uuid_str(uh, &text, &len) != 0) {
        os_uuid *u = NULL;
        int rc;

        text = NULL;
        /* Without reset: a stored UUID that merely failed to read is never replaced here. */
        rc = create_os_uuid(uh, &u, 0);
        /* A UUID that already exists counts like a newly created one, provided the object came
           back. Any other outcome leaves text null, which ends in the error record below and an
           empty uuid. */
        if ((rc == UUID_SUCCESS || rc == UUID_ERR_EXISTS) && u != NULL &&
            os_uuid_to_string(uh, u, &text, &len) != 0)
            text = NULL;
        uuid_free(uh, u);
    }
    if (text != NULL) {
        if (at_strninit(uuid, text, len) != 0)
            at_strinit(uuid, NULL);
        kqrlog_msg(3, "The get uuidstr: %s", cstr(uuid));
    } else {
        PUT(QLNSAT_ERR_HOSTUUID, "Unable get or create UUID");
    }
    /* The text is released through uh, so terminating the handle has to come last. */
    uuid_free(uh, text);
    uuid_terminate(uh);
}

/* finalize is reached through the packet's own method table and therefore runs before at_free.
   Nulling the pointer turns a second call into a no-op, and try_plugin can pass both packets
   whether or not they were created. */
static void free_packet(at_msgpacket_t **pkt)
{
    if (*pkt != NULL) {
        (*pkt)->methods->finalize(*pkt);
        at_free(*pkt);
        *pkt = NULL;
    }
}

/* A packet of type 5 holding the command text (without its terminating zero). */
static int command_packet(const char *text, at_msgpacket_t **out)
{
    int rc;

    *out = at_msgpacket_new(AT_PKT_SEC_CONTEXT, 0);
    if (*out == NULL)
        return PUT(QLNSAT_ERR_NOMEM, "at_localhost_auth");
    rc = (*out)->methods->set_data(*out, text, (int)strlen(text));
    /* The packet is released before the code is returned: after a failure *out is null and the
       caller has nothing to clean up. */
    if (rc != 0) {
        free_packet(out);
        return PUT(rc, "at_localhost_auth");
    }
    return 0;
}

/* One attempt with the plug-in pair of a domain type: the client and server steps alternate
 * until either side reports completion, a step fails, or the rounds run out. 0 when the server
 * side completed; the names and groups then come from its object. *fatal is set when the
 * failure must end the whole sequence. */
static int try_plugin(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth, const char *cmd_text,
                      const char *type, at_string_t *user, at_string_t *domain,
                      at_string_t *groups, int *ran, int *fatal)
{
    /* Two separate objects of the same type are made, one for the client's steps and one for the
       server's. Both are finalized here, on every path that created them. */
    authenticate_t *cli, *srv;
    at_msgpacket_t *in = NULL, *out = NULL;
    int rc = 0, cli_done = 0, srv_done = 0;
    const char *who = auth->userinfo != NULL ? auth->userinfo->name : NULL;

    *ran = 0;
    *fatal = 0;
    cli = get_authenticate_t(type, h);
    if (cli == NULL) {
        kqrlog_msg(3, "client side plugin %s not found", type);
        return 0;
    }
    /* The client object gets the user record through this field, while the server object is given
       auth as an argument in each round. */
    cli->authinfo = auth;
    srv = get_authenticate_t(type, h);
    if (srv == NULL) {
        kqrlog_msg(3, "client side plugin %s not found", type);
        auth_finalize(&cli);
        return 0;
    }
    *ran = 1;
    set_auth_data_type(cli, QLNSAT_AUTH_DATA_LOCALHOST);
    set_auth_data_type(srv, QLNSAT_AUTH_DATA_LOCALHOST);

    /* Both packets start with the same command text. From then on they form a ring: out carries
       data from client to server, in carries it back, and each step overwrites the packet the
       other side reads next. */
    rc = command_packet(cmd_text, &in);
    if (rc == 0)
        rc = command_packet(cmd_text, &out);
    /* Marking this fatal keeps at_localhost_auth from going on to the next type, so this error is
       the one its caller sees. */
    if (rc != 0) {
        *fatal = 1;
        goto done;
    }

    cli->complete = 0;
    srv->complete = 0;
    /* An exchange that completes in its twentieth round still counts. One that needs twenty-one
       leaves the loop with rc 0 and neither flag set, and becomes QLNSAT_ERR_AUTHFAILED below. */
    for (int round = 0; round < AT_LHC_MAX_ROUNDS; round++) {
        rc = generate_client_context(cli, in, out);
        if (rc != 0)
            break;
        /* The server reads what the client produced and answers into the client's input. */
        rc = generate_server_context(srv, auth, out, in);
        if (rc != 0)
            break;
        is_operation_complete(cli, &cli_done);
        is_operation_complete(srv, &srv_done);
        if (cli_done || srv_done)
            break;
    }

    /* Completion of the server side alone decides success; if just the client is done, rc is 0 but
       control falls through to the failure part. The names are asked of the server object, so the
       credential carries the identity it reports rather than the text the caller passed in. */
    if (rc == 0 && srv_done) {
        rc = get_user_information(srv, user);
        if (rc == 0)
            rc = get_domain_information(srv, domain);
        if (rc == 0)
            rc = get_prpl_groups(srv, groups);
        /* The exchange succeeded but the identity could not be read in full. The sequence ends
           here, and at_localhost_auth clears the strings that were already filled. */
        if (rc != 0) {
            PUT(rc, "at_localhost_auth");
            *fatal = 1;
        } else {
            kqrlog_msg(3, "user %s authenticated using plugin %s", cstr(user), type);
        }
        goto done;
    }
    if (rc == 0)
        rc = QLNSAT_ERR_AUTHFAILED;
    kqrlog_msg(3, "authentication failed for user %s using plugin %s; err %d",
               who != NULL ? who : "", type, rc);
    /* The plug-in refused the name or password: no other plug-in gets to try them. */
    if (rc == QLNSAT_ERR_CREDENTIAL)
        *fatal = 1;

done:
    free_packet(&in);
    free_packet(&out);
    auth_finalize(&cli);
    auth_finalize(&srv);
    return rc;
}

/* Password mode: the domain types of "ClientAuthSequence" (else the default sequence) are tried
 * in order until one's plug-in accepts the caller. */
static int at_localhost_auth(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth,
                             const at_protocol_cmd_t *cmd, at_string_t *user,
                             at_string_t *domain, at_string_t *groups)
{
    at_string_t seq = {NULL, 0};
    const char *p;
    /* This value stands when no type in the sequence yields a pair of plug-in objects, for
       instance when the setting holds nothing but blanks. */
    int result = QLNSAT_ERR_AUTHFAILED;

    if (cmd == NULL || cmd->text == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "at_localhost_auth");
    if (at_client_config_getval(h, NULL, "ClientAuthSequence", ATCONFIG_VALUE_STRING, &seq) != 0 ||
        at_strlen(&seq) == 0) {
        at_strfini(&seq);
        if (at_strinit(&seq, AT_LHC_DEFAULT_AUTH_SEQUENCE) != 0)
            return PUT(QLNSAT_ERR_NOMEM, "at_localhost_auth");
    }

    p = seq.str;
    while (*p != '\0') {
        char type[128];
        size_t n = 0;
        int ran = 0, fatal = 0, rc;

        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            break;
        while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t')
            n++;
        /* The name needs room for its terminating zero, so 127 characters is the longest that is
           tried. A longer one is logged and passed over, leaving the running result as it was. */
        if (n >= sizeof type) {
            kqrlog_msg(3, "client side plugin %.*s not found", (int)n, p);
            p += n;
            continue;
        }
        memcpy(type, p, n);
        type[n] = '\0';
        p += n;

        rc = try_plugin(h, auth, cmd->text, type, user, domain, groups, &ran, &fatal);
        if (!ran)
            continue; /* no object for this type: the running result stays */
        /* The last attempt that ran sets the result. For " qx nis " without an object for qx, the
           caller gets the error of nis. */
        result = rc;
        if (rc == 0 || fatal)
            break;
        /* Empties the strings for the next attempt. They may be finalized again after the loop and
           once more in at_localhost_validate, so the code relies on at_strfini leaving a string
           that can be finalized repeatedly. */
        at_strfini(user);
        at_strfini(domain);
        at_strfini(groups);
    }
    at_strfini(&seq);
    /* A refused password ends the loop under its own code but leaves this function as the general
       authentication failure; the log line in try_plugin still shows the original code. */
    if (result == QLNSAT_ERR_CREDENTIAL)
        result = QLNSAT_ERR_AUTHFAILED;
    if (result != 0) {
        at_strfini(user);
        at_strfini(domain);
        at_strfini(groups);
        PUT(result, "at_localhost_auth");
    }
    return result;
}

/* A stored credential of the user whose UUID and groups are the current ones, converted into
 * *cred. 0x6016 (no record pushed) when there is none that matches. */
static int at_get_lhc(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user, const char *groups,
                      const char *uuid, char **cred)
{
    STACK_OF(STACK_OF_X509) *chains = NULL;
    qlnsat_userinfo_t *eff = NULL;
    STACK_OF(X509) *first;
    X509 *cert;
    at_string_t u = {NULL, 0}, g = {NULL, 0};
    int rc;

    rc = cm->method->get_credentials(cm, user, NULL, &chains, &eff, 0);
    /* The effective user record is not used here, so it goes at once, ahead of the early returns. */
    at_free(eff);
    if (rc == QLNSAT_ERR_NOTFOUND)
        return rc;
    if (rc != 0)
        return PUT(rc, "at_get_lhc");
    /* Just the first certificate of the first chain is considered. Both first and cert are
       borrowed from chains, so the comparison and conversion must be done before chains is freed
       at the end. */
    first = chains != NULL && sk_STACK_OF_X509_num(chains) > 0
                ? sk_STACK_OF_X509_value(chains, 0) : NULL;
    cert = first != NULL && sk_X509_num(first) > 0 ? sk_X509_value(first, 0) : NULL;
    if (cert == NULL) {
        rc = QLNSAT_ERR_NOTFOUND;
        goto out;
    }
    if (get_uuid_name(cert, &u) != 0)
        at_strinit(&u, NULL);
    kqrlog_msg(3, "uuidstr_cert: %s", cstr(&u));
    if (!same_text(u.str, uuid)) {
        kqrlog_msg(3, "localhost cert UUID not matching");
        rc = QLNSAT_ERR_NOTFOUND;
        goto out;
    }
    if (get_groups(cert, &g) != 0)
        at_strinit(&g, NULL);
    /* The groups are compared as one text, so order matters: "root,adm" does not match "adm,root",
       and a new credential is made. */
    if (!same_text(g.str, groups)) {
        kqrlog_msg(3, "localhost cert groups not matching");
        rc = QLNSAT_ERR_NOTFOUND;
        goto out;
    }
    rc = to_qlnsat_credential_t_from_X509(cert, cred, NULL);
    if (rc != 0) {
        PUT(rc, "at_get_lhc");
        goto out;
    }
    kqrlog_msg(3, "matching localhost cert already present");
out:
    at_strfini(&u);
    at_strfini(&g);
    sk_STACK_OF_STACK_OF_X509_free(chains);
    return rc;
}

int at_generate_lhc(at_protocol_handle_t *h, qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                    const char *groups, const char *uuid, int save, char **cred)
{
    X509_NAME *name = NULL;
    X509 *cert = NULL;
    STACK_OF(X509) *chain = NULL;
    EVP_PKEY *pub = NULL, *priv = NULL;
    qlnsat_keystore_t *ks;
    at_string_t g = {NULL, 0}, u = {NULL, 0};
    int rc;

    (void)h;
    if (cred == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "at_generate_lhc");
    *cred = NULL;
    if (cm == NULL || cm->method == NULL || user == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "at_generate_lhc");
    rc = create_X509_name(user, &name);
    if (rc != 0)
        return PUT(rc, "at_generate_lhc");
    ks = cm->method->get_keystore(cm);
    if (ks == NULL || ks->method == NULL) {
        rc = PUT(QLNSAT_ERR_INVALIDARG, "Invalid key store context");
        goto out;
    }
    /* A failure can leave either key null, which EVP_PKEY_free accepts. Until make_cert is called
       the keys belong to this function, hence the frees here and in the next branch and none under
       out. */
    if (ks->method->get_pubkey(ks, &pub) != 0 || pub == NULL ||
        ks->method->get_privkey(ks, &priv) != 0 || priv == NULL) {
        EVP_PKEY_free(pub);
        EVP_PKEY_free(priv);
        rc = PUT(QLNSAT_ERR_NOTFOUND, "Unable to load key pair");
        goto out;
    }
    if (at_strinit(&g, groups) != 0 || at_strinit(&u, uuid) != 0) {
        EVP_PKEY_free(pub);
        EVP_PKEY_free(priv);
        rc = PUT(QLNSAT_ERR_NOMEM, "at_generate_lhc");
        goto out;
    }
    /* Self-signed: the subject is also the issuer, the profile's private key signs. make_cert
     * takes both keys over. */
    rc = make_cert(user, QLNSAT_CERT_LOCALBROKER, AT_LHC_VALIDITY, &g, NULL, &u, pub, NULL, NULL,
                   NULL, name, NULL, priv, &cert);
    if (rc != 0) {
        PUT(rc, "at_generate_lhc");
        goto out;
    }
    if (save) {
        kqrlog_msg(3, "saving LHC");
        chain = sk_X509_new_null();
        if (chain == NULL) {
            rc = PUT(QLNSAT_ERR_NOMEM, "Unable to alloc sk_X509_new");
            goto out;
        }
        /* The push does not add a reference. Taking one only after it succeeded keeps the count
           right on both paths: a failed push leaves one owner, a successful one leaves two, cert
           and chain, each released under out. */
        if (!sk_X509_push(chain, cert)) {
            rc = PUT(QLNSAT_ERR_CERTSTORE, "Stack push failed");
            goto out;
        }
        X509_up_ref(cert);
        rc = cm->method->store_certificate_chain(cm, user, NULL, chain, NULL);
        if (rc != 0) {
            PUT(rc, "at_generate_lhc");
            goto out;
        }
    }
    rc = to_qlnsat_credential_t_from_X509(cert, cred, NULL);
    if (rc != 0)
        PUT(rc, "at_generate_lhc");
out:
    at_strfini(&g);
    at_strfini(&u);
    X509_NAME_free(name);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    return rc;
}

int at_localhost_validate(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth,
                          const struct at_protocol_cmd_s *cmd, qlnsat_credmgr_t *cm, char **cred)
{
    authenticate_t *lh;
    at_string_t pname = {NULL, 0}, pdomain = {NULL, 0};
    at_string_t aname = {NULL, 0}, adomain = {NULL, 0};
    at_string_t groups = {NULL, 0}, uuid = {NULL, 0};
    qlnsat_userinfo_t lhu;
    int save, rc;

    if (cred == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "at_localhost_validate");
    *cred = NULL;
    if (cm == NULL || cm->method == NULL)
        return PUT(QLNSAT_ERR_INVALIDARG, "at_localhost_validate");

    lh = get_authenticate_t(LOCALHOST, h);
    if (lh == NULL)
        return PUT(QLNSAT_ERR_CLIENTPLUGIN, "get_authenticate_t failed for given domain type");
    set_auth_data_type(lh, QLNSAT_AUTH_DATA_LOCALHOST);
    /* Needed in password mode too, because these names decide further down whether the credential
       may be stored. */
    rc = curr_proc_prpl_context(lh, &pname, &pdomain);
    if (rc != 0) {
        PUT(rc, "at_localhost_validate");
        goto out;
    }

    get_uuidstr(&uuid);

    memset(&lhu, 0, sizeof lhu);
    lhu.domain.domaintype = (char *)LOCALHOST;
    if (auth != NULL && auth->userinfo != NULL && auth->userinfo->name != NULL) {
        rc = at_localhost_auth(h, auth, cmd, &aname, &adomain, &groups);
        if (rc != 0)
            goto out;
        /* lhu takes no copies: its name and domain point into aname and adomain, or into pname and
           pdomain in the other branch. An empty domain is passed on as null. */
        lhu.name = (char *)cstr(&aname);
        lhu.domain.domainname = at_strlen(&adomain) > 0 ? adomain.str : NULL;
        /* Only a credential of the calling process's own identity is kept. */
        save = strcmp(cstr(&aname), cstr(&pname)) == 0 &&
               strcmp(cstr(&adomain), cstr(&pdomain)) == 0;
    } else {
        rc = get_prpl_groups(lh, &groups);
        if (rc != 0) {
            PUT(rc, "at_localhost_validate");
            goto out;
        }
        lhu.name = (char *)cstr(&pname);
        lhu.domain.domainname = at_strlen(&pdomain) > 0 ? pdomain.str : NULL;
        save = 1;
    }

    /* A missing or outdated credential is replaced by a new one. Any other lookup error ends the
       call without generating anything. */
    rc = at_get_lhc(cm, &lhu, cstr(&groups), cstr(&uuid), cred);
    if (rc == QLNSAT_ERR_NOTFOUND)
        rc = at_generate_lhc(h, cm, &lhu, cstr(&groups), cstr(&uuid), save, cred);
    if (rc != 0)
        PUT(rc, "at_localhost_validate");
out:
    if (rc != 0 && *cred != NULL) {
        at_free(*cred);
        *cred = NULL;
    }
    at_strfini(&pname);
    at_strfini(&pdomain);
    at_strfini(&aname);
    at_strfini(&adomain);
    at_strfini(&groups);
    at_strfini(&uuid);
    auth_finalize(&lh);
    return rc;
}
