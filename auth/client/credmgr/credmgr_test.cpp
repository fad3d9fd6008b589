// The credential manager of a profile: its stores made from the configuration, the local-host
// store that a user other than the superuser may lack, storing, finding and deleting
// credentials across the stores, the "qx" fallback, the domain-to-broker map and the
// system default trust directory.
#include "client/credmgr/credmgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client/atconfig/atconfig_bootstrap.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"
#include "client/credmgr/credmgr_test_support.h"
#include "client/domainmap/at_dbm.h"
#include "client/sslcomm/sslcomm_handle.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_errors.h"

namespace {

namespace pki = qlns::testpki;
using namespace credmgr_test;

// A chain of the certificates (new references), freed with the object.
struct Chain {
    // The stack holds its own reference to a certificate, taken with up_ref, so the pki::Cert
    // objects keep theirs and either side may be destroyed first. The destructor frees the stack
    // after the test has passed it to a store call, so such a call must not take the stack over.
    STACK_OF(X509) *sk = sk_X509_new_null();
    explicit Chain(std::initializer_list<const pki::Cert *> certs)
    {
        for (const pki::Cert *c : certs)
            sk_X509_push(sk, c->up_ref());
    }
    ~Chain() { sk_X509_pop_free(sk, X509_free); }
    // A copy would share sk, and the second destructor would free the same stack again.
    Chain(const Chain &) = delete;
};

// Follows symbolic links, since it uses stat; a path that does not exist counts as no directory.
bool is_dir(const std::string &p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A profile directory with its local configuration and the local-host-credential directory
// below a temporary KQR_LHC_DIR; the manager over them.
class Profile {
public:
    // Sets KQR_LHC_DIR before init() so that the manager looks for its local-host directory under
    // lhc_parent. The variable belongs to the whole process, so two Profiles must not be alive at
    // once. dir_ changes meaning on the way: with base "/t" the configuration is created for
    // "/t/profile", and dir() then answers "/t/profile/.QLNSat/profile", where the tests expect
    // the stores.
    explicit Profile(const std::string &base, const std::string &lhc_parent)
    {
        setenv("KQR_LHC_DIR", lhc_parent.c_str(), 1);
        dir_ = base + "/profile";
        std::filesystem::create_directories(dir_);
        Str p(dir_);
        // May come back null; a test that wants a clear message for this checks config() before it
        // calls init().
        config_ = atconfig_create_local_config(&p.s);
        dir_ += "/.QLNSat/profile";
    }
    // The order matters: the manager only borrows the configuration, so it is finalised while the
    // configuration still exists.
    ~Profile()
    {
        if (initialised_)
            cm_.method->finalize(&cm_);
        atconfig_localconfig_cleanup(config_);
        unsetenv("KQR_LHC_DIR");
    }
    Profile(const Profile &) = delete;
    int init()
    {
        int rc = qlnsat_credmgr_t_initialize(&cm_, config_, nullptr);
        // Taken from the method table and not from rc: finalize is reached through that table, so
        // a manager whose table was set is finalised even when its initialisation reported an
        // error.
        initialised_ = cm_.method != nullptr;
        return rc;
    }
    // Makes the manager again over the same configuration, so that settings written through the
    // first one take effect in the second. The old manager is finalised first, or its stores would
    // be lost when init() fills cm_ again.
    int reinit()
    {
        if (initialised_)
            cm_.method->finalize(&cm_);
        initialised_ = false;
        return init();
    }
    qlnsat_credmgr_t *cm() { return &cm_; }
    const qlnsat_credmgr_method_t *m() const { return cm_.method; }
    atconfig_t *config() const { return config_; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    atconfig_t *config_ = nullptr;
    qlnsat_credmgr_t cm_{};
    bool initialised_ = false;
};

class CredMgr : public ::testing::Test {
protected:
    // Starts with an empty error list and log, so that has_error and log_text answer for the
    // running test alone. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_EQ(register_OIDs(), 0);
        at_err_clear();
        at_test::clear_log();
    }
    void TearDown() override { at_err_clear(); }

    // Issues a credential signed by the test broker. The arguments run from user to type, the
    // reverse of the User helper: cred("alice", "corp", "pam") belongs to User("pam", "corp",
    // "alice"). The key is the same for all credentials, but the serial number rises with each
    // call, so two credentials for one subject are still different certificates.
    pki::Cert cred(const std::string &user, const std::string &domain, const std::string &dtype)
    {
        pki::Spec spec;
        spec.subject = pki::Name::user(user, domain, dtype);
        spec.type = pki::Type::Credential;
        spec.not_before = -86400;
        spec.serial = serial_++;
        return pki::issue(spec, pki::shared_key(2), &pki_.broker());
    }

    // Lives in the fixture and so outlives the Profile in a test body: the manager is finalised
    // while its directories are still in place.
    at_test::TempDir tmp_;
    pki::Pki pki_;
    // GoogleTest makes a new fixture for each test, so the numbering starts again at 100 every
    // time.
    long serial_ = 100;
};

// Checks that a plain initialisation opens all four stores and creates their directories, and that
// the settings have usable defaults without having been written before.
TEST_F(CredMgr, InitialisesItsStoresFromTheConfigurationDefaults)
{
    // One directory serves both purposes without a clash: the profile goes below "profile" and the
    // local-host store below "QLNSat_lhc".
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_NE(p.config(), nullptr);
    ASSERT_EQ(p.init(), 0) << error_trace();
    qlnsat_credmgr_t *cm = p.cm();
    EXPECT_NE(cm->keystore, nullptr);
    EXPECT_NE(cm->certstore, nullptr);
    EXPECT_NE(cm->sys_truststore, nullptr);
    EXPECT_NE(cm->lhc_store, nullptr);
    EXPECT_EQ(p.m()->is_initialized(cm), 1);
    EXPECT_TRUE(is_dir(p.dir() + "/certstore"));
    EXPECT_TRUE(is_dir(p.dir() + "/systruststore"));
    EXPECT_TRUE(is_dir(tmp_.path() + "/QLNSat_lhc"));

    // A value that no getter should answer, so that a getter which returns 0 without writing its
    // result is noticed.
    int32_t v = -1;
    EXPECT_EQ(p.m()->get_security_level(cm, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(p.m()->get_clock_skew_tolerance(cm, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(p.m()->set_clock_skew_tolerance(cm, 300), 0);
    EXPECT_EQ(p.m()->get_clock_skew_tolerance(cm, &v), 0);
    EXPECT_EQ(v, 300);
    // The slot exists in the table but has no working operation behind it; callers get an error
    // code and a record, not a null pointer to call.
    EXPECT_EQ(p.m()->acquire_credential(cm), QLNSAT_ERR_NOTSUPPORTED);
    EXPECT_TRUE(has_error(QLNSAT_ERR_NOTSUPPORTED, "Not supported yet"));

    qlnsat_store_details_t *d = nullptr;
    ASSERT_EQ(p.m()->get_store_details(cm, &d), 0);
    // The directory name is read before the details are freed, and the caller does the freeing.
    EXPECT_EQ(std::string(d->utf8_dir_name), p.dir() + "/certstore");
    at_free(d);
}

// Covers a manager that was never initialised and a null one. The two kinds of operation refuse
// differently: those with a code return it, those that hand out a store return null.
TEST_F(CredMgr, InvalidManagerAndArgumentsAreRefused)
{
    qlnsat_credmgr_t cm{};
    EXPECT_EQ(qlnsat_credmgr_t_initialize(nullptr, nullptr, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "credmgr or lcl_config NULL"));
    // The table comes from the getter because the zeroed manager has a null method pointer and
    // cannot be called through itself.
    const qlnsat_credmgr_method_t *m = get_qlnsat_credmgr_method_t();
    EXPECT_EQ(m->is_initialized(&cm), 0);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "Invalid credmgr object"));
    EXPECT_EQ(m->get_keystore(&cm), nullptr);
    EXPECT_EQ(m->get_certstore(nullptr), nullptr);
}

// Without the local-host directory and without the right to make it, a user other than the
// superuser still gets a manager, and local-host look-ups say that there is no store.
TEST_F(CredMgr, UserWithoutTheLocalHostDirectoryInitialisesAndLocalHostLookupsFail)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    // A parent the unprivileged user may not write: the local-host directory cannot be made.
    std::string locked = tmp_.path() + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    // The unprivileged user has to pass through the temporary directory to reach its home, so the
    // directory is opened for reading and searching but not for writing.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    std::string home = tmp_.path() + "/home";
    // The home is handed to the unprivileged user so that the profile can be created there. Then
    // the local-host directory is the one thing the child cannot make.
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), at_test::kNobody, at_test::kNogroup), 0);
    // The credential is issued in the parent, before the change of user, and the child needs no
    // more than its text.
    pki::Cert leaf = cred("alice", "corp", "pam");
    std::string pem = leaf.pem();

