// The protocol object's exchanges against the test broker, directly and through the test
// port-sharing exchange: quiesce, the common command exchange, and every misbehaviour of the
// broker ending each call with its code, without a crash and within its time-outs.
#include "client/protocol/at_protocol.h"

#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <string>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/credmgr/credmgr.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/protocol/at_protocol_attrs.h"
#include "client/protocol/at_protocol_details.h"
#include "client/protocol/at_protocol_trustrefresh.h"
#include "client/protocol/protocol_test_support.h"
#include "exchange/test_exchange.h"

namespace {

using namespace proto_test;
namespace tx = qlns::testexchange;
using Clock = std::chrono::steady_clock;

// All tests share one broker and one exchange, which hands connections for the service "svc" to
// that broker. The tests therefore work with differences between counts, and SetUp puts the
// behaviour of both back to normal.
class ProtocolBroker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The broker world is made first, because the service registered with the exchange passes
        // its connections to that world's broker.
        world_ = new BrokerWorld();
        exchange_ = new tx::Exchange();
        exchange_->register_service("svc", [](int fd) { world_->broker().serve(fd); });
        world_->watch(exchange_);
    }
    static void TearDownTestSuite()
    {
        // The world stops watching the exchange before the exchange is deleted, so it is not left
        // with a pointer to a dead object.
        world_->watch(nullptr);
        delete exchange_;  // before the broker it hands connections to
        delete world_;
        exchange_ = nullptr;
        world_ = nullptr;
    }
    void SetUp() override
    {
        // A test may leave changed answers, a fault or an exchange behaviour behind, also when it
        // ends early on a failed assertion. Resetting them here keeps it from spoiling the next
        // test.
        world_->answers().set(tb::ProxyAnswers{});
        world_->broker().set_fault(tb::Fault::None);
        exchange_->set_behaviour(tx::Behaviour{});
        base_received_ = world_->broker().received().size();
        base_connections_ = world_->broker().connections();
        base_requests_ = exchange_->requests().size();
    }
    std::vector<tb::Packet> new_requests() const
    {
        auto all = world_->broker().received();
        return {all.begin() + static_cast<long>(base_received_), all.end()};
    }

    // Calls quiesce through the protocol object's method table, as a user of the handle would. It
    // gives -1 when the table does not offer the method, and otherwise the method's own result;
    // the caller frees the text in *out.
    static int quiesce(void *h, const std::string &host, int port, char **out)
    {
        qlnsat_brokerinfo_t b{const_cast<char *>(host.c_str()), port};
        const at_protocol_method_t *m = AT_PROTOCOL_METHODS(H(h)->protocol, quiesce);
        return m == nullptr ? -1 : m->quiesce(H(h), &b, nullptr, out);
    }
    // Gives a proxy that is set to the test broker but not yet connected. The caller checks it for
    // null and finalizes it after use.
    static at_client_proxy_t *proxy(void *h)
    {
        qlnsat_brokerinfo_t b{const_cast<char *>("127.0.0.1"), world_->port()};
        at_client_proxy_t *p = get_proxy_obj(H(h), &b);
        if (p != nullptr)
            p->method->set_brokerinfo(p, &b);
        return p;
    }

    static BrokerWorld *world_;
    static tx::Exchange *exchange_;
    size_t base_received_ = 0, base_requests_ = 0;
    int base_connections_ = 0;
};

BrokerWorld *ProtocolBroker::world_ = nullptr;
tx::Exchange *ProtocolBroker::exchange_ = nullptr;

// The type of the answer decides, not its text: the same text is sent in each row, but only type
// 21 hands it out. Type 9 is the refusal, and another type such as 32 is a protocol error.
TEST_F(ProtocolBroker, QuiesceHandsOutTheBrokersTextOrItsRefusal)
{
    struct Row {
        const char *name;
        uint32_t answer;
        int expect;
    };
    const Row rows[] = {
        {"answered 21", 21, 0},
        {"refused with 9", 9, QLNSAT_ERR_ADMINAUTHORITY},
        {"answered 32", 32, QLNSAT_ERR_PROTOCOL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tb::ProxyAnswers a;
        a.quiesce_type = row.answer;
        a.quiesce_text = "broker quiesced";
        world_->answers().set(a);
        size_t before = world_->broker().received().size();
        EXPECT_CHILD_OK(world_->with_handle({}, [&row](void *h) {
            char *out = nullptr;
            int rc = quiesce(h, "127.0.0.1", world_->port(), &out);
            ROW_CHECK(rc == row.expect, row.name, 1);
            // The output is set exactly when the call succeeds, so a caller can rely on either of
            // them.
            ROW_CHECK((rc == 0) == (out != nullptr), row.name, 2);
            if (out != nullptr)
                ROW_CHECK(std::string(out) == "broker quiesced", row.name, 3);
            at_free(out);
            return 0;
        }));
        auto all = world_->broker().received();
        // One packet is expected in all, of type 21 and with an empty payload: quiesce sends no
        // announcement of an authentication type before it.
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().type, 21u);
        EXPECT_EQ(all.back().payload, "");
    }
}

