// Private domain repositories: the repositories of a broker profile, domain names and their
// forms, principals with their password digests, the administrator check and the audit
// records, and two processes adding principals to one repository at once.
#include "qlnsat_pdr.h"

#include <openssl/sha.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/brokeradmin/admin_test_support.h"
#include "client/brokeradmin/at_admin.h"
#include "client/brokeradmin/pdradmin.h"
#include "client/common/at_alloc.h"
#include "qlnsat_cert.h"
#include "qlnsat_errors.h"

using admin_test::after_header;
using admin_test::BrokerProfile;
using admin_test::kBroker;
using admin_test::kPlugins;

namespace {

// A broker profile (both roles) whose private-domain plug-in names two repository files.
class Repositories {
public:
    // Both repository files are created empty and named in the plug-in section before open() runs.
    // Only ClusterName is set, so the two broker tags are still absent when the repositories are
    // first listed.
    explicit Repositories(const std::string &version = "6.0", int mode = 3) : p_(mode, version)
    {
        rb_file_ = p_.dir().write("rb.conf", "");
        ab_file_ = p_.dir().write("ab.conf", "");
        std::string qx = std::string(kPlugins) + "\\qx";
        p_.set_string(qx, "PluginSharedLibFileName", "/opt/QLNSat/lib/libqx.so");
        p_.set_string(qx, "RBAuthSourceLocation", rb_file_);
        p_.set_string(qx, "ABAuthSourceLocation", ab_file_);
        p_.set_string(kBroker, "ClusterName", "clu");
    }

    // Opens the profile and lists its repositories (as root).
    void open()
    {
        ASSERT_EQ(p_.open(), 0);
        ASSERT_EQ(qlnsAtGetPDRs(p_.handle(), &pdrs_, &count_), 0);
    }
    // The destructor body runs before the members are destroyed, so the array is released while
    // the profile it was listed from still exists.
    ~Repositories() { at_free(pdrs_); }

    // Looks a repository up by the type in its attributes, so the tests do not depend on the order
    // of the listing. The pointer returned is borrowed from pdrs_ and ends with this object;
    // nullptr means that no listed repository has that kind, or that open() has not filled the
    // list.
    pdr_handle_t *find(int kind)
    {
        for (int i = 0; i < count_; i++) {
            pd_attribs_t *a = nullptr;
            if (qlnsAtGetPDAttribs(pdrs_[i], &a) == 0 && a->type == kind) {
                at_free(a);
                return pdrs_[i];
            }
            at_free(a);
        }
        return nullptr;
    }
    pdr_handle_t *rb() { return find(QLNSAT_PDR_ROOT_BROKER); }
    pdr_handle_t *ab() { return find(QLNSAT_PDR_AUTH_BROKER); }
    BrokerProfile &profile() { return p_; }
    int count() const { return count_; }
    const std::string &ab_file() const { return ab_file_; }
    const std::string &rb_file() const { return rb_file_; }

private:
    BrokerProfile p_;
    std::string rb_file_, ab_file_;
    pdr_handle_t **pdrs_ = nullptr;
    int count_ = 0;
};

// Returns the 20 raw digest bytes, not hexadecimal text. The string is built with an explicit
// length because a digest may contain zero bytes.
std::string sha1_of(const std::string &bytes)
{
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), md);
    return std::string(reinterpret_cast<char *>(md), sizeof md);
}

// Opens the file anew on every call, so a test sees what is stored at that moment. The result code
// is dropped; v starts empty, so comparing it with a digest exposes a value that was not read.
std::string stored_password(const std::string &file, const std::string &path)
{
    atconfig_test::Store s(file);
    std::string v;
    s.get_binary(path, "PD_password", &v);
    return v;
}

// Fills in a domain record by hand, without looking the domain up or creating it. The name is
// borrowed, which suits the string literals passed here, and the record is a plain value that must
// not go to at_free.
pd_domain_t domain_of(pdr_handle_t *pdr, const char *name)
{
    return pd_domain_t{pdr, const_cast<char *>(name)};
}

