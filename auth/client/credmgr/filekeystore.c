/* Hands out RSA key halves and a pair of symmetric session keys through a method table, reading
   and writing the key files under one lock built from a thread lock and a file lock. The RSA
   getters share get_key, which looks at the public key file to choose between read_key and
   make_pair. read_key reads the file on each call but decodes it only when its bytes or the pass
   phrase differ from the cached ones, and callers get a key of their own to free. Session keys are
   not made on a failed read: the getter reports them as not found and the setter makes and stores
   a new pair. file_keystore_new must run first, because it sets up the directory, lock and cache
   the other methods use. */
#define AT_ERR_SOURCE "filekeystore"
/*
 * The file key store: key pairs made on first use and kept, and the session cache's keys, as
 * PEM files under the key store lock. See key_store.h.
 */
#include "client/credmgr/key_store.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/cert_store.h"
#include "client/osd/at_os.h"
#include "client/utils/at_utils.h"
#include "qlnsat_log.h"

/* The call sites return the value of this macro as their error code, so recording an error and
   failing with it can be one statement. */
#define PUT(func, code, text) AT_ERR_PUT(AT_LIB_KEYSTORE, (func), (code), (text))

/* Numbers that tell the error records which operation failed. Shared helpers such as get_key take
   the number as an argument, so a record carries the getter that was called and not the helper. */
enum {
    FN_GET_PRIVKEY = 2,
    FN_GET_PUBKEY = 3,
    FN_GET_AB_PRIVKEY = 6,
    FN_GET_AB_PUBKEY = 7,
    FN_GET_RB_PRIVKEY = 8,
    FN_NEW = 11,
    FN_DIR_NAME = 14,
    FN_FILE_NAME = 15,
    FN_KEY_NAMES = 16,
    FN_KEY_LOAD = 17,
    FN_GET_SESSION_KEYS = 20,
    FN_SET_SESSION_KEYS = 21,
    FN_FILE_INIT = 100,
    FN_FILE_FINI = 101
};

/* Added to the target's name for the file an atomic replacement is written to before commit.
   Writers of one target use the same suffix, which is one more reason to write only under the
   write lock. */
#define TMP_SUFFIX ".new"
/* No random bytes for new session keys (a code of the secure-connection family). */
#define KEYSTORE_ERR_RANDOM 0x700F
#define HMAC_PEM_NAME "HMAC KEY"
#define ENCR_PEM_NAME "ENCRYPTION KEY"

/* Both name tables are indexed by key type, as is the first dimension of the key cache. A new type
   needs an entry in each, a larger cache and a wider range check in get_key. */
static const char *const pub_names[3] = {"PubKeyFile", "ABPubKeyFile", "RBPubKeyFile"};
static const char *const priv_names[3] = {"PrivKeyFile", "ABPrivKeyFile", "RBPrivKeyFile"};

/* The cast holds only if base is the first member of qlnsat_file_keystore_t, since callers are
   given the address of base. The same goes for cache_of. */
static at_tflock_t *lock_of(qlnsat_keystore_t *ks)
{
    return ((qlnsat_file_keystore_t *)ks)->lock;
}

static struct fks_key_cache_s *cache_of(qlnsat_keystore_t *ks)
{
    return ((qlnsat_file_keystore_t *)ks)->keys;
}

/* Reads the default library context's properties. The answer is taken anew for each file name, so
   it decides which set of files a call works on. */
static int fips_on(void)
{
    return EVP_default_properties_is_fips_enabled(NULL);
}

/* "<dir>/keystore" as a new at_alloc text. */
static int keystore_dir(const qlnsat_keystore_t *ks, char **out)
{
    const char *dir;
    size_t n;

    if (out == NULL)
        return PUT(FN_DIR_NAME, QLNSAT_ERR_INVALIDARG, "Keystore_dir NULL");
    *out = NULL;
    if (ks == NULL || ks->details == NULL || ks->details->utf8_dir_name == NULL)
        return PUT(FN_DIR_NAME, QLNSAT_ERR_INVALIDARG, "keystore or keystore->method null");
    dir = ks->details->utf8_dir_name;
    /* sizeof already counts the terminating zero, so the 1 added here is for the slash. */
    n = strlen(dir) + sizeof KEYSTORE_DIR_NAME + 1;
    *out = at_alloc((int)n);
    if (*out == NULL)
        return PUT(FN_DIR_NAME, QLNSAT_ERR_NOMEM, "Unable to construct FQFN");
    snprintf(*out, n, "%s/%s", dir, KEYSTORE_DIR_NAME);
    return 0;
}

/* "<dir>/keystore/<base>[F].pem". */
static int key_file(const qlnsat_keystore_t *ks, const char *base, char **out)
{
    char *dir = NULL;
    size_t n;
    int rc;

    *out = NULL;
    rc = keystore_dir(ks, &dir);
    if (rc != 0)
        return PUT(FN_FILE_NAME, rc, "Unable to construct FQFN");
    /* The 8 covers the slash, the optional F, the four characters of .pem and the terminating
       zero, 7 in all, with one to spare. With a directory of 11 characters and the base PubKeyFile
       (10), 29 bytes are allocated and at most 28 used. */
    n = strlen(dir) + strlen(base) + 8;
    *out = at_alloc((int)n);
    if (*out == NULL) {
        at_free(dir);
        return PUT(FN_FILE_NAME, QLNSAT_ERR_NOMEM, "Unable to construct FQFN");
    }
    /* The F keeps the keys of a process in FIPS mode apart from those made without it, so
       switching the mode selects or creates another set of files and leaves the first set alone. */
    snprintf(*out, n, "%s/%s%s.pem", dir, base, fips_on() ? "F" : "");
    at_free(dir);
    return 0;
}

