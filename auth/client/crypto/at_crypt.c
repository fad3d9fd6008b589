/* Turns small secrets into line-broken base64 text and back, under a cipher key computed from a
   seed and a 68-byte table. encryptWithSeed and decryptWithSeed do the work: key_cipher loads the
   table, builds the key text and keys the context, run_cipher processes the bytes, and OpenSSL's
   base64 coder forms the outer layer. The superuser and in-context pairs only obtain their seed,
   choose a selector and pass the call on to these two. Table and superuser seed come from the
   global configuration through two caches under one mutex, each checked against the file's stamp
   before use. gen_key_material stretches an input to a requested length and also feeds key_cb,
   which supplies the in-context seed. */
#define AT_ERR_SOURCE "at_crypt"
/*
 * Seeded scrambling: key text derivation, cipher framing, the three seed sources and the
 * chained-digest expansion of caller seeds.
 */
#include "client/crypto/at_crypt.h"

#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "client/atconfig/atconfig_bootstrap.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "client/osd/at_os_pthread.h"
#include "client/utils/at_utils.h"
#include "qlnsat_log.h"

/* Used as an expression: its value is the code, so a failure is recorded and returned in one
   statement. */
#define RECORD(code, text) AT_ERR_PUT(AT_LIB_CRYPT, 0, (code), (text))

/* The built-in key table and superuser seed: what applies while the global configuration does
 * not set them. Changing either makes everything scrambled before unreadable. */
static const unsigned char builtin_table[AT_CRYPT_TABLE_LEN] = {
    0xde, 0x2c, 0x83, 0x17, 0x5b, 0x23, 0xb6, 0x20, 0x04, 0xc5, 0x05, 0x01,
    0x64, 0x46, 0xdb, 0xf0, 0x8b, 0x94, 0xbe, 0x50, 0xe7, 0xe0, 0x01, 0x4f,
    0x34, 0x52, 0x9e, 0x15, 0x23, 0xc4, 0x64, 0x0f, 0xd9, 0x62, 0x63, 0xd9,
    0xe8, 0xf6, 0xa4, 0x4b, 0x0f, 0x8c, 0xb1, 0x77, 0xd2, 0x22, 0x28, 0x31,
    0x86, 0xb6, 0xd1, 0xf5, 0x73, 0x1d, 0x22, 0xcd, 0x29, 0xcc, 0x4f, 0x32,
    0x7b, 0xd4, 0x33, 0x00, 0x6f, 0x01, 0x35, 0x45,
};

static const unsigned char builtin_su_seed[AT_CRYPT_SU_SEED_LEN] = {
    0x6b, 0xa8, 0xe7, 0x81, 0x46, 0xa7, 0x64, 0xde, 0xf4, 0x8c, 0x08, 0x68,
    0x27, 0x31, 0x75, 0x60, 0xa4, 0xf7, 0x65, 0xe7, 0x9f, 0x8c, 0x32, 0x83,
    0x84, 0x14, 0xea, 0x14, 0xd8, 0xb6, 0x51, 0x3c, 0xcd, 0x01, 0xfa, 0xfe,
    0xf6, 0xf8, 0xb3, 0x6e, 0xf8, 0x62, 0x78, 0xea, 0xf9, 0x6f, 0x6a, 0xbb,
    0xcb, 0x89, 0xaa, 0xc9, 0xb5, 0x79, 0x61, 0x46, 0xc3, 0x78, 0x6c, 0x1c,
    0xb8, 0xe1,
};

/* Only the first 67 positions of the key buffer are ever derived from the table. */
#define TABLE_POSITIONS 67

/* The version of the global configuration file a setting was read from. Every change of the
 * configuration is written to its file as a new file renamed over it, so that a setting read
 * under one stamp holds until the stamp changes; no file is a stamp of its own. */
typedef struct config_stamp_s {
    /* Zero when stat failed; the other fields are then zero too, so two stamps taken without a
       file are equal and the built-in values can be cached like configured ones. */
    int exists;
    dev_t dev;
    /* A file renamed over the old one normally has another inode. Size and modification time also
       count, because a file system may give a freed inode number to the new file. */
    ino_t ino;
    off_t size;
    long long mtime_sec;
    long mtime_nsec;
} config_stamp_t;

