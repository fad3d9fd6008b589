/*
 * The library handle's broker administration as the administration exports see it while the
 * handle module is not part of the build: no handle carries one, so every export that needs it
 * reports a profile that is no broker profile. The handle module's definitions replace these
 * (these are weak).
 */
#include "client/brokeradmin/at_admin_handle.h"

#include "qlnsat_errors.h"

__attribute__((weak)) struct atadmin_s *at_client_get_broker_admin_ctx_by_type(void *handle)
{
    (void)handle;
    return 0;
}

__attribute__((weak)) struct atadmin_s *at_client_get_broker_admin_ctx(void *handle)
{
    (void)handle;
    return 0;
}

__attribute__((weak)) struct atadmin_s *at_client_get_shared_broker_admin_ctx(void *handle)
{
    (void)handle;
    return 0;
}

__attribute__((weak)) int at_client_get_broker_type(void *handle, int *type)
{
    if (handle == 0 || type == 0)
        return QLNSAT_ERR_INVALIDARG;
    *type = 0;
    return 0;
}

__attribute__((weak)) int at_client_set_broker_type(void *handle, int type)
{
    (void)handle;
    (void)type;
    return QLNSAT_ERR_INVALIDARG;
}