/* The order of the tests matters: the lock is a member of the file store's own type, so it is
   looked at only after the details have shown that this is a file store. A store without a lock,
   as after finalize, is refused. */
static int usable(const qlnsat_keystore_t *ks)
{
    return ks != NULL && ks->method != NULL && ks->details != NULL &&
           is_file_store_details(ks->details) && lock_of((qlnsat_keystore_t *)ks) != NULL;
}

/* Files */

static BIO *open_read(const char *path, int *rc)
{
    at_string_t p = {(char *)path, (int)strlen(path)};
    BIO *bio = NULL;

    *rc = create_BIO(p, AT_BIO_READ, &bio);
    return bio;
}

/* Replaces path with the bytes of the memory stream, mode 0600. */
static int write_file(const char *path, BIO *mem)
{
    at_os_atomic_file_t af;
    char *data = NULL;
    /* The data pointer belongs to the memory stream and reading it this way consumes nothing, so
       the stream must outlive the write and can still be decoded afterwards, as make_pair does. */
    long n = BIO_get_mem_data(mem, &data);
    int rc;

    rc = at_os_atomic_begin_i(&af, path, TMP_SUFFIX, 0600);
    if (rc != 0)
        return rc;
    rc = at_os_atomic_write(&af, data, n > 0 ? (size_t)n : 0);
    if (rc != 0) {
        /* Abort belongs to a replacement that was begun but not committed. It is not called after
           a failed begin, nor after commit whatever commit returns. */
        at_os_atomic_abort(&af);
        return rc;
    }
    return at_os_atomic_commit(&af);
}

/* Used for clean-up on paths that have already failed, where the file may never have been written.
   A missing file is therefore no error, and another failure is only logged so that the first error
   code survives. */
static void remove_quietly(const char *path)
{
    if (unlink(path) != 0 && errno != ENOENT)
        kqrlog_msg(1, "Failed to remove file %s in %s(%d)\n", path, AT_ERR_SOURCE, __LINE__);
}

static EVP_PKEY *decode_public(BIO *bio)
{
    OSSL_DECODER_CTX *dctx;
    EVP_PKEY *key = NULL;

    /* PKCS#1 as this store writes it; SubjectPublicKeyInfo is accepted as well. */
    dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", NULL, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                                         NULL, NULL);
    if (dctx == NULL)
        return NULL;
    /* The decoder stores its result through the key pointer given at creation, so key may be set
       even when the call fails and must be freed then. */
    if (!OSSL_DECODER_from_bio(dctx, bio)) {
        EVP_PKEY_free(key);
        key = NULL;
    }
    OSSL_DECODER_CTX_free(dctx);
    return key;
}

/* The whole file through the library's file BIO; a new at_alloc block. */
static int read_bytes(const char *path, unsigned char **out, int *out_len)
{
    unsigned char *buf = NULL;
    int len = 0, cap = 0, rc;
    BIO *bio = open_read(path, &rc);

    *out = NULL;
    *out_len = 0;
    if (bio == NULL)
        return rc;
    for (;;) {
        int n;

        if (len == cap) {
            unsigned char *more;

            /* The limit is tested before doubling, so the last step goes from 1048576 to 2097152
               bytes. A file that fills those 2 MiB comes back here with cap above the limit and
               fails; a shorter one is read whole. */
            if (cap > (1 << 20)) {
                rc = QLNSAT_ERR_NOMEM; /* no key file is this large */
                break;
            }
            cap = cap == 0 ? 4096 : cap * 2;
            /* Grown by allocating, copying and freeing the old block. On failure buf still holds
               the old block, which the exit below frees. */
            more = at_alloc(cap);
            if (more == NULL) {
                rc = QLNSAT_ERR_NOMEM;
                break;
            }
            if (len > 0)
                memcpy(more, buf, (size_t)len);
            at_free(buf);
            buf = more;
        }
        n = BIO_read(bio, buf + len, cap - len);
        if (n <= 0)
            break;
        len += n;
    }
    /* Reached from the end of the data and from both failures above; rc tells them apart. An empty
       file succeeds with length 0 and a buffer that is not null, and it is the decoder that turns
       it down later. */
    BIO_free(bio);
    if (rc != 0) {
        at_free(buf);
        return rc;
    }
    *out = buf;
    *out_len = len;
    return 0;
}

/* Parsed keys, each kept with the bytes of the file it was read from and, for a private key,
 * the digest of the pass phrase that opened it. A key is handed out again (as a copy) only while
 * its file holds the same bytes and the pass phrase is the same, so a replaced or rewritten file,
 * or another effective user, is read again at once; decoding a key costs far more than reading
 * its file. */
