/* Builds lock records of the kind a caller describes, and supplies the null lock, whose operations
   all succeed without doing anything. lock_new picks a constructor by kind. null_lock_new passes
   its initialiser to qlnsat_lock_make, which allocates, clears and initialises the record.
   Finalising goes back through the record's own method table and leaves the memory to the caller. */
#define AT_ERR_SOURCE "qlnsatlock"
/*
 * The lock factory and the null lock.
 */
#include "client/utils/qlnsat_lock.h"
#include "client/utils/qlnsat_lock_impl.h"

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

/* Filled by position, so the entries must keep the member order of qlnsat_lock_method_t, with fini
   last. */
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
    (void)reserved;
    return qlnsat_lock_finalize_record(AT_ERR_SOURCE, lock, "lock NULL",
                                       "qlnsat_lock_t finalize failed");
}

static int init_null(void *record, const void *ctx)
{
    (void)ctx;
    return qlnsat_lock_t_initialize(0, record);
}

qlnsat_lock_t *null_lock_new(void)
{
    return qlnsat_lock_make(AT_ERR_SOURCE, sizeof(qlnsat_lock_t), init_null, NULL,
                            "Unable to alloc qlnsat_lock_t", "qlnsat_lock_t initialize failed");
}

qlnsat_lock_t *qlnsat_lock_make(const char *source, size_t size, int (*init)(void *, const void *),
                                const void *ctx, const char *alloc_text, const char *init_text)
{
    void *record = at_alloc((int)size);
    int rc;

    if (record == NULL) {
        at_err_put(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, source, __LINE__, alloc_text);
        return NULL;
    }
    /* Cleared first, so init starts with a null method pointer and zero fields. */
    memset(record, 0, size);
    rc = init(record, ctx);
    if (rc != 0) {
        at_err_put(AT_LIB_UTILS, 0, rc, source, __LINE__, init_text);
        /* fini is not run here, so an init that fails must itself release whatever it acquired.
           Its own error record, if any, comes before the one pushed above. */
        at_free(record);
        return NULL;
    }
    return record;
}

int qlnsat_lock_finalize_record(const char *source, qlnsat_lock_t *lock, const char *null_text,
                                const char *fail_text)
{
    int rc;

    /* A zeroed record that was never initialised has a null method and is rejected like a null
       pointer. */
    if (lock == NULL || lock->method == NULL)
        return at_err_put(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, source, __LINE__, null_text);
    rc = lock->method->fini(lock);
    if (rc != 0)
        at_err_put(AT_LIB_UTILS, 0, rc, source, __LINE__, fail_text);
    return rc;
}

qlnsat_lock_t *lock_new(const qlnsat_lock_args_t *args)
{
    if (args == NULL)
        return NULL;
    switch (args->kind) {
#ifndef AT_SINGLE_THREADED
    /* With AT_SINGLE_THREADED defined these two cases vanish, so kinds 1 and 2 reach default and
       give NULL. */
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