    // The child reports through its exit status, since a GoogleTest failure recorded there would
    // not reach the parent. Every step has its own number, so a status of 14, for instance, points
    // to the local-host look-up; 0 means that all steps passed.
    int status = at_test::run_as_nobody([&] {
        // Built inside the child, so that its files belong to the unprivileged user. It is
        // destroyed when the lambda returns, on the early returns too.
        Profile p(home, locked);
        if (p.config() == nullptr)
            return 10;
        if (p.init() != 0)
            return 11;
        // The manager must come up without the local-host store but still with the profile's own
        // store.
        if (p.cm()->lhc_store != nullptr || p.cm()->certstore == nullptr)
            return 12;
        if (at_test::log_text().find("lhc directory doesn't exist") == std::string::npos)
            return 13;
        // The domain type "localhost" is what sends the look-up to the local-host store; the
        // missing store is then an error and not an empty result.
        User lh("localhost", "host", "alice");
        ChainList list;
        qlnsat_userinfo_t *eff = nullptr;
        at_err_clear();
        int rc = p.m()->get_credentials(p.cm(), lh.get(), nullptr, &list.list, &eff, 0);
        at_free(eff);
        if (rc != QLNSAT_ERR_STATE || !has_error(QLNSAT_ERR_STATE, "cert store NULL") ||
            list.list != nullptr)
            return 14;
        int n = 0;
        // Deleting by user needs the local-host store for this domain type and fails, while
        // deleting by certificate, in the next step, passes over the missing store.
        if (p.m()->delete_credentials(p.cm(), lh.get(), nullptr, &n) != QLNSAT_ERR_STATE)
            return 15;
        // Unknown to both stores there are: with no local-host store that is not a failure.
        char *text = const_cast<char *>(pem.c_str());
        if (p.m()->delete_credential(p.cm(), &text) != 0)
            return 16;
        return 0;
    });
    // Being unable to change the user says nothing about the manager, so it skips the test and
    // does not fail it.
    if (status == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "cannot become the unprivileged user";
    EXPECT_EQ(status, 0);
}

// Follows one credential through the manager: stored as a chain, found by its user, deleted by its
// PEM text, and then no longer found.
TEST_F(CredMgr, StoresFindsAndDeletesAUsersCredential)
{
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    pki::Cert leaf = cred("alice", "corp", "pam");
    // The leaf comes first and its issuer after it; leaf(0) below relies on this order when it is
    // compared with the credential.
    Chain chain({&leaf, &pki_.broker()});
    User u("pam", "corp", "alice");
    ASSERT_EQ(p.m()->store_certificate_chain(p.cm(), u.get(), nullptr, chain.sk, nullptr), 0)
        << error_trace();

    ChainList list;
    qlnsat_userinfo_t *eff = nullptr;
    // The manager also hands back the user it really looked up, which the caller must free.
    ASSERT_EQ(p.m()->get_credentials(p.cm(), u.get(), nullptr, &list.list, &eff, 0), 0);
    ASSERT_NE(eff, nullptr);
    EXPECT_STREQ(eff->name, "alice");
    at_free(eff);
    // The list counts chains, not certificates: the leaf and the broker certificate together make
    // one entry.
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(X509_cmp(list.leaf(0), leaf.get()), 0);

    std::string pem = leaf.pem();
    // The interface takes a pointer to a non-const string. The text stays owned by pem, which must
    // not change while text is in use.
    char *text = const_cast<char *>(pem.c_str());
    EXPECT_EQ(p.m()->delete_credential(p.cm(), &text), 0) << error_trace();
    // Now none of the three stores holds it.
    at_err_clear();
    // All three stores exist here, so a credential unknown to every one of them is an error. In
    // the test without a local-host store the same call returns 0.
    EXPECT_EQ(p.m()->delete_credential(p.cm(), &text), QLNSAT_ERR_NOTFOUND);

    ChainList after;
    eff = nullptr;
    // Finding no credential is a success with an empty list, so callers have to look at the size
    // and not just at the code.
    ASSERT_EQ(p.m()->get_credentials(p.cm(), u.get(), nullptr, &after.list, &eff, 0), 0);
    at_free(eff);
    EXPECT_EQ(after.size(), 0);
}

// For the superuser a local-host credential can lie in several stores at once. The deletion clears
// them all but reports the largest number removed from one store, not the sum.
TEST_F(CredMgr, DeletingALocalHostUsersCredentialsCountsTheLargestStore)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the local-host mirroring runs for the superuser";
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    pki::Cert leaf = cred("root", "host", "localhost");
    Chain chain({&leaf, &pki_.broker()});
    User u("localhost", "host", "root");
    ASSERT_EQ(p.m()->store_certificate_chain(p.cm(), u.get(), nullptr, chain.sk, nullptr), 0)
        << error_trace();
    ChainList list;
    qlnsat_userinfo_t *eff = nullptr;
    ASSERT_EQ(p.m()->get_credentials(p.cm(), u.get(), nullptr, &list.list, &eff, 0), 0)
        << error_trace();
    at_free(eff);
    ASSERT_EQ(list.size(), 1);
    // Starts at -1 to show that the count is written. One chain was stored, so 1 is expected
    // however many stores held a copy; adding up the copies would give a higher number.
    int n = -1;
    ASSERT_EQ(p.m()->delete_credentials(p.cm(), u.get(), nullptr, &n), 0) << error_trace();
    EXPECT_EQ(n, 1);
    ChainList gone;
    eff = nullptr;
    ASSERT_EQ(p.m()->get_credentials(p.cm(), u.get(), nullptr, &gone.list, &eff, 0), 0);
    at_free(eff);
    EXPECT_EQ(gone.size(), 0);
}

