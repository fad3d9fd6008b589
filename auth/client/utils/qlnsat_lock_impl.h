/*
 * What the lock kinds share inside the utils module: making a record and finalising one.
 */
#ifndef QLNSAT_LOCK_IMPL_H
#define QLNSAT_LOCK_IMPL_H

#include <stddef.h>

#include "client/utils/qlnsat_lock.h"

/* Allocates a zeroed record of size with at_alloc and initialises it with init(record, ctx);
 * frees it again when that fails. Failures push alloc_text (0x6003) or init_text (the
 * initialiser's code) under source. */
qlnsat_lock_t *qlnsat_lock_make(const char *source, size_t size, int (*init)(void *, const void *),
                                const void *ctx, const char *alloc_text, const char *init_text);

/* Calls the record's fini, pushing fail_text under source when it fails; null_text (0x6002) for
 * a record without a table. The record itself is not freed. */
int qlnsat_lock_finalize_record(const char *source, qlnsat_lock_t *lock, const char *null_text,
                                const char *fail_text);

#endif /* QLNSAT_LOCK_IMPL_H */
