/*
 * Lock objects. Every lock of the library is a record whose first member points to a table of
 * six operations, so callers lock and release without knowing the kind:
 *
 *   kind 1  thread lock (one recursive mutex; reading and writing exclude each other)
 *   kind 2  reader/writer lock that prefers writers (not re-entrant)
 *   kind 4  file lock: a record lock on a whole lock file, serialising processes
 *   kind 5  null lock: every operation succeeds and does nothing
 *   combined lock (at_tflock_t): a thread part and a file part
 *
 * The single-threaded build (AT_SINGLE_THREADED) has no threads to exclude: its thread lock does
 * nothing, lock_new makes only kinds 4 and 5, and there is no reader/writer lock; callers ask for
 * QLNSAT_LOCK_KIND_TLOCK, which is kind 1 or 5 as the build needs.
 *
 * Lock order: a configuration store takes its thread lock, then its file lock; a combined lock
 * takes its thread part first and releases its file part first. A file lock is held by the
 * process, not by a thread (it is always paired with a thread lock), and a process that dies
 * loses its file locks: a waiter waits for that instead of ever taking the file away.
 *
 * Life cycle: a constructor (or in-place initialisation), operations, then `fini` (or the
 * matching finalize) followed by at_free of the record. Lock files stay on disk.
 * Failures push an error record with library 12 and return one of the codes below.
 */
#ifndef QLNSAT_LOCK_H
#define QLNSAT_LOCK_H

#include <stdint.h>
#include <sys/types.h>

#include "client/common/at_string.h"
#include "client/osd/at_os_thread_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qlnsat_lock_s qlnsat_lock_t;

typedef struct qlnsat_lock_method_s {
    int (*rlock)(qlnsat_lock_t *lock);
    int (*wlock)(qlnsat_lock_t *lock);
    int (*try_rlock)(qlnsat_lock_t *lock);
    int (*try_wlock)(qlnsat_lock_t *lock);
    int (*release)(qlnsat_lock_t *lock);
    int (*fini)(qlnsat_lock_t *lock); /* the caller then frees the record with at_free */
} qlnsat_lock_method_t;

struct qlnsat_lock_s {
    const qlnsat_lock_method_t *method;
};

/* Calls through the table of any lock record (first member: the table pointer). */
#define QLNSAT_RLOCK(l) ((l)->method->rlock((qlnsat_lock_t *)(l)))
#define QLNSAT_WLOCK(l) ((l)->method->wlock((qlnsat_lock_t *)(l)))
#define QLNSAT_TRY_RLOCK(l) ((l)->method->try_rlock((qlnsat_lock_t *)(l)))
#define QLNSAT_TRY_WLOCK(l) ((l)->method->try_wlock((qlnsat_lock_t *)(l)))
#define QLNSAT_RELEASE(l) ((l)->method->release((qlnsat_lock_t *)(l)))
#define QLNSAT_LOCK_FINI(l) ((l)->method->fini((qlnsat_lock_t *)(l)))

enum {
    QLNSAT_LOCK_KIND_THREAD = 1,
    QLNSAT_LOCK_KIND_RW = 2,
    QLNSAT_LOCK_KIND_FILE = 4,
    QLNSAT_LOCK_KIND_NULL = 5
};

#ifdef AT_SINGLE_THREADED
#define QLNSAT_LOCK_KIND_TLOCK QLNSAT_LOCK_KIND_NULL
#else
#define QLNSAT_LOCK_KIND_TLOCK QLNSAT_LOCK_KIND_THREAD
#endif

/* Description of a lock for lock_new. The name and path matter only for a file lock. */
typedef struct qlnsat_lock_args_s {
    int kind;
    int reserved; /* callers set 0 */
    at_string_t name;
    at_string_t path; /* the lock file */
} qlnsat_lock_args_t;

typedef struct qlnsat_tlock_s {
    const qlnsat_lock_method_t *method;
    at_os_mutex_t mutex; /* recursive; unused in the single-threaded build */
} qlnsat_tlock_t;