/* A setting as last read, under the stamp it was read with. */
typedef struct setting_cache_s {
    /* Zero at program start, so the first call reads the configuration; set only after a
       successful read. */
    int valid;
    config_stamp_t stamp;
    /* Sized for the longer of the two settings, 68 bytes; the superuser seed uses the first 62. */
    unsigned char value[AT_CRYPT_TABLE_LEN > AT_CRYPT_SU_SEED_LEN ? AT_CRYPT_TABLE_LEN
                                                                    : AT_CRYPT_SU_SEED_LEN];
} setting_cache_t;

/* Guards both caches. It is held only for comparing and copying, not while the configuration is
   read. */
static pthread_mutex_t settings_mu = PTHREAD_MUTEX_INITIALIZER;
static setting_cache_t table_cache, seed_cache;

/* Clears the whole stamp first, so a failed stat leaves the "no file" stamp rather than stale
   fields. A failure for another reason than a missing file gives that same stamp. */
static void config_stamp(config_stamp_t *s)
{
    struct stat st;

    memset(s, 0, sizeof *s);
    if (stat(ATCONFIG_GLOBAL_FILE, &st) != 0)
        return;
    s->exists = 1;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->size = st.st_size;
    s->mtime_sec = AT_OS_ST_MTIME_SEC(&st);
    s->mtime_nsec = AT_OS_ST_MTIME_NSEC(&st);
}

/* Compares field by field because the structure may contain padding, whose bytes are not
   dependable after the assignment in load_setting; memcmp could then report a change where there
   is none. */
static int same_stamp(const config_stamp_t *a, const config_stamp_t *b)
{
    return a->exists == b->exists && a->dev == b->dev && a->ino == b->ino &&
           a->size == b->size && a->mtime_sec == b->mtime_sec && a->mtime_nsec == b->mtime_nsec;
}

/* The secrets do not outlive the library in its memory. */
__attribute__((destructor)) static void forget_settings(void)
{
    /* Wiping also resets valid to 0, so a call made after this point would read the configuration
       again instead of taking zeros for a key table. */
    OPENSSL_cleanse(&table_cache, sizeof table_cache);
    OPENSSL_cleanse(&seed_cache, sizeof seed_cache);
}

/* A setting of the global configuration of exactly len bytes, else the built-in value. */
static int read_setting(const char *name, const unsigned char *builtin, unsigned char *out,
                        int len)
{
    unsigned char *data = NULL;
    int got = 0;
    int rc = atconfig_get_global_binary(AT_CRYPT_SECTION, name, &data, &got);

    /* Only a setting that is absent falls back to the built-in value. A damaged or unreadable one
       is an error, since falling back would scramble new data under a table that no longer applies
       once the setting is repaired. */
    if (rc == QLNSAT_ERR_NOTFOUND) {
        memcpy(out, builtin, (size_t)len);
        return 0;
    }
    /* The length must match exactly: a 67-byte KeyTable is refused with QLNSAT_ERR_CIPHER, neither
       padded nor replaced by the built-in table. */
    if (rc == 0 && got != len) {
        kqrlog_msg(QLNSAT_LOG_ERROR, "Scrambling setting %s holds %d bytes, %d expected\n", name,
                   got, len);
        rc = RECORD(QLNSAT_ERR_CIPHER, "Scrambling setting has the wrong length");
    } else if (rc == 0) {
        memcpy(out, data, (size_t)len);
    } else {
        RECORD(rc, "Unable to read the scrambling settings");
    }
    /* Reached on the wrong-length path as well, so a rejected value is wiped and released like an
       accepted one. */
    if (data != NULL) {
        OPENSSL_cleanse(data, (size_t)got);
        at_free(data);
    }
    return rc;
}

/* The setting as read_setting gives it, read again only when the global configuration has
 * changed since the last successful read; a failed read is not kept (the next call tries
 * again and records its failure). */
