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

#define AT_PTHREAD_EINVAL 22     /* invalid argument or failed operation */
#define AT_PTHREAD_ENOMEM 12     /* no memory */
#define AT_PTHREAD_ENOMUTEX 11   /* the Win32 mutex could not be made */
#define AT_PTHREAD_ENOCOND 28    /* a handle of the condition could not be made */
#define AT_PTHREAD_ETIMEDOUT 60  /* the wait timed out */

/* A mutex: a heap cell holding one Win32 mutex handle; AT_PTHREAD_MUTEX_INITIALIZER (-1) is
 * made on its first lock; null is an invalid mutex. */
typedef struct at_pthread_mutex_cell {
    void *handle;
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

/* Attribute objects are accepted by the no-op operations only: every operation that takes
 * attributes refuses non-null ones (mutex, condition) or ignores them (thread). */
typedef struct at_pthread_attr_s *at_pthread_attr_t;
typedef struct at_pthread_mutexattr_s *at_pthread_mutexattr_t;
typedef struct at_pthread_condattr_s *at_pthread_condattr_t;

int at_pthread_mutex_init(at_pthread_mutex_t *mutex, const at_pthread_mutexattr_t *attr);
int at_pthread_mutex_lock(at_pthread_mutex_t *mutex);
int at_pthread_mutex_unlock(at_pthread_mutex_t *mutex);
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

/* No component calls these; they do nothing and answer 0. */
int at_pthread_attr_init(at_pthread_attr_t *attr);
int at_pthread_attr_destroy(at_pthread_attr_t *attr);
int at_pthread_detach(at_pthread_t thread);
int at_pthread_mutexattr_init(at_pthread_mutexattr_t *attr);
int at_pthread_mutexattr_destroy(at_pthread_mutexattr_t *attr);

#ifdef __cplusplus
}
#endif

#endif /* AT_PTHREAD_H */
