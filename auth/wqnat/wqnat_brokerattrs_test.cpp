// The broker attribute and snapshot commands of wqnat as users run them, through the harness,
// against the test broker: the pulled attributes as printed, the pushed roots and map, the
// refusals of the library, the snapshot answer on the standard output and in a file, and what
// the snapshot request carried. Refusals the test broker cannot give come from the stand-in
// library.
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/handlers_attrs.h"
#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "wqnat_test_support.h"

namespace {

namespace tb = qlns::testbroker;
namespace tp = qlns::testpki;
using wqnat_test::BrokerProfile;
using wqnat_test::Result;
using wqnat_test::Wqnat;

// The trailing blank line is not the footer's alone: runs that print nothing else on standard
// output are still expected to leave one newline there, so every expected output in these tests
// ends with it.
std::string report(const std::string &title, const std::string &body)
{
    return "\n" + title + "\n----------------------\n----------------------\n\n" + body +
           "\n----------------------\n\n";
}

// The text may bring its own newline. The 7005 message does, so its line ends with two, while the
// 7001 usage line ends with one.
std::string errorLine(const std::string &header, int number, const std::string &text)
{
    return "\nwqnat " + header + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n";
}

const std::string kPullUsage =
    "Usage: wqnat pullbrokerattribs -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] "
    "[-v][-p][-i][-c][-n][-m][-r][-f]";
const std::string kPushUsage =
    "Usage: wqnat pushbrokerattribs -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]";
const std::string kSnapshotUsage =
    "Usage: wqnat showbackuplist [-f <file name>] [-b "
    "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]";

// The part from _domain_broker_entry_index on is a map entry that repeats _broker_name and
// _broker_port. The command prints every record whose name and type match its table, so the
// entry's two values must not come back among the broker's attributes; kPulled, which lists each
// label once, would catch that.
const char kPullReply[] =
    "<command=\"PullBrokerAttrs\" _broker_name=\"b1\" _broker_version=\"7.1\" "
    "_broker_port=\"2821\" _broker_mode=\"3\" _broker_is_znx=\"1\" _broker_cluster_name=\"cl\" "
    "_broker_fqhn=\"b1.example\" _broker_products_registered=\"p1,p2\" "
    "_domain_broker_entry_index=\"0\" _domain_type=\"unixpwd\" _domain_name=\"d1\" "
    "_broker_name=\"b1\" _broker_port=\"2821\" >";
// The success message is followed by a tab and not a newline, so the first attribute stands on the
// same line. The other lines follow the order of the reply.
const std::string kPulled =
    "Pull brokerattribs succeeded!\tBroker Name: b1\nBroker Ver: 7.1\nBroker Port: 2821\n"
    "Broker Mode: 3\nBroker IsZNX: 1\nBroker Cluster Name: cl\nBroker FQHN: b1.example\n"
    "Broker Products Registered: p1,p2\n";

// One test broker for the suite, its answers reset for each test.
class WqnatBrokerAttrs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The broker runs in this process. Without this, a write to a connection the tool has
        // already closed would end the whole test program instead of failing one call.
        signal(SIGPIPE, SIG_IGN);
        pki_ = new tp::Pki();
        // The order matters: the broker needs the certificate files of pki_, both handler sets
        // need the broker, and proxy_ takes its snapshot handler from attrs_. The broker starts
        // last, so that no connection arrives before the handlers are in place.
        broker_ = new tb::Broker(
            tb::Broker::Options{pki_->broker_file(), pki_->dir() + "/broker-key.pem", true});
        attrs_ = new tb::AttrHandlers(*broker_);
        proxy_ = new tb::ProxyHandlers(*broker_, *pki_, {}, attrs_->snapshot_handler());
        broker_->start();
    }
    static void TearDownTestSuite()
    {
        // Stopped first, so that no request is being served while the handlers go; then the
        // objects are deleted in the reverse order of their making.
        broker_->stop();
        delete proxy_;
        delete attrs_;
        delete broker_;
        delete pki_;
    }
    // The broker outlives the single test, so its answers and recorded requests are cleared here.
    // The request counts in the tests start from zero because of this.
    void SetUp() override { attrs_->reset(); }

    // A broker profile of spec for root and the unprivileged user whose stores trust the test
    // authority.
    // This host a broker host whose broker is the test broker on its current port, answering
    // a snapshot request with kAnswer.
    void localBrokerWithSnapshot();

    // Writes the root and broker certificates into the trusted directory of both users' stores, so
    // a test may switch to the unprivileged user after the call. Handing files to that user takes
    // superuser rights. A failing ASSERT leaves only this function: the calling test is marked as
    // failed but goes on.
    void profile(const BrokerProfile &spec = BrokerProfile{})
    {
        tool_.make_broker_profile(spec);
        for (bool nobody : {false, true}) {
            uid_t u = nobody ? at_test::kNobody : 0;
            gid_t g = nobody ? at_test::kNogroup : 0;
            std::string store = tool_.profile_dir(nobody) + "/certstore";
            // Both levels are listed because each needs its own mode and owner; directories
            // created on the way would otherwise stay with the user running the tests.
            for (const std::string &d : {store, store + "/trusted"}) {
                std::filesystem::create_directories(d);
                chmod(d.c_str(), 0700);
                ASSERT_EQ(0, chown(d.c_str(), u, g));
            }
            for (const tp::Cert *c : {&pki_->root(), &pki_->broker()}) {
                // The name is a hash of the subject with a fixed ".0". Two certificates with the
                // same subject hash would therefore share one file, and the second would overwrite
                // the first.
                std::string file = store + "/trusted/" +
                                   tp::old_hash(X509_get_subject_name(c->get())) + ".0";
                // The stream is a temporary that closes at the end of this statement, so the
                // content is on file before mode and owner are changed.
                std::ofstream(file, std::ios::trunc) << c->pem();
                chmod(file.c_str(), 0600);
                ASSERT_EQ(0, chown(file.c_str(), u, g));
            }
        }
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(broker_->port()); }

    Result run(const std::vector<std::string> &args)
    {
        broker_->wait_idle(10000);  // no broker thread holds a lock across the fork
        return tool_.run(args);
    }

    // Shared by the whole suite and filled by SetUpTestSuite, since a static member can be reached
    // from there while a plain one cannot.
    static tp::Pki *pki_;
    static tb::Broker *broker_;
    static tb::AttrHandlers *attrs_;
    static tb::ProxyHandlers *proxy_;
    // Made anew for each test, as the framework builds a new fixture object every time, so a
    // profile or a switch of user does not carry over.
    Wqnat tool_;
};

