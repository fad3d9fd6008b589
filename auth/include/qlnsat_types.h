/*
 * Plain data types that cross the authentication library's interface.
 */
#ifndef QLNSAT_TYPES_H
#define QLNSAT_TYPES_H

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

/*
 * Counted string. `str` is NUL-terminated and comes from the library's chained allocator (or is
 * null for an empty string); `len` is the number of bytes before the NUL. The record itself is
 * usually a local or a member: only its text is owned.
 */
typedef struct qlnsat_string_s {
    char *str;
    int len;
} qlnsat_string_t;

QLNSAT_END_DECLS

#endif /* QLNSAT_TYPES_H */