// The fallback of "qx": a domain name without an "@" finds every stored chain whose domain
// name contains it ("corp" picks up "corp2" and "corp@realm", never "other"); one with an "@" is
// looked up by the part before it and keeps only chains of the full name.
TEST_F(CredMgr, QxFallbackFindsDomainsContainingTheNameAndKeepsFullNamesExact)
{
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    pki::Cert a = cred("alice", "corp", "qx");
    pki::Cert b = cred("alice", "corp2", "qx");
    pki::Cert c = cred("alice", "corp@realm", "qx");
    pki::Cert d = cred("alice", "other", "qx");
    Chain ca({&a}), cb({&b}), cc({&c}), cd({&d});
    User ua("qx", "corp", "alice"), ub("qx", "corp2", "alice"), uc("qx", "corp@realm", "alice"),
        ud("qx", "other", "alice");
    ASSERT_EQ(p.m()->store_certificate_chain(p.cm(), ua.get(), nullptr, ca.sk, nullptr), 0);
    ASSERT_EQ(p.m()->store_certificate_chain(p.cm(), ub.get(), nullptr, cb.sk, nullptr), 0);
    ASSERT_EQ(p.m()->store_certificate_chain(p.cm(), uc.get(), nullptr, cc.sk, nullptr), 0);
    ASSERT_EQ(p.m()->store_certificate_chain(p.cm(), ud.get(), nullptr, cd.sk, nullptr), 0);

    ChainList list;
    qlnsat_userinfo_t *eff = nullptr;
    ASSERT_EQ(p.m()->get_credentials(p.cm(), ua.get(), nullptr, &list.list, &eff, 0), 0)
        << error_trace();
    at_free(eff);
    ASSERT_EQ(list.size(), 3);
    // The lookup by its own name comes first; the fallback's chains follow, each once.
    EXPECT_EQ(X509_cmp(list.leaf(0), a.get()), 0);
    // The order among the fallback's chains is not fixed, so the loop counts matches instead of
    // comparing positions. It starts at 1 because entry 0 was checked above. A count of 2 would
    // mean that the fallback returned a chain twice.
    int seen_b = 0, seen_c = 0;
    for (int i = 1; i < list.size(); i++) {
        seen_b += X509_cmp(list.leaf(i), b.get()) == 0;
        seen_c += X509_cmp(list.leaf(i), c.get()) == 0;
    }
    EXPECT_EQ(seen_b, 1);
    EXPECT_EQ(seen_c, 1);

    // The full name "corp@realm" keeps only its own chain.
    ChainList full;
    eff = nullptr;
    ASSERT_EQ(p.m()->get_credentials(p.cm(), uc.get(), nullptr, &full.list, &eff, 0), 0)
        << error_trace();
    at_free(eff);
    ASSERT_EQ(full.size(), 1);
    EXPECT_EQ(X509_cmp(full.leaf(0), c.get()), 0);

    // "corp@other" finds nothing by its own name; the retry by "corp" keeps only chains of the
    // full name, so nothing comes back.
    User uo("qx", "corp@other", "alice");
    ChainList none;
    eff = nullptr;
    ASSERT_EQ(p.m()->get_credentials(p.cm(), uo.get(), nullptr, &none.list, &eff, 0), 0)
        << error_trace();
    at_free(eff);
    EXPECT_EQ(none.size(), 0);
}

