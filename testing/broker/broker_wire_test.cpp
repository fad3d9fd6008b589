// The test broker's own framing and serving, checked against bytes written out by hand, with a
// plain OpenSSL client: what the library's tests learn from the broker rests on this.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "broker/broker_wire.h"
#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"

namespace qlns::testbroker {
namespace {

// Two upper-case digits per byte, so 0xBA becomes "BA". The loop variable is unsigned because a
// negative char would index outside the digits.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(BrokerWire, HeaderIsSeventeenBigEndianBytes)
{
    Packet p;
    p.type = 12;
    // An empty payload leaves the bare header: 17 bytes, 34 digits, with type 12 as 0000000C and
    // size 0.
    EXPECT_EQ(hex(wire_packet(p)), "00000001BAADF00D0000000C0000000000");

    p.type = 0x01020304;
    p.unicode = 0xAB;
    p.payload = "abc";
    // The size field counts the payload's 3 bytes without the header, and the unicode byte AB
    // stands directly before 616263.
    EXPECT_EQ(hex(wire_packet(p)), "00000001BAADF00D0102030400000003AB616263");
}

// The values have their top bits set where sign handling could go wrong: size -5 travels as
// FFFFFFFB and must come back as -5, and unicode 0x80 must not spread into other bits.
TEST(BrokerWire, ParsesWhatItWrites)
{
    WireHeader h;
    h.version = 7;
    h.magic = 0xDEADBEEF;
    h.type = 0xFFFFFFFE;
    h.size = -5;
    h.unicode = 0x80;
    std::string bytes = wire_header(h);
    ASSERT_EQ(bytes.size(), kWireHeaderSize);
    WireHeader back = wire_parse_header(reinterpret_cast<const unsigned char *>(bytes.data()));
    EXPECT_EQ(back.version, 7u);
    EXPECT_EQ(back.magic, 0xDEADBEEFu);
    EXPECT_EQ(back.type, 0xFFFFFFFEu);
    EXPECT_EQ(back.size, -5);
    EXPECT_EQ(back.unicode, 0x80);
}

// A TLS client written straight on OpenSSL, blocking, trusting the test root.
class Client {
public:
    // Connects to the loopback port and does the TLS handshake. A failed connection or handshake
    // does not throw but leaves ok() false, so tests check that before they send.
    Client(int port, const std::string &trusted)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, trusted.c_str(), nullptr);
        // With peer verification on, SSL_connect fails unless the broker's certificate chains to
        // the trusted file.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        // Set before the handshake so that the 5 seconds bound its reads too; a broker that says
        // nothing cannot hang the test.
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        ok_ = ok_ && SSL_connect(ssl_) == 1;
    }
    // A copy would free the same OpenSSL handles and close the same descriptor twice.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client()
    {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is
        // closed here.
        close(fd_);
        // Failed reads leave entries in the thread's OpenSSL error queue, which could confuse
        // later calls on this thread.
        ERR_clear_error();
    }
    bool ok() const { return ok_; }
    bool send(const std::string &bytes)
    {
        size_t put = 0;
        return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1 && put == bytes.size();
    }
    // Up to n bytes, fewer when the connection ends first.
    std::string recv(size_t n)
    {
        std::string out(n, '\0');
        size_t done = 0;
        // One SSL_read_ex yields at most one record, so an answer sent in pieces needs several
        // rounds. An orderly close, an error and the receive timeout all end the loop the same
        // way.
        while (done < n) {
            size_t got = 0;
            if (SSL_read_ex(ssl_, out.data() + done, n - done, &got) != 1)
                break;
            done += got;
        }
        out.resize(done);
        return out;
    }

private:
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
};

// Gives each test its own running broker and test authority. Members are destroyed in reverse
// order, so pki_ stands first in order to outlive the broker that was given its files.
class BrokerServing : public ::testing::Test {
protected:
    void SetUp() override
    {
        broker_ = std::make_unique<Broker>(
            Broker::Options{pki_.broker_file(), pki_.dir() + "/broker-key.pem"});
        broker_->start();
    }
    // Client cannot be copied or moved; returning it works because C++17 builds the object
    // directly in the caller's variable.
    Client client() { return Client(broker_->port(), pki_.root_file()); }
    qlns::testpki::Pki pki_;
    std::unique_ptr<Broker> broker_;
};

