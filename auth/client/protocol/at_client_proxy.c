/*
 * The protocol proxy: which broker to reach and how, one client transport, and the packet
 * exchanges every broker operation is made of.
 */
#define AT_ERR_SOURCE "at_client_proxy"

#include "client/protocol/at_client_proxy.h"

#include <string.h>

#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_brokerinfo.h"
#include "client/common/at_error.h"
#include "client/common/at_userinfo.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/pluginframe/authenticate_api.h"
#include "client/pluginframe/pluginloader.h"
#include "qlnsat_log.h"

/* Each value tells, in an error record, which operation failed. The shared helpers take it as
   their fn argument, so a failure inside packet_make or check_connected is recorded under the
   operation that called them. */
enum {
    FN_GET_PROXY_OBJ = 1,
    FN_GET_PROXY = 2,
    FN_GET_ZNX_INFO = 3,
    FN_SET_AUTHINFO = 4,
    FN_SET_BROKERINFO = 5,
    FN_CONNECT = 6,
    FN_BROKERS_CERT = 7,
    FN_SET_AUTHTYPE = 8,
    FN_SEC_CONTEXT = 9,
    FN_PUBLIC_KEY = 10,
    FN_RETRIEVE_CERT = 11,
    FN_SEND_RECV = 12,
    FN_SET_HOST = 13,
    FN_CHECK = 14
};

#define PUT(fn, code, text) AT_ERR_PUT(AT_LIB_PROTOCOL, (fn), (code), (text))

/* ---- packets ---- */

static void packet_free(at_msgpacket_t **pkt)
{
    /* Accepting an empty pointer and clearing it afterwards lets each exchange end in one common
       cleanup, whichever of its packets were made. The contents go first, because finalize is
       reached through the packet itself. */
    if (*pkt != NULL) {
        (*pkt)->methods->finalize(*pkt);
        at_free(*pkt);
        *pkt = NULL;
    }
}

/* A packet of the type holding the text without its terminating zero (none: empty). */
static int packet_make(int fn, uint32_t type, const char *text, at_msgpacket_t **out)
{
    at_msgpacket_t *p = at_msgpacket_new(type, 0);
    *out = NULL;
    if (p == NULL)
        return PUT(fn, QLNSAT_ERR_NOMEM, "at_msgpacket_new returns NULL");
    /* A null text and "" both leave the packet without a payload, while "abc" gives three bytes.
       The receiver therefore has to use the packet's size and cannot look for a zero. */
    if (text != NULL && text[0] != '\0') {
        int rc = p->methods->set_data(p, text, (int)strlen(text));
        if (rc != 0) {
            packet_free(&p);
            return PUT(fn, rc, "at_msgpacket_new returns NULL");
        }
    }
    *out = p;
    return 0;
}

/* The payload as a new text (a binary payload keeps its bytes; a zero follows). */
static int payload_text(int fn, at_msgpacket_t *pkt, const char *nomem, char **out)
{
    int n = pkt->methods->get_size(pkt);
    const char *data = pkt->methods->get_data(pkt);
    char *t;
    /* A packet without data counts as length zero, so the result is then an allocated "" and not
       null. The caller owns the text and frees it. */
    if (n < 0 || data == NULL)
        n = 0;
    t = at_alloc(n + 1);
    if (t == NULL)
        return PUT(fn, QLNSAT_ERR_NOMEM, nomem);
    if (n > 0)
        memcpy(t, data, (size_t)n);
    /* The added zero makes the result usable as a C string, but the length is not handed out: a
       payload with a zero byte inside looks shorter to strlen than it is. */
    t[n] = '\0';
    *out = t;
    return 0;
}

/* The checks of every exchange, in order. */
static int check_connected(int fn, at_client_proxy_t *p)
{
    /* The order matters, as each test follows a pointer that the one before has shown to be set.
       The session is asked from the transport itself; the proxy's connected flag plays no part
       here. */
    if (p == NULL || p->transport == NULL)
        return PUT(fn, QLNSAT_ERR_INVALIDARG, "client transport");
    if (p->transport->msg_transport == NULL)
        return PUT(fn, QLNSAT_ERR_INVALIDARG, "message transport");
    if (p->transport->method->get_session(p->transport) == NULL)
        return PUT(fn, QLNSAT_ERR_INVALIDARG, "session");
    return 0;
}