typedef struct qlnsat_trwlock_s {
    const qlnsat_lock_method_t *method;
    at_os_mutex_t mutex;
    at_os_cond_t cond;
    int readers;         /* read holders */
    int waiting_writers; /* writers waiting to take it */
    int state;           /* 0 free, 1 held for reading, 2 held for writing */
} qlnsat_trwlock_t;

/* How long rlock and wlock of a file lock wait for another process before they fail. */
#define QLNSAT_FLOCK_WAIT_LIMIT_MS (120 * 1000)
/* How long the try operations of a file lock keep trying before they report it busy. */
#define QLNSAT_FLOCK_TRY_LIMIT_MS 200

typedef struct qlnsat_flock_s {
    const qlnsat_lock_method_t *method;
    int fd;           /* the open lock file; -1 when none */
    at_string_t path; /* the lock file */
    uint64_t ino;     /* identity of the file when it was opened */
    uint64_t dev;
    int wait_limit_ms; /* QLNSAT_FLOCK_WAIT_LIMIT_MS unless changed */
    int owner_pid;     /* the process that opened fd: a child opens the file again */
#ifdef _WIN32
    void *handle; /* the Windows lock file's handle (the lock is LockFileEx on its byte 0) */
#endif
} qlnsat_flock_t;

typedef struct at_tflock_s {
    const qlnsat_lock_method_t *method;
    qlnsat_lock_t *tlock; /* the thread part */
    qlnsat_lock_t *flock; /* the file part */
} at_tflock_t;

/* A new lock of the described kind, or null (null description, kind not made by this build, or
 * creation failed; an unknown kind pushes no record). */
qlnsat_lock_t *lock_new(const qlnsat_lock_args_t *args);

const qlnsat_lock_method_t *get_tlock_method(void);
const qlnsat_lock_method_t *get_null_lock_method(void);
const qlnsat_lock_method_t *get_at_tflock_t_method(void);

qlnsat_lock_t *tlock_new(void);
qlnsat_lock_t *null_lock_new(void);
qlnsat_lock_t *flock_new(const at_string_t *name, const at_string_t *path);

int qlnsat_tlock_t_initialize(int reserved, qlnsat_tlock_t *lock);
int qlnsat_lock_t_initialize(int reserved, qlnsat_lock_t *lock); /* a null lock */
/* Opens (creating when missing, mode 0644) the lock file at path: 0; 0x6002 no record or path;
 * 0x601C the file cannot be opened. */
int qlnsat_flock_t_initialize(int reserved, qlnsat_flock_t *lock, const at_string_t *name,
                              const at_string_t *path);

/* Call the kind's fini (pushing a record when it fails); the record itself is not freed. */
int qlnsat_tlock_t_finalize(int reserved, qlnsat_tlock_t *lock);
int qlnsat_flock_t_finalize(int reserved, qlnsat_flock_t *lock);
int qlnsat_lock_t_finalize(int reserved, qlnsat_lock_t *lock);

#ifndef AT_SINGLE_THREADED
const qlnsat_lock_method_t *get_trwlock_method(void);
qlnsat_lock_t *trwlock_new(void);
int qlnsat_trwlock_t_initialize(int reserved, qlnsat_trwlock_t *lock);
int qlnsat_trwlock_t_finalize(int reserved, qlnsat_trwlock_t *lock);
#endif

/* A combined lock from two descriptions; both parts are chained to the record, so at_free of
 * the record frees all three. Null on failure. */
at_tflock_t *at_tflock_new1(int reserved, const qlnsat_lock_args_t *tlock_args,
                            const qlnsat_lock_args_t *flock_args);
/* A combined lock of a thread lock and a file lock on path (parts chained to the record). */
at_tflock_t *at_tflock_new(int reserved, const at_string_t *name, const at_string_t *path);
/* Fills a caller's record in place; its parts are blocks of their own, released by
 * at_tflock_t_finalize. */
int at_tflock_t_initialize(int reserved, at_tflock_t *lock, const at_string_t *name,
                           const at_string_t *path);
/* Finalises and frees both parts: 0, or 0x6002 when the record or a part is missing. */
int at_tflock_t_finalize(int reserved, at_tflock_t *lock);

#ifdef __cplusplus
}
#endif

#endif /* QLNSAT_LOCK_H */