static int load_setting(setting_cache_t *cache, const char *name, const unsigned char *builtin,
                        unsigned char *out, int len)
{
    config_stamp_t now;
    int rc;

    config_stamp(&now);
    pthread_mutex_lock(&settings_mu);
    /* The copy is made under the lock because another thread may be replacing the cached value at
       the same moment. */
    if (cache->valid && same_stamp(&cache->stamp, &now)) {
        memcpy(out, cache->value, (size_t)len);
        pthread_mutex_unlock(&settings_mu);
        return 0;
    }
    /* Released before the file is read, so several threads may read the same setting at once. Each
       then stores its own stamp and value together, and whichever pair remains is checked against
       the file at the next call. */
    pthread_mutex_unlock(&settings_mu);
    /* Stamped before the read: a change in between only costs one more read. */
    rc = read_setting(name, builtin, out, len);
    /* On failure the older entry stays as it was; its stamp does not match the changed file, so it
       is not served for it. */
    if (rc == 0) {
        pthread_mutex_lock(&settings_mu);
        cache->stamp = now;
        memcpy(cache->value, out, (size_t)len);
        cache->valid = 1;
        pthread_mutex_unlock(&settings_mu);
    }
    return rc;
}

/* Gives the caller a private copy of the table, which the caller must wipe; derive and key_cipher
   do so on success and on failure. */
static int load_table(unsigned char table[AT_CRYPT_TABLE_LEN])
{
    return load_setting(&table_cache, AT_CRYPT_TABLE_NAME, builtin_table, table,
                        AT_CRYPT_TABLE_LEN);
}

/* Key text */

