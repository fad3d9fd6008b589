/*
 * The library handle's configuration as the log sees it while the handle module is not part of
 * the build: no handle carries one, so a handle's messages use the rotation limits already in
 * force. The handle module's definition replaces this one (this one is weak).
 */
#include "client/logging/at_log.h"

/* The PE linker never takes an archive member for a symbol that member defines weakly: the
 * Windows tree, which has no handle module yet, links this as a plain definition. */
#ifdef _WIN32
#define AT_FALLBACK
#else
#define AT_FALLBACK __attribute__((weak))
#endif

AT_FALLBACK atconfig_t *at_client_get_config(void *handle)
{
    (void)handle;
    return 0;
}
