// The trust refresh commands through the built tool over the build's library, against the test
// broker: the settings as stored and shown, the option checks, refreshes that add and withdraw
// roots, a broker that cannot be reached, and the TLS session a later process resumes there
// once the session cache is switched on through the tool.
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/handlers_attrs.h"
#include "broker/handlers_proxy.h"
#include "pki/qlns_testpki.h"
#include "wqnat_atssl_test_support.h"

namespace {

using namespace wqnat_test;
namespace pki = qlns::testpki;
namespace tb = qlns::testbroker;

// The test authority, the broker and its handlers, shared by the whole suite. Members are
// initialised in the order they are declared, and each needs earlier ones: the broker takes its
// certificate and key paths from authority, and proxy takes broker, authority and the snapshot
// handler of attrs. Reordering them would use members that are not constructed yet.
struct World {
    pki::Pki authority;
    tb::Broker broker{tb::Broker::Options{authority.broker_file(), authority.dir() + "/broker-key.pem"}};
    tb::AttrHandlers attrs{broker};
    tb::ProxyHandlers proxy{broker, authority, {}, attrs.snapshot_handler()};
    World()
    {
        // With the signal ignored, writing to a connection the other side has closed returns an
        // error instead of ending the test process.
        signal(SIGPIPE, SIG_IGN);
        broker.start();
    }
    // The destructor body runs before the members are destroyed, so the broker stops while its
    // handlers still exist.
    ~World() { broker.stop(); }
};

using wqnat_test::closed_port;
using wqnat_test::root_of;

// Spelled out here instead of shared with the command's source, so that a change of wording there
// fails a test.
const std::string kSetUsage =
    "\nwqnat settrustrefreshparams Usage: wqnat settrustrefreshparams -b "
    "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] [-a <yes|no>] [-t <refresh interval>]\n";
const std::string kSetDone = frame_head("settrustrefreshparams") +
                             "Set the refresh parameters successful\n" + kFoot + "\n";
const std::string kFailed = "Trust Refresh failed, check refresh params or refresh interval or "
                            "trust with primary broker\n";

// Builds the whole expected output; server is the complete block of server lines. The tab after
// each label comes from the message function, as in "Auto Refresh: Off\t".
std::string shown(const std::string &server, const std::string &autoRefresh,
                  const std::string &interval)
{
    return frame_head("showtrustrefreshparams") + server + "Auto Refresh: " + autoRefresh +
           "\t\nRefresh Interval:\t" + interval + " sec\n\n" + kFoot + "\n";
}

// Both arguments are lists as the tool prints them, without the line end: "r1 r2 " with its last
// blank, or "None".
std::string refreshed(const std::string &added, const std::string &removed)
{
    return frame_head("refreshtrust") + "Trust Refresh successful\nRefreshed Trust with:\t127.0.0.1\n" +
           "New Trust Established with:\t" + added + "\nRemoved trust for broker: \t" + removed +
           "\n" + kFoot + "\n";
}

// One broker serves all the tests, while each test makes its own Wqnat, so stored settings and
// trusted roots do not pass from one test to the next.
class TrustRefreshCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world_ = new World();
        r1_ = new pki::Cert(root_of("r1", 21));
        r2_ = new pki::Cert(root_of("r2", 22));
    }
    static void TearDownTestSuite()
    {
        delete r1_;
        delete r2_;
        delete world_;
    }
    // The broker outlives each test, so the roots one test made it send have to be cleared before
    // the next.
    void SetUp() override { world_->attrs.reset(); }

    // Replaces the broker's whole answer instead of adding to it. Sending {r1} after {r1, r2} is
    // therefore how a test withdraws r2.
    static void send_roots(const std::vector<const pki::Cert *> &roots)
    {
        tb::AttrAnswers a;
        for (const pki::Cert *c : roots)
            a.trusted_roots.push_back(c->pem());
        world_->attrs.set(a);
    }

    // The tool's profile trusts the test authorities (the broker's chain).
    static void trust_the_broker(Wqnat &tool)
    {
        world_->broker.wait_idle(10000);
        const pki::Pki &a = world_->authority;
        ASSERT_EQ(with_tool_handle(tool,
                                   [&](void *h) {
                                       // The first certificate that cannot be added ends the
                                       // callback with 1, which fails the assertion around it.
                                       for (const pki::Cert *c : {&a.root(), &a.broker()}) {
                                           // A local copy, because the call is given a writable
                                           // pointer to the text.
                                           std::string pem = c->pem();
                                           if (qlnsAtAddTrust(h, pem.data(), nullptr) != 0)
                                               return 1;
                                       }
                                       return 0;
                                   }),
                  0);
    }

    // Whether the tool's profile trusts the root.
    static bool trusts(Wqnat &tool, const pki::Cert &root)
    {
        world_->broker.wait_idle(10000);
        // The callback answers like a status: 0 when the root is found, 1 when it is not, 2 when
        // the list cannot be read. Comparing with 0 makes the bool.
        return with_tool_handle(tool, [&](void *h) {
                   qlnsat_credential_t *creds = nullptr;
                   int count = 0;
                   if (qlnsAtGetTrustedRootCredentials(h, &creds, &count) != 0)
                       return 2;
                   int found = 1;
                   for (int i = 0; i < count; i++) {
                       // A length of -1 makes OpenSSL measure the text up to its terminating zero.
                       // The BIO reads from that memory without copying it, so creds is released
                       // only after the loop.
                       BIO *b = BIO_new_mem_buf(creds[i], -1);
                       X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
                       // Compares the parsed certificates, so a different line layout of the PEM
                       // text does not matter. Text that does not parse gives null and counts as
                       // no match.
                       if (x != nullptr && X509_cmp(x, root.get()) == 0)
                           found = 0;
                       X509_free(x);
                       BIO_free(b);
                   }
                   qlnsAtFree(creds);
                   return found;
               }) == 0;
    }

    static Result run(Wqnat &tool, const std::vector<std::string> &args)
    {
        // Lets the broker finish with earlier connections before the next command starts.
        world_->broker.wait_idle(10000);
        return tool.run(args);
    }

    static World *world_;
    static pki::Cert *r1_, *r2_;
};