/* Reads one packet; 0 with *in, else non-zero with *in null. */
static int read_packet(at_client_proxy_t *p, at_msgpacket_t **in)
{
    int rc = at_client_transport_read(p->transport, in);
    /* A read that succeeds without delivering a packet is turned into a failure, so callers may
       use *in after a 0 without testing it. They replace the -1 by an error code of their own. */
    if (rc == 0 && *in == NULL)
        rc = -1;
    return rc;
}

/* ---- operations ---- */

static void free_authinfo(qlnsat_authinfo1_t **a)
{
    if (*a != NULL) {
        at_userinfo_free((*a)->userinfo);
        at_brokerinfo_free((*a)->brokerinfo);
        at_free(*a);
        *a = NULL;
    }
}

/* Releases whatever the proxy holds, in any state of completion: get_at_client_proxy also calls it
   for a proxy whose transport could not be made, so each member may still be unset. The pointer is
   dead afterwards, since the proxy itself is freed as well. */
static int proxy_finalize(at_client_proxy_t *p)
{
    if (p == NULL)
        return 0;
    if (p->transport != NULL)
        p->transport->method->finalize(p->transport);
    p->transport = NULL;
    at_brokerinfo_free(p->broker);
    p->broker = NULL;
    free_authinfo(&p->authinfo);
    if (p->auth != NULL)
        auth_finalize(&p->auth);
    at_strfini(&p->host);
    at_free(p);
    return 0;
}

/* Builds a complete copy first and installs it only at the end. A failed allocation therefore
   leaves the proxy with its former authinfo and broker record, and the caller keeps ownership of
   auth. */
static int proxy_set_authinfo(at_client_proxy_t *p, const qlnsat_authinfo1_t *auth)
{
    qlnsat_authinfo1_t *copy;
    if (p == NULL)
        return PUT(FN_SET_AUTHINFO, QLNSAT_ERR_INVALIDARG, "client proxy");
    if (auth == NULL)
        return PUT(FN_SET_AUTHINFO, QLNSAT_ERR_INVALIDARG, "authinfo");
    copy = at_calloc((int)sizeof *copy, NULL);
    if (copy == NULL)
        return PUT(FN_SET_AUTHINFO, QLNSAT_ERR_NOMEM, "Unable to alloc proxy authinfo");
    if (auth->userinfo != NULL && (copy->userinfo = at_userinfo_dup(auth->userinfo)) == NULL) {
        free_authinfo(&copy);
        return PUT(FN_SET_AUTHINFO, QLNSAT_ERR_NOMEM, "Unable to alloc proxy authinfo");
    }
    if (auth->brokerinfo != NULL) {
        /* Two separate copies are needed because the proxy frees them separately: p->broker on its
           own, the other as part of authinfo. Sharing one record would free it twice. */
        qlnsat_brokerinfo_t *b = at_brokerinfo_dup(auth->brokerinfo);
        copy->brokerinfo = at_brokerinfo_dup(auth->brokerinfo);
        if (b == NULL || copy->brokerinfo == NULL) {
            at_brokerinfo_free(b);
            free_authinfo(&copy);
            return PUT(FN_SET_AUTHINFO, QLNSAT_ERR_NOMEM, "Unable to alloc proxy authinfo");
        }
        /* The default port is filled in only when no exchange port is known. With znx_port 0 and
           port 0 both copies get AT_DEFAULT_BROKER_PORT; with znx_port 5000 the port stays 0. This
           depends on the exchange settings being stored in the proxy beforehand. */
        if (p->znx_port == 0 && b->port == 0) {
            b->port = AT_DEFAULT_BROKER_PORT;
            copy->brokerinfo->port = AT_DEFAULT_BROKER_PORT;
        }
        at_brokerinfo_free(p->broker);
        p->broker = b;
    }
    /* The callbacks and cb_data are taken over as plain pointers, unlike the two records above.
       What cb_data points to must stay valid for as long as the proxy may use it. */
    copy->cb_data = auth->cb_data;
    copy->release_cb = auth->release_cb;
    copy->prompt_cb = auth->prompt_cb;
    free_authinfo(&p->authinfo);
    p->authinfo = copy;
    return 0;
}