// The payload read as a number is the result, whichever type the answer has. "24578" comes back as
// 24578, which is 0x6002, and a text that is not a number, such as "no", gives 0.
TEST_F(ProtocolBroker, RegistrationAnswerIsPassedThroughAsItsNumber)
{
    struct Row {
        const char *name;
        uint32_t type;
        const char *payload;
        int expect;
    };
    const Row rows[] = {
        {"type 1, zero", 1, "0", 0},
        {"type 1, a code", 1, "24578", 24578},
        {"type 32, not a number", 32, "no", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tb::ProxyAnswers a;
        a.register_type = row.type;
        a.register_result = row.payload;
        world_->answers().set(a);
        size_t before = world_->broker().received().size();
        EXPECT_CHILD_OK(world_->with_handle({}, [&row](void *h) {
            at_string_t name{nullptr, 0}, out{nullptr, 0};
            at_strinit(&name, "prod:1.0@client");
            // A null first field asks for registration, which is why the command expected below is
            // ADD_SECTION.
            at_service_record_t svc{nullptr, &name};
            at_protocol_cmd_t *cmd = nullptr;
            ROW_CHECK(fill_register_cmd(&svc, &cmd) == 0, row.name, 1);
            at_client_proxy_t *p = proxy(h);
            ROW_CHECK(p != nullptr, row.name, 2);
            int rc = connect_send_and_recv_cmd(H(h), p, AT_PKT_SERVICE_REG, cmd, 1, nullptr, &out);
            ROW_CHECK(rc == row.expect, row.name, 3);
            // The payload is handed out as text in each row, also when the result is not 0, so the
            // caller can still read what the broker answered.
            ROW_CHECK(std::string(at_conststr(&out)) == row.payload, row.name, 4);
            p->method->finalize(p);
            // The command block was allocated by fill_register_cmd, and the exchange does not take
            // it over: the caller frees it once the call is done.
            at_free(cmd);
            at_strfini(&name);
            at_strfini(&out);
            return 0;
        }));
        // Registration goes without an announcement.
        auto all = world_->broker().received();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().type, 30u);
        EXPECT_EQ(all.back().payload, "<command=\"ADD_SECTION\" _service_name=\"prod:1.0@client\">");
    }
}

