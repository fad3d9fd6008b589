/* Puts a pthread mutex behind the method table that the generic lock calls go through. Creation
   runs from tlock_new through qlnsat_lock_make and init_tlock to qlnsat_tlock_t_initialize, which
   sets the table and makes the mutex. Locking and trying share lock_with, which turns pthread
   results into library codes and pushes them on the error stack. A record must be initialised
   before use, released as often as it was locked, and finalised before its memory is freed. */
#define AT_ERR_SOURCE "qlnsat_tlock"
/*
 * The thread lock: one recursive mutex for readers and writers alike. In the single-threaded
 * build it does nothing.
 */
#include "client/utils/qlnsat_lock.h"
#include "client/utils/qlnsat_lock_impl.h"

#include <errno.h>

#include "client/common/at_error.h"
#include "client/osd/at_os_pthread.h"
#include "qlnsat_log.h"

#define TLOCK_NULL(l) ((l) == NULL)

#ifdef AT_SINGLE_THREADED

/* Fills every slot of the table, so a release without a lock also returns 0, and the record is
   never looked at. */
static int tlock_nop(qlnsat_lock_t *lock)
{
    (void)lock;
    return 0;
}

static const qlnsat_lock_method_t tlock_method = {
    tlock_nop, tlock_nop, tlock_nop, tlock_nop, tlock_nop, tlock_nop,
};

int qlnsat_tlock_t_initialize(int reserved, qlnsat_tlock_t *lock)
{
    (void)reserved;
    if (lock == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "tlock NULL");
    lock->method = &tlock_method;
    return 0;
}

#else

static void log_lock_failure(int line, int rc)
{
    kqrlog_msg(1, "(%P|%t) Unable to lock pthread mutex in %s(%d). rc = %d, errno : %d\n",
               AT_ERR_SOURCE, line, rc, errno);
}

/* op is the pthread call to make, and trying tells whether a busy mutex is an expected answer.
   With pthread_mutex_trylock and trying 1, EBUSY becomes QLNSAT_ERR_LOCKBUSY. */
static int lock_with(qlnsat_lock_t *lock, int (*op)(pthread_mutex_t *), int trying)
{
    qlnsat_tlock_t *t = (qlnsat_tlock_t *)lock;
    int rc;

    if (TLOCK_NULL(t))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    rc = op(&t->mutex);
    if (rc == 0)
        return 0;
    /* A blocking call on an invalid mutex returns here without a log line. A try is logged first
       and gets the same code from the second EINVAL test. */
    if (rc == EINVAL && !trying)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "Invalid lock");
    log_lock_failure(__LINE__, rc);
    if (rc == EINVAL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "Invalid lock");
    /* A recursive mutex gives EAGAIN when its lock count is at the limit. A try reports that as
       busy, a blocking call as QLNSAT_ERR_LOCKFAILED. */
    if (trying && (rc == EBUSY || rc == EAGAIN))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKBUSY, "Lock already locked");
    return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED, "Unable to lock pthread mutex");
}

static int tlock_lock(qlnsat_lock_t *lock)
{
    return lock_with(lock, pthread_mutex_lock, 0);
}

static int tlock_trylock(qlnsat_lock_t *lock)
{
    return lock_with(lock, pthread_mutex_trylock, 1);
}

/* Undoes one lock of the calling thread; the mutex becomes free only with the last one. */
static int tlock_release(qlnsat_lock_t *lock)
{
    qlnsat_tlock_t *t = (qlnsat_tlock_t *)lock;
    int rc;

    if (TLOCK_NULL(t))
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "lock NULL");
    rc = pthread_mutex_unlock(&t->mutex);
    if (rc == 0)
        return 0;
    kqrlog_msg(1, "(%P|%t) Unable to release pthread mutex in %s(%d). rc = %d, errno : %d\n",
               AT_ERR_SOURCE, __LINE__, rc, errno);
    switch (rc) {
    /* A recursive mutex checks its owner, so this covers a mutex held by another thread and one
       that nobody holds. */
    case EPERM:
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKNOTOWNER, "Mutex not owned by caller");
    case EINVAL:
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "Invalid lock");
    default:
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED, "Unable to release pthread mutex");
    }
}

