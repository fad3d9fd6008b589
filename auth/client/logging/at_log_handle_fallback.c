/*
 * The library handle's configuration as the log sees it while the handle module is not part of
 * the build: no handle carries one, so a handle's messages use the rotation limits already in
 * force. The handle module's definition replaces this one (this one is weak).
 */
#include "client/logging/at_log.h"

__attribute__((weak)) atconfig_t *at_client_get_config(void *handle)
{
    (void)handle;
    return 0;
}
