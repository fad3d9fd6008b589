// The protocol proxy and its client transport against the test broker (its own framing and TLS,
// written apart from this code): the bytes of the requests, each exchange's answer checks, the
// connect paths and their time-outs.
#include "client/protocol/at_client_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/msgtransport/msg_stream_test_support.h"
#include "client/protocol/at_protocol.h"
#include "client/protocol/protocol_test_support.h"

namespace {

using namespace proto_test;
using msg_test::hex;
using Clock = std::chrono::steady_clock;

// A loopback socket bound to a port of the kernel's choice (*port), listening when asked; -1
// when binding or listening fails.
int bound_loopback(bool listening, int *port)
{
    // Makes the listeners for the connect time-out tests. The caller closes the returned
    // descriptor, and keeping it open holds the port for the length of a test.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves sin_port at 0, which asks the kernel to pick a free port during
    // bind.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        (listening && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    // bind does not report the port it picked, so it is read back from the socket, in network byte
    // order.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Fixture with one broker shared by the whole suite. The broker's record of packets and
// connections keeps growing from test to test, so a test compares against the counts taken in
// SetUp. The client side runs inside the with_handle callback, which returns 0 when its checks
// have passed; the numbers in the checks tell the failing one apart.
class Proxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new BrokerWorld(); }
    static void TearDownTestSuite()
    {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override
    {
        // The broker outlives a single test, so answers and faults set by an earlier test are put
        // back to the defaults before the next one starts.
        world_->answers().set(tb::ProxyAnswers{});
        world_->broker().set_fault(tb::Fault::None);
        base_received_ = world_->broker().received().size();
        base_connections_ = world_->broker().connections();
    }

    // A proxy for the test broker made as the protocol operations make theirs.
    static at_client_proxy_t *proxy_for(void *h, const std::string &host, int port)
    {
        // The record lives on this stack frame and borrows the host text. That is enough because
        // the proxy keeps its own copy, made by set_brokerinfo below.
        qlnsat_brokerinfo_t b{const_cast<char *>(host.c_str()), port};
        at_client_proxy_t *p = get_proxy_obj(H(h), &b);
        // get_proxy_obj takes the host and exchange settings from the record; the record itself,
        // with its port, is stored by this second call. A proxy that cannot store it is finalized
        // here, so callers need to test for null and nothing else.
        if (p != nullptr && p->method->set_brokerinfo(p, &b) != 0) {
            p->method->finalize(p);
            return nullptr;
        }
        return p;
    }
    static at_client_proxy_t *connected(void *h, int mode = AT_CONNECT_MODE_MUTUAL)
    {
        // On success the caller owns the proxy and must finalize it. A proxy whose connect failed
        // is finalized here and null is returned, so tests that inspect a failed connect use
        // proxy_for and connect by themselves.
        at_client_proxy_t *p = proxy_for(h, "127.0.0.1", world_->port());
        if (p != nullptr && p->method->connect_to_server(p, H(h), mode, nullptr) != 0) {
            p->method->finalize(p);
            return nullptr;
        }
        return p;
    }
    std::vector<tb::Packet> new_requests() const
    {
        // Works on a copy of the broker's list and drops what was there at SetUp: with 5 packets
        // then and 7 now, the last 2 are returned.
        auto all = world_->broker().received();
        return {all.begin() + static_cast<long>(base_received_), all.end()};
    }
    std::vector<std::string> new_headers() const
    {
        // Uses the packet count as the offset into the headers too, which relies on the broker
        // recording one header for each packet.
        auto all = world_->broker().received_headers();
        return {all.begin() + static_cast<long>(base_received_), all.end()};
    }

    static BrokerWorld *world_;
    size_t base_received_ = 0;
    int base_connections_ = 0;
};

BrokerWorld *Proxy::world_ = nullptr;

TEST_F(Proxy, BrokerCertificateRequestIsAnEmptyTypeTwelvePacketAndItsAnswerComesBack)
{
    EXPECT_CHILD_OK(world_->with_handle({}, [](void *h) {
        at_client_proxy_t *p = connected(h, AT_CONNECT_MODE_ANON);
        CHILD_CHECK(p != nullptr, 1);
        char *cert = nullptr;
        int rc = p->method->get_brokers_cert(p, H(h), &cert);
        p->method->finalize(p);
        CHILD_CHECK(rc == 0 && cert != nullptr, 2);
        // The text is compared after the proxy was finalized: it belongs to the caller and must
        // not point into the proxy.
        CHILD_CHECK(std::string(cert) == world_->pki().broker().pem(), 3);
        at_free(cert);
        return 0;
    }));
    auto headers = new_headers();
    ASSERT_EQ(headers.size(), 1u);
    // These are 17 bytes in hex. The third group of four, 0000000C, is request type 12 in
    // big-endian order.
    EXPECT_EQ(hex(headers[0]), "00000001BAADF00D0000000C0000000000");
}

TEST_F(Proxy, MutualConnectVerifiesTheBrokerAndAnUntrustedBrokerIsRefused)
{
    EXPECT_CHILD_OK(world_->with_handle({}, [](void *h) {
        at_client_proxy_t *p = connected(h, AT_CONNECT_MODE_MUTUAL);
        CHILD_CHECK(p != nullptr && p->connected == 1, 1);
        // The certificate handed out here carries a reference of its own, so it is released with
        // X509_free, separately from the proxy.
        X509 *peer = p->transport->method->get_peer_cert(p->transport);
        CHILD_CHECK(peer != nullptr && X509_cmp(peer, world_->pki().broker().get()) == 0, 2);
        X509_free(peer);
        p->method->finalize(p);
        return 0;
    }));
    // A broker whose authority the profile does not trust: the mutual and the public mode refuse
    // it as an untrusted peer, only trust set-up (which confirms by fingerprint) takes it.
    // (A second test PKI would not do: it shares the first one's cached keys and names.)
    namespace tp = qlns::testpki;
    // Declared before the broker that is given these file paths, so the directory is destroyed
    // after it.
    tp::TempDir dir;
    tp::Key key = tp::generate_key();
    tp::Spec spec;
    spec.subject = tp::Name::common("stranger.test");
    spec.type = tp::Type::Broker;
    tp::Cert self = tp::issue(spec, key, nullptr);
    tb::Broker stranger(tb::Broker::Options{dir.write("stranger.pem", self.pem()),
                                            dir.write("stranger-key.pem", key.private_pem())});
    stranger.on(12, [](const tb::Packet &, tb::Session &) {
        tb::Reply r;
        r.packets.push_back(tb::Packet{8, 0, "x"});
        return r;
    });
    stranger.start();
    int port = stranger.port();
    EXPECT_CHILD_OK(world_->with_handle({}, [port](void *h) {
        for (int mode : {AT_CONNECT_MODE_MUTUAL, AT_CONNECT_MODE_ANON,
                         AT_CONNECT_MODE_TRUST_SETUP}) {
            // A new proxy per mode is needed because a proxy that is already connected ignores a
            // later connect, which would make the remaining modes pass or fail for the wrong
            // reason.
            at_client_proxy_t *p = proxy_for(h, "127.0.0.1", port);
            CHILD_CHECK(p != nullptr, 1);
            int rc = p->method->connect_to_server(p, H(h), mode, nullptr);
            // Read before finalize, which ends the proxy and the transport it owns. The result
            // counts for the two refusing modes; after an accepted connect the socket and session
            // are meant to be still there.
            bool clean = p->transport->sock == -1 && p->transport->session == nullptr;
            p->method->finalize(p);
            if (mode != AT_CONNECT_MODE_TRUST_SETUP)
                CHILD_CHECK(rc == QLNSAT_ERR_CERTVERIFY && clean, 2);
            else
                CHILD_CHECK(rc == 0, 3);
        }
        return 0;
    }));
    stranger.stop();
}

TEST_F(Proxy, ASecondConnectOnAConnectedProxyMakesNoNewConnection)
{
    EXPECT_CHILD_OK(world_->with_handle({}, [](void *h) {
        at_client_proxy_t *p = connected(h);
        CHILD_CHECK(p != nullptr, 1);
        int sock = p->transport->sock;
        CHILD_CHECK(p->method->connect_to_server(p, H(h), 1, nullptr) == 0, 2);
        // An equal descriptor number is not proof enough, since the kernel hands out the lowest
        // free number and a closed and reopened socket could get the same one. The broker's
        // connection count after the callback settles it.
        CHILD_CHECK(p->transport->sock == sock, 3);
        p->method->finalize(p);
        return 0;
    }));
    EXPECT_EQ(world_->broker().connections() - base_connections_, 1);
}

TEST_F(Proxy, AnnouncementAcceptedMakesTheAuthenticationObjectAndARefusalGives6008)
{
    tb::ProxyAnswers a;
    // One type is accepted, so "unixpwd" and "ldap" take the two different paths; the refusal is
    // sent as answer type 5.
    a.accepted_types = {"unixpwd"};
    a.refusal_type = 5;
    world_->answers().set(a);
    EXPECT_CHILD_OK(world_->with_handle({}, [](void *h) {
        at_client_proxy_t *p = connected(h);
        CHILD_CHECK(p != nullptr, 1);
        CHILD_CHECK(p->method->set_authtype(p, H(h), "unixpwd") == 0 && p->auth != nullptr, 2);
        p->method->finalize(p);

        // The refusal is tried on a fresh proxy, whose authentication object is still unset. On
        // the first proxy the object left by "unixpwd" would hide whether the refusal made one.
        p = connected(h);
        CHILD_CHECK(p != nullptr, 3);
        at_err_clear();
        int rc = p->method->set_authtype(p, H(h), "ldap");
        CHILD_CHECK(rc == QLNSAT_ERR_DOMAINTYPE && p->auth == nullptr, 4);
        CHILD_CHECK(at_test::log_text().find(
                        "The broker did not accept the requested authentication method") !=
                        std::string::npos,
                    5);
        p->method->finalize(p);
        return 0;
    }));
    auto req = new_requests();
    // Both announcements are counted, the refused one too: the client leaves the decision to the
    // broker and does not filter the type beforehand.
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].type, 6u);
    EXPECT_EQ(req[0].payload, "unixpwd");
    EXPECT_EQ(req[1].payload, "ldap");
}

