// A throwaway broker credential for tests that need TLS but no particular trust: a self-signed
// RSA-2048 certificate signed with SHA-256, written as PEM files. Made with OpenSSL directly.
#ifndef QLNS_TESTBROKER_BROKER_CREDENTIAL_H
#define QLNS_TESTBROKER_BROKER_CREDENTIAL_H

#include <string>

namespace qlns::testbroker {

struct CredentialFiles {
    std::string cert_file;
    std::string key_file;
};

// Writes "<dir>/broker-cert.pem" and "<dir>/broker-key.pem" (mode 0600) for the common name;
// throws std::runtime_error when a step fails.
CredentialFiles make_self_signed(const std::string &dir, const std::string &common_name = "broker");

}  // namespace qlns::testbroker

#endif  // QLNS_TESTBROKER_BROKER_CREDENTIAL_H
