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

std::string report(const std::string &title, const std::string &body)
{
    return "\n" + title + "\n----------------------\n----------------------\n\n" + body +
           "\n----------------------\n\n";
}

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

const char kPullReply[] =
    "<command=\"PullBrokerAttrs\" _broker_name=\"b1\" _broker_version=\"7.1\" "
    "_broker_port=\"2821\" _broker_mode=\"3\" _broker_is_znx=\"1\" _broker_cluster_name=\"cl\" "
    "_broker_fqhn=\"b1.example\" _broker_products_registered=\"p1,p2\" "
    "_domain_broker_entry_index=\"0\" _domain_type=\"unixpwd\" _domain_name=\"d1\" "
    "_broker_name=\"b1\" _broker_port=\"2821\" >";
const std::string kPulled =
    "Pull brokerattribs succeeded!\tBroker Name: b1\nBroker Ver: 7.1\nBroker Port: 2821\n"
    "Broker Mode: 3\nBroker IsZNX: 1\nBroker Cluster Name: cl\nBroker FQHN: b1.example\n"
    "Broker Products Registered: p1,p2\n";

// One test broker for the suite, its answers reset for each test.
class WqnatBrokerAttrs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        pki_ = new tp::Pki();
        broker_ = new tb::Broker(
            tb::Broker::Options{pki_->broker_file(), pki_->dir() + "/broker-key.pem"});
        attrs_ = new tb::AttrHandlers(*broker_);
        proxy_ = new tb::ProxyHandlers(*broker_, *pki_, {}, attrs_->snapshot_handler());
        broker_->start();
    }
    static void TearDownTestSuite()
    {
        broker_->stop();
        delete proxy_;
        delete attrs_;
        delete broker_;
        delete pki_;
    }
    void SetUp() override { attrs_->reset(); }

    // A broker profile of spec for root whose store trusts the test authority.
    void profile(const BrokerProfile &spec = BrokerProfile{})
    {
        tool_.make_broker_profile(spec);
        std::string store = tool_.profile_dir(false) + "/certstore";
        for (const std::string &d : {store, store + "/trusted"}) {
            std::filesystem::create_directories(d);
            chmod(d.c_str(), 0700);
        }
        store += "/trusted";
        for (const tp::Cert *c : {&pki_->root(), &pki_->broker()}) {
            std::string file =
                store + "/" + tp::old_hash(X509_get_subject_name(c->get())) + ".0";
            std::ofstream(file, std::ios::trunc) << c->pem();
            chmod(file.c_str(), 0600);
        }
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(broker_->port()); }

    Result run(const std::vector<std::string> &args)
    {
        broker_->wait_idle(10000);  // no broker thread holds a lock across the fork
        return tool_.run(args);
    }

    static tp::Pki *pki_;
    static tb::Broker *broker_;
    static tb::AttrHandlers *attrs_;
    static tb::ProxyHandlers *proxy_;
    Wqnat tool_;
};

tp::Pki *WqnatBrokerAttrs::pki_;
tb::Broker *WqnatBrokerAttrs::broker_;
tb::AttrHandlers *WqnatBrokerAttrs::attrs_;
tb::ProxyHandlers *WqnatBrokerAttrs::proxy_;

#define RUN_OR_SKIP(r, ...)                                             \
    Result r = run(__VA_ARGS__);                                        \
    if (r.skipped)                                                      \
        GTEST_SKIP() << "cannot make a private mount namespace"

// On an authentication broker (a root broker files what it pulls in its database and answers
// no attributes).
TEST_F(WqnatBrokerAttrs, PullPrintsTheBrokersAttributes)
{
    BrokerProfile auth;
    auth.mode = 1;
    profile(auth);
    tb::AttrAnswers a;
    a.pull_reply = kPullReply;
    attrs_->set(a);
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"only the broker", {"pullbrokerattribs", "-b", target()}},
        {"the long broker option and a short flag", {"pullbrokerattribs", "--broker", target(), "-m"}},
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
    EXPECT_EQ(attrs_->requests(40).size(), 4u);
}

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
        EXPECT_EQ("\n", r.out);
        EXPECT_EQ("Unrecognized tokens found.\n" + kPullUsage + "\n", r.err);
        EXPECT_EQ(2, r.status);
    }
    {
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
    EXPECT_EQ(attrs_->requests(40).size(), 1u);
}

TEST_F(WqnatBrokerAttrs, DisabledPushAndPullAreNoFailure)
{
    BrokerProfile off;
    off.push_pull = 0;
    profile(off);
    for (const char *command : {"pullbrokerattribs", "pushbrokerattribs"}) {
        SCOPED_TRACE(command);
        RUN_OR_SKIP(r, {command, "-b", target()});
        const std::string title = command[1] == 'u' && command[2] == 'l' ? "PullBrokerAttrs"
                                                                         : "PushBrokerAttrs";
        EXPECT_EQ(report(title, std::string(command) + " is currently disabled.\t"), r.out);
        EXPECT_EQ(0, r.status);
    }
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
    EXPECT_NE(sent[0].find(pem.substr(0, pem.find("-----END"))), std::string::npos) << sent[0];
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
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(attrs_->requests(41).size(), 1u);
}

}  // namespace