/* Replaces the broker record by a copy of the given one. A null broker is no error and keeps the
   present record. The copy is made before the old record is freed, so running out of memory
   changes nothing. */
static int proxy_set_brokerinfo(at_client_proxy_t *p, const qlnsat_brokerinfo_t *broker)
{
    qlnsat_brokerinfo_t *b;
    if (p == NULL)
        return PUT(FN_SET_BROKERINFO, QLNSAT_ERR_INVALIDARG, "client proxy");
    if (broker == NULL)
        return 0;
    b = at_brokerinfo_dup(broker);
    if (b == NULL)
        return PUT(FN_SET_BROKERINFO, QLNSAT_ERR_NOMEM, "Unable to alloc proxy brokerinfo");
    /* A '!' in the host text marks exchange information, in which case port 0 is left alone. So
       "hosta" with port 0 gets the default port, while "hosta!svc" with port 0 keeps 0. The text
       decides here, whereas proxy_set_authinfo looks at p->znx_port. */
    if (b->port == 0 && (b->host == NULL || strchr(b->host, '!') == NULL)) {
        kqrlog_msg(3, "Using 2821 as port as user has not provided it and there is no znx info.");
        b->port = AT_DEFAULT_BROKER_PORT;
    }
    at_brokerinfo_free(p->broker);
    p->broker = b;
    return 0;
}

/* Opens the connection that check_connected later asks for. It needs a broker record, which
   get_at_client_proxy does not set: proxy_set_brokerinfo or proxy_set_authinfo has to come first,
   or the call ends with QLNSAT_ERR_BROKER. */
static int proxy_connect_to_server(at_client_proxy_t *p, at_client_handle_t *h, int mode,
                                   const char *credential)
{
    at_string_t host = {NULL, 0};
    int rc;

    if (p == NULL || p->transport == NULL)
        return PUT(FN_CONNECT, QLNSAT_ERR_INVALIDARG, "client transport");
    /* Connecting again is a quiet success: the handle, mode and credential of the later call are
       not looked at, and a broker record set in the meantime has no effect on the open connection. */
    if (p->connected)
        return 0;
    if (p->broker == NULL) {
        kqrlog_msg(1, "%s(%d) Unable to open a connection with NULL broker \n", __FILE_NAME__,
                   __LINE__);
        return PUT(FN_CONNECT, QLNSAT_ERR_BROKER, "Unable to open a connection with NULL broker");
    }
    /* A proxy made without a broker record has no host of its own yet: the host part of the
     * broker record set since then is the one to reach. */
    if (at_strlen(&p->host) == 0 && p->broker->host != NULL && p->broker->host[0] != '\0') {
        at_string_t text = {p->broker->host, (int)strlen(p->broker->host)};
        at_string_t svc = {NULL, 0};
        int port = 0;
        if (parse_brokerinfo_host(&text, &host, &svc, &port) != 0 || at_strlen(&host) == 0)
            rc = at_strassign(&host, p->broker->host);
        at_strfini(&svc);
    } else {
        rc = at_strcpy(&host, &p->host);
    }
    /* The transport gets the handle before transport_connect runs, because the connect call itself
       is not given one. */
    p->transport->handle = h;
    rc = p->transport->method->transport_connect(p->transport, &host, p->broker->port,
                                                 p->znx_port, p->service_id, mode, credential);
    at_strfini(&host);
    if (rc != 0) {
        kqrlog_msg(1, "%s(%d) Unable to open a connection to %s \n", __FILE_NAME__, __LINE__,
                   p->broker->host != NULL ? p->broker->host : "");
        return PUT(FN_CONNECT, rc, "connect_to_server");
    }
    /* Set only after a successful connect, so a failed attempt can be repeated on the same proxy,
       for instance with another broker record. */
    p->connected = 1;
    return 0;
}

