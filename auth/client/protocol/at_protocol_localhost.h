/*
 * Local-host validation: a user of domain type "localhost" is checked in-process through the
 * authentication plug-ins (no broker), and gets back a local-host credential: a self-signed
 * certificate over the profile's own key pair that names the user, the user's groups and the
 * host's UUID. A stored credential is reused while its UUID and groups still match; one that
 * stands for the calling process's own identity is stored in the credential manager's
 * local-host-credential store, one for any other user is made afresh every time.
 *
 * Entered from the authentication operation when the user record's domain type is exactly
 * "localhost". Nothing here keeps state between calls; each call runs on its caller's thread
 * with its own plug-in objects. Failures push records under library 14.
 */
#ifndef AT_PROTOCOL_LOCALHOST_H
#define AT_PROTOCOL_LOCALHOST_H

#include "client/api/at_credmgr_iface.h"
#include "client/api/at_protocol_iface.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct at_protocol_cmd_s; /* client/protocol/at_protocol.h */

/* The validity of a local-host credential: 2920 days. */
#define AT_LHC_VALIDITY 252288000

/* The plug-in sequence of password mode when "ClientAuthSequence" is not set. */
#ifdef _WIN32
#define AT_LHC_DEFAULT_AUTH_SEQUENCE "localhost"
#else
#define AT_LHC_DEFAULT_AUTH_SEQUENCE "pam localhost"
#endif

/* Validates the caller of auth (password mode when its user record has a user name, else the
 * calling process's own identity) and hands out the local-host credential as PEM text in a new
 * block (at_free / qlnsAtFree). cmd is the Authenticate command built from auth's user record;
 * cm the credential manager whose key pair signs and whose store keeps the credential.
 * 0; 0x602E no "localhost" plug-in object; 0x600B the password was refused or no plug-in
 * could check it; another step's code. On failure *cred stays null. */
int at_localhost_validate(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth,
                          const struct at_protocol_cmd_s *cmd, qlnsat_credmgr_t *cm,
                          char **cred);

/* Makes a local-host credential for the local-host user record (domain type "localhost") with
 * the groups and host UUID texts (either may be empty), stores it first when save is non-zero,
 * and hands it out as PEM text in a new block. 0x6002 "Invalid key store context"; 0x6016
 * "Unable to load key pair"; the certificate's or the store's code. */
int at_generate_lhc(at_protocol_handle_t *h, qlnsat_credmgr_t *cm, const qlnsat_userinfo_t *user,
                    const char *groups, const char *uuid, int save, char **cred);

#ifdef __cplusplus
}
#endif

#endif /* AT_PROTOCOL_LOCALHOST_H */