TEST_F(Proxy, PublicKeyGoesOutUnansweredAndTheIssuedChainIsRead)
{
    EXPECT_CHILD_OK(world_->with_handle({}, [](void *h) {
        at_client_proxy_t *p = connected(h);
        CHILD_CHECK(p != nullptr, 1);
        std::string pub = qlns::testpki::shared_key(0).public_pem();
        CHILD_CHECK(p->method->send_public_key(p, H(h), pub.c_str()) == 0, 2);
        char *chain = nullptr;
        // The certificate is the broker's answer to the key sent just before, so these two calls
        // must stay in this order on the same connection.
        CHILD_CHECK(p->method->retrieve_certificate(p, H(h), &chain) == 0 && chain != nullptr, 3);
        auto certs = qlns::testpki::read_pem_certs(chain);
        at_free(chain);
        CHILD_CHECK(certs.size() == 3, 4);
        p->method->finalize(p);
        return 0;
    }));
    auto req = new_requests();
    // One request for two calls: retrieve_certificate only reads and sends nothing of its own.
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].type, 7u);
    EXPECT_EQ(req[0].payload, qlns::testpki::shared_key(0).public_pem());
}

TEST_F(Proxy, CertificateOfAnotherTypeIsNotTaken)
{
    // 32 is the answer type the broker sends in place of the right one, and 7 is the type under
    // which send_public_key sends the key.
    world_->broker().set_fault(tb::Fault::WrongType, 32, 7);
    EXPECT_CHILD_OK(world_->with_handle({}, [](void *h) {
        at_client_proxy_t *p = connected(h);
        CHILD_CHECK(p != nullptr, 1);
        std::string pub = qlns::testpki::shared_key(0).public_pem();
        // Sending still succeeds under the fault because it does not look at the answer; the wrong
        // type shows up in retrieve_certificate, which must leave the output null.
        CHILD_CHECK(p->method->send_public_key(p, H(h), pub.c_str()) == 0, 2);
        char *chain = nullptr;
        CHILD_CHECK(p->method->retrieve_certificate(p, H(h), &chain) == QLNSAT_ERR_GETCERT, 3);
        CHILD_CHECK(chain == nullptr, 4);
        p->method->finalize(p);
        return 0;
    }));
}

