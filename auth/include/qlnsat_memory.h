/*
 * The library's memory: blocks a caller takes from the library to build the records it passes
 * in, and the release of every block the library hands out. A block may own others chained to
 * it; freeing a block frees everything chained to it. Programs reach these functions through
 * the loader interface, which never loads the library for them: before the library is
 * loaded the allocations answer null and qlnsAtFree does nothing.
 */
#ifndef QLNSAT_MEMORY_H
#define QLNSAT_MEMORY_H

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

/* A block of size bytes, or null. */
QLNSAT_API void *qlnsAtAlloc(int size);
/* The block resized, as realloc does; null when it cannot be. */
QLNSAT_API void *qlnsAtRealloc(void *block, int size);
/* A block of size bytes released together with root, or null. */
QLNSAT_API void *qlnsAtChainAlloc(void *root, int size);
/* Frees block and everything chained to it; null is accepted. */
QLNSAT_API int qlnsAtFree(void *block);
/* Chains block to root, or takes it out of its chain. 0 or an error code. */
QLNSAT_API int qlnsAtLinkMemory(void *root, void *block);
QLNSAT_API int qlnsAtUnlinkMemory(void *block);

QLNSAT_END_DECLS

#endif /* QLNSAT_MEMORY_H */
