/*
 * Makes a new RSA key and a certificate that is its own issuer, signs it with that key, writes
 * both as PEM files and returns their paths. The OpenSSL objects sit in unique_ptrs, so a throw at
 * a later step still frees them. Both files are opened through one helper, which throws instead of
 * returning null.
 */
#include "broker/broker_credential.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlns::testbroker {

namespace {

FILE *open_private(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        // A failed fdopen leaves the descriptor open, so it is closed here before the throw.
        close(fd);
        throw std::runtime_error("cannot open " + path);
    }
    return f;
}

}  // namespace

CredentialFiles make_self_signed(const std::string &dir, const std::string &common_name)
{
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509 *)> cert(X509_new(), X509_free);
    if (!key || !cert)
        throw std::runtime_error("key or certificate cannot be made");
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(common_name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // X509_sign returns the signature's size, hence the test against zero; it comes last because
    // it covers the fields set above.
    if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("certificate cannot be signed");

    CredentialFiles out{dir + "/broker-cert.pem", dir + "/broker-key.pem"};
    FILE *f = open_private(out.cert_file);
    bool ok = PEM_write_X509(f, cert.get()) == 1;
    // fclose stands left of && so that it runs after a failed write too; its result also reports a
    // failed flush.
    ok = fclose(f) == 0 && ok;
    f = open_private(out.key_file);
    ok = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok)
        throw std::runtime_error("credential files cannot be written in " + dir);
    return out;
}

}  // namespace qlns::testbroker
