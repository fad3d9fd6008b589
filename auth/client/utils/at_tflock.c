/* Joins two locks behind the common method table, so callers use the pair through the same calls
   as a single lock. Each operation checks that both parts exist, then passes the call on to the
   parts' own methods; the acquiring ones share one helper that keeps the order and undoes a
   half-taken pair. Records come either from the constructors, which chain the parts to the
   record's memory, or from the initialiser, which fills a caller's record and leaves its parts to
   the finaliser. */
#define AT_ERR_SOURCE "at_tflock"
/*
 * The combined lock of the credential stores: a thread part, taken first, and a file part,
 * released first. A failure to take the file part gives the thread part back, so a failed
 * operation leaves nothing held.
 */
#include "client/utils/qlnsat_lock.h"

#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"

static int parts_missing(const at_tflock_t *tf)
{
    return tf == NULL || tf->tlock == NULL || tf->flock == NULL;
}

/* Returns from the calling function, so it fits only functions that return int and must stand
   before anything is acquired. */
#define CHECK_PARTS(tf)                                                        \
    do {                                                                       \
        if (parts_missing(tf))                                                 \
            return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG,          \
                              "tflock or tflock->tlock or tflock->flock NULL"); \
    } while (0)

typedef int (*lock_op_t)(qlnsat_lock_t *);

/* top and fop have to be the same kind of operation on the two parts. When the file part fails,
   its code is returned and the result of giving back the thread part is dropped, so the caller
   sees the original cause. */
static int take_both(at_tflock_t *tf, lock_op_t top, lock_op_t fop)
{
    int rc = top(tf->tlock);

    if (rc != 0)
        return rc;
    rc = fop(tf->flock);
    if (rc != 0)
        QLNSAT_RELEASE(tf->tlock);
    return rc;
}

static int tf_rlock(qlnsat_lock_t *lock)
{
    at_tflock_t *tf = (at_tflock_t *)lock;
    CHECK_PARTS(tf);
    return take_both(tf, tf->tlock->method->rlock, tf->flock->method->rlock);
}

static int tf_wlock(qlnsat_lock_t *lock)
{
    at_tflock_t *tf = (at_tflock_t *)lock;
    CHECK_PARTS(tf);
    return take_both(tf, tf->tlock->method->wlock, tf->flock->method->wlock);
}

/* Uses the try form of both parts; whether it can wait depends on the parts' own methods. */
static int tf_try_rlock(qlnsat_lock_t *lock)
{
    at_tflock_t *tf = (at_tflock_t *)lock;
    CHECK_PARTS(tf);
    return take_both(tf, tf->tlock->method->try_rlock, tf->flock->method->try_rlock);
}

static int tf_try_wlock(qlnsat_lock_t *lock)
{
    at_tflock_t *tf = (at_tflock_t *)lock;
    CHECK_PARTS(tf);
    return take_both(tf, tf->tlock->method->try_wlock, tf->flock->method->try_wlock);
}

static int tf_release(qlnsat_lock_t *lock)
{
    at_tflock_t *tf = (at_tflock_t *)lock;
    int rc, rc2;

    CHECK_PARTS(tf);
    /* Both parts are released even if the first fails, otherwise the thread part would stay held.
       The file part's error wins over the thread part's. */
    rc = QLNSAT_RELEASE(tf->flock);
    rc2 = QLNSAT_RELEASE(tf->tlock);
    return rc != 0 ? rc : rc2;
}

/* Finalises both parts but frees no memory; the record still points to them afterwards. */
static int tf_fini(qlnsat_lock_t *lock)
{
    at_tflock_t *tf = (at_tflock_t *)lock;
    int rc, rc2;

    CHECK_PARTS(tf);
    rc = QLNSAT_LOCK_FINI(tf->flock);
    rc2 = QLNSAT_LOCK_FINI(tf->tlock);
    return rc != 0 ? rc : rc2;
}

/* Filled by position, so the order must match the members of the method type. */
static const qlnsat_lock_method_t tflock_method = {
    tf_rlock, tf_wlock, tf_try_rlock, tf_try_wlock, tf_release, tf_fini,
};

const qlnsat_lock_method_t *get_at_tflock_t_method(void)
{
    return &tflock_method;
}

/* Ends and frees a part that is not chained to a record. */
static void drop_part(qlnsat_lock_t *part)
{
    if (part != NULL) {
        QLNSAT_LOCK_FINI(part);
        at_free(part);
    }
}

at_tflock_t *at_tflock_new1(int reserved, const qlnsat_lock_args_t *tlock_args,
                            const qlnsat_lock_args_t *flock_args)
{
    at_tflock_t *tf;

    (void)reserved;
    if (tlock_args == NULL || flock_args == NULL) {
        AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "tlock_args or flock_args NULL");
        return NULL;
    }
    tf = at_calloc(sizeof *tf, NULL);
    if (tf == NULL) {
        AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable be alloc tflock");
        return NULL;
    }
    tf->method = &tflock_method;
    tf->tlock = lock_new(tlock_args);
    if (tf->tlock == NULL) {
        AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable be create tlock object");
        at_free(tf);
        return NULL;
    }
    /* Chained at once, so that the error path below frees the thread part along with the record. */
    at_link_memory(tf, tf->tlock);
    tf->flock = lock_new(flock_args);
    if (tf->flock == NULL) {
        AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable be create flock object");
        /* Freeing memory does not end the lock, so the thread part is finalised first. */
        QLNSAT_LOCK_FINI(tf->tlock);
        at_free(tf); /* and the thread part chained to it */
        return NULL;
    }
    at_link_memory(tf, tf->flock);
    return tf;
}

/* The parts are not chained to the record here, since the record may not come from the library's
   allocator. */
int at_tflock_t_initialize(int reserved, at_tflock_t *lock, const at_string_t *name,
                           const at_string_t *path)
{
    (void)reserved;
    if (lock == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG,
                          "tflock or tflock->tlock or tflock->flock NULL");
    lock->method = &tflock_method;
    lock->tlock = tlock_new();
    if (lock->tlock == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable be create tlock object");
    lock->flock = flock_new(name, path);
    if (lock->flock == NULL) {
        drop_part(lock->tlock);
        /* Cleared so that a later call on the failed record is refused by the parts check and does
           not reach freed memory. */
        lock->tlock = NULL;
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable be create flock object");
    }
    return 0;
}

at_tflock_t *at_tflock_new(int reserved, const at_string_t *name, const at_string_t *path)
{
    at_tflock_t *tf = at_calloc(sizeof *tf, NULL);

    if (tf == NULL) {
        AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable be alloc tflock");
        return NULL;
    }
    /* On failure the initialiser has already dropped what it made, so only the record is left to
       free. */
    if (at_tflock_t_initialize(reserved, tf, name, path) != 0) {
        at_free(tf);
        return NULL;
    }
    /* Chained, so that at_free of the record frees everything, as for at_tflock_new1. */
    at_link_memory(tf, tf->tlock);
    at_link_memory(tf, tf->flock);
    return tf;
}

/* Frees the parts but not the record. The cleared pointers make a second call return the
   invalid-argument error. */
int at_tflock_t_finalize(int reserved, at_tflock_t *lock)
{
    (void)reserved;
    CHECK_PARTS(lock);
    drop_part(lock->tlock);
    drop_part(lock->flock);
    lock->tlock = NULL;
    lock->flock = NULL;
    return 0;
}
