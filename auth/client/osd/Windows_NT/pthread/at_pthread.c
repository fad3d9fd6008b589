/*
 * The POSIX-thread emulation of the authentication side on Windows; see at_pthread.h.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <process.h>
#include <stdlib.h>

#include "client/osd/Windows_NT/pthread/at_pthread.h"

#define AT_PTHREAD_SEM_MAX 10000

/* ---- the critical section of static objects ----------------------------------------------- */

/* 0 not set up, 1 being set up, 2 ready. */
static volatile LONG static_cs_state;
static CRITICAL_SECTION static_cs;

static void static_cs_ready(void)
{
    if (InterlockedCompareExchange(&static_cs_state, 1, 0) == 0) {
        InitializeCriticalSection(&static_cs);
        InterlockedExchange(&static_cs_state, 2);
        return;
    }
    while (InterlockedCompareExchange(&static_cs_state, 2, 2) != 2)
        Sleep(0);
}

/* The object word, read against a creation that another thread may be storing. */
static void *load_word(void *const *word)
{
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

static void store_word(void **word, void *value)
{
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

/* ---- mutexes ------------------------------------------------------------------------------ */

static int mutex_make(at_pthread_mutex_t *made, int32_t type)
{
    at_pthread_mutex_t cell = calloc(1, sizeof *cell);

    *made = NULL;
    if (cell == NULL)
        return AT_PTHREAD_ENOMEM;
    cell->handle = CreateMutexW(NULL, FALSE, NULL);
    if (cell->handle == NULL) {
        free(cell);
        return AT_PTHREAD_ENOMUTEX;
    }
    cell->type = type;
    *made = cell;
    return 0;
}

int at_pthread_mutex_init(at_pthread_mutex_t *mutex, const at_pthread_mutexattr_t *attr)
{
    at_pthread_mutex_t made;
    int rc;

    if (mutex == NULL || (attr != NULL && !attr->ready))
        return AT_PTHREAD_EINVAL;
    rc = mutex_make(&made, attr != NULL ? attr->type : AT_PTHREAD_MUTEX_DEFAULT);
    *mutex = made;
    return rc;
}

/* A statically initialised mutex is made on first use, once, whoever races to it. */
static int mutex_resolve(at_pthread_mutex_t *mutex, at_pthread_mutex_t *cell)
{
    at_pthread_mutex_t m = load_word((void *const *)mutex);
    int rc = 0;

    if (m == AT_PTHREAD_MUTEX_INITIALIZER) {
        static_cs_ready();
        EnterCriticalSection(&static_cs);
        m = load_word((void *const *)mutex);
        if (m == AT_PTHREAD_MUTEX_INITIALIZER) {
            rc = mutex_make(&m, AT_PTHREAD_MUTEX_DEFAULT);
            if (rc == 0)
                store_word((void **)mutex, m);
            else
                m = AT_PTHREAD_MUTEX_INITIALIZER;
        }
        LeaveCriticalSection(&static_cs);
        if (rc != 0)
            return rc;
    }
    if (m == NULL)
        return AT_PTHREAD_EINVAL;
    *cell = m;
    return 0;
}

static unsigned long owner_of(at_pthread_mutex_t cell)
{
    return __atomic_load_n(&cell->owner, __ATOMIC_ACQUIRE);
}

/* After a wait that made the caller the holder. A mutex abandoned by a thread that ended is
 * the caller's now, held once, whatever depth its last holder had reached. */
static int mutex_taken(at_pthread_mutex_t cell, DWORD w)
{
    if (w == WAIT_ABANDONED)
        cell->depth = 0;
    if (cell->depth++ == 0)
        __atomic_store_n(&cell->owner, GetCurrentThreadId(), __ATOMIC_RELEASE);
    return 0;
}

/* Takes the mutex, waiting `wait` milliseconds for it: INFINITE for a lock, 0 for a try. */
static int mutex_acquire(at_pthread_mutex_t *mutex, DWORD wait)
{
    at_pthread_mutex_t cell;
    DWORD w;
    int rc;

    if (mutex == NULL)
        return AT_PTHREAD_EINVAL;
    rc = mutex_resolve(mutex, &cell);
    if (rc != 0)
        return rc;
    /* The Win32 wait would let the holder in again; a try lets it in for a recursive mutex
     * only, as POSIX does. */
    if (wait == 0 && cell->type != AT_PTHREAD_MUTEX_RECURSIVE &&
        owner_of(cell) == GetCurrentThreadId())
        return AT_PTHREAD_EBUSY;
    w = WaitForSingleObject(cell->handle, wait);
    if (w == WAIT_TIMEOUT)
        return AT_PTHREAD_EBUSY;
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED)
        return AT_PTHREAD_EINVAL;
    return mutex_taken(cell, w);
}

int at_pthread_mutex_lock(at_pthread_mutex_t *mutex)
{
    return mutex_acquire(mutex, INFINITE);
}

int at_pthread_mutex_trylock(at_pthread_mutex_t *mutex)
{
    return mutex_acquire(mutex, 0);
}

int at_pthread_mutex_unlock(at_pthread_mutex_t *mutex)
{
    at_pthread_mutex_t cell;

    if (mutex == NULL)
        return AT_PTHREAD_EINVAL;
    cell = load_word((void *const *)mutex);
    if (cell == NULL || cell == AT_PTHREAD_MUTEX_INITIALIZER)
        return AT_PTHREAD_EINVAL;
    if (owner_of(cell) != GetCurrentThreadId())
        return cell->type == AT_PTHREAD_MUTEX_RECURSIVE ? AT_PTHREAD_EPERM : AT_PTHREAD_EINVAL;
    if (--cell->depth == 0)
        __atomic_store_n(&cell->owner, 0, __ATOMIC_RELEASE);
    if (ReleaseMutex(cell->handle))
        return 0;
    /* Not released after all: the caller still holds it. */
    if (cell->depth++ == 0)
        __atomic_store_n(&cell->owner, GetCurrentThreadId(), __ATOMIC_RELEASE);
    return AT_PTHREAD_EINVAL;
}

int at_pthread_mutex_destroy(at_pthread_mutex_t *mutex)
{
    at_pthread_mutex_t cell;

    if (mutex == NULL)
        return AT_PTHREAD_EINVAL;
    cell = load_word((void *const *)mutex);
    if (cell == AT_PTHREAD_MUTEX_INITIALIZER)
        return 0;
    if (cell == NULL)
        return AT_PTHREAD_EINVAL;
    /* Closing a held mutex would leave its holder and its waiters on a dead handle. */
    if (owner_of(cell) != 0)
        return AT_PTHREAD_EBUSY;
    if (!CloseHandle(cell->handle))
        return AT_PTHREAD_EINVAL;
    free(cell);
    *mutex = NULL;
    return 0;
}

/* ---- conditions --------------------------------------------------------------------------- */

static void cond_free(at_pthread_cond_t rec)
{
    if (rec->semaphore != NULL)
        CloseHandle(rec->semaphore);
    if (rec->mutex != NULL)
        CloseHandle(rec->mutex);
    if (rec->event != NULL)
        CloseHandle(rec->event);
    free(rec);
}

static int cond_make(at_pthread_cond_t *made)
{
    at_pthread_cond_t rec = calloc(1, sizeof *rec);

    *made = NULL;
    if (rec == NULL)
        return AT_PTHREAD_ENOMEM;
    rec->semaphore = CreateSemaphoreW(NULL, 0, AT_PTHREAD_SEM_MAX, NULL);
    rec->mutex = CreateMutexW(NULL, FALSE, NULL);
    rec->event = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (rec->semaphore == NULL || rec->mutex == NULL || rec->event == NULL) {
        cond_free(rec);
        return AT_PTHREAD_ENOCOND;
    }
    *made = rec;
    return 0;
}

int at_pthread_cond_init(at_pthread_cond_t *cond, const at_pthread_condattr_t *attr)
{
    at_pthread_cond_t made;
    int rc;

    if (cond == NULL || attr != NULL)
        return AT_PTHREAD_EINVAL;
    rc = cond_make(&made);
    *cond = made;
    return rc;
}

static int cond_resolve(at_pthread_cond_t *cond, at_pthread_cond_t *record)
{
    at_pthread_cond_t rec;
    int rc = 0;

    if (cond == NULL)
        return AT_PTHREAD_EINVAL;
    rec = load_word((void *const *)cond);
    if (rec == AT_PTHREAD_COND_INITIALIZER) {
        static_cs_ready();
        EnterCriticalSection(&static_cs);
        rec = load_word((void *const *)cond);
        if (rec == AT_PTHREAD_COND_INITIALIZER) {
            rc = cond_make(&rec);
            if (rc == 0)
                store_word((void **)cond, rec);
            else
                rec = AT_PTHREAD_COND_INITIALIZER;
        }
        LeaveCriticalSection(&static_cs);
        if (rc != 0)
            return rc;
    }
    if (rec == NULL)
        return AT_PTHREAD_EINVAL;
    *record = rec;
    return 0;
}

/* Takes the record's mutex: 0, 60 when the wait timed out, 22 when it failed. */
static int record_lock(at_pthread_cond_t rec)
{
    DWORD w = WaitForSingleObject(rec->mutex, INFINITE);

    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED)
        return 0;
    return w == WAIT_TIMEOUT ? AT_PTHREAD_ETIMEDOUT : AT_PTHREAD_EINVAL;
}

