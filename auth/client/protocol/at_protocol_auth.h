/*
 * The protocol operations that give a user or service a credential and keep it: authentication
 * against a broker (the chain the broker signs for the profile's key, stored in the profile's
 * credential store), web authentication (a short-lived credential handed to the caller and not
 * stored), renewal of a stored credential, trust set-up with a broker's root at the profile's
 * security level, and service registration with a broker.
 *
 * Each operation is one connection through a proxy of its own, made at its start and finalized
 * at its end; nothing is kept between calls, and several threads may run operations on one
 * handle at once (the stores they change lock themselves). A chain the broker issues is stored
 * only when it certifies the key that was sent and names the user who authenticated. Failures
 * push records under library 14 with the source name at_client_protocol.
 */
#ifndef AT_PROTOCOL_AUTH_H
#define AT_PROTOCOL_AUTH_H

#include <openssl/x509.h>

#include "client/api/at_protocol_iface.h"
#include "client/protocol/at_client_proxy.h"
#include "qlnsat_records.h"
#include "qlnsat_trust.h"

#ifdef __cplusplus
extern "C" {
#endif

struct at_protocol_cmd_s; /* client/protocol/at_protocol.h */

/* Slot 1. A null domain type of auth's user record becomes "unixpwd" (the record keeps it); an
 * auth without a broker record gets a copy of the broker that was used (the caller frees it
 * with qlnsAtFree). 0 with *cred (at_free); otherwise *cred stays null and nothing is stored. */
int at_protocol_authenticate(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth, char **cred);

/* Slot 2. As authentication up to the broker's acceptance, then the web credential (16 -> 8),
 * which is handed out and not stored. "localhost" is refused with 0x6008 before any connection. */
int at_protocol_web_authenticate(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth, char **cred);

/* Slot 3. Renews the stored credential cred at the given broker, else at the one mapped to its
 * domain; the new chain replaces the old leaf in the store (a failed store is the result). */
int at_protocol_credential_renew(at_protocol_handle_t *h, const char *cred,
                                 const qlnsat_brokerinfo_t *broker, char **renewed);

/* Slot 4. Trusts the broker's root as the security level (the given one, else the profile's)
 * and the handling record say. 0 and, when root is not null, the root's PEM text; on a refused
 * trust decision the failure code and, when root is not null, the root's text followed by the
 * broker's certificate text, so that the caller can show the root and ask again with mode
 * QLNSAT_TRUST_MODE_NO_DIGEST. */
int at_protocol_setup_trust(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                            const int *security_level, const qlnsat_trust_handling_t *handling,
                            char **root);

/* Slot 12. Registers (or, with the record's unregister flag, unregisters) a service with the
 * broker over a connection authenticated with cred: 0, the broker's non-zero result, or an
 * error code. */
int at_protocol_send_register_unregister(at_protocol_handle_t *h, const char *cred,
                                         const qlnsat_brokerinfo_t *broker,
                                         const struct at_service_record_s *service);

/* The shared step of authentication: connects the proxy to its broker (the caller's, else the
 * brokers mapped to the user's domain in the local, then the global configuration, else the
 * local host), announces the command's authentication type and runs the token exchange. */
int connect_and_send_auth(at_protocol_handle_t *h, at_client_proxy_t *proxy,
                          const struct at_protocol_cmd_s *cmd, const char *cred);

/* 1 when the user record authenticates with the profile's broker key pair (domain type "qx"
 * with the domain name "root" or one beginning with "root@"), else 0. */
int determine_isAB(const qlnsat_userinfo_t *user);

/* The self-issued certificate reached from cert through its issuers among chain: a new
 * reference in *root. 0x6002 null cert; 0x6305 store failure; 0x6056 an issuer is missing or
 * cannot be added; 0x6003. */
int get_peer_root(X509 *cert, STACK_OF(X509) *chain, X509 **root);

/* The check of the leaf of the chain a broker issued in answer to an authentication or a
 * renewal, before the chain is stored: 0 when leaf certifies the key sent and its subject
 * names user (principal, domain name unless the record has none, and domain type; "nt" names
 * compared without case); else 0x6007 (pushed). A null leaf is 0x6007. */
int check_issued(X509 *leaf, EVP_PKEY *sent, const qlnsat_userinfo_t *user);

#ifdef __cplusplus
}
#endif

#endif /* AT_PROTOCOL_AUTH_H */