tp::Pki *WqnatBrokerAttrs::pki_;
tb::Broker *WqnatBrokerAttrs::broker_;
tb::AttrHandlers *WqnatBrokerAttrs::attrs_;
tb::ProxyHandlers *WqnatBrokerAttrs::proxy_;

// A macro because GTEST_SKIP returns from the function it stands in, which must be the test
// itself. It is variadic because the preprocessor splits a braced argument list at its commas. It
// declares r, so a second use in one test needs its own block.
#define RUN_OR_SKIP(r, ...)                                             \
    Result r = run(__VA_ARGS__);                                        \
    if (r.skipped)                                                      \
        GTEST_SKIP() << "cannot make a private mount namespace"

// On an authentication broker the pulled entries go to the local map, on a root broker to its
// roots database; either way the broker's attributes are printed.
TEST_F(WqnatBrokerAttrs, PullPrintsTheBrokersAttributes)
{
    const std::string rootsSection = "[Security\\Authentication\\Authentication Brokers\\127.0.0.1"
                                     "\\DomainMaps\\unixpwd\\d1]";
    for (int mode : {1, 2, 3}) {
        SCOPED_TRACE("Mode " + std::to_string(mode));
        BrokerProfile spec;
        spec.mode = mode;
        profile(spec);
        // Clears the requests of the previous mode, so that the count below is four for each mode
        // and not 4, 8, 12. It has to come before set(), or the new answer would be lost.
        attrs_->reset();
        tb::AttrAnswers a;
        a.pull_reply = kPullReply;
        attrs_->set(a);
        // The flags shape only the request. The command prints whatever attributes the answer
        // holds, and the test broker's reply is fixed, so each case expects the full list.
        struct Case {
            const char *name;
            std::vector<std::string> args;
        } cases[] = {
            {"only the broker", {"pullbrokerattribs", "-b", target()}},
            {"the long broker option and a short flag",
             {"pullbrokerattribs", "--broker", target(), "-m"}},
            {"the long flag", {"pullbrokerattribs", "-b", target(), "--mode"}},
            {"port and mode, one form each", {"pullbrokerattribs", "-b", target(), "-p", "--mode"}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            RUN_OR_SKIP(r, c.args);
            EXPECT_EQ(report("PullBrokerAttrs", kPulled), r.out);
            EXPECT_EQ("", r.err);
            EXPECT_EQ(0, r.status);
        }
        // One pull request, number 40, for each of the four cases: none was answered without
        // asking the broker.
        EXPECT_EQ(attrs_->requests(40).size(), 4u);
        // The section is built from the reply's map entry, type unixpwd and domain d1. It must be
        // present for modes 2 and 3 and absent for mode 1.
        const bool filedAsRoot = tool_.profile_conf().find(rootsSection) != std::string::npos;
        EXPECT_EQ(filedAsRoot, mode != 1) << tool_.profile_conf();
    }
}

// The exit status depends on where the command gives up. A library code passes through unchanged
// (0x66), stray tokens give 2, and a missing broker, returned as 7001, is expected as 1; the low
// byte of 7001 would have been 89.
TEST_F(WqnatBrokerAttrs, PullFailuresAreReported)
{
    profile();
    tb::AttrAnswers a;
    a.pull_reply = "command=\"x\" >";  // no opening
    attrs_->set(a);
    {
        RUN_OR_SKIP(r, {"pullbrokerattribs", "-b", target()});
        EXPECT_EQ(report("PullBrokerAttrs", "Pull brokerattribs failed!\t"), r.out);
        EXPECT_EQ(0x66, r.status);
    }
    {
        // A flag with a value counts as given; a later flag stays behind as a stray token.
        RUN_OR_SKIP(r, {"pullbrokerattribs", "-b", target(), "-n", "x", "-v"});
        // The stray token is found before the exchange starts, so there is no header or footer on
        // standard output.
        EXPECT_EQ("\n", r.out);
        EXPECT_EQ("Unrecognized tokens found.\n" + kPullUsage + "\n", r.err);
        EXPECT_EQ(2, r.status);
    }
    {
        // The broker option is taken before the flags, so its absence is reported and -m is never
        // looked at.
        RUN_OR_SKIP(r, {"pullbrokerattribs", "-m"});
        EXPECT_EQ(errorLine("pullbrokerattribs", 7005, "Missing option -b\n") +
                      errorLine("pullbrokerattribs", 7001, kPullUsage) + "\n",
                  r.out);
        EXPECT_EQ(1, r.status);
    }
    {
        RUN_OR_SKIP(r, {"pushbrokerattribs"});
        EXPECT_EQ(errorLine("pushbrokerattribs", 7005, "Missing option -b\n") +
                      errorLine("pushbrokerattribs", 7001, kPushUsage) + "\n",
                  r.out);
        EXPECT_EQ(1, r.status);
    }
    // Only the first run got as far as the broker; the other three returned while still reading
    // their options.
    EXPECT_EQ(attrs_->requests(40).size(), 1u);
}

// Help is answered before any option is taken, so neither a broker nor a profile is needed. The
// parameter list is fixed text, separate from the attribute table and in a different order, so a
// new attribute has to be added to both and here.
TEST(WqnatBrokerAttrsHelp, ShowsTheParameters)
{
    Wqnat tool;
    const std::string broker =
        "\nParameters\n-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"pushbrokerattribs", "-h"}, kPushUsage + broker + "\n\n"},
        {{"pullbrokerattribs", "--help"},
         kPullUsage + broker +
             "-n,--name <broker name>\n-v,--version <broker version>\n-p,--port <broker port>\n"
             "-i,--isznxenabled <whether ZNX is enabled> \n-c,--clustername <broker cluster "
             "name>\n-f,--fqhn <broker's fully qualified host name>\n-m,--mode <broker mode>\n"
             "-r,--registered <products registered>\n\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = tool.run(c.args);
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(0, r.status);
    }
}

TEST_F(WqnatBrokerAttrs, DisabledPushAndPullAreNoFailure)
{
    BrokerProfile off;
    off.push_pull = 0;
    profile(off);
    for (const char *command : {"pullbrokerattribs", "pushbrokerattribs"}) {
        SCOPED_TRACE(command);
        RUN_OR_SKIP(r, {command, "-b", target()});
        // Both commands start with "pu"; the third letter, 'l' or 's', tells them apart.
        const std::string title = command[1] == 'u' && command[2] == 'l' ? "PullBrokerAttrs"
                                                                         : "PushBrokerAttrs";
        EXPECT_EQ(report(title, std::string(command) + " is currently disabled.\t"), r.out);
        EXPECT_EQ(0, r.status);
    }
    // The exchange is turned off on this side: neither a pull (40) nor a push (41) may reach the
    // broker, although the commands end with status 0.
    EXPECT_TRUE(attrs_->requests(40).empty());
    EXPECT_TRUE(attrs_->requests(41).empty());
}

// A root broker pushes the trusted roots and the maps of its database (filled here by a pull).
TEST_F(WqnatBrokerAttrs, PushSendsTheRootsAndTheMap)
{
    profile();
    tb::AttrAnswers a;
    a.pull_reply = kPullReply;
    attrs_->set(a);
    {
        // This pull files the map entry that the push below must send. Making the profile again
        // between the two runs would break that link.
        RUN_OR_SKIP(r, {"pullbrokerattribs", "-b", target()});
        ASSERT_EQ(0, r.status) << r.out;
    }
    {
        RUN_OR_SKIP(r, {"pushbrokerattribs", "--broker", target()});
        EXPECT_EQ(report("PushBrokerAttrs", "Push brokerattribs succeeded! \t"), r.out);
        EXPECT_EQ(0, r.status);
    }
    std::vector<std::string> sent = attrs_->requests(41);
    ASSERT_EQ(sent.size(), 1u);
    const std::string pem = pki_->root().pem();
    // Only the text before the END line is compared, which leaves open how the request closes the
    // certificate.
    EXPECT_NE(sent[0].find(pem.substr(0, pem.find("-----END"))), std::string::npos) << sent[0];
    // The entry comes back with the values of kPullReply, which shows that it went through the
    // stored map.
    EXPECT_NE(sent[0].find("_domain_type=\"unixpwd\" _domain_name=\"d1\" _broker_name=\"b1\" "
                           "_broker_port=\"2821\""),
              std::string::npos)
        << sent[0];

    // An authentication broker only pushes when a root asks it to: the library's -1.
    BrokerProfile auth;
    auth.mode = 1;
    profile(auth);
    RUN_OR_SKIP(r, {"pushbrokerattribs", "-b", target()});
    EXPECT_EQ(report("PushBrokerAttrs", "Push brokerattribs failed!\t"), r.out);
    // The library's -1 is passed on as the result and reaches the shell as its low byte, 255.
    EXPECT_EQ(255, r.status);
    // Still the one request of the successful push: the refused one sent nothing.
    EXPECT_EQ(attrs_->requests(41).size(), 1u);
}

// There is no newline at the end. The command adds none, so a file holds exactly these bytes,
// while on standard output the closing newline of the run follows.
const char kAnswer[] = "/var/snapshots/s1\n/var/snapshots/s1/db";

// For runs without -b: the command then asks localhost on the profile's current port. Without that
// port it would use 0, the library's default, and miss the test broker.
void WqnatBrokerAttrs::localBrokerWithSnapshot()
{
    BrokerProfile local;
    local.current_port = broker_->port();
    profile(local);
    tb::AttrAnswers a;
    a.snapshot_reply = kAnswer;
    attrs_->set(a);
}

TEST_F(WqnatBrokerAttrs, SnapshotAnswerGoesOutAsReceived)
{
    profile();
    tb::AttrAnswers a;
    a.snapshot_reply = kAnswer;
    attrs_->set(a);
    // The superuser would authenticate first and send a credential; this user goes straight to the
    // request.
    tool_.as_nobody();
    RUN_OR_SKIP(r, {"showbackuplist", "-b", target()});
    EXPECT_EQ(std::string("taking snapshot ... \n") + kAnswer + "\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(attrs_->requests(21), std::vector<std::string>{"<command=\"snapshot\">"});
    // No authentication: no credential.
    EXPECT_EQ(attrs_->snapshot_clients(), std::vector<std::string>{""});
}