static int proxy_get_brokers_cert(at_client_proxy_t *p, at_client_handle_t *h, char **out)
{
    at_msgpacket_t *req = NULL, *ans = NULL;
    int rc;
    (void)h;
    /* The result is cleared before anything can fail, so the caller finds null after an error and
       may free it without a check. On success the caller owns the text, which is "" for an answer
       without payload. */
    if (out == NULL)
        return PUT(FN_BROKERS_CERT, QLNSAT_ERR_INVALIDARG, "out");
    *out = NULL;
    if ((rc = check_connected(FN_BROKERS_CERT, p)) != 0 ||
        (rc = packet_make(FN_BROKERS_CERT, AT_PKT_BROKER_CERT, NULL, &req)) != 0)
        return rc;
    rc = at_client_transport_send(p->transport, req);
    if (rc != 0) {
        rc = PUT(FN_BROKERS_CERT, rc, "get_brokers_cert");
    } else if (read_packet(p, &ans) != 0) {
        rc = PUT(FN_BROKERS_CERT, QLNSAT_ERR_SERVERRESPONSE, "Message / Certificate not returned");
    } else {
        rc = payload_text(FN_BROKERS_CERT, ans, "Unable to alloc results", out);
    }
    packet_free(&req);
    packet_free(&ans);
    return rc;
}

/* Announces the authentication method to the broker and, once it is accepted, creates the matching
   client object in p->auth. security_context works on that object, so this exchange has to come
   before the token exchange. */
static int proxy_set_authtype(at_client_proxy_t *p, at_client_handle_t *h, const char *auth_type)
{
    at_msgpacket_t *req = NULL, *ans = NULL;
    int rc;
    if ((rc = check_connected(FN_SET_AUTHTYPE, p)) != 0 ||
        (rc = packet_make(FN_SET_AUTHTYPE, AT_PKT_SET_AUTH_TYPE, auth_type, &req)) != 0)
        return rc;
    rc = at_client_transport_send(p->transport, req);
    if (rc != 0) {
        rc = PUT(FN_SET_AUTHTYPE, rc, "set_authtype");
    } else if (read_packet(p, &ans) != 0) {
        kqrlog_msg(1, "(%s(%d) message could not be read \n", __FILE_NAME__, __LINE__);
        rc = PUT(FN_SET_AUTHTYPE, QLNSAT_ERR_SERVERRESPONSE, "message could not be read");
    } else if (ans->methods->get_type(ans) != AT_PKT_ACCEPT) {
        kqrlog_msg(1, "(%s(%d) The broker did not accept the requested authentication method \n",
                   __FILE_NAME__, __LINE__);
        rc = PUT(FN_SET_AUTHTYPE, QLNSAT_ERR_DOMAINTYPE,
                 "The broker did not accept the requested authentication method");
    } else {
        /* A proxy that tries several brokers announces again: the earlier object goes. */
        if (p->auth != NULL)
            auth_finalize(&p->auth);
        p->auth = get_authenticate_t(auth_type, h);
        if (p->auth == NULL)
            rc = PUT(FN_SET_AUTHTYPE, QLNSAT_ERR_NOMEM, "Unable to get authentication object");
    }
    packet_free(&req);
    packet_free(&ans);
    return rc;
}

