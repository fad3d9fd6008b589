/* Builds the lock from a mutex, a condition variable, a state and two counters. The mutex is held
   only while these fields are read or changed, not for as long as a caller holds the lock; the
   state is what keeps others out. Callers that cannot enter sleep on the one condition variable
   shared by readers and writers, and a release that frees the lock wakes them all to test their
   own condition again. */
#define AT_ERR_SOURCE "at_trwlock"
/*
 * The reader/writer lock, writers first: a reader that arrives while a writer waits queues
 * behind it. Not re-entrant. The single-threaded build has none.
 */
#include "client/utils/qlnsat_lock.h"
#include "client/utils/qlnsat_lock_impl.h"

#ifndef AT_SINGLE_THREADED


#include "client/common/at_error.h"
#include "client/osd/at_os_pthread.h"

/* readers is above zero exactly in the reading state, and one writer at most holds the writing
   state. */
enum { RW_FREE = 0, RW_READING = 1, RW_WRITING = 2 };

static int rw_rlock(qlnsat_lock_t *lock)
{
    qlnsat_trwlock_t *rw = (qlnsat_trwlock_t *)lock;

    if (rw == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    if (pthread_mutex_lock(&rw->mutex) != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_RWLOCK, "mutex lock");
    /* A thread that already reads and asks again while a writer waits would block for good: the
       writer waits for its release, and it waits for the writer. The loop tests again after each
       wake-up, because a broadcast wakes threads that still may not enter. */
    while (rw->state == RW_WRITING || rw->waiting_writers > 0) {
        if (pthread_cond_wait(&rw->cond, &rw->mutex) != 0) {
            pthread_mutex_unlock(&rw->mutex);
            return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_RWLOCK, "cond wait");
        }
    }
    rw->state = RW_READING;
    rw->readers++;
    pthread_mutex_unlock(&rw->mutex);
    return 0;
}

static int rw_wlock(qlnsat_lock_t *lock)
{
    qlnsat_trwlock_t *rw = (qlnsat_trwlock_t *)lock;

    if (rw == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    if (pthread_mutex_lock(&rw->mutex) != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_RWLOCK, "mutex lock");
    /* Counted before waiting, so that new readers stay out from now on. With one reader inside, a
       writer makes this 1; the next reader sleeps, the first reader's release frees the lock, and
       the woken reader still sees 1 and leaves the lock to the writer. */
    rw->waiting_writers++;
    while (rw->state != RW_FREE) {
        if (pthread_cond_wait(&rw->cond, &rw->mutex) != 0) {
            /* A writer that gives up must take itself off the count, or readers would be held back
               for a writer that no longer exists. */
            rw->waiting_writers--;
            pthread_mutex_unlock(&rw->mutex);
            return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_RWLOCK, "cond wait");
        }
    }
    rw->waiting_writers--;
    rw->state = RW_WRITING;
    pthread_mutex_unlock(&rw->mutex);
    return 0;
}

static int rw_release(qlnsat_lock_t *lock)
{
    qlnsat_trwlock_t *rw = (qlnsat_trwlock_t *)lock;

    if (rw == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    if (pthread_mutex_lock(&rw->mutex) != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_RWLOCK, "mutex lock");
    if (rw->state == RW_READING) {
        /* Only the last reader frees the lock: with two inside, the first release leaves 1 and
           wakes nobody, since a writer could not enter yet. */
        if (--rw->readers <= 0) {
            rw->readers = 0;
            rw->state = RW_FREE;
            pthread_cond_broadcast(&rw->cond);
        }
    } else if (rw->state == RW_WRITING) {
        rw->state = RW_FREE;
        /* Broadcast and not signal, because readers and writers share the condition and a single
           wake-up could go to a reader that has to yield to a waiting writer. */
        pthread_cond_broadcast(&rw->cond);
    }
    pthread_mutex_unlock(&rw->mutex);
    return 0;
}

/* No thread may hold or wait for the lock here, as destroying a mutex or condition in use is
   undefined. */
static int rw_fini(qlnsat_lock_t *lock)
{
    qlnsat_trwlock_t *rw = (qlnsat_trwlock_t *)lock;

    if (rw == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    pthread_mutex_destroy(&rw->mutex);
    pthread_cond_destroy(&rw->cond);
    rw->readers = 0;
    rw->waiting_writers = 0;
    rw->state = RW_FREE;
    return 0;
}

/* The try forms wait as well: callers of this lock always want it. */
static const qlnsat_lock_method_t trwlock_method = {
    rw_rlock, rw_wlock, rw_rlock, rw_wlock, rw_release, rw_fini,
};

const qlnsat_lock_method_t *get_trwlock_method(void)
{
    return &trwlock_method;
}

int qlnsat_trwlock_t_initialize(int reserved, qlnsat_trwlock_t *lock)
{
    pthread_mutexattr_t attr;

    (void)reserved;
    if (lock == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    lock->method = &trwlock_method;
    lock->readers = 0;
    lock->waiting_writers = 0;
    lock->state = RW_FREE;
    if (pthread_mutexattr_init(&attr) != 0)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_RWLOCK, "mutexattr init");
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
        pthread_mutex_init(&lock->mutex, &attr) != 0) {
        /* The attribute object is needed only while the mutex is made, so it is destroyed on both
           paths. */
        pthread_mutexattr_destroy(&attr);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_RWLOCK, "mutex init");
    }
    pthread_mutexattr_destroy(&attr);
    if (pthread_cond_init(&lock->cond, NULL) != 0) {
        /* Undoes the mutex, so a failed initialisation leaves nothing to finalise. */
        pthread_mutex_destroy(&lock->mutex);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_RWLOCK, "cond init");
    }
    return 0;
}

int qlnsat_trwlock_t_finalize(int reserved, qlnsat_trwlock_t *lock)
{
    (void)reserved;
    return qlnsat_lock_finalize_record(AT_ERR_SOURCE, (qlnsat_lock_t *)lock, "lock NULL",
                                       "qlnsat_trwlock_t finalize failed");
}

/* Adapts the initialiser to the callback form that qlnsat_lock_make takes; the context is not
   needed. */
static int init_trwlock(void *record, const void *ctx)
{
    (void)ctx;
    return qlnsat_trwlock_t_initialize(0, record);
}

qlnsat_lock_t *trwlock_new(void)
{
    return qlnsat_lock_make(AT_ERR_SOURCE, sizeof(qlnsat_trwlock_t), init_trwlock, NULL,
                            "Unable to alloc qlnsat_trwlock_t",
                            "qlnsat_trwlock_t initialize failed");
}

#endif /* AT_SINGLE_THREADED */
