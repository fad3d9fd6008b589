/*
 * The library's certificate toolkit: its six private certificate extensions and eight
 * certificate types, the subject names of users, certificate building (make_cert, declared in
 * qlnsat_cert.h), reading a certificate's parts back, and the conversions between PEM texts,
 * certificates, chains and credential texts.
 *
 * A chain is a stack of certificates, leaf first, then its issuers in order; a chain list is a
 * stack of chains (STACK_OF(STACK_OF_X509)), freed with sk_STACK_OF_STACK_OF_X509_free.
 *
 * Results are 0 or an error code; a failure pushes an error record (library 0, source
 * "at_cert" or "at_cert_extns") and leaves no partial result: out certificates, names, chains
 * and texts are null or empty. Texts handed out are counted strings the caller finishes with
 * at_strfini. Truth-valued operations return 1 or 0 and push nothing.
 *
 * register_OIDs runs once in the library's process initialisation, before any certificate is
 * made or read; afterwards every operation may run on any thread, each on its own objects.
 */
#ifndef AT_CERT_H
#define AT_CERT_H

#include <openssl/safestack.h>
#include <openssl/x509.h>

#include "client/common/at_string.h"
#include "qlnsat_cert.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef STACK_OF(X509) STACK_OF_X509;
DEFINE_STACK_OF(STACK_OF_X509)

/* The credential version every certificate made here carries in its version extension. */
#define AT_CREDENTIAL_VERSION 23

/* The organisational unit of a subject whose user record has no domain name. */
#define AT_LOCALHOST_UNIT "__BrokerLocalHostAuth__"

/* Extensions */

/* The library's extensions, in the order they are registered. */
enum at_extn {
    AT_EXTN_TYPE,       /* 1.2.3.5 the certificate type's name */
    AT_EXTN_VERSION,    /* 1.2.3.6 the credential version, "%08X" */
    AT_EXTN_GROUPS,     /* 1.2.3.4 the user's groups */
    AT_EXTN_GSSNAME,    /* 1.2.3.7 a GSS-API exported name */
    AT_EXTN_UUID,       /* 1.2.3.8 a UUID text */
    AT_EXTN_AUTHPLUGIN, /* 1.2.3.9 the authenticating plug-in (read only) */
    AT_EXTN_COUNT
};

/* Registers the six extensions with OpenSSL, or takes over the identifiers OpenSSL already has
 * for their object identifiers (a library loaded again into the same process). 0, or 0x6306
 * when OpenSSL refuses one. Safe to call more than once. */
int register_OIDs(void);
/* 0; the identifiers stay with OpenSSL for the process's lifetime. */
int unregister_OIDs(void);
/* The identifier of one extension; NID_undef before register_OIDs. */
int at_extn_nid(enum at_extn which);

/* The value of an extension of the library: its raw octets as a text. 0x6002 when the
 * identifier is not one of the six; 0x6025 when the certificate has no such extension or its
 * value is empty. */
int get_at_extn_with_nid(X509 *cert, int nid, at_string_t *out);
/* Adds a non-critical extension of the library whose value octets are the text's bytes. */
int add_at_extn_with_nid(X509 *cert, int nid, const char *text);

int get_cert_type(X509 *cert, at_string_t *out);
int get_groups(X509 *cert, at_string_t *out);
int get_gss_name(X509 *cert, at_string_t *out);
int get_uuid_name(X509 *cert, at_string_t *out);
int get_auth_plugin_name(X509 *cert, at_string_t *out);

/* *flag: 1 or 0 from the certificate's basicConstraints CA field. */
int get_is_CA(X509 *cert, int *flag);

/* The type table: the type's name ("root", "broker", ...) and basicConstraints value
 * ("critical, CA:true" or "critical, CA:false"); null for a type not in the table. */
const char *at_cert_type_name(int type);
const char *at_cert_type_constraints(int type);

/* 0 when the certificate is of the type: its CA flag and its type extension (case ignored)
 * agree with the table. 0x6016 unknown type; 0x6025 a mismatch. */
int check_extensions(X509 *cert, int type);

int is_auth_broker(X509 *cert);      /* type 3 */
int is_web_credential(X509 *cert);   /* type 5 */
int is_can_proxy(X509 *cert);        /* type 6 or 8 */
int is_can_accept_proxy(X509 *cert); /* type 7 or 8 */
int is_rb_auth_broker(X509 *cert);   /* a self-signed certificate authority */
int is_root(X509 *cert);             /* subject equals issuer; 0 for null */

