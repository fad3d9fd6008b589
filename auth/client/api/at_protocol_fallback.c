/*
 * The broker protocol as the library handle sees it while the protocol module is not part of
 * the build: no protocol object, so a handle has none and the calls that need one fail cleanly.
 * The module's definition replaces this one (this one is weak).
 */
#include "client/api/at_protocol_iface.h"

__attribute__((weak)) at_protocol_t *get_at_protocol(void)
{
    return 0;
}