// The generic exchange's answer checks, one request type per row.
TEST_F(Proxy, GenericExchangeChecksTheAnswerByRequestType)
{
    // The fault and value go straight to the broker's set_fault. A null text means that the
    // exchange must leave the output pointer null, which holds for the failing rows and also for
    // the successful type 31.
    struct Row {
        const char *name;
        int type;
        tb::Fault fault;
        uint32_t value;
        int expect;
        const char *text;  // the text handed out on success
    };
    // The same answer type is judged differently by request: 32 is a protocol error for 21,
    // success without text for 31, and success with the text "0" for 30. Type 12 is what
    // get_brokers_cert sends, yet the generic exchange rejects it as an invalid argument.
    const Row rows[] = {
        {"quiesce answered", 21, tb::Fault::None, 0, 0, "quiesced"},
        {"quiesce refused with 9", 21, tb::Fault::AnswerNoAuthority, 0, QLNSAT_ERR_ADMINAUTHORITY,
         nullptr},
        {"quiesce answered 32", 21, tb::Fault::WrongType, 32, QLNSAT_ERR_PROTOCOL, nullptr},
        {"generic 31 answered 32", 31, tb::Fault::None, 0, 0, nullptr},
        {"registration 30 answered 32", 30, tb::Fault::None, 0, 0, "0"},
        {"registration 30 answered 1", 30, tb::Fault::WrongType, 1, QLNSAT_ERR_SERVERRESPONSE,
         nullptr},
        {"unknown type 12", 12, tb::Fault::None, 0, QLNSAT_ERR_INVALIDARG, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Set for every row, including those with no fault, so that a fault from the row before
        // does not carry over.
        world_->broker().set_fault(row.fault, row.value);
        EXPECT_CHILD_OK(world_->with_handle({}, [&row](void *h) {
            at_client_proxy_t *p = connected(h);
            ROW_CHECK(p != nullptr, row.name, 1);
            char *out = nullptr;
            int rc = p->method->send_and_recv_packet(p, H(h), row.type, &out);
            // Finalized before the checks, so a failing check does not leave the proxy behind. The
            // output text is the caller's and stays valid until at_free.
            p->method->finalize(p);
            ROW_CHECK(rc == row.expect, row.name, 2);
            if (row.text != nullptr)
                ROW_CHECK(out != nullptr && std::string(out) == row.text, row.name, 3);
            else
                ROW_CHECK(out == nullptr, row.name, 4);
            at_free(out);
            return 0;
        }));
    }
}

// A token handler: answers each token with the type the test wants for that turn.
void answer_tokens(tb::Broker &b, uint32_t type, std::vector<uint32_t> answers)
{
    // The handler is kept by the broker after this function returns, so it holds its own copy of
    // the answers. The list must not be empty and the type must be 5 or 15, otherwise the index
    // below would go under zero.
    b.on(type, [answers](const tb::Packet &, tb::Session &s) {
        size_t turn = 0;
        // Counts the tokens of this session, relying on the packet being answered already being in
        // the list. With answers {5, 1} the first token gives turn 1 and answer 5, the second
        // gives turn 2 and answer 1; further tokens repeat the last answer.
        for (const tb::Packet &p : s.received)
            turn += p.type == 5 || p.type == 15;
        tb::Reply r;
        r.packets.push_back(
            tb::Packet{answers[std::min(turn, answers.size()) - 1], 0, "token"});
        return r;
    });
}

TEST_F(Proxy, TokenExchangeEndsWithAcceptanceOrFailsWhenTheBrokerWantsMoreThanThereIs)
{
    struct Row {
        const char *name;
        std::vector<uint32_t> answers;
        int expect;
        size_t tokens;  // tokens the broker received
    };
    // Answer 1 accepts, 5 asks for another token and 9 refuses. In the third row the second 5 asks
    // for a third token that the authentication object does not have, so the exchange fails with
    // two tokens sent.
    const Row rows[] = {
        {"accepted at once", {1}, 0, 1},
        {"one more turn, then accepted", {5, 1}, 0, 2},
        {"more wanted after the object completed", {5, 5}, QLNSAT_ERR_AUTHFAILED, 2},
        {"refused with 9", {9}, QLNSAT_ERR_AUTHFAILED, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        answer_tokens(world_->broker(), 5, row.answers);
        // Taken afresh for each row, since the count from SetUp would also include the tokens of
        // the rows before.
        size_t before = world_->broker().received().size();
        EXPECT_CHILD_OK(world_->with_handle({}, [&row](void *h) {
            at_client_proxy_t *p = connected(h);
            ROW_CHECK(p != nullptr, row.name, 1);
            // Has to come before the token exchange: the broker's acceptance creates the
            // authentication object that supplies the tokens.
            ROW_CHECK(p->method->set_authtype(p, H(h), "unixpwd") == 0, row.name, 2);
            int rc = p->method->communicate_security_context(p, H(h), "<command=\"Authenticate\">");
            p->method->finalize(p);
            ROW_CHECK(rc == row.expect, row.name, 3);
            return 0;
        }));
        auto all = world_->broker().received();
        size_t tokens = 0;
        // The range also holds the type 6 announcement, which the type test skips.
        for (size_t i = before; i < all.size(); i++)
            if (all[i].type == 5) {
                tokens++;
                // The first token carries the command text; the second carries the same text as
                // the broker's answer, "token".
                EXPECT_EQ(all[i].payload, tokens == 1 ? "<command=\"Authenticate\">" : "token");
            }
        EXPECT_EQ(tokens, row.tokens);
    }
}

TEST_F(Proxy, ServiceIdIsCutToThirtyOneCharactersAndAnEmptyOneClearsIt)
{
    at_string_t host{nullptr, 0};
    at_strinit(&host, "broker1");
    // The 40-character argument is a temporary that is gone after this statement, so the proxy
    // must have copied it. Its buffer has 32 bytes, which leaves 31 characters and the terminator.
    at_client_proxy_t *p = get_at_client_proxy(nullptr, &host, 1556, std::string(40, 's').c_str());
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->service_id, nullptr);
    EXPECT_EQ(std::string(p->service_id), std::string(31, 's'));
    EXPECT_EQ(p->znx_port, 1556);
    // An empty service id clears the stored one and returns 0 without taking the port: 99 is
    // dropped and 1556 stays.
    EXPECT_EQ(p->method->set_znx_info(p, 99, ""), 0);
    EXPECT_EQ(p->service_id, nullptr);
    EXPECT_EQ(p->znx_port, 1556);
    p->method->finalize(p);
    at_strfini(&host);

    // This test runs without with_handle, so the error stack is emptied first to make the match
    // below belong to this call, and emptied again at the end for the tests that follow.
    at_err_clear();
    EXPECT_EQ(get_at_client_proxy(nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "hostname NULL"));
    at_err_clear();
}

TEST_F(Proxy, ExchangesOnAnUnconnectedProxyFailCleanly)
{
    at_string_t host{nullptr, 0};
    at_strinit(&host, "broker1");
    // Made from a host alone and never connected, so it has neither a broker record nor a TLS
    // session. The calls below depend on those two gaps.
    at_client_proxy_t *p = get_at_client_proxy(nullptr, &host, 0, nullptr);
    ASSERT_NE(p, nullptr);
    char *out = nullptr;
    at_err_clear();
    EXPECT_EQ(p->method->get_brokers_cert(p, nullptr, &out), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "session"));
    EXPECT_EQ(p->method->send_and_recv_packet(p, nullptr, 21, &out), QLNSAT_ERR_INVALIDARG);
    // Fails for the absent broker record, not for the null handle: the error is the broker one,
    // where the exchanges above report an invalid argument.
    EXPECT_EQ(p->method->connect_to_server(p, nullptr, 1, nullptr), QLNSAT_ERR_BROKER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(p->method->set_host(nullptr, &host), QLNSAT_ERR_INVALIDARG);
    // A null record is accepted and returns 0, unlike the null proxy in the line above.
    EXPECT_EQ(p->method->set_brokerinfo(p, nullptr), 0);
    p->method->finalize(p);
    at_strfini(&host);
    at_err_clear();
}

TEST_F(Proxy, BrokerRecordsWithoutAPortGet2821)
{
    EXPECT_CHILD_OK(world_->with_handle({{"ConnectTimeout", 2}}, [](void *h) {
        // Port 0 stands for "not given". set_brokerinfo takes the record as const, so b keeps its
        // 0 and the default goes into the proxy's copy; the set_authinfo part further down can
        // therefore start from the same record.
        qlnsat_brokerinfo_t b{const_cast<char *>("127.0.0.1"), 0};
        at_client_proxy_t *p = get_proxy_obj(H(h), &b);
        CHILD_CHECK(p != nullptr && p->service_id == nullptr && p->znx_port == 0, 1);
        CHILD_CHECK(p->method->set_brokerinfo(p, &b) == 0 && p->broker->port == 2821, 2);
        std::string log = at_test::log_text();
        CHILD_CHECK(log.find("Using 2821 as port as user has not provided it and there is no "
                             "znx info.") != std::string::npos,
                    3);
        // Whatever answers on 2821 here, the connection is tried there and nowhere else.
        p->method->connect_to_server(p, H(h), 1, nullptr);
        // The log is fetched again because the text held so far was taken before the connect.
        log = at_test::log_text();
        CHILD_CHECK(log.find("Port = 2821") != std::string::npos ||
                        log.find("port = 2821") != std::string::npos,
                    4);
        p->method->finalize(p);

        // set_authinfo gives both records 2821 when there is no exchange port.
        qlnsat_userinfo_t u{{const_cast<char *>("unixpwd"), const_cast<char *>("dom")},
                            const_cast<char *>("alice"), nullptr};
        qlnsat_authinfo1_t a{&u, &b, nullptr, nullptr, nullptr};
        // A new proxy, so that the ports checked next come from set_authinfo and not from the
        // earlier set_brokerinfo.
        p = get_proxy_obj(H(h), &b);
        CHILD_CHECK(p->method->set_authinfo(p, &a) == 0, 5);
        CHILD_CHECK(p->broker->port == 2821 && p->authinfo->brokerinfo->port == 2821, 6);
        CHILD_CHECK(std::string(p->authinfo->userinfo->name) == "alice", 7);
        p->method->finalize(p);
        return 0;
    }));
}

TEST_F(Proxy, ExchangeSettingsComeFromTheHostTextOrTheConfiguration)
{
    EXPECT_CHILD_OK(world_->with_handle({}, [](void *h) {
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(h));
        // Zeroed strings serve as initialised empty ones. They and the port are reused for the
        // calls below without being reset, so each call must overwrite what the last one left.
        at_string_t host{nullptr, 0}, svc{nullptr, 0};
        int port = -1;
        // Host, exchange port and service id are separated by "!" and come out as "broker1", 1556
        // and "svc".
        qlnsat_brokerinfo_t b{const_cast<char *>("broker1!1556!svc"), 0};
        CHILD_CHECK(get_znx_info(cm, &b, &host, &port, &svc) == 0, 1);
        CHILD_CHECK(std::string(at_conststr(&host)) == "broker1" && port == 1556 &&
                        std::string(at_conststr(&svc)) == "svc",
                    2);
        // A plain host with a port: reached directly, the configuration not asked.
        qlnsat_brokerinfo_t direct{const_cast<char *>("broker2"), 4000};
        CHILD_CHECK(get_znx_info(cm, &direct, &host, &port, &svc) == 0, 3);
        // The 1556 and "svc" of the first call must be gone: a direct host reports port 0 and an
        // empty service id. The record's own 4000 is not an exchange port and is not handed out
        // here.
        CHILD_CHECK(std::string(at_conststr(&host)) == "broker2" && port == 0 &&
                        at_strlen(&svc) == 0,
                    4);
        CHILD_CHECK(at_test::log_text().find("Got broker port 4000. Not fetch ZNX info from "
                                             "configuration file.") != std::string::npos,
                    5);
        // Without a port and with nothing configured: no exchange, the host kept.
        qlnsat_brokerinfo_t bare{const_cast<char *>("broker3"), 0};
        CHILD_CHECK(get_znx_info(cm, &bare, &host, &port, &svc) == 0, 6);
        CHILD_CHECK(std::string(at_conststr(&host)) == "broker3" && port == 0, 7);
        CHILD_CHECK(get_znx_info(nullptr, &bare, &host, &port, &svc) == QLNSAT_ERR_INVALIDARG, 8);
        at_strfini(&host);
        at_strfini(&svc);
        return 0;
    }));
}

