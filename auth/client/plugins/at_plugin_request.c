/*
 * The request reader every plug-in shares, and the making of a plug-in's object; plain code,
 * built in the Unix and the Windows trees alike.
 */
#define AT_ERR_SOURCE "at_plugin_request"

#include "client/plugins/at_plugin_util.h"

#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"

/* Turns a request such as <command="Authenticate" username="ann"> into separate strings, and
   creates the zeroed object that a plug-in hands out. parse_input_stream drives get_token, which
   takes one token per call from the packet's bytes and moves the caller's position past it. Both
   work by length, so a NUL byte inside a value does not end it. A name token replaces the caller's
   string while a value token is appended to it, so the string must be emptied between the two. */
static const char *packet_bytes(at_msgpacket_t *pkt, int *len)
{
    const char *data;

    *len = 0;
    if (pkt == NULL || pkt->methods == NULL)
        return NULL;
    data = pkt->methods->get_data(pkt);
    if (data == NULL)
        return NULL;
    *len = pkt->methods->get_size(pkt);
    if (*len < 0)
        *len = 0;
    return data;
}

/* Appends n bytes (NULs included) to the token. */
static int append_bytes(at_string_t *token, const char *bytes, int n)
{
    at_string_t span;

    if (n <= 0)
        return 0;
    /* The span only borrows the bytes, so it must not be released with at_strfini. */
    span.str = (char *)bytes;
    span.len = n;
    return at_strcat(token, &span);
}

int get_token(at_msgpacket_t *pkt, int *pos, at_string_t *token)
{
    int len;
    const char *data = packet_bytes(pkt, &len);
    int i;

    if (pos == NULL || token == NULL || data == NULL)
        return AT_TOKEN_END;
    /* A negative position is read as the start of the packet. */
    i = *pos < 0 ? 0 : *pos;
    while (i < len && data[i] == ' ')
        i++;
    if (i >= len) {
        *pos = i;
        return AT_TOKEN_END;
    }
    switch (data[i]) {
    case '<':
        *pos = i + 1;
        return AT_TOKEN_OPEN;
    case '>':
        *pos = i + 1;
        return AT_TOKEN_CLOSE;
    case '=':
        *pos = i + 1;
        return AT_TOKEN_EQUALS;
    /* For the six bytes "a""b" the first run gives a, the doubled quote adds one quote and
       restarts the run at index 4, and the last quote adds b. The token is then a"b and the
       position 6. */
    case '"': {
        /* The value: runs of plain bytes, "" standing for one quote. */
        int start = ++i;
        for (;;) {
            if (i >= len) {
                /* The closing quote is missing: the token keeps the partial text, but the caller
                   sees the end of input and not a value. */
                append_bytes(token, data + start, i - start);
                *pos = i;
                return AT_TOKEN_END;
            }
            if (data[i] != '"') {
                i++;
                continue;
            }
            /* The pending run goes in before the quote is judged, since it belongs to the value
               whether this quote closes it or is half of a pair. */
            if (append_bytes(token, data + start, i - start) != 0) {
                *pos = len;
                return AT_TOKEN_END;
            }
            if (i + 1 < len && data[i + 1] == '"') {
                append_bytes(token, "\"", 1);
                i += 2;
                start = i;
                continue;
            }
            *pos = i + 1;
            return AT_TOKEN_VALUE;
        }
    }
    /* Blanks before the equals sign become part of the name. Without any equals sign the rest of
       the packet is consumed and the end is reported. */
    default: {
        /* A name: every byte up to the next equals sign, which is left unread. */
        const char *eq = memchr(data + i, '=', (size_t)(len - i));
        int end = eq != NULL ? (int)(eq - data) : len;
        at_strfini(token);
        if (append_bytes(token, data + i, end - i) != 0 || eq == NULL) {
            *pos = len;
            return AT_TOKEN_END;
        }
        *pos = end;
        return AT_TOKEN_NAME;
    }
    }
}

static int parse_failure(const char *text)
{
    return AT_ERR_PUT(AT_PLUGIN_MOD_UTIL, 0, QLNSAT_ERR_INVALIDARG, text);
}

/* Expects an opening bracket, then name, equals sign and value repeated until the closing bracket;
   bytes after that are not read. The brackets alone succeed and leave the outputs untouched. On
   failure, outputs filled by earlier pairs stay filled, so the caller still has to release them. */
int parse_input_stream(at_msgpacket_t *pkt, at_string_t *command, at_string_t *user,
                       at_string_t *password, at_string_t *domain)
{
    static const struct {
        const char *word;
        int len;
    } keywords[] = {{"command", 7}, {"username", 8}, {"password", 8}, {"domain", 6}};
    at_string_t *outs[4];
    at_string_t token = {NULL, 0}, name = {NULL, 0};
    int pos = 0, rc = 0;

    /* The order must match keywords, because one index selects both the word and its output. */
    outs[0] = command;
    outs[1] = user;
    outs[2] = password;
    outs[3] = domain;
    if (get_token(pkt, &pos, &token) != AT_TOKEN_OPEN) {
        rc = parse_failure("protocol error:command should start with <");
        goto done;
    }
    for (;;) {
        int kind = get_token(pkt, &pos, &token);
        if (kind == AT_TOKEN_CLOSE)
            break;
        if (kind != AT_TOKEN_NAME) {
            rc = parse_failure(
                "Protocol error: Expecting name in name value pairs but found something else");
            goto done;
        }
        at_strfini(&name);
        /* Hands the string's storage over to name. Clearing token keeps the clean-up from freeing
           it twice and gives the coming value an empty string to append to. */
        name = token;
        token.str = NULL;
        token.len = 0;
        if (get_token(pkt, &pos, &token) != AT_TOKEN_EQUALS) {
            rc = parse_failure("Protocol error: Expecting = but found something else");
            goto done;
        }
        if (get_token(pkt, &pos, &token) != AT_TOKEN_VALUE) {
            rc = parse_failure(
                "Protocol error: Expecting value in name value pairs but found something else");
            goto done;
        }
        for (size_t k = 0; k < sizeof keywords / sizeof keywords[0]; k++) {
            /* Only the keyword's own length is compared, ignoring case, so "UserName " with a
               trailing blank still matches username. A name that matches no keyword is skipped
               along with its value. */
            if (name.len >= keywords[k].len &&
                at_strncasecmp(name.str, keywords[k].word, keywords[k].len) == 0) {
                /* A null output means the caller does not want that field. */
                if (outs[k] != NULL && (rc = at_strcpy(outs[k], &token)) != 0) {
                    AT_ERR_PUT(AT_PLUGIN_MOD_UTIL, 0, rc, "parse_input_stream");
                    goto done;
                }
                break;
            }
        }
        at_strfini(&token);
    }
done:
    at_strfini(&token);
    at_strfini(&name);
    return rc;
}

/* The context, method table and name are stored as plain pointers, so they must outlive the
   object. The zeroed strings let it be filled or released straight away. */
authenticate_t *at_plugin_new_object(void *context, const at_auth_methods_t *methods,
                                     const char *name)
{
    authenticate_t *auth = at_alloc((int)sizeof *auth);

    if (auth == NULL)
        return NULL;
    memset(auth, 0, sizeof *auth);
    auth->context = context;
    auth->methods = methods;
    auth->name = name;
    return auth;
}
