// The system's default trust (OpenSSL's bundle file and hashed directories) for a context.
#ifndef QLNS_CLIENT_SSLCOMM_SSLSYSTRUST_H
#define QLNS_CLIENT_SSLCOMM_SSLSYSTRUST_H

#include <openssl/ssl.h>

extern "C" {

// What SSL_CTX_set_default_verify_paths adds, in its order (the bundle file, the hashed
// directories, the default store), except that the bundle file is read on the first look-up
// that the store's own certificates do not answer, not now: a chain anchored in the profile's
// trust never pays for parsing the system's hundreds of authorities. The bundle is the one named
// by SSL_CERT_FILE, else OpenSSL's default file. 1 on success, 0 when a lookup cannot be added.
int sslutl_add_system_trust(X509_STORE *store);

}  // extern "C"

#endif
