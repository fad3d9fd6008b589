/*
 * The part of the POSIX thread interface the authentication side uses on Windows, over Win32
 * mutexes, semaphores, events and one critical section, under names of its own (at_pthread_*)
 * so that it never meets the toolchain's own thread library. Units that are written against the
 * POSIX names include client/osd/at_os_pthread.h, which maps them onto these.
 *
 * Answers are 0 or one of the error numbers below (fixed values, whatever the C library's
 * errno.h says). Every operation may be called from any thread. Statically initialised mutexes
 * and conditions are made on first use under one process-wide critical section. A waiter may
 * return without a signal, so callers re-check their predicate; broadcasts to one condition are
 * made under the caller's mutex (a broadcast waits until every waiter it woke has left the
 * condition, and two overlapping broadcasts would wait for each other's waiters).
 */
#ifndef AT_PTHREAD_H
#define AT_PTHREAD_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AT_PTHREAD_EPERM 1       /* the caller does not hold the recursive mutex it unlocks */
#define AT_PTHREAD_EBUSY 16      /* the mutex is held (trylock, destroy) */
#define AT_PTHREAD_EINVAL 22     /* invalid argument or failed operation */
#define AT_PTHREAD_ENOMEM 12     /* no memory */
#define AT_PTHREAD_ENOMUTEX 11   /* the Win32 mutex could not be made */
#define AT_PTHREAD_ENOCOND 28    /* a handle of the condition could not be made */
#define AT_PTHREAD_ETIMEDOUT 60  /* the wait timed out */

/* Mutex types. A Win32 mutex may always be taken again by its holder, so both types lock alike;
 * they differ where POSIX tells them apart: a trylock by the holder of a normal mutex answers
 * EBUSY, and an unlock by a thread that does not hold a recursive mutex answers EPERM (22 for a
 * normal one). */
#define AT_PTHREAD_MUTEX_NORMAL 0
#define AT_PTHREAD_MUTEX_RECURSIVE 1
#define AT_PTHREAD_MUTEX_DEFAULT AT_PTHREAD_MUTEX_NORMAL

/* A mutex: a heap cell holding one Win32 mutex handle, its type, and its holder with the depth
 * of its holds (written by the holder only); AT_PTHREAD_MUTEX_INITIALIZER (-1) is made, of the
 * normal type, on its first lock; null is an invalid mutex. */
typedef struct at_pthread_mutex_cell {
    void *handle;
    int32_t type;
    unsigned long owner; /* the holder's thread id; 0 when free */
    int32_t depth;
} *at_pthread_mutex_t;
#define AT_PTHREAD_MUTEX_INITIALIZER ((at_pthread_mutex_t)(intptr_t)-1)

/* A condition: a heap record (fields in this order), or AT_PTHREAD_COND_INITIALIZER (-1), made
 * on first use. The broadcast mark is set only while a broadcast with waiters is under way. */
typedef struct at_pthread_cond_record {
    int32_t waiters;   /* threads inside a wait; under the record's mutex */
    void *mutex;       /* guards the record */
    void *semaphore;   /* count 0 to 10000: the waiters sleep on it */
    void *event;       /* auto-reset: the last waiter of a broadcast has woken */
    int32_t broadcast; /* the broadcast mark */
} *at_pthread_cond_t;
#define AT_PTHREAD_COND_INITIALIZER ((at_pthread_cond_t)(intptr_t)-1)

typedef struct at_pthread_once {
    int32_t done;
    int32_t counter;
} at_pthread_once_t;
#define AT_PTHREAD_ONCE_INIT {0, -1}

typedef unsigned long at_pthread_t; /* a Win32 thread id */

/* Mutex attributes carry the type only; at_pthread_mutex_init takes those made by
 * at_pthread_mutexattr_init. Other attribute objects are accepted by the no-op operations only:
 * a condition refuses non-null ones and a thread ignores them. */
typedef struct at_pthread_mutexattr {
    int32_t ready; /* set by at_pthread_mutexattr_init, cleared by its destroy */
    int32_t type;
} at_pthread_mutexattr_t;
typedef struct at_pthread_attr_s *at_pthread_attr_t;
typedef struct at_pthread_condattr_s *at_pthread_condattr_t;

int at_pthread_mutexattr_init(at_pthread_mutexattr_t *attr);
int at_pthread_mutexattr_destroy(at_pthread_mutexattr_t *attr);
/* 22 for a type other than normal or recursive, or attributes not made by the init. */
int at_pthread_mutexattr_settype(at_pthread_mutexattr_t *attr, int type);

/* Null attributes make a normal mutex. */
int at_pthread_mutex_init(at_pthread_mutex_t *mutex, const at_pthread_mutexattr_t *attr);
int at_pthread_mutex_lock(at_pthread_mutex_t *mutex);
/* Takes the mutex only if that is possible at once: 0, or 16 when another thread holds it (or
 * the caller holds a normal one). */
int at_pthread_mutex_trylock(at_pthread_mutex_t *mutex);
int at_pthread_mutex_unlock(at_pthread_mutex_t *mutex);
/* 16 while a thread holds it (the mutex stays usable). */
int at_pthread_mutex_destroy(at_pthread_mutex_t *mutex);

int at_pthread_cond_init(at_pthread_cond_t *cond, const at_pthread_condattr_t *attr);
/* Waits until signalled or until the absolute deadline (the real-time clock, as POSIX's
 * timedwait): 60 once the deadline has passed, never earlier. A null deadline waits without
 * limit. */
int at_pthread_cond_timedwait(at_pthread_cond_t *cond, at_pthread_mutex_t *mutex,
                              const struct timespec *deadline);
int at_pthread_cond_wait(at_pthread_cond_t *cond, at_pthread_mutex_t *mutex);
int at_pthread_cond_signal(at_pthread_cond_t *cond);
/* Wakes every waiter and returns once the last of them has woken; without waiters it does
 * nothing (no mark is left for a later wait). */
int at_pthread_cond_broadcast(at_pthread_cond_t *cond);
int at_pthread_cond_destroy(at_pthread_cond_t *cond);

int at_pthread_once(at_pthread_once_t *once, void (*routine)(void));

/* Starts routine(arg) on a new, detached thread; -1 when it cannot be started. */
int at_pthread_create(at_pthread_t *thread, const at_pthread_attr_t *attr,
                      void *(*routine)(void *), void *arg);
at_pthread_t at_pthread_self(void);
int at_pthread_equal(at_pthread_t a, at_pthread_t b);
__attribute__((noreturn)) void at_pthread_exit(void *value);

/* Windows has no fork: the handlers are never run, and registering them answers 0. */
int at_pthread_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void));

/* No component calls these; they do nothing and answer 0. */
int at_pthread_attr_init(at_pthread_attr_t *attr);
int at_pthread_attr_destroy(at_pthread_attr_t *attr);
int at_pthread_detach(at_pthread_t thread);

#ifdef __cplusplus
}
#endif

#endif /* AT_PTHREAD_H */