static int key_text(const unsigned char *table, const unsigned char *seed, int seed_len,
                    int accumulate, char **key, int *key_len)
{
    /* Holds the longest seed allowed, though at most 67 bytes are derived. The encoding below
       covers seed_len bytes, so for a 100-byte seed bytes 67 to 99 are encoded as zeros. */
    unsigned char k[AT_CRYPT_SEED_MAX];
    char *text;
    int i, j, n;

    /* Outputs are cleared before the arguments are checked, so a refused call leaves no stale
       pointer for the caller to free. */
    if (key != NULL)
        *key = NULL;
    if (key_len != NULL)
        *key_len = 0;
    if (seed == NULL || seed_len <= 0 || seed_len > AT_CRYPT_SEED_MAX || key == NULL ||
        key_len == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid seed or output");
    memset(k, 0, sizeof k);
    /* The last seed byte never takes part; with one byte the buffer stays zero. */
    for (j = 0; j < TABLE_POSITIONS; j++) {
        /* Without accumulate each pass overwrites the one before, leaving table[j] ^ seed[seed_len
           - 2]. With it the passes are folded together: a 60-byte seed makes 59 passes, an odd
           number, so the result is table[j] XORed with seed bytes 0 to 58; after an even number of
           passes table[j] cancels out. Stored data depends on both forms. */
        for (i = 0; i < seed_len - 1; i++) {
            if (accumulate)
                k[j] ^= (unsigned char)(table[j] ^ seed[i]);
            else
                k[j] = (unsigned char)(table[j] ^ seed[i]);
        }
    }
    /* Four characters for each started group of three bytes, plus the NUL: 60 seed bytes need 20 *
       4 + 1 = 81. */
    text = at_alloc((seed_len + 2) / 3 * 4 + 1);
    if (text == NULL) {
        OPENSSL_cleanse(k, sizeof k);
        return RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc key text");
    }
    /* EVP_EncodeBlock writes one unbroken line, unlike the EVP_Encode calls used for the scrambled
       text. The count it returns leaves out the NUL, hence the n + 1 reported as key length. */
    n = EVP_EncodeBlock((unsigned char *)text, k, seed_len);
    OPENSSL_cleanse(k, sizeof k);
    text[n] = '\0';
    *key = text;
    *key_len = n + 1;
    return 0;
}

/* Common body of transformKey and transformKey2. The table is loaded before the seed is checked,
   so an unusable table setting is reported ahead of a bad argument. */
static int derive(const unsigned char *seed, int seed_len, int accumulate, char **key,
                  int *key_len)
{
    unsigned char table[AT_CRYPT_TABLE_LEN];
    int rc = load_table(table);

    if (rc == 0)
        rc = key_text(table, seed, seed_len, accumulate, key, key_len);
    OPENSSL_cleanse(table, sizeof table);
    return rc;
}

/* Hands out the key text that key_cipher builds for AT_CRYPT_KEY_XOR. */
int transformKey(const unsigned char *seed, int seed_len, char **key, int *key_len)
{
    return derive(seed, seed_len, 0, key, key_len);
}

/* Hands out the key text that key_cipher builds for the other selectors, AT_CRYPT_KEY_ACCUMULATE
   among them. */
int transformKey2(const unsigned char *seed, int seed_len, char **key, int *key_len)
{
    return derive(seed, seed_len, 1, key, key_len);
}

/* Accepts NULL so that cleanup code can call it whatever was reached. OPENSSL_cleanse is used
   because a plain memset just before a free may be optimised away. */
static void wipe_free(void *p, size_t len)
{
    if (p != NULL) {
        OPENSSL_cleanse(p, len);
        at_free(p);
    }
}

/* Cipher */

/* Keys a cipher context from the seed: the key text's leading characters and the table's
 * leading bytes as initialisation vector. */
static int key_cipher(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *seed,
                      int seed_len, int selector, int enc)
{
    unsigned char table[AT_CRYPT_TABLE_LEN];
    char *key = NULL;
    int key_len = 0, need, iv_len;
    int rc = load_table(table);

    if (rc == 0)
        rc = key_text(table, seed, seed_len, selector != AT_CRYPT_KEY_XOR, &key, &key_len);
    if (rc != 0) {
        kqrlog_msg(QLNSAT_LOG_ERROR, "Failed to transform Key in %s(%d)\n", AT_ERR_SOURCE,
                   __LINE__);
        OPENSSL_cleanse(table, sizeof table);
        /* Only a bad argument keeps its own code; an unusable table or a lack of memory becomes
           QLNSAT_ERR_CIPHER for the caller. */
        return rc == QLNSAT_ERR_INVALIDARG ? rc : QLNSAT_ERR_CIPHER;
    }
    rc = 0;
    /* The first call sets cipher and direction without a key, because a variable key length has to
       be fixed before the key is given. Blowfish would otherwise take its default of 16 bytes
       instead of 56. */
    if (EVP_CipherInit_ex(ctx, cipher, NULL, NULL, NULL, enc) != 1 ||
        (EVP_CIPHER_get_nid(cipher) == NID_bf_cbc && EVP_CIPHER_CTX_set_key_length(ctx, 56) != 1))
        rc = QLNSAT_ERR_CIPHER;
    if (rc == 0) {
        /* The key text's characters serve directly as key bytes. Triple DES needs 24: a 12-byte
           seed gives 16 characters and is refused, a 16-byte seed gives exactly 24. The vector is
           read from the table, so it may not be longer than that. */
        need = EVP_CIPHER_CTX_get_key_length(ctx);
        iv_len = EVP_CIPHER_CTX_get_iv_length(ctx);
        /* A seed too short for the cipher has a key text too short to key it. */
        if (need <= 0 || key_len - 1 < need || iv_len > AT_CRYPT_TABLE_LEN ||
            EVP_CipherInit_ex(ctx, NULL, NULL, (const unsigned char *)key, table, enc) != 1)
            rc = QLNSAT_ERR_CIPHER;
    }
    wipe_free(key, (size_t)key_len);
    OPENSSL_cleanse(table, sizeof table);
    if (rc != 0) {
        kqrlog_msg(QLNSAT_LOG_ERROR, "Failed to initialize cipher context in %s(%d)\n",
                   AT_ERR_SOURCE, __LINE__);
        RECORD(rc, "Failed to initialize cipher context");
        utils_report_sslerr();
    }
    return rc;
}

/* Clears the outputs, then checks the arguments shared by both directions. The upper limit on len
   keeps the later int sums, such as 2 * ct_len + 1024, from overflowing. A null cipher is not
   refused here, as the callers replace it. */
static int bad_args(const unsigned char *data, int len, unsigned char **out, int *out_len,
                    const unsigned char *seed, int seed_len)
{
    if (out != NULL)
        *out = NULL;
    if (out_len != NULL)
        *out_len = 0;
    if (data == NULL || len <= 0 || out == NULL || out_len == NULL || seed == NULL ||
        seed_len <= 0 || seed_len > AT_CRYPT_SEED_MAX || len > INT_MAX / 4 - 2048)
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid input");
    return 0;
}

/* Takes the caller's line number so that the log names the step that failed rather than this
   helper. */
static int cipher_failed(const char *what, int line)
{
    kqrlog_msg(QLNSAT_LOG_ERROR, "Failed to %s cipher context in %s(%d)\n", what, AT_ERR_SOURCE,
               line);
    RECORD(QLNSAT_ERR_CIPHER, "cipher operation failed");
    utils_report_sslerr();
    return QLNSAT_ERR_CIPHER;
}

/* Runs the keyed context over the input into a new block of the input length plus one block. */
static int run_cipher(EVP_CIPHER_CTX *ctx, const unsigned char *in, int in_len,
                      unsigned char **out, int *out_len)
{
    int block = EVP_CIPHER_CTX_get_block_size(ctx);
    /* Padding adds at most one block: 200 bytes under an 8-byte block become 208, which is exactly
       cap. The extra byte allocated below leaves room for the NUL that decryptWithSeed appends. */
    int cap = in_len + (block > 0 ? block : 1);
    unsigned char *buf = at_alloc(cap + 1);
    int n = 0, fin = 0;

    *out = NULL;
    *out_len = 0;
    if (buf == NULL)
        return RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc cipher buffer");
    if (EVP_CipherUpdate(ctx, buf, &n, in, in_len) != 1) {
        wipe_free(buf, (size_t)cap);
        return cipher_failed("Update", __LINE__);
    }
    /* Encrypting, this writes the padded last block; decrypting, it checks the padding. A wrong
       key usually fails here, but the padding can match by chance, so success does not prove that
       the key was right. */
    if (EVP_CipherFinal_ex(ctx, buf + n, &fin) != 1) {
        wipe_free(buf, (size_t)cap);
        return cipher_failed("Close", __LINE__);
    }
    *out = buf;
    *out_len = n + fin;
    return 0;
}

/* Encrypts first and encodes second. The result is built in an oversized buffer and then copied
   into a block of its exact size for the caller. */
int encryptWithSeed(const EVP_CIPHER *cipher, const unsigned char *data, int len,
                    unsigned char **out, int *out_len, const unsigned char *seed, int seed_len,
                    int selector)
{
    EVP_CIPHER_CTX *ctx;
    EVP_ENCODE_CTX *enc = NULL;
    unsigned char *ct = NULL, *text = NULL, *result;
    int ct_len = 0, n = 0, fin = 0, cap;
    int rc = bad_args(data, len, out, out_len, seed, seed_len);

    if (rc != 0)
        return rc;
    if (cipher == NULL)
        cipher = EVP_des_ede3_cbc();
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == NULL)
        return RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc cipher context");
    rc = key_cipher(ctx, cipher, seed, seed_len, selector, 1);
    if (rc == 0)
        rc = run_cipher(ctx, data, len, &ct, &ct_len);
    EVP_CIPHER_CTX_free(ctx);
    /* run_cipher leaves ct NULL when it fails, so nothing is left to release here. */
    if (rc != 0)
        return rc;
    /* 64-character lines, each ended by a line feed, the last one too. */
    cap = 2 * ct_len + 1024;
    /* Ample for base64 with line feeds: 208 cipher bytes give 280 characters in 5 lines, 285 in
       all, against a capacity of 1440. */
    text = at_alloc(cap);
    enc = EVP_ENCODE_CTX_new();
    if (text == NULL || enc == NULL) {
        rc = RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc encoding buffer");
        goto out;
    }
    EVP_EncodeInit(enc);
    /* Update writes the complete lines, one for each 48 input bytes, and Final the remainder with
       its line feed. Of 208 bytes, 192 fill four lines and 16 are left for Final. */
    if (EVP_EncodeUpdate(enc, text, &n, ct, ct_len) != 1) {
        rc = RECORD(QLNSAT_ERR_CIPHER, "Unable to encode cipher text");
        goto out;
    }
    EVP_EncodeFinal(enc, text + n, &fin);
    result = at_alloc(n + fin + 1);
    if (result == NULL) {
        rc = RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc scrambled text");
        goto out;
    }
    memcpy(result, text, (size_t)(n + fin));
    result[n + fin] = '\0';
    *out = result;
    *out_len = n + fin;
/* Success also passes through here; by then result belongs to the caller and is not among the
   blocks released. */
out:
    EVP_ENCODE_CTX_free(enc);
    wipe_free(ct, (size_t)ct_len);
    at_free(text);
    return rc;
}

