// "authenticate" and "showcred" as users run them: the built tool in a namespace of its own
// against the test broker on loopback (its own TLS and framing, credentials from the test PKI),
// through the real library; on a pseudo-terminal where the tool asks.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/handlers_auth.h"
#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "wqnat_broker_test_support.h"
#include "wqnat_credops_test_support.h"

namespace {

namespace tb = qlns::testbroker;
namespace tp = qlns::testpki;
using wqnat_test::Answer;
using wqnat_test::Result;
using wqnat_test::Wqnat;

// Runs the built tool against a local broker and compares standard output, standard error and exit
// status with exact expected text. One broker with its proxy and auth handlers serves the whole
// suite through static pointers, while each test gets its own tool_ and so starts without stored
// credentials. SetUp puts back the default answers and makes the tool's profile trust the test
// authorities; a test then calls leaf() to choose the next certificate, runs the tool, and may run
// showcred to see what was stored. The strings below hold the parts of the expected reports.
const std::string kHeader = "\nauthenticate\n----------------------\n----------------------\n\n";
const std::string kFooter = "\n----------------------\n";
const std::string kSynopsis =
    "Usage: wqnat authenticate  [-d <domain type:domain name>] [-p <principal name> [-s "
    "<password>]] [-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]";
// Compared with standard error as a whole. It is due as soon as a password is taken from the
// arguments, even if the run then fails before connecting.
const std::string kWarning =
    "Warning: a password given on the command line can be seen by other users; leave it out to "
    "be asked for it.\n";
// Ends in a tab because a detail text may follow on that line. With a wrong password the detail is
// empty, so the expected output is this string and one line end.
const std::string kFailed = "\n\nwqnat authenticate ERROR Q-18-7006 Authentication Failed\n\t";
const std::string kSecret = "Zq9secret";

// The last line end is not part of the footer: it is the one the tool ends a run with.
std::string authenticated(const std::string &user)
{
    return kHeader + "Authenticated User\t" + user + "\n" + kFooter + "\n";
}

// Gives the message line only. The blank lines after it differ between messages, so callers append
// them.
std::string error(const std::string &command, int number, const std::string &text)
{
    return "\nwqnat " + command + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n";
}

// The loop variable is unsigned because a negative char would widen to an int and print as
// ffffff.. instead of two digits. Byte 0xa5 gives "a5"; the buffer holds two digits and the
// terminator.
std::string lowerHex(const std::string &bytes)
{
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// The command lines of running processes of the tool.
std::vector<std::string> toolCommandLines()
{
    // The kernel separates arguments in cmdline with NUL bytes, so a returned string holds
    // embedded NULs. Searching it for one argument works, searching for two joined by a space does
    // not.
    std::vector<std::string> lines;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return lines;
    while (dirent *e = readdir(d)) {
        // Only entries whose names start with a digit are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // A process may end between readdir and this open. The read then yields an empty string,
        // which fails the prefix test below and is passed over.
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string line = ss.str();
        // rfind with position 0 tests the prefix only, so a process that merely names the tool in
        // a later argument is not counted.
        if (line.rfind(WQNAT_BIN, 0) == 0)
            lines.push_back(line);
    }
    closedir(d);
    return lines;
}

// Fixture whose static members live for the suite and whose tool_ lives for one test. Broker
// answers set by one test would therefore reach the next, whereas stored credentials do not.
class WqnatCred : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // suite_ is the only owner. The other pointers are borrowed from it and must not be used
        // after TearDownTestSuite deletes it.
        suite_ = new wqnat_test::TestBroker();
        pki_ = suite_->pki.get();
        chain_ = suite_->chain;
        broker_ = suite_->broker.get();
        proxy_ = suite_->proxy.get();
        auth_ = suite_->auth.get();
    }
    static void TearDownTestSuite()
    {
        delete suite_;
        suite_ = nullptr;
    }

    void SetUp() override
    {
        // Needed before each test because the handlers are shared: an expired leaf or a list of
        // questions set by the previous test would otherwise still be answered here.
        leaf("alice", "h", "unixpwd");
        tb::AuthAnswers a;
        a.passwords["alice"] = kSecret;
        a.passwords["bob"] = kSecret;
        a.passwords["carol"] = kSecret;
        auth_->set(a);
        // A skip in SetUp also keeps the test body from running, so bodies can rely on the trust
        // being in place.
        if (!trust())
            GTEST_SKIP() << "cannot set up the profile's trust in a private namespace";
    }

