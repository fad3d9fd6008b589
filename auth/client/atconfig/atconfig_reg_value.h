/*
 * The registry back end's reading of value data: what a registry query handed back (its type
 * number and bytes, written by whatever program set the value) becomes as a text, an integer,
 * binary data or a value kind of the store. No system call: the same source serves the Windows
 * back end (atconfig_reg.c) and is checked on every build. Failures push the back end's records.
 */
#ifndef ATCONFIG_REG_VALUE_H
#define ATCONFIG_REG_VALUE_H

#include <stddef.h>
#include <stdint.h>

#include "client/common/at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The registry's type numbers (as winnt.h defines them). */
#define ATCONFIG_REG_SZ 1
#define ATCONFIG_REG_EXPAND_SZ 2
#define ATCONFIG_REG_BINARY 3
#define ATCONFIG_REG_DWORD 4

/* A text value: the bytes up to the first NUL or the end, whichever comes first. 0; 0x6074
 * "Invalid key type" for another type; 0x6003. */
int atconfig_reg_text_of(unsigned long type, const unsigned char *data, size_t len,
                         at_string_t *out);
/* A number value: its bytes in little-endian order (a shorter value counts its missing high
 * bytes as 0). 0; 0x6074 "Invalid key type" for another type or more than 4 bytes. */
int atconfig_reg_integer_of(unsigned long type, const unsigned char *data, size_t len,
                            int32_t *out);
/* Binary data: a copy (at_alloc, one NUL byte beyond the data) and its length. 0; 0x6074
 * "Invalid key type" for another type; 0x6002 for more than INT_MAX bytes; 0x6003. */
int atconfig_reg_binary_of(unsigned long type, const unsigned char *data, size_t len,
                           unsigned char **out, int *out_len);
/* The store's kind of a value of that type (ATCONFIG_VALUE_*). */
int atconfig_reg_kind_of(unsigned long type);

#ifdef __cplusplus
}
#endif

#endif /* ATCONFIG_REG_VALUE_H */
