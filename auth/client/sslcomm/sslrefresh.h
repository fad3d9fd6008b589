/*
 * Automatic trust refresh, run outside certificate checks. A peer check that finds a refresh
 * due (JITVerify, through the TLS record's refresh_trust) only schedules it: a refresh makes a
 * broker connection of its own and changes the trust store, neither of which may happen inside
 * another connection's verification. The scheduled refresh runs before the handle's next
 * connection is made (connections made without automatic refresh do not run it), once.
 *
 * Thread-safe; a refresh started on a thread never starts another on the same thread.
 */
#ifndef SSLREFRESH_H
#define SSLREFRESH_H

#include "client/sslcomm/sslcomm_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a refresh as due for the record's handle. 0. */
int sslrefresh_schedule(at_tls_handle_t *h);
/* Runs the refresh due for the record's handle, if any, through the handle's protocol object;
 * 0 when none was due or it succeeded, else its code. */
int sslrefresh_run_due(at_tls_handle_t *h);
/* Whether a refresh is due for the record (for tests). */
int sslrefresh_is_due(at_tls_handle_t *h);

#ifdef __cplusplus
}
#endif

#endif /* SSLREFRESH_H */