/* Adds basicConstraints of the type, the type and version extensions, the groups, GSS-API name
 * and UUID extensions when their texts are non-empty, and with a signer the key identifiers. */
int add_extensions(X509 *cert, int type, int version, const at_string_t *groups,
                   const at_string_t *gss_name, const at_string_t *uuid, X509 *signer);

/* Fingerprints, chains, expiry */

/* Computes the certificate's SHA-1 fingerprint (OpenSSL keeps it with the certificate). */
int calc_hash(X509 *cert);
/* The 20 bytes of the SHA-1 fingerprint. */
int get_hash(X509 *cert, unsigned char hash[20]);
/* 1 when the leaf of a chain of the list has the fingerprint of the chain's leaf; 0 when not or
 * when either is empty. */
int cert_is_in_chain(const STACK_OF(STACK_OF_X509) *list, const STACK_OF(X509) *chain);
/* 1 when notAfter has passed and lies more than tolerance seconds back; a certificate whose
 * notAfter cannot be read counts as expired. */
int has_expired(X509 *cert, int tolerance);

/* Names */

/* The subject name of a user: commonName = user name, organizationalUnitName = domain name (or
 * AT_LOCALHOST_UNIT without one), organizationName = domain type; for domain type "nt" the first
 * two upper-cased. 0x6002 without record, user name or domain type, or for an empty value. */
int create_X509_name(const qlnsat_userinfo_t *user, X509_NAME **out);
/* to becomes from, upper-cased when dtype is exactly "nt". */
int convert_to_cannonical_form(const char *from, const char *dtype, at_string_t *to);
/* Appends one UTF-8 entry; 0x6002 for a null or empty value, 0x6025 when refused. */
int add_entry_to_X509_NAME(X509_NAME *name, const char *field, const char *value);
/* The subject text: "/CN=user/OU=domain/O=type" (every comma of OpenSSL's one-line form
 * becomes a slash). */
int get_str_X509_NAME(const X509_NAME *name, at_string_t *out);
int get_subject_name(X509 *cert, at_string_t *out);
int get_issuer_name(X509 *cert, at_string_t *out);

/* Splits a subject text into domain type (O), domain name (OU) and principal (CN); any output
 * may be null. Flag bit 0 accepts other tags and missing parts; without it an unknown tag or an
 * empty principal or domain type (where asked for) is 0x6062. */
#define AT_PRPL_LENIENT 0x1
int get_prpl_details(const at_string_t *subject, at_string_t *dtype, at_string_t *dname,
                     at_string_t *prpl, int flags);

/* "0x" and two lower-case hexadecimal digits per content octet of the serial number. */
int get_serial_number(X509 *cert, at_string_t *out);
/* notAfter as "Mon DD HH:MM:SS YYYY GMT". */
int get_expiry_time(X509 *cert, at_string_t *out);

/* Conversions */

/* A public key from PEM SubjectPublicKeyInfo text (RSA only); 0x601E when it cannot be read. */
int to_RSA(const at_string_t *pem, EVP_PKEY **out);
/* The first PEM certificate of the text. */
int to_X509(const char *text, X509 **out);
/* Every certificate of the text in order; other PEM items are dropped. A text without PEM
 * items succeeds with an empty chain. */
int to_STACK_OF_X509(const char *text, STACK_OF(X509) **out);
/* The chain as one credential text, chained to root when root is not null, else a new block.
 * An empty chain succeeds with a null text. */
int to_qlnsat_credential_t(const STACK_OF(X509) *chain, qlnsat_credential_t *out, void *root);
/* One credential text per chain in a new array (the root of its texts). An empty list gives a
 * null array and count 0. */
int to_qlnsat_credential_ts(const STACK_OF(STACK_OF_X509) *list, qlnsat_credential_t **out,
                            int *count);
int to_qlnsat_credential_t_from_X509(X509 *cert, qlnsat_credential_t *out, void *root);
/* Frees every chain with its certificates, then the list; null is accepted. 0. */
int sk_STACK_OF_STACK_OF_X509_free(STACK_OF(STACK_OF_X509) *list);

#ifdef __cplusplus
}
#endif

#endif /* AT_CERT_H */