// Null until SetUpTestSuite fills them; they are static because that function is static too.
World *TrustRefreshCommands::world_ = nullptr;
pki::Cert *TrustRefreshCommands::r1_ = nullptr;
pki::Cert *TrustRefreshCommands::r2_ = nullptr;

// Setting and showing are two separate runs of the tool, so what the second prints must have come
// from the profile.
TEST_F(TrustRefreshCommands, SettingsAreStoredAndShown)
{
    const std::string port = std::to_string(world_->broker.port());
    // Two tabs stand before each value: one from the message function after the label, one from
    // the command's own format.
    const std::string plain = "Server Name:\t\t127.0.0.1\nServer Port:\t\t" + port + "\n";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string shown;
    };
    // The three spellings of yes differ only in case, and "Yes" is expected to leave auto refresh
    // off. Rows without -t expect the default of 1800, and the three-part broker swaps the server
    // port line for the ZNX port and service ID.
    const std::vector<Row> rows = {
        {"host and port", {"-b", "127.0.0.1:" + port}, shown(plain, "Off", "1800")},
        {"auto refresh YES", {"-b", "127.0.0.1:" + port, "-a", "YES"}, shown(plain, "On", "1800")},
        {"auto refresh yes", {"-b", "127.0.0.1:" + port, "-a", "yes"}, shown(plain, "On", "1800")},
        {"auto refresh Yes", {"-b", "127.0.0.1:" + port, "-a", "Yes"}, shown(plain, "Off", "1800")},
        {"an interval", {"-b", "127.0.0.1:" + port, "-t", "60"}, shown(plain, "Off", "60")},
        {"through the port exchange", {"-b", "h:1556:svc"},
         shown("Server Name:\t\th\nZNX Port:\t\t1556\nZNX Service ID:\t\tsvc\n", "Off", "1800")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Wqnat tool;
        Result res = run(tool, with_command("settrustrefreshparams", r.args));
        // A skip leaves the whole test, so the remaining rows are not tried either.
        if (res.skipped)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(res.out, kSetDone);
        EXPECT_EQ(res.status, 0);
        EXPECT_TRUE(has_section(tool, "Client\\TrustRefresh"));
        res = run(tool, {"showtrustrefreshparams"});
        EXPECT_EQ(res.out, r.shown);
        EXPECT_EQ(res.status, 0);
    }
}

