/*
 * The credential manager of a profile: the one object through which the library stores, finds,
 * renews, deletes and trusts credentials. It owns the profile's key store and three certificate
 * stores (the profile's own, the optional system trust store and the optional
 * local-host-credential store) and keeps its settings, the domain-to-broker map and the
 * port-exchange settings in the section "Security\Authentication\Credential Manager" of the
 * borrowed local configuration (reads fall back on the optional global one).
 *
 * The record and its 42-slot operation table are declared in client/api/at_credmgr_iface.h,
 * where the library handle relies on them. The manager holds no lock of its own: each store
 * operation locks its store, and sequences over several stores are not atomic as a whole.
 * Results are 0 or a 0x6000-family code with error records (library 0, source "credmgr").
 */
#ifndef CREDMGR_H
#define CREDMGR_H

#include "client/api/at_credmgr_iface.h"
#include "client/credmgr/cert_store.h"
#include "client/credmgr/key_store.h"
#include "qlnsat_brokeradmin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CREDMGR_SECTION "Security\\Authentication\\Credential Manager"
#define CREDMGR_DOMAINMAPS "DomainMaps"
#define CREDMGR_ZNX_SECTION "BrokerZNXConfig"

const qlnsat_credmgr_method_t *get_qlnsat_credmgr_method_t(void);

/* The process's shared credential manager (the default profile's), or null when there is none.
 * The library's data-object layer provides it; without that layer there is none. */
qlnsat_credmgr_t *credmgr_get_process_shared(void);

/* Checks that the local-host credential file of a subject (in the local-host-credential
 * directory, named by the subject's hash and ".0") belongs to owner; second must be present.
 * The path goes to *path when given. 0; 0x600A another owner; the check's code. */
int credmgr_check_lhc_owner_name(qlnsat_credmgr_t *cm, X509_NAME *subject,
                                 const at_string_t *owner, const at_string_t *second,
                                 at_string_t *path);

/* The credential sources that the TLS layer asks for its trust directories, clock-skew
 * tolerance, own private key and local-host peer files (sslcomm_handle.h), served by a manager:
 * put this table with the manager as self into the handle's at_tls_credsrc_t. */
struct at_tls_credsrc_ops_s;
const struct at_tls_credsrc_ops_s *credmgr_tls_credsrc_ops(void);

#ifdef __cplusplus
}
#endif

#endif /* CREDMGR_H */
