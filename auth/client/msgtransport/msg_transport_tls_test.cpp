// The message transport over TLS against the test broker (its own framing, written apart from
// this code): the bytes the broker sees, round trips, and every packet-level misbehaviour of
// the broker ending the read with the right code and in bounded time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "broker/test_broker.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/msgtransport/msg_stream_test_support.h"
#include "client/msgtransport/msg_transport.h"
#include "pki/qlns_testpki.h"

namespace {

namespace tb = qlns::testbroker;
using msg_test::hex;
using msg_test::PacketPtr;

// A TLS client made straight with OpenSSL, verifying the broker against the test root.
// After the handshake the socket is either non-blocking (would-block results come at once) or
// blocking with a receive time-out (as the broker socket of the library is).
class TlsClient {
public:
    // ok_ turns true only on the last line, so an early return for a failed connect or handshake
    // leaves ok() false. The destructor still runs after such a return, because the constructor
    // itself has finished.
    TlsClient(int port, const std::string &trusted, bool non_blocking, int rcv_timeout_ms)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_load_verify_locations(ctx_, trusted.c_str(), nullptr);
        // With SSL_VERIFY_PEER the handshake fails unless the broker's chain leads to the root
        // loaded above, so the result of SSL_connect covers the certificate too.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        conn_.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(conn_.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return;
        conn_.ssl = SSL_new(ctx_);
        SSL_set_fd(conn_.ssl, conn_.fd);
        if (SSL_connect(conn_.ssl) != 1) {
            // OpenSSL keeps failures in a queue per thread. An entry left there could be taken for
            // the cause of a later, unrelated TLS error.
            ERR_clear_error();
            return;
        }
        // Done only after the handshake: on a non-blocking socket SSL_connect may return early
        // wanting more input, which the check for 1 would count as a failure.
        if (non_blocking)
            fcntl(conn_.fd, F_SETFL, fcntl(conn_.fd, F_GETFL) | O_NONBLOCK);
        if (rcv_timeout_ms > 0) {
            // Splits milliseconds into seconds and microseconds: 300 gives {0, 300000}, 1500 would
            // give {1, 500000}.
            timeval tv{rcv_timeout_ms / 1000, (rcv_timeout_ms % 1000) * 1000};
            setsockopt(conn_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        ok_ = true;
    }
    ~TlsClient()
    {
        // Both free functions accept null, so this also works for a client whose connect failed
        // before ssl was made. SSL_set_fd does not hand over the descriptor, so it is closed
        // separately.
        SSL_free(conn_.ssl);
        SSL_CTX_free(ctx_);
        if (conn_.fd >= 0)
            close(conn_.fd);
        ERR_clear_error();
    }
    bool ok() const { return ok_; }
    at_msg_stream_t stream(int timeout)
    {
        // The stream points into this object, so it must not be used after the client is gone. The
        // time-out is in seconds.
        return at_msg_stream_t{&msg_test::kTlsOps, &conn_, timeout};
    }

private:
    SSL_CTX *ctx_ = nullptr;
    msg_test::TlsConn conn_;
    bool ok_ = false;
};

// Each test gets its own broker, which answers type 12 with a fixed type 8 packet and echoes type
// 21. The helpers only pass on the transport's return codes, so that each test can judge them.
class TlsTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        broker_ = std::make_unique<tb::Broker>(
            tb::Broker::Options{pki_.broker_file(), pki_.dir() + "/broker-key.pem"});
        // Both handlers are in place before start(), so no request can reach a broker that does
        // not know its answer yet.
        broker_->on(12, [](const tb::Packet &, tb::Session &) {
            tb::Reply r;
            r.packets.push_back(tb::Packet{8, 0, "-----BEGIN CERTIFICATE-----\nMII...\n"});
            return r;
        });
        broker_->on(21, tb::Broker::echo());
        broker_->start();
        transport_ = get_at_msg_transport();
        at_err_clear();
        // One test searches the captured log, so text from earlier tests must not be there to
        // match.
        at_test::clear_log();
    }
    void TearDown() override
    {
        transport_->methods->finalize(transport_);
        broker_->stop();
        at_err_clear();
    }
    // The packet belongs to this function and is released on return, whether or not the send
    // worked.
    int send_packet(at_msg_stream_t *s, uint32_t type, const std::string &payload)
    {
        PacketPtr p(at_msgpacket_new(type, 0));
        p->methods->set_data(p.get(), payload.data(), static_cast<int>(payload.size()));
        return transport_->methods->send_msg_packet(transport_, s, p.get());
    }
    // Hands over whatever pointer the transport left, so out becomes null when no packet was made,
    // and a packet it held before is released.
    int read_packet(at_msg_stream_t *s, PacketPtr *out)
    {
        at_msgpacket_t *p = nullptr;
        int rc = transport_->methods->read_msg_packet(transport_, s, &p);
        out->reset(p);
        return rc;
    }