    // Sets what the broker puts in the chains it issues from now on. It starts from a fresh
    // ProxyAnswers, so an argument left out goes back to its default instead of keeping the last
    // call's value. Call it before the login it is meant for.
    static void leaf(const std::string &user, const std::string &domain, const std::string &type,
                     tb::ChainFault fault = tb::ChainFault::None, const std::string &groups = "",
                     const std::string &uuid = "", const std::string &plugin = "")
    {
        tb::ProxyAnswers p;
        p.leaf_user = user;
        p.leaf_domain = domain;
        p.leaf_domain_type = type;
        p.chain_fault = fault;
        p.leaf_groups = groups;
        p.leaf_uuid = uuid;
        p.leaf_auth_plugin = plugin;
        proxy_->set(p);
    }

    // The profile of the tool's runs trusts the test authorities.
    bool trust() { return wqnat_test::trust_test_authorities(tool_, *pki_); }

    // The port is known only once the broker runs, so the argument is built on demand.
    std::string brokerArg() const { return "127.0.0.1:" + std::to_string(broker_->port()); }

    // A successful login also leaves the credential in the profile of tool_, where later showcred
    // runs of the same test find it.
    Result login(const std::string &user, const std::string &domain)
    {
        return tool_.run({"authenticate", "-d", domain, "-p", user, "-s", kSecret, "-b", brokerArg()});
    }

    // The leaf of the chain the broker issued last.
    static tp::Cert lastLeaf()
    {
        // Relies on the leaf standing first in the issued PEM text. With nothing issued, or
        // nothing readable, the result is an empty Cert.
        std::vector<std::string> all = proxy_->issued();
        if (all.empty())
            return {};
        std::vector<tp::Cert> certs = tp::read_pem_certs(all.back());
        return certs.empty() ? tp::Cert() : certs.front();
    }

    static wqnat_test::TestBroker *suite_;
    static tp::Pki *pki_;
    static std::string chain_;
    static tb::Broker *broker_;
    static tb::ProxyHandlers *proxy_;
    static tb::AuthHandlers *auth_;
    // Not static: the test framework builds a new fixture object for each test, which gives each
    // one a new tool.
    Wqnat tool_;
};

wqnat_test::TestBroker *WqnatCred::suite_;
tp::Pki *WqnatCred::pki_;
std::string WqnatCred::chain_;
tb::Broker *WqnatCred::broker_;
tb::ProxyHandlers *WqnatCred::proxy_;
tb::AuthHandlers *WqnatCred::auth_;

}  // namespace

