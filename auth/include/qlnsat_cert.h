/*
 * Credentials and certificates as they cross the authentication library's interface: the
 * credential text, the certificate types the authentication service issues, the description of
 * a credential store, and make_cert, which builds and signs a certificate with the library's
 * own extensions.
 *
 * Keys are OpenSSL key objects (EVP_PKEY) holding RSA keys. make_cert takes over the keys it is
 * given; the certificate it returns belongs to the caller (X509_free).
 */
#ifndef QLNSAT_CERT_H
#define QLNSAT_CERT_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "qlnsat_export.h"
#include "qlnsat_records.h"
#include "qlnsat_types.h"

QLNSAT_BEGIN_DECLS

/* One NUL-terminated text holding every certificate of one chain in PEM, leaf first, nothing
 * between them. Arrays of credentials come with a count and have each text chained to the
 * array, so one qlnsAtFree of the array frees them all. */
typedef char *qlnsat_credential_t;

/* Certificate types. Types 1 and 3 are certificate authorities; the others are not. */
enum {
    QLNSAT_CERT_ROOT = 1,
    QLNSAT_CERT_LOCALBROKER = 2,
    QLNSAT_CERT_BROKER = 3,
    QLNSAT_CERT_CREDENTIAL = 4,
    QLNSAT_CERT_WEBCREDENTIAL = 5,
    QLNSAT_CERT_CANPROXY = 6,
    QLNSAT_CERT_CANACCEPTPROXY = 7,
    QLNSAT_CERT_CANANDACCEPTPROXY = 8
};

/* Store types of qlnsat_store_details_t. Only file stores exist. */
enum {
    QLNSAT_STORE_FILE = 0,
    QLNSAT_STORE_MEMORY = 1,
    QLNSAT_STORE_REGISTRY = 2
};

/* Where a credential store lives. A file store has type QLNSAT_STORE_FILE, a directory (UTF-8)
 * and obfuscation 0. Records the library returns have the directory text chained to them and
 * are freed with qlnsAtFree. */
typedef struct qlnsat_store_details_s {
    int store_type;
    char *utf8_dir_name;
    void *reserved; /* not used; callers leave it alone */
    int obfuscated;
} qlnsat_store_details_t;

/*
 * Builds and signs an X.509 version 3 certificate of the given type, serial number 0, for the
 * subject /CN=user/OU=domain/O=domain type of the user record (domain type and user name
 * required). Its validity starts 4500 seconds before now and lasts validity seconds from now,
 * never reaching outside the signing certificate's validity when there is one.
 *
 *   groups, gss_name, uuid  texts of the library's extensions; null or empty leaves one out
 *   pub_key                 the certificate's key, or null to read pub_key_pem (PEM
 *                           SubjectPublicKeyInfo) instead
 *   signer                  the issuer's certificate, or null: then issuer_name, or else a name
 *                           whose only entry is the common name issuer_cn
 *   reserved                ignored
 *   sign_key                the issuer's private key (required)
 *   out                     the new certificate; null unless the call succeeds
 *
 * pub_key and sign_key are taken over in every outcome: the caller frees neither. Returns 0 or
 * an error code of qlnsat_errors.h (0x6002 bad arguments, 0x600A signing certificate expired,
 * 0x6016 unknown type, 0x601E unreadable key text, 0x6025 a step refused, 0x6003).
 */
QLNSAT_API int make_cert(const qlnsat_userinfo_t *user, int type, int validity,
                         const qlnsat_string_t *groups, const qlnsat_string_t *gss_name,
                         const qlnsat_string_t *uuid, EVP_PKEY *pub_key,
                         const qlnsat_string_t *pub_key_pem, X509 *signer, void *reserved,
                         X509_NAME *issuer_name, const qlnsat_string_t *issuer_cn,
                         EVP_PKEY *sign_key, X509 **out);

QLNSAT_END_DECLS

#endif /* QLNSAT_CERT_H */