// A "qx" deletion that removes nothing by its own name retries with the part before the "@"
// and counts what that removes.
TEST_F(CredMgr, QxDeletionRetriesWithTheNameBeforeTheAt)
{
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    pki::Cert a = cred("alice", "corp", "qx");
    Chain ca({&a});
    User ua("qx", "corp", "alice");
    ASSERT_EQ(p.m()->store_certificate_chain(p.cm(), ua.get(), nullptr, ca.sk, nullptr), 0);
    User uat("qx", "corp@realm", "alice");
    // The chain is stored under "corp" but deleted as "corp@realm". The first pass removes 0, the
    // retry with "corp" removes 1, and n must show that 1.
    int n = -1;
    ASSERT_EQ(p.m()->delete_credentials(p.cm(), uat.get(), nullptr, &n), 0) << error_trace();
    EXPECT_EQ(n, 1);
    ChainList left;
    qlnsat_userinfo_t *eff = nullptr;
    ASSERT_EQ(p.m()->get_credentials(p.cm(), ua.get(), nullptr, &left.list, &eff, 0), 0);
    at_free(eff);
    EXPECT_EQ(left.size(), 0);
}

// Tells whether a configuration section can be reached from the root. Both section handles are
// released before returning, and the error records of a failed search are cleared so that they do
// not disturb later has_error checks. The answer is also false when the root cannot be opened.
bool section_exists(atconfig_t *c, const std::string &path)
{
    atconfig_section_t root = nullptr, s = nullptr;
    Str p(path);
    if (atconfig_get_rootsection(c, &root) != 0)
        return false;
    int rc = atconfig_traverse_sections(c, &root, &p.s, 0, &s);
    if (s != nullptr)
        atconfig_release_section(c, &s);
    atconfig_release_section(c, &root);
    at_err_clear();
    return rc == 0;
}