// The output is opened before the broker is asked, so every failure after that has a half-made
// file to drop. The three runs cover a refusal, an empty answer and a success on the same name,
// and the old content must last until the third.
TEST_F(WqnatBrokerAttrs, SnapshotFileIsReplacedOnlyBySuccess)
{
    profile();
    tool_.as_nobody();
    const std::string dir = tool_.dir().file("out");
    std::filesystem::create_directories(dir);
    // The user needs to own the directory and not just the file, because the new file is created
    // beside the old one and renamed over it.
    ASSERT_EQ(0, chown(dir.c_str(), at_test::kNobody, at_test::kNogroup));
    const std::string file = dir + "/list.txt";
    std::ofstream(file) << "earlier\n";
    ASSERT_EQ(0, chown(file.c_str(), at_test::kNobody, at_test::kNogroup));
    tb::AttrAnswers refused;
    refused.snapshot_type = 9;  // the broker's refusal
    attrs_->set(refused);
    {
        RUN_OR_SKIP(r, {"showbackuplist", "-f", file, "-b", target()});
        EXPECT_EQ("taking snapshot ... \n\n", r.out);
        EXPECT_EQ("Snapshot failed\nshowbackuplist command failed\n", r.err);
        EXPECT_EQ(150, r.status);
        EXPECT_EQ("earlier\n", at_test::slurp(file));
    }
    tb::AttrAnswers empty;
    attrs_->set(empty);  // an empty answer
    {
        RUN_OR_SKIP(r, {"showbackuplist", "--filename", file, "--broker", target()});
        // The call itself succeeds here, so "Snapshot failed" is missing; only the check for an
        // empty text ends the run, with 7150 and thus status 150.
        EXPECT_EQ("showbackuplist command failed\n", r.err);
        EXPECT_EQ(150, r.status);
        EXPECT_EQ("earlier\n", at_test::slurp(file));
    }
    tb::AttrAnswers good;
    good.snapshot_reply = kAnswer;
    attrs_->set(good);
    {
        RUN_OR_SKIP(r, {"showbackuplist", "-f", file, "-b", target()});
        EXPECT_EQ("taking snapshot ... \n\n", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kAnswer, at_test::slurp(file));
        struct stat st {};
        ASSERT_EQ(0, stat(file.c_str(), &st));
        // The mode is that of the newly created file, not the one the earlier file had.
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
    // Nothing is left beside the file.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir),
                               std::filesystem::directory_iterator()));
    {
        RUN_OR_SKIP(r, {"showbackuplist", "-f", dir + "/missing/list.txt", "-b", target()});
        // The file is opened before the progress message is printed, so that line is missing as
        // well.
        EXPECT_EQ("\n", r.out);
        EXPECT_EQ("Unable to open file\n", r.err);
        EXPECT_EQ(255, r.status);
    }
    // The refusal, the empty answer and the success; the run with the missing directory stopped
    // before asking.
    EXPECT_EQ(attrs_->requests(21).size(), 3u);
}

