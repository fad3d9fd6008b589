// Making a test profile through a library handle over its data directory.
#include "profile/test_profile.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include "client/api/at_api_pki_test_support.h"
#include "client/api/at_api_test_support.h"
#include "client/api/at_credmgr_iface.h"
#include "qlnsat_api.h"

namespace qlns::testprofile {

namespace {

// Stores the chain for the user; 0 or the store's code.
int store_chain(void *h, const std::string &pem, const std::string &dtype,
                const std::string &domain, const char *name)
{
    // The stack given to the store takes one reference per certificate, and sk_X509_pop_free drops
    // exactly those whatever the store returns.
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(static_cast<at_client_handle_t *>(h));
    STACK_OF(X509) *chain = sk_X509_new_null();
    for (const qlns::testpki::Cert &c : qlns::testpki::read_pem_certs(pem))
        sk_X509_push(chain, c.up_ref());
    // The user structure takes plain char pointers, so these writable copies must live until the
    // store call has returned.
    std::string t = dtype, d = domain, n = name != nullptr ? name : "";
    qlnsat_userinfo_t user{};
    user.domain.domaintype = t.data();
    user.domain.domainname = d.data();
    // A missing name stays null here instead of turning into an empty string.
    user.name = name != nullptr ? n.data() : nullptr;
    int rc = cm->method->store_certificate_chain(cm, &user, nullptr, chain, nullptr);
    sk_X509_pop_free(chain, X509_free);
    return rc;
}

}  // namespace

// With "cfg1" the result is "tzq_domain@cfg1"; with "" it is "tzq_domain" without a trailing "@".
std::string host_domain(const std::string &configurator)
{
    return configurator.empty() ? std::string("tzq_domain") : "tzq_domain@" + configurator;
}

// Once rc is set the remaining steps are skipped, but the handle is still terminated; *out is
// written only on success. The codes are 1 open, 2 trust, 4 credential, 3 store, 5 look-up, so 4
// comes before 3 in time.
int make_test_profile(const std::string &data_dir, const qlns::testpki::Pki &pki,
                      const std::string &host, const std::string &cluster_uuid, Profile *out,
                      const std::string &configurator)
{
    mkdir(data_dir.c_str(), 0700);
    void *h = api_test::open_data_dir(data_dir);
    if (h == nullptr)
        return 1;
    // The host's name stays in the data directory's name only.
    (void)host;
    std::string domain = host_domain(configurator);
    std::string leaf;
    int rc = api_test::trust_test_authorities(h, pki) != 0 ? 2 : 0;
    std::string chain;
    if (rc == 0)
        chain = api_test::own_key_credential(h, pki, cluster_uuid, &leaf, domain, "qx");
    if (rc == 0 && chain.empty())
        rc = 4;
    if (rc == 0 && store_chain(h, chain, "qx", domain, cluster_uuid.c_str()) != 0)
        rc = 3;
    // The host's look-up (domain "tzq_domain", no user) must find it.
    if (rc == 0) {
        // The query names the plain domain even when the credential was stored under
        // "tzq_domain@cfg1", so this step also checks that the look-up matches the longer form.
        char qx[] = "qx", dom[] = "tzq_domain";
        qlnsat_userinfo_t user{};
        user.domain.domaintype = qx;
        user.domain.domainname = dom;
        qlnsat_credential_t *creds = nullptr;
        int count = 0;
        int got = qlnsAtGetCredentials(h, &user, nullptr, &creds, &count);
        if (got != 0 || count < 1)
            rc = 5;
        // Each credential is released before the array that holds it, and both before the handle
        // is terminated.
        for (int i = 0; i < count; i++)
            qlnsAtFree(creds[i]);
        if (creds != nullptr)
            qlnsAtFree(creds);
    }
    qlnsAtTerminate(h);
    if (rc == 0 && out != nullptr)
        *out = Profile{data_dir, chain, leaf};
    return rc;
}

}  // namespace qlns::testprofile