// Two packets make up a validation: type 6 announces the domain type, and only if the broker
// accepts it does the command itself follow. In the last row the broker accepts only "ldap", so
// "unixpwd" ends the call after the first packet.
TEST_F(ProtocolBroker, ValidationIsAnnouncedUnderTheDomainTypeAndItsAnswerChecked)
{
    // The answer is a list of name="value" pairs. The test reads three of them back: the full
    // name, the id, and the lock state, where "true" has to become 1.
    const std::string details = " qlnsatcommand=\"ValidatePrpl\" qlnsatfullname=\"Alice\" "
                                "qlnsatlocked=\"true\" qlnsatidtype=\"text\" qlnsatid=\"1001\"";
    struct Row {
        const char *name;
        uint32_t answer;
        std::set<std::string> accepted;
        int expect;
    };
    const Row rows[] = {
        {"answered 18", 18, {}, 0},
        {"answered 20", 20, {}, QLNSAT_ERR_NOSUCHPRINCIPAL},
        {"type not accepted", 18, {"ldap"}, QLNSAT_ERR_DOMAINTYPE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tb::ProxyAnswers a;
        // The first two rows leave this set empty, and the broker then accepts "unixpwd" as well.
        a.accepted_types = row.accepted;
        world_->answers().set(a);
        // The handler for type 17 sends the same details in each row and changes only the packet
        // type, so a different result can come only from the type.
        world_->broker().on(17, [&](const tb::Packet &, tb::Session &) {
            tb::Reply r;
            r.packets.push_back(tb::Packet{row.answer, 0, details});
            return r;
        });
        size_t before = world_->broker().received().size();
        EXPECT_CHILD_OK(world_->with_handle({}, [&](void *h) {
            // The password is null, since a validation only asks about a user and does not
            // authenticate as one.
            qlnsat_userinfo_t u{{const_cast<char *>("unixpwd"), const_cast<char *>("dom")},
                                const_cast<char *>("alice"), nullptr};
            at_protocol_cmd_t *cmd = nullptr;
            ROW_CHECK(fill_validate_prpl_cmd(&u, &cmd) == 0, row.name, 1);
            at_client_proxy_t *p = proxy(h);
            at_string_t out{nullptr, 0};
            int rc = connect_send_and_recv_cmd(H(h), p, AT_PKT_VALIDATE_PRPL, cmd, 1, nullptr,
                                               &out);
            ROW_CHECK(rc == row.expect, row.name, 2);
            if (rc == 0) {
                at_string_t f{nullptr, 0}, c{nullptr, 0}, t{nullptr, 0}, id{nullptr, 0},
                    g{nullptr, 0};
                int locked = 0;
                ROW_CHECK(parse_validate_response(at_conststr(&out), &f, &c, &locked, &t, &id,
                                                  &g) == 0,
                          row.name, 3);
                ROW_CHECK(std::string(at_conststr(&f)) == "Alice" && locked == 1 &&
                              std::string(at_conststr(&id)) == "1001",
                          row.name, 4);
                for (at_string_t *x : {&f, &c, &t, &id, &g})
                    at_strfini(x);
            } else {
                // Answer 20 carried the full details too, but a refused validation must not hand
                // them to the caller.
                ROW_CHECK(at_strlen(&out) == 0, row.name, 5);
            }
            p->method->finalize(p);
            at_free(cmd);
            at_strfini(&out);
            return 0;
        }));
        auto all = world_->broker().received();
        ASSERT_GE(all.size(), before + 1);
        // The first new packet is addressed by its index, because the last one is the command when
        // the announcement was accepted.
        EXPECT_EQ(all[before].type, 6u);
        EXPECT_EQ(all[before].payload, "unixpwd");
        if (row.expect != QLNSAT_ERR_DOMAINTYPE) {
            ASSERT_EQ(all.size(), before + 2);
            EXPECT_EQ(all[before + 1].payload,
                      "<command=\"ValidatePrpl\" username=\"alice\" domain=\"dom\">");
        } else {
            EXPECT_EQ(all.size(), before + 1);
        }
    }
}

// The answer byte of the exchange may be 1 or 0, and the connection has to go ahead with both.
TEST_F(ProtocolBroker, ThroughTheExchangeTheBrokerIsReachedByItsServiceId)
{
    for (unsigned char byte : {1, 0}) {
        SCOPED_TRACE(byte);
        exchange_->set_behaviour(tx::Behaviour{tx::Answer::Byte, byte, 0});
        size_t before = exchange_->requests().size();
        int conns = world_->broker().connections();
        // The host text has three parts split by "!": the host, the port of the exchange and the
        // service id. The record's own port is 0 in the call below, so a connection that ignored
        // the exchange could not reach the broker.
        const std::string host = "127.0.0.1!" + std::to_string(exchange_->port()) + "!svc";
        EXPECT_CHILD_OK(world_->with_handle({}, [&host](void *h) {
            char *out = nullptr;
            CHILD_CHECK(quiesce(h, host, 0, &out) == 0, 1);
            CHILD_CHECK(out != nullptr && std::string(out) == "quiesced", 2);
            at_free(out);
            CHILD_CHECK(at_test::log_text().find("znx connect succeeded. ZNXPort = ") !=
                            std::string::npos,
                        3);
            return 0;
        }));
        // The exchange must have seen one request with exactly this text: the two fields each on a
        // line of their own, then an empty line as the end. The service id from the host text
        // stands in the extension field.
        auto reqs = exchange_->requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back(), "ack=1\nextension=svc\n\n");
        // The exchange hands over one connection for the one call, so neither a second attempt nor
        // a direct one took place.
        EXPECT_EQ(world_->broker().connections(), conns + 1);
    }
}

