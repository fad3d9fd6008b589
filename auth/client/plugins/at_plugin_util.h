/*
 * What every Unix authentication plug-in shares: the reader of the request text that the
 * library hands to a plug-in's server side, and the answers both Unix plug-ins give the same
 * way (the principal of the calling process, a user's groups and primary group, the current
 * user's name).
 *
 * The request is <name="value" ...>, a double quote inside a value written twice; the bytes
 * come from the packet's size and data operations and need not end with a NUL. Outputs are
 * counted strings the caller owns. Failures push one error record of module 13. Every routine
 * is thread-safe; the group walk is serialised by the caller's lock.
 */
#ifndef AT_PLUGIN_UTIL_H
#define AT_PLUGIN_UTIL_H

#include "client/common/at_string.h"
#include "client/utils/qlnsat_lock.h"
#include "qlnsat_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module numbers of the plug-ins' error records. */
enum {
    AT_PLUGIN_MOD_UTIL = 13,
    AT_PLUGIN_MOD_LOCALHOST = 15,
    AT_PLUGIN_MOD_NTDOMAIN = 17,
    AT_PLUGIN_MOD_PAM = 20
};

/* Token kinds of get_token. */
enum {
    AT_TOKEN_END = 0,   /* end of the text, also inside an open name or value */
    AT_TOKEN_OPEN = 1,  /* < */
    AT_TOKEN_CLOSE = 2, /* > */
    AT_TOKEN_NAME = 3,
    AT_TOKEN_EQUALS = 4,
    AT_TOKEN_VALUE = 5
};

/* Reserved bytes for the reentrant password-database look-ups; an entry that does not fit
 * counts as not found. */
#define AT_PLUGIN_PW_BUF 1024

/* The next token of the packet's text from *pos (advanced past it). A name replaces the token
 * text; a value is appended to it. */
int get_token(at_msgpacket_t *pkt, int *pos, at_string_t *token);

/* Reads the request into the four strings: 0, or 0x6002 with a record whose text says what was
 * wrong; outputs filled by earlier pairs keep their values. */
int parse_input_stream(at_msgpacket_t *pkt, at_string_t *command, at_string_t *user,
                       at_string_t *password, at_string_t *domain);

/* The parts of a request that a server context keeps for itself (the user name goes straight
 * into the object); at_plugin_request_fini wipes the password before it releases it. */
typedef struct at_plugin_request_s {
    at_string_t command;
    at_string_t password;
    at_string_t domain;
} at_plugin_request_t;

/* parse_input_stream into a zeroed request and the object's user name. */
int at_plugin_read_request(at_msgpacket_t *pkt, authenticate_t *auth, at_plugin_request_t *req);
void at_plugin_request_fini(at_plugin_request_t *req);

/* Method slot 5: the effective user (root for uid 0) and this host, into the object and the
 * outputs; the object's id becomes the user's primary group. */
int at_unix_curr_proc_prpl_context(authenticate_t *auth, at_string_t *user, at_string_t *domain);

/* The user's groups, comma-separated, appended to groups: for root its primary group, then the
 * entries of /etc/group that list it; for others the primary group, then every group of the
 * system's databases that lists the user, each once. Members are compared with regard to case. */
int at_unix_get_user_groups(int primary_gid, const at_string_t *user, qlnsat_lock_t *lock,
                            at_string_t *groups);

/* Method slot 7 of a Unix plug-in: at_unix_get_user_groups for the object's id and user name;
 * a null object fails with 0x6002 and a record of the plug-in's module. */
int at_unix_object_groups(authenticate_t *auth, qlnsat_lock_t *lock, int module,
                          at_string_t *groups);

/* The user's primary group id: 0; 0x6002 for an empty name; 0x605A (with *gid -1) when the user
 * is not found. */
int at_unix_get_primary_grpid(const char *user, int *gid);

/* The effective user's name ("root" for uid 0) into buf, which must hold it: 0, or 1. */
int get_current_user_name(char *buf);

/* Shared by the plug-ins: a new zeroed object of the library's allocator with the context, the
 * method table and the name set; null when memory runs out. */
authenticate_t *at_plugin_new_object(void *context, const at_auth_methods_t *methods,
                                     const char *name);

/* The plug-in's lock: a thread lock in the threaded build, a null lock in the other. */
qlnsat_lock_t *at_plugin_new_lock(void);
/* Makes *lock unless there is one: 0, or 0x6003 with a record of the plug-in's module. */
int at_plugin_setup_lock(qlnsat_lock_t **lock, int module);
void at_plugin_free_lock(qlnsat_lock_t **lock);

#ifdef __cplusplus
}
#endif

#endif /* AT_PLUGIN_UTIL_H */