// Each row has to be refused before the library stores anything, which the missing configuration
// section confirms.
TEST_F(TrustRefreshCommands, UnusableSettingsAreRefused)
{
    // The texts about option -b bring their own line end and the one about -t does not, hence the
    // "\n" in some rows only.
    auto error = [](const std::string &text) {
        return "\nwqnat settrustrefreshparams ERROR Q-18-7005 " + text + "\n" + kSetUsage + "\n";
    };
    // The status tells which step refused: 1 for the option parsing, 2 for leftover tokens, 73 for
    // the broker check, the low byte of 0xC0000149. "--broker h" reports a missing -b and not
    // unknown tokens, because the options are consumed before the leftovers are counted. In the
    // last row -b is fine, so only "-x 1" is left over.
    const std::vector<Case> rows = {
        {"interval 0", {"-b", "h", "-t", "0"}, error("invalid value with -t"), 1},
        {"interval no number", {"-b", "h", "-t", "abc"}, error("invalid value with -t"), 1},
        {"no broker", {"-a", "yes"}, error("Missing option -b\n"), 1},
        {"broker without value", {"-b", "-a", "yes"}, error("Value not specified for option -b\n"), 1},
        {"the long form", {"--broker", "h"}, error("Missing option -b\n"), 1},
        {"a closing bracket alone", {"-b", "x]"}, "Missing or Invalid Broker Info\n\n", 73},
        {"an unknown option", {"-b", "h", "-x", "1"},
         "\nwqnat settrustrefreshparams ERROR Q-18-7002 Unrecognized tokens found\n\n" + kSetUsage +
             "\n",
         2},
    };
    for (const Case &r : rows) {
        SCOPED_TRACE(r.name);
        Wqnat tool;
        Result res = run(tool, with_command("settrustrefreshparams", r.args));
        if (res.skipped)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.status, r.status);
        EXPECT_FALSE(has_section(tool, "Client\\TrustRefresh"));
    }
    Wqnat tool;
    Result res = run(tool, {"settrustrefreshparams", "--help"});
    EXPECT_EQ(res.out, "\nwqnat fnsettrustrefreshparams Usage: wqnat settrustrefreshparams {-b "
                       "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] [-a <yes|no>] [-t <refresh "
                       "interval>]}\nParameters\n-b,--broker BrokerName:Port (or) "
                       "BrokerName:ZNXPort:ZNXServiceID\n-a <yes|no>\n-t <refresh interval>\n\n\n");
    EXPECT_EQ(res.status, 0);
}

TEST_F(TrustRefreshCommands, NothingToShowBeforeAnySettings)
{
    Wqnat tool;
    Result res = run(tool, {"showtrustrefreshparams"});
    const std::string out =
        frame_head("showtrustrefreshparams") + "Trust Refresh params not initialized\n\n";
    EXPECT_EQ(res.out, out);
    EXPECT_EQ(res.status, 0);  // the library has nothing and says so with 0
    // The fake library answers as the variable says. An error prints the same text as an empty
    // profile, and only the status differs: 0x6078 is cut to its low byte, 0x78.
    Wqnat fake(WQNAT_FAKE_HOME);
    fake.set("QLNSAT_FAKE_ANSWER", "qlnsAtGetTrustRefreshParams=0x6078");
    res = fake.run({"showtrustrefreshparams"});
    EXPECT_EQ(res.out, out);
    EXPECT_EQ(res.status, 0x78);
}