/* Undoes encryptWithSeed in reverse order: decode, key the context, decrypt. Cipher, seed and
   selector must be those used for scrambling, as the text does not record them. */
int decryptWithSeed(const EVP_CIPHER *cipher, const unsigned char *text, int len,
                    unsigned char **out, int *out_len, const unsigned char *seed, int seed_len,
                    int selector)
{
    EVP_CIPHER_CTX *ctx = NULL;
    EVP_ENCODE_CTX *dec = NULL;
    unsigned char *ct = NULL, *plain = NULL;
    int ct_len = 0, n = 0, fin = 0, plain_len = 0;
    int rc = bad_args(text, len, out, out_len, seed, seed_len);

    if (rc != 0)
        return rc;
    if (cipher == NULL)
        cipher = EVP_des_ede3_cbc();
    /* Decoding yields at most three bytes for four characters, so the text's own length is always
       enough. */
    ct = at_alloc(len + 1);
    dec = EVP_ENCODE_CTX_new();
    if (ct == NULL || dec == NULL) {
        rc = RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc decoding buffer");
        goto out;
    }
    EVP_DecodeInit(dec);
    /* Update returns 0 or 1 for valid input, depending on whether the end was seen, so only a
       negative result is an error. Final must return 1, which rejects an incomplete last group.
       Line feeds are skipped, so text joined into one line decodes as well. */
    if (EVP_DecodeUpdate(dec, ct, &n, text, len) < 0 || EVP_DecodeFinal(dec, ct + n, &fin) != 1) {
        kqrlog_msg(QLNSAT_LOG_ERROR, "Failed to decode scrambled text in %s(%d)\n",
                   AT_ERR_SOURCE, __LINE__);
        rc = RECORD(QLNSAT_ERR_CIPHER, "Text is not base64");
        goto out;
    }
    ct_len = n + fin;
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == NULL) {
        rc = RECORD(QLNSAT_ERR_NOMEM, "Unable to alloc cipher context");
        goto out;
    }
    rc = key_cipher(ctx, cipher, seed, seed_len, selector, 0);
    if (rc == 0)
        rc = run_cipher(ctx, ct, ct_len, &plain, &plain_len);
    if (rc == 0) {
        /* Uses the spare byte that run_cipher allocates beyond cap. */
        plain[plain_len] = '\0';
        *out = plain;
        *out_len = plain_len;
    }