// Two brokers are added to one domain, listed in two ways and removed one by one. The section of
// the domain has to last as long as one broker is left in it and go with the last.
TEST_F(CredMgr, RemovingTheLastBrokerOfADomainRemovesTheDomainSection)
{
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    qlnsat_domaininfo_t dom{const_cast<char *>("pam"), const_cast<char *>("corp")};
    qlnsat_brokerinfo_t b1{const_cast<char *>("b1.example"), 2821};
    qlnsat_brokerinfo_t b2{const_cast<char *>("b2.example"), 1556};
    // Both entries point to the same domain, so they end up as two brokers in one section.
    qlnsat_domain_broker_entry_t e1{&dom, &b1}, e2{&dom, &b2};
    ASSERT_EQ(p.m()->add_domain_broker_entry(p.cm(), &e1, 0), 0) << error_trace();
    ASSERT_EQ(p.m()->add_domain_broker_entry(p.cm(), &e2, 0), 0) << error_trace();

    at_vector_t *v = nullptr;
    ASSERT_EQ(p.m()->get_domain_broker_entries(p.cm(), &v, 0), 0) << error_trace();
    // The entries come back in the order they were added, one for each pair of domain and broker,
    // so "corp" appears twice.
    ASSERT_EQ(at_vector_size(v), 2);
    auto *first = static_cast<qlnsat_domain_broker_entry_t *>(at_vector_get(v, 0));
    auto *second = static_cast<qlnsat_domain_broker_entry_t *>(at_vector_get(v, 1));
    EXPECT_STREQ(first->broker->host, "b1.example");
    EXPECT_STREQ(second->broker->host, "b2.example");
    EXPECT_EQ(second->broker->port, 1556);
    EXPECT_STREQ(second->domain->domainname, "corp");
    // A single at_free releases an entry, so its host and domain strings must be read before this
    // loop. The entries go before the vector, which holds the pointers to them.
    for (int i = 0; i < at_vector_size(v); i++)
        at_free(at_vector_get(v, i));
    at_vector_fini(v, 0);

    qlnsat_brokerinfo_t *brokers = nullptr;
    int count = 0;
    ASSERT_EQ(p.m()->get_brokerinfo(p.cm(), &dom, &brokers, &count), 0) << error_trace();
    EXPECT_EQ(count, 2);
    // The brokers come as one block, unlike the entries above, and need one at_free for the whole
    // array.
    at_free(brokers);

    const std::string section = std::string(AT_DBM_SECTION_NAME) + "\\pam\\corp";
    // Finding the section first proves that the path is spelled correctly; otherwise the check for
    // its absence below could pass for the wrong reason.
    ASSERT_TRUE(section_exists(p.config(), section));
    // After this deletion b2.example remains, so the section must stay. Deleting the second entry
    // empties the domain and takes the section away.
    ASSERT_EQ(p.m()->delete_domain_broker_entry(p.cm(), &e1, 0), 0) << error_trace();
    EXPECT_TRUE(section_exists(p.config(), section));
    ASSERT_EQ(p.m()->delete_domain_broker_entry(p.cm(), &e2, 0), 0) << error_trace();
    EXPECT_FALSE(section_exists(p.config(), section));

    at_err_clear();
    // Repeating the last deletion is reported as an error and not passed over as already done.
    EXPECT_EQ(p.m()->delete_domain_broker_entry(p.cm(), &e2, 0), QLNSAT_ERR_NOTFOUND);
    EXPECT_TRUE(has_error(QLNSAT_ERR_NOTFOUND,
                          "Unable to find the specified domain type entry in the domain broker "
                          "maps"));
    qlnsat_brokerinfo_t empty{const_cast<char *>(""), 0};
    qlnsat_domain_broker_entry_t bad{&dom, &empty};
    EXPECT_EQ(p.m()->add_domain_broker_entry(p.cm(), &bad, 0), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "Invalid entry"));
}

