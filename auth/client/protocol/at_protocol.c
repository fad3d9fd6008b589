/*
 * The protocol object and its table, the command texts and their builders, the tokenizer, the
 * key-value answers of the validation commands, the common command exchange and quiesce.
 */
#define AT_ERR_SOURCE "at_client_protocol"

#include "client/protocol/at_protocol.h"
#include "client/protocol/at_protocol_attrs.h"
#include "client/protocol/at_protocol_trustrefresh.h"
#include "client/protocol/at_protocol_auth.h"
#include "client/protocol/at_protocol_details.h"

#include <stdlib.h>
#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/msgtransport/at_msgpacket.h"
#include "qlnsat_log.h"

/* Function numbers of this module's error records. */
enum {
    FN_GET_PROTOCOL = 1,
    FN_BUILD_CMD = 2,
    FN_GET_TOKEN = 3,
    FN_PARSE_VALIDATE = 4,
    FN_SEND_RECV_CMD = 5,
    FN_QUIESCE = 6
};

/* The macro serves both as a statement and as a return value: the functions below return PUT(...)
   directly and rely on it yielding the code that was just recorded. */
#define PUT(fn, code, text) AT_ERR_PUT(AT_LIB_PROTOCOL, (fn), (code), (text))

/* One constant table serves every protocol object, so a slot added to the method type has to be
   named here too: with designated initializers an omitted slot is silently null. The functions
   that are not defined below come from the attrs, trustrefresh, auth and details headers. */
static const at_protocol_method_t at_protocol_methods = {
    .protocol_finalize = at_protocol_protocol_finalize,
    .authenticate = at_protocol_authenticate,
    .web_authenticate = at_protocol_web_authenticate,
    .credential_renew = at_protocol_credential_renew,
    .setup_trust = at_protocol_setup_trust,
    .send_register_unregister = at_protocol_send_register_unregister,
    .quiesce = at_protocol_quiesce,
    .extract_info = at_protocol_extract_info,
    .web_credential_verify = at_protocol_web_credential_verify,
    .validate_prpl = at_protocol_validate_prpl,
    .validate_group = at_protocol_validate_group,
    .get_display_name = at_protocol_get_display_name,
    .get_exported_name = at_protocol_get_exported_name,
    .checkclockskew = at_protocol_checkclockskew,
    .get_uuid_info = at_protocol_get_uuid_info,
    .extract_uuid_info = at_protocol_extract_uuid_info,
    .set_trust_refresh = at_protocol_set_trust_refresh,
    .get_trust_refresh = at_protocol_get_trust_refresh,
    .refresh_trust = at_protocol_refresh_trust,
    .get_domain_infos = at_protocol_get_domain_infos,
    .get_domain_infos_ex = at_protocol_get_domain_infos_ex,
    .pull_broker_attrs = at_protocol_pull_broker_attrs,
    .push_broker_attrs = at_protocol_push_broker_attrs,
    .extract_auth_plugin_name = at_protocol_extract_auth_plugin_name,
    .snapshot = at_protocol_snapshot,
};

/* The caller owns the object and gives it back through the protocol_finalize slot. The table
   pointer is set explicitly because nothing here clears the allocated memory; on a failed
   allocation the error is recorded and null returned. */
at_protocol_t *get_at_protocol(void)
{
    at_protocol_t *p = at_alloc((int)sizeof *p);
    if (p == NULL) {
        PUT(FN_GET_PROTOCOL, QLNSAT_ERR_NOMEM, "Unable to alloc proxy");
        return NULL;
    }
    p->method = &at_protocol_methods;
    return p;
}

/* Frees the object itself, so the pointer is dead afterwards and must not be passed to at_free
   again. The method table is static and stays. */
int at_protocol_protocol_finalize(at_protocol_t *p)
{
    at_free(p);
    return 0;
}

/* ---- command texts ---- */

