/* CivetWeb as Debian ships it loads "libssl.so" at run time and looks up the OpenSSL 1.1 name
 * SSL_get_peer_certificate, which OpenSSL 3 exports only as SSL_get1_peer_certificate (the
 * same function); without it, its first TLS request with a client certificate calls a null
 * pointer. This library carries the soname "libssl.so", depends on the real libssl and adds
 * the old name: loaded first, it is what CivetWeb's own load finds. */
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate /* the header maps the old name onto the new one */

__attribute__((visibility("default"))) X509 *SSL_get_peer_certificate(const SSL *s);
X509 *SSL_get_peer_certificate(const SSL *s) { return SSL_get1_peer_certificate(s); }
