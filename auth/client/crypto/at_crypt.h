/*
 * The library's seeded scrambling of small secrets (session keys of the key store, values that
 * callers protect through the API): a CBC cipher keyed with a key text derived from a seed and
 * a key table, the result written as base64 text that can be kept in configuration values and
 * PEM-like files. Three seeds exist: the superuser seed (encsu/decsu, effective user 0 only), a
 * seed the caller gives, and the in-context seed made from the effective user's name.
 *
 * Stored data depends on the exact key text, cipher framing and base64 layout below, so none of
 * them may change. The key table and the superuser seed are settings of the global
 * configuration (binary values "KeyTable", 68 bytes, and "SuperUserSeed", 62 bytes, in the
 * section AT_CRYPT_SECTION); where they are not set the built-in values apply, so every build
 * reads what another with the same settings wrote.
 *
 * Outputs are at_alloc blocks the caller frees (at_free, qlnsAtFree outside the library):
 * scrambled text with its length and a NUL after it that the length does not count, plain data
 * with a NUL after it likewise. Key texts and seeds are wiped before their memory is released.
 * All functions are reentrant. Failures push records under library 18.
 */
#ifndef AT_CRYPT_H
#define AT_CRYPT_H

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AT_CRYPT_SECTION "Security\\Authentication\\Scrambling"
#define AT_CRYPT_TABLE_NAME "KeyTable"
#define AT_CRYPT_SEED_NAME "SuperUserSeed"
#define AT_CRYPT_TABLE_LEN 68
#define AT_CRYPT_SU_SEED_LEN 62
#define AT_CRYPT_CONTEXT_SEED_LEN 100
#define AT_CRYPT_SEED_MAX 1024
/* Key material the API derives from a caller's seed. */
#define AT_CRYPT_CALLER_KEY_LEN 60

/* Key-derivation selectors. */
#define AT_CRYPT_KEY_XOR 0        /* transformKey */
#define AT_CRYPT_KEY_ACCUMULATE 1 /* transformKey2 */

/* A null cipher means DES-EDE3-CBC. 0; 0x6002 bad arguments (a length of 0 or less, a seed
 * longer than AT_CRYPT_SEED_MAX); 0x6003; 0x603F the key or the cipher failed, the text is not a
 * scrambled text of this key, or the key table setting is unusable. */
int encryptWithSeed(const EVP_CIPHER *cipher, const unsigned char *data, int len,
                    unsigned char **out, int *out_len, const unsigned char *seed, int seed_len,
                    int selector);
int decryptWithSeed(const EVP_CIPHER *cipher, const unsigned char *text, int len,
                    unsigned char **out, int *out_len, const unsigned char *seed, int seed_len,
                    int selector);

/* With the superuser seed and DES-EDE3-CBC; 0x6041 when the effective user is not root. */
int encsu(const unsigned char *data, int len, unsigned char **out, int *out_len);
int decsu(const unsigned char *text, int len, unsigned char **out, int *out_len);

/* With the in-context seed (key_cb into 100 bytes) and selector 1. */
int encryptInContext(const EVP_CIPHER *cipher, const unsigned char *data, int len,
                     unsigned char **out, int *out_len);
int decryptInContext(const EVP_CIPHER *cipher, const unsigned char *text, int len,
                     unsigned char **out, int *out_len);

/* Fills the buffer with the effective user's key material: zeros, with the SHA-1 digest of the
 * user's name at the start. Also OpenSSL's pass-phrase callback of the private key files (the
 * two last arguments are not used). The buffer's size, or 0 when the name cannot be found (the
 * buffer then stays zero). */
int key_cb(char *buf, int size, int rwflag, void *userdata);

/* Chained SHA-1 expansion of the input into out_len bytes. 0; 0x6002; -1 digest failure. */
int gen_key_material(const unsigned char *in, int in_len, unsigned char *out, int out_len,
                     int *written);

/* The key text of a seed: a NUL-terminated base64 text in a new block, *key_len counting the
 * NUL. 0; 0x6002; 0x6003; 0x603F the key table setting is unusable. */
int transformKey(const unsigned char *seed, int seed_len, char **key, int *key_len);
int transformKey2(const unsigned char *seed, int seed_len, char **key, int *key_len);

#ifdef __cplusplus
}
#endif

#endif /* AT_CRYPT_H */