typedef struct kept_key_s {
    /* Owned by the slot, which takes over the block from read_bytes instead of copying it. */
    unsigned char *bytes;
    int len;
    /* Holds the digest so that the pass phrase itself need not stay in memory. For a public key it
       is left as zero bytes on both sides, so the file's bytes alone decide. */
    unsigned char pass_digest[SHA256_DIGEST_LENGTH];
    /* The slot's own duplicate; NULL means the slot is empty and the other members are not to be
       used. */
    EVP_PKEY *key;
} kept_key_t;

/* One slot for each half of each key type. The slots do not record whether the F files were meant;
   the comparison of bytes covers that, as a switch of mode brings other contents and replaces the
   slot. */
struct fks_key_cache_s {
    /* Guards the slots. It is needed besides the key store lock because read_key changes the cache
       while get_key may hold only the read lock. */
    pthread_mutex_t mu;
    kept_key_t keys[3][2]; /* [key type][public] */
};

/* Leaves the slot zeroed, which is the empty state, so it can be called on an empty slot and more
   than once. The caller holds mu, or is the finalizer. */
static void forget_key(kept_key_t *k)
{
    EVP_PKEY_free(k->key);
    at_free(k->bytes);
    memset(k, 0, sizeof *k);
}

/* A copy of the kept key when it was read from the same bytes with the same pass phrase. */
static EVP_PKEY *kept_copy(struct fks_key_cache_s *c, int type, int pub, const unsigned char *bytes,
                           int len, const unsigned char *pass_digest)
{
    kept_key_t *k;
    EVP_PKEY *copy = NULL;

    if (c == NULL)
        return NULL;
    pthread_mutex_lock(&c->mu);
    k = &c->keys[type][pub];
    /* The lengths are compared first, so memcmp never reads past the kept block. */
    if (k->key != NULL && k->len == len && memcmp(k->bytes, bytes, (size_t)len) == 0 &&
        memcmp(k->pass_digest, pass_digest, sizeof k->pass_digest) == 0)
        copy = EVP_PKEY_dup(k->key);
    pthread_mutex_unlock(&c->mu);
    return copy;
}

/* Takes ownership of bytes in every case, freeing them when nothing can be kept, but never of key,
   which stays the caller's. Keeping is best effort: a failed duplicate costs only another decode
   next time. */
static void keep_key(struct fks_key_cache_s *c, int type, int pub, unsigned char *bytes, int len,
                     const unsigned char *pass_digest, EVP_PKEY *key)
{
    /* Made before the mutex is taken, to keep the locked part short. */
    EVP_PKEY *mine = EVP_PKEY_dup(key);
    kept_key_t *k;

    if (c == NULL || mine == NULL) {
        EVP_PKEY_free(mine);
        at_free(bytes);
        return;
    }
    pthread_mutex_lock(&c->mu);
    k = &c->keys[type][pub];
    /* The old contents must go before the new pointers are stored, or the previous key and its
       bytes would leak. */
    forget_key(k);
    k->bytes = bytes;
    k->len = len;
    memcpy(k->pass_digest, pass_digest, sizeof k->pass_digest);
    k->key = mine;
    pthread_mutex_unlock(&c->mu);
}

/* The pass phrase as a counted text with no terminator. It lives on the stack of read_key and is
   wiped there on both ways out that follow its filling. */
typedef struct pass_phrase_s {
    unsigned char text[PEM_BUFSIZE];
    int len;
} pass_phrase_t;

/* Password callback that replays the phrase read_key already holds, so the digest stored in the
   cache belongs to exactly the phrase that opened the file. The length is cut to the buffer's size
   and returned, as OpenSSL expects. */
static int copy_pass(char *buf, int size, int rwflag, void *userdata)
{
    const pass_phrase_t *pass = userdata;
    int n = pass->len < size ? pass->len : size;

    (void)rwflag;
    memcpy(buf, pass->text, (size_t)n);
    return n;
}

/* One half of a pair from its file: the kept key when the file is unchanged, else the file
 * decoded (and kept). */
static int read_key(struct fks_key_cache_s *c, int type, int want_public, const char *path,
                    EVP_PKEY **out)
{
    pass_phrase_t pass;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned char *bytes = NULL;
    int len = 0, rc;
    BIO *mem;

    *out = NULL;
    rc = read_bytes(path, &bytes, &len);
    if (rc != 0)
        return rc;
    memset(digest, 0, sizeof digest);
    if (!want_public) {
        /* The pass phrase is the caller's effective user's: asked once, used for both the look-up
         * and the decryption. */
        memset(&pass, 0, sizeof pass);
        pass.len = key_cb((char *)pass.text, (int)sizeof pass.text, 0, NULL);
        /* A negative or oversized answer is treated as an empty pass phrase, which keeps the
           length valid for SHA256 and copy_pass. An encrypted key then simply fails to open and
           yields QLNSAT_ERR_PRIVKEY. */
        if (pass.len < 0 || pass.len > (int)sizeof pass.text)
            pass.len = 0;
        SHA256(pass.text, (size_t)pass.len, digest);
    }
    *out = kept_copy(c, type, want_public, bytes, len, digest);
    if (*out != NULL) {
        OPENSSL_cleanse(&pass, sizeof pass);
        at_free(bytes);
        return 0;
    }
    /* The stream only points into bytes, so it has to be freed before bytes is freed or handed to
       the cache. */
    mem = BIO_new_mem_buf(bytes, len);
    if (mem != NULL) {
        if (want_public) {
            *out = decode_public(mem);
        } else {
            *out = PEM_read_bio_PrivateKey(mem, NULL, copy_pass, &pass);
            /* A PEM private key can be of another algorithm, while the callers are promised RSA;
               the public side gets this from the decoder's own RSA restriction. */
            if (*out != NULL && !EVP_PKEY_is_a(*out, "RSA")) {
                EVP_PKEY_free(*out);
                *out = NULL;
            }
        }
        BIO_free(mem);
    }
    OPENSSL_cleanse(&pass, sizeof pass);
    if (*out == NULL) {
        at_free(bytes);
        return want_public ? QLNSAT_ERR_PUBKEY : QLNSAT_ERR_PRIVKEY;
    }
    /* From here bytes belongs to the cache and must not be touched or freed again. The caller's
       key is separate from the kept duplicate. */
    keep_key(c, type, want_public, bytes, len, digest, *out);
    return 0;
}

