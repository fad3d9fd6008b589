// "renewcredential", "deletecred" and "deleteexpiredcreds" on credentials the tool obtained
// itself: the built tool in a namespace of its own against two test brokers on loopback (each
// with its own answers, both issuing from the test PKI), through the real library.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/handlers_auth.h"
#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "wqnat_credops_test_support.h"

namespace {

namespace tb = qlns::testbroker;
namespace tp = qlns::testpki;
using wqnat_test::Result;
using wqnat_test::Wqnat;
using wqnat_test::error;
using wqnat_test::header;
using wqnat_test::kFooter;
using wqnat_test::plain;

const std::string kSecret = "Zq9secret";

// One test broker with its own answers.
struct TestBroker {
    // The broker starts in the constructor's body, after both handler sets have been built on it,
    // so no connection is served before they exist.
    TestBroker(tp::Pki &pki, const std::string &chain)
        : broker(tb::Broker::Options{chain, pki.dir() + "/broker-key.pem"}), proxy(broker, pki),
          auth(broker, pki)
    {
        broker.start();
    }
    // Stopping here, before the members are destroyed, keeps the broker from running while its
    // handlers go away.
    ~TestBroker() { broker.stop(); }
    std::string arg() const { return "127.0.0.1:" + std::to_string(broker.port()); }
    // The Renew commands it received.
    size_t renewals() const
    {
        size_t n = 0;
        // The comparison adds 1 only for a command that begins with this text; a match further in,
        // or none, adds 0.
        for (const std::string &c : auth.commands())
            n += c.find("<command=\"Renew\"") == 0;
        return n;
    }
    // Renewals: the first refused ones refused, the rest as accept says.
    void answers(int refused, bool accept = true)
    {
        // Starts from default answers each time, so nothing set by an earlier call carries over.
        tb::AuthAnswers a;
        a.refused_renewals = refused;
        a.accept_renewal = accept;
        auth.set(a);
    }

    // Must stay declared before the handlers: members are built in this order, and both handlers
    // are constructed from the broker.
    tb::Broker broker;
    tb::ProxyHandlers proxy;
    tb::AuthHandlers auth;
};

// The test PKI and the two brokers are made once for the whole suite, while each test gets its own
// tool_ and so its own credential store. The brokers' command and issue records therefore grow
// from test to test, and tests have to compare against a number taken beforehand, not against an
// absolute one.
class WqnatRenew : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The brokers run in this process, and a write to a connection the tool has already closed
        // would otherwise end it with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        pki_ = new tp::Pki();
        // Both brokers present the same certificate chain, so they differ for the tool only in
        // their port.
        std::string chain = pki_->write("broker-chain.pem", tp::chain_pem({&pki_->broker(), &pki_->root()}));
        one_ = new TestBroker(*pki_, chain);
        two_ = new TestBroker(*pki_, chain);
    }
    static void TearDownTestSuite()
    {
        // The brokers were built with a reference to the PKI, so they go before it.
        delete two_;
        delete one_;
        delete pki_;
    }

    void SetUp() override
    {
        // The brokers outlive the tests, so refusals set by an earlier test are cleared here. What
        // the proxy handlers issue is not reset; a test sets that with issueTo.
        for (TestBroker *b : {one_, two_})
            b->answers(0);
        if (!trust())
            GTEST_SKIP() << "cannot set up the profile's trust in a private namespace";
    }

    bool trust() { return wqnat_test::trust_test_authorities(tool_, *pki_); }

    // The broker issues its next credentials to the user of the domain.
    static void issueTo(TestBroker &b, const std::string &user, const std::string &domain)
    {
        // Splits the domain at its first colon: unixpwd:h gives the type unixpwd and the name h.
        // Without a colon both fields would get the whole string, since npos + 1 wraps to 0.
        tb::ProxyAnswers p;
        p.leaf_user = user;
        p.leaf_domain = domain.substr(domain.find(':') + 1);
        p.leaf_domain_type = domain.substr(0, domain.find(':'));
        b.proxy.set(p);
    }

    Result login(const std::string &user, const std::string &domain, TestBroker &b)
    {
        // The name in the issued certificate comes from the broker's prepared answers and not from
        // the tool's arguments, so they are set to match before the tool runs.
        issueTo(b, user, domain);
        return tool_.run({"authenticate", "-d", domain, "-p", user, "-s", kSecret, "-b", b.arg()});
    }

    // The credential files of root's store by name, with their contents.
    std::map<std::string, std::string> stored() const
    {
        std::map<std::string, std::string> files;
        std::error_code ec;
        const std::string dir = tool_.dir().file("data") + "/root/.QLNSat/profile/certstore";
        // With the error code given, a store directory that does not exist yields no entries
        // instead of an exception, so a store not yet created reads as empty.
        for (const auto &e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file() && e.path().extension() == ".0")
                files[e.path().filename().string()] = at_test::slurp(e.path().string());
        return files;
    }

    // Whether a stored credential begins with the leaf of the chain.
    bool holds(const std::string &chain) const
    {
        // The leaf comes first in the chain, so the text before the first END line is its
        // certificate alone. The comparison does not depend on what follows the leaf in the stored
        // file.
        const std::string leaf = chain.substr(0, chain.find("-----END CERTIFICATE-----"));
        for (const auto &f : stored())
            if (!leaf.empty() && f.second.compare(0, leaf.size(), leaf) == 0)
                return true;
        return false;
    }

    // Names of the stored credentials obtained from the broker.
    std::vector<std::string> storedFrom(const TestBroker &b) const
    {
        std::vector<std::string> names;
        const std::string tail = "-127.0.0.1!" + std::to_string(b.broker.port()) + ".0";
        for (const auto &f : stored())
            if (f.first.size() > tail.size() && f.first.compare(f.first.size() - tail.size(), tail.size(), tail) == 0)
                names.push_back(f.first);
        return names;
    }

    // alice of unixpwd:h from both brokers, and bob from the first; false when the tool could
    // not run.
    bool loginAll()
    {
        // The order matters to later steps: bob is the last user the first broker was told to
        // issue to, so a test that renews alice there has to call issueTo again.
        for (auto [user, b] : std::vector<std::pair<std::string, TestBroker *>>{
                 {"alice", one_}, {"alice", two_}, {"bob", one_}}) {
            Result r = login(user, "unixpwd:h", *b);
            if (r.skipped)
                return false;
            EXPECT_EQ(0, r.status) << r.out;
        }
        // alice has one file for each broker, which with bob makes three. This holds only if the
        // store had no other credentials before.
        EXPECT_EQ(3u, stored().size());
        return true;
    }

    // Shared by the suite's tests and created in SetUpTestSuite, hence pointers and not members of
    // each test object.
    static tp::Pki *pki_;
    static TestBroker *one_, *two_;
    Wqnat tool_;
};