// The exchange fails in four ways: it closes, answers after the time-out, stays silent, or does
// not know the service. The caller gets the same connect error for all of them.
TEST_F(ProtocolBroker, AFailedExchangeEndsTheConnectWithoutADirectAttempt)
{
    struct Row {
        const char *name;
        tx::Behaviour behaviour;
        const char *service;
    };
    const Row rows[] = {
        {"exchange closes", {tx::Answer::Close, 1, 0}, "svc"},
        {"exchange answers too late", {tx::Answer::Late, 1, 2500}, "svc"},
        {"exchange silent", {tx::Answer::Silent, 1, 0}, "svc"},
        {"unknown service", {tx::Answer::Byte, 1, 0}, "nosuch"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // An exchange of the row's own, so that a connection it keeps ends with the row.
        tx::Exchange exchange;
        exchange.register_service("svc", [](int fd) { world_->broker().serve(fd); });
        exchange.set_behaviour(row.behaviour);
        // The world watches the row's exchange only while that exchange lives; the shared one is
        // put back at the end of the row, before the local object is destroyed.
        world_->watch(&exchange);
        int conns = world_->broker().connections();
        // The record's port is the broker's own: a direct attempt would reach it.
        const std::string host =
            "127.0.0.1!" + std::to_string(exchange.port()) + "!" + row.service;
        EXPECT_CHILD_OK(world_->with_handle({{"ConnectTimeout", 1}}, [&](void *h) {
            char *out = nullptr;
            auto start = Clock::now();
            int rc = quiesce(h, host, world_->port(), &out);
            ROW_CHECK(rc == QLNSAT_ERR_CONNECT, row.name, 1);
            ROW_CHECK(stack_has(QLNSAT_ERR_CONNECT, "ZNX connect failed"), row.name, 2);
            // With ConnectTimeout set to 1, the limit of 4 seconds leaves room for a slow machine
            // and still catches a call that waits for a silent exchange without end.
            ROW_CHECK(seconds_since(start) < 4.0, row.name, 3);
            ROW_CHECK(out == nullptr, row.name, 4);
            ROW_CHECK(at_test::log_text().find("znx connect failed. rc = -1, host = 127.0.0.1") !=
                          std::string::npos,
                      row.name, 5);
            return 0;
        }));
        // The count is unchanged although the record's port would have led straight to the broker,
        // so the client did not fall back to it.
        EXPECT_EQ(world_->broker().connections(), conns);
        exchange.stop();
        world_->watch(exchange_);
    }
}

// Every misbehaviour of the broker through the calls that read its answers. Each call runs on a
// connection of its own; none may crash, hang or take a broken answer for a good one.
TEST_F(ProtocolBroker, EveryMisbehaviourEndsEachCallWithItsCodeInBoundedTime)
{
    // The order of these values is shared with op_names and with the result lists of the rows,
    // which are indexed by them. kOps has to stay last, as it is the number of calls.
    enum Op { Cert, Quiesce, Register, AuthType, Retrieve, kOps };
    static const char *const op_names[] = {"brokers cert", "quiesce", "register", "authtype",
                                           "retrieve"};
    const int S = QLNSAT_ERR_SERVERRESPONSE;
    // The read failures: every call fails with the code its Part gives a failed read.
    const std::vector<int> read_failed = {S, QLNSAT_ERR_PROTOCOL, S, S, QLNSAT_ERR_GETCERT};
    struct Row {
        const char *name;
        tb::Fault fault;
        uint32_t value;
        tb::ChainFault chain;
        std::vector<int> expect;  // per op
        int stacked;              // a code the stack must also hold (0: none)
    };
    // Answers of an unexpected type fail only the calls that look at the type, so the certificate
    // and registration calls still give 0 there. The last three rows give 0 throughout, because
    // these calls pass a chain on without judging it. The value belongs to the fault: 40 is the
    // wrong type sent, and 16 * 1024 * 1024 + 1 is 16777217, one byte over the limit.
    const Row rows[] = {
        {"well behaved", tb::Fault::None, 0, tb::ChainFault::None, {0, 0, 0, 0, 0}, 0},
        {"answer 9", tb::Fault::AnswerNoAuthority, 0, tb::ChainFault::None,
         {0, QLNSAT_ERR_ADMINAUTHORITY, 0, QLNSAT_ERR_DOMAINTYPE, QLNSAT_ERR_GETCERT}, 0},
        {"wrong type", tb::Fault::WrongType, 40, tb::ChainFault::None,
         {0, QLNSAT_ERR_PROTOCOL, 0, QLNSAT_ERR_DOMAINTYPE, QLNSAT_ERR_GETCERT}, 0},
        {"silence", tb::Fault::Silence, 0, tb::ChainFault::None, read_failed, 0},
        {"close mid-payload", tb::Fault::CloseMidPayload, 0, tb::ChainFault::None, read_failed,
         QLNSAT_ERR_RECEIVE},
        {"huge size", tb::Fault::HugeSize, 0, tb::ChainFault::None, read_failed,
         QLNSAT_ERR_RECEIVE},
        {"size just above the limit", tb::Fault::HugeSize, 16 * 1024 * 1024 + 1,
         tb::ChainFault::None, read_failed, QLNSAT_ERR_RECEIVE},
        {"version 2", tb::Fault::BadVersion, 0, tb::ChainFault::None, read_failed, 0},
        {"foreign magic", tb::Fault::BadMagic, 0, tb::ChainFault::None, read_failed, 0},
        {"close mid-header", tb::Fault::CloseMidHeader, 0, tb::ChainFault::None, read_failed, 0},
        // Cut off by the protocol time-out however the bytes keep coming.
        {"one byte a second", tb::Fault::Trickle, 0, tb::ChainFault::None, read_failed, 0},
        {"expired leaf", tb::Fault::None, 0, tb::ChainFault::ExpiredLeaf, {0, 0, 0, 0, 0}, 0},
        {"foreign-key leaf", tb::Fault::None, 0, tb::ChainFault::ForeignKey, {0, 0, 0, 0, 0}, 0},
        {"chain without root", tb::Fault::None, 0, tb::ChainFault::NoRoot, {0, 0, 0, 0, 0}, 0},
    };
    const int timeout = 2;
    // The broker certifies the foreign key with a key of the test PKI's pool, which is made on
    // first use: made here, not inside the broker's answer within the calls' time-out.
    ASSERT_TRUE(qlns::testpki::shared_key(3));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tb::ProxyAnswers a;
        a.chain_fault = row.chain;
        world_->answers().set(a);
        world_->broker().set_fault(row.fault, row.value);
        EXPECT_CHILD_OK(world_->with_handle({{"ProtocolTimeout", timeout}}, [&](void *h) {
            // The calls run one after another on the same handle, so a failure that damaged the
            // handle would also show in the calls after it. The error stack and the clock start
            // afresh for each of them.
            for (int op = 0; op < kOps; op++) {
                std::string where = std::string(row.name) + " / " + op_names[op];
                const char *w = where.c_str();
                at_err_clear();
                auto start = Clock::now();
                char *text = nullptr;
                at_string_t out{nullptr, 0};
                int rc = -1;
                at_client_proxy_t *p = nullptr;
                // Quiesce makes its own connection through the method table; the other calls need
                // a proxy that is connected already. Connecting has to succeed in each row,
                // because the faults only affect the broker's answers.
                if (op != Quiesce) {
                    p = proxy(h);
                    ROW_CHECK(p != nullptr, w, 1);
                    ROW_CHECK(p->method->connect_to_server(p, H(h), 1, nullptr) == 0, w, 2);
                }
                std::string pub = qlns::testpki::shared_key(0).public_pem();
                switch (op) {
                case Cert:
                    rc = p->method->get_brokers_cert(p, H(h), &text);
                    break;
                case Quiesce:
                    rc = quiesce(h, "127.0.0.1", world_->port(), &text);
                    break;
                case Register: {
                    at_string_t name{nullptr, 0};
                    at_strinit(&name, "prod:1.0@client");
                    at_service_record_t svc{nullptr, &name};
                    at_protocol_cmd_t *cmd = nullptr;
                    fill_register_cmd(&svc, &cmd);
                    rc = connect_send_and_recv_cmd(H(h), p, AT_PKT_SERVICE_REG, cmd, 1, nullptr,
                                                   &out);
                    at_free(cmd);
                    at_strfini(&name);
                    break;
                }
                case AuthType:
                    rc = p->method->set_authtype(p, H(h), "unixpwd");
                    // The proxy has its authentication object only after the broker accepted the
                    // type, so a failed announcement must leave it null.
                    ROW_CHECK((rc == 0) == (p->auth != nullptr), w, 3);
                    break;
                case Retrieve:
                    // The broker needs a key to certify before it can issue a chain. Sending it
                    // succeeds even under a fault, since the trouble only shows when the answer is
                    // read.
                    ROW_CHECK(p->method->send_public_key(p, H(h), pub.c_str()) == 0, w, 4);
                    rc = p->method->retrieve_certificate(p, H(h), &text);
                    break;
                }
                double took = seconds_since(start);
                // The code is printed before the check, because the check itself carries only the
                // row's name and a step number.
                if (rc != row.expect[op])
                    std::fprintf(stderr, "[%s] rc 0x%x\n", w, rc);
                ROW_CHECK(rc == row.expect[op], w, 5);
                // With a time-out of 2 the limit is 2 * 2 + 3 = 7 seconds. The slow sender is the
                // row that needs it most: if each byte started the wait again, the call would run
                // far beyond that.
                ROW_CHECK(took < 2 * timeout + 3, w, 6);
                // The call returns its own code, and the cause found by the reading layer has to
                // be on the stack below it.
                if (row.stacked != 0)
                    ROW_CHECK(stack_has(row.stacked), w, 7);
                ROW_CHECK(rc == 0 || text == nullptr, w, 8);
                if (op == Retrieve && rc == 0) {
                    // The chain comes through as the broker sent it: judging it is the job of
                    // the operation that stores it.
                    auto certs = qlns::testpki::read_pem_certs(text);
                    // The full chain has three certificates, the leaf, the broker's and the root;
                    // without the root there are two.
                    ROW_CHECK(certs.size() == (row.chain == tb::ChainFault::NoRoot ? 2u : 3u), w,
                              9);
                    // The leaf comes first in the chain. Its key is only borrowed from the
                    // certificate, so it is not freed here.
                    EVP_PKEY *k = X509_get0_pubkey(certs[0].get());
                    bool same_key = EVP_PKEY_eq(k, qlns::testpki::shared_key(0).get()) == 1;
                    ROW_CHECK(same_key == (row.chain != tb::ChainFault::ForeignKey), w, 10);
                    // X509_cmp_current_time gives a negative value for a time that has passed, so
                    // the leaf counts as expired when its notAfter lies behind the present.
                    bool expired = X509_cmp_current_time(X509_get0_notAfter(certs[0].get())) < 0;
                    ROW_CHECK(expired == (row.chain == tb::ChainFault::ExpiredLeaf), w, 11);
                }
                at_free(text);
                at_strfini(&out);
                // For quiesce the pointer is still null, as that call made and ended a proxy of
                // its own.
                if (p != nullptr)
                    p->method->finalize(p);
            }
            return 0;
        }));
    }
    world_->broker().set_fault(tb::Fault::None);
}

}  // namespace

