// The authentication operations' own rules, below the exports: which key pair a user record
// authenticates with, the search for a broker's root in what it sends, the registration's
// result from the broker's answer, a renewal whose store fails, and the local-host road that
// never reaches a broker.
#include "client/protocol/at_protocol_auth.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/handlers_auth.h"
#include "client/api/domains/at_client_domains.h"
#include "client/common/at_alloc.h"
#include "client/credmgr/key_store.h"
#include "client/protocol/protocol_test_support.h"

namespace {

using namespace proto_test;
namespace fs = std::filesystem;
namespace tp = qlns::testpki;

// A row gives the domain type and name of a user record and the result determine_isAB must return
// for them. Either text may be null, as in a record that was only partly filled in.
struct AbCase {
    const char *dtype, *dname;
    int ab;
};

// The rows near the edge carry the rule: "root" has to match whole or be followed by "@", so
// "rootx" and "roo" give 0, and the type is compared with its case, so "QX" gives 0 where "qx"
// gives 1.
TEST(ProtocolAuth, OnlyQxRootDomainsUseTheBrokerKeyPair)
{
    const std::vector<AbCase> rows = {
        {"qx", "root", 1},       {"qx", "root@host.example", 1}, {"qx", "rootx", 0},
        {"qx", "roo", 0},        {"qx", nullptr, 0},             {"unixpwd", "root", 0},
        {nullptr, "root", 0},    {"QX", "root", 0},
    };
    for (const AbCase &r : rows) {
        qlnsat_userinfo_t u{};
        u.domain.domaintype = const_cast<char *>(r.dtype);
        u.domain.domainname = const_cast<char *>(r.dname);
        // A null char pointer must not be streamed, so the failure message puts "(null)" in its
        // place.
        EXPECT_EQ(determine_isAB(&u), r.ab)
            << (r.dtype ? r.dtype : "(null)") << "/" << (r.dname ? r.dname : "(null)");
    }
    EXPECT_EQ(determine_isAB(nullptr), 0);
}

// Builds a stack that owns one reference to each certificate. It must be released with
// sk_X509_pop_free and X509_free, which gives back those references and leaves the Cert objects of
// the test usable.
STACK_OF(X509) *stack_of(const std::vector<const tp::Cert *> &certs)
{
    STACK_OF(X509) *s = sk_X509_new_null();
    for (const tp::Cert *c : certs)
        sk_X509_push(s, c->up_ref());
    return s;
}

TEST(ProtocolAuth, ThePeersRootIsFoundThroughTheIssuersItSent)
{
    tp::Pki pki;
    tp::Cert leaf = pki.credential("u", "d", "unixpwd");
    X509 *root = nullptr;

    STACK_OF(X509) *full = stack_of({&leaf, &pki.broker(), &pki.root()});
    // The walk goes from the leaf to the broker's certificate and on to the root, which is its own
    // issuer and ends it. The result is a reference of its own, so it is freed apart from the
    // stack.
    ASSERT_EQ(get_peer_root(leaf.get(), full, &root), 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(X509_cmp(root, pki.root().get()), 0);
    X509_free(root);

    // The root itself is its own root, even with nothing else sent.
    STACK_OF(X509) *none = stack_of({});
    ASSERT_EQ(get_peer_root(pki.root().get(), none, &root), 0);
    EXPECT_EQ(X509_cmp(root, pki.root().get()), 0);
    X509_free(root);

    // The error stack is emptied before each failing call, so that the record found afterwards can
    // only come from that call.
    at_err_clear();
    STACK_OF(X509) *no_root = stack_of({&leaf, &pki.broker()});
    EXPECT_EQ(get_peer_root(leaf.get(), no_root, &root), QLNSAT_ERR_PEERROOT);
    // The variable still held the pointer freed after the previous search, so a null here shows
    // that a failed search clears its output and does not just leave it alone.
    EXPECT_EQ(root, nullptr);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_PEERROOT, "Unable to find the peer's root cert"));
    at_err_clear();
    EXPECT_EQ(get_peer_root(nullptr, full, &root), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "peer itself null"));
    at_err_clear();
    sk_X509_pop_free(full, X509_free);
    sk_X509_pop_free(none, X509_free);
    sk_X509_pop_free(no_root, X509_free);
}