/* The real-time clock in milliseconds since 1970, the clock POSIX deadlines are given in. */
static int64_t now_ms(void)
{
    FILETIME ft;
    ULARGE_INTEGER t;

    GetSystemTimePreciseAsFileTime(&ft);
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    return (int64_t)(t.QuadPart / 10000) - INT64_C(11644473600000);
}

/* Sleeps on the semaphore until released or the deadline has passed: 0, 60 or 22. A wait the
 * system ends early by its own clock goes on until the real-time clock reaches the deadline. */
static int semaphore_wait(HANDLE sem, const struct timespec *deadline)
{
    int64_t end = 0;

    if (deadline != NULL) {
        if (deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000L)
            return AT_PTHREAD_EINVAL;
        /* Rounded up: the wait never ends before the deadline. */
        end = (int64_t)deadline->tv_sec * 1000 + (deadline->tv_nsec + 999999) / 1000000;
    }
    for (;;) {
        DWORD ms = INFINITE, w;

        if (deadline != NULL) {
            int64_t left = end - now_ms();
            if (left <= 0)
                left = 0;
            ms = left >= (int64_t)INFINITE ? INFINITE - 1 : (DWORD)left;
        }
        w = WaitForSingleObject(sem, ms);
        if (w == WAIT_OBJECT_0)
            return 0;
        if (w != WAIT_TIMEOUT)
            return AT_PTHREAD_EINVAL;
        if (now_ms() >= end)
            return AT_PTHREAD_ETIMEDOUT;
    }
}

