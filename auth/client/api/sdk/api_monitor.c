/*
 * The loader interface's reader/writer monitor and once-only set-up; see api_monitor.h.
 */
#define _GNU_SOURCE 1

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <wchar.h>
#else
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "client/api/autoload/loader_trace.h"
#include "client/api/sdk/api_internal.h"
#include "client/api/sdk/api_monitor.h"

rmm_rw_monitor api_mon;
pthread_once_t api_once = PTHREAD_ONCE_INIT;
int api_mon_asymmetric;
__thread int api_mon_slot = -1;
int qlnsat_api_dlevel;
FILE *qlnsat_api_dfp;

/* Readers waiting to enter (under the monitor's mutex): what a test watches to know that a
 * reader is held back, instead of guessing it from the time that passed. */
static int api_mon_waiting_readers;

/* ---- the platform ------------------------------------------------------------------------- */

#ifdef _WIN32
/* The wide-character assertion report of the C runtime. */
extern void _wassert(const wchar_t *message, const wchar_t *file, unsigned line);

void api_mon_assert_fail(const char *expression, const char *unit, unsigned line,
                         const char *caller)
{
    wchar_t message[512], file[64];

    swprintf(message, sizeof message / sizeof message[0], L"%hs: %hs", caller, expression);
    swprintf(file, sizeof file / sizeof file[0], L"%hs", unit);
    _wassert(message, file, line);
    abort();
}

/* No set-user-id programs here: the environment is the caller's own. */
#define api_getenv getenv
#else
/* glibc's assertion report; <assert.h> declares it only without NDEBUG. */
extern void __assert_fail(const char *assertion, const char *file, unsigned int line,
                          const char *function) __attribute__((__noreturn__));

void api_mon_assert_fail(const char *expression, const char *unit, unsigned line,
                         const char *caller)
{
    __assert_fail(expression, unit, line, caller);
}

/* A set-user-id process does not take its trace settings from the environment (they would let
 * its caller append to any file). */
#define api_getenv secure_getenv
#endif

/* Slot ownership: a thread takes a free slot of its own on its first acquisition and gives it
 * back when it ends (the key's destructor); when none is free it uses the shared one. Only its
 * owner writes an owned slot. Windows has no thread-end hook that runs before the thread's own
 * variables are gone, so there every reader counts on the shared slot. */
static uint64_t mon_taken_slots; /* bit i: slot i owned; atomic */
#ifndef _WIN32
static pthread_key_t mon_slot_key;
#endif
static int mon_slot_key_made;

#ifndef _WIN32
static void mon_thread_ends(void *value)
{
    int i = (int)(intptr_t)value - 1;

    api_mon_slot = RMM_SHARED_SLOT; /* a later acquisition of this thread no longer owns it */
    if (i >= 0 && i < RMM_SHARED_SLOT &&
        __atomic_load_n(&api_mon.slots[i].count, __ATOMIC_RELAXED) == 0)
        __atomic_fetch_and(&mon_taken_slots, ~((uint64_t)1 << i), __ATOMIC_RELEASE);
}
#endif

/* Whether this thread now owns slot i (0) or must give it back (not 0). */
static int own_slot(int i)
{
#ifdef _WIN32
    (void)i;
    return -1;
#else
    return pthread_setspecific(mon_slot_key, (void *)(intptr_t)(i + 1));
#endif
}

static void mon_make_slot_key(void)
{
#ifndef _WIN32
    mon_slot_key_made = pthread_key_create(&mon_slot_key, mon_thread_ends) == 0;
#endif
}

/* The kernel's process-wide barrier, registered once; none on Windows, where the readers'
 * read-modify-writes order their counts against the writer's. */
static void mon_register_barrier(void)
{
#ifndef _WIN32
    api_mon_asymmetric =
        syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#endif
}

/* After a writer has counted itself: no reader may still count itself in unseen by the writer
 * while it reads the writer word as 0. */
static void mon_writer_barrier(void)
{
#ifndef _WIN32
    if (api_mon_asymmetric)
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#endif
}