// Walks a table from plain usage errors to successful logins on one profile. The order matters for
// the check at the end, which looks at what the rows together have stored.
TEST_F(WqnatCred, AuthenticateAnswersEachOutcomeOfTheRequest)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
        // Left empty where the parser writes its own report; the loop then looks for parts of the
        // output instead of comparing it whole.
        std::string out;
        int status;
        bool warns;
        // Whether the run reaches the broker at all. It separates requests refused locally from
        // those the broker turned down.
        bool connects;
    };
    const std::string b = brokerArg();
    const std::string missing = error("authenticate", 7007, "Missing Principal Name") + "\n\n";
    // The synopsis is expected twice, once after the command's name and once bare.
    const std::string leftOver = error("authenticate", 7002, "Unrecognized tokens found.") + "\n" +
                                 "\nwqnat authenticate " + kSynopsis + "\n" + kSynopsis + "\n\n";
    // The exit status is the message number less 7000: 7007 gives 7 and 7010 gives 10. A missing
    // option value prints 7005 but exits with 1, the number of the usage message 7001. That row
    // expects no warning although -s follows, since the run stops at -p. Giving both spellings of
    // the domain option leaves one of them unconsumed, hence 7002.
    const std::vector<Row> rows = {
        {"help", {"authenticate", "-h"},
         "\nwqnat authenticate Usage: wqnat authenticate  [-d <domain type:domain name>] -p "
         "<principal name> [-s <password>]] [-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]\n"
         "Parameters\n-d,--domain DomainType:DomainName\n-p,--prplname PrincipalName\n"
         "-s,--password Principal's Password\n"
         "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n\n\n",
         0, false, false},
        {"no options", {"authenticate"}, missing, 7, false, false},
        {"a password alone", {"authenticate", "-s", "pw"}, missing, 7, true, false},
        {"user information and a principal", {"authenticate", "-u", "alice/pw@unixpwd:h", "-p", "bob",
         "-b", b}, leftOver, 2, true, false},
        {"both forms of the domain", {"authenticate", "-d", "unixpwd:h", "--domain", "unixpwd:h",
         "-p", "alice", "-s", kSecret}, leftOver, 2, true, false},
        {"an option without its value", {"authenticate", "-p", "-s", "x"},
         error("authenticate", 7005, "Value not specified for option -p\n") +
             "\nwqnat authenticate " + kSynopsis + "\n\n", 1, false, false},
        {"a domain without a type", {"authenticate", "-d", ":::", "-p", "alice", "-s", kSecret, "-b", b},
         "", 1, true, false},
        {"a wrong password", {"authenticate", "-d", "unixpwd:h", "-p", "alice", "-s", "wrong", "-b", b},
         kFailed + "\n", 6, true, true},
        {"a closed port", {"authenticate", "-d", "unixpwd:h", "-p", "alice", "-s", kSecret, "-b",
         "127.0.0.1:" + std::to_string(wqnat_test::closed_port())},
         kFailed + "\n" + error("authenticate", 7010, "Unable To Connect To Server") + "\n\n", 10,
         true, false},
        {"the password and the domain in one argument", {"authenticate", "-u",
         "alice/" + kSecret + "@unixpwd:h", "-b", b}, authenticated("alice"), 0, true, true},
        {"the parts given one by one", {"authenticate", "-d", "unixpwd:h", "-p", "alice", "-s",
         kSecret, "-b", b}, authenticated("alice"), 0, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The broker's count runs on through the suite, so only the growth during this run says
        // anything.
        int before = broker_->connections();
        Result res = tool_.run(r.args);
        if (res.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        if (r.out.empty()) {  // the parser's own report, then the synopsis
            EXPECT_NE(std::string::npos, res.out.find("Q-18-7114")) << res.out;
            EXPECT_NE(std::string::npos, res.out.find("\nwqnat authenticate " + kSynopsis + "\n"))
                << res.out;
        } else {
            EXPECT_EQ(r.out, res.out);
        }
        EXPECT_EQ(r.status, res.status);
        EXPECT_EQ(r.warns ? kWarning : "", res.err);
        EXPECT_EQ(r.connects, broker_->connections() > before);
        // Checked for failing rows too: no report may repeat the password.
        EXPECT_EQ(std::string::npos, res.out.find(kSecret));
    }
    // Two rows logged in as alice in the same domain, yet one credential is expected: the second
    // login must not add a duplicate.
    Result listed = tool_.run({"showcred", "-p", "alice"});
    EXPECT_NE(std::string::npos, listed.out.find("User Name:\talice\n")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("Found:\t1\n")) << listed.out;
}

TEST_F(WqnatCred, AuthenticateNamesRefusedChainsAndTheClockSkew)
{
    // The password is right here, so the failure comes from checking the chain. The general 7006
    // line is printed first, then a line with the reason, and the exit status follows the reason:
    // 7009 gives 9.
    leaf("alice", "h", "unixpwd", tb::ChainFault::ForeignKey);
    Result r = login("alice", "unixpwd:h");
    EXPECT_EQ(kFailed + "\n" + error("authenticate", 7009, "Certificate Verification Failed") + "\n\n",
              r.out);
    EXPECT_EQ(9, r.status);

    leaf("alice", "h", "unixpwd", tb::ChainFault::ExpiredLeaf);
    r = login("alice", "unixpwd:h");
    EXPECT_EQ(kFailed + "\n" + error("authenticate", 7175, "Credential has expired.") + "\n\n", r.out);
    EXPECT_EQ(175, r.status);
    // Both refused chains were issued to this profile, so a count of 0 shows that neither was
    // kept.
    r = tool_.run({"showcred"});
    EXPECT_NE(std::string::npos, r.out.find("Found:\t0\n")) << "nothing stored: " << r.out;

    // The library cannot be brought to a clock-skew answer here: the stand-in gives it (and no
    // memory for a broker record, so that none is passed).
    Wqnat fake(WQNAT_FAKE_HOME);
    fake.set("QLNSAT_FAKE_ANSWER", "qlnsAtAuthenticateEx=0x605B,qlnsAtAlloc=0");
    // The message is expected to repeat the broker as typed, capitals and port included.
    r = fake.run({"authenticate", "-d", "unixpwd:h", "-p", "alice", "-s", "pw", "-b", "Broker.Example:1234"});
    EXPECT_EQ(kFailed + "\nClock skew detected; sync up date/time with authentication broker : \t"
                        "Broker.Example:1234\n\n",
              r.out);
    EXPECT_EQ(156, r.status);
}

TEST_F(WqnatCred, PasswordIsAskedForWithoutEcho)
{
    const std::string prompt = "Enter password for \talice: ";
    // Builds a callback that reads the terminal's echo flag through the master side. It writes
    // through the captured pointer, so the bool must outlive the run.
    auto echoOn = [](bool *on) {
        return [on](int master) {
            termios t{};
            *on = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
        };
    };
    // Starts as false so that a callback that never ran, or could not read the terminal, fails the
    // check below.
    bool on = false;
    Result r = tool_.run_pty({"authenticate", "-d", "unixpwd:h", "-p", "alice", "-b", brokerArg()},
                             {{prompt, kSecret}}, echoOn(&on));
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(0, r.status) << r.out;
    // Position 0 means that nothing, not even the report header, is printed ahead of the prompt.
    EXPECT_EQ(0u, r.out.find(prompt)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(kSecret)) << "echoed: " << r.out;
    // One entry is recorded per prompt. If echo were turned off only after prompting, a fast
    // typist's first characters would show.
    EXPECT_EQ(std::vector<bool>{false}, r.echoing) << "the prompt came before echo was off";
    EXPECT_NE(std::string::npos, r.out.find("Authenticated User\talice")) << r.out;
    EXPECT_TRUE(on) << "echo is back on after the run";

    // Reset, or the true left by the run above would hide a terminal left without echo.
    on = false;
    r = tool_.run_pty({"authenticate", "-d", "unixpwd:h", "-p", "alice", "-b", brokerArg()},
                      {{prompt, "\x03"}}, echoOn(&on));
    // The byte 0x03 is ^C, which the terminal turns into SIGINT. The expected status is 128 + 2 =
    // 130, and echo must be restored on this path too.
    EXPECT_EQ(128 + SIGINT, r.status) << r.out;
    EXPECT_TRUE(on) << "echo is back on after an interrupt at the prompt";

    int before = broker_->connections();
    r = tool_.run_pty({"authenticate", "-d", "unixpwd:h", "-p", "alice", "-b", brokerArg()},
                      {{prompt, ""}});
    // The terminal turns each line end into CR LF, hence \r\n here. An empty password is refused
    // before a connection is made, as the unchanged count shows.
    EXPECT_EQ(prompt + "\r\nInvalid Password\r\n\r\n", r.out);
    EXPECT_EQ(6, r.status);
    EXPECT_EQ(before, broker_->connections());
}

TEST_F(WqnatCred, BrokerQuestionsAreAskedInTurn)
{
    // With these answers the broker puts its own questions, so the tool must not ask for a
    // password first.
    leaf("alice", "h", "pam");
    tb::AuthAnswers a;
    a.questions = {{"First question: ", "one"}, {"Second question: ", "two"}};
    auth_->set(a);
    const std::vector<std::string> args = {"authenticate", "-d", "pam:h", "-p", "alice", "-b",
                                           brokerArg()};
    Result r = tool_.run_pty(args, {{"First question: ", "one"}, {"Second question: ", "two"}});
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(0, r.status) << r.out;
    size_t first = r.out.find("First question: "), second = r.out.find("Second question: ");
    // npos is the largest size_t, so this comparison alone would pass with the second question
    // missing. The next check rules that out, and together they prove that both were found in
    // order.
    EXPECT_LT(first, second) << r.out;
    EXPECT_NE(std::string::npos, second) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Enter password")) << r.out;
    // Checks the broker's side as well: the answers arrived unmixed and in the order of the
    // questions.
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), auth_->answers());
    EXPECT_EQ((std::vector<bool>{false, false}), r.echoing);

    // An answer of 1023 characters is already too long. It must be refused with a message, not cut
    // and sent.
    r = tool_.run_pty(args, {{"First question: ", std::string(1023, 'a')}});
    EXPECT_NE(std::string::npos, r.out.find("Error: Input long")) << r.out;
    EXPECT_EQ(6, r.status) << r.out;

    // The end of input at a question (^D at the start of the line) ends the exchange at once.
    r = tool_.run_pty(args, {{"First question: ", "\x04"}});
    EXPECT_EQ(6, r.status) << r.out;
}