namespace {

using namespace proto_test;
namespace tp = qlns::testpki;

// The number of trusted roots and authorities of the handle's profile.
int trust_points(void *h)
{
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(h));
    STACK_OF(X509) *all = nullptr;
    // The count stays -1 when the list cannot be read, which keeps that case apart from an empty
    // store with 0.
    int n = -1;
    if (cm->method->get_all_trustpoints(cm, &all) == 0)
        n = sk_X509_num(all);
    sk_X509_pop_free(all, X509_free);
    // Counting must not leave records behind that a later check of the error stack could take for
    // those of the tested call.
    at_err_clear();
    return n;
}

// A server that is not the broker dialled, or a broker that sends its answers a byte a second:
// authentication, renewal, trust refresh, pull, validation and the clock each end with the
// untrusted-peer code before any command is written (the trickler with the time-out of a read,
// long before its answer could end), and the broker never sees a password or gives a root.
TEST_F(ProtocolBroker, AnImpostorOrATricklingBrokerEndsEveryCallBeforeAnyCommand)
{
    const tp::Pki &pki = world_->pki();
    tp::TempDir dir;
    // A trusted server holding an ordinary user credential of the trusted authority.
    tp::Cert user = pki.credential("mallory", "dom", "unixpwd");
    // A broker credential of the trusted root, for another host.
    tp::Spec other;
    other.subject = tp::Name{{{"CN", "broker.elsewhere.invalid"}, {"O", "testpki"}}};
    other.type = tp::Type::Broker;
    other.alt_names = "DNS:broker.elsewhere.invalid";
    other.serial = 21;
    // This certificate has the right type and is issued by the trusted root, so the host name is
    // the only thing wrong with it.
    tp::Cert elsewhere = tp::issue(other, tp::shared_key(3), &pki.root());
    // A broker credential for this host below a trusted authority without the library's type
    // (a public authority of a system trust directory, say).
    tp::Spec plain_ca;
    plain_ca.subject = tp::Name::common("Public Test CA");
    plain_ca.ca = true;
    plain_ca.serial = 22;
    // Without an issuer the authority signs itself, which makes it a root of its own beside the
    // one of the test PKI.
    tp::Cert untyped = tp::issue(plain_ca, tp::shared_key(4), nullptr);
    tp::Spec typed;
    typed.subject = tp::Name{{{"CN", "localhost"}, {"O", "testpki"}}};
    typed.type = tp::Type::Broker;
    // The names include the host that is dialled and the type is a broker's, so neither of those
    // checks can be what refuses this certificate: only the authority above it is left.
    typed.alt_names = tp::kBrokerHostNames;
    typed.serial = 23;
    tp::Cert below_untyped = tp::issue(typed, tp::shared_key(3), &untyped);

    // As in the test above, the order is shared with op_names and the result lists, and kOps gives
    // the number of calls.
    enum Op { Authenticate, Renew, RefreshTrust, Pull, Validate, ClockSkew, kOps };
    static const char *const op_names[] = {"authenticate", "renew", "refresh trust",
                                           "pull",         "validate", "clock"};
    const int V = QLNSAT_ERR_CERTVERIFY, S = QLNSAT_ERR_SERVERRESPONSE;
    struct Row {
        const char *name;
        std::string chain;  // what the broker presents (empty: the test broker's own)
        const tp::Key *key;
        tb::Fault fault;
        std::vector<int> expect;  // per op
        const char *logged;       // the client's reason, in its log
    };
    // Each key has to belong to the leaf in front of it, or the handshake would fail for another
    // reason than the one logged. The third chain is sent without its authority, which the client
    // already trusts. ERRNO=110 in the last row is the Linux number for a connection that timed
    // out.
    const Row rows[] = {
        {"user credential", tp::chain_pem({&user, &pki.broker(), &pki.root()}),
         &tp::shared_key(2), tb::Fault::None, {V, V, V, V, V, V}, "Peer is not a broker"},
        {"broker of another host", tp::chain_pem({&elsewhere, &pki.root()}), &tp::shared_key(3),
         tb::Fault::None, {V, V, V, V, V, V},
         "Peer certificate does not name the host 127.0.0.1"},
        {"chain without the type", below_untyped.pem(), &tp::shared_key(3),
         tb::Fault::None, {V, V, V, V, V, V}, "Peer certificate missing taliven extensions."},
        // Each call's code for an answer that could not be read, cut off by the time-out.
        {"one byte a second", "", nullptr, tb::Fault::Trickle, {S, S, S, S, S, QLNSAT_ERR_PROTOCOL},
         "Unable to read data ERRNO=110"},
    };
    const std::string untyped_pem = untyped.pem();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The last row has no chain of its own and so runs with the real broker's files: there the
        // peer is genuine and only its speed is wrong.
        std::string cert_file = pki.broker_file(), key_file = pki.dir() + "/broker-key.pem";
        if (!row.chain.empty()) {
            cert_file = dir.write(std::string(row.name) + ".pem", row.chain);
            key_file = dir.write(std::string(row.name) + "-key.pem", row.key->private_pem());
        }
        // The certificate is fixed when a broker is made, so each row starts one of its own and
        // leaves the shared broker alone.
        tb::Broker broker(tb::Broker::Options{cert_file, key_file});
        // The broker would answer packets of types 1 to 63. An empty list of received packets
        // therefore means that the client sent none, not that the broker could not handle them.
        for (uint32_t type = 1; type < 64; type++)
            broker.on(type, tb::Broker::echo());
        broker.set_fault(row.fault, 0);
        broker.start();
        const int port = broker.port();
        // The authority without the type is trusted too (by a first handle, so that the
        // handle of the calls reads it with the rest): only the type rule refuses it.
        auto trust_untyped = [&](void *h) {
            // The function takes the address of a plain char pointer, so it gets a writable copy
            // of the text that lives in this lambda.
            std::string pem = untyped_pem;
            char *text = pem.data();
            qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(h));
            CHILD_CHECK(cm->method->add_trustpoint(cm, &text, nullptr) == 0, 1);
            // Pulling attributes is switched on in the profile, so that the pull below really
            // contacts the broker and is not decided by the setting.
            CHILD_CHECK(api_test::set_config_int(h, AT_BROKER_SECTION, "IsPushPullEnabled", 1) ==
                            0,
                        2);
            return 0;
        };
        auto calls = [&](void *h) {
            // The credential comes directly from the test PKI, since none can be had from this
            // broker. Without it the renewal would have nothing to renew and would not get as far
            // as connecting.
            const std::string cred = api_test::provision(h, pki, "alice");
            CHILD_CHECK(!cred.empty(), 3);
            // This is the number of trusted roots before the calls; it already includes the
            // authority added by the first handle.
            const int roots = trust_points(h);
            const at_protocol_method_t *m = H(h)->protocol->method;
            // The password is a word that occurs nowhere else in the packets, so that the search
            // at the end of the row can find it.
            std::string host = "127.0.0.1", t = "unixpwd", d = "dom", n = "alice", pw = "secret";
            qlnsat_brokerinfo_t b{host.data(), port};
            for (int op = 0; op < kOps; op++) {
                std::string where = std::string(row.name) + " / " + op_names[op];
                const char *w = where.c_str();
                at_err_clear();
                // The log is emptied too, so the reason found after the call was written by that
                // call and not by the one before it.
                at_test::clear_log();
                qlnsat_userinfo_t u{};
                u.domain.domaintype = t.data();
                u.domain.domainname = d.data();
                u.name = n.data();
                u.password = pw.data();
                int rc = -1;
                switch (op) {
                case Authenticate: {
                    qlnsat_authinfo1_t auth{&u, &b, nullptr, nullptr, nullptr};
                    char *out = nullptr;
                    rc = m->authenticate(H(h), &auth, &out);
                    ROW_CHECK(out == nullptr, w, 4);
                    break;
                }
                case Renew: {
                    char *out = nullptr;
                    rc = m->credential_renew(H(h), cred.c_str(), &b, &out);
                    ROW_CHECK(out == nullptr, w, 5);
                    break;
                }
                case RefreshTrust: {
                    qlnsat_trust_refresh_params_t p{host.data(), port, 0, 600};
                    // refresh_trust takes no broker as an argument, so the one to ask has to be
                    // set on the handle first.
                    ROW_CHECK(m->set_trust_refresh(H(h), &p) == 0, w, 6);
                    qlnsat_trust_refresh_result_t *r = nullptr;
                    rc = m->refresh_trust(H(h), &r);
                    at_free(r);
                    break;
                }
                case Pull: {
                    qlnsat_broker_attrib_t *out = nullptr;
                    int count = -1;
                    rc = m->pull_broker_attrs(H(h), &b, nullptr, 0, &out, &count);
                    ROW_CHECK(out == nullptr, w, 7);
                    break;
                }
                case Validate: {
                    qlnsat_prpl_details_t *det = nullptr;
                    rc = m->validate_prpl(H(h), &u, &b, &det);
                    ROW_CHECK(det == nullptr, w, 8);
                    break;
                }
                case ClockSkew:
                    rc = m->checkclockskew(H(h), &b);
                    break;
                }
                // As above, the actual code is printed for the reader before the check ends the
                // run.
                if (rc != row.expect[op])
                    std::fprintf(stderr, "[%s] rc 0x%x\n", w, rc);
                ROW_CHECK(rc == row.expect[op], w, 10);
                ROW_CHECK(at_test::log_text().find(row.logged) != std::string::npos, w, 11);
                // A peer that was refused must not get a root into the store, whichever call it
                // tried to use. The trust refresh is the call whose purpose is to change that
                // store.
                ROW_CHECK(trust_points(h) == roots, w, 12);
            }
            return 0;
        };
        // This is the shared broker, not the row's own: it gets time to finish earlier connections
        // before a fresh process is started.
        world_->broker().wait_idle(10000);
        // Both handles below use the same data directory. This is how the authority and the
        // setting stored by the first handle reach the second one.
        at_test::TempDir lhc, data;
        EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
            // The second handle is opened only if the first run gave 0; otherwise that error is
            // the result. The short ProtocolTimeout belongs to the second, where the calls are
            // made.
            int rc = with_trusting_handle(pki, data.path(), {}, false, trust_untyped);
            return rc != 0 ? rc
                           : with_trusting_handle(pki, data.path(), {{"ProtocolTimeout", 2}},
                                                  true, calls);
        }));
        // The broker is stopped before its packets are read, so that no connection can add to the
        // list any more.
        broker.stop();
        auto got = broker.received();
        if (row.fault == tb::Fault::None) {
            // The handshake ended the call: not one packet was written.
            EXPECT_TRUE(got.empty()) << got.size() << " packets, the first of type "
                                     << (got.empty() ? 0 : got[0].type);
        } else {
            // Each call wrote its first request and waited for an answer that never ended.
            EXPECT_EQ(broker.trickles(), kOps);
            // Six calls leave six packets, one each: none of the calls went on to a second request
            // without a complete answer to its first.
            EXPECT_EQ(got.size(), size_t(kOps));
        }
        // This matters in the slow row, where packets did arrive: the authentication was cut off
        // at its first request, so the password had not been sent yet.
        for (const tb::Packet &p : got)
            EXPECT_EQ(p.payload.find("secret"), std::string::npos) << p.type;
    }
}

}  // namespace
