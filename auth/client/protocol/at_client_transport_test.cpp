// The client transport's waits: every wait of a broker exchange (the TCP connect, the TLS
// handshake's retries, each packet's bytes) is a wait on the socket, bounded by what is left of
// the time-out; the sleep time only caps a single wait. With a sleep time longer than both
// time-outs a transport that slept before its polls could not finish any exchange in time.
#include "client/protocol/at_client_transport.h"

#include <string>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/protocol/at_client_proxy.h"
#include "client/protocol/protocol_test_support.h"

namespace {

using namespace proto_test;

class TransportWaits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new BrokerWorld(); }
    static void TearDownTestSuite()
    {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override
    {
        world_->answers().set(tb::ProxyAnswers{});
        world_->broker().set_fault(tb::Fault::None);
    }
    void TearDown() override { world_->broker().set_fault(tb::Fault::None); }

    // Connect, handshake and one request with its answer, as every broker operation makes
    // them; the exchange's code (0 with the answer's text in *out).
    static int exchange(void *h, char **out)
    {
        std::string host = "127.0.0.1";
        qlnsat_brokerinfo_t b{host.data(), world_->port()};
        at_client_proxy_t *p = get_proxy_obj(H(h), &b);
        if (p == nullptr)
            return -100;
        int rc = p->method->set_brokerinfo(p, &b);
        if (rc == 0)
            rc = p->method->connect_to_server(p, H(h), AT_CONNECT_MODE_MUTUAL, nullptr);
        if (rc == 0)
            rc = p->method->send_and_recv_packet(p, H(h), AT_PKT_SNAPSHOT, out);
        p->method->finalize(p);
        return rc;
    }

    static BrokerWorld *world_;
};

BrokerWorld *TransportWaits::world_ = nullptr;

// A sleep time of 5 seconds, beyond both time-outs: one pause of it before a wait would end the
// exchange. The time-outs leave the handshake and the answer seconds, however loaded the machine.
const Settings kLongSleep = {{"ConnectTimeout", 4}, {"ProtocolTimeout", 4}, {"SleepTime", 5000}};
// The same with a protocol time-out of 1 second, for an answer whose bytes are further apart.
const Settings kShortProtocolTimeout = {
    {"ConnectTimeout", 4}, {"ProtocolTimeout", 1}, {"SleepTime", 5000}};

TEST_F(TransportWaits, ABrokerAnsweringWithinTheTimeOutIsWaitedForOnTheSocketNotByTheSleepTime)
{
    // The answer in one-byte records a millisecond apart: some ninety waits for the socket,
    // each of which a pause of the sleep time would have pushed beyond the protocol time-out;
    // the handshake's own waits likewise beyond the connect time-out.
    world_->broker().set_fault(tb::Fault::Trickle, 1);
    int trickles = world_->broker().trickles();
    EXPECT_CHILD_OK(world_->with_handle(kLongSleep, [](void *h) {
        char *out = nullptr;
        int rc = exchange(h, &out);
        if (rc != 0)
            std::fprintf(stderr, "exchange rc 0x%x\n", rc);
        CHILD_CHECK(rc == 0, 1);
        // The stand-in pads the empty answer to 64 bytes.
        CHILD_CHECK(out != nullptr && std::string(out).size() == 64, 2);
        at_free(out);
        CHILD_CHECK(at_test::log_text().find("Unable to read data") == std::string::npos, 3);
        return 0;
    }));
    EXPECT_EQ(world_->broker().trickles(), trickles + 1) << "the answer did not come trickling";
}

TEST_F(TransportWaits, ABrokerAnsweringOnlyAfterTheProtocolTimeOutEndsTheExchangeWithTheTimeOut)
{
    // The answer's first byte at once, the next one only after 1.5 seconds: the packet's
    // deadline (the protocol time-out from its first byte) passes in between.
    world_->broker().set_fault(tb::Fault::Trickle, 1500);
    EXPECT_CHILD_OK(world_->with_handle(kShortProtocolTimeout, [](void *h) {
        char *out = nullptr;
        int rc = exchange(h, &out);
        CHILD_CHECK(rc == QLNSAT_ERR_PROTOCOL && out == nullptr, 1);
        CHILD_CHECK(stack_has(QLNSAT_ERR_PROTOCOL, "read packet failed"), 2);
        // ETIMEDOUT: the read ended at its deadline, not on a failed or closed socket.
        CHILD_CHECK(at_test::log_text().find("Unable to read data ERRNO=110") != std::string::npos,
                    3);
        return 0;
    }));
}

}  // namespace
