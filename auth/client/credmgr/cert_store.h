/*
 * Certificate stores: credentials (certificate chains) and trusted root certificates kept as
 * PEM files in one directory, shared by every process that uses the same profile.
 *
 * The credential manager makes three stores per profile (kinds below) and reaches them only
 * through the operation table. The generic object fills slot 0; the file store, the one kind of
 * store that exists, fills 13 slots. Empty slots hold no operation.
 *
 * Files. A credential file holds one chain, leaf first, in PEM. Its name is the subject hash (8
 * lower-case hexadecimal digits of the name's old-style OpenSSL hash), then for a broker's
 * credential "-", the broker's host text and "!port", then "." and a number: "1a2b3c4d.0",
 * "1a2b3c4d-broker.example!2821.0". The number is 0 unless that name already holds another
 * subject's credential (a hash collision), then the next free one. A file is written under
 * "new_<name>" and renamed into place; trusted roots ("trusted" below a profile store's
 * directory) are named "<hash>.<n>" likewise, so OpenSSL's hashed-directory form is kept.
 *
 * Locks. Every operation that touches files takes the store lock (a thread lock, then the file
 * lock "CertStore.lock" in the directory), for reading or writing; the local-host-credential
 * store has only the thread lock. Nothing is cached: every operation reads the directory afresh.
 *
 * The local-host-credential directory is world-writable with the sticky bit: in such a store a
 * file counts only when it is a regular file (not a link) owned by the effective user; the
 * others are passed over as if absent.
 *
 * Results are 0 or an error code, with an error record pushed (library 1 for the file store's
 * own records, source "filecertstore"; library 0 for "cert_store" and "credmgrutils"). Chain
 * lists and certificate stacks handed out belong to the caller.
 */
#ifndef CERT_STORE_H
#define CERT_STORE_H

#include <openssl/x509.h>

#include "client/credmgr/at_cert.h"
#include "client/utils/qlnsat_lock.h"
#include "qlnsat_cert.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Store kinds. */
enum {
    CERTSTORE_KIND_PROFILE = 0, /* the profile's store, with its "trusted" subdirectory */
    CERTSTORE_KIND_SYSTEM = 1,  /* the system trust store */
    CERTSTORE_KIND_LHC = 2      /* the local-host-credential store (shared, sticky directory) */
};

#define CERTSTORE_LOCK_FILE "CertStore.lock"
#define CERTSTORE_TRUSTED_DIR "trusted"
#define CERTSTORE_TMP_PREFIX "new_"
#define CERTSTORE_DEFAULT_BROKER_PORT 2821
#define CERTSTORE_LHC_DIR_NAME "QLNSat_lhc"
#define CERTSTORE_DEFAULT_LHC_DIR "/var/QLNSat_lhc"

typedef struct qlnsat_certstore_s qlnsat_certstore_t;

/* Called after a credential file was written or removed, with its leaf certificate; 0 on
 * success. The TLS session cache drops the sessions of that certificate. */
typedef int (*certstore_session_cb_t)(void *cb_data, X509 *cert, int flags);

typedef int (*certstore_reserved_fn)(void);