static int public_pem(EVP_PKEY *key, BIO *mem)
{
    OSSL_ENCODER_CTX *ectx;
    int ok;

    ectx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM",
                                         "type-specific", NULL);
    if (ectx == NULL)
        return 0;
    /* A context can be created even when no encoder fits the request, so the count is checked
       before encoding. */
    ok = OSSL_ENCODER_CTX_get_num_encoders(ectx) > 0 && OSSL_ENCODER_to_bio(ectx, mem);
    OSSL_ENCODER_CTX_free(ectx);
    return ok;
}

/* Makes and stores a new pair; *out is the wanted half. Runs under the write lock. */
static int make_pair(int func, const char *pub_path, const char *priv_path, int want_public,
                     EVP_PKEY **out)
{
    BIO *pub_mem = NULL, *priv_mem = NULL;
    EVP_PKEY *pair;
    int rc = 0;

    /* Generation happens while get_key holds the write lock, so others wait for it, but no two
       callers can each make a pair. The new pair is not put into the cache; the first read_key
       does that. */
    pair = EVP_RSA_gen(KEYSTORE_RSA_BITS);
    if (pair == NULL) {
        kqrlog_msg(1, "(%P|%t) Failed to generate the RSA key %s(%d)\n", AT_ERR_SOURCE, __LINE__);
        return PUT(func, QLNSAT_ERR_KEYGEN, "Failed to generate RSA Key");
    }
    pub_mem = BIO_new(BIO_s_mem());
    priv_mem = BIO_new(BIO_s_mem());
    if (pub_mem == NULL || priv_mem == NULL || !public_pem(pair, pub_mem)) {
        rc = PUT(func, QLNSAT_ERR_PUBKEY, "Unable to write pub key");
        goto fail;
    }
    /* With no pass phrase given directly, OpenSSL asks key_cb for it, the same function read_key
       asks. The two answers must agree or the stored key cannot be opened again. */
    if (!PEM_write_bio_PrivateKey_traditional(priv_mem, pair, EVP_des_ede3_cbc(), NULL, 0,
                                              key_cb, NULL)) {
        rc = PUT(func, QLNSAT_ERR_PRIVKEY, "Unable to write priv key");
        goto fail;
    }
    /* The private key first: the public key file is what marks a pair as present. */
    if (write_file(priv_path, priv_mem) != 0) {
        rc = PUT(func, QLNSAT_ERR_PRIVKEY, "Unable to write priv key");
        goto fail;
    }
    if (write_file(pub_path, pub_mem) != 0) {
        rc = PUT(func, QLNSAT_ERR_PUBKEY, "Unable to write pub key");
        goto fail;
    }
    /* A caller who wants the public half must not receive the private numbers, so that half is
       decoded from the PEM text just written. Otherwise the pair itself passes to the caller. */
    if (want_public) {
        *out = decode_public(pub_mem);
        if (*out == NULL) {
            EVP_PKEY_free(pair);
            BIO_free(pub_mem);
            BIO_free(priv_mem);
            /* Both files are complete by now, so this exit leaves them in place instead of going
               to fail; the next call reads them. */
            return PUT(func, QLNSAT_ERR_NOMEM, "Unable to dup RSA pub key");
        }
        EVP_PKEY_free(pair);
    } else {
        *out = pair;
    }
    BIO_free(pub_mem);
    BIO_free(priv_mem);
    return 0;

/* Removes both files, because a public key left without its partner would make each later call try
   to read the pair instead of making a new one. */
fail:
    EVP_PKEY_free(pair);
    BIO_free(pub_mem);
    BIO_free(priv_mem);
    remove_quietly(pub_path);
    remove_quietly(priv_path);
    return rc;
}

/* Runs at most two rounds: one under the read lock and, if the public key file is missing, one
   under the write lock. Each round ends in a read, an error or, in the second, a new pair. */
