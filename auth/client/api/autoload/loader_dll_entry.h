/*
 * A row of a loader library's table: the library the loader opens on command, where it was
 * opened and its handle. The authentication library loader and the host UUID loader share the
 * row kind; each keeps its own table and decides what its flag bits mean beyond bit 0.
 */
#ifndef QLNSAT_LOADER_DLL_ENTRY_H
#define QLNSAT_LOADER_DLL_ENTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bit 0 of every loader table: the last unload leaves the row open. */
#define LOADER_DLL_NEVER_UNLOAD 0x1u

typedef struct loader_dll_entry {
    const char *name; /* the library's default name or path: what the loader searches from */
    char *path;       /* where the library was opened, when the loader keeps it; else null */
    uint32_t flags;   /* LOADER_DLL_NEVER_UNLOAD and the loader's own bits */
    void *handle;     /* null while not open */
} loader_dll_entry;

#ifdef __cplusplus
}
#endif

#endif /* QLNSAT_LOADER_DLL_ENTRY_H */
