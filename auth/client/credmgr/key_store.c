#define AT_ERR_SOURCE "key_store"
/*
 * The generic key store (its details and slot 0) and the public-key text the broker protocol
 * sends.
 */
#include "client/credmgr/key_store.h"

#include <openssl/bio.h>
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

int RSA_to_at_string_t(EVP_PKEY *key, at_string_t *out)
{
    char *data = NULL;
    long n;
    BIO *bio;
    int rc = 0;

    if (out == NULL)
        return PUT(FN_RSA_TO_STRING, QLNSAT_ERR_INVALIDARG, "str_rsa NULL");
    at_strfini(out);
    if (key == NULL)
        return PUT(FN_RSA_TO_STRING, QLNSAT_ERR_INVALIDARG, "rsa NULL");
    bio = BIO_new(BIO_s_mem());
    if (bio == NULL)
        return PUT(FN_RSA_TO_STRING, QLNSAT_ERR_NOMEM, "Unable to alloc BIO");
    if (!PEM_write_bio_PUBKEY(bio, key))
        rc = PUT(FN_RSA_TO_STRING, QLNSAT_ERR_PUBKEY, "Unable to bio write RSA pub key");
    else if (BIO_write(bio, "", 1) != 1)
        rc = PUT(FN_RSA_TO_STRING, QLNSAT_ERR_PUBKEY, "Unable to BIO write end of string");
    if (rc == 0) {
        n = BIO_get_mem_data(bio, &data);
        if (n < 1 || at_strninit(out, data, (int)n - 1) != 0)
            rc = PUT(FN_RSA_TO_STRING, QLNSAT_ERR_NOMEM, "Unable to alloc public key text");
    }
    BIO_free(bio);
    return rc;
}