static int get_key(qlnsat_keystore_t *ks, int func, int type, int want_public, EVP_PKEY **out)
{
    char *pub_path = NULL, *priv_path = NULL;
    int write_locked = 0;
    int rc;

    if (ks == NULL || ks->method == NULL)
        return PUT(func, QLNSAT_ERR_INVALIDARG, "keystore or keystore->method null");
    if (!usable(ks))
        return PUT(func, QLNSAT_ERR_INVALIDARG, "arg keystore invalid");
    if (out == NULL)
        return PUT(func, QLNSAT_ERR_INVALIDARG, "rsa NULL");
    *out = NULL;
    if (type < KEYSTORE_KEY_OWN || type > KEYSTORE_KEY_RB)
        return PUT(func, QLNSAT_ERR_INVALIDARG, "Invalid key type");
    /* key_file leaves its output NULL on failure, so only the first path can need freeing here. */
    if (key_file(ks, pub_names[type], &pub_path) != 0 ||
        key_file(ks, priv_names[type], &priv_path) != 0) {
        at_free(pub_path);
        return PUT(FN_KEY_NAMES, QLNSAT_ERR_NOMEM, "Unable to construct the pub/priv key file name");
    }
    rc = QLNSAT_RLOCK(lock_of(ks));
    if (rc != 0) {
        PUT(func, rc, "Unable to lock the key store");
        goto done;
    }
    for (;;) {
        struct stat st;
        /* The public key file is examined even when the private half is wanted. If it exists and
           the private one does not, the call fails with QLNSAT_ERR_PRIVKEY and no new pair is
           made. */
        int st_rc = at_os_stat_i(pub_path, &st);

        if (st_rc == 0) {
            rc = read_key(cache_of(ks), type, want_public, want_public ? pub_path : priv_path,
                          out);
            if (rc != 0 && want_public)
                rc = PUT(FN_KEY_LOAD, QLNSAT_ERR_PUBKEY, "Unable to read pub key");
            else if (rc != 0)
                rc = PUT(FN_KEY_LOAD, QLNSAT_ERR_PRIVKEY, "Unable to read priv key");
            break;
        }
        /* Only a definite not-found leads to generation. Any other failure stops here, since
           making a pair then could overwrite one that exists. */
        if (st_rc != QLNSAT_ERR_NOTFOUND) {
            kqrlog_msg(1, "(%P|%t) stat of pub key failed in %s(%d). Errno : %d\n", AT_ERR_SOURCE,
                       __LINE__, errno);
            rc = PUT(func, QLNSAT_ERR_PUBKEY, "PUB Key stat failed");
            break;
        }
        if (!write_locked) {
            /* Another thread or process may make the pair between these two locks; the
             * files are looked at again under the write lock. */
            QLNSAT_RELEASE(lock_of(ks));
            rc = QLNSAT_WLOCK(lock_of(ks));
            if (rc != 0) {
                PUT(func, rc, "Unable to lock the key store");
                /* The read lock is already released and the write lock was not obtained, so this
                   skips the release below. */
                goto done;
            }
            write_locked = 1;
            continue;
        }
        rc = make_pair(func, pub_path, priv_path, want_public, out);
        break;
    }
    /* Frees whichever lock the loop ended with, read or write. */
    QLNSAT_RELEASE(lock_of(ks));
done:
    at_free(pub_path);
    at_free(priv_path);
    if (rc != 0)
        PUT(func, rc, "get_key failed");
    return rc;
}

static int fks_get_privkey(qlnsat_keystore_t *ks, EVP_PKEY **out)
{
    return get_key(ks, FN_GET_PRIVKEY, KEYSTORE_KEY_OWN, 0, out);
}

static int fks_get_pubkey(qlnsat_keystore_t *ks, EVP_PKEY **out)
{
    return get_key(ks, FN_GET_PUBKEY, KEYSTORE_KEY_OWN, 1, out);
}

static int fks_get_AB_privkey(qlnsat_keystore_t *ks, EVP_PKEY **out)
{
    return get_key(ks, FN_GET_AB_PRIVKEY, KEYSTORE_KEY_AB, 0, out);
}

static int fks_get_AB_pubkey(qlnsat_keystore_t *ks, EVP_PKEY **out)
{
    return get_key(ks, FN_GET_AB_PUBKEY, KEYSTORE_KEY_AB, 1, out);
}

static int fks_get_RB_privkey(qlnsat_keystore_t *ks, EVP_PKEY **out)
{
    return get_key(ks, FN_GET_RB_PRIVKEY, KEYSTORE_KEY_RB, 0, out);
}

/* Session keys */

static int session_paths(qlnsat_keystore_t *ks, int func, char **hmac_path, char **enc_path)
{
    *hmac_path = NULL;
    *enc_path = NULL;
    if (key_file(ks, "SessionHMACKey", hmac_path) != 0 ||
        key_file(ks, "SessionEncrKey", enc_path) != 0) {
        /* Frees the first path when only the second failed, so after an error neither output needs
           freeing. */
        at_free(*hmac_path);
        *hmac_path = NULL;
        return PUT(func, QLNSAT_ERR_NOMEM, "Unable to construct FQFN");
    }
    return 0;
}