// One broker serves all tests of the suite, so a test must count packets and connections from a
// value taken at its own start and not from zero.
class ProtocolAuthBroker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world_ = new BrokerWorld();
        auth_ = new tb::AuthHandlers(world_->broker(), world_->pki());
    }
    static void TearDownTestSuite()
    {
        delete auth_;
        delete world_;
    }
    void SetUp() override
    {
        // The broker is told to issue leaves for the same user, domain and type that alice()
        // authenticates with. check_issued compares them, so a test that changes the record's
        // domain gets a chain that is refused.
        tb::ProxyAnswers a;
        a.leaf_user = "alice";
        a.leaf_domain = "dom";
        a.leaf_domain_type = "unixpwd";
        world_->answers().set(a);
        auth_->set(tb::AuthAnswers{});
    }
    static qlnsat_userinfo_t alice()
    {
        // The record holds plain pointers, so the texts are static to outlive the return. The
        // calls share them: a test that wants another value sets another pointer and leaves the
        // text as it is.
        static char t[] = "unixpwd", d[] = "dom", n[] = "alice", pw[] = "pw";
        qlnsat_userinfo_t u{};
        u.domain.domaintype = t;
        u.domain.domainname = d;
        u.name = n;
        u.password = pw;
        return u;
    }
    static BrokerWorld *world_;
    static tb::AuthHandlers *auth_;
};

BrokerWorld *ProtocolAuthBroker::world_;
tb::AuthHandlers *ProtocolAuthBroker::auth_;

// The answer is the decimal text the broker sends and the result is the number the call must
// return: "24583" is 0x6007.
struct RegisterCase {
    const char *name;
    bool unregister;
    const char *answer;
    int result;
};

TEST_F(ProtocolAuthBroker, RegistrationGivesTheBrokersNumberAndSendsTheRightCommand)
{
    const std::vector<RegisterCase> rows = {
        {"Registered", false, "0", 0},
        {"Refused", false, "24583", 0x6007},
        {"Unregistered", true, "0", 0},
    };
    for (const RegisterCase &r : rows) {
        // The current answers are copied and only one field is changed, so that the leaf still
        // names alice and the authentication before the registration succeeds.
        tb::ProxyAnswers a = world_->answers().get();
        a.register_result = r.answer;
        world_->answers().set(a);
        size_t before = world_->broker().received().size();
        EXPECT_EQ(world_->with_handle({}, [&](void *h) {
            qlnsat_userinfo_t u = alice();
            std::string host = "127.0.0.1";
            qlnsat_brokerinfo_t b{host.data(), world_->port()};
            qlnsat_authinfo1_t auth{&u, &b, nullptr, nullptr, nullptr};
            char *cred = nullptr;
            // Registration runs over a connection authenticated with a credential, so one has to
            // be obtained first. Its packets reach the same broker, which is why the checks below
            // look at the last packet received.
            ROW_CHECK(at_protocol_authenticate(H(h), &auth, &cred) == 0, r.name, 1);
            at_string_t entry{nullptr, 0};
            at_strinit(&entry, "product:1.0@client");
            // The first field serves as the unregister flag: the 1 cast to a pointer is there to
            // be non-null and points to nothing.
            at_service_record_t svc{r.unregister ? reinterpret_cast<void *>(1) : nullptr, &entry};
            int rc = at_protocol_send_register_unregister(H(h), cred, &b, &svc);
            ROW_CHECK(rc == r.result, r.name, 2);
            at_strfini(&entry);
            at_free(cred);
            return 0;
        }), 0) << r.name;
        auto all = world_->broker().received();
        // Without this check an unchanged list would let the packet of an earlier row pass for
        // this one's.
        ASSERT_GT(all.size(), before);
        EXPECT_EQ(all.back().type, 30u) << r.name;
        EXPECT_NE(all.back().payload.find(r.unregister ? "REMOVE_SECTION" : "ADD_SECTION"),
                  std::string::npos)
            << r.name;
        EXPECT_NE(all.back().payload.find("product:1.0@client"), std::string::npos) << r.name;
    }
}

