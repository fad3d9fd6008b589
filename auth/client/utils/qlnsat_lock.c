#define AT_ERR_SOURCE "qlnsatlock"
/*
 * The lock factory and the null lock.
 */
#include "client/utils/qlnsat_lock.h"

#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"

static int dummy_lock_fn(qlnsat_lock_t *lock)
{
    (void)lock;
    return 0;
}

static int null_lock_fini(qlnsat_lock_t *lock)
{
    (void)lock;
    return 0;
}

static const qlnsat_lock_method_t null_lock_method = {
    dummy_lock_fn, dummy_lock_fn, dummy_lock_fn, dummy_lock_fn, dummy_lock_fn, null_lock_fini,
};

const qlnsat_lock_method_t *get_null_lock_method(void)
{
    return &null_lock_method;
}

int qlnsat_lock_t_initialize(int reserved, qlnsat_lock_t *lock)
{
    (void)reserved;
    if (lock == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    lock->method = &null_lock_method;
    return 0;
}

int qlnsat_lock_t_finalize(int reserved, qlnsat_lock_t *lock)
{
    int rc;

    (void)reserved;
    if (lock == NULL || lock->method == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    rc = lock->method->fini(lock);
    if (rc != 0)
        AT_ERR_PUT(AT_LIB_UTILS, 0, rc, "qlnsat_lock_t finalize failed");
    return rc;
}

qlnsat_lock_t *null_lock_new(void)
{
    qlnsat_lock_t *lock = at_alloc(sizeof *lock);
    int rc;

    if (lock == NULL) {
        AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_lock_t");
        return NULL;
    }
    memset(lock, 0, sizeof *lock);
    rc = qlnsat_lock_t_initialize(0, lock);
    if (rc != 0) {
        AT_ERR_PUT(AT_LIB_UTILS, 0, rc, "qlnsat_lock_t initialize failed");
        at_free(lock);
        return NULL;
    }
    return lock;
}

qlnsat_lock_t *lock_new(const qlnsat_lock_args_t *args)
{
    if (args == NULL)
        return NULL;
    switch (args->kind) {
#ifndef AT_SINGLE_THREADED
    case QLNSAT_LOCK_KIND_THREAD:
        return tlock_new();
    case QLNSAT_LOCK_KIND_RW:
        return trwlock_new();
#endif
    case QLNSAT_LOCK_KIND_FILE:
        return flock_new(&args->name, &args->path);
    case QLNSAT_LOCK_KIND_NULL:
        return null_lock_new();
    default:
        return NULL;
    }
}