/* The scrambled key as one PEM block, begun as an atomic replacement of path. */
static int begin_session_file(at_os_atomic_file_t *af, const char *path, const char *pem_name,
                              const unsigned char *key, int len)
{
    unsigned char *scrambled = NULL;
    int scrambled_len = 0;
    char *data = NULL;
    BIO *mem;
    long n;
    int rc;

    /* A zero return from this function means af is open and the caller must commit or abort it.
       After any other return there is nothing to abort, which is what lets the setter clean up
       only the files it knows were begun. */
    rc = encryptInContext(EVP_aes_256_cbc(), key, len, &scrambled, &scrambled_len);
    if (rc != 0 || scrambled == NULL)
        return rc != 0 ? rc : QLNSAT_ERR_CIPHER;
    mem = BIO_new(BIO_s_mem());
    if (mem == NULL || !PEM_write_bio(mem, pem_name, "", scrambled, scrambled_len)) {
        BIO_free(mem);
        OPENSSL_cleanse(scrambled, (size_t)scrambled_len);
        at_free(scrambled);
        return QLNSAT_ERR_READ;
    }
    OPENSSL_cleanse(scrambled, (size_t)scrambled_len);
    at_free(scrambled);
    n = BIO_get_mem_data(mem, &data);
    rc = at_os_atomic_begin_i(af, path, TMP_SUFFIX, 0600);
    if (rc == 0) {
        rc = at_os_atomic_write(af, data, n > 0 ? (size_t)n : 0);
        if (rc != 0)
            at_os_atomic_abort(af);
    }
    BIO_free(mem);
    return rc;
}

static int fks_set_session_keys(qlnsat_keystore_t *ks, unsigned char *hmac, int hmac_len,
                                unsigned char *enc, int enc_len)
{
    at_os_atomic_file_t hmac_file, enc_file;
    char *hmac_path = NULL, *enc_path = NULL;
    int rc;

    if (!usable(ks))
        return PUT(FN_SET_SESSION_KEYS, QLNSAT_ERR_INVALIDARG, "arg keystore invalid");
    if (hmac == NULL || hmac_len <= 0 || enc == NULL || enc_len <= 0)
        return PUT(FN_SET_SESSION_KEYS, QLNSAT_ERR_INVALIDARG, "");
    rc = session_paths(ks, FN_SET_SESSION_KEYS, &hmac_path, &enc_path);
    if (rc != 0)
        return rc;
    /* The buffers are outputs: new random bytes are put into them before anything is stored. They
       have changed even if a later step fails, so the caller may use them only when 0 is returned. */
    if (RAND_bytes(hmac, hmac_len) != 1 || RAND_bytes(enc, enc_len) != 1) {
        rc = PUT(FN_SET_SESSION_KEYS, KEYSTORE_ERR_RANDOM, "");
        goto out;
    }
    rc = QLNSAT_WLOCK(lock_of(ks));
    if (rc != 0) {
        PUT(FN_SET_SESSION_KEYS, rc, "Unable to lock the key store");
        goto out;
    }
    /* Both files are complete before either replaces its predecessor, so the cache never
     * finds a new key beside an old one. */
    rc = begin_session_file(&hmac_file, hmac_path, HMAC_PEM_NAME, hmac, hmac_len);
    if (rc != 0) {
        rc = PUT(FN_SET_SESSION_KEYS, QLNSAT_ERR_READ, "Unable to write hamc key");
        goto unlock;
    }
    rc = begin_session_file(&enc_file, enc_path, ENCR_PEM_NAME, enc, enc_len);
    if (rc != 0) {
        /* The first file is complete but not yet in place; dropping it leaves the old pair of
           session keys as it was. */
        at_os_atomic_abort(&hmac_file);
        rc = PUT(FN_SET_SESSION_KEYS, QLNSAT_ERR_READ, "Unable to write encryption key");
        goto unlock;
    }
    rc = at_os_atomic_commit(&hmac_file);
    if (rc != 0) {
        /* Nothing has been replaced yet as far as this call knows, so the second file is dropped
           as well and not committed alone. */
        at_os_atomic_abort(&enc_file);
        rc = PUT(FN_SET_SESSION_KEYS, QLNSAT_ERR_READ, "Unable to write hamc key");
        goto unlock;
    }
    rc = at_os_atomic_commit(&enc_file);
    if (rc != 0) {
        /* Without its partner the new HMAC key must not stay: a missing key makes the cache
         * start over with a new pair. */
        remove_quietly(hmac_path);
        rc = PUT(FN_SET_SESSION_KEYS, QLNSAT_ERR_READ, "Unable to write encryption key");
    }
unlock:
    QLNSAT_RELEASE(lock_of(ks));
out:
    at_free(hmac_path);
    at_free(enc_path);
    return rc;
}

/* Reads one session key file into buf, which must receive exactly len bytes. */
static int read_session_file(const char *path, unsigned char *buf, int len, int *bad_length)
{
    char *name = NULL, *header = NULL;
    unsigned char *data = NULL, *plain = NULL;
    long data_len = 0;
    int plain_len = 0;
    BIO *bio;
    int rc;

    *bad_length = 0;
    bio = open_read(path, &rc);
    if (bio == NULL)
        return rc;
    rc = PEM_read_bio(bio, &name, &header, &data, &data_len) ? 0 : QLNSAT_ERR_READ;
    BIO_free(bio);
    /* A file that does not parse leaves entries in OpenSSL's error queue. They are dropped here,
       as the return code says enough and a later check of the queue could take them for its own. */
    ERR_clear_error();
    /* The length is a long but decryptInContext takes an int, so a larger value would be cut by
       the cast. */
    if (rc == 0 && (data_len <= 0 || data_len > 0x7fffffff))
        rc = QLNSAT_ERR_READ;
    if (rc == 0 &&
        decryptInContext(EVP_aes_256_cbc(), data, (int)data_len, &plain, &plain_len) != 0)
        rc = QLNSAT_ERR_READ;
    /* Told apart from an unreadable file through bad_length: with len 32, a key that decrypts to
       20 bytes gives QLNSAT_ERR_KEYPAIR and sets the flag, while broken PEM gives QLNSAT_ERR_READ
       and leaves it 0. */
    if (rc == 0 && plain_len != len) {
        *bad_length = 1;
        rc = QLNSAT_ERR_KEYPAIR;
    }
    if (rc == 0)
        memcpy(buf, plain, (size_t)len);
    /* Runs after failures too, so a plain text of the wrong length is also wiped before it is
       freed. */
    if (plain != NULL) {
        OPENSSL_cleanse(plain, (size_t)plain_len);
        at_free(plain);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, data_len > 0 ? (size_t)data_len : 0);
    return rc;
}