/* The token exchange of an authentication (renew 0, type 5) or a renewal (renew 1, type 15). */
static int security_context(at_client_proxy_t *p, const char *command, int renew)
{
    const uint32_t type = renew ? AT_PKT_RENEW_CONTEXT : AT_PKT_SEC_CONTEXT;
    const int failure = renew ? QLNSAT_ERR_RENEWNOIDENTITY : QLNSAT_ERR_AUTHFAILED;
    at_msgpacket_t *out = NULL, *in = NULL;
    int rc, ok = 0;

    if ((rc = packet_make(FN_SEC_CONTEXT, type, command, &out)) != 0)
        return rc;
    /* An authentication starts with the command in the incoming packet too, so the first
       generate_client_context sees it as its input. A renewal starts with no incoming packet at
       all. */
    if (!renew && (rc = packet_make(FN_SEC_CONTEXT, type, command, &in)) != 0) {
        packet_free(&out);
        return rc;
    }
    if ((rc = check_connected(FN_SEC_CONTEXT, p)) != 0) {
        packet_free(&out);
        packet_free(&in);
        return rc;
    }
    /* Each round lets the object turn the last incoming packet into an outgoing one, sends it and
       reads the answer. Only AT_PKT_ACCEPT from the broker sets ok; every other way out of the
       loop, even an object that calls itself complete, counts as failure. */
    for (;;) {
        int complete = 0, max = 0, grc;
        is_operation_complete(p->auth, &complete);
        if (complete)
            break;
        /* The size limit is a property of the method's tokens, so it is set on the packet before
           the object fills it. If the object cannot name a limit, the packet keeps the one it has. */
        if (get_max_token_size(p->auth, &max) == 0)
            out->methods->set_max_size(out, max);
        grc = generate_client_context(p->auth, in, out);
        /* QLNSAT_ERR_CONTINUE means that a token was produced and more rounds may follow, so it is
           sent just like the result of a plain 0. Any other code ends the exchange before
           something is sent. */
        if (grc != 0 && grc != QLNSAT_ERR_CONTINUE)
            break;
        if (at_client_transport_send(p->transport, out) != 0)
            break;
        /* The old input is released only now, after generate_client_context has used it and before
           read_packet stores a new pointer over it. */
        packet_free(&in);
        if (read_packet(p, &in) != 0)
            break;
        if (in->methods->get_type(in) == AT_PKT_ACCEPT) {
            ok = 1;
            break;
        }
        /* The broker asks for another round by answering with the type of the request. A type 5
           answer continues an authentication but ends a renewal, which expects 15. */
        if (in->methods->get_type(in) != type)
            break;
        /* The same outgoing packet serves each round, so the token just sent must be removed, or
           it could be taken for part of the next one. */
        out->methods->clear(out);
        out->methods->set_size(out, 0);
        /* The broker wants more; when the object has nothing more to give, that is the end. */
        is_operation_complete(p->auth, &complete);
        if (complete)
            break;
    }
    packet_free(&out);
    packet_free(&in);
    if (ok)
        return 0;
    if (renew)
        kqrlog_msg(1, "%s(%d) Renewal Failed \n", __FILE_NAME__, __LINE__);
    else
        kqrlog_msg(1, "%s(%d) Authentication Failed \n", __FILE_NAME__, __LINE__);
    /* The precise cause within the loop is not passed on: the caller sees QLNSAT_ERR_AUTHFAILED or
       QLNSAT_ERR_RENEWNOIDENTITY, whether the object, the transport or the broker ended the
       exchange. */
    return PUT(FN_SEC_CONTEXT, failure, renew ? "Renewal Failed" : "Authentication Failed");
}

static int proxy_communicate_security_context(at_client_proxy_t *p, at_client_handle_t *h,
                                              const char *command)
{
    (void)h;
    return security_context(p, command, 0);
}

static int proxy_communicate_security_context_renew(at_client_proxy_t *p, at_client_handle_t *h,
                                                    const char *command)
{
    (void)h;
    return security_context(p, command, 1);
}

/* Sends the key and returns without reading. The broker's answer is fetched by a separate call to
   proxy_retrieve_certificate, so no other reading operation may come between the two, or it would
   consume that answer. */
static int proxy_send_public_key(at_client_proxy_t *p, at_client_handle_t *h,
                                 const char *public_key)
{
    at_msgpacket_t *req = NULL;
    int rc;
    (void)h;
    if ((rc = check_connected(FN_PUBLIC_KEY, p)) != 0 ||
        (rc = packet_make(FN_PUBLIC_KEY, AT_PKT_PUBLIC_KEY, public_key, &req)) != 0)
        return rc;
    if (at_client_transport_send(p->transport, req) != 0) {
        kqrlog_msg(1, "%s(%d) Failed to send the public key to the server \n", __FILE_NAME__,
                   __LINE__);
        rc = PUT(FN_PUBLIC_KEY, QLNSAT_ERR_SENDPUBKEY, "Failed to send the public key");
    }
    packet_free(&req);
    return rc;
}