// A renewal that cannot put the new chain into the store has not renewed: the caller learns it.
TEST_F(ProtocolAuthBroker, ARenewalWhoseStoreFailsReportsTheFailure)
{
    EXPECT_EQ(world_->with_handle({}, [&](void *h) {
        qlnsat_userinfo_t u = alice();
        std::string host = "127.0.0.1";
        qlnsat_brokerinfo_t b{host.data(), world_->port()};
        qlnsat_authinfo1_t auth{&u, &b, nullptr, nullptr, nullptr};
        char *cred = nullptr, *renewed = nullptr;
        ROW_CHECK(at_protocol_authenticate(H(h), &auth, &cred) == 0, "auth", 1);
        // The stored chain's file becomes a directory that is not empty: the renewed chain
        // cannot take its name.
        qlnsat_store_details_t *d = nullptr;
        ROW_CHECK(qlnsAtGetStoreDetails(h, &d) == 0, "auth", 2);
        std::string stored;
        // The store directory is searched for the file whose name contains the broker's host
        // between "-" and "!", which is how the test recognises the chain that the authentication
        // has just stored.
        for (const auto &e : fs::recursive_directory_iterator(d->utf8_dir_name))
            if (e.is_regular_file() && e.path().filename().string().find("-127.0.0.1!") !=
                                           std::string::npos)
                stored = e.path().string();
        qlnsAtFree(d);
        ROW_CHECK(!stored.empty(), "auth", 3);
        // The file has to go first, because create_directories cannot make a directory where a
        // regular file has the name.
        fs::remove(stored);
        fs::create_directories(stored);
        { std::ofstream(stored + "/keep") << "x"; }
        at_err_clear();
        int rc = at_protocol_credential_renew(H(h), cred, &b, &renewed);
        // The new chain must not be handed out when it was not stored, so the output stays null
        // together with the error.
        ROW_CHECK(rc != 0 && renewed == nullptr, "renew", 4);
        // The same code has to appear in the records of both functions, which shows that the
        // store's own failure is passed up and not replaced by another one.
        ROW_CHECK(stack_has(rc, "credential_renew") && stack_has(rc, "store_certificate_chain"),
                  "renew", 5);
        at_free(cred);
        return 0;
    }), 0);
}

// Without a broker record and without a broker mapped to the domain, the local host is tried
// at the broker's default port; the caller's record names no broker afterwards.
TEST_F(ProtocolAuthBroker, WithNoBrokerAnywhereTheLocalHostIsTriedAt2821)
{
    EXPECT_EQ(world_->with_handle({}, [&](void *h) {
        qlnsat_userinfo_t u = alice();
        // With a domain name that has no mapping, the lookups in the local and the global
        // configuration give no broker, which leaves the local host as the last choice.
        u.domain.domainname = const_cast<char *>("unmapped.example");
        qlnsat_authinfo1_t auth{&u, nullptr, nullptr, nullptr, nullptr};
        char *cred = nullptr;
        int rc = at_protocol_authenticate(H(h), &auth, &cred);
        // The record gets a copy of a broker only when one was used with success, so after the
        // failure its pointer is still null and there is nothing for the caller to free.
        ROW_CHECK(rc != 0 && cred == nullptr && auth.brokerinfo == nullptr, "default", 1);
        ROW_CHECK(at_test::log_text().find(":2821, trying the next one") != std::string::npos,
                  "default", 2);
        return 0;
    }), 0);
}