int api_mon_take_slot(void)
{
    uint64_t taken = __atomic_load_n(&mon_taken_slots, __ATOMIC_RELAXED);
    for (;;) {
        uint64_t free_bits = ~taken & (((uint64_t)1 << RMM_SHARED_SLOT) - 1);
        int i;

        if (free_bits == 0 || !mon_slot_key_made) {
            api_mon_slot = RMM_SHARED_SLOT;
            break;
        }
        i = __builtin_ctzll(free_bits);
        if (__atomic_compare_exchange_n(&mon_taken_slots, &taken, taken | ((uint64_t)1 << i), 0,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            if (own_slot(i) != 0) {
                __atomic_fetch_and(&mon_taken_slots, ~((uint64_t)1 << i), __ATOMIC_RELEASE);
                api_mon_slot = RMM_SHARED_SLOT;
            } else {
                api_mon_slot = i;
            }
            break;
        }
    }
    return api_mon_slot;
}

/* ---- once-only set-up --------------------------------------------------------------------- */

static int parse_level(const char *text)
{
    long v = text != NULL ? strtol(text, NULL, 10) : 0;

    return v > 1000 ? 1000 : v < -1000 ? -1000 : (int)v;
}

void qlnsatOnceInit(void)
{
    const char *kqr_log = api_getenv("KQR_LOG");
    char *copy = NULL;
    const char *file = NULL;
    pthread_cond_t *cond;

    if (kqr_log != NULL) {
        char *colon;

        copy = strdup(kqr_log);
        qlnsat_api_dlevel = parse_level(kqr_log);
        if (copy != NULL && (colon = strchr(copy, ':')) != NULL && colon[1] != '\0')
            file = colon + 1;
    } else {
        qlnsat_api_dlevel = parse_level(api_getenv("QLNSat_API_DEBUG_LEVEL"));
        file = api_getenv("QLNSat_API_DEBUG_FILE");
    }
    qlnsat_api_dfp = qlnsat_loader_trace_stream(qlnsat_api_dlevel, file);
    free(copy);

    MON_CHECK((&api_mon)->m_initialized == RMM_False, "qlnsatOnceInit");
    if (pthread_mutex_init(&api_mon.mutex, NULL) != 0)
        return;
    cond = malloc(sizeof *cond);
    if (cond == NULL || pthread_cond_init(cond, NULL) != 0) {
        free(cond);
        pthread_mutex_destroy(&api_mon.mutex);
        return;
    }
    api_mon.condition = cond;
    api_mon.m_lock_type = Mon_NoLock;
    api_mon.m_queued_writers = 0;
    api_mon.m_writers = 0;
    mon_make_slot_key();
    mon_register_barrier();
    __atomic_store_n(&api_mon.m_initialized, RMM_True, __ATOMIC_RELEASE);
}

/* ---- monitor operations ------------------------------------------------------------------- */

/* Readers inside, over all slots (a reader on its way in or out may count for a moment). */
static int64_t mon_reader_sum(void)
{
    int64_t n = 0;
    int i;

    for (i = 0; i < RMM_READER_SLOTS; i++)
        n += __atomic_load_n(&api_mon.slots[i].count, __ATOMIC_SEQ_CST);
    return n;
}

/* A reader that left (or gave up entering) while a writer is counted: the writer may be waiting
 * for the slots to sum to 0. */
void api_mon_wake_writer(void)
{
    pthread_mutex_lock(&api_mon.mutex);
    pthread_cond_broadcast(api_mon.condition);
    pthread_mutex_unlock(&api_mon.mutex);
}

/* A reader that met a writer (waiting or holding): it queues behind it on the mutex. */
__attribute__((noinline)) void api_mon_read_queued(int slot, const char *caller)
{
    slot_add(slot, -1);
    pthread_mutex_lock(&api_mon.mutex);
    pthread_cond_broadcast(api_mon.condition);
    MON_CHECK((&api_mon)->m_queued_writers >= 0, caller);
    api_mon_waiting_readers++;
    while (api_mon.m_lock_type == Mon_WriteLocked || api_mon.m_queued_writers > 0)
        pthread_cond_wait(api_mon.condition, &api_mon.mutex);
    api_mon_waiting_readers--;
    MON_CHECK((&api_mon)->m_lock_type != Mon_WriteLocked, caller);
    MON_CHECK((&api_mon)->m_queued_writers == 0, caller);
    /* No writer can count itself before the mutex is released: the count is seen by it. */
    slot_add(slot, 1);
    pthread_mutex_unlock(&api_mon.mutex);
}

void api_mon_write(const char *caller)
{
    MON_CHECK((&api_mon)->m_initialized == RMM_True, caller);
    pthread_mutex_lock(&api_mon.mutex);
    api_mon.m_queued_writers++;
    __atomic_fetch_add(&api_mon.m_writers, 1, __ATOMIC_SEQ_CST);
    mon_writer_barrier();
    while (api_mon.m_lock_type == Mon_WriteLocked || mon_reader_sum() != 0)
        pthread_cond_wait(api_mon.condition, &api_mon.mutex);
    api_mon.m_queued_writers--;
    MON_CHECK((&api_mon)->m_lock_type == Mon_NoLock, caller);
    __atomic_store_n(&api_mon.m_lock_type, Mon_WriteLocked, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&api_mon.mutex);
}

/* A read release that takes its slot below 0 released nothing this thread holds: unless
 * another thread's acquisition is inside (a release made for it), nothing is held at all. */
__attribute__((noinline)) void api_mon_check_unheld_release(int slot, const char *caller)
{
    pthread_mutex_lock(&api_mon.mutex);
    if (mon_reader_sum() < 0 && api_mon.m_lock_type != Mon_WriteLocked) {
        slot_add(slot, 1);
        MON_CHECK((&api_mon)->m_lock_type != Mon_NoLock, caller);
    }
    pthread_mutex_unlock(&api_mon.mutex);
}

__attribute__((noinline)) void api_mon_release_writer(void)
{
    pthread_mutex_lock(&api_mon.mutex);
    __atomic_store_n(&api_mon.m_lock_type, Mon_NoLock, __ATOMIC_SEQ_CST);
    __atomic_fetch_sub(&api_mon.m_writers, 1, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(api_mon.condition);
    pthread_mutex_unlock(&api_mon.mutex);
}

/* ---- the tests' view ---------------------------------------------------------------------- */

void qlnsat_api_mon_read(const char *caller)
{
    api_once_init();
    mon_read(caller);
}

void qlnsat_api_mon_write(const char *caller)
{
    api_once_init();
    mon_write(caller);
}

void qlnsat_api_mon_release(const char *caller)
{
    mon_release(caller);
}

void qlnsat_api_mon_counts(int *readers, int *queued_writers, int *lock_type)
{
    api_once_init();
    pthread_mutex_lock(&api_mon.mutex);
    *readers = (int)mon_reader_sum();
    *queued_writers = api_mon.m_queued_writers;
    *lock_type = api_mon.m_lock_type == Mon_WriteLocked ? (int)Mon_WriteLocked
                 : *readers > 0                          ? (int)Mon_ReadLocked
                                                         : (int)Mon_NoLock;
    pthread_mutex_unlock(&api_mon.mutex);
}

int qlnsat_api_mon_waiting_readers(void)
{
    int n;

    api_once_init();
    pthread_mutex_lock(&api_mon.mutex);
    n = api_mon_waiting_readers;
    pthread_mutex_unlock(&api_mon.mutex);
    return n;
}