// Three refreshes in one profile, each reported as the difference from the state the one before
// left. The order matters: the broker's chain has to be trusted and the settings stored before the
// first refresh can connect.
TEST_F(TrustRefreshCommands, ARefreshAddsAndWithdrawsRoots)
{
    Wqnat tool;
    trust_the_broker(tool);
    ASSERT_EQ(run(tool, {"settrustrefreshparams", "-b",
                         "127.0.0.1:" + std::to_string(world_->broker.port())})
                  .status,
              0);
    send_roots({r1_, r2_});
    Result res = run(tool, {"refreshtrust"});
    // The authorities trusted by hand above are not reported as removed, here or in the later
    // refreshes.
    EXPECT_EQ(res.out, refreshed("r1 r2 ", "None"));
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(trusts(tool, *r1_));
    EXPECT_TRUE(trusts(tool, *r2_));

    // r1 is already trusted, so it is not listed as new; r2 is missing from the answer and has to
    // go.
    send_roots({r1_});
    res = run(tool, {"refreshtrust"});
    EXPECT_EQ(res.out, refreshed("None", "r2 "));
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(trusts(tool, *r1_));
    EXPECT_FALSE(trusts(tool, *r2_));

    // The broker's answer is unchanged, so there is nothing to add or withdraw and both lists read
    // "None".
    res = run(tool, {"refreshtrust"});
    EXPECT_EQ(res.out, refreshed("None", "None"));
    EXPECT_EQ(res.status, 0);
}

TEST_F(TrustRefreshCommands, AnUnreachableBrokerFailsWithTheLibrarysCode)
{
    Wqnat tool;
    trust_the_broker(tool);
    // Storing the settings succeeds although nothing listens on that port; only the refresh tries
    // to connect.
    ASSERT_EQ(run(tool, {"settrustrefreshparams", "-b", "127.0.0.1:" + std::to_string(closed_port())})
                  .status,
              0);
    Result res = run(tool, {"refreshtrust"});
    EXPECT_EQ(res.out, frame_head("refreshtrust") + kFailed + kFoot + "\n");
    EXPECT_NE(res.status, 0);
    // 255 is what the tool returns when the library claims success without a result, so any other
    // non-zero status shows that the library's own error came through.
    EXPECT_NE(res.status, 255);
    // Without settings the library refuses before connecting.
    Wqnat bare;
    res = run(bare, {"refreshtrust"});
    EXPECT_EQ(res.out, frame_head("refreshtrust") + kFailed + kFoot + "\n");
    EXPECT_EQ(res.status, 0x78);  // low byte of 0x6078
}

TEST_F(TrustRefreshCommands, ARefusedSettingAndASuccessWithoutAResultAreFailures)
{
    // A host that cannot name a configuration section is refused by the library (0x6002).
    Wqnat refusing;
    // The argument is a\b:1. The tool's own broker parsing accepts it, so the refusal comes from
    // the set call and is printed inside the frame, unlike "Missing or Invalid Broker Info".
    Result set = refusing.run({"settrustrefreshparams", "-b", "a\\b:1"});
    EXPECT_EQ(set.out, frame_head("settrustrefreshparams") +
                           "Set trust refresh parameters failed\n\n" + kFoot + "\n");
    // The low byte of 0x6002.
    EXPECT_EQ(set.status, 2);
    EXPECT_FALSE(has_section(refusing, "Client\\TrustRefresh"));

    Wqnat fake(WQNAT_FAKE_HOME);
    // Success with no result set: the command turns this into -1, which arrives as 255.
    fake.set("QLNSAT_FAKE_ANSWER", "qlnsAtRefreshTrust=0");
    Result res = fake.run({"refreshtrust"});
    EXPECT_EQ(res.out, frame_head("refreshtrust") + kFailed + kFoot + "\n");
    EXPECT_EQ(res.status, 255);
}