// A refused path must leave the setting as it was, and an accepted path that does not exist yet is
// created.
TEST_F(CredMgr, SystemTrustDirectoryMustBeADirectory)
{
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    // Read before the refused call, so that the value after it can be compared.
    Str before;
    ASSERT_EQ(p.m()->get_system_default_directory_list_string(p.cm(), &before.s), 0);

    std::string file = tmp_.write("plain", "not a directory");
    Str f(file);
    at_err_clear();
    EXPECT_EQ(p.m()->set_system_default_directory_list_string(p.cm(), &f.s),
              QLNSAT_ERR_INVALIDARG);
    Str now;
    ASSERT_EQ(p.m()->get_system_default_directory_list_string(p.cm(), &now.s), 0);
    EXPECT_EQ(now.str(), before.str());

    std::string fresh = tmp_.path() + "/trust-here";
    Str d(fresh);
    // The directory does not exist at this point. The call has to create it, open to its owner
    // alone, before the setting names it.
    ASSERT_EQ(p.m()->set_system_default_directory_list_string(p.cm(), &d.s), 0) << error_trace();
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Str after;
    ASSERT_EQ(p.m()->get_system_default_directory_list_string(p.cm(), &after.s), 0);
    EXPECT_EQ(after.str(), fresh);
}

TEST_F(CredMgr, SystemTrustDirectoryGivenAsALinkIsRefusedAndNothingChanges)
{
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    // A valid setting different from the default is put in place first, so that a refusal which
    // fell back to the default would be noticed too.
    std::string kept = tmp_.path() + "/kept";
    Str k(kept);
    ASSERT_EQ(p.m()->set_system_default_directory_list_string(p.cm(), &k.s), 0) << error_trace();

    std::string target = tmp_.path() + "/someones";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // mkdir applies the umask, so the mode is set again explicitly; the comparison with 0755 at
    // the end needs the exact value.
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    std::string missing = tmp_.path() + "/not-yet";
    // The two cases differ in what following the link would do: with the first an existing
    // directory could be altered, with the second a new one could appear at the link's target.
    struct Row {
        const char *name;
        std::string link_to;
    } rows[] = {{"link to a directory", target}, {"dangling link", missing}};
    for (const Row &row : rows) {
        std::string link = tmp_.path() + "/link";
        // Both rounds use the same link name, and symlink fails when the name is already taken. In
        // the first round there is nothing to remove.
        unlink(link.c_str());
        ASSERT_EQ(symlink(row.link_to.c_str(), link.c_str()), 0) << row.name;
        Str l(link);
        at_err_clear();
        EXPECT_EQ(p.m()->set_system_default_directory_list_string(p.cm(), &l.s),
                  QLNSAT_ERR_INVALIDARG)
            << row.name;
        EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG,
                              "System default trust directory is a symbolic link"))
            << row.name;
        Str now;
        ASSERT_EQ(p.m()->get_system_default_directory_list_string(p.cm(), &now.s), 0);
        EXPECT_EQ(now.str(), kept) << row.name;
        struct stat st {};
        // lstat looks at the link itself, where stat would look at its target; the refused link
        // must not have been replaced by a directory.
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << row.name;
    }
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // A directory created by the manager gets 0700, as the test before shows, so an unchanged 0755
    // means that the target was not touched through the link.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_NE(stat(missing.c_str(), &st), 0);
}

// In the default layout the system trust directory lies inside the profile, and a trust point is
// written to the profile's store alone. Once the setting names another directory, adding and
// removing have to reach both places.
TEST_F(CredMgr, TrustPointGoesToTheProfileStoreOnlyWhenTheSystemDirectoryIsTheProfilesOwn)
{
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    std::string pem = pki_.root().pem();
    char *text = const_cast<char *>(pem.c_str());
    ASSERT_EQ(p.m()->add_trustpoint(p.cm(), &text, nullptr), 0) << error_trace();
    STACK_OF(X509) *roots = nullptr;
    ASSERT_EQ(p.m()->get_all_trustpoints(p.cm(), &roots), 0);
    EXPECT_EQ(sk_X509_num(roots), 1);
    sk_X509_pop_free(roots, X509_free);
    // Counts regular files at any depth. Lock files are left out, because a store may leave one
    // behind without holding a certificate.
    size_t sys_files = 0;
    for (auto &e : std::filesystem::recursive_directory_iterator(p.dir() + "/systruststore"))
        sys_files += e.is_regular_file() && e.path().filename().string().find(".lock") ==
                                                std::string::npos;
    EXPECT_EQ(sys_files, 0u);
    // Removed before the second half, so that the later add starts without the trust point in the
    // profile's store.
    ASSERT_EQ(p.m()->remove_trustpoint(p.cm(), &text), 0) << error_trace();

    // A custom system trust directory receives the trust points as well, once the manager is
    // made again over it.
    std::string custom = tmp_.path() + "/custom-trust";
    Str d(custom);
    ASSERT_EQ(p.m()->set_system_default_directory_list_string(p.cm(), &d.s), 0) << error_trace();
    // Setting the directory changes the configuration, but the open system trust store still
    // belongs to the old one until the manager is made again.
    ASSERT_EQ(p.reinit(), 0) << error_trace();
    ASSERT_EQ(p.m()->add_trustpoint(p.cm(), &text, nullptr), 0) << error_trace();
    size_t custom_files = 0;
    for (auto &e : std::filesystem::recursive_directory_iterator(custom))
        custom_files += e.is_regular_file() && e.path().filename().string().find(".lock") ==
                                                   std::string::npos;
    EXPECT_EQ(custom_files, 1u);
    ASSERT_EQ(p.m()->remove_trustpoint(p.cm(), &text), 0) << error_trace();
    // The tree is counted again from zero: the removal must delete the file from the custom
    // directory as well as from the profile's store.
    custom_files = 0;
    for (auto &e : std::filesystem::recursive_directory_iterator(custom))
        custom_files += e.is_regular_file() && e.path().filename().string().find(".lock") ==
                                                   std::string::npos;
    EXPECT_EQ(custom_files, 0u);
}

