/*
 * Vectors over OpenSSL's stack of pointers.
 */
#include "client/common/at_vector.h"

#include <stdlib.h>

#include "client/common/at_alloc.h"
#include "qlnsat_errors.h"

/* Wraps OpenSSL's pointer stack in calls that return the library's own error codes, so callers
   test for 0 rather than for counts. The stack holds bare pointers and copies no element. Sizes,
   indexes and null handling come straight from OpenSSL, which gives -1 as the size of a null
   stack. */
int at_vector_new(at_vector_t **out)
{
    if (out == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *out = OPENSSL_sk_new_null();
    if (*out == NULL)
        return QLNSAT_ERR_NOMEM;
    OPENSSL_sk_zero(*out);
    return 0;
}

int at_vector_push(at_vector_t *v, void *elem)
{
    /* The stack's push returns the new element count, so a first push gives 1 and anything not
       above 0 is a failure. */
    return OPENSSL_sk_push(v, elem) > 0 ? 0 : QLNSAT_ERR_NOMEM;
}

int at_vector_add(at_vector_t *v, void *elem, int index)
{
    return OPENSSL_sk_insert(v, elem, index) > 0 ? 0 : QLNSAT_ERR_NOMEM;
}

void *at_vector_get(const at_vector_t *v, int index)
{
    return OPENSSL_sk_value(v, index);
}

int at_vector_size(const at_vector_t *v)
{
    return OPENSSL_sk_num(v);
}

int at_vector_isempty(const at_vector_t *v)
{
    return OPENSSL_sk_num(v) == 0;
}

int at_vector_find(at_vector_t *v, const void *elem, at_vector_cmp_fn cmp)
{
    if (v == NULL || OPENSSL_sk_num(v) <= 0)
        return -1;
    /* Sorted explicitly, so that the order after a search is the comparison's order whatever
     * the stack's own find does with an unsorted stack. */
    OPENSSL_sk_set_cmp_func(v, cmp);
    OPENSSL_sk_sort(v);
    return OPENSSL_sk_find(v, elem);
}

void *at_vector_remove(at_vector_t *v, int index)
{
    return OPENSSL_sk_delete(v, index);
}

void *at_vector_pop(at_vector_t *v)
{
    return OPENSSL_sk_pop(v);
}

/* A shallow copy: both vectors hold the same element pointers, so just one of them may free the
   elements. */
at_vector_t *at_vector_dup(const at_vector_t *v)
{
    return OPENSSL_sk_dup(v);
}

int at_vector_print(const at_vector_t *v, void (*fn)(void *elem))
{
    int n = OPENSSL_sk_num(v);
    int i;

    for (i = 0; i < n; i++)
        fn(OPENSSL_sk_value(v, i));
    /* A null vector has size -1: the loop does not run and the count is reported as 0. */
    return n < 0 ? 0 : n;
}

void at_vector_pop_free(at_vector_t *v, void (*fn)(void *elem))
{
    OPENSSL_sk_pop_free(v, fn);
}

void at_vector_fini(at_vector_t *v, int free_elems)
{
    if (free_elems)
        OPENSSL_sk_pop_free(v, at_free);
    else
        OPENSSL_sk_free(v);
}

int sk_qlnsat_string_t_free(at_vector_t *v)
{
    int n = OPENSSL_sk_num(v);
    int i;

    for (i = 0; i < n; i++) {
        at_string_t *s = OPENSSL_sk_value(v, i);
        /* The text goes first, while the record that points to it still exists. */
        at_strfini(s);
        free(s);
    }
    OPENSSL_sk_free(v);
    return 0;
}