// The superuser's snapshot list at a name where another user left a link: the link is
// replaced by the list, its target keeps what it held.
TEST_F(WqnatBrokerAttrs, SnapshotReplacesALinkLeftAtTheNameWithoutFollowingIt)
{
    localBrokerWithSnapshot();
    const std::string dir = tool_.dir().file("links");
    std::filesystem::create_directories(dir);
    const wqnat_test::PlantedLink planted = wqnat_test::plant_link(dir);
    ASSERT_NE("", planted.link) << "the unprivileged user could not plant the link";
    RUN_OR_SKIP(r, {"showbackuplist", "-f", planted.link});
    EXPECT_EQ("taking snapshot ... \n\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    // An empty string means that the link's target is unchanged. This is the check that counts:
    // the read below would give the same text if the list had been written through the link.
    EXPECT_EQ("", planted.intact());
    EXPECT_EQ(kAnswer, at_test::slurp(planted.link));
}

TEST_F(WqnatBrokerAttrs, SnapshotOptionErrors)
{
    profile();
    {
        // An option without its value makes the option reader throw. The command prints the usage
        // on standard error and returns -1, seen as 255, unlike stray tokens, which give 2.
        RUN_OR_SKIP(r, {"showbackuplist", "-f"});
        EXPECT_EQ("\n", r.out);
        EXPECT_EQ(kSnapshotUsage + "\n", r.err);
        EXPECT_EQ(255, r.status);
    }
    {
        RUN_OR_SKIP(r, {"showbackuplist", "-z", "1"});
        EXPECT_EQ("\n", r.out);
        EXPECT_EQ("Unrecognized tokens found.\n" + kSnapshotUsage + "\n", r.err);
        EXPECT_EQ(2, r.status);
    }
    {
        RUN_OR_SKIP(r, {"showbackuplist", "-h"});
        EXPECT_EQ(kSnapshotUsage +
                      "\nParameters\n-f,--filename FileName\n-b,--broker BrokerName:Port (or) "
                      "BrokerName:ZNXPort:ZNXServiceID\n\n\n",
                  r.out);
        EXPECT_EQ(0, r.status);
    }
    EXPECT_TRUE(attrs_->requests(21).empty());
}

// The superuser authenticates on this host first; the default target is this host's broker on
// its current port.
TEST_F(WqnatBrokerAttrs, SnapshotOfTheLocalBrokerAsTheSuperuser)
{
    localBrokerWithSnapshot();
    RUN_OR_SKIP(r, {"showbackuplist"});
    EXPECT_EQ(std::string("taking snapshot ... \n") + kAnswer + "\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    // The request came with the credential of this host's superuser.
    std::vector<std::string> clients = attrs_->snapshot_clients();
    ASSERT_EQ(clients.size(), 1u);
    // The domain authenticated is "localhost:", and its name is looked for in the credential that
    // came with the request.
    EXPECT_NE(clients[0].find("localhost"), std::string::npos) << clients[0];
}

// A broker that accepts no direct connections: the default target becomes the local exchange
// (none runs here), a broker given by name is still asked.
TEST_F(WqnatBrokerAttrs, SnapshotWithoutDirectConnections)
{
    BrokerProfile noDirect;
    noDirect.disable_ip_acceptor = 1;
    // The port is a working one on purpose. If the command kept it for the default target, the
    // request would arrive and the check for no requests would fail.
    noDirect.current_port = broker_->port();
    profile(noDirect);
    tb::AttrAnswers a;
    a.snapshot_reply = kAnswer;
    attrs_->set(a);
    tool_.as_nobody();
    {
        RUN_OR_SKIP(r, {"showbackuplist"});
        EXPECT_EQ("taking snapshot ... \n\n", r.out);
        EXPECT_EQ("Snapshot failed\nshowbackuplist command failed\n", r.err);
        EXPECT_EQ(150, r.status);
        EXPECT_TRUE(attrs_->requests(21).empty());
    }
    {
        // With a named broker the setting is not even read, so the same profile reaches the test
        // broker directly.
        RUN_OR_SKIP(r, {"showbackuplist", "-b", target()});
        EXPECT_EQ(std::string("taking snapshot ... \n") + kAnswer + "\n", r.out);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(attrs_->requests(21).size(), 1u);
    }
}

// The refusals the test broker cannot give, from the stand-in library (as the unprivileged user,
// whom no authentication precedes).
TEST(WqnatSnapshot, ReportsTheLibrarysRefusal)
{
    Wqnat tool(WQNAT_FAKE_HOME);
    tool.as_nobody();
    // 0x604e is the one code with its own message and result, 7140, seen as 140. Another code such
    // as 0x6064 takes the general path to 7150, seen as 150. A return of 0 without any answer text
    // fails too, but only with the last message.
    struct Case {
        const char *answer;
        std::string err;
        int status;
    } cases[] = {
        {"qlnsAtSnapShot=0x604e", "Snapshot failed\nInsufficient Authority\n", 140},
        {"qlnsAtSnapShot=0x6064", "Snapshot failed\nshowbackuplist command failed\n", 150},
        {"qlnsAtSnapShot=0", "showbackuplist command failed\n", 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        tool.set("QLNSAT_FAKE_ANSWER", c.answer);
        Result r = tool.run({"showbackuplist"});
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ("taking snapshot ... \n\n", r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.status, r.status);
    }
}

}  // namespace