TEST_F(WqnatCred, CommandLinePasswordIsBlankedWhileTheRequestRuns)
{
    // Covers the password as an argument of its own and as the middle of the user information,
    // where only part of the argument is secret.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"authenticate", "-d", "unixpwd:h", "-p", "alice", "-s", kSecret,
                                   "-b", brokerArg()},
          std::vector<std::string>{"authenticate", "-u", "alice/" + kSecret + "@unixpwd:h", "-b",
                                   brokerArg()}}) {
        // The broker keeps the request waiting, so the process is still alive while its command
        // line is read. The hold must be set before the run starts.
        auth_->hold();
        // Runs on another thread because tool_.run returns only when the tool has ended, which
        // cannot happen before release().
        std::future<Result> run = std::async(std::launch::async, [&] { return tool_.run(args); });
        bool held = auth_->held(30000);
        std::vector<std::string> lines;
        // The broker's port picks out this run among other processes of the tool on the machine.
        for (const std::string &line : toolCommandLines())
            if (line.find(brokerArg()) != std::string::npos)
                lines.push_back(line);
        // Must come before run.get(), which would otherwise wait for a request that is still held.
        // It also precedes the skip and the assertions: an early return would block in the
        // future's destructor for the same reason.
        auth_->release();
        Result r = run.get();
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        ASSERT_TRUE(held) << "the request reached the broker";
        // Without exactly one line the password check would prove nothing, or lines[0] would not
        // exist.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(std::string::npos, lines[0].find(kSecret)) << lines[0];
        EXPECT_EQ(kWarning, r.err);
        EXPECT_EQ(0, r.status) << r.out;
    }
}

