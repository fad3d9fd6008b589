/*
 * What the library handle needs of the credential stores and the TLS layer, declared where the
 * handle can rely on it: the credential manager of a profile (its record and its table of 42
 * operations, filled by qlnsat_credmgr_t_initialize of the credential-manager module), the
 * handle's TLS context and session cache, the library's extra-data slots on OpenSSL objects,
 * and the release of a thread's OpenSSL state (the TLS layer's handle binding,
 * sslcomm_client_handle.cpp, which the handle's module links itself: no stand-in exists).
 *
 * Ownership: the data object of a profile allocates the manager zero-filled, initialises it,
 * and frees it after its finalize operation. The handle owns its TLS context and session cache;
 * the manager only borrows the cache handed to it with set_session_cache_cb_data, and the handle
 * takes that registration back (null) before the cache it names is freed.
 */
#ifndef AT_CREDMGR_IFACE_H
#define AT_CREDMGR_IFACE_H

#include <stdint.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"
#include "client/common/at_vector.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct at_client_handle_s;
struct qlnsat_keystore_s;
struct qlnsat_certstore_s;
struct qlnsat_store_details_s;
struct qlnsat_domain_broker_entry_s;
struct stack_st_STACK_OF_X509; /* STACK_OF(STACK_OF_X509): credential chains */
struct atssl_scache_s;         /* a handle's TLS session cache */
struct qlnsat_scache_params_s; /* parameters of a session cache started by the API */

typedef char *qlnsat_credential_text_t; /* one credential chain as PEM text */

/* Deletes the cached sessions of a certificate; called by the certificate stores with the cache
 * they were handed. 0 on success. */
typedef int (*at_scache_delete_cb_t)(void *cache, X509 *cert, int flags);

typedef struct qlnsat_credmgr_s qlnsat_credmgr_t;
typedef int (*credmgr_unsupported_fn)(qlnsat_credmgr_t *cm, ...);

/* The operations in their fixed order; each takes the manager first and returns 0 or an error
 * code unless its comment says otherwise. */
typedef struct qlnsat_credmgr_method_s {
    int (*finalize)(qlnsat_credmgr_t *cm);                                         /* 0 */
    credmgr_unsupported_fn acquire_credential;                                      /* 1 */
    int (*store_certificate_chain)(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                                   const qlnsat_brokerinfo_t *broker, STACK_OF(X509) *chain,
                                   X509 *replaced);                                 /* 2 */
    int (*get_credentials)(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                           const qlnsat_brokerinfo_t *broker,
                           struct stack_st_STACK_OF_X509 **chains,
                           qlnsat_userinfo_t **effective_user, int flag);           /* 3 */
    int (*delete_credentials)(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                              const qlnsat_brokerinfo_t *broker, int *count);       /* 4 */
    int (*delete_credential)(qlnsat_credmgr_t *cm, qlnsat_credential_text_t *cred); /* 5 */
    int (*delete_expired_credentials)(qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                                      const qlnsat_brokerinfo_t *broker, int *count); /* 6 */
    struct qlnsat_certstore_s *(*get_certstore)(qlnsat_credmgr_t *cm);             /* 7 */
    int (*get_security_level)(qlnsat_credmgr_t *cm, int32_t *level);                /* 8 */
    int (*set_security_level)(qlnsat_credmgr_t *cm, int32_t level);                 /* 9 */
    int (*set_is_first_broker_flag)(qlnsat_credmgr_t *cm, int32_t flag);            /* 10 */
    int (*get_is_first_broker_flag)(qlnsat_credmgr_t *cm, int32_t *flag);           /* 11 */
    int (*get_store_details)(qlnsat_credmgr_t *cm, struct qlnsat_store_details_s **out); /* 12 */
    int (*set_store_details)(qlnsat_credmgr_t *cm,
                             const struct qlnsat_store_details_s *details);         /* 13 */
    int (*get_sys_store_details)(qlnsat_credmgr_t *cm,
                                 struct qlnsat_store_details_s **out);              /* 14 */
    int (*get_LHC_store_details)(qlnsat_credmgr_t *cm,
                                 struct qlnsat_store_details_s **out);              /* 15 */
    credmgr_unsupported_fn set_LHC_store_details;                                   /* 16 */
    int (*check_LHC_owner)(qlnsat_credmgr_t *cm, X509 *cert, const at_string_t *owner,
                           const at_string_t *second, int repair, at_string_t *path); /* 17 */
    int (*add_domain_broker_entry)(qlnsat_credmgr_t *cm,
                                   const struct qlnsat_domain_broker_entry_s *entry,
                                   int global);                                     /* 18 */
    int (*delete_domain_broker_entry)(qlnsat_credmgr_t *cm,
                                      const struct qlnsat_domain_broker_entry_s *entry,
                                      int global);                                  /* 19 */
    int (*get_domain_broker_entries)(qlnsat_credmgr_t *cm, at_vector_t **entries,
                                     int global);                                   /* 20 */
    int (*get_broker_ZNX_info)(qlnsat_credmgr_t *cm, const char *broker, void *ignored,
                               int *port, at_string_t *service_id);                 /* 21 */
    int (*get_brokerinfo)(qlnsat_credmgr_t *cm, const qlnsat_domaininfo_t *domain,
                          qlnsat_brokerinfo_t **brokers, int *count);               /* 22 */
    /* 1 when the record may be used for a look-up, else 0 */
    int (*is_userinfo_valid_for_get_credentials)(qlnsat_credmgr_t *cm,
                                                 const qlnsat_userinfo_t *user,
                                                 int flag);                         /* 23 */
    int (*get_system_default_directory_list_string)(qlnsat_credmgr_t *cm,
                                                    at_string_t *out);              /* 24 */
    int (*set_system_default_directory_list_string)(qlnsat_credmgr_t *cm,
                                                    const at_string_t *dirs);       /* 25 */
    struct qlnsat_keystore_s *(*get_keystore)(qlnsat_credmgr_t *cm);               /* 26 */
    int (*get_trusted_store_directory)(qlnsat_credmgr_t *cm, at_string_t *out);     /* 27 */
    credmgr_unsupported_fn make_AB_cert_and_store;                                  /* 28 */
    credmgr_unsupported_fn make_RB_cert_and_store;                                  /* 29 */
    int (*is_initialized)(qlnsat_credmgr_t *cm); /* 1 usable, else 0 */             /* 30 */
    int (*add_trustpoint)(qlnsat_credmgr_t *cm, qlnsat_credential_text_t *cred,
                          const unsigned char *expected_sha1);                      /* 31 */
    int (*add_trustpoint_from_chain)(qlnsat_credmgr_t *cm, STACK_OF(X509) *chain,
                                     const unsigned char *const *digests, int digest_count,
                                     int mode, int *added);                         /* 32 */
    int (*remove_trustpoint)(qlnsat_credmgr_t *cm, qlnsat_credential_text_t *cred); /* 33 */
    int (*get_my_cert_chains)(qlnsat_credmgr_t *cm, int flags,
                              struct stack_st_STACK_OF_X509 **chains);              /* 34 */
    int (*get_all_trustpoints)(qlnsat_credmgr_t *cm, STACK_OF(X509) **certs);       /* 35 */
    int (*get_use_system_default_trust_dir)(qlnsat_credmgr_t *cm, int32_t *flag);   /* 36 */
    int (*set_use_system_default_trust_dir)(qlnsat_credmgr_t *cm, int32_t flag);    /* 37 */
    credmgr_unsupported_fn take_snapshot;                                           /* 38 */
    int (*get_clock_skew_tolerance)(qlnsat_credmgr_t *cm, int32_t *seconds);        /* 39 */
    int (*set_clock_skew_tolerance)(qlnsat_credmgr_t *cm, int32_t seconds);         /* 40 */
    /* Hands the cache (null: none) and its callback to every store. */
    int (*set_session_cache_cb_data)(qlnsat_credmgr_t *cm, void *cache,
                                     at_scache_delete_cb_t cb);                     /* 41 */
} qlnsat_credmgr_method_t;

