/*
 * The key store of a profile: the RSA key pairs with which the library obtains credentials and
 * proves possession of them (own, authentication-broker and root-broker pairs), and the two
 * symmetric keys of the TLS session cache, as PEM files in "<store directory>/keystore".
 *
 * A key pair is made on first use (RSA-2048, exponent 65537) and then kept; every later call
 * reads the same files. A key decoded once is kept in memory with the bytes of its file (and, for
 * a private key, the digest of the pass phrase that opened it) and handed out as a copy while the
 * file holds the same bytes and the pass phrase is the same: a replaced file is decoded again at
 * once, and no key is handed out without its file being read. Of several threads or processes
 * that find a pair missing, one makes it and the others read it (the write lock is taken and
 * the files are looked at again). A public key file without its private key file is an error,
 * never a reason to make a new pair. Every file is written to a temporary file, flushed and renamed into place,
 * with mode 0600; the private key first, so a public key file is only ever there beside a
 * complete private key file.
 *
 * Files: "PubKeyFile.pem"/"PrivKeyFile.pem" (own), "ABPubKeyFile.pem"/"ABPrivKeyFile.pem",
 * "RBPubKeyFile.pem"/"RBPrivKeyFile.pem", "SessionHMACKey.pem", "SessionEncrKey.pem" and the lock
 * "KeyStore.lock"; in OpenSSL's FIPS mode every name carries "F" before ".pem" and the two sets
 * never mix. Public keys are PKCS#1 PEM; private keys OpenSSL's traditional PEM encrypted with
 * DES-EDE3-CBC under the library's per-user pass phrase (key_cb); session keys one PEM block
 * ("HMAC KEY", "ENCRYPTION KEY") holding the key scrambled by the library's in-context
 * encryption with AES-256-CBC.
 *
 * Locks: a thread lock and the file lock "KeyStore.lock", readers for reading keys, writers for
 * making a pair and storing session keys. Results are 0 or an error code with an error record
 * (library 2, source "key_store" or "filekeystore"); keys handed out are new EVP_PKEY objects
 * the caller frees (EVP_PKEY_free).
 */
#ifndef KEY_STORE_H
#define KEY_STORE_H

#include <openssl/evp.h>

#include "client/common/at_string.h"
#include "client/utils/qlnsat_lock.h"
#include "qlnsat_cert.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KEYSTORE_DIR_NAME "keystore"
#define KEYSTORE_LOCK_FILE "KeyStore.lock"
#define KEYSTORE_RSA_BITS 2048

/* Key types of the key pairs. */
enum { KEYSTORE_KEY_OWN = 0, KEYSTORE_KEY_AB = 1, KEYSTORE_KEY_RB = 2 };

typedef struct qlnsat_keystore_s qlnsat_keystore_t;

typedef int (*keystore_reserved_fn)(void);

typedef struct qlnsat_keystore_method_s {
    int (*finalize)(qlnsat_keystore_t *ks);                          /* 0 */
    int (*get_privkey)(qlnsat_keystore_t *ks, EVP_PKEY **out);       /* 1 */
    int (*get_pubkey)(qlnsat_keystore_t *ks, EVP_PKEY **out);        /* 2 */
    keystore_reserved_fn reserved3;                                  /* 3 */
    keystore_reserved_fn reserved4;                                  /* 4 */
    int (*get_AB_privkey)(qlnsat_keystore_t *ks, EVP_PKEY **out);    /* 5 */
    int (*get_AB_pubkey)(qlnsat_keystore_t *ks, EVP_PKEY **out);     /* 6 */
    int (*get_RB_privkey)(qlnsat_keystore_t *ks, EVP_PKEY **out);    /* 7 */
    keystore_reserved_fn reserved8;                                  /* 8 */
    /* Reads both session keys into the buffers; each stored key must have exactly the length
     * given. 0x6016 (no error record) when either file is missing: the session cache then makes
     * new keys. */
    int (*get_session_keys)(qlnsat_keystore_t *ks, unsigned char *hmac, int hmac_len,
                            unsigned char *enc, int enc_len);        /* 9 */
    /* Fills both buffers with new random keys and stores them, both or neither. */
    int (*set_session_keys)(qlnsat_keystore_t *ks, unsigned char *hmac, int hmac_len,
                            unsigned char *enc, int enc_len);        /* 10 */
    keystore_reserved_fn reserved11;                                 /* 11 */
    keystore_reserved_fn reserved12;                                 /* 12 */
} qlnsat_keystore_method_t;

struct qlnsat_keystore_s {
    qlnsat_store_details_t *details; /* the key store's own copy */
    const qlnsat_keystore_method_t *method;
};

typedef struct qlnsat_file_keystore_s {
    qlnsat_keystore_t base;
    at_tflock_t *lock;
    struct fks_key_cache_s *keys; /* the keys decoded so far, with their files' bytes */
} qlnsat_file_keystore_t;

/* A file key store on the details (file store, obfuscation 0, a directory), creating the key
 * store directory; null after pushing an error. The caller runs method->finalize and frees the
 * object with at_free. The first argument is ignored. */
qlnsat_keystore_t *keystore_new(void *ignored, const qlnsat_store_details_t *details);
qlnsat_keystore_t *file_keystore_new(void *ignored, const qlnsat_store_details_t *details);

const qlnsat_keystore_method_t *get_qlnsat_keystore_t_method(void);
const qlnsat_keystore_method_t *get_qlnsat_file_keystore_t_method(void);

int qlnsat_keystore_t_initialize(void *ignored, qlnsat_keystore_t *ks,
                                 const qlnsat_store_details_t *details);
int qlnsat_keystore_t_finalize(void *ignored, qlnsat_keystore_t *ks);
int qlnsat_file_keystore_t_initialize(void *ignored, qlnsat_file_keystore_t *ks,
                                      const qlnsat_store_details_t *details);
int qlnsat_file_keystore_t_finalize(void *ignored, qlnsat_keystore_t *ks);

/* The public half of an RSA key as PEM "PUBLIC KEY" (SubjectPublicKeyInfo) text. */
int RSA_to_at_string_t(EVP_PKEY *key, at_string_t *out);

/* What the key store takes from the library's seeded encryption. key_cb is the pass-phrase
 * callback of the private key files (OpenSSL's pem_password_cb): it writes key material derived
 * for the effective user into buf and returns its length, 0 when it has none. The in-context
 * encryption scrambles and unscrambles with key material of the same kind; its output is a new
 * at_alloc block. */
int key_cb(char *buf, int size, int rwflag, void *userdata);
int encryptInContext(const EVP_CIPHER *cipher, const unsigned char *data, int len,
                     unsigned char **out, int *out_len);
int decryptInContext(const EVP_CIPHER *cipher, const unsigned char *data, int len,
                     unsigned char **out, int *out_len);

#ifdef __cplusplus
}
#endif

#endif /* KEY_STORE_H */
