/*
 * The library's process-wide start and end (library_init, library_fini in qlnsat.h), the lock
 * table handed to OpenSSL in the threaded build, and the switch into FIPS mode.
 *
 * The first reference initialises OpenSSL, the log, the named-object registry, the data-object
 * table, the lock table, the certificate extensions, SIGPIPE (ignored from then on), the random
 * generator and the plug-in table; the last reference tears them down in reverse, after which a
 * new first reference starts everything again. The count never goes below zero: a surplus
 * library_fini is refused. A failed initialisation leaves the count at zero and may be retried.
 * library_init and library_fini serialise on one process-wide mutex.
 *
 * FIPS mode goes through OpenSSL's providers: a wanted FIPS mode that cannot be entered ends
 * the process with status 1; once in it, the process stays in it.
 */
#ifndef AT_LIBRARY_H
#define AT_LIBRARY_H

#include "client/api/at_client_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

int api_library_init(void);
int api_library_fini(void);

/* The registry cleanup of the lock table: finalises and frees every lock and the stack.
 * 0x6002 for a null stack. */
int locks_cleanup(void *stack);

/* OpenSSL's locking callback (mode bit 0 lock, bit 2 read): acts on lock n of the table when
 * the table has more than n locks, otherwise nothing. */
void at_locking_callback(int mode, int n, const char *file, int line);

/* The number of references held (for diagnostics and tests). */
int at_library_refcount(void);

/* The FIPS step of a handle's initialisation, with its flags and its "FipsMode" setting. */
void at_fips_apply(at_client_handle_t *h, unsigned int flags);

/* Puts the process into FIPS mode when it is not there yet, without ending it on a refusal:
 * 1 when the process is in FIPS mode afterwards, 0 when OpenSSL refused (its error queue is
 * cleared). */
int at_fips_try_enter(void);

/* Test seam: how the process's FIPS mode is read and entered (null restores OpenSSL's). Entering
 * returns 1 on success. Internal to the library. */
typedef struct at_fips_ops_s {
    int (*is_on)(void);
    int (*enter)(void);
} at_fips_ops_t;
void at_fips_set_test_ops(const at_fips_ops_t *ops);

#ifdef __cplusplus
}
#endif

#endif /* AT_LIBRARY_H */