char *escape_quotes(const char *text)
{
    size_t n = text != NULL ? strlen(text) : 0;
    /* The limit keeps 2 * n + 1 within an int, which is what at_alloc takes: the largest accepted
       n is 1073741822, giving 2147483645. A longer text yields null just as a failed allocation
       does, so callers report both as lack of memory. */
    if (n > (size_t)(0x7FFFFFFF / 2 - 1))
        return NULL;
    /* Sized for the worst case, a text made up of quotes alone. For a"b the buffer has 7 bytes, of
       which the result a""b takes 5 with its terminating zero. */
    char *out = at_alloc((int)(2 * n + 1));
    if (out == NULL)
        return NULL;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        out[o++] = text[i];
        if (text[i] == '"')
            out[o++] = '"';
    }
    out[o] = '\0';
    return out;
}

/* How a builder reports its failures: the texts differ from builder to builder. */
typedef struct cmd_texts_s {
    int null_type_code;        /* 0: the label is fixed */
    const char *record_text;   /* the record cannot be allocated */
    const char *buffer_text;   /* the text buffer cannot be allocated */
} cmd_texts_t;

/* Builds label and text from the fixed pieces: head, then each value followed by its tail
 * (the last tail closes the command). */
static int build_cmd(const char *label, const cmd_texts_t *texts, const char *head,
                     const char *const *values, const char *const *tails, int count,
                     at_protocol_cmd_t **cmd)
{
    at_protocol_cmd_t *c;
    size_t len, rest = 0;
    int i;

    /* For user and group commands the label is the caller's domain type and may be missing; the
       code reported for that comes from the text set, since renewal uses a different one from the
       other commands. */
    if (label == NULL)
        return PUT(FN_BUILD_CMD, texts->null_type_code, "Invalid domaintype");
    c = at_alloc((int)sizeof *c);
    if (c == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_NOMEM, texts->record_text);
    c->label = NULL;
    c->text = NULL;
    /* Label and text are both chained to the record, so a single at_free(c) on the failure paths
       below releases whatever has been built so far. */
    c->label = at_chain_alloc_string_val((void **)&c, label);
    if (c->label == NULL) {
        at_free(c);
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_NOMEM, texts->record_text);
    }
    c->text = at_chain_alloc(c, AT_PROTOCOL_CMD_SIZE);
    if (c->text == NULL) {
        at_free(c);
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_NOMEM, texts->buffer_text);
    }
    /* The copies below leave out terminating zeros. The text ends properly because the buffer
       starts as zeros and at most 2047 of its 2048 bytes are ever written. */
    memset(c->text, 0, AT_PROTOCOL_CMD_SIZE);
    len = strlen(head);
    memcpy(c->text, head, len);
    /* Room for the closing pieces is reserved before any value is copied. For Authenticate the
       head has 34 bytes and the tails 12, 10 and 2, so rest starts at 24 and the three escaped
       values together may take 2047 - 34 - 24 = 1989 bytes. */
    for (i = 0; i < count; i++)
        rest += strlen(tails[i]);
    for (i = 0; i < count; i++) {
        char *esc = escape_quotes(values[i]);
        size_t n, tail = strlen(tails[i]);
        if (esc == NULL) {
            at_free(c);
            return PUT(FN_BUILD_CMD, QLNSAT_ERR_NOMEM, "Unable to chain alloc char array");
        }
        n = strlen(esc);
        /* At this point len covers what is already written and rest this value's tail and the
           later ones, so a value is refused before it can crowd out the end of the command. An
           oversized command fails as a whole and is never cut short; exactly 2047 bytes still
           pass. The length tested is the escaped one, so quotes count twice. */
        if (len + n + rest > AT_PROTOCOL_CMD_SIZE - 1) {
            at_free(esc);
            at_free(c);
            return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "Invalid argument");
        }
        memcpy(c->text + len, esc, n);
        len += n;
        at_free(esc);
        memcpy(c->text + len, tails[i], tail);
        len += tail;
        rest -= tail;
    }
    *cmd = c;
    return 0;
}

static const cmd_texts_t auth_texts = {QLNSAT_ERR_INVALIDARG, "Unable to alloc AT_PROTOCOL object",
                                       "Unable to alloc AT_PROTOCOL object"};
/* Renewal is the one command that reports a missing domain type as QLNSAT_ERR_DOMAINTYPE; the
   other text sets use QLNSAT_ERR_INVALIDARG. */
static const cmd_texts_t renew_texts = {QLNSAT_ERR_DOMAINTYPE,
                                        "Failed to allocate protocol command",
                                        "failed to allocate protocol command"};