TEST_F(Proxy, BlockOnConnectEndsAWouldBlockHandshakeWithoutRetrying)
{
    // A listener that never speaks TLS: the handshake keeps waiting for the server's hello.
    int port = 0;
    // The kernel completes TCP connects into the listen queue without an accept, so the connect
    // succeeds and it is the TLS handshake that gets stuck.
    int lfd = bound_loopback(true, &port);
    ASSERT_GE(lfd, 0);

    for (int block : {1, 0}) {
        SCOPED_TRACE(block ? "blocking" : "non-blocking");
        EXPECT_CHILD_OK(world_->with_handle(
            {{"BlockOnConnect", block}, {"ConnectTimeout", 2}, {"SleepTime", 50}},
            [port, block](void *h) {
                at_client_proxy_t *p = proxy_for(h, "127.0.0.1", port);
                CHILD_CHECK(p != nullptr, 1);
                auto start = Clock::now();
                int rc = p->method->connect_to_server(p, H(h), 1, nullptr);
                double took = seconds_since(start);
                bool clean = p->transport->sock == -1 && p->transport->session == nullptr;
                p->method->finalize(p);
                // Both settings end with the same error and a closed transport, so the return code
                // cannot tell them apart; the log and the elapsed time do.
                CHILD_CHECK(rc == QLNSAT_ERR_SSL_WANT_READ && clean, 2);
                CHILD_CHECK(took < 6.0, 3);
                std::string log = at_test::log_text();
                size_t hs = log.find("establishing secure channel");
                CHILD_CHECK(hs != std::string::npos, 4);
                // The search starts at the handshake message, so polling logged earlier, while the
                // TCP connection was being made, is not mistaken for a handshake retry.
                bool polled = log.find("polling socket", hs) != std::string::npos;
                // Blocking: one try, which waits on the socket's own time-out; otherwise the
                // loop polls and retries until the connect time-out has passed.
                CHILD_CHECK(polled == (block == 0), 5);
                // The lower bound shows that the non-blocking loop kept trying for a while and did
                // not give up at the first would-block result.
                if (block == 0)
                    CHILD_CHECK(took >= 1.0, 6);
                return 0;
            }));
    }
    // Closed after both runs; without the listener the connect would be refused before any
    // handshake began.
    close(lfd);
}

TEST_F(Proxy, RefusedTcpConnectGives6006AndLeavesNothingBehind)
{
    int port = 0;
    int lfd = bound_loopback(false, &port);  // bound, not listening: refused
    ASSERT_GE(lfd, 0);
    EXPECT_CHILD_OK(world_->with_handle({{"ConnectTimeout", 2}}, [port](void *h) {
        at_client_proxy_t *p = proxy_for(h, "127.0.0.1", port);
        CHILD_CHECK(p != nullptr, 1);
        int rc = p->method->connect_to_server(p, H(h), 1, nullptr);
        // The failure is checked in two places, as the return code and as the entry on the error
        // stack, and the log must also name the host.
        CHILD_CHECK(rc == QLNSAT_ERR_CONNECT && stack_has(QLNSAT_ERR_CONNECT, "connect failed"), 2);
        CHILD_CHECK(p->connected == 0 && p->transport->sock == -1, 3);
        CHILD_CHECK(at_test::log_text().find("Unable to open a connection to 127.0.0.1") !=
                        std::string::npos,
                    4);
        p->method->finalize(p);
        return 0;
    }));
    // Kept open until here so that no other process can take the port and start listening on it
    // while the client tries to connect.
    close(lfd);
}

}  // namespace
