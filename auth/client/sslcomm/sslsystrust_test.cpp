// The system trust's bundle file, read into a store on the first look-up it must answer.
#include "client/sslcomm/sslsystrust.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pki/qlns_testpki.h"

namespace {

namespace pki = qlns::testpki;

// With no issuer passed, the certificate is its own root. key picks one of the shared keys, and
// authorities that meet in one test take different numbers (0, 1, 2), so a signature by one cannot
// pass for another's.
pki::Cert authority(const char *cn, int key)
{
    pki::Spec s;
    s.subject = pki::Name::common(cn);
    s.ca = true;
    return pki::issue(s, pki::shared_key(key), nullptr);
}

// Key 3 is used by no authority here, so a leaf never shares its issuer's key. Every leaf carries
// serial 7, even two from one authority; nothing checked here depends on serials.
pki::Cert leaf_of(const pki::Cert &ca, const char *cn)
{
    pki::Spec s;
    s.subject = pki::Name::common(cn);
    s.serial = 7;
    return pki::issue(s, pki::shared_key(3), &ca);
}

// Points OpenSSL's default bundle at a file of the test's and its hashed directories at an
// empty one, for the test's duration.
class SystemTrust : public ::testing::Test {
protected:
    // Must run before sslutl_add_system_trust, which takes the bundle's path from the environment
    // when it is called, not when the bundle is read.
    void SetUp() override
    {
        for (const char *name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
            const char *v = getenv(name);
            // Copied, since the setenv calls below may invalidate the pointer from getenv; nullopt
            // keeps "unset" apart from "set but empty".
            saved_.push_back({name, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
        }
        bundle_ = dir_.file("bundle.pem");
        setenv(X509_get_default_cert_file_env(), bundle_.c_str(), 1);
        setenv(X509_get_default_cert_dir_env(), dir_.path().c_str(), 1);
    }
    void TearDown() override
    {
        // A variable that was unset is removed again, not set to "": an empty value would still be
        // taken as the bundle's path.
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // X509_V_OK when leaf verifies against store, else the verification error.
    static int verify(X509_STORE *store, const pki::Cert &leaf)
    {
        // No intermediates are given, so the issuer must come from the store or its lookups. Each
        // call has its own context, so threads may share one store.
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                            X509_STORE_CTX_free);
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), nullptr) != 1)
            return -1;
        return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
    }
    struct StoreFree {
        void operator()(X509_STORE *s) const { X509_STORE_free(s); }
    };
    using Store = std::unique_ptr<X509_STORE, StoreFree>;

    pki::TempDir dir_;
    std::string bundle_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SystemTrust, VerifiesAChainAnchoredOnlyInTheBundle)
{
    pki::Cert other = authority("Other System CA", 0), sys = authority("System CA", 1);
    dir_.write("bundle.pem", pki::chain_pem({&other, &sys}));
    Store store(X509_STORE_new());
    ASSERT_EQ(sslutl_add_system_trust(store.get()), 1);
    EXPECT_EQ(verify(store.get(), leaf_of(sys, "server")), X509_V_OK);
    // The look-up for the first leaf has already read the whole file, so this authority is now
    // found in the store itself.
    EXPECT_EQ(verify(store.get(), leaf_of(other, "server2")), X509_V_OK);
    pki::Cert stranger = authority("Stranger CA", 2);
    EXPECT_EQ(verify(store.get(), leaf_of(stranger, "rogue")),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(SystemTrust, ReadsTheBundleOnlyWhenTheStoreCannotAnswer)
{
    // No bundle yet: a chain anchored in the store's own certificate needs none, so the bundle
    // written afterwards is still the one read when a chain first needs it.
    pki::Cert own = authority("Profile CA", 0), sys = authority("System CA", 1);
    Store store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_add_cert(store.get(), own.get()), 1);
    ASSERT_EQ(sslutl_add_system_trust(store.get()), 1);
    EXPECT_EQ(verify(store.get(), leaf_of(own, "server")), X509_V_OK);
    // Had the first verification tried the bundle, its lookup would already be marked loaded with
    // nothing read, and the next check would fail.
    dir_.write("bundle.pem", pki::chain_pem({&sys}));
    EXPECT_EQ(verify(store.get(), leaf_of(sys, "server2")), X509_V_OK);
    EXPECT_EQ(verify(store.get(), leaf_of(own, "server3")), X509_V_OK);
}

TEST_F(SystemTrust, MissingOrDamagedBundleTrustsNothingMore)
{
    pki::Cert sys = authority("System CA", 1);
    // Missing comes first, while no file has been written. Each pass needs a new store because a
    // lookup tries its bundle only once, even if that fails.
    for (const char *content : {static_cast<const char *>(nullptr), "-----BEGIN CERTIFICATE-----\nxx"}) {
        SCOPED_TRACE(content != nullptr ? "damaged" : "missing");
        if (content != nullptr)
            dir_.write("bundle.pem", content);
        Store store(X509_STORE_new());
        ASSERT_EQ(sslutl_add_system_trust(store.get()), 1);
        EXPECT_EQ(verify(store.get(), leaf_of(sys, "server")),
                  X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    }
}

TEST_F(SystemTrust, ConcurrentFirstLookupsAllFindTheBundlesAuthority)
{
    pki::Cert sys = authority("System CA", 1);
    dir_.write("bundle.pem", pki::chain_pem({&sys}));
    Store store(X509_STORE_new());
    ASSERT_EQ(sslutl_add_system_trust(store.get()), 1);
    pki::Cert leaf = leaf_of(sys, "server");
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // One thread parses the bundle under the lookup's lock while the others wait; loaded is set
    // before the parse, so without that wait they would search a store still lacking the
    // authority.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (verify(store.get(), leaf) == X509_V_OK)
                ok.fetch_add(1);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 8);  // none looked before the bundle was in
}

}  // namespace
