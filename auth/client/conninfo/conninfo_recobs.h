/*
 * The record-layer observer of a connection made for the stateless mode. The TLS engine gives
 * away neither its sequence numbers nor its CBC chaining values, so the observer watches the
 * bytes of the connection's socket in both directions, cuts them into records and keeps, per
 * direction, the number of records since the change of cipher spec (the next sequence number)
 * and the tail of the last record (the next CBC IV). It lives on the TLS object's socket BIO and
 * is freed with it.
 *
 * conninfo_prepare_stateless is the preparation sslconn runs for QLNSAT_CONN_STATELESS: TLS 1.0
 * only, the suites the stateless records can carry, MAC-then-encrypt (no encrypt-then-MAC), no
 * renegotiation, no read-ahead (the engine then never takes bytes of a later record from the
 * socket), and the observer.
 */
#ifndef CONNINFO_RECOBS_H
#define CONNINFO_RECOBS_H

#include <openssl/ssl.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct conninfo_recobs_dir_s {
    int started;              /* the change of cipher spec went through this direction */
    uint64_t records;         /* records since then: the next sequence number */
    unsigned char tail[16];   /* the last tail_len bytes of the last such record's body */
    int tail_len;
    int partial;              /* a record is part-way through the socket */
    int fault;                /* the stream could not be followed (a second change of spec) */
} conninfo_recobs_dir_t;

int conninfo_prepare_stateless(SSL *tls);

/* The state of both directions; 0, or -1 when the TLS object carries no observer. */
int conninfo_recobs_get(SSL *tls, conninfo_recobs_dir_t *in, conninfo_recobs_dir_t *out);

#ifdef __cplusplus
}
#endif

#endif /* CONNINFO_RECOBS_H */