static int proxy_retrieve_certificate(at_client_proxy_t *p, at_client_handle_t *h, char **out)
{
    at_msgpacket_t *ans = NULL;
    int rc;
    (void)h;
    if (out == NULL)
        return PUT(FN_RETRIEVE_CERT, QLNSAT_ERR_INVALIDARG, "out");
    *out = NULL;
    if ((rc = check_connected(FN_RETRIEVE_CERT, p)) != 0)
        return rc;
    /* The order of the two tests matters, since ans is null when reading failed. A packet of
       another type is consumed and dropped, and is reported with the same code as a failed read. */
    if (read_packet(p, &ans) != 0 || ans->methods->get_type(ans) != AT_PKT_CERT_CHAIN) {
        kqrlog_msg(1, " %s(%d) Failed to receive certificate from broker in \n", __FILE_NAME__,
                   __LINE__);
        rc = PUT(FN_RETRIEVE_CERT, QLNSAT_ERR_GETCERT, "Failed to receive certificate");
    } else {
        rc = payload_text(FN_RETRIEVE_CERT, ans, "Unable to alloc results", out);
    }
    packet_free(&ans);
    return rc;
}

/* The answer a generic request expects; 0 when accepted, else the failure (pushed). */
static int check_generic_answer(int type, uint32_t answer)
{
    switch (type) {
    /* A web credential request is answered by a packet of a different type, the certificate chain.
       Snapshot, clock and UUID requests are answered by their own type, and the two registration
       requests by AT_PKT_REPLY. */
    case AT_PKT_WEB_CREDENTIAL:
        if (answer == AT_PKT_CERT_CHAIN)
            return 0;
        kqrlog_msg(1, " %s(%d) Failed to receive certificate from broker in \n", __FILE_NAME__,
                   __LINE__);
        return PUT(FN_SEND_RECV, QLNSAT_ERR_GETCERT, "Failed to receive certificate");
    case AT_PKT_SNAPSHOT:
        if (answer == AT_PKT_SNAPSHOT)
            return 0;
        /* Missing authority has an answer type of its own, so that the caller can tell it from a
           quiesce that failed for another reason, which gives QLNSAT_ERR_PROTOCOL. */
        if (answer == AT_PKT_NO_AUTHORITY)
            return PUT(FN_SEND_RECV, QLNSAT_ERR_ADMINAUTHORITY,
                       "quiesce failed. Insufficient authority.");
        return PUT(FN_SEND_RECV, QLNSAT_ERR_PROTOCOL, "quiesce failed.");
    case AT_PKT_CLOCK:
        if (answer == AT_PKT_CLOCK)
            return 0;
        kqrlog_msg(1, "(%s(%d) get packet clock skew from server failed \n", __FILE_NAME__,
                   __LINE__);
        return PUT(FN_SEND_RECV, QLNSAT_ERR_SERVERRESPONSE, "get packet clock skew failed");
    case AT_PKT_UUID:
        if (answer == AT_PKT_UUID)
            return 0;
        kqrlog_msg(1, "(%s(%d) get packet uuid from server failed \n", __FILE_NAME__, __LINE__);
        return PUT(FN_SEND_RECV, QLNSAT_ERR_SERVERRESPONSE, "get packet uuid failed");
    case AT_PKT_SERVICE_REG:
    case AT_PKT_GENERIC:
        if (answer == AT_PKT_REPLY)
            return 0;
        kqrlog_msg(1, "(%s(%d) response for Register/UnRegister failed \n", __FILE_NAME__,
                   __LINE__);
        return PUT(FN_SEND_RECV, QLNSAT_ERR_SERVERRESPONSE,
                   "response for Register/UnRegister failed");
    default:
        return PUT(FN_SEND_RECV, QLNSAT_ERR_INVALIDARG, "Invalid packet type");
    }
}

/* Performs one request without payload and one answer; check_generic_answer decides by the request
   type whether the answer fits. The caller owns the text in *out. */