out:
    EVP_CIPHER_CTX_free(ctx);
    EVP_ENCODE_CTX_free(dec);
    wipe_free(ct, (size_t)len + 1);
    return rc;
}

/* The superuser seed */

static int su_crypt(const unsigned char *in, int len, unsigned char **out, int *out_len, int enc)
{
    unsigned char seed[AT_CRYPT_SU_SEED_LEN];
    int rc;

    /* Cleared here because the refusal below returns before bad_args could do it. The privilege
       check comes first, so other users get QLNSAT_ERR_NOTSUPERUSER even for bad arguments, and
       the seed is not loaded for them. */
    if (out != NULL)
        *out = NULL;
    if (out_len != NULL)
        *out_len = 0;
#ifdef _WIN32
    if (!at_os_is_admin())
#else
    if (geteuid() != 0)
#endif
        return RECORD(QLNSAT_ERR_NOTSUPERUSER, "superuser permission needed");
    rc = load_setting(&seed_cache, AT_CRYPT_SEED_NAME, builtin_su_seed, seed,
                      AT_CRYPT_SU_SEED_LEN);
    if (rc == 0)
        rc = enc ? encryptWithSeed(NULL, in, len, out, out_len, seed, AT_CRYPT_SU_SEED_LEN,
                                   AT_CRYPT_KEY_XOR)
                 : decryptWithSeed(NULL, in, len, out, out_len, seed, AT_CRYPT_SU_SEED_LEN,
                                   AT_CRYPT_KEY_XOR);
    OPENSSL_cleanse(seed, sizeof seed);
    return rc;
}

int encsu(const unsigned char *data, int len, unsigned char **out, int *out_len)
{
    return su_crypt(data, len, out, out_len, 1);
}

int decsu(const unsigned char *text, int len, unsigned char **out, int *out_len)
{
    return su_crypt(text, len, out, out_len, 0);
}

/* The in-context seed */