typedef struct qlnsat_certstore_method_s {
    int (*finalize)(qlnsat_certstore_t *store);                                  /* 0 */
    certstore_reserved_fn reserved1;                                             /* 1 */
    certstore_reserved_fn reserved2;                                             /* 2 */
    int (*retrieve_cert_chains)(qlnsat_certstore_t *store, const qlnsat_userinfo_t *user,
                                const qlnsat_brokerinfo_t *broker,
                                STACK_OF(STACK_OF_X509) **out);                  /* 3 */
    int (*delete_credentials)(qlnsat_certstore_t *store, const qlnsat_userinfo_t *user,
                              const qlnsat_brokerinfo_t *broker, int *count);    /* 4 */
    int (*store_certificate_chain)(qlnsat_certstore_t *store, STACK_OF(X509) *chain,
                                   const qlnsat_userinfo_t *user,
                                   const qlnsat_brokerinfo_t *broker, X509 *old_cert); /* 5 */
    /* The broker a stored credential was obtained from, read back from the name of the file
     * that holds its leaf: 0 with a new record (at_brokerinfo_free); 0x6016 when no file holds
     * it or its name names no broker. */
    int (*get_cert_broker)(qlnsat_certstore_t *store, X509 *leaf,
                           qlnsat_brokerinfo_t **out);                           /* 6 */
    int (*add_trustpoint)(qlnsat_certstore_t *store, X509 *cert,
                          const unsigned char *expected_sha1);                   /* 7 */
    int (*remove_trustpoint)(qlnsat_certstore_t *store, X509 *cert);             /* 8 */
    int (*add_trustpoint_from_chain)(qlnsat_certstore_t *store, STACK_OF(X509) *chain,
                                     const unsigned char *const *digests, int digest_count,
                                     int mode, int *added);                      /* 9 */
    certstore_reserved_fn reserved10;                                            /* 10 */
    certstore_reserved_fn reserved11;                                            /* 11 */
    certstore_reserved_fn reserved12;                                            /* 12 */
    certstore_reserved_fn reserved13;                                            /* 13 */
    int (*get_all_cert_chains)(qlnsat_certstore_t *store,
                               STACK_OF(STACK_OF_X509) **out);                   /* 14 */
    int (*get_all_trustpoints)(qlnsat_certstore_t *store, STACK_OF(X509) **out); /* 15 */
    int (*delete_expired_credentials)(qlnsat_certstore_t *store, const qlnsat_userinfo_t *user,
                                      const qlnsat_brokerinfo_t *broker, int *count); /* 16 */
    int (*delete_credential)(qlnsat_certstore_t *store, X509 *cert);             /* 17 */
    certstore_reserved_fn reserved18;                                            /* 18 */
    certstore_reserved_fn reserved19;                                            /* 19 */
    int (*get_trusted_store_directory)(qlnsat_certstore_t *store, at_string_t *out); /* 20 */
    certstore_reserved_fn reserved21;                                            /* 21 */
    int (*set_session_cache_cb_data)(qlnsat_certstore_t *store, void *cb_data,
                                     certstore_session_cb_t cb);                 /* 22 */
    certstore_reserved_fn reserved23;                                            /* 23 */
} qlnsat_certstore_method_t;

/* add_trustpoint_from_chain's mode that adds without digests. */
#define CERTSTORE_TRUST_NO_DIGEST 3

struct qlnsat_certstore_s {
    qlnsat_store_details_t *details; /* the store's own copy */
    int tolerance;                   /* clock-skew tolerance in seconds */
    const qlnsat_certstore_method_t *method;
    int kind;
    void *cb_data;
    certstore_session_cb_t cb;
};

typedef struct qlnsat_file_certstore_s {
    qlnsat_certstore_t base;
    at_tflock_t *lock;
} qlnsat_file_certstore_t;

/* Creation and end */

/* A file store of the kind over the details' directory (reserved is null), creating the
 * directory (and "trusted" for kind 0) and the lock; null after pushing an error. The caller
 * runs method->finalize and then frees the object with at_free. */
qlnsat_certstore_t *certstore_new(void *reserved, const qlnsat_store_details_t *details, int kind,
                                  int tolerance);
qlnsat_certstore_t *file_certstore_new(void *reserved, const qlnsat_store_details_t *details,
                                       int kind, int tolerance);

const qlnsat_certstore_method_t *get_qlnsat_certstore_t_method(void);
const qlnsat_certstore_method_t *get_qlnsat_file_certstore_t_method(void);

int qlnsat_certstore_t_initialize(qlnsat_certstore_t *store, const qlnsat_store_details_t *details,
                                  int kind, int tolerance);
