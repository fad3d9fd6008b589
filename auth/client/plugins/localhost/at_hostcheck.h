/*
 * The local-host password plug-in (hostcheck_t, hostcheck): checks a user name and password
 * against this machine's shadow entry, else its password entry, by hashing the password with
 * the stored hash as salt. Only the server side is provided; the library's generic client side
 * feeds it. Neither the password nor any hash is ever logged.
 *
 * Checks may run on many threads at once: the look-ups and the hashing are reentrant; the group
 * walk is serialised by the plug-in's lock, made by initialize_plugin_lib.
 */
#ifndef AT_HOSTCHECK_H
#define AT_HOSTCHECK_H

#include "client/plugins/at_plugin_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_LOCALHOST_PLUGIN_NAME "localhost"

/* Slot 4: the check of the request in req; info and reply are not used. */
int generate_server_context(authenticate_t *auth, qlnsat_authinfo1_t *info, at_msgpacket_t *req,
                            at_msgpacket_t *reply);
/* Slot 7: the groups of the object's user and primary group. */
int get_groups(authenticate_t *auth, at_string_t *groups);

/* The plug-in's lock while the plug-in is initialised (null before). */
qlnsat_lock_t *at_hostcheck_lock(void);

QLNSAT_PLUGIN_API int initialize_plugin_lib(void *a, void *b, void *c);
QLNSAT_PLUGIN_API int terminate_plugin_lib(void);
QLNSAT_PLUGIN_API authenticate_t *get_authentication(void *context);

#ifdef __cplusplus
}
#endif

#endif /* AT_HOSTCHECK_H */