static const cmd_texts_t prpl_texts = {QLNSAT_ERR_INVALIDARG, "Unable to allocate protocol command",
                                       "Unable to allocate protocol command"};
static const cmd_texts_t other_texts = {QLNSAT_ERR_INVALIDARG, "failed to alloc command string.",
                                        "failed to alloc command string."};

/* Each tail closes the quote of the value before it and opens the next one, so the array needs
   exactly one entry per value, in the same order. With the values u, p and d the result is
   <command="Authenticate" username="u" password="p" domain="d">. */
static const char *const user_tails[] = {"\" password=\"", "\" domain=\"", "\">"};

/* Shared by authentication and renewal, which differ only in head and failure texts. The output
   pointer is checked and cleared before the user record is looked at, so a failing call with a
   valid cmd leaves null there. */
static int fill_user_cmd(const char *command_head, const cmd_texts_t *texts,
                         const qlnsat_userinfo_t *user, at_protocol_cmd_t **cmd)
{
    if (cmd == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "userinfo or protocol_cmd NULL");
    *cmd = NULL;
    if (user == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "userinfo or protocol_cmd NULL");
    /* The order must match user_tails. A null name, password or domain is sent as an empty value,
       because escape_quotes turns null into an empty text; only a missing domain type is an error.
       That type does not appear in the text: it becomes the label. */
    const char *values[] = {user->name, user->password, user->domain.domainname};
    return build_cmd(user->domain.domaintype, texts, command_head, values, user_tails, 3, cmd);
}

int fill_auth_cmd(const qlnsat_userinfo_t *user, at_protocol_cmd_t **cmd)
{
    return fill_user_cmd("<command=\"Authenticate\" username=\"", &auth_texts, user, cmd);
}

int fill_renew_cmd(const qlnsat_userinfo_t *user, at_protocol_cmd_t **cmd)
{
    return fill_user_cmd("<command=\"Renew\" username=\"", &renew_texts, user, cmd);
}

static const char *const name_domain_tails[] = {"\" domain=\"", "\">"};

int fill_validate_prpl_cmd(const qlnsat_userinfo_t *user, at_protocol_cmd_t **cmd)
{
    if (cmd == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "userinfo or protocol_cmd NULL");
    *cmd = NULL;
    if (user == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "userinfo or protocol_cmd NULL");
    const char *values[] = {user->name, user->domain.domainname};
    return build_cmd(user->domain.domaintype, &prpl_texts,
                     "<command=\"ValidatePrpl\" username=\"", values, name_domain_tails, 2, cmd);
}

/* The group's name travels under the key username, as the principal's does; the command word alone
   tells the broker which kind of entity is meant. */
int fill_validate_group_cmd(const qlnsat_groupinfo_t *group, at_protocol_cmd_t **cmd)
{
    if (cmd == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "groupinfo or protocol_cmd NULL");
    *cmd = NULL;
    if (group == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "groupinfo or protocol_cmd NULL");
    const char *values[] = {group->groupname, group->domainname};
    return build_cmd(group->domaintype, &other_texts, "<command=\"ValidateGroup\" username=\"",
                     values, name_domain_tails, 2, cmd);
}

static const char *const service_tails[] = {"\">"};

/* The label is fixed by the two callers, so the missing-label failure cannot occur here. A service
   without an entry string is sent with an empty _service_name. */
static int fill_service_cmd(const char *label, const char *head,
                            const at_service_record_t *service, at_protocol_cmd_t **cmd)
{
    if (cmd == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "service or protocol_cmd NULL");
    *cmd = NULL;
    if (service == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "service or protocol_cmd NULL");
    const char *values[] = {service->entry != NULL ? at_conststr(service->entry) : NULL};
    return build_cmd(label, &other_texts, head, values, service_tails, 1, cmd);
}

int fill_register_cmd(const at_service_record_t *service, at_protocol_cmd_t **cmd)
{
    return fill_service_cmd("REGISTER", "<command=\"ADD_SECTION\" _service_name=\"", service, cmd);
}

int fill_unregister_cmd(const at_service_record_t *service, at_protocol_cmd_t **cmd)
{
    return fill_service_cmd("UNREGISTER", "<command=\"REMOVE_SECTION\" _service_name=\"", service,
                            cmd);
}