// The TLS layer's view: the manager's directories, tolerance and the owner check of a
// local-host peer's file.
TEST_F(CredMgr, ServesTheTlsLayerAsItsCredentialSource)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "local-host credentials are mirrored by the superuser";
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    // The table's functions take the manager as an untyped self, so self must be the very manager
    // that the table is meant to serve.
    const at_tls_credsrc_ops_t *ops = credmgr_tls_credsrc_ops();
    void *self = p.cm();
    Str trusted;
    ASSERT_EQ(ops->get_trusted_store_directory(self, &trusted.s), 0);
    // The TLS layer gets the "trusted" directory inside the profile's certificate store, not the
    // store's top directory.
    EXPECT_EQ(trusted.str(), p.dir() + "/certstore/trusted");
    EXPECT_EQ(ops->get_use_system_default_trust_dir(self), 1);
    ASSERT_EQ(p.m()->set_clock_skew_tolerance(p.cm(), 42), 0);
    // This function returns the tolerance itself, where the manager's own getter returns a code
    // and writes the value through a pointer. The value set through the manager is seen at once,
    // without a new initialisation.
    EXPECT_EQ(ops->get_clock_skew_tolerance(self), 42);

    Str missing;
    // No local-host credential is stored yet, so there is no file whose owner could be checked.
    EXPECT_NE(ops->check_LHC_owner(self, "root", "host", &missing.s), 0);
    pki::Cert leaf = cred("root", "host", "localhost");
    Chain chain({&leaf, &pki_.broker()});
    User u("localhost", "host", "root");
    ASSERT_EQ(p.m()->store_certificate_chain(p.cm(), u.get(), nullptr, chain.sk, nullptr), 0)
        << error_trace();
    Str path;
    ASSERT_EQ(ops->check_LHC_owner(self, "root", "host", &path.s), 0) << error_trace();
    // The file name is built from the subject alone, so the TLS layer can find a peer's file
    // knowing just the user and host names.
    EXPECT_EQ(path.str(), tmp_.path() + "/QLNSat_lhc/" +
                              pki::old_hash(pki::Name::user("root", "host", "localhost")) + ".0");
    // The same file checked for another owner is refused.
    at_err_clear();
    Str nobody("nobody"), host("host");
    // The file was written by root, so asking for "nobody" fails although the certificate and the
    // file are unchanged. The log names both owners.
    EXPECT_EQ(p.m()->check_LHC_owner(p.cm(), leaf.get(), &nobody.s, &host.s, 0, nullptr),
              QLNSAT_ERR_CREDENTIAL);
    EXPECT_NE(at_test::log_text().find("owned by root expected nobody"), std::string::npos)
        << at_test::log_text();
}