static int fks_get_session_keys(qlnsat_keystore_t *ks, unsigned char *hmac, int hmac_len,
                                unsigned char *enc, int enc_len)
{
    char *hmac_path = NULL, *enc_path = NULL;
    unsigned char *hmac_tmp = NULL, *enc_tmp = NULL;
    struct stat st;
    int bad = 0;
    int rc;

    if (!usable(ks))
        return PUT(FN_GET_SESSION_KEYS, QLNSAT_ERR_INVALIDARG, "arg keystore invalid");
    if (hmac == NULL || hmac_len <= 0 || enc == NULL || enc_len <= 0)
        return PUT(FN_GET_SESSION_KEYS, QLNSAT_ERR_INVALIDARG, "");
    rc = session_paths(ks, FN_GET_SESSION_KEYS, &hmac_path, &enc_path);
    if (rc != 0)
        return rc;
    rc = QLNSAT_RLOCK(lock_of(ks));
    if (rc != 0) {
        PUT(FN_GET_SESSION_KEYS, rc, "Unable to lock the key store");
        goto out;
    }
    /* Missing keys are the cache's sign to make new ones: no error record. */
    rc = at_os_stat_i(hmac_path, &st);
    /* One missing file counts as both missing, so a half pair is never returned. st itself is not
       used, only the result code. */
    if (rc == 0)
        rc = at_os_stat_i(enc_path, &st);
    if (rc != 0) {
        if (rc != QLNSAT_ERR_NOTFOUND)
            PUT(FN_GET_SESSION_KEYS, rc, "Unable to stat the session keys");
        goto unlock;
    }
    /* The caller's buffers change only when both keys are read. */
    hmac_tmp = at_alloc(hmac_len);
    enc_tmp = at_alloc(enc_len);
    if (hmac_tmp == NULL || enc_tmp == NULL) {
        rc = PUT(FN_GET_SESSION_KEYS, QLNSAT_ERR_NOMEM, "Unable to alloc session key");
        goto unlock;
    }
    rc = read_session_file(hmac_path, hmac_tmp, hmac_len, &bad);
    if (rc != 0) {
        rc = bad ? PUT(FN_GET_SESSION_KEYS, QLNSAT_ERR_KEYPAIR, "bad hmac key")
                 : PUT(FN_GET_SESSION_KEYS, QLNSAT_ERR_READ, "Unable to read hamc key");
        goto unlock;
    }
    rc = read_session_file(enc_path, enc_tmp, enc_len, &bad);
    if (rc != 0) {
        rc = bad ? PUT(FN_GET_SESSION_KEYS, QLNSAT_ERR_KEYPAIR, "bad encryption key")
                 : PUT(FN_GET_SESSION_KEYS, QLNSAT_ERR_READ, "Unable to read encryption key");
        goto unlock;
    }
    memcpy(hmac, hmac_tmp, (size_t)hmac_len);
    memcpy(enc, enc_tmp, (size_t)enc_len);
unlock:
    QLNSAT_RELEASE(lock_of(ks));
out:
    /* The copies hold plain keys and are wiped on success and failure alike. They are still NULL
       if the lock or the stat failed, hence the tests. */
    if (hmac_tmp != NULL)
        OPENSSL_cleanse(hmac_tmp, (size_t)hmac_len);
    if (enc_tmp != NULL)
        OPENSSL_cleanse(enc_tmp, (size_t)enc_len);
    at_free(hmac_tmp);
    at_free(enc_tmp);
    at_free(hmac_path);
    at_free(enc_path);
    return rc;
}

/* Creation and end */

static int fks_finalize(qlnsat_keystore_t *ks)
{
    return qlnsat_file_keystore_t_finalize(NULL, ks);
}

/* The function table through which users of the base type reach this store. Each RSA entry differs
   only in the key type, the half and the error number it passes to get_key. */
static const qlnsat_keystore_method_t keystore_file_method = {
    .finalize = fks_finalize,
    .get_privkey = fks_get_privkey,
    .get_pubkey = fks_get_pubkey,
    .get_AB_privkey = fks_get_AB_privkey,
    .get_AB_pubkey = fks_get_AB_pubkey,
    .get_RB_privkey = fks_get_RB_privkey,
    .get_session_keys = fks_get_session_keys,
    .set_session_keys = fks_set_session_keys,
};

const qlnsat_keystore_method_t *get_qlnsat_file_keystore_t_method(void)
{
    return &keystore_file_method;
}