int fill_pull_broker_attrs_cmd(at_protocol_cmd_t **cmd)
{
    if (cmd == NULL)
        return PUT(FN_BUILD_CMD, QLNSAT_ERR_INVALIDARG, "protocol_cmd NULL");
    *cmd = NULL;
    /* With a count of 0 both loops of build_cmd are skipped and the null arrays are not touched:
       the head is already the complete command. */
    return build_cmd("BROKER_DISCOVERY", &other_texts, "<command=\"PullBrokerAttrs\" >", NULL,
                     NULL, 0, cmd);
}

/* ---- reading answers ---- */

/* A token text of room for n characters, holding the first n of from (null: nothing yet). */
static char *token_of(const char *from, size_t n)
{
    /* One byte more than asked for holds the terminator. With a null source the buffer has room
       for n characters but starts out as an empty text, which the quoted case of get_token then
       fills itself. */
    char *t = at_alloc((int)n + 1);
    if (t == NULL) {
        PUT(FN_GET_TOKEN, QLNSAT_ERR_NOMEM, "Unable to alloc token_str");
        return NULL;
    }
    if (from != NULL)
        memcpy(t, from, n);
    t[from != NULL ? n : 0] = '\0';
    return t;
}

/* Skips blanks, picks the token kind from the first character and moves *pos behind the token. For
   <command="a" > successive calls give OPEN, the word command, EQUALS, the quoted a and CLOSE,
   with *pos at 1, 8, 9, 12 and 14. */
int get_token(const char *text, int *pos, char **token)
{
    size_t i, len;
    int kind;
    char *t = NULL;

    if (token != NULL)
        *token = NULL;
    if (text == NULL || pos == NULL || token == NULL)
        return AT_TOKEN_END;
    len = strlen(text);
    /* A negative position counts as 0 and one beyond the text as its end, so the scan cannot start
       outside the string. */
    i = *pos < 0 ? 0 : (size_t)*pos;
    if (i > len)
        i = len;
    while (i < len && text[i] == ' ')
        i++;
    if (i >= len) {
        kind = AT_TOKEN_END;
        /* A real end of text carries an empty token, whereas a failed allocation returns the same
           kind with a null one; that is how a caller can tell the two apart. */
        t = token_of("", 0);
    } else if (text[i] == '<' || text[i] == '>' || text[i] == '=') {
        kind = text[i] == '<' ? AT_TOKEN_OPEN : text[i] == '>' ? AT_TOKEN_CLOSE : AT_TOKEN_EQUALS;
        t = token_of(&text[i], kind == AT_TOKEN_EQUALS ? 0 : 1);
        i++;
    } else if (text[i] == '"') {
        /* Undoubled into a buffer as long as the rest: the value can only shrink. An opening
         * quote without its closing one takes the rest of the text. */
        size_t o = 0;
        kind = AT_TOKEN_QUOTED;
        t = token_of(NULL, len - i);
        i++;
        while (i < len) {
            if (text[i] == '"') {
                /* Two quotes in a row are one quote inside the value, the reverse of
                   escape_quotes; a single one ends it. So "a""b" is read as a"b. */
                if (i + 1 < len && text[i + 1] == '"') {
                    if (t != NULL)
                        t[o++] = '"';
                    i += 2;
                    continue;
                }
                i++;
                break;
            }
            if (t != NULL)
                t[o++] = text[i];
            i++;
        }
        if (t != NULL)
            t[o] = '\0';
    } else {
        size_t start = i;
        kind = AT_TOKEN_WORD;
        /* A word stops at "=" or at the end of the text and at nothing else, so blanks in front of
           the "=" belong to the token. next_pair in the attributes module trims them. */
        while (i < len && text[i] != '=')
            i++;
        t = token_of(&text[start], i - start);
    }
    /* On a failed allocation *pos keeps its old value, because the position is stored only
       together with a token. */
    if (t == NULL)
        return AT_TOKEN_END;
    *pos = (int)i;
    *token = t;
    return kind;
}

/* The value of key in answer: the text between the first quote at or after the key and the
 * next quote; absent (0) when the key does not stand after the first character, when no quote
 * follows or when the closing quote is missing. */