/* Destroys the mutex but does not free the record. Null counts as done here, unlike in locking and
   releasing. */
static int tlock_fini(qlnsat_lock_t *lock)
{
    qlnsat_tlock_t *t = (qlnsat_tlock_t *)lock;
    int rc;

    if (TLOCK_NULL(t))
        return 0;
    rc = pthread_mutex_destroy(&t->mutex);
    if (rc == 0)
        return 0;
    log_lock_failure(__LINE__, rc);
    switch (rc) {
    case EBUSY:
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKBUSY, "Mutex still locked");
    case EINVAL:
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "Invalid lock");
    default:
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED, "Unable to destroy pthread mutex");
    }
}

/* The slots go by position: two that block, two that try, release, finalise. Each pair holds the
   same function because readers and writers share the mutex. */
static const qlnsat_lock_method_t tlock_method = {
    tlock_lock, tlock_lock, tlock_trylock, tlock_trylock, tlock_release, tlock_fini,
};

int qlnsat_tlock_t_initialize(int reserved, qlnsat_tlock_t *lock)
{
    pthread_mutexattr_t attr;
    int rc;

    (void)reserved;
    if (lock == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_INVALIDARG, "tlock NULL");
    /* Set before the mutex exists, so a table in the record does not prove that initialising
       succeeded; the result does. */
    lock->method = &tlock_method;
    if (pthread_mutexattr_init(&attr) != 0) {
        kqrlog_msg(1, "(%P|%t) Unable to init pthread mutex in %s(%d). errno : %d\n",
                   AT_ERR_SOURCE, __LINE__, errno);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED,
                          "Unable to init or set type on pthread_mutexattr_t");
    }
    /* Without the recursive type a thread locking twice could wait for itself, and a release by a
       thread that is not the owner need not be refused. */
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        kqrlog_msg(1, "(%P|%t) Unable to init pthread mutex in %s(%d). errno : %d\n",
                   AT_ERR_SOURCE, __LINE__, errno);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED,
                          "Unable to init or set type on pthread_mutexattr_t");
    }
    rc = pthread_mutex_init(&lock->mutex, &attr);
    /* The mutex no longer needs the attributes once it is made, so they go on success and failure
       alike. */
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        kqrlog_msg(1, "(%P|%t) Unable to init pthread mutex in %s(%d). errno : %d\n",
                   AT_ERR_SOURCE, __LINE__, rc);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_LOCKFAILED, "Unable to init pthread mutex");
    }
    return 0;
}

#endif /* AT_SINGLE_THREADED */

/* The table's address also identifies the kind: a record whose method equals it is a thread lock. */
const qlnsat_lock_method_t *get_tlock_method(void)
{
    return &tlock_method;
}

/* Reaches tlock_fini through the record's table. A mutex that is still locked keeps its own code,
   with the text given here pushed as well. */
int qlnsat_tlock_t_finalize(int reserved, qlnsat_tlock_t *lock)
{
    (void)reserved;
    return qlnsat_lock_finalize_record(AT_ERR_SOURCE, (qlnsat_lock_t *)lock, "tlock NULL",
                                       "qlnsat_tlock_t finalize failed");
}

/* Fits the typed initialiser to the callback qlnsat_lock_make expects; ctx is unused because this
   lock needs no name or path. */
static int init_tlock(void *record, const void *ctx)
{
    (void)ctx;
    return qlnsat_tlock_t_initialize(0, record);
}

qlnsat_lock_t *tlock_new(void)
{
    return qlnsat_lock_make(AT_ERR_SOURCE, sizeof(qlnsat_tlock_t), init_tlock, NULL,
                            "Unable to alloc qlnsat_tlock_t", "qlnsat_tlock_t initialize failed");
}
