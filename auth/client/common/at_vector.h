/*
 * Vectors of untyped pointers: a thin layer over OpenSSL's stack. Elements belong to whoever put
 * them in; at_vector_fini with its flag set frees them with at_free.
 */
#ifndef AT_VECTOR_H
#define AT_VECTOR_H

#include <openssl/safestack.h>

#include "client/common/at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef OPENSSL_STACK at_vector_t;

/* Compares two elements given as pointers to the element pointers. */
typedef int (*at_vector_cmp_fn)(const void *a, const void *b);

int at_vector_new(at_vector_t **out);                    /* 0, 0x6002 or 0x6003 */
int at_vector_push(at_vector_t *v, void *elem);          /* 0 or 0x6003 */
int at_vector_add(at_vector_t *v, void *elem, int index); /* insert at index; 0 or 0x6003 */
void *at_vector_get(const at_vector_t *v, int index);
int at_vector_size(const at_vector_t *v);                /* -1 for a null vector */
int at_vector_isempty(const at_vector_t *v);             /* a null vector is not empty */
/* Sorts the vector by the comparison (its order changes) and returns the index of an element
 * equal to elem, or -1; -1 for a null or empty vector. */
int at_vector_find(at_vector_t *v, const void *elem, at_vector_cmp_fn cmp);
void *at_vector_remove(at_vector_t *v, int index);
void *at_vector_pop(at_vector_t *v);
at_vector_t *at_vector_dup(const at_vector_t *v);
/* Calls fn on every element in order; returns the count. */
int at_vector_print(const at_vector_t *v, void (*fn)(void *elem));
/* Calls fn on every element, then frees the vector. */
void at_vector_pop_free(at_vector_t *v, void (*fn)(void *elem));
/* Frees the vector, and first its elements with at_free when free_elems is set. */
void at_vector_fini(at_vector_t *v, int free_elems);
/* For vectors of string records from the system allocator (directory listings): finalises each
 * string, frees each record with free(), then the vector. 0. */
int sk_qlnsat_string_t_free(at_vector_t *v);

#ifdef __cplusplus
}
#endif

#endif /* AT_VECTOR_H */