TEST_F(WqnatCred, ShowcredSelectsAndPrintsTheCredentials)
{
    // An empty store is a normal answer: a count of 0 and exit status 0.
    Result r = tool_.run({"showcred"});
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    const std::string head = "\nshowcred\n----------------------\n----------------------\n\n";
    EXPECT_EQ(head + "Found:\t0\n" + kFooter + "\n", r.out);
    EXPECT_EQ(0, r.status);

    leaf("alice", "h@y", "unixpwd", tb::ChainFault::None, "g1,g2,g3", "1234-abcd", "unixpwd");
    ASSERT_EQ(0, login("alice", "unixpwd:h@y").status);
    // Taken before bob logs in, because lastLeaf() looks at the latest chain only.
    tp::Cert alice = lastLeaf();
    leaf("bob", "h2", "unixpwd");
    ASSERT_EQ(0, login("bob", "unixpwd:h2").status);

    // The expected date is printed by OpenSSL from the certificate itself. The array starts zeroed
    // and the read leaves out its last byte, so the text stays terminated.
    char expiry[64] = "";
    BIO *bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, ASN1_TIME_print(bio, X509_get0_notAfter(alice.get())));
    BIO_read(bio, expiry, sizeof expiry - 1);
    BIO_free(bio);
    char issuer[256], subject[256];
    X509_NAME_oneline(X509_get_issuer_name(alice.get()), issuer, sizeof issuer);
    X509_NAME_oneline(X509_get_subject_name(alice.get()), subject, sizeof subject);
    // Issuer, subject, expiry and hash come from the issued certificate, the rest from the leaf()
    // call above: the list "g1,g2,g3" becomes a count of 3 and three name lines.
    const std::string aliceBlock =
        "\n*************************************\nUser Name:\talice\nDomain Name:\th@y\n"
        "Domain Type:\tunixpwd\nIssued By:\t" + std::string(issuer) + "\nIssued To:\t" + subject +
        "\nFriendly Name:\t \nSerial Number:\t0x03e8\nRoot Credential:\t0\nTrusted Credential:\t0\n"
        "Expiry Interval:\t" + expiry + "\nGroup Information:\t\nGroup Count:\t3\n"
        "Group Name:\tg1\nGroup Name:\tg2\nGroup Name:\tg3\nCertificate Hash:\t" +
        lowerHex(alice.sha1()) + "\nUUID:\t\t1234-abcd\nAuthenticated Plugin:\t\tunixpwd\n";

    struct Row {
        const char *name;
        std::vector<std::string> args;
        int found;  // -1: the output is compared whole with out
        std::vector<std::string> users;
        std::string out;
        int status;
    };
    const std::string leftOver =
        error("showcred", 7002, "Unrecognized tokens found.") + "\n" +
        "\nwqnat showcred Usage: wqnat showcred [ -d <domain type:domain name> [-p <principal "
        "name> [-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]]]\n\n";
    // Domain names match up to the at sign: "h@x" finds alice, stored under "h@y", but not bob
    // under "h2". Principals must match in full. An option without its value is treated in two
    // ways: -u is left over and gives 7002, while -p is dropped, so the domain alone selects bob.
    const std::vector<Row> rows = {
        {"everything", {"showcred"}, 2, {"alice", "bob"}, "", 0},
        {"help", {"showcred", "--help"}, -1, {},
         "\nwqnat showcred Usage: wqnat showcred [ -d <domain type:domain name> [-p <principal "
         "name> [-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]]]\nParameters\n"
         "-d,--domain DomainType:DomainName\n-p,--prplname PrincipalName\n"
         "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n\n\n",
         0},
        {"a broker alone", {"showcred", "-b", "h"}, -1, {},
         error("showcred", 7015, "User and Domain Information Required with this option") + "\n\n",
         15},
        {"a domain name matched before its at sign", {"showcred", "-d", "unixpwd:h@x"}, 1, {"alice"},
         "", 0},
        {"another domain type", {"showcred", "-d", "pam:h@x"}, 0, {}, "", 0},
        {"a principal exactly", {"showcred", "-p", "alice"}, 1, {"alice"}, "", 0},
        {"a principal is not a prefix", {"showcred", "-p", "ali"}, 0, {}, "", 0},
        {"domain and principal", {"showcred", "-d", "unixpwd:h2", "-p", "bob"}, 1, {"bob"}, "", 0},
        {"the user information", {"showcred", "-u", "bob@unixpwd:h2"}, 1, {"bob"}, "", 0},
        {"the user information without its value", {"showcred", "-u", "-p", "alice"}, -1, {},
         leftOver, 2},
        {"a principal without its value is left out", {"showcred", "-p", "-d", "unixpwd:h2"}, 1,
         {"bob"}, "", 0},
        {"the local host asks the library, then lists", {"showcred", "-d", "localhost:x"}, 0, {},
         "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        r = tool_.run(row.args);
        EXPECT_EQ(row.status, r.status) << r.out;
        if (row.found < 0) {
            EXPECT_EQ(row.out, r.out);
            continue;
        }
        EXPECT_EQ(0u, r.out.find(head + "Found:\t" + std::to_string(row.found) + "\n")) << r.out;
        // The store's order is its directory's: the users are compared as a set.
        std::vector<std::string> seen;
        // "User Name:" and its tab are 11 characters, so the name starts at p + 11. With p at 100
        // and the line end at 116, the length is 116 - 100 - 11 = 5, as for alice.
        for (size_t p = r.out.find("User Name:\t"); p != std::string::npos;
             p = r.out.find("User Name:\t", p + 1))
            seen.push_back(r.out.substr(p + 11, r.out.find('\n', p) - p - 11));
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(row.users, seen);
        // The extra 1 is the line end of the run, which follows the footer.
        EXPECT_EQ(kFooter + "\n", r.out.substr(r.out.size() - kFooter.size() - 1));
    }
    r = tool_.run({"showcred", "-p", "alice"});
    // The report can be compared whole here because one credential leaves no order to vary.
    EXPECT_EQ(head + "Found:\t1\n" + aliceBlock + kFooter + "\n", r.out);
    r = tool_.run({"showcred", "-p", "bob"});
    // bob's leaf has no UUID, plug-in or groups. The first two lines must be absent, not empty,
    // and the hash must follow the zero count directly.
    EXPECT_EQ(std::string::npos, r.out.find("UUID:")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Authenticated Plugin:")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Group Count:\t0\nCertificate Hash:\t")) << r.out;
}
