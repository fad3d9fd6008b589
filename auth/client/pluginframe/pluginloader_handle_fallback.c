/*
 * The library handle's directory record as the plug-in loader sees it while the handle module
 * is not part of the build: no handle carries one, so the install-path search goes by the
 * environment and the install-location file, as for a null handle. The handle module's
 * definition replaces this one (this one is weak).
 */
#include "client/pluginframe/pluginloader.h"

__attribute__((weak)) const at_dirs_t *at_client_handle_get_dirs(void *handle)
{
    (void)handle;
    return 0;
}