    // Declared before broker_, so it is destroyed after it and outlives the broker that was given
    // its file names.
    qlns::testpki::Pki pki_;
    std::unique_ptr<tb::Broker> broker_;
    at_msg_transport_t *transport_ = nullptr;
};

TEST_F(TlsTransport, BrokerSeesTheExactHeaderOfACertificateRequest)
{
    TlsClient c(broker_->port(), pki_.root_file(), true, 0);
    ASSERT_TRUE(c.ok());
    at_msg_stream_t s = c.stream(5);
    ASSERT_EQ(send_packet(&s, 12, ""), 0);
    PacketPtr reply;
    ASSERT_EQ(read_packet(&s, &reply), 0);
    EXPECT_EQ(reply->methods->get_type(reply.get()), 8u);
    EXPECT_STREQ(reply->methods->get_data(reply.get()), "-----BEGIN CERTIFICATE-----\nMII...\n");
    ASSERT_EQ(broker_->received_headers().size(), 1u);
    // 17 bytes in all. The third group of four, 0000000C, is the request type 12 in big-endian
    // order.
    EXPECT_EQ(hex(broker_->received_headers()[0]), "00000001BAADF00D0000000C0000000000");
}

TEST_F(TlsTransport, PayloadsRoundTripOnOneConnection)
{
    TlsClient c(broker_->port(), pki_.root_file(), true, 0);
    ASSERT_TRUE(c.ok());
    at_msg_stream_t s = c.stream(5);
    // The sizes sit around a TLS record, which carries at most 16384 bytes: with the 17-byte
    // header a payload of 16367 fills one exactly and 16368 is one byte too many. The largest
    // needs at least 19 records, so the reader has to join pieces.
    for (int size : {0, 3, 16367, 16368, 300000}) {
        SCOPED_TRACE(size);
        std::string payload(static_cast<size_t>(size), '\0');
        // Since 7 and 256 share no factor, the pattern runs through all 256 byte values before it
        // repeats. It starts with a zero byte, so code treating the payload as a C string would
        // fail here.
        for (int i = 0; i < size; ++i)
            payload[static_cast<size_t>(i)] = static_cast<char>(i * 7);
        ASSERT_EQ(send_packet(&s, 21, payload), 0);
        PacketPtr reply;
        ASSERT_EQ(read_packet(&s, &reply), 0);
        EXPECT_EQ(reply->methods->get_type(reply.get()), 21u);
        ASSERT_EQ(reply->methods->get_size(reply.get()), size);
        // Nothing is assumed about the data pointer of an empty packet.
        if (size > 0) {
            EXPECT_EQ(std::string(reply->methods->get_data(reply.get()), payload.size()), payload);
        }
    }
    EXPECT_EQ(broker_->received().back().payload.size(), 300000u);
}

