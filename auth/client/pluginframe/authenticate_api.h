/*
 * The dispatch functions through which every module of the library calls an authentication
 * object: each runs the object's own operation when its method table fills the slot, else the
 * generic object's operation, and for the three server-side slots without a generic form
 * (server step, current process's principal, groups) fails with 0x6002.
 *
 * Every function takes the object first. A null object, or one without a method table, gives
 * 0x6002 with the error record "invalid auth" (library 13), except in is_operation_complete
 * and auth_finalize, as said there. An object belongs to one caller at a time.
 */
#ifndef AUTHENTICATE_API_H
#define AUTHENTICATE_API_H

#include "client/common/at_string.h"
#include "qlnsat_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slot 0, else the generic initialise (keeps arg as the authentication-information record). */
int auth_initialize(authenticate_t *auth, void *arg);
/* Slot 1, else (also for an object without a table) the generic finalise; then frees the
 * object and clears *auth. Returns the finalise result; a null address or null object gives
 * 0x6002 without an error record. */
int auth_finalize(authenticate_t **auth);
int get_max_token_size(authenticate_t *auth, int *size);
int generate_client_context(authenticate_t *auth, at_msgpacket_t *in, at_msgpacket_t *out);
int generate_server_context(authenticate_t *auth, qlnsat_authinfo1_t *info, at_msgpacket_t *in,
                            at_msgpacket_t *out);
int curr_proc_prpl_context(authenticate_t *auth, at_string_t *user, at_string_t *domain);
int get_user_information(authenticate_t *auth, at_string_t *user);
int get_prpl_groups(authenticate_t *auth, at_string_t *groups);
int get_domain_information(authenticate_t *auth, at_string_t *domain);
int get_supported_domains(authenticate_t *auth, at_string_t *domains);
int get_displayable_name(authenticate_t *auth, const at_string_t *name, at_string_t *out);
/* Stores the auth data type; 0. */
int set_auth_data_type(authenticate_t *auth, int type);
/* Copies the complete flag into *complete (0 for a null object); always 0. */
int is_operation_complete(authenticate_t *auth, int *complete);

#ifdef __cplusplus
}
#endif

#endif /* AUTHENTICATE_API_H */