int key_cb(char *buf, int size, int rwflag, void *userdata)
{
    char name[128];
    /* Exactly one SHA-1 digest, so gen_key_material finishes in its first round. */
    unsigned char digest[20];
    int written = 0;

    (void)rwflag;
    (void)userdata;
    if (buf == NULL || size <= 0)
        return 0;
    memset(buf, 0, (size_t)size);
    /* The buffer has been zeroed by now, so this failure and a digest failure both leave zeros
       with a return value of 0. */
    if (utils_get_effective_user_name(name, (int)sizeof name) != 0)
        return 0;
    if (gen_key_material((const unsigned char *)name, (int)strlen(name), digest,
                         (int)sizeof digest, &written) != 0) {
        OPENSSL_cleanse(digest, sizeof digest);
        return 0;
    }
    /* Bounded both ways: a 100-byte buffer gets the 20 digest bytes followed by 80 zeros, a
       10-byte buffer only the first 10. */
    memcpy(buf, digest, (size_t)(size < written ? size : written));
    OPENSSL_cleanse(digest, sizeof digest);
    /* The whole size is returned, not the digest's length. OpenSSL takes this as the pass-phrase
       length, so the trailing zeros belong to the phrase, and returning 20 would lock out existing
       key files. */
    return size;
}

static int context_crypt(const EVP_CIPHER *cipher, const unsigned char *in, int len,
                         unsigned char **out, int *out_len, int enc)
{
    unsigned char seed[AT_CRYPT_CONTEXT_SEED_LEN];
    int rc;

    /* A name that cannot be found leaves an all-zero seed, as the key files see it too. */
    key_cb((char *)seed, (int)sizeof seed, 0, NULL);
    /* The accumulating selector is required with this seed. Bytes 20 to 99 are zero, so the other
       form, which keeps only byte 98, would give all users the same key. */
    rc = enc ? encryptWithSeed(cipher, in, len, out, out_len, seed, (int)sizeof seed,
                               AT_CRYPT_KEY_ACCUMULATE)
             : decryptWithSeed(cipher, in, len, out, out_len, seed, (int)sizeof seed,
                               AT_CRYPT_KEY_ACCUMULATE);
    OPENSSL_cleanse(seed, sizeof seed);
    return rc;
}

int encryptInContext(const EVP_CIPHER *cipher, const unsigned char *data, int len,
                     unsigned char **out, int *out_len)
{
    return context_crypt(cipher, data, len, out, out_len, 1);
}

int decryptInContext(const EVP_CIPHER *cipher, const unsigned char *text, int len,
                     unsigned char **out, int *out_len)
{
    return context_crypt(cipher, text, len, out, out_len, 0);
}

/* Caller seeds */

int gen_key_material(const unsigned char *in, int in_len, unsigned char *out, int out_len,
                     int *written)
{
    /* Holds the current digest, which is both copied out and hashed again for the next round. */
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    int done = 0, take;

    if (in == NULL || in_len <= 0 || out == NULL || out_len <= 0 || written == NULL)
        return RECORD(QLNSAT_ERR_INVALIDARG, "invalid input");
    *written = 0;
    memset(out, 0, (size_t)out_len);
    /* D1 = SHA-1(input), D(k+1) = SHA-1(Dk), written one after the other. */
    if (EVP_Digest(in, (size_t)in_len, d, &dlen, EVP_sha1(), NULL) != 1)
        goto failed;
    for (;;) {
        /* The last piece is cut to fit: 50 bytes are filled as 20, 20 and 10. */
        take = out_len - done < (int)dlen ? out_len - done : (int)dlen;
        memcpy(out + done, d, (size_t)take);
        done += take;
        /* Leaves before hashing again, so no digest is computed that would not be used. */
        if (done >= out_len)
            break;
        if (EVP_Digest(d, dlen, d, &dlen, EVP_sha1(), NULL) != 1)
            goto failed;
    }
    OPENSSL_cleanse(d, sizeof d);
    *written = out_len;
    return 0;
failed:
    OPENSSL_cleanse(d, sizeof d);
    /* Pieces already written are wiped and *written stays 0, so a partial result cannot pass for
       key material. */
    OPENSSL_cleanse(out, (size_t)out_len);
    kqrlog_msg(QLNSAT_LOG_ERROR, "Hash calculation failed for gen string\n");
    return -1;
}
