/*
 * The broker protocol object and the text commands that travel in broker packets: the command
 * record and its builders (quoting, the 2048-byte limit), the tokenizer for answers in the same
 * syntax, the key-value answers of the validation commands, the common exchange (connect,
 * announce the authentication type, send a command, read one answer), quiesce, and the debug
 * lines of broker and domain records.
 *
 * The protocol object holds nothing but its read-only table, so all threads of a library handle
 * share it; each call makes its own proxy, packets and command records. Texts handed out come
 * from the chained allocator and belong to the caller.
 */
#ifndef AT_PROTOCOL_H
#define AT_PROTOCOL_H

#include "client/api/at_protocol_iface.h"
#include "client/api/domains/at_client_domains.h"
#include "client/common/at_string.h"
#include "client/protocol/at_client_proxy.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The size of a command text buffer, its terminating zero included. */
#define AT_PROTOCOL_CMD_SIZE 2048

/* A command: the authentication type it is announced under (sent in a type-6 packet before the
 * command where the exchange announces one) and the zero-filled command text buffer. Both are
 * chained to the record, so at_free of the record frees everything. */
typedef struct at_protocol_cmd_s {
    char *label;
    char *text;
} at_protocol_cmd_t;

/* Token kinds of get_token. */
enum {
    AT_TOKEN_END = 0,
    AT_TOKEN_OPEN = 1,   /* "<" */
    AT_TOKEN_CLOSE = 2,  /* ">" */
    AT_TOKEN_WORD = 3,   /* a bare word, up to the next "=" or the end */
    AT_TOKEN_EQUALS = 4, /* "=" (empty token text) */
    AT_TOKEN_QUOTED = 5  /* a quoted value, doubled quotes undoubled */
};

/* Slots of this module. */
int at_protocol_protocol_finalize(at_protocol_t *p);                            /* 0 */
int at_protocol_quiesce(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                        const char *credential, char **out);                    /* 9 */

/* A new text equal to the input with every double quote doubled (null input: empty text);
 * null when memory is short. */
char *escape_quotes(const char *text);

/* The builders: *cmd becomes null first and a new record on success; 0 or the failure's code
 * (0x6002 "Invalid argument" when the text would not fit into AT_PROTOCOL_CMD_SIZE bytes). */
int fill_auth_cmd(const qlnsat_userinfo_t *user, at_protocol_cmd_t **cmd);
int fill_renew_cmd(const qlnsat_userinfo_t *user, at_protocol_cmd_t **cmd);
int fill_validate_prpl_cmd(const qlnsat_userinfo_t *user, at_protocol_cmd_t **cmd);
int fill_validate_group_cmd(const qlnsat_groupinfo_t *group, at_protocol_cmd_t **cmd);
int fill_register_cmd(const at_service_record_t *service, at_protocol_cmd_t **cmd);
int fill_unregister_cmd(const at_service_record_t *service, at_protocol_cmd_t **cmd);
int fill_pull_broker_attrs_cmd(at_protocol_cmd_t **cmd);

/* The next token of text from *pos: its kind (AT_TOKEN_...), *pos advanced past it and a new
 * token text in *token (at_free). A null text gives AT_TOKEN_END and no token text; no memory:
 * 0x6003 pushed, AT_TOKEN_END and a null token text. */
int get_token(const char *text, int *pos, char **token);

/* Fills the outputs from the key-value pairs of a validation answer; absent values leave their
 * strings empty, locked is 1 only for the value "true". 0x6002 "invalid response" for a null
 * answer. */
int parse_validate_response(const char *answer, at_string_t *fullname, at_string_t *comment,
                            int *locked, at_string_t *idtype, at_string_t *id,
                            at_string_t *groups);

/* Connects the proxy (mode, credential), announces the command's label unless the type goes
 * without an announcement (21, 30, 40 to 43), sends the command as a packet of the type and
 * reads one answer, checked by the request type; the accepted answer's payload lands in out.
 * For type 30 the result is the answer's payload read as a decimal number. The proxy stays
 * connected. */
int connect_send_and_recv_cmd(at_protocol_handle_t *h, at_client_proxy_t *proxy, int type,
                              const at_protocol_cmd_t *cmd, int mode, const char *credential,
                              at_string_t *out);

/* Debug lines (level 3) of a broker and a domain record. */
void display_broker_info(const qlnsat_brokerinfo_t *broker);
void display_domain_info(const qlnsat_domaininfo_t *domain);

#ifdef __cplusplus
}
#endif

#endif /* AT_PROTOCOL_H */