struct qlnsat_credmgr_s {
    struct qlnsat_keystore_s *keystore;
    struct qlnsat_certstore_s *certstore;
    struct qlnsat_certstore_s *sys_truststore; /* may be null */
    struct qlnsat_certstore_s *lhc_store;      /* may be null */
    atconfig_t *lcl_config;                    /* borrowed */
    atconfig_t *gbl_config;                    /* borrowed; may be null */
    const qlnsat_credmgr_method_t *method;
};

/* Fills a zero-filled manager for a profile: 0, or a code (0x6002, 0x6003, ...). */
int qlnsat_credmgr_t_initialize(qlnsat_credmgr_t *cm, atconfig_t *lcl_config,
                                atconfig_t *gbl_config);

/* A new TLS context for the handle's profile (trust directories, verification, cipher list
 * from its configuration); null on failure. The TLS layer implements it over its context
 * builder (sslctxhandler_getctxobject), which works on the TLS layer's own part of a handle. */
SSL_CTX *at_client_make_ssl_ctx(struct at_client_handle_s *handle);
/* Ends what the TLS layer keeps for the handle; called as the handle is freed, after its own
 * context reference is dropped. */
void at_client_release_tls(struct at_client_handle_s *handle);

/* Starts the handle's session cache on the context (params null: from the configuration).
 * 0 with *cache; 0x6016 or 0x7105 when no cache is to be used; another code on failure. */
int atssl_init_scache(struct at_client_handle_s *handle, SSL_CTX *ctx,
                      struct qlnsat_scache_params_s *params, struct atssl_scache_s **cache);
/* Frees *cache (null is ignored) and clears it. */
int atssl_free_scache(struct at_client_handle_s *handle, struct atssl_scache_s **cache);
/* Deletes a certificate's sessions from the cache's disk store. */
int atssl_delete_sessions(void *cache, X509 *cert, int flags);

/* Query 0 registers the library's extra-data slots on OpenSSL objects: 0, or non-zero. */
int sslutl_get_at_data_index(int query);

/* Releases the calling thread's OpenSSL state (the thread id is not used). */
int sslRemoveState(void *thread_id);

/* The process's shared credential manager: the default profile's, its data object found or
 * made on demand; null when there is none. */
qlnsat_credmgr_t *credmgr_get_process_shared(void);

#define AT_TLS_ERR_CONTEXT 0x700C /* the handle's TLS context cannot be made */
#define AT_TLS_ERR_NOCACHE 0x7105 /* no session cache is to be used */

#ifdef __cplusplus
}
#endif

#endif /* AT_CREDMGR_IFACE_H */