static int find_value(const char *answer, const char *key, const char **value, size_t *n)
{
    /* The result points into the answer and is not zero-terminated, so n must be used with it. In
       <command="x" qlnsatid="42"> the key qlnsatid= gives 42 with a length of 2. */
    const char *k = strstr(answer, key), *open, *close;
    if (k == NULL || k == answer)
        return 0;
    open = strchr(k, '"');
    if (open == NULL)
        return 0;
    close = strchr(open + 1, '"');
    if (close == NULL)
        return 0;
    *value = open + 1;
    *n = (size_t)(close - open - 1);
    return 1;
}

/* A null output means the caller does not want this value. An absent key empties the string
   instead of leaving an earlier text in it, so out must be an initialized string in either case. */
static int set_value(const char *answer, const char *key, at_string_t *out)
{
    const char *v;
    size_t n;
    if (out == NULL)
        return 0;
    if (!find_value(answer, key, &v, &n))
        return at_strassign(out, "");
    /* The old text is released first because at_strninit sets the string up afresh. */
    at_strfini(out);
    return at_strninit(out, v, (int)n) == 0 ? 0 : QLNSAT_ERR_NOMEM;
}

/* The fields are read one after another until a step fails; outputs filled before that keep their
   new values. The keys include the "=", without which a search for qlnsatid would also hit
   qlnsatidtype. */
int parse_validate_response(const char *answer, at_string_t *fullname, at_string_t *comment,
                            int *locked, at_string_t *idtype, at_string_t *id,
                            at_string_t *groups)
{
    const char *v;
    size_t n;
    int rc = 0;

    if (answer == NULL)
        return PUT(FN_PARSE_VALIDATE, QLNSAT_ERR_INVALIDARG, "invalid response");
    /* The command key's value carries nothing the caller needs. */
    if (rc == 0)
        rc = set_value(answer, "qlnsatfullname=", fullname);
    if (rc == 0)
        rc = set_value(answer, "qlnsatcomment=", comment);
    /* The length test makes this an exact comparison: "true" gives 1, while an absent key, "TRUE"
       or a longer word gives 0. */
    if (rc == 0 && locked != NULL)
        *locked = find_value(answer, "qlnsatlocked=", &v, &n) && n == 4 &&
                  memcmp(v, "true", 4) == 0;
    if (rc == 0)
        rc = set_value(answer, "qlnsatidtype=", idtype);
    if (rc == 0)
        rc = set_value(answer, "qlnsatid=", id);
    if (rc == 0)
        rc = set_value(answer, "qlnsatgroups=", groups);
    return rc != 0 ? PUT(FN_PARSE_VALIDATE, rc, "parse_validate_response") : 0;
}

/* ---- the common exchange ---- */

/* Request types sent without announcing an authentication type first. */
static int goes_unannounced(int type)
{
    return type == AT_PKT_SNAPSHOT || type == AT_PKT_SERVICE_REG || type == AT_PKT_PULL_ATTRS ||
           type == AT_PKT_PUSH_ATTRS || type == AT_PKT_TRUST_REFRESH ||
           type == AT_PKT_DOMAIN_INFOS;
}

static void packet_free(at_msgpacket_t **pkt)
{
    /* Finalizing deals with the packet's contents and at_free with the record. The caller's
       pointer is cleared, and a null one is accepted. */
    if (*pkt != NULL) {
        (*pkt)->methods->finalize(*pkt);
        at_free(*pkt);
        *pkt = NULL;
    }
}