// One TLS connection of the library over the tool's profile to the test broker, with one echoed
// request (which also brings the session tickets in) and an orderly close. 0, or the failing step.
int echo_once(void *h, int port)
{
    // The socket is opened here and stays the caller's: the library works on it, but this function
    // closes it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return 10;
    sslconn_t *conn = nullptr;
    qlnsat_credential_t peer = nullptr;
    int rc = qlnsAtSecConnConnectEx(h, fd, nullptr, 0, "127.0.0.1", 0, &conn, &peer);
    // The peer certificate is not needed, so it is released at once, before the outcome is looked
    // at.
    qlnsAtFree(peer);
    if (rc != 0 || conn == nullptr) {
        close(fd);
        return 11;
    }
    tb::Packet ping;
    // The same type the test registers the echo handler for.
    ping.type = 77;
    ping.payload = "ping";
    std::string wire = tb::wire_packet(ping), back;
    int n = 0;
    rc = qlnsAtSecConnWriteEx(conn, wire.data(), int(wire.size()), &n);
    char buf[256];
    // A read may deliver only part of the packet, so the pieces are gathered until as many bytes
    // are back as were sent. A failed write skips the loop, and a failed or empty read leaves it;
    // back then stays short and the result is 12.
    while (rc == 0 && back.size() < wire.size()) {
        n = 0;
        if (qlnsAtSecConnReadEx(conn, buf, sizeof buf, 0, &n) != 0 || n <= 0)
            break;
        back.append(buf, size_t(n));
    }
    // The TLS connection is closed before the socket, which it still needs for an orderly end.
    qlnsAtSecConnCloseEx(&conn, 0);
    close(fd);
    return back.size() == wire.size() ? 0 : 12;
}

// The session cache switched on through the tool: a later process's connection to the test
// broker resumes the TLS session that an earlier one left in its file, and its own second
// connection resumes too.
TEST_F(TrustRefreshCommands, ALaterProcessResumesTheStoredSession)
{
    Wqnat tool;
    trust_the_broker(tool);
    ASSERT_EQ(run(tool, {"setsessioncacheparams", "-u", "on", "-s", "3"}).status, 0);
    world_->broker.on(77, tb::Broker::echo());
    const int port = world_->broker.port();
    // The broker counts over the whole suite, so the test compares with this starting value and
    // not with zero.
    int before = world_->broker.resumed();
    ASSERT_EQ(with_tool_handle(tool, [&](void *h) { return echo_once(h, port); }), 0);
    world_->broker.wait_idle(10000);
    // The first connection has no stored session to offer, so the count must not move; what it
    // leaves is the file checked next.
    EXPECT_EQ(world_->broker.resumed(), before);
    EXPECT_FALSE(files_in(tool.profile_dir(false) + "/sessions").empty());
    // Two connections on one handle: the first can resume only from the file the earlier callback
    // left, the second follows in the same process. Both count, hence before + 2 below.
    ASSERT_EQ(with_tool_handle(tool, [&](void *h) {
                  int rc = echo_once(h, port);
                  return rc != 0 ? rc : echo_once(h, port);
              }),
              0);
    world_->broker.wait_idle(10000);
    EXPECT_EQ(world_->broker.resumed(), before + 2);
    // Without the cache in use nothing is offered.
    ASSERT_EQ(run(tool, {"setsessioncacheparams", "-u", "off"}).status, 0);
    // The stored session may still be there, but with the cache off this connection has to make a
    // full handshake, so the count stays at before + 2.
    ASSERT_EQ(with_tool_handle(tool, [&](void *h) { return echo_once(h, port); }), 0);
    world_->broker.wait_idle(10000);
    EXPECT_EQ(world_->broker.resumed(), before + 2);
}

}  // namespace
