// The credential commands "authenticate" and "showcred", and the credential detail block that
// the trust commands print too. Handlers take their options from commandMap and return 0 or
// the number of the message they printed.
#ifndef WQNAT_WQNAT_CRED_H
#define WQNAT_WQNAT_CRED_H

#include "qlnsat_cert.h"
#include "qlnsat_details.h"

int fnauthenticate(int argc, const char **argv);
int fnshowcred(int argc, const char **argv);

// One credential block: details is the record of credential, whose chain text gives the
// optional issuer-UUID and plug-in lines. 0.
int printCredentials(const qlnsat_credential_detials_t *details, const qlnsat_credential_t credential);

#endif  // WQNAT_WQNAT_CRED_H