tp::Pki *WqnatRenew::pki_;
TestBroker *WqnatRenew::one_;
TestBroker *WqnatRenew::two_;

}  // namespace


// Takes one store through three renewals: one where the first credential is refused, one where
// both are, and one with the broker named. Each step builds on the store and the counters left by
// the one before.
TEST_F(WqnatRenew, RenewsTheFirstCredentialTheBrokerKnows)
{
    if (!loginAll())
        GTEST_SKIP() << "cannot make a private mount namespace";
    // Without a broker argument the library asks the broker the domain is mapped to.
    Result mapped = tool_.run({"addbrokerdomain", "-b", one_->arg(), "-d", "unixpwd:h"});
    ASSERT_EQ(0, mapped.status) << mapped.out;
    const std::map<std::string, std::string> before = stored();
    // loginAll left the first broker issuing to bob; without this line the renewed certificate
    // would carry the wrong user.
    issueTo(*one_, "alice", "unixpwd:h");
    // One refusal makes the tool pass over alice's first credential and go on to her second. Both
    // requests go to this broker because of the mapping, which is why its counter rises by 2 and
    // the other's stays.
    one_->answers(1);
    size_t asked = one_->renewals(), askedTwo = two_->renewals();
    const size_t issued = one_->proxy.issued().size();
    Result r = tool_.run({"renewcredential", "-d", "unixpwd:h", "-p", "alice"});
    EXPECT_EQ(header("renewcredential") + "Renewed credential successfully\n" + kFooter + "\n", r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(asked + 2, one_->renewals()) << "the first refused, the second renewed";
    EXPECT_EQ(askedTwo, two_->renewals());
    const std::map<std::string, std::string> after = stored();
    // The same number of files as before shows that the renewed credential took the place of a
    // stored one and was not added beside it.
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(issued + 1, one_->proxy.issued().size()) << "one credential issued in renewal";
    EXPECT_TRUE(holds(one_->proxy.issued().back())) << "the renewed credential is in the store";

    // Every credential refused: each was tried once.
    one_->answers(0, false);
    asked = one_->renewals();
    r = tool_.run({"renewcredential", "-d", "unixpwd:h", "-p", "alice"});
    EXPECT_EQ(error("renewcredential", 7122, "Renewal attempt failed, identity does not exist") + "\n\n",
              r.out);
    // The exit status is the command's code less 7000: 7122 becomes 122 here, and 7003 becomes 3
    // in the tables below.
    EXPECT_EQ(122, r.status);
    EXPECT_EQ(asked + 2, one_->renewals());
    // Names and contents are both compared, so a refused renewal must leave the store exactly as
    // it was.
    EXPECT_EQ(after, stored());

    // A broker named: only its credential, renewed by it.
    issueTo(*two_, "alice", "unixpwd:h");
    one_->answers(0);
    asked = one_->renewals();
    askedTwo = two_->renewals();
    const size_t issuedTwo = two_->proxy.issued().size();
    // Also covers the -u form, in which principal and domain come from a single argument.
    r = tool_.run({"renewcredential", "-u", "alice@unixpwd:h", "-b", two_->arg()});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(asked, one_->renewals());
    EXPECT_EQ(askedTwo + 1, two_->renewals());
    // An assertion, because the check of the last issued chain below means something only if this
    // run issued it.
    ASSERT_EQ(issuedTwo + 1, two_->proxy.issued().size());
    const std::vector<std::string> fromTwo = storedFrom(*two_);
    ASSERT_EQ(1u, fromTwo.size());
    EXPECT_TRUE(holds(two_->proxy.issued().back()));
}

// Without -b and without a broker mapped to the domain, each credential goes back to the broker
// it was obtained from, as the store recorded it.
TEST_F(WqnatRenew, WithoutABrokerEachCredentialGoesBackToItsOwnBroker)
{
    // The credential comes from the second broker on purpose: a tool that simply turned to the
    // first would show up in the first one's counter.
    Result r = login("carol", "unixpwd:k", *two_);
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    ASSERT_EQ(0, r.status) << r.out;
    two_->answers(0);
    issueTo(*two_, "carol", "unixpwd:k");
    const size_t asked = one_->renewals(), askedTwo = two_->renewals();
    const size_t issuedTwo = two_->proxy.issued().size();
    r = tool_.run({"renewcredential", "-d", "unixpwd:k", "-p", "carol"});
    EXPECT_EQ(header("renewcredential") + "Renewed credential successfully\n" + kFooter + "\n", r.out);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(asked, one_->renewals());
    // One request is enough, since carol has a single credential and nothing is refused.
    EXPECT_EQ(askedTwo + 1, two_->renewals());
    ASSERT_EQ(issuedTwo + 1, two_->proxy.issued().size());
    EXPECT_TRUE(holds(two_->proxy.issued().back()));
    EXPECT_EQ(1u, storedFrom(*two_).size());
}

// None of these rows gets as far as a renewal, so no login is needed. The rows for missing options
// print 7005 but expect status 1, because takeOptions returns 7001 there.
TEST_F(WqnatRenew, RenewalOptionsAndMissingCredentials)
{
    const std::string usage =
        "Usage: wqnat renewcredential -d <domain type:domain name> -p <principal name> -b "
        "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string out;
        int status;
    } rows[] = {
        {"no principal", {"renewcredential", "-d", "unixpwd:h"},
         error("renewcredential", 7005, "Missing option -p\n") + plain("renewcredential", usage), 1},
        {"no domain", {"renewcredential", "-p", "alice"},
         error("renewcredential", 7005, "Missing option -d\n") + plain("renewcredential", usage), 1},
        {"a left-over option", {"renewcredential", "-d", "unixpwd:h", "-p", "alice", "-x", "1"},
         error("renewcredential", 7002, "Unrecognized tokens found.") + "\n" + plain("renewcredential", usage), 2},
        {"no credential", {"renewcredential", "-d", "unixpwd:h", "-p", "carol", "-b", one_->arg()},
         error("renewcredential", 7003, "Error Getting credentials.") + "\n", 3},
        {"help", {"renewcredential", "-h"},
         plain("renewcredential", usage + "\nParameters\n-d,--domain DomainType:DomainName\n"
                                  "-p,--prplname PrincipalName\n-b,--broker BrokerName:Port (or) "
                                  "BrokerName:ZNXPort:ZNXServiceID\n"), 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Result res = tool_.run(r.args);
        if (res.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        // The tool's output ends with one more newline than the rows spell out, so it is added
        // here for each of them.
        EXPECT_EQ(r.out + "\n", res.out);
        EXPECT_EQ(r.status, res.status);
    }
}

// The rows run in order on one store and depend on each other: 3 credentials remain through the
// first four rows, then 2 after alice's from the second broker goes, still 2 when that is tried
// again, 1 without bob and 0 at the end. A row added or moved changes the numbers of those after
// it.
TEST_F(WqnatRenew, DeleteCredRemovesWhatTheOptionsSelect)
{
    const std::string usage =
        "Usage: wqnat deletecred -d <domain type:domain name> [-p <principal name> [-b "
        "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]]";
    auto deleted = [](int n) {
        return header("deletecred") + "Deleted:\t" + std::to_string(n) + "\n" + kFooter + "\n";
    };
    // Expected also where the same deletion is repeated, so deleting nothing is a failure with
    // status 3 and not a count of 0.
    const std::string notFound = error("deletecred", 7003, "Credential(s) Not Found") + "\n\n";
    struct Row {
        const char *name;
        std::vector<std::string> args;  // {} for the brokers' arguments: filled in below
        std::string out;
        int status;
        size_t left;                    // credentials left in the store
        size_t leftFromTwo;             // of them obtained from the second broker
    };
    const std::vector<Row> rows = {
        {"a principal with no credential", {"deletecred", "-d", "unixpwd:h", "-p", "carol"}, notFound, 3, 3, 1},
        {"another domain", {"deletecred", "-d", "unixpwd:g", "-p", "alice"}, notFound, 3, 3, 1},
        {"a left-over option", {"deletecred", "-d", "unixpwd:h", "-p", "alice", "-x", "1"},
         error("deletecred", 7002, "Unrecognized tokens found.") + "\n" + plain("deletecred", usage) + "\n", 2, 3, 1},
        {"no domain", {"deletecred", "-p", "alice"},
         error("deletecred", 7005, "Missing option -d\n") + plain("deletecred", usage) + "\n", 1, 3, 1},
        {"a principal and a broker", {"deletecred", "-d", "unixpwd:h", "-p", "alice", "-b", two_->arg()},
         deleted(1), 0, 2, 0},
        {"nothing left from that broker", {"deletecred", "-d", "unixpwd:h", "-p", "alice", "-b", two_->arg()},
         notFound, 3, 2, 0},
        {"a principal in one argument", {"deletecred", "-u", "bob@unixpwd:h"}, deleted(1), 0, 1, 0},
        {"a principal from any broker", {"deletecred", "--domain", "unixpwd:h", "--prplname", "alice"},
         deleted(1), 0, 0, 0},
    };
    if (!loginAll())
        GTEST_SKIP() << "cannot make a private mount namespace";
    // A second login for the same user at the same broker replaces the stored file; the first rows
    // still expect 3 credentials, 1 of them from the second broker.
    login("alice", "unixpwd:h", *two_);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Result res = tool_.run(r.args);
        EXPECT_EQ(r.out, res.out);
        EXPECT_EQ(r.status, res.status);
        // Checked after failing rows as well, which shows that an option error or a search without
        // a match removes nothing.
        EXPECT_EQ(r.left, stored().size());
        EXPECT_EQ(r.leftFromTwo, storedFrom(*two_).size());
    }
    // Both of one principal from any broker are counted and deleted.
    ASSERT_TRUE(loginAll());
    Result res = tool_.run({"deletecred", "-d", "unixpwd:h", "-p", "alice"});
    // The two are alice's from either broker; bob's remains, as the next check expects.
    EXPECT_EQ(deleted(2), res.out);
    EXPECT_EQ(1u, stored().size());
}

namespace {

// A credential chain of the test PKI, expired an hour ago or valid for a month, as the store
// keeps it: in the store directory under a name of its form.
void plant(const tp::Pki &pki, const std::string &store, const std::string &name,
           const std::string &user, bool expired)
{
    // The lifetime is in seconds from now: -3600 ends it an hour in the past, 30 * 86400 = 2592000
    // gives thirty days.
    tp::Cert leaf = pki.credential(user, "h", "unixpwd", tp::Type::Credential, nullptr, nullptr,
                                   expired ? -3600L : 30L * 86400);
    const std::string path = store + "/" + name;
    std::ofstream(path, std::ios::trunc) << tp::chain_pem({&leaf, &pki.broker(), &pki.root()});
    chmod(path.c_str(), 0600);
}

}  // namespace

TEST_F(WqnatRenew, DeleteExpiredCredsKeepsTheValidOnes)
{
    const std::string store = tool_.dir().file("data") + "/root/.QLNSat/profile/certstore";
    // The names have the form storedFrom looks for and end in .0, so that stored() sees them.
    // plant opens a file but creates no directory, so the store must exist by now.
    plant(*pki_, store, "0a0a0a0a-127.0.0.1!1.0", "old1", true);
    plant(*pki_, store, "0b0b0b0b-127.0.0.1!1.0", "old2", true);
    plant(*pki_, store, "0c0c0c0c-127.0.0.1!1.0", "fresh", false);
    Result r = tool_.run({"deleteexpiredcreds"});
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ("Credentials Deleted\n\n", r.out);
    EXPECT_EQ(0, r.status);
    std::map<std::string, std::string> left = stored();
    // An assertion, because begin() may not be dereferenced on an empty map.
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("0c0c0c0c-127.0.0.1!1.0", left.begin()->first);

    // A run that finds nothing to delete succeeds with the same text, so the output does not tell
    // whether anything was removed.
    r = tool_.run({"deleteexpiredcreds"});
    EXPECT_EQ("Credentials Deleted\n\n", r.out) << "none expired";
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(1u, stored().size());

    // The left-over option is reported before the library is called, with 7002 and so status 2.
    r = tool_.run({"deleteexpiredcreds", "-x", "1"});
    EXPECT_EQ(error("deleteexpiredcreds", 7002, "Unrecognized tokens found.") + "\n" +
                  plain("deleteexpiredcreds", "Usage: wqnat deleteexpiredcreds") + "\n",
              r.out);
    EXPECT_EQ(2, r.status);
}

TEST_F(WqnatRenew, DeleteExpiredCredsReportsAFileItCannotRemove)
{
    // The unprivileged user's store, in a directory that user may no longer write.
    tool_.as_nobody();
    ASSERT_FALSE(tool_.profile_dir(true).empty());
    // Shows that the command succeeds while the store is still writable, so that the failure
    // further down can be put down to the changed mode.
    Result first = tool_.run({"deleteexpiredcreds"});
    if (first.skipped)
        GTEST_SKIP() << "cannot run as the unprivileged user in a private namespace";
    ASSERT_EQ(0, first.status) << first.out;
    const std::string store = tool_.dir().file("data") + "/nobody/.QLNSat/profile/certstore";
    const std::string name = store + "/0a0a0a0a-127.0.0.1!1.0";
    plant(*pki_, store, "0a0a0a0a-127.0.0.1!1.0", "old1", true);
    // The test process created the file, so it is handed to the user the tool runs as, like a
    // credential of that user's own.
    ASSERT_EQ(0, chown(name.c_str(), at_test::kNobody, at_test::kNogroup));
    // Removing a file takes write permission on its directory, not on the file. Mode 0500 still
    // lets the tool list the store and read the expired credential.
    ASSERT_EQ(0, chmod(store.c_str(), 0500));
    Result r = tool_.run({"deleteexpiredcreds"});
    // Restored before the checks, so the directory is writable again whatever they find.
    chmod(store.c_str(), 0700);
    // The general message and not the one for 0x601B: the library answers this case with a code
    // that falls to the default branch.
    EXPECT_EQ(error("deleteexpiredcreds", 7040, "Fail to delete credentials") + "\n", r.out);
    EXPECT_EQ(40, r.status);
    EXPECT_TRUE(std::filesystem::exists(name));
}

// Each failure of the library gets its message; the result is 7040 whichever it was.
TEST(WqnatDeleteExpired, NamesEachFailureOfTheLibrary)
{
    // The first two codes share one message, and -1 stands for a code that the command has no case
    // for.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0x6002", error("deleteexpiredcreds", 7037, "Failed: Internal Error")},
        {"0x6026", error("deleteexpiredcreds", 7037, "Failed: Internal Error")},
        {"0x6003", error("deleteexpiredcreds", 7038, "Failed: Memory Exhaustion")},
        {"0x601B", error("deleteexpiredcreds", 7039, "Failed: Permission Denied to delete files")},
        {"-1", error("deleteexpiredcreds", 7040, "Fail to delete credentials")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        Wqnat tool(WQNAT_FAKE_HOME);
        // The answer is given as the function's name, an equals sign and the code, which lets each
        // branch be reached without bringing about the real failure.
        tool.set("QLNSAT_FAKE_ANSWER", "qlnsAtDeleteExpiredCredentialsFromStore=" + c.first);
        Result r = tool.run({"deleteexpiredcreds"});
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(c.second + "\n", r.out);
        EXPECT_EQ(40, r.status);
    }
}