TEST_F(BrokerServing, AnswersThroughTheHandlerOfTheType)
{
    broker_->on(25, [](const Packet &, Session &) {
        Reply r;
        r.packets.push_back(Packet{25, 0, "1700000000"});
        return r;
    });
    Client c = client();
    ASSERT_TRUE(c.ok());
    const char clock_request[] = "\x00\x00\x00\x01\xBA\xAD\xF0\x0D\x00\x00\x00\x19"
                                 "\x00\x00\x00\x00\x00";
    // The length is given because the request starts with a zero byte, at which a string made from
    // the pointer alone would end.
    ASSERT_TRUE(c.send(std::string(clock_request, 17)));
    // 27 bytes are the 17 of the header and the 10 of the payload, whose size shows as 0000000A.
    EXPECT_EQ(hex(c.recv(27)), "00000001BAADF00D000000190000000A00" + hex("1700000000"));
    ASSERT_EQ(broker_->received().size(), 1u);
    EXPECT_EQ(broker_->received()[0].type, 25u);
    EXPECT_EQ(hex(broker_->received_headers()[0]), "00000001BAADF00D000000190000000000");
}

TEST_F(BrokerServing, EndsTheConnectionOnATypeWithoutHandler)
{
    Client c = client();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(wire_packet(Packet{99, 0, "x"})));
    EXPECT_EQ(c.recv(1), "");
}

TEST_F(BrokerServing, MisbehavesAsTold)
{
    struct Row {
        Fault fault;
        uint32_t value;
        std::string expect_hex;  // all the client reads before the connection ends or 5 s pass
    };
    const std::string payload = "0123456789";
    // WrongType's value 77 appears as type 4D. CloseMidHeader gives 10 of the 17 header bytes.
    // CloseMidPayload announces 0x40 = 64 bytes but delivers 10 + 22 = 32, while Trickle delivers
    // all 10 + 54 = 64.
    const Row rows[] = {
        {Fault::None, 0, "00000001BAADF00D000000080000000A00" + hex(payload)},
        {Fault::AnswerNoAuthority, 0, "00000001BAADF00D000000090000000000"},
        {Fault::WrongType, 77, "00000001BAADF00D0000004D0000000A00" + hex(payload)},
        {Fault::HugeSize, 0, "00000001BAADF00D000000087FFFFFFF00" + hex(payload)},
        {Fault::BadVersion, 0, "00000002BAADF00D000000080000000A00" + hex(payload)},
        {Fault::BadMagic, 0, "00000001DEADBEEF000000080000000A00" + hex(payload)},
        {Fault::CloseMidHeader, 0, "00000001BAADF00D0000"},
        {Fault::CloseMidPayload, 0,
         "00000001BAADF00D000000080000004000" + hex(payload + std::string(22, 'x'))},
        // Every byte of the answer padded to 64, one record each, a millisecond apart.
        {Fault::Trickle, 1,
         "00000001BAADF00D000000080000004000" + hex(payload + std::string(54, 'x'))},
    };
    // The request has type 12 and the normal answer type 8, so an echoed request type would not
    // pass.
    broker_->on(12, [&](const Packet &, Session &) {
        Reply r;
        r.packets.push_back(Packet{8, 0, payload});
        return r;
    });
    for (const Row &row : rows) {
        SCOPED_TRACE(fault_name(row.fault));
        broker_->set_fault(row.fault, row.value);
        // A new connection per row, since several faults end the one they act on.
        Client c = client();
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(wire_packet(Packet{12, 0, ""})));
        // Two digits stand for one byte. Asking for just the expected length spares a wait for the
        // timeout where the connection stays open.
        EXPECT_EQ(hex(c.recv(row.expect_hex.size() / 2)), row.expect_hex);
    }
}

TEST_F(BrokerServing, FaultLimitedToOneTypeLeavesOthersAlone)
{
    broker_->on(12, Broker::echo());
    broker_->on(21, Broker::echo());
    // The third argument names the request type the fault applies to; type 12 on the same
    // connection must still be echoed.
    broker_->set_fault(Fault::AnswerNoAuthority, 0, 21);
    Client c = client();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(wire_packet(Packet{12, 0, "a"})));
    EXPECT_EQ(hex(c.recv(18)), "00000001BAADF00D0000000C0000000100" + hex("a"));
    ASSERT_TRUE(c.send(wire_packet(Packet{21, 0, "b"})));
    // The refusal is a bare header of type 9: the payload "b" is not echoed.
    EXPECT_EQ(hex(c.recv(17)), "00000001BAADF00D000000090000000000");
}

TEST_F(BrokerServing, StopEndsSilentConnections)
{
    broker_->on(12, Broker::echo());
    // A handler is registered as well, because a type without one would end the connection by
    // itself and prove nothing about stop().
    broker_->set_fault(Fault::Silence);
    Client c = client();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(wire_packet(Packet{12, 0, ""})));
    broker_->stop();  // returns although the connection's thread sits in a read
    EXPECT_EQ(c.recv(1), "");
}

}  // namespace
}  // namespace qlns::testbroker
