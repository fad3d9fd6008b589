/*
 * Opening and closing the authentication library: the API version a caller asks for, the
 * installation profile, and the three entry points that make and end a library handle.
 *
 * Programs reach them through the loader interface, which negotiates the version (rewriting
 * the record in place), loads the library and calls the library's functions of the same names;
 * the library implements them itself. The caller owns the version record and the profile;
 * neither is kept after the call.
 */
#ifndef QLNSAT_INIT_H
#define QLNSAT_INIT_H

#include <stdint.h>

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

/* The API version a caller is written for. */
typedef struct qlnsat_version_s {
    uint32_t major;
    uint32_t minor;
} qlnsat_version_t;

/* Where the product is installed and where a profile keeps its data. Every member may be
 * null; an empty or null member is taken from the environment (KQR_HOME_DIR, KQR_DATA_DIR,
 * KQR_USE_LIBPATH) where the entry point says so. */
typedef struct qlnsat_profile_s {
    char *kqr_home_dir;    /* installation home directory */
    char *kqr_data_dir;    /* data directory from which the profile directory is derived */
    char *kqr_catalog_dir; /* message-catalog directory */
    char *kqr_use_libpath; /* library directory to use instead of the home directory's */
} qlnsat_profile_t;

/* A new library handle in *handle. version may be null. 0 or an error code. */
QLNSAT_API int qlnsAtInit(qlnsat_version_t *version, void **handle);
/* As qlnsAtInit with a profile (may be null) and initialisation flags; the two further words
 * are passed on unread. */
QLNSAT_API int qlnsAtInitEx(qlnsat_version_t *version, void **handle,
                            const qlnsat_profile_t *profile, unsigned int flags,
                            unsigned int reserved1, unsigned int reserved2);
/* Ends a handle made by either of the two. 0 or an error code. */
QLNSAT_API int qlnsAtTerminate(void *handle);

QLNSAT_END_DECLS

#endif /* QLNSAT_INIT_H */
