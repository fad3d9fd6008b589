/*
 * How a trust set-up with a broker decides whether to trust the broker's root certificate:
 * the handling record the caller passes to qlnsAtSetupTrust; and the records of trust refresh.
 * Records the caller passes are the caller's; the library only reads them during the call.
 * Records the library returns are one block with everything chained to it (one qlnsAtFree).
 */
#ifndef QLNSAT_TRUST_H
#define QLNSAT_TRUST_H

#include <stdint.h>

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

/* Trust every self-signed certificate of the broker's chain without comparing digests. */
#define QLNSAT_TRUST_MODE_NO_DIGEST 3
/* A bit of the mode: the digests are 32-byte SHA-256 fingerprints instead of 20-byte SHA-1
 * ones. */
#define QLNSAT_TRUST_DIGEST_SHA256 0x100

#define QLNSAT_SHA1_DIGEST_SIZE 20
#define QLNSAT_SHA256_DIGEST_SIZE 32

/* mode: QLNSAT_TRUST_MODE_NO_DIGEST, or any other value to trust only a root whose fingerprint
 * is one of the count digests (each of the size the mode's digest bit says). */
typedef struct qlnsat_trust_handling_s {
    int mode;
    unsigned char **digests;
    int count;
} qlnsat_trust_handling_t;

/* Trust refresh with a primary broker (qlnsAtSetTrustRefreshParams, qlnsAtGetTrustRefreshParams):
 * the first two fields have the layout of a broker record. */
typedef struct qlnsat_trust_refresh_params_s {
    char *broker; /* host, or host!port!service-id through the port exchange */
    int32_t port;
    int32_t auto_refresh;     /* non-zero: refreshed when a connection's verification is due */
    int32_t refresh_interval; /* seconds; 0 is taken as 1800 */
} qlnsat_trust_refresh_params_t;

/* What one refresh did (qlnsAtRefreshTrust). A broker name is listed once per root. */
typedef struct qlnsat_trust_refresh_result_s {
    char *primary;
    char **added;   /* broker names of roots trusted now and not before */
    char **removed; /* broker names of recorded roots no longer sent (withdrawn) */
    int32_t added_count;
    int32_t removed_count;
    char **failed;  /* one text per root that could not be taken or withdrawn */
    int32_t failed_count;
} qlnsat_trust_refresh_result_t;

QLNSAT_END_DECLS

#endif /* QLNSAT_TRUST_H */
