/*
 * What the administration exports need of a library handle: the broker administration handle
 * of its broker type (2 its own profile's, 1 the shared data object's, else none) and the type
 * itself. The library handle's module defines these; at_admin_handle_fallback.c stands in (no
 * handle carries an administration handle) while that module is not part of the build.
 */
#ifndef AT_ADMIN_HANDLE_H
#define AT_ADMIN_HANDLE_H

#ifdef __cplusplus
extern "C" {
#endif

struct atadmin_s;

struct atadmin_s *at_client_get_broker_admin_ctx_by_type(void *handle);
struct atadmin_s *at_client_get_broker_admin_ctx(void *handle);
struct atadmin_s *at_client_get_shared_broker_admin_ctx(void *handle);
/* 0x6002 for null arguments. */
int at_client_get_broker_type(void *handle, int *type);
/* Only 1 and 2 are accepted (0x6002 otherwise). */
int at_client_set_broker_type(void *handle, int type);

#ifdef __cplusplus
}
#endif

#endif /* AT_ADMIN_HANDLE_H */