static int proxy_send_and_recv_packet(at_client_proxy_t *p, at_client_handle_t *h, int type,
                                      char **out)
{
    at_msgpacket_t *req = NULL, *ans = NULL;
    int rc;
    (void)h;
    if (out == NULL)
        return PUT(FN_SEND_RECV, QLNSAT_ERR_INVALIDARG, "out");
    *out = NULL;
    if ((rc = check_connected(FN_SEND_RECV, p)) != 0 ||
        (rc = packet_make(FN_SEND_RECV, (uint32_t)type, NULL, &req)) != 0)
        return rc;
    if (at_client_transport_send(p->transport, req) != 0) {
        kqrlog_msg(1, "%s(%d) Failed to send the packet to the server \n", __FILE_NAME__,
                   __LINE__);
        rc = PUT(FN_SEND_RECV, QLNSAT_ERR_SERVERRESPONSE, "Failed to send the packet");
    } else if (read_packet(p, &ans) != 0) {
        rc = PUT(FN_SEND_RECV, QLNSAT_ERR_PROTOCOL, "read packet failed");
    } else {
        rc = check_generic_answer(type, ans->methods->get_type(ans));
        /* An accepted answer without payload leaves *out null although the call returns 0, so
           callers have to test the pointer as well as the result. proxy_get_brokers_cert differs
           here and gives "". */
        if (rc == 0 && ans->methods->get_size(ans) > 0)
            rc = payload_text(FN_SEND_RECV, ans, "Unable to alloc results", out);
    }
    packet_free(&req);
    packet_free(&ans);
    return rc;
}

static int proxy_set_znx_info(at_client_proxy_t *p, int znx_port, const char *service_id)
{
    if (p == NULL)
        return PUT(FN_SET_HOST, QLNSAT_ERR_INVALIDARG, "client proxy");
    /* The exchange port is stored only together with a service id. An empty id clears the pointer
       and leaves p->znx_port as it was, which is 0 in a new proxy. */
    if (service_id != NULL && service_id[0] != '\0') {
        /* The id is copied into the proxy because the caller's text may go away; get_proxy_obj
           frees its own right after creation. An id longer than AT_PROXY_SERVICE_ID_SIZE - 1 is
           cut, and strncpy then writes no zero, hence the next line. */
        strncpy(p->service_id_buf, service_id, AT_PROXY_SERVICE_ID_SIZE - 1);
        p->service_id_buf[AT_PROXY_SERVICE_ID_SIZE - 1] = '\0';
        p->service_id = p->service_id_buf;
        p->znx_port = znx_port;
    } else {
        p->service_id = NULL;
    }
    return 0;
}

static int proxy_set_host(at_client_proxy_t *p, const at_string_t *host)
{
    int rc;
    if (p == NULL)
        return PUT(FN_SET_HOST, QLNSAT_ERR_INVALIDARG, "client_proxy is NULL");
    /* A null host is stored as an empty one. proxy_connect_to_server takes an empty host as the
       sign to use the broker record instead. */
    rc = host != NULL ? at_strcpy(&p->host, host) : at_strassign(&p->host, "");
    return rc != 0 ? PUT(FN_SET_HOST, rc, "set_host") : 0;
}

/* The initializers are positional, so their order has to follow the members of
   at_client_proxy_methods_t. The table is constant and shared by all proxies; what differs between
   them lies in the proxy. */
static const at_client_proxy_methods_t proxy_methods = {
    proxy_finalize,
    proxy_set_authinfo,
    proxy_set_brokerinfo,
    proxy_connect_to_server,
    proxy_get_brokers_cert,
    proxy_set_authtype,
    proxy_communicate_security_context,
    proxy_communicate_security_context_renew,
    proxy_send_public_key,
    proxy_retrieve_certificate,
    proxy_send_and_recv_packet,
    proxy_set_znx_info,
    proxy_set_host,
};

const at_client_proxy_methods_t *get_at_client_proxy_methods(void)
{
    return &proxy_methods;
}

/* ---- creation ---- */

at_client_proxy_t *get_at_client_proxy(void *ignored, const at_string_t *host, int znx_port,
                                       const char *service_id)
{
    at_client_proxy_t *p;
    (void)ignored;
    /* Only a null pointer is refused. An empty host string is allowed and means that the host will
       come from a broker record set later. */
    if (host == NULL) {
        PUT(FN_GET_PROXY, QLNSAT_ERR_INVALIDARG, "hostname NULL");
        return NULL;
    }
    p = at_calloc((int)sizeof *p, NULL);
    if (p == NULL) {
        PUT(FN_GET_PROXY, QLNSAT_ERR_NOMEM, "Unable to alloc proxy");
        return NULL;
    }
    /* From here on the proxy can be cleaned up by proxy_finalize, which the failure path below
       relies on. */
    p->method = &proxy_methods;
    if (proxy_set_znx_info(p, znx_port, service_id) != 0 || proxy_set_host(p, host) != 0 ||
        (p->transport = get_at_client_transport(NULL)) == NULL) {
        proxy_finalize(p);
        PUT(FN_GET_PROXY, QLNSAT_ERR_NOMEM, "get_at_client_proxy");
        return NULL;
    }
    return p;
}

