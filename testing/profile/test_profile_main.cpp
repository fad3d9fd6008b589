// qlns_make_test_profile OUT HOST[@CONFIGURATOR] UUID [HOST[@CONFIGURATOR] UUID ...]
//
// Makes one test PKI and, for each host, the test profile OUT/<host> (see test_profile.h; with
// a configurator the host credential's domain is "tzq_domain@<configurator>"), and
// writes what outside peers need: for each host its cluster's credential
// (OUT/<host>-cluster.pem, OUT/<host>-cluster-key.pem), OUT/ca.pem (root and broker authorities), a client credential
// of that PKI (OUT/client.pem, OUT/client-key.pem), a web credential (OUT/web.pem), a
// credential with the proxy right (OUT/proxy.pem) and local-host credentials of root for this
// host and for another (OUT/lhc-here.pem, OUT/lhc-elsewhere.pem, each with its -key.pem) of
// that PKI, and the authorities of a second, untrusted
// PKI (OUT/untrusted-ca.pem) with a server credential of it (OUT/untrusted.pem,
// OUT/untrusted-key.pem). The library's local-host store goes to OUT/lhc; callers point
// KQR_LHC_DIR there. Exit status 0, else the failing step.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "profile/test_profile.h"
#include "qlnsat_api.h"

namespace tp = qlns::testpki;

namespace {

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return bool(f);
}

// A credential of the PKI with a fresh key: certificate chain and key files.
bool write_credential(const tp::Pki &pki, const std::string &user, const std::string &domain,
                      const std::string &cert_path, const std::string &key_path,
                      tp::Type type = tp::Type::Credential, const std::string &dtype = "qx")
{
    tp::Key key = tp::generate_key();
    tp::Cert c = pki.credential(user, domain, dtype, type, nullptr, &key);
    return write_file(cert_path, tp::chain_pem({&c, &pki.broker()})) &&
           write_file(key_path, key.private_pem()) && chmod(key_path.c_str(), 0600) == 0;
}

// This host's name as the library puts it into its own local-host credentials.
std::string this_host()
{
    char *fq = nullptr;
    std::string name;
    if (qlnsAtGetFullyQualifiedHostName(nullptr, &fq) == 0 && fq != nullptr)
        name = fq;
    qlnsAtFree(fq);
    return name;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (argc - 2) % 2 != 0) {
        fprintf(stderr, "usage: %s OUT HOST[@CONFIGURATOR] UUID [HOST[@CONFIGURATOR] UUID ...]\n",
                argv[0]);
        return 2;
    }
    std::string out = argv[1];
    mkdir(out.c_str(), 0700);
    std::string lhc = out + "/lhc";
    mkdir(lhc.c_str(), 0700);
    setenv("KQR_LHC_DIR", lhc.c_str(), 1);
    tp::Pki pki;
    tp::Pki untrusted;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string host = argv[i], configurator;
        size_t at = host.find('@');
        if (at != std::string::npos) {
            configurator = host.substr(at + 1);
            host.resize(at);
        }
        if (host.empty() || host.find('/') != std::string::npos || host[0] == '.' ||
            (at != std::string::npos && configurator.empty())) {
            fprintf(stderr, "%s: not a host name\n", argv[i]);
            return 2;
        }
        int rc = qlns::testprofile::make_test_profile(out + "/" + host, pki, host, argv[i + 1],
                                                      nullptr, configurator);
        if (rc != 0) {
            fprintf(stderr, "profile %s: step %d failed\n", argv[i], rc);
            return 10 + rc;
        }
        // The cluster's credential as a peer of that cluster presents it (same user and domain
        // as the host credential, a key of its own).
        if (!write_credential(pki, argv[i + 1], qlns::testprofile::host_domain(configurator),
                              out + "/" + host + "-cluster.pem",
                              out + "/" + host + "-cluster-key.pem"))
            return 3;
    }
    if (!write_file(out + "/ca.pem", tp::chain_pem({&pki.root(), &pki.broker()})) ||
        !write_credential(pki, "client", "tzq_domain@client", out + "/client.pem",
                          out + "/client-key.pem") ||
        // A web credential of the PKI, and a credential with the proxy right that checks it.
        !write_credential(pki, "webuser", "tzq_domain@web", out + "/web.pem", out + "/web-key.pem",
                          tp::Type::WebCredential) ||
        !write_credential(pki, "proxy", "tzq_domain@proxy", out + "/proxy.pem",
                          out + "/proxy-key.pem", tp::Type::CanProxy) ||
        // Local-host credentials of root issued by the broker: for this host as the library
        // names it, and for another host.
        !write_credential(pki, "root", this_host(), out + "/lhc-here.pem", out + "/lhc-here-key.pem",
                          tp::Type::Credential, "localhost") ||
        !write_credential(pki, "root", "elsewhere.example", out + "/lhc-elsewhere.pem",
                          out + "/lhc-elsewhere-key.pem", tp::Type::Credential, "localhost") ||
        !write_file(out + "/untrusted-ca.pem",
                    tp::chain_pem({&untrusted.root(), &untrusted.broker()})) ||
        !write_credential(untrusted, "rogue", "tzq_domain@rogue", out + "/untrusted.pem",
                          out + "/untrusted-key.pem"))
        return 3;
    return 0;
}
