/*
 * The loader interface's reader/writer monitor (api_mon, preferring writers) and its once-only
 * set-up, which also chooses the unit's trace level and stream. Internal to the loader
 * interface (api.c and the forwarders' steps); every operation is thread-safe. The fast paths
 * of a read acquisition and of a release are inline here, since every forwarder runs them.
 *
 * On Unix the mutex, the condition and the once-control are the platform's; on Windows they
 * come from the authentication side's POSIX-thread emulation, through client/osd/at_os_pthread.h.
 */
#ifndef QLNSAT_API_MONITOR_H
#define QLNSAT_API_MONITOR_H

#include <stdint.h>
#include <stdio.h>

#include "client/osd/at_os_pthread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define API_MON_UNIT "api"

typedef enum { Mon_NoLock = 0, Mon_ReadLocked = 1, Mon_WriteLocked = 2 } rmm_lock_type_t;
typedef enum { RMM_False = 0, RMM_True = 1 } rmm_bool_t;

/* The read side is a count per thread, each in a cache line of its own (see the slot ownership
 * in api_monitor.c): readers that meet no writer touch only their own line and read the writer
 * word, never a line that every caller writes. A writer counts itself in m_writers (queued or
 * holding) before it sums the slots, and a reader counts itself in its slot before it reads
 * m_writers; the writer's process-wide barrier (or, where the kernel has none, the readers'
 * sequentially consistent read-modify-writes) orders the two, so that one always sees the
 * other: a reader that finds a writer takes its count back and queues on the mutex behind it,
 * as later readers do until no writer is queued; a writer waits until the slots sum to 0. Only
 * the sum is meaningful: a read acquisition released on another thread leaves one slot up and
 * another down. */
#define RMM_READER_SLOTS 64
/* The slot of threads that own none; changed only by atomic read-modify-write. */
#define RMM_SHARED_SLOT (RMM_READER_SLOTS - 1)

typedef struct rmm_reader_slot {
    int64_t count;
    char pad[64 - sizeof(int64_t)];
} __attribute__((aligned(64))) rmm_reader_slot;

typedef struct rmm_rw_monitor {
    pthread_mutex_t mutex;
    pthread_cond_t *condition;
    int32_t m_queued_writers;  /* under the mutex */
    rmm_lock_type_t m_lock_type; /* under the mutex: Mon_WriteLocked while a writer holds it */
    rmm_bool_t m_initialized;
    int32_t m_writers __attribute__((aligned(64))); /* queued plus holding; atomic */
    rmm_reader_slot slots[RMM_READER_SLOTS];
} rmm_rw_monitor;

extern rmm_rw_monitor api_mon;
extern pthread_once_t api_once;
/* Set when the kernel's process-wide barrier is registered (see slot_add). */
extern int api_mon_asymmetric;
/* This thread's slot, -1 before its first acquisition. */
extern __thread int api_mon_slot;

/* The trace level (0 writes nothing) and stream, set by the once-only set-up. */
extern int qlnsat_api_dlevel;
extern FILE *qlnsat_api_dfp;

/* The once-only set-up: trace level and stream from the environment, then the monitor. */
void qlnsatOnceInit(void);

/* The platform's assertion report naming the expression, the unit, the line and the API
 * function that called; does not return. */
__attribute__((noreturn)) void api_mon_assert_fail(const char *expression, const char *unit,
                                                   unsigned line, const char *caller);

#define MON_CHECK(expr, caller)                                                                   \
    do {                                                                                          \
        if (!(expr))                                                                              \
            api_mon_assert_fail(#expr, API_MON_UNIT, __LINE__, caller);                           \
    } while (0)

/* The slow paths, out of line. */
int api_mon_take_slot(void);
void api_mon_read_queued(int slot, const char *caller);
void api_mon_write(const char *caller);
void api_mon_check_unheld_release(int slot, const char *caller);
void api_mon_wake_writer(void);
void api_mon_release_writer(void);

#define MON_INLINE static inline __attribute__((always_inline))

MON_INLINE void api_once_init(void)
{
    if (__atomic_load_n(&api_mon.m_initialized, __ATOMIC_ACQUIRE) != RMM_True)
        pthread_once(&api_once, qlnsatOnceInit);
}

MON_INLINE int reader_slot_index(void)
{
    return api_mon_slot >= 0 ? api_mon_slot : api_mon_take_slot();
}

/* Counts this thread in (d 1) or out (d -1) on its slot. Out is a release: what the reader did
 * inside is seen by the writer that finds the slots at 0. With the kernel's barrier a reader's
 * own slot needs no fence of its own between its count and its reading of the writer word. */
MON_INLINE void slot_add(int i, int64_t d)
{
    int64_t *c = &api_mon.slots[i].count;

    if (i == RMM_SHARED_SLOT || !api_mon_asymmetric) {
        __atomic_fetch_add(c, d, __ATOMIC_SEQ_CST);
        return;
    }
    __atomic_store_n(c, __atomic_load_n(c, __ATOMIC_RELAXED) + d, __ATOMIC_RELEASE);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

MON_INLINE void mon_read(const char *caller)
{
    int slot;

    MON_CHECK((&api_mon)->m_initialized == RMM_True, caller);
    slot = reader_slot_index();
    slot_add(slot, 1);
    if (__builtin_expect(__atomic_load_n(&api_mon.m_writers, __ATOMIC_SEQ_CST) != 0, 0))
        api_mon_read_queued(slot, caller);
}

MON_INLINE void mon_write(const char *caller)
{
    api_mon_write(caller);
}

MON_INLINE void mon_release(const char *caller)
{
    MON_CHECK((&api_mon)->m_initialized == RMM_True, caller);
    /* While a writer holds the monitor no reader does: a release then is the writer's. */
    if (__atomic_load_n(&api_mon.m_lock_type, __ATOMIC_SEQ_CST) != Mon_WriteLocked) {
        int slot = reader_slot_index();
        slot_add(slot, -1);
        if (__builtin_expect(__atomic_load_n(&api_mon.slots[slot].count, __ATOMIC_RELAXED) < 0, 0))
            api_mon_check_unheld_release(slot, caller);
        if (__builtin_expect(__atomic_load_n(&api_mon.m_writers, __ATOMIC_SEQ_CST) != 0, 0))
            api_mon_wake_writer();
        return;
    }
    api_mon_release_writer();
}

#ifdef __cplusplus
}
#endif

#endif /* QLNSAT_API_MONITOR_H */
