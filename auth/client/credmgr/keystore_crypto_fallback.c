/*
 * The pass-phrase callback and the in-context encryption as the key store sees them while the
 * library's seeded encryption is not part of the build: there is no key material, so no private
 * key file can be written or read and no session key stored; every such request fails cleanly.
 * The seeded encryption's definitions replace these (these are weak).
 */
#include <openssl/evp.h>

#include "client/credmgr/key_store.h"
#include "qlnsat_errors.h"

__attribute__((weak)) int key_cb(char *buf, int size, int rwflag, void *userdata)
{
    (void)buf;
    (void)size;
    (void)rwflag;
    (void)userdata;
    return 0;
}

static int unavailable(unsigned char **out, int *out_len)
{
    if (out != NULL)
        *out = NULL;
    if (out_len != NULL)
        *out_len = 0;
    return QLNSAT_ERR_NOTSUPPORTED;
}

__attribute__((weak)) int encryptInContext(const EVP_CIPHER *cipher, const unsigned char *data,
                                           int len, unsigned char **out, int *out_len)
{
    (void)cipher;
    (void)data;
    (void)len;
    return unavailable(out, out_len);
}

__attribute__((weak)) int decryptInContext(const EVP_CIPHER *cipher, const unsigned char *data,
                                           int len, unsigned char **out, int *out_len)
{
    (void)cipher;
    (void)data;
    (void)len;
    return unavailable(out, out_len);
}
