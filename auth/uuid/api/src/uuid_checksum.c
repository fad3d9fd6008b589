/*
 * The host UUID checksum; see uuid_checksum.h.
 */
#include "uuid/api/src/uuid_checksum.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

/* Every build that reads or writes the UUID files must produce the same key from this table:
 * changing it makes every stored host UUID fail its check. */
static const unsigned char key_table[UUID_CHECKSUM_KEY_LEN] = {0x1b, 0x3e, 0x72, 0x09,
                                                              0x5d, 0x66, 0x24};
static const unsigned char key_mask = 0x4a;

void uuid_checksum_key(unsigned char key[UUID_CHECKSUM_KEY_LEN])
{
    int i;

    for (i = 0; i < UUID_CHECKSUM_KEY_LEN; i++)
        key[i] = (unsigned char)(key_table[i] ^ (key_mask + i));
}

int uuid_checksum(const char *text, size_t len, unsigned char out[UUID_CHECKSUM_LEN])
{
    unsigned char key[UUID_CHECKSUM_KEY_LEN];
    unsigned int out_len = 0;
    static const unsigned char empty = 0;

    uuid_checksum_key(key);
    if (HMAC(EVP_sha1(), key, sizeof key, len > 0 ? (const unsigned char *)text : &empty, len,
             out, &out_len) == NULL ||
        out_len != UUID_CHECKSUM_LEN)
        return -1;
    return 0;
}