static int nonempty(const char *s)
{
    return s != NULL && s[0] != '\0';
}

/* The configured settings of one broker (null: the defaults), asked twice. */
static int configured_znx_info(qlnsat_credmgr_t *cm, const char *broker, int *znx_port,
                               at_string_t *service_id)
{
    int rc = cm->method->get_broker_ZNX_info(cm, broker, NULL, znx_port, service_id);
    if (rc != 0)
        rc = cm->method->get_broker_ZNX_info(cm, broker, NULL, znx_port, service_id);
    return rc;
}

/* Finds the host, exchange port and service id for a broker from three sources: the host text
   itself, then an explicit broker port that makes the lookup needless, then the configuration.
   Once the arguments pass, the result is 0 even when no settings are found. */
int get_znx_info(qlnsat_credmgr_t *cm, const qlnsat_brokerinfo_t *broker, at_string_t *host,
                 int *znx_port, at_string_t *service_id)
{
    const int has_host = broker != NULL && nonempty(broker->host);
    if (cm == NULL || cm->method == NULL || znx_port == NULL || service_id == NULL ||
        (has_host && host == NULL))
        return PUT(FN_GET_ZNX_INFO, QLNSAT_ERR_INVALIDARG,
                   "credmgr or znx_port or service_id or hoststr NULL");
    if (host != NULL)
        at_strassign(host, "");
    *znx_port = 0;
    at_strassign(service_id, "");

    if (has_host) {
        at_string_t text = {broker->host, (int)strlen(broker->host)};
        /* The host text is sufficient only if it supplies both a service id and a non-zero port.
           With only one of them, both are reset below, so that a half from the text is never
           combined with a half from the configuration. */
        if (parse_brokerinfo_host(&text, host, service_id, znx_port) == 0 &&
            at_strlen(service_id) > 0 && *znx_port != 0) {
            kqrlog_msg(3, "ZNX port and Service id provided by user.");
            return 0;
        }
        /* A text that did not split whole gives no exchange settings of its own. */
        *znx_port = 0;
        at_strassign(service_id, "");
        if (broker->port != 0) {
            kqrlog_msg(3, "Got broker port %d. Not fetch ZNX info from configuration file.",
                       broker->port);
            if (at_strlen(host) == 0)
                at_strassign(host, broker->host);
            return 0;
        }
    }
    kqrlog_msg(3, "Fetching ZNX information from the configuration file.");
    /* The settings of this broker are tried first and the defaults second. Without a host the
       first lookup already asks for the defaults, so it is not repeated. */
    if (configured_znx_info(cm, has_host ? broker->host : NULL, znx_port, service_id) != 0 &&
        has_host)
        configured_znx_info(cm, NULL, znx_port, service_id);
    if (host != NULL && at_strlen(host) == 0 && has_host)
        at_strassign(host, broker->host);
    return 0;
}

/* Resolves the settings and creates a proxy from them. The broker record itself is not stored in
   the proxy, so the caller still has to set it before connecting. */
at_client_proxy_t *get_proxy_obj(at_client_handle_t *h, const qlnsat_brokerinfo_t *broker)
{
    at_string_t host = {NULL, 0}, service_id = {NULL, 0};
    at_client_proxy_t *p = NULL;
    int znx_port = 0;
    int rc = get_znx_info(at_client_get_cred_mgr_ctx(h), broker, &host, &znx_port, &service_id);
    if (rc == 0) {
        p = get_at_client_proxy(NULL, &host, znx_port, at_conststr(&service_id));
        if (p == NULL)
            rc = QLNSAT_ERR_NOMEM;
    }
    /* Both texts can be released on success too, because the proxy has made its own copies of
       them. */
    at_strfini(&host);
    at_strfini(&service_id);
    if (p == NULL)
        PUT(FN_GET_PROXY_OBJ, rc, "get_proxy_obj");
    return p;
}
