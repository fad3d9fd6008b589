// For the benchmarks that run the library against the test broker in their own process, through
// the exported API alone: a scratch directory with the profile's data directory and the
// local-host-credential directory (named by KQR_LHC_DIR, the caller's other KQR_ variables
// cleared), the test broker over the test PKI's broker credential, and a library handle whose
// profile trusts the test root and broker authorities.
#ifndef BROKER_BENCH_SUPPORT_H
#define BROKER_BENCH_SUPPORT_H

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"

namespace bench_support {

// A new directory below /tmp named after prefix, holding "lhc" (which KQR_LHC_DIR now names)
// and "data"; "" when it cannot be made. The caller removes it with remove_profile_dirs.
inline std::string make_profile_dirs(const std::string &prefix)
{
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return "";
    std::filesystem::create_directories(tmpl + "/lhc");
    std::filesystem::create_directories(tmpl + "/data");
    for (const char *v : {"KQR_DATA_DIR", "KQR_HOME_DIR", "KQR_USE_LIBPATH", "KQR_LOG",
                          "KQR_PROFILE_BASE_DIR", "AtClientDebugLog"})
        unsetenv(v);
    setenv("KQR_LHC_DIR", (tmpl + "/lhc").c_str(), 1);
    return tmpl;
}

// Removes what make_profile_dirs made (nothing for "").
inline void remove_profile_dirs(const std::string &tmp)
{
    std::error_code ec;
    if (!tmp.empty())
        std::filesystem::remove_all(tmp, ec);
}

// A library handle over the profile in dir, or null.
inline void *open_profile(const std::string &dir)
{
    qlnsat_profile_t p{};
    std::string d = dir;
    p.kqr_data_dir = d.data();
    void *h = nullptr;
    return qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) == 0 ? h : nullptr;
}

// A handle over the profile in dir once the profile trusts the test authorities (added through
// a first handle, closed since trust is read as a handle's TLS context is made), or null.
inline void *open_trusting_profile(const std::string &dir, const qlns::testpki::Pki &pki)
{
    void *h = open_profile(dir);
    if (h == nullptr)
        return nullptr;
    for (const qlns::testpki::Cert *c : {&pki.root(), &pki.broker()}) {
        std::string pem = c->pem();
        qlnsAtAddTrust(h, pem.data(), nullptr);
    }
    qlnsAtTerminate(h);
    return open_profile(dir);
}

// The test broker with the PKI's broker credential, not yet started.
inline std::unique_ptr<qlns::testbroker::Broker> make_broker(const qlns::testpki::Pki &pki)
{
    return std::make_unique<qlns::testbroker::Broker>(
        qlns::testbroker::Broker::Options{pki.broker_file(), pki.dir() + "/broker-key.pem"});
}

}  // namespace bench_support

#endif  // BROKER_BENCH_SUPPORT_H