// Every packet-level misbehaviour of the broker, on a non-blocking socket and on a blocking
// one with a receive time-out: the reader ends with the row's code, no later than the protocol
// time-out (1 s here) and a margin.
TEST_F(TlsTransport, MisbehavingBrokerNeverHangsOrCrashesTheReader)
{
    struct Row {
        tb::Fault fault;
        // A parameter of the fault: for WrongType the type that comes back, for HugeSize the
        // announced payload size.
        uint32_t value;
        int expect_rc;
        uint32_t expect_type;  // when the read succeeds
    };
    // The failures fall into two groups. When no acceptable header arrives (silence, bad version
    // or magic, close within the header) the code is -1; once the header has been read, a refused
    // size or a missing payload gives QLNSAT_ERR_RECEIVE. An unexpected type is no failure at this
    // level: the packet is returned and the caller must look at its type.
    const Row rows[] = {
        {tb::Fault::None, 0, 0, 8},
        {tb::Fault::AnswerNoAuthority, 0, 0, 9},
        {tb::Fault::WrongType, 77, 0, 77},
        {tb::Fault::Silence, 0, -1, 0},
        {tb::Fault::CloseMidPayload, 0, QLNSAT_ERR_RECEIVE, 0},
        {tb::Fault::HugeSize, 0, QLNSAT_ERR_RECEIVE, 0},
        {tb::Fault::HugeSize, AT_MSG_MAX_PAYLOAD + 1, QLNSAT_ERR_RECEIVE, 0},
        // At the limit the packet is made, but the rest of the payload never comes.
        {tb::Fault::HugeSize, AT_MSG_MAX_PAYLOAD, QLNSAT_ERR_RECEIVE, 0},
        {tb::Fault::BadVersion, 0, -1, 0},
        {tb::Fault::BadMagic, 0, -1, 0},
        {tb::Fault::CloseMidHeader, 0, -1, 0},
    };
    for (bool non_blocking : {true, false}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(tb::fault_name(row.fault)) + " " + std::to_string(row.value) +
                         (non_blocking ? " non-blocking" : " blocking"));
            // Set before connecting, and with a new connection per row, because a fault leaves the
            // previous stream closed or out of step.
            broker_->set_fault(row.fault, row.value);
            // 300 ms is well below the 1 s protocol time-out, so with a silent broker a blocked
            // read comes back several times before the deadline instead of sleeping past it.
            TlsClient c(broker_->port(), pki_.root_file(), non_blocking, non_blocking ? 0 : 300);
            ASSERT_TRUE(c.ok());
            at_msg_stream_t s = c.stream(1);
            ASSERT_EQ(send_packet(&s, 12, ""), 0);
            // Started after the send, so that only the read is measured, on a clock that changes
            // of the system time do not move.
            auto start = std::chrono::steady_clock::now();
            PacketPtr reply;
            int rc = read_packet(&s, &reply);
            auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(rc, row.expect_rc);
            // Not the default time-out (two minutes), nor endless.
            EXPECT_LT(took, std::chrono::seconds(10));
            if (row.expect_rc == 0) {
                ASSERT_NE(reply, nullptr);
                EXPECT_EQ(reply->methods->get_type(reply.get()), row.expect_type);
            } else {
                // Holds also for the row at the size limit, where a packet was already made before
                // the payload failed to come.
                EXPECT_EQ(reply, nullptr);
            }
            at_err_clear();
        }
    }
}

TEST_F(TlsTransport, BrokerClosingMidPayloadIsAReceiveFailureNotAPartialPacket)
{
    broker_->set_fault(tb::Fault::CloseMidPayload);
    // Blocking and without a receive time-out, so a read waiting in the socket is woken by the
    // broker's close and not by a timer.
    TlsClient c(broker_->port(), pki_.root_file(), false, 0);
    ASSERT_TRUE(c.ok());
    at_msg_stream_t s = c.stream(5);
    ASSERT_EQ(send_packet(&s, 12, ""), 0);
    PacketPtr reply;
    EXPECT_EQ(read_packet(&s, &reply), QLNSAT_ERR_RECEIVE);
    EXPECT_EQ(reply, nullptr);
    // 104 is ECONNRESET in Linux numbering, which ties this check to that platform.
    EXPECT_NE(at_test::log_text().find("Unable to read data ERRNO=104"), std::string::npos);
}

}  // namespace
