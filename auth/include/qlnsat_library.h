/*
 * The authentication library's process-wide start and end. Every handle (qlnsat_init.h) holds
 * one reference; a program that uses the library without a handle may hold its own.
 */
#ifndef QLNSAT_LIBRARY_H
#define QLNSAT_LIBRARY_H

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

/* Takes one reference: the first initialises OpenSSL and the library's process-wide objects
 * (and ignores SIGPIPE from then on), later ones only count. 0 or an error code; after a
 * failure nothing is counted and a later call tries again. */
QLNSAT_API int library_init(void);
/* Gives one back; the last finalises the library, after which library_init starts it anew.
 * force (null from the API) finalises whatever the count. 0; 0x6026 when no reference is held
 * (the count never goes below zero); the finalisation's code. */
QLNSAT_API int library_fini(void *force);

QLNSAT_END_DECLS

#endif /* QLNSAT_LIBRARY_H */
