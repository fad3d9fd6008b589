/*
 * How a trust set-up with a broker decides whether to trust the broker's root certificate:
 * the handling record the caller passes to qlnsAtSetupTrust. The record is the caller's; the
 * library only reads it during the call.
 */
#ifndef QLNSAT_TRUST_H
#define QLNSAT_TRUST_H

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

QLNSAT_END_DECLS

#endif /* QLNSAT_TRUST_H */