TEST(PdrApi, ABrokerOfBothRolesHasTheRootAndTheBrokerRepository)
{
    Repositories r;
    r.open();
    ASSERT_EQ(r.count(), 2);
    pd_attribs_t *a = nullptr;
    ASSERT_EQ(qlnsAtGetPDAttribs(r.rb(), &a), 0);
    EXPECT_EQ(a->is_root, 1);
    EXPECT_EQ(a->pd_store_details->store_type, QLNSAT_STORE_FILE);
    EXPECT_EQ(std::string(a->pd_store_details->utf8_dir_name), r.rb_file());
    at_free(a);
    char *tag = nullptr;
    ASSERT_EQ(qlnsAtGetPDRTag(r.ab(), &tag), 0);
    EXPECT_STREQ(tag, "clu");
    at_free(tag);
    // The missing tags took the default (the cluster name), and each private domain exists.
    EXPECT_EQ(r.profile().get_string(kBroker, "RootBrokerTag"), "clu");
    EXPECT_EQ(r.profile().get_string(kBroker, "AuthBrokerTag"), "clu");
    atconfig_test::Store rb(r.rb_file());
    // The starting values differ from the expected 1 and 0, so the checks below can pass only if
    // both numbers were really read from the file.
    int32_t state = 0, expiry = 7;
    EXPECT_EQ(rb.get_int("root", "PD_state", &state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(rb.get_int("root", "PD_expiryinterval", &expiry), 0);
    EXPECT_EQ(expiry, 0);
    EXPECT_EQ(qlnsAtSetPDAttribs(r.rb(), nullptr), QLNSAT_ERR_NOTSUPPORTED);

    pd_domain_t **domains = nullptr;
    int n = 0;
    ASSERT_EQ(qlnsAtGetPDDomains(r.ab(), &domains, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(domains[0]->name, "broker@clu");
    at_free(domains);
}

TEST(PdrApi, PasswordIsTheSha1OfNameAndPassword)
{
    Repositories r;
    r.open();
    pd_domain_t *d = nullptr;
    ASSERT_EQ(qlnsAtCreatePDDomain(r.ab(), "dom@clu", nullptr, &d), 0);
    pd_prpl_t *prpl = nullptr;
    ASSERT_EQ(qlnsAtCreatePDPrincipal(d, "alice", "secret1", nullptr, &prpl), 0);
    // The domain was created as dom@clu, yet the key holds the short name dom, and a backslash
    // separates it from the principal.
    std::string stored = stored_password(r.ab_file(), "dom\\alice");
    ASSERT_EQ(stored.size(), 20u);
    // Name and password are joined with nothing between them, so alice with secret1 gives the
    // SHA-1 of alicesecret1.
    EXPECT_EQ(stored, sha1_of("alicesecret1"));
    EXPECT_STREQ(prpl->name, "alice");
    EXPECT_STREQ(prpl->domain, "dom@clu");
    at_free(prpl);
    at_free(d);
}

TEST(PdrApi, NamesAndPasswordsOutsideTheirLengthsAreRefused)
{
    Repositories r;
    r.open();
    pd_domain_t d = domain_of(r.ab(), "broker");
    pd_prpl_t *prpl = nullptr;
    // The length rows probe both sides of the upper limit: 64 bytes are accepted and 65 refused,
    // for name and password alike. A password that is too long returns the same code as one that
    // is too short, and so it is with names.
    struct Row {
        const char *name;
        std::string user, password;
        int rc;
    } rows[] = {
        {"four-byte password", "bob", "four", QLNSAT_ERR_PRPLPASSWDSHORT},
        {"65-byte password", "bob", std::string(65, 'p'), QLNSAT_ERR_PRPLPASSWDSHORT},
        {"65-byte name", std::string(65, 'n'), "secret1", QLNSAT_ERR_PRPLNAMESHORT},
        {"empty name", "", "secret1", QLNSAT_ERR_PRPLNAMESHORT},
        {"name with a backslash", "a\\b", "secret1", QLNSAT_ERR_INVALIDARG},
        {"64-byte name", std::string(64, 'n'), std::string(64, 'p'), 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(qlnsAtCreatePDPrincipal(&d, row.user.c_str(), row.password.c_str(), nullptr,
                                          &prpl),
                  row.rc);
        at_free(prpl);
        prpl = nullptr;
    }
}

TEST(PdrApi, ChangingAPassword)
{
    Repositories r;
    r.open();
    pd_domain_t d = domain_of(r.ab(), "broker");
    pd_prpl_t *prpl = nullptr;
    ASSERT_EQ(qlnsAtCreatePDPrincipal(&d, "carol", "first-pw", nullptr, &prpl), 0);
    const std::string before = stored_password(r.ab_file(), "broker\\carol");

    EXPECT_EQ(qlnsAtChangePassword(prpl, "wrong-pw", "second-pw", "second-pw"),
              QLNSAT_ERR_PRPLPASSWORD);
    // The old password is right here; only the repetition of the new one differs, in its last
    // letter, and the code is the same as for a wrong old password.
    EXPECT_EQ(qlnsAtChangePassword(prpl, "first-pw", "second-pw", "second-px"),
              QLNSAT_ERR_PRPLPASSWORD);
    EXPECT_EQ(stored_password(r.ab_file(), "broker\\carol"), before);

    ASSERT_EQ(qlnsAtChangePassword(prpl, "first-pw", "second-pw", "second-pw"), 0);
    EXPECT_EQ(stored_password(r.ab_file(), "broker\\carol"), sha1_of("carolsecond-pw"));
    // A null old password skips the comparison with the stored one: the change succeeds though
    // second-pw was not supplied.
    ASSERT_EQ(qlnsAtChangePassword(prpl, nullptr, "third-pw", "third-pw"), 0);
    EXPECT_EQ(stored_password(r.ab_file(), "broker\\carol"), sha1_of("carolthird-pw"));

    // The record is well formed but names an account that was not created, and a password change
    // must refuse it, not create it. Its strings are literals, so it is not freed.
    pd_prpl_t ghost{r.ab(), const_cast<char *>("broker"), const_cast<char *>("ghost")};
    EXPECT_EQ(qlnsAtChangePassword(&ghost, nullptr, "third-pw", "third-pw"),
              QLNSAT_ERR_PRPLNOTINDOMAIN);
    at_free(prpl);
}

TEST(PdrApi, AStoredPasswordOfAnotherLengthNeverAuthenticates)
{
    Repositories r;
    r.open();
    pd_domain_t d = domain_of(r.ab(), "broker");
    pd_prpl_t *prpl = nullptr;
    ASSERT_EQ(qlnsAtCreatePDPrincipal(&d, "dave", "dave-pw", nullptr, &prpl), 0);
    {
        atconfig_test::Store s(r.ab_file());
        std::string digest = sha1_of("davedave-pw");
        // The value is 21 bytes: the correct 20-byte digest and one more. A comparison over the
        // first 20 bytes alone would accept it, so both checks below need the length to count as
        // well.
        ASSERT_EQ(s.set_binary("broker\\dave", "PD_password", digest + "x"), 0);
    }
    EXPECT_EQ(qlnsAtChangePassword(prpl, "dave-pw", "new-pw1", "new-pw1"), QLNSAT_ERR_PRPLPASSWORD);
    EXPECT_EQ(pdradmin_authenticate_user(r.ab(), "dave", "dave-pw", "broker"),
              ADMIN_ERR_PASSWORD_MISMATCH);
    at_free(prpl);
}

TEST(PdrApi, DomainNamesOfTheAuthenticationBrokersRepository)
{
    Repositories r;
    r.open();
    pd_domain_t *d = nullptr;
    // The part after the at sign must be the repository's own tag, and elsewhere is not clu. The
    // two calls below fail for the name itself: root is refused in this repository, and a
    // backslash would split the key of a stored principal.
    EXPECT_EQ(qlnsAtCreatePDDomain(r.ab(), "dom@elsewhere", nullptr, &d), QLNSAT_ERR_PDR);
    EXPECT_EQ(qlnsAtCreatePDDomain(r.ab(), "root", nullptr, &d), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtCreatePDDomain(r.ab(), "a\\b", nullptr, &d), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(d, nullptr);
    // The tag compares without regard to case.
    ASSERT_EQ(qlnsAtCreatePDDomain(r.ab(), "dom@CLU", nullptr, &d), 0);
    at_free(d);
    // An existing domain is reported and stays as it is.
    int expiry = 99;
    pd_domain_attribs_t attrs{nullptr, &expiry};
    // Without a tag the name means the same domain as dom@CLU created above. The interval 99
    // passed along must not reach the stored domain, which the read of 0 further down confirms.
    EXPECT_EQ(qlnsAtCreatePDDomain(r.ab(), "dom", &attrs, &d), QLNSAT_ERR_DOMAINEXISTS);
    EXPECT_EQ(d, nullptr);
    pd_domain_t *found = nullptr;
    ASSERT_EQ(qlnsAtFindPDDomain(r.ab(), "dom@clu", &found), 0);
    pd_domain_attribs_t *got = nullptr;
    ASSERT_EQ(qlnsAtGetPDDomainAttribs(found, &got), 0);
    EXPECT_STREQ(got->name, "dom@clu");
    EXPECT_EQ(*got->expiry, 0);
    at_free(got);
    ASSERT_EQ(qlnsAtSetPDDomainAttribs(found, &attrs), 0);
    ASSERT_EQ(qlnsAtGetPDDomainAttribs(found, &got), 0);
    EXPECT_EQ(*got->expiry, 99);
    at_free(got);
    ASSERT_EQ(qlnsAtDeletePDDomain(found), 0);
    at_free(found);
    // found still holds the freed address at this point, so the nullptr check below proves that a
    // failed lookup clears its output.
    EXPECT_EQ(qlnsAtFindPDDomain(r.ab(), "dom", &found), QLNSAT_ERR_NOTFOUND);
    EXPECT_EQ(found, nullptr);
}

TEST(PdrApi, TheRootBrokersRepositoryHoldsOnlyItsPrivateDomain)
{
    Repositories r;
    r.open();
    pd_domain_t *d = nullptr;
    EXPECT_EQ(qlnsAtCreatePDDomain(r.rb(), "dom", nullptr, &d), QLNSAT_ERR_INVALIDCALL);
    // The root broker's private domain already exists once the repositories are listed. Principals
    // can be added to it, but it cannot be deleted.
    pd_domain_t root = domain_of(r.rb(), "root@clu");
    EXPECT_EQ(qlnsAtDeletePDDomain(&root), QLNSAT_ERR_INVALIDCALL);
    pd_prpl_t *prpl = nullptr;
    ASSERT_EQ(qlnsAtCreatePDPrincipal(&root, "rbadmin", "rb-secret", nullptr, &prpl), 0);
    at_free(prpl);
    pd_domain_t other = domain_of(r.rb(), "other");
    EXPECT_EQ(qlnsAtCreatePDPrincipal(&other, "x", "secret1", nullptr, &prpl),
              QLNSAT_ERR_INVALIDARG);
    pd_prpl_t **prpls = nullptr;
    int n = 0;
    ASSERT_EQ(qlnsAtGetPDPrincipals(&root, &prpls, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(prpls[0]->name, "rbadmin");
    EXPECT_STREQ(prpls[0]->domain, "root@clu");
    at_free(prpls);
}

TEST(PdrApi, CreatingAnExistingPrincipalKeepsItsPassword)
{
    Repositories r;
    r.open();
    pd_domain_t d = domain_of(r.ab(), "broker");
    pd_prpl_t *prpl = nullptr;
    ASSERT_EQ(qlnsAtCreatePDPrincipal(&d, "erin", "erin-pw1", nullptr, &prpl), 0);
    at_free(prpl);
    prpl = nullptr;
    EXPECT_EQ(qlnsAtCreatePDPrincipal(&d, "erin", "other-pw", nullptr, &prpl),
              QLNSAT_ERR_PRPLEXISTS);
    EXPECT_EQ(prpl, nullptr);
    EXPECT_EQ(stored_password(r.ab_file(), "broker\\erin"), sha1_of("erinerin-pw1"));
    EXPECT_EQ(pdradmin_authenticate_user(r.ab(), "erin", "erin-pw1", "broker"), 0);
}

TEST(PdrApi, PrincipalAttributesAreStoredAsGivenAndFlagsAsZeroOrOne)
{
    Repositories r;
    r.open();
    pd_domain_t d = domain_of(r.ab(), "broker");
    int expiry = 3600;
    // The fields are positional: no name, the interval, type 7, then four flags given as 5, 0, 1
    // and 2. The type comes back unchanged, while the flags come back as 1, 0, 1 and 1.
    pd_prpl_attribs_t set{nullptr, &expiry, 7, 5, 0, 1, 2};
    pd_prpl_t *prpl = nullptr;
    ASSERT_EQ(qlnsAtCreatePDPrincipal(&d, "frank", "frank-pw", &set, &prpl), 0);
    pd_prpl_attribs_t *got = nullptr;
    ASSERT_EQ(qlnsAtGetPDPrincipalAttribs(prpl, &got), 0);
    EXPECT_STREQ(got->name, "frank");
    EXPECT_EQ(*got->expiry, 3600);
    EXPECT_EQ(got->prpl_type, 7);
    EXPECT_EQ(got->can_proxy, 1);
    EXPECT_EQ(got->can_accept_proxy, 0);
    EXPECT_EQ(got->is_broker_admin, 1);
    EXPECT_EQ(got->is_domain_admin, 1);
    at_free(got);
    // A null interval means leave it alone: the read after the update still gives 3600, while
    // can_proxy goes from 1 to 0.
    set.expiry = nullptr;
    set.can_proxy = 0;
    ASSERT_EQ(qlnsAtSetPDPrincipalAttribs(prpl, &set), 0);
    ASSERT_EQ(qlnsAtGetPDPrincipalAttribs(prpl, &got), 0);
    EXPECT_EQ(*got->expiry, 3600);
    EXPECT_EQ(got->can_proxy, 0);
    at_free(got);
    int32_t interval = 0;
    EXPECT_EQ(pdradmin_resolve_user_expiry_interval(r.ab(), "frank", "broker", &interval), 0);
    EXPECT_EQ(interval, 3600);
    ASSERT_EQ(qlnsAtDeletePDPrincipal(prpl), 0);
    // Deleting in the repository does not release prpl, so the same record can be used for the
    // second, refused deletion and is freed at the end.
    EXPECT_EQ(qlnsAtDeletePDPrincipal(prpl), QLNSAT_ERR_PRPLNOTINDOMAIN);
    pd_prpl_t *found = nullptr;
    EXPECT_EQ(qlnsAtFindPDPrincipal(r.ab(), "broker", "frank", &found), QLNSAT_ERR_NOTFOUND);
    at_free(prpl);
}

TEST(PdrApi, ChangesAreAudited)
{
    Repositories r;
    r.open();
    size_t first = r.profile().audit().size(); // the default tags written on listing
    pd_domain_t *d = nullptr;
    ASSERT_EQ(qlnsAtCreatePDDomain(r.ab(), "sales@clu", nullptr, &d), 0);
    int expiry = 60;
    pd_domain_attribs_t attrs{nullptr, &expiry};
    ASSERT_EQ(qlnsAtSetPDDomainAttribs(d, &attrs), 0);
    pd_prpl_t *prpl = nullptr;
    ASSERT_EQ(qlnsAtCreatePDPrincipal(d, "gina", "gina-pw1", nullptr, &prpl), 0);
    ASSERT_EQ(qlnsAtChangePassword(prpl, nullptr, "gina-pw2", "gina-pw2"), 0);
    ASSERT_EQ(qlnsAtDeletePDPrincipal(prpl), 0);
    ASSERT_EQ(qlnsAtDeletePDDomain(d), 0);
    // The failed deletion adds a record of its own, which makes seven: six for the changes and
    // this one.
    EXPECT_EQ(qlnsAtDeletePDDomain(d), QLNSAT_ERR_NOSUCHDOMAIN);
    at_free(prpl);
    at_free(d);
    std::vector<std::string> lines = r.profile().audit();
    ASSERT_EQ(lines.size(), first + 7);
    std::vector<std::string> want = {
        "66,3,PDR,PD Domain sales@clu is created.",
        "24,0,PD_domain,Credential expiry of the ab's domain sales@clu is set to 60 seconds",
        "37,2,PD_domain,Account gina is created in domain sales@clu.",
        "35,2,PD_domain,Password changed for account name gina in domain sales@clu.",
        "41,2,PD_domain,Account gina is removed from domain sales@clu",
        "64,2,PDR,PD Domain sales@clu is deleted.",
        "65,1,PDR,An attempt to delete PD Domain sales@clu failed.",
    };
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(after_header(lines[first + i]), want[i]) << i;
}

TEST(PdrApi, AShortNameBrokerStoresDomainsUnderTheirShortName)
{
    for (const char *version : {"6.0", "4.0"}) {
        SCOPED_TRACE(version);
        Repositories r(version);
        r.open();
        pd_domain_t *d = nullptr;
        ASSERT_EQ(qlnsAtCreatePDDomain(r.ab(), "eng@clu", nullptr, &d), 0);
        at_free(d);
        atconfig_test::Store s(r.ab_file());
        int32_t state = 0;
        // Of the two versions tried, 6.0 keys the domain as eng and 4.0 as eng@clu. The second
        // lookup makes sure that the other form was not written too.
        bool short_names = std::string(version) == "6.0";
        EXPECT_EQ(s.get_int(short_names ? "eng" : "eng@clu", "PD_state", &state), 0);
        EXPECT_EQ(s.get_int(short_names ? "eng@clu" : "eng", "PD_state", &state),
                  QLNSAT_ERR_NOTFOUND);
        pd_domain_t **domains = nullptr;
        int n = 0;
        ASSERT_EQ(qlnsAtGetPDDomains(r.ab(), &domains, &n), 0);
        ASSERT_EQ(n, 2);
        // Callers see the full name whichever form is stored. Index 0 is the broker's private
        // domain made on listing, so the new domain is at index 1.
        EXPECT_STREQ(domains[1]->name, "eng@clu");
        at_free(domains);
    }
}

TEST(PdrApi, WithoutAdministratorRightsListingAndChangesAreRefusedAndAudited)
{
    Repositories r;
    r.open();
    size_t first = r.profile().audit().size();
    std::string before = atconfig_test::slurp(r.ab_file());
    // The repositories were opened with full rights beforehand; only the calls in this function
    // run without them. Its return value carries the verdict, 10 for the listing and 11 for the
    // new principal, so a failure tells which call misbehaved.
    int rc = at_test::run_as_nobody([&] {
        pdr_handle_t **pdrs = nullptr;
        int n = 0;
        if (qlnsAtGetPDRs(r.profile().handle(), &pdrs, &n) != QLNSAT_ERR_NEEDSUPERUSER ||
            pdrs != nullptr)
            return 10;
        pd_domain_t d = domain_of(r.ab(), "broker");
        pd_prpl_t *prpl = nullptr;
        if (qlnsAtCreatePDPrincipal(&d, "hank", "hank-pw1", nullptr, &prpl) !=
            QLNSAT_ERR_NEEDSUPERUSER)
            return 11;
        return 0;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "cannot become an unprivileged user";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(atconfig_test::slurp(r.ab_file()), before);
    std::vector<std::string> lines = r.profile().audit();
    ASSERT_EQ(lines.size(), first + 2);
    EXPECT_EQ(after_header(lines[first]), "63,1,Authorization,An attempt to execute administrative "
                                          "operations (Admin_GetPDRs) by a non privilege user.");
    EXPECT_EQ(after_header(lines[first + 1]),
              "63,1,Authorization,An attempt to execute administrative operations "
              "(CreatePrincipal) by a non privilege user.");
}

TEST(PdrApi, NoBrokerProfileNoRepositories)
{
    admin_test::TestHandle none;
    none.type = 0;
    pdr_handle_t **pdrs = nullptr;
    int n = 0;
    EXPECT_EQ(qlnsAtGetPDRs(&none, &pdrs, &n), QLNSAT_ERR_NOTBROKERPROFILE);
    EXPECT_EQ(qlnsAtGetPDRs(nullptr, &pdrs, &n), QLNSAT_ERR_INVALIDARG);
    // A broker profile without a private-domain plug-in has none to list.
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    EXPECT_EQ(qlnsAtGetPDRs(p.handle(), &pdrs, &n), QLNSAT_ERR_PDRUNAVAILABLE);
}

TEST(PdrProcesses, TwoProcessesAddingPrincipalsAtOnceLoseNone)
{
    constexpr int kEach = 500;
    at_test::TempDir dir;
    std::string file = dir.write("ab.conf", "");
    {
        // The repository is set up before the forks, so neither child has to create it. Later
        // calls with the same arguments open the existing file and keep its principals, as the
        // final count relies on.
        pdr_handle_t *pdr = nullptr;
        ASSERT_EQ(pdradmin_create_ABPDR(file.c_str(), "clu", "clu", 0, 1, &pdr), 0);
        pdradmin_free(pdr);
    }
    auto adder = [&](const std::string &who) {
        pid_t pid = fork();
        if (pid == 0) {
            pdr_handle_t *pdr = nullptr;
            // _exit ends the child without returning into the test runner or flushing output
            // buffers copied from the parent; 10 and 11 tell a failed open from a failed addition.
            if (pdradmin_create_ABPDR(file.c_str(), "clu", "clu", 0, 1, &pdr) != 0)
                _exit(10);
            for (int i = 0; i < kEach; i++) {
                std::string name = who + std::to_string(i);
                if (pdradmin_add_user(pdr, name.c_str(), "secret1", "broker") != 0)
                    _exit(11);
            }
            pdradmin_free(pdr);
            _exit(0);
        }
        return pid;
    };
    // Both children are started before either is waited for, so that their writes can overlap. The
    // names run from a0 to a499 and from b0 to b499, so the two do not collide.
    pid_t a = adder("a"), b = adder("b");
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    pdr_handle_t *pdr = nullptr;
    ASSERT_EQ(pdradmin_create_ABPDR(file.c_str(), "clu", "clu", 0, 1, &pdr), 0);
    at_vector_t *v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    ASSERT_EQ(pdradmin_listusers(pdr, "broker", v), 0);
    // Twice 500 gives 1000 principals. If one process wrote back a copy read before the other's
    // addition, the count would come out lower.
    EXPECT_EQ(at_vector_size(v), 2 * kEach);
    at_vector_fini(v, 1);
    EXPECT_EQ(pdradmin_authenticate_user(pdr, "b499", "secret1", "broker"), 0);
    pdradmin_free(pdr);
}

}  // namespace