/* The answer's check by request type: 0 when accepted, else the failure (pushed). */
static int check_cmd_answer(int type, uint32_t answer)
{
    /* What counts as acceptance depends on the request: validation expects the details type of its
       own entity kind, a snapshot expects its own type back, and the pull, push, trust and domain
       requests expect a general reply. */
    switch (type) {
    case AT_PKT_VALIDATE_PRPL:
    case AT_PKT_VALIDATE_GROUP:
        if (answer == (type == AT_PKT_VALIDATE_PRPL ? AT_PKT_PRPL_DETAILS : AT_PKT_GROUP_DETAILS))
            return 0;
        kqrlog_msg(1, "(%s(%d) Entity validation failed \n", __FILE_NAME__, __LINE__);
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_NOSUCHPRINCIPAL, "Entity validation failed");
    case AT_PKT_SNAPSHOT:
        if (answer == AT_PKT_SNAPSHOT)
            return 0;
        /* Missing authority gets its own code, QLNSAT_ERR_SERVERRESPONSE, so a caller can tell it
           from any other refused snapshot, which gives QLNSAT_ERR_PROTOCOL. */
        if (answer == AT_PKT_NO_AUTHORITY) {
            kqrlog_msg(1, "(%s(%d) snapshot failed. Insufficient authority \n", __FILE_NAME__,
                       __LINE__);
            return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_SERVERRESPONSE,
                       "snapshot failed. Insufficient authority");
        }
        kqrlog_msg(1, "(%s(%d) snapshot failed \n", __FILE_NAME__, __LINE__);
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_PROTOCOL, "snapshot failed");
    case AT_PKT_SERVICE_REG:
        /* Any answer type is accepted, because the outcome of a registration is the number in its
           payload. */
        return 0;
    case AT_PKT_PULL_ATTRS:
    case AT_PKT_PUSH_ATTRS:
    case AT_PKT_TRUST_REFRESH:
    case AT_PKT_DOMAIN_INFOS:
        if (answer == AT_PKT_REPLY)
            return 0;
        if (type == AT_PKT_TRUST_REFRESH)
            kqrlog_msg(1, "(%s(%d) TRUST_REFRESH failed \n", __FILE_NAME__, __LINE__);
        else if (type == AT_PKT_DOMAIN_INFOS)
            kqrlog_msg(1, "(%s(%d) Pull domain info failed \n", __FILE_NAME__, __LINE__);
        else
            kqrlog_msg(1, "(%s(%d) Pull/Push request failed \n", __FILE_NAME__, __LINE__);
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_SERVERRESPONSE, "request failed");
    /* A type without a case fails here even though its answer has already been read. A new request
       type therefore needs a case above, and an entry in goes_unannounced if it is sent without a
       label. */
    default:
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_INVALIDARG, "Invalid packet type");
    }
}

/* The payload of a registration answer read as a decimal number; 0 when it is not one. */
static int answer_number(const char *data, int n)
{
    char buf[16];
    if (data == NULL || n <= 0)
        return 0;
    /* At most 15 characters are looked at. The copy exists to add a terminating zero, which strtol
       needs and a payload counted by length need not have. */
    if (n > (int)sizeof buf - 1)
        n = (int)sizeof buf - 1;
    memcpy(buf, data, (size_t)n);
    buf[n] = '\0';
    return (int)strtol(buf, NULL, 10);
}

/* The caller prepares the proxy with the broker's address beforehand and finalizes it afterwards,
   on failure too: no path here closes it. */