// The superuser's read of a local-host credential mirrors the profile's copy into the
// local-host store when the profile's store and the system trust store agree, and clears all
// copies when they disagree.
TEST_F(CredMgr, LocalHostReadReconcilesTheThreeCopies)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the reconciliation runs for the superuser";
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    qlnsat_credmgr_t *cm = p.cm();
    User u("localhost", "host", "root");
    pki::Cert one = cred("root", "host", "localhost");
    // Same subject, key and issuer as the first credential but another serial number, so the
    // stores holding one and two disagree about the same user.
    pki::Cert two = cred("root", "host", "localhost");
    Chain c1({&one, &pki_.broker()}), c2({&two, &pki_.broker()});

    // The same chain in the profile's and the system store, none in the local-host store.
    ASSERT_EQ(cm->certstore->method->store_certificate_chain(cm->certstore, c1.sk, u.get(),
                                                             nullptr, nullptr), 0);
    ASSERT_EQ(cm->sys_truststore->method->store_certificate_chain(cm->sys_truststore, c1.sk,
                                                                  u.get(), nullptr, nullptr), 0);
    ChainList got;
    qlnsat_userinfo_t *eff = nullptr;
    ASSERT_EQ(p.m()->get_credentials(cm, u.get(), nullptr, &got.list, &eff, 0), 0)
        << error_trace();
    at_free(eff);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(X509_cmp(got.leaf(0), one.get()), 0);
    ChainList lhc;
    // Read from the store directly, since a look-up through the manager could itself change what
    // is being checked.
    ASSERT_EQ(cm->lhc_store->method->retrieve_cert_chains(cm->lhc_store, u.get(), nullptr,
                                                          &lhc.list), 0);
    ASSERT_EQ(lhc.size(), 1);
    EXPECT_EQ(X509_cmp(lhc.leaf(0), one.get()), 0);

    // The system store now holds another chain: every copy goes, twice over.
    int n = 0;
    // The first chain is removed first, so that the system store holds nothing but the second one
    // and the disagreement is complete.
    ASSERT_EQ(cm->sys_truststore->method->delete_credentials(cm->sys_truststore, u.get(), nullptr,
                                                             &n), 0);
    ASSERT_EQ(cm->sys_truststore->method->store_certificate_chain(cm->sys_truststore, c2.sk,
                                                                  u.get(), nullptr, nullptr), 0);
    // Round 0 meets the disagreement and clears the copies. Round 1 shows that the empty state
    // lasts: a copy left in any store could otherwise come back with the next read.
    for (int round = 0; round < 2; round++) {
        ChainList none;
        eff = nullptr;
        ASSERT_EQ(p.m()->get_credentials(cm, u.get(), nullptr, &none.list, &eff, 0), 0)
            << "round " << round << error_trace();
        at_free(eff);
        EXPECT_EQ(none.size(), 0) << "round " << round;
    }
    ChainList profile;
    // The empty answer could come from the manager alone, so the profile's store is asked directly
    // whether its copy is really gone.
    ASSERT_EQ(cm->certstore->method->retrieve_cert_chains(cm->certstore, u.get(), nullptr,
                                                          &profile.list), 0);
    EXPECT_EQ(profile.size(), 0);
}

// The last argument decides what a missing section means: with -1 the listing succeeds and is
// empty, with 0 it insists on the local section and fails.
TEST_F(CredMgr, DomainMapListingWithoutTheManagersSection)
{
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    atconfig_section_t root = nullptr;
    ASSERT_EQ(atconfig_get_rootsection(p.config(), &root), 0);
    Str security("Security");
    // The manager's section lies below "Security", so removing this one takes it away as well. It
    // happens after init(), which needs a working configuration.
    ASSERT_EQ(atconfig_remove_section(p.config(), &root, &security.s, 1), 0) << error_trace();
    atconfig_release_section(p.config(), &root);

    at_vector_t *v = nullptr;
    ASSERT_EQ(p.m()->get_domain_broker_entries(p.cm(), &v, -1), 0);
    EXPECT_EQ(at_vector_size(v), 0);
    at_vector_fini(v, 0);
    // Reset after the first vector was released, so that the final check shows that the failing
    // call handed out nothing.
    v = nullptr;
    EXPECT_EQ(p.m()->get_domain_broker_entries(p.cm(), &v, 0), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG,
                          "get_credmgr_section failed and is_global is set to false"));
    EXPECT_EQ(v, nullptr);
}

// Watches the configuration file itself: setting the flag to the value it already has must not
// write the file, and a real change must.
TEST_F(CredMgr, FirstBrokerFlagIsWrittenOnlyWhenItChanges)
{
    Profile p(tmp_.path(), tmp_.path());
    ASSERT_EQ(p.init(), 0) << error_trace();
    Str src;
    ASSERT_EQ(atconfig_get_source_name(p.config(), &src.s), 0);
    struct stat before {}, after {};
    // Taken after init(), so that anything the initialisation writes does not count as a change.
    ASSERT_EQ(stat(src.str().c_str(), &before), 0);
    ASSERT_EQ(p.m()->set_is_first_broker_flag(p.cm(), 0), 0);
    ASSERT_EQ(stat(src.str().c_str(), &after), 0);
    // The inode number shows a file replaced by a new one and the modification time shows one
    // written in place, so both must be the same.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    ASSERT_EQ(p.m()->set_is_first_broker_flag(p.cm(), 1), 0);
    int32_t v = 0;
    ASSERT_EQ(p.m()->get_is_first_broker_flag(p.cm(), &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(stat(src.str().c_str(), &after), 0);
    // Either way of saving is accepted, a new file or a write in place, so one difference is
    // enough.
    EXPECT_TRUE(after.st_ino != before.st_ino || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                after.st_mtim.tv_sec != before.st_mtim.tv_sec);
}

}  // namespace