int qlnsat_certstore_t_finalize(qlnsat_certstore_t *store);
int qlnsat_file_certstore_t_initialize(qlnsat_file_certstore_t *store,
                                       const qlnsat_store_details_t *details, int kind,
                                       int tolerance);
int qlnsat_file_certstore_t_finalize(qlnsat_certstore_t *store);

/* Store utilities, shared with the credential manager and the administration exports */

/* 1 when the details describe a file store (type 0, a directory, obfuscation 0). */
int is_file_store_details(const qlnsat_store_details_t *details);
/* A new record (one root allocation) with the same type and flag and a copy of the directory. */
int dup_store_details(const qlnsat_store_details_t *details, qlnsat_store_details_t **out);

/* The file-name prefix: subject hash of the user record's subject (else of the certificate's
 * subject), then "-<host text>!<port>" with a broker record that has a host text. */
int make_file_filter(const qlnsat_userinfo_t *user, const qlnsat_brokerinfo_t *broker, X509 *cert,
                     at_string_t *out);
/* The prefix and ".0" (the store picks a later number when that name holds another subject's
 * credential). */
int find_available_fname(const qlnsat_userinfo_t *user, const qlnsat_brokerinfo_t *broker,
                         X509 *cert, at_string_t *out);

/* Every certificate of a file, in order; 0x6025 when it holds none. */
int load_chain_from_disk(const char *path, STACK_OF(X509) **out);
/* The first certificate of a file; 0x6025 when it holds none. */
int load_from_disk(const char *path, X509 **out);
/* load_chain_from_disk without error records, for files a caller skips when unreadable;
 * nofollow refuses a symbolic link. 0; the opening's code; 0x6025 no certificate; 0x6003. */
int certstore_read_chain(const char *path, int nofollow, STACK_OF(X509) **out);
/* The subject of the first certificate of a file, as certstore_read_chain would give its leaf,
 * read from the certificate's fields before the subject: its key is never decoded, which in
 * OpenSSL 3 costs far more than the rest of the certificate. A certificate whose fields after
 * the subject are damaged still gives its subject. 0; the opening's code; 0x6025 no certificate;
 * 0x6003. The caller frees *out with X509_NAME_free. */
int certstore_read_leaf_subject(const char *path, int nofollow, X509_NAME **out);

/* 1 when the certificate is present and not expired with the tolerance. */
int is_valid_cert(X509 *cert, int tolerance);
/* Expiry order: 1 when a expires earlier than b, -1 when later, 0 when equal; a null
 * certificate or one without notAfter expires earliest. */
int cert_compare(X509 *a, X509 *b);
/* cert_compare of the two chains' leaves. */
int certchain_compare(const STACK_OF(X509) *a, const STACK_OF(X509) *b);
/* -1 when the file's leaf is unreadable, expired, of another subject or issuer, or expires
 * earlier than cert; 0 when it is cert itself; 1 otherwise. */
int compare_cred_with_file(X509 *cert, const char *dir, const char *name);
/* The number of certificates when both chains hold the same certificates in the same order,
 * else -1; two empty chains give 0. */
int compare_credentials(const STACK_OF(X509) *a, const STACK_OF(X509) *b);
/* Removes (and frees) every later duplicate of each chain of the list; the order of the rest is
 * kept. */
int remove_duplicates(STACK_OF(STACK_OF_X509) *list);

/* A copy of the text chained to root; an empty text gives null and success. */
int chain_alloc_charstar_val(void *root, const char *text, char **out);

/* The default local-host-credential directory: $KQR_LHC_DIR/QLNSat_lhc, else
 * "/var/QLNSat_lhc". The variable is not trusted in a set-user-id or set-group-id process. */
int get_common_folder_path(at_string_t *out);
const char *get_dir_separator(void);

#ifdef __cplusplus
}
#endif

#endif /* CERT_STORE_H */