// The domain type decides here: the record names a reachable broker, and still the user is checked
// on the local host. The log line proves that this path was taken, the connection count that the
// broker was left out.
TEST_F(ProtocolAuthBroker, LocalhostNeverReachesTheBroker)
{
    int before = world_->broker().connections();
    EXPECT_EQ(world_->with_handle({}, [&](void *h) {
        qlnsat_userinfo_t u{};
        u.domain.domaintype = const_cast<char *>("localhost");
        u.name = const_cast<char *>("nobody-here");
        u.password = const_cast<char *>("x");
        std::string host = "127.0.0.1";
        qlnsat_brokerinfo_t b{host.data(), world_->port()};
        qlnsat_authinfo1_t auth{&u, &b, nullptr, nullptr, nullptr};
        char *cred = nullptr;
        at_protocol_authenticate(H(h), &auth, &cred); // whatever the local check says
        at_free(cred);
        ROW_CHECK(at_test::log_text().find("Local host validation requested; user name "
                                           "[nobody-here]") != std::string::npos,
                  "localhost", 1);
        return 0;
    }), 0);
    EXPECT_EQ(world_->broker().connections(), before);
}

// A qx root domain authenticates with the profile's broker key pair, "rootx" with its own.
TEST_F(ProtocolAuthBroker, AQxRootDomainSendsTheBrokerKeyPairsPublicKey)
{
    at_test::TempDir out;
    for (const char *dname : {"root@host.example", "rootx"}) {
        // Packets are counted from here, so that the second pass cannot pick up the key sent in
        // the first.
        size_t before = world_->broker().received().size();
        EXPECT_EQ(world_->with_handle({}, [&](void *h) {
            qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(h));
            qlnsat_keystore_t *ks = cm->method->get_keystore(cm);
            EVP_PKEY *own = nullptr, *ab = nullptr;
            ks->method->get_pubkey(ks, &own);
            ks->method->get_AB_pubkey(ks, &ab);
            ROW_CHECK(own != nullptr && ab != nullptr, dname, 1);
            at_string_t own_pem{nullptr, 0}, ab_pem{nullptr, 0};
            // Both public keys are written as PEM text in the form in which they are sent, so that
            // after with_handle returns they can be compared with the packet byte by byte.
            RSA_to_at_string_t(own, &own_pem);
            RSA_to_at_string_t(ab, &ab_pem);
            std::ofstream(out.file("own.pem")) << at_str(&own_pem);
            std::ofstream(out.file("ab.pem")) << at_str(&ab_pem);
            at_strfini(&own_pem);
            at_strfini(&ab_pem);
            EVP_PKEY_free(own);
            EVP_PKEY_free(ab);
            qlnsat_userinfo_t u = alice();
            u.domain.domaintype = const_cast<char *>("qx");
            u.domain.domainname = const_cast<char *>(dname);
            std::string host = "127.0.0.1";
            qlnsat_brokerinfo_t b{host.data(), world_->port()};
            qlnsat_authinfo1_t auth{&u, &b, nullptr, nullptr, nullptr};
            char *cred = nullptr;
            // The result is not needed: the key goes out before the issued leaf is checked, and
            // the packet with the key is all this test looks at.
            at_protocol_authenticate(H(h), &auth, &cred); // the test leaf names another user
            at_free(cred);
            return 0;
        }), 0) << dname;
        std::string sent;
        auto all = world_->broker().received();
        // The payload of the type 7 packet is the public key the client asks the broker to
        // certify.
        for (size_t i = before; i < all.size(); i++)
            if (all[i].type == 7)
                sent = all[i].payload;
        auto slurp = [](const std::string &f) {
            std::ifstream in(f);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::string own = slurp(out.file("own.pem")), ab = slurp(out.file("ab.pem"));
        // If both key pairs were the same, the comparison below would hold whichever of them was
        // sent.
        ASSERT_NE(own, ab);
        EXPECT_EQ(sent, std::string(dname) == "rootx" ? own : ab) << dname;
    }
}

}  // namespace