int connect_send_and_recv_cmd(at_protocol_handle_t *h, at_client_proxy_t *proxy, int type,
                              const at_protocol_cmd_t *cmd, int mode, const char *credential,
                              at_string_t *out)
{
    at_msgpacket_t *req = NULL, *ans = NULL;
    int rc;

    if (proxy == NULL || proxy->method == NULL || cmd == NULL || cmd->text == NULL || out == NULL)
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_INVALIDARG, "Invalid argument");
    rc = proxy->method->connect_to_server(proxy, h, mode, credential);
    if (rc != 0)
        return PUT(FN_SEND_RECV_CMD, rc, "Failed to connect to the server");
    /* This is the one place where the label is used; for the exempt types it is carried in the
       record but not sent. */
    if (!goes_unannounced(type)) {
        rc = proxy->method->set_authtype(proxy, h, cmd->label);
        if (rc != 0)
            return PUT(FN_SEND_RECV_CMD, rc, "Failed to set the authorization type");
    }
    if (proxy->transport == NULL)
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_INVALIDARG, "Invalid client transport");
    if (proxy->transport->msg_transport == NULL)
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_INVALIDARG, "Invalid message transport");
    if (proxy->transport->method->get_session(proxy->transport) == NULL)
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_INVALIDARG, "Invalid session");
    req = at_msgpacket_new((uint32_t)type, 0);
    if (req == NULL)
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_NOMEM, "at_msgpacket_new returns NULL");
    /* The length is bounded by the size of the command buffer and leaves out the terminating zero.
       Longer texts go through send_long_cmd in the attributes module. */
    rc = req->methods->set_data(req, cmd->text, (int)strnlen(cmd->text, AT_PROTOCOL_CMD_SIZE));
    if (rc == 0)
        rc = at_client_transport_send(proxy->transport, req);
    if (rc != 0) {
        packet_free(&req);
        return PUT(FN_SEND_RECV_CMD, rc, "connect_send_and_recv_cmd");
    }
    /* Whatever the reason for a failed read, the caller sees QLNSAT_ERR_SERVERRESPONSE. */
    if (at_client_transport_read(proxy->transport, &ans) != 0 || ans == NULL) {
        packet_free(&req);
        return PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_SERVERRESPONSE, "Invalid Response from the server");
    }
    rc = check_cmd_answer(type, ans->methods->get_type(ans));
    if (rc == 0) {
        const char *data = ans->methods->get_data(ans);
        int n = ans->methods->get_size(ans);
        /* For a registration rc becomes the broker's number. The payload is still copied below, so
           out is filled even when that number is not 0. */
        if (type == AT_PKT_SERVICE_REG)
            rc = answer_number(data, n);
        /* The previous content is released first, so out must come in as an initialized string,
           such as {NULL, 0}. */
        at_strfini(out);
        if (at_strninit(out, data, n) != 0 && n > 0)
            rc = PUT(FN_SEND_RECV_CMD, QLNSAT_ERR_NOMEM, "connect_send_and_recv_cmd");
    }
    /* The payload was read through ans, so the packets are freed only after it has been copied to
       out. */
    packet_free(&req);
    packet_free(&ans);
    return rc;
}

/* Asks for a snapshot through the proxy's own packet exchange, without a command text;
   at_protocol_snapshot sends one through connect_send_and_recv_cmd instead. */
int at_protocol_quiesce(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                        const char *credential, char **out)
{
    at_client_proxy_t *proxy;
    int rc;

    if (out == NULL)
        return PUT(FN_QUIESCE, QLNSAT_ERR_INVALIDARG, "out");
    *out = NULL;
    proxy = get_proxy_obj(h, broker);
    if (proxy == NULL)
        return PUT(FN_QUIESCE, QLNSAT_ERR_NOMEM, "Unable to get proxy object");
    rc = proxy->method->set_brokerinfo(proxy, broker);
    if (rc == 0) {
        rc = proxy->method->connect_to_server(proxy, h, AT_CONNECT_MODE_MUTUAL, credential);
        if (rc != 0)
            PUT(FN_QUIESCE, rc, "Failed to connect to the server");
    }
    if (rc == 0) {
        rc = proxy->method->send_and_recv_packet(proxy, h, AT_PKT_SNAPSHOT, out);
        if (rc != 0)
            PUT(FN_QUIESCE, rc, "quiesce");
    }
    /* From the creation of the proxy on, every path ends here, including a failed connection. The
       proxy is not touched after this call. */
    proxy->method->finalize(proxy);
    return rc;
}

/* ---- debug lines ---- */

/* The log writes an empty or missing %s argument as a marker; these lines show the empty text
 * instead, so the value is left out of the format. */
static void log_field(const char *with_value, const char *empty, const char *value)
{
    /* The first format must hold exactly one %s and the second no conversion at all, since it is
       called without an argument. */
    if (value != NULL && value[0] != '\0')
        kqrlog_msg(3, with_value, value);
    else
        kqrlog_msg(3, empty);
}

void display_broker_info(const qlnsat_brokerinfo_t *broker)
{
    if (broker == NULL)
        return;
    kqrlog_msg(3, "\n Broker Info \n");
    log_field("\n Host : %s \n", "\n Host :  \n", broker->host);
    kqrlog_msg(3, "\n Port : %d \n", broker->port);
}

void display_domain_info(const qlnsat_domaininfo_t *domain)
{
    if (domain == NULL)
        return;
    kqrlog_msg(3, "\n Domain Info \n");
    log_field("\n Domain Name : %s \n", "\n Domain Name :  \n", domain->domainname);
    log_field("\n Domain Type : %s \n", "\n Domain Type :  \n", domain->domaintype);
}
