/*
 * The built-in generic authentication object: it serves every domain type without a plug-in,
 * and its operations stand in for the slots a plug-in leaves empty. Its client step passes the
 * caller's token (from the token callback of the authentication-information record) or echoes
 * the peer's packet; it has no server step, so a request that reaches it on the server side is
 * refused.
 */
#ifndef GENERICPLUGIN_H
#define GENERICPLUGIN_H

#include "client/common/at_string.h"
#include "qlnsat_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GENERIC_PLUGIN_NAME "generic"
#define GENERIC_MAX_TOKEN_SIZE 1024

/* A new generic object in a zero-filled at_alloc block (context = handle, the generic table,
 * name "generic"); null with 0x6003 "Unable to alloc auth" recorded when memory is short. Not
 * initialised: get_authenticate_t does that. */
authenticate_t *get_authentication(void *handle);

/* The generic table: slots 0, 1, 2, 3, 6, 8 and 10 filled. */
const at_auth_methods_t *get_generic_auth_methods(void);

/* The generic operations, also reached by the dispatchers for empty slots. */
int generic_initialize(authenticate_t *auth, void *arg);
int generic_finalize(authenticate_t *auth);
int generic_get_max_token_size(authenticate_t *auth, int *size);
int generic_generate_client_context(authenticate_t *auth, at_msgpacket_t *in,
                                    at_msgpacket_t *out);
int generic_get_user_information(authenticate_t *auth, at_string_t *user);
int generic_get_domain_information(authenticate_t *auth, at_string_t *domain);
/* The host's fully qualified name (also for plug-ins that leave slot 9 empty). */
int generic_get_supported_domains(authenticate_t *auth, at_string_t *domains);
int generic_get_displayable_name(authenticate_t *auth, const at_string_t *name,
                                 at_string_t *out);

#ifdef __cplusplus
}
#endif

#endif /* GENERICPLUGIN_H */
