/*
 * What the administration exports need of a library handle: the broker administration handle
 * of its broker type (2 its own profile's, 1 the shared data object's, else none), the two
 * administration handles by themselves, and the broker type. The library handle's module
 * defines them; its header is the one declaration.
 */
#ifndef AT_ADMIN_HANDLE_H
#define AT_ADMIN_HANDLE_H

#include "client/api/at_client_handle.h"

#endif /* AT_ADMIN_HANDLE_H */