int qlnsat_file_keystore_t_initialize(void *ignored, qlnsat_file_keystore_t *ks,
                                      const qlnsat_store_details_t *details)
{
    qlnsat_lock_args_t targs = {QLNSAT_LOCK_KIND_TLOCK, 0, {NULL, 0}, {NULL, 0}};
    qlnsat_lock_args_t fargs = {QLNSAT_LOCK_KIND_FILE, 0, {NULL, 0}, {NULL, 0}};
    at_string_t dir_str;
    char *dir = NULL;
    int rc;

    if (ks == NULL)
        return PUT(FN_FILE_INIT, QLNSAT_ERR_INVALIDARG,
                   "keystore, or store_details NULL or it's fields incorrect");
    /* Must come first: keystore_dir below reads the details from the base. Until this succeeds
       there is nothing to undo, so its failure returns directly, while later ones go through fail. */
    rc = qlnsat_keystore_t_initialize(ignored, &ks->base, details);
    if (rc != 0)
        return PUT(FN_FILE_INIT, rc, "qlnsat_keystore_t initialize failed");
    /* Set after the base is initialized, so that this table is the one that stays. */
    ks->base.method = get_qlnsat_file_keystore_t_method();
    rc = keystore_dir(&ks->base, &dir);
    if (rc != 0)
        goto fail;
    dir_str.str = dir;
    dir_str.len = (int)strlen(dir);
    /* The lock file lies inside this directory, so the directory has to exist before the lock is
       made. */
    rc = create_path(dir_str);
    if (rc != 0) {
        PUT(FN_FILE_INIT, rc, "Unable to create key store directory str");
        goto fail;
    }
    if (at_strinit(&fargs.path, dir) != 0 || at_strcats(&fargs.path, "/" KEYSTORE_LOCK_FILE) != 0 ||
        at_strinit(&fargs.name, fargs.path.str) != 0) {
        rc = PUT(FN_FILE_INIT, QLNSAT_ERR_NOMEM, "Unable to construct keystore lock str");
        goto fail;
    }
    ks->lock = at_tflock_new1(0, &targs, &fargs);
    if (ks->lock == NULL) {
        rc = PUT(FN_FILE_INIT, QLNSAT_ERR_NOMEM, "Unable to alloc store tflock");
        goto fail;
    }
    ks->keys = at_calloc(sizeof *ks->keys, NULL);
    if (ks->keys == NULL) {
        /* The fail path undoes the base and the strings but not the lock, so the lock is ended and
           freed here. */
        QLNSAT_LOCK_FINI(ks->lock);
        at_free(ks->lock);
        ks->lock = NULL;
        rc = PUT(FN_FILE_INIT, QLNSAT_ERR_NOMEM, "Unable to alloc the key cache");
        goto fail;
    }
    pthread_mutex_init(&ks->keys->mu, NULL);
    at_strfini(&fargs.path);
    at_strfini(&fargs.name);
    at_free(dir);
    return 0;

/* The lock strings start as NULL with length 0, so they can be finished here even when the failure
   came before they were filled. */
fail:
    at_strfini(&fargs.path);
    at_strfini(&fargs.name);
    at_free(dir);
    qlnsat_keystore_t_finalize(ignored, &ks->base);
    return rc;
}

/* Ends the store but does not free the object itself. No other thread may still be using the
   store, since its lock and the cache mutex are destroyed here. */
int qlnsat_file_keystore_t_finalize(void *ignored, qlnsat_keystore_t *ks)
{
    qlnsat_file_keystore_t *fks = (qlnsat_file_keystore_t *)ks;

    if (fks == NULL)
        return PUT(FN_FILE_FINI, QLNSAT_ERR_INVALIDARG, "keystore NULL");
    if (fks->lock != NULL) {
        QLNSAT_LOCK_FINI(fks->lock);
        at_free(fks->lock);
        /* Clearing the pointers makes a repeated call skip what is already gone and makes usable
           refuse the store. */
        fks->lock = NULL;
    }
    if (fks->keys != NULL) {
        int t;

        for (t = 0; t < 3; t++) {
            forget_key(&fks->keys->keys[t][0]);
            forget_key(&fks->keys->keys[t][1]);
        }
        pthread_mutex_destroy(&fks->keys->mu);
        at_free(fks->keys);
        fks->keys = NULL;
    }
    /* The base comes last, in the reverse order of initialization. */
    return qlnsat_keystore_t_finalize(ignored, ks);
}

qlnsat_keystore_t *file_keystore_new(void *ignored, const qlnsat_store_details_t *details)
{
    /* The lock and cache pointers have to start as NULL, because finalize takes any other value
       for something it must free. */
    qlnsat_file_keystore_t *ks = at_calloc(sizeof *ks, NULL);
    int rc;

    if (ks == NULL) {
        PUT(FN_NEW, QLNSAT_ERR_NOMEM, "Unable to alloc qlnsat_file_keystore_t");
        return NULL;
    }
    rc = qlnsat_file_keystore_t_initialize(ignored, ks, details);

    if (rc != 0) {
        PUT(FN_NEW, rc, "qlnsat_file_keystore_t initialize failed");
        /* Only the memory is freed, as the initializer has already undone its own steps when it
           fails. */
        at_free(ks);
        return NULL;
    }
    return &ks->base;
}