int at_pthread_cond_timedwait(at_pthread_cond_t *cond, at_pthread_mutex_t *mutex,
                              const struct timespec *deadline)
{
    at_pthread_cond_t rec;
    int rc, waited, relock;

    rc = cond_resolve(cond, &rec);
    if (rc != 0)
        return rc;
    rc = record_lock(rec);
    if (rc != 0)
        return rc;
    if (at_pthread_mutex_unlock(mutex) != 0) {
        ReleaseMutex(rec->mutex);
        return AT_PTHREAD_EINVAL;
    }
    if (rec->broadcast) {
        /* A broadcast is under way: this wait counts as woken by it. */
        if (rec->waiters == 0)
            rec->broadcast = 0;
        ReleaseMutex(rec->mutex);
        return at_pthread_mutex_lock(mutex);
    }
    rec->waiters++;
    if (!ReleaseMutex(rec->mutex)) {
        at_pthread_mutex_lock(mutex);
        return AT_PTHREAD_EINVAL;
    }
    waited = semaphore_wait(rec->semaphore, deadline);

    if (record_lock(rec) != 0) {
        at_pthread_mutex_lock(mutex);
        return AT_PTHREAD_EINVAL;
    }
    rec->waiters--;
    if (rec->broadcast && rec->waiters == 0) {
        rec->broadcast = 0;
        SetEvent(rec->event);
    }
    if (!ReleaseMutex(rec->mutex)) {
        at_pthread_mutex_lock(mutex);
        return AT_PTHREAD_EINVAL;
    }
    relock = at_pthread_mutex_lock(mutex);
    return waited != 0 ? waited : relock;
}

int at_pthread_cond_wait(at_pthread_cond_t *cond, at_pthread_mutex_t *mutex)
{
    return at_pthread_cond_timedwait(cond, mutex, NULL);
}

int at_pthread_cond_signal(at_pthread_cond_t *cond)
{
    at_pthread_cond_t rec;
    int rc = cond_resolve(cond, &rec);

    if (rc != 0)
        return rc;
    rc = record_lock(rec);
    if (rc != 0)
        return rc;
    if (rec->waiters > 0 && !ReleaseSemaphore(rec->semaphore, 1, NULL))
        rc = AT_PTHREAD_EINVAL;
    if (!ReleaseMutex(rec->mutex))
        rc = AT_PTHREAD_EINVAL;
    return rc;
}

