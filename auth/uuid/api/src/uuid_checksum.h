/*
 * The checksum stored beside the host UUID: HMAC-SHA1 of the UUID text under a fixed seven-byte
 * key that every program linking this code shares, so that each can check what another wrote.
 * The key is built into the code and is no secret: the checksum detects a damaged or
 * hand-edited UUID file, not a forged one.
 */
#ifndef UUID_CHECKSUM_H
#define UUID_CHECKSUM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UUID_CHECKSUM_LEN 20
#define UUID_CHECKSUM_KEY_LEN 7

/* The key, built from its table at each call. */
void uuid_checksum_key(unsigned char key[UUID_CHECKSUM_KEY_LEN]);

/* The checksum of the len bytes of text: 0, or -1 when it cannot be computed. */
int uuid_checksum(const char *text, size_t len, unsigned char out[UUID_CHECKSUM_LEN]);

#ifdef __cplusplus
}
#endif

#endif /* UUID_CHECKSUM_H */
