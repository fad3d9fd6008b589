#define AT_ERR_SOURCE "key_store"
/*
 * The generic key store (its details and slot 0) and the public-key text the broker protocol
 * sends.
 */
#include "client/credmgr/key_store.h"

#include <pthread.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/cert_store.h"

#define PUT(func, code, text) AT_ERR_PUT(AT_LIB_KEYSTORE, (func), (code), (text))

enum { FN_INIT = 0, FN_FINI = 1, FN_RSA_TO_STRING = 19 };

static int generic_finalize(qlnsat_keystore_t *ks)
{
    return qlnsat_keystore_t_finalize(NULL, ks);
}

static const qlnsat_keystore_method_t keystore_method = {
    .finalize = generic_finalize,
};

const qlnsat_keystore_method_t *get_qlnsat_keystore_t_method(void)
{
    return &keystore_method;
}

int qlnsat_keystore_t_initialize(void *ignored, qlnsat_keystore_t *ks,
                                 const qlnsat_store_details_t *details)
{
    int rc;

    (void)ignored;
    if (ks == NULL || !is_file_store_details(details))
        return PUT(FN_INIT, QLNSAT_ERR_INVALIDARG,
                   "keystore, or store_details NULL or it's fields incorrect");
    rc = dup_store_details(details, &ks->details);
    if (rc != 0)
        return PUT(FN_INIT, QLNSAT_ERR_NOMEM, "Unable to dup store_details");
    ks->method = get_qlnsat_keystore_t_method();
    return 0;
}

int qlnsat_keystore_t_finalize(void *ignored, qlnsat_keystore_t *ks)
{
    (void)ignored;
    if (ks == NULL)
        return PUT(FN_FINI, QLNSAT_ERR_INVALIDARG, "keystore NULL");
    at_free(ks->details);
    ks->details = NULL;
    ks->method = NULL;
    return 0;
}

qlnsat_keystore_t *keystore_new(void *ignored, const qlnsat_store_details_t *details)
{
    return file_keystore_new(ignored, details);
}

/* The text of the RSA public key last written, with its modulus and exponent: an
 * authentication sends the same key each time, and OpenSSL 3's encoder costs far more than
 * comparing two numbers. Only public numbers are kept. */
static pthread_mutex_t last_mu = PTHREAD_MUTEX_INITIALIZER;
static BIGNUM *last_n, *last_e;
static char *last_text;
static int last_len;

/* The key's modulus and exponent (new numbers), or 0 for a key that is not RSA. */
static int rsa_numbers(EVP_PKEY *key, BIGNUM **n, BIGNUM **e)
{
    *n = NULL;
    *e = NULL;
    if (EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, n) &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, e))
        return 1;
    BN_free(*n);
    BN_free(*e);
    *n = NULL;
    *e = NULL;
    ERR_clear_error();
    return 0;
}

/* 0 with the remembered text for the same key, -1 when there is none, or 0x6003. */
static int remembered_text(const BIGNUM *n, const BIGNUM *e, at_string_t *out)
{
    int rc = -1;

    pthread_mutex_lock(&last_mu);
    if (last_text != NULL && BN_cmp(last_n, n) == 0 && BN_cmp(last_e, e) == 0)
        rc = at_strninit(out, last_text, last_len) == 0 ? 0 : QLNSAT_ERR_NOMEM;
    pthread_mutex_unlock(&last_mu);
    return rc;
}

/* Takes over n and e. */
static void remember_text(BIGNUM *n, BIGNUM *e, const char *text, int len)
{
    char *copy = OPENSSL_strndup(text, (size_t)len);

    if (copy == NULL) {
        BN_free(n);
        BN_free(e);
        return;
    }
    pthread_mutex_lock(&last_mu);
    BN_free(last_n);
    BN_free(last_e);
    OPENSSL_free(last_text);
    last_n = n;
    last_e = e;
    last_text = copy;
    last_len = len;
    pthread_mutex_unlock(&last_mu);
}

int RSA_to_at_string_t(EVP_PKEY *key, at_string_t *out)
{
    BIGNUM *num_n = NULL, *num_e = NULL;
    char *data = NULL;
    long n;
    BIO *bio;
    int rc = 0;

    if (out == NULL)
        return PUT(FN_RSA_TO_STRING, QLNSAT_ERR_INVALIDARG, "str_rsa NULL");
    at_strfini(out);
    if (key == NULL)
        return PUT(FN_RSA_TO_STRING, QLNSAT_ERR_INVALIDARG, "rsa NULL");
    if (rsa_numbers(key, &num_n, &num_e)) {
        rc = remembered_text(num_n, num_e, out);
        if (rc != -1) {
            BN_free(num_n);
            BN_free(num_e);
            if (rc != 0)
                return PUT(FN_RSA_TO_STRING, rc, "Unable to alloc public key text");
            return 0;
        }
    }
    rc = 0;
    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        BN_free(num_n);
        BN_free(num_e);
        return PUT(FN_RSA_TO_STRING, QLNSAT_ERR_NOMEM, "Unable to alloc BIO");
    }
    if (!PEM_write_bio_PUBKEY(bio, key))
        rc = PUT(FN_RSA_TO_STRING, QLNSAT_ERR_PUBKEY, "Unable to bio write RSA pub key");
    else if (BIO_write(bio, "", 1) != 1)
        rc = PUT(FN_RSA_TO_STRING, QLNSAT_ERR_PUBKEY, "Unable to BIO write end of string");
    if (rc == 0) {
        n = BIO_get_mem_data(bio, &data);
        if (n < 1 || at_strninit(out, data, (int)n - 1) != 0)
            rc = PUT(FN_RSA_TO_STRING, QLNSAT_ERR_NOMEM, "Unable to alloc public key text");
        else if (num_n != NULL) {
            remember_text(num_n, num_e, data, (int)n - 1);
            num_n = NULL;
            num_e = NULL;
        }
    }
    BN_free(num_n);
    BN_free(num_e);
    BIO_free(bio);
    return rc;
}