int at_pthread_cond_broadcast(at_pthread_cond_t *cond)
{
    at_pthread_cond_t rec;
    int32_t waiters;
    DWORD w;
    int rc = cond_resolve(cond, &rec);

    if (rc != 0)
        return rc;
    rc = record_lock(rec);
    if (rc != 0)
        return rc;
    waiters = rec->waiters;
    if (waiters > 0) {
        rec->broadcast = 1;
        if (!ReleaseSemaphore(rec->semaphore, waiters, NULL)) {
            /* Nobody was woken, so nobody would ever clear the mark. */
            rec->broadcast = 0;
            ReleaseMutex(rec->mutex);
            return AT_PTHREAD_EINVAL;
        }
    }
    if (!ReleaseMutex(rec->mutex))
        return AT_PTHREAD_EINVAL;
    if (waiters == 0)
        return 0;
    w = WaitForSingleObject(rec->event, INFINITE);
    if (w == WAIT_OBJECT_0)
        return 0;
    return w == WAIT_TIMEOUT ? AT_PTHREAD_ETIMEDOUT : AT_PTHREAD_EINVAL;
}

int at_pthread_cond_destroy(at_pthread_cond_t *cond)
{
    at_pthread_cond_t rec;

    if (cond == NULL)
        return AT_PTHREAD_EINVAL;
    rec = load_word((void *const *)cond);
    if (rec == AT_PTHREAD_COND_INITIALIZER)
        return 0;
    if (rec == NULL)
        return AT_PTHREAD_EINVAL;
    cond_free(rec);
    *cond = NULL;
    return 0;
}

/* ---- once-only calls ---------------------------------------------------------------------- */

int at_pthread_once(at_pthread_once_t *once, void (*routine)(void))
{
    if (once == NULL || routine == NULL)
        return AT_PTHREAD_EINVAL;
    if (__atomic_load_n(&once->done, __ATOMIC_ACQUIRE))
        return 0;
    if (__atomic_add_fetch(&once->counter, 1, __ATOMIC_ACQ_REL) == 0) {
        routine();
        __atomic_store_n(&once->done, 1, __ATOMIC_RELEASE);
        return 0;
    }
    while (!__atomic_load_n(&once->done, __ATOMIC_ACQUIRE))
        Sleep(0);
    return 0;
}

/* ---- threads ------------------------------------------------------------------------------ */

typedef struct thread_start {
    void *(*routine)(void *);
    void *arg;
} thread_start;

static unsigned __stdcall thread_main(void *p)
{
    thread_start start = *(thread_start *)p;

    free(p);
    start.routine(start.arg);
    return 0;
}

int at_pthread_create(at_pthread_t *thread, const at_pthread_attr_t *attr,
                      void *(*routine)(void *), void *arg)
{
    thread_start *start;
    unsigned id = 0;
    uintptr_t h;

    (void)attr;
    if (thread == NULL || routine == NULL || (start = malloc(sizeof *start)) == NULL)
        return -1;
    start->routine = routine;
    start->arg = arg;
    h = _beginthreadex(NULL, 0, thread_main, start, 0, &id);
    if (h == 0) {
        free(start);
        return -1;
    }
    CloseHandle((HANDLE)h);
    *thread = id;
    return 0;
}

at_pthread_t at_pthread_self(void)
{
    return GetCurrentThreadId();
}

int at_pthread_equal(at_pthread_t a, at_pthread_t b)
{
    return a == b;
}

void at_pthread_exit(void *value)
{
    (void)value;
    _endthreadex(0);
    ExitThread(0); /* a thread the runtime did not start */
}

int at_pthread_attr_init(at_pthread_attr_t *attr)
{
    (void)attr;
    return 0;
}

int at_pthread_attr_destroy(at_pthread_attr_t *attr)
{
    (void)attr;
    return 0;
}

int at_pthread_detach(at_pthread_t thread)
{
    (void)thread;
    return 0;
}

int at_pthread_mutexattr_init(at_pthread_mutexattr_t *attr)
{
    if (attr == NULL)
        return AT_PTHREAD_EINVAL;
    attr->ready = 1;
    attr->type = AT_PTHREAD_MUTEX_DEFAULT;
    return 0;
}

int at_pthread_mutexattr_destroy(at_pthread_mutexattr_t *attr)
{
    if (attr == NULL || !attr->ready)
        return AT_PTHREAD_EINVAL;
    attr->ready = 0;
    return 0;
}

int at_pthread_mutexattr_settype(at_pthread_mutexattr_t *attr, int type)
{
    if (attr == NULL || !attr->ready ||
        (type != AT_PTHREAD_MUTEX_NORMAL && type != AT_PTHREAD_MUTEX_RECURSIVE))
        return AT_PTHREAD_EINVAL;
    attr->type = type;
    return 0;
}

/* Handlers registered here guard a fork's child against locks that threads of the parent held.
 * A Windows process is never forked: a child starts from its own image and runs no handler of
 * its parent, so there is nothing to keep and nothing ever runs. */
int at_pthread_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void))
{
    (void)prepare;
    (void)parent;
    (void)child;
    return 0;
}
