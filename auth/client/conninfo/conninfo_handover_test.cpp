// Connections made with the library and handed over as descriptor plus document: to a forked
// child against a plain OpenSSL peer, with undelivered data; the peer's close; the switches
// that turn encryption and MAC off; connections that cannot be handed over.
#include <fcntl.h>
#include <sys/wait.h>

#include "client/conninfo/conninfo_test_support.h"

using namespace conninfo_test;

namespace {

// The peer's two records of 1000 and 500 bytes are split three ways: 100 bytes read here, 900 held
// in the record, 500 left in the socket. The child must return the last two parts in order before
// the ping and pong, which show that both directions keep their sequence numbers and chaining.
TEST_F(ConnInfoTest, ForkedChildGoesOnBothWaysWithAPlainOpensslPeerAndKeepsUndeliveredData)
{
    PlainPeer peer(*server_, pki_->broker(), pki_->root());
    ASSERT_NO_FATAL_FAILURE(plain_pair(&peer));
    const std::string first = pattern(1000, 1), second = pattern(500, 2);
    ASSERT_TRUE(peer.write_all(first));
    ASSERT_TRUE(peer.write_all(second));
    // The library's own reader takes part of the first record; the rest waits inside the TLS
    // engine, the second record still in the socket.
    char head[100];
    int got = 0;
    ASSERT_EQ(qlnsAtSecConnReadEx(cconn_, head, sizeof head, 0, &got), 0);
    ASSERT_EQ(got, 100);
    ASSERT_EQ(std::string(head, 100), first.substr(0, 100));

    Info info;
    ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &info.ci), 0);
    EXPECT_EQ(info->encrypt, 1);
    EXPECT_EQ(info->mac, 1);
    // Of the first record's 1000 bytes 100 are gone, so 900 travel in the document. The second
    // record's 500 are not counted, as without read-ahead the engine has not taken them from the
    // socket.
    EXPECT_EQ(info->read_buffer_len, 900);
    char *doc = nullptr;
    int len = 0;
    ASSERT_EQ(qlnsAtSecConnSerializeConnInfo(info.ci, 0, &doc, &len), 0);
    std::string text = take_text(doc, len);
    {
        // A trial parse in the parent, where a failure can print the document; in the child it
        // would show only as exit code 2. The length is one more than the text because take_text
        // cuts off the terminator that the serialized length counts.
        Info back;
        ASSERT_EQ(qlnsAtSecConnDeserializeConnInfo(text.c_str(), static_cast<int>(text.size()) + 1, 0,
                                                   &back.ci),
                  0)
            << text;
    }
    // The TLS object goes before the fork, without a close notification that would end the session
    // for the peer. The descriptor stays open for the child to inherit.
    drop(&cconn_);
    int fd = sp_.fd[1];

    // A TLS record holds at most 16384 bytes of data, so 40000 bytes need at least three records
    // and the child's write has to carry its state from one to the next.
    const std::string reply = pattern(40000, 3);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Assertions in the child would not reach the parent's test run, so each step has its own exit
    // code. _exit also keeps the child from running the parent's exit handlers and fixture
    // clean-up.
    if (pid == 0) {
        qlnsat_conn_info_t *ci = nullptr;
        if (qlnsAtSecConnDeserializeConnInfo(text.c_str(), static_cast<int>(text.size()) + 1, 0, &ci) != 0)
            _exit(2);
        if (qlnsAtSecConnInfoSetSocket(ci, fd) != 0)
            _exit(3);
        int rc = 0;
        // 900 bytes from the document and then 500 decrypted from the socket make the 1400.
        if (ci_read_n(ci, 1400, &rc) != first.substr(100) + second)
            _exit(4);
        int written = 0;
        if (qlnsAtSecConnWriteWithConnInfo(ci, reply.data(), static_cast<int>(reply.size()), 0, &written) != 0 ||
            written != static_cast<int>(reply.size()))
            _exit(5);
        if (ci_read_n(ci, 4, &rc) != "ping")
            _exit(6);
        if (qlnsAtSecConnWriteWithConnInfo(ci, "pong", 4, 0, &written) != 0)
            _exit(7);
        at_free(ci);
        _exit(0);
    }
    // The parent reads before it waits for the child: the child may block on a full socket buffer
    // while writing, and it later needs the ping, so an earlier waitpid could hang both.
    EXPECT_EQ(peer.read_n(reply.size()), reply);
    EXPECT_TRUE(peer.write_all("ping"));
    EXPECT_EQ(peer.read_n(4), "pong");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConnInfoTest, PeersCloseNotifyIsReportedAsClosedConnection)
{
    PlainPeer peer(*server_, pki_->broker(), pki_->root());
    ASSERT_NO_FATAL_FAILURE(plain_pair(&peer));
    Info info;
    ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &info.ci), 0);
    ASSERT_TRUE(peer.write_all("last words"));
    // The first SSL_shutdown call sends the alert and returns without waiting for the client's
    // answer, so one thread can drive both ends.
    SSL_shutdown(peer.ssl);
    int rc = 0;
    EXPECT_EQ(ci_read_n(info.ci, 10, &rc), "last words");
    char buf[16];
    // Starting from -1 shows that the closed read sets the count to 0 itself. The data sent ahead
    // of the alert was delivered by the read before.
    int got = -1;
    EXPECT_EQ(qlnsAtSecConnReadWithConnInfo(info.ci, buf, sizeof buf, 0, &got), 0x7006);
    EXPECT_EQ(got, 0);
}

TEST_F(ConnInfoTest, PeersRenegotiationRequestIsRefusedAfterTheHandOver)
{
    PlainPeer peer(*server_, pki_->broker(), pki_->root());
    ASSERT_NO_FATAL_FAILURE(plain_pair(&peer));
    Info info;
    ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &info.ci), 0);
    // Both ends run in this one thread, so the peer's end must not block once its request is out.
    fcntl(sp_.fd[0], F_SETFL, fcntl(sp_.fd[0], F_GETFL) | O_NONBLOCK);
    ASSERT_EQ(SSL_renegotiate(peer.ssl), 1);
    SSL_do_handshake(peer.ssl);  // sends the request, then would wait for the client
    char buf[16];
    int got = 0;
    // The request arrives as a handshake record where application data is expected, and the read
    // must report it with its own code.
    EXPECT_EQ(qlnsAtSecConnReadWithConnInfo(info.ci, buf, sizeof buf, 0, &got), 0x7207);
}

TEST_F(ConnInfoTest, ThreeBlockCipherSuitesAndTheirOwnMacsInteroperate)
{
    for (const char *suite : {"AES256-SHA", "CAMELLIA256-SHA", "ECDHE-RSA-AES128-SHA"}) {
        SCOPED_TRACE(suite);
        // Each suite needs a fresh socket pair and handshake. The wrapper is needed because a
        // fatal assertion inside a helper returns only from that helper.
        ASSERT_NO_FATAL_FAILURE(restart());
        PlainPeer peer(*server_, pki_->broker(), pki_->root(), suite);
        ASSERT_NO_FATAL_FAILURE(plain_pair(&peer));
        EXPECT_STREQ(SSL_get_cipher_name(peer.ssl), suite);
        Info info;
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &info.ci), 0);
        // Both sizes exceed one record's 16384 bytes: 20000 leaves 3616 and 17000 leaves 616, so a
        // later record must chain correctly onto an earlier one in each direction.
        const std::string out = pattern(20000, 4), in = pattern(17000, 5);
        int written = 0, rc = 0;
        ASSERT_EQ(qlnsAtSecConnWriteWithConnInfo(info.ci, out.data(), static_cast<int>(out.size()), 0,
                                                 &written),
                  0);
        EXPECT_EQ(peer.read_n(out.size()), out);
        ASSERT_TRUE(peer.write_all(in));
        EXPECT_EQ(ci_read_n(info.ci, in.size(), &rc), in);
    }
}

TEST_F(ConnInfoTest, ConnectionInTheMiddleOfARecordIsNotHandedOver)
{
    PlainPeer peer(*server_, pki_->broker(), pki_->root());
    ASSERT_NO_FATAL_FAILURE(plain_pair(&peer));
    // The peer's next record goes to a second pair first, so that only part of it reaches the
    // library's socket.
    SocketPair side;
    // Only the write side moves; the peer still encrypts with the same session, so the captured
    // bytes are valid on the library's socket.
    SSL_set_wfd(peer.ssl, side.fd[0]);
    ASSERT_TRUE(peer.write_all(pattern(300, 14)));
    char wire[1024];
    ssize_t n = recv(side.fd[1], wire, sizeof wire, 0);
    ASSERT_GT(n, 40);
    fcntl(sp_.fd[1], F_SETFL, fcntl(sp_.fd[1], F_GETFL) | O_NONBLOCK);
    // These 20 bytes are the 5-byte record header and 15 bytes of the body. With this suite a body
    // has at least 32 bytes, for the 20-byte MAC and padding, so the record cannot be complete.
    ASSERT_EQ(send(sp_.fd[0], wire, 20, 0), 20);
    char buf[512];
    int got = 0;
    EXPECT_EQ(qlnsAtSecConnReadEx(cconn_, buf, sizeof buf, 0, &got), QLNSAT_ERR_SSL_WANT_READ);
    Info info;
    EXPECT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &info.ci), 0x720D);
    EXPECT_EQ(info.ci, nullptr);
    // Once the record is whole the engine delivers it and the hand-over is possible again.
    ASSERT_EQ(send(sp_.fd[0], wire + 20, static_cast<size_t>(n) - 20, 0), n - 20);
    std::string all;
    // The client's socket does not block, so a read may report that it wants more before data
    // comes out. All the bytes have been sent by now, and any other error ends the loop.
    while (all.size() < 300) {
        int rc = qlnsAtSecConnReadEx(cconn_, buf, sizeof buf, 0, &got);
        if (rc == QLNSAT_ERR_SSL_WANT_READ)
            continue;
        ASSERT_EQ(rc, 0);
        all.append(buf, static_cast<size_t>(got));
    }
    EXPECT_EQ(all, pattern(300, 14));
    EXPECT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &info.ci), 0);
}

TEST_F(ConnInfoTest, ConnectionWithoutTheStatelessFlagIsNotTls10)
{
    // Without the flag the stateless preparation does not run, so nothing holds the two ends to
    // TLS 1.0.
    ASSERT_NO_FATAL_FAILURE(library_pair(0));
    Info info;
    EXPECT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &info.ci), 0x720C);
    EXPECT_EQ(info.ci, nullptr);
}

TEST_F(ConnInfoTest, UnknownModeIsRefusedAndTheEngineKeepsItsUnreadData)
{
    ASSERT_NO_FATAL_FAILURE(library_pair());
    const std::string msg = pattern(100, 15);
    int n = 0;
    ASSERT_EQ(qlnsAtSecConnWriteEx(sconn_, msg.data(), 100, &n), 0);
    char buf[100];
    // Ten of the 100 bytes are taken so that 90 wait in the engine. The two refused calls must not
    // drain them, which the later read of exactly 90 bytes checks.
    ASSERT_EQ(qlnsAtSecConnReadEx(cconn_, buf, 10, 0, &n), 0);
    Info info;
    EXPECT_EQ(qlnsAtSecConnGetConnInfo(cconn_, 2, &info.ci), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtSecConnGetConnInfo(nullptr, 1, &info.ci), QLNSAT_ERR_INVALIDARG);
    ASSERT_EQ(qlnsAtSecConnReadEx(cconn_, buf + 10, 90, 0, &n), 0);
    EXPECT_EQ(n, 90);
    EXPECT_EQ(std::string(buf, 100), msg);
}

TEST_F(ConnInfoTest, EnvironmentSwitchesTurnOffOnlyForExactlyOne)
{
    ASSERT_NO_FATAL_FAILURE(library_pair());
    // A null value means the variable is unset; the last two members are the expected flags. Near
    // misses such as "1 " or "true" leave the protection on.
    struct Row {
        const char *name;
        const char *mac_env;
        const char *enc_env;
        int mac, encrypt;
    } rows[] = {
        {"neither", nullptr, nullptr, 1, 1},
        {"mac 1", "1", nullptr, 0, 1},
        {"mac '1 '", "1 ", nullptr, 1, 1},
        {"mac true", "true", nullptr, 1, 1},
        {"encryption 1", nullptr, "1", 1, 0},
        {"encryption 0", nullptr, "0", 1, 1},
        {"both", "1", "1", 0, 0},
    };
    // The same connection is asked again for each row, so the switches must be read at every call,
    // not once at connect time.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.mac_env ? setenv("MAC_DISABLED", r.mac_env, 1) : unsetenv("MAC_DISABLED");
        r.enc_env ? setenv("ENCRYPTION_DISABLED", r.enc_env, 1) : unsetenv("ENCRYPTION_DISABLED");
        Info info;
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &info.ci), 0);
        EXPECT_EQ(info->mac, r.mac);
        EXPECT_EQ(info->encrypt, r.encrypt);
        // The cipher context exists only while encryption is on.
        EXPECT_EQ(info->read_ctx != nullptr, r.encrypt == 1);
    }
}

TEST_F(ConnInfoTest, SwitchedOffRecordsStillTravelBetweenTwoRecordEnds)
{
    ASSERT_NO_FATAL_FAILURE(library_pair());
    // Both ends live in this process and read the same variables, so they agree on the record
    // form. TearDown unsets them for the next test.
    setenv("MAC_DISABLED", "1", 1);
    setenv("ENCRYPTION_DISABLED", "1", 1);
    for (unsigned mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        // Both ends take new records in each pass.
        Info c, s;
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, static_cast<int>(mode), &c.ci), 0);
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(sconn_, static_cast<int>(mode), &s.ci), 0);
        const std::string msg = pattern(3000, 6);
        int written = 0, rc = 0;
        ASSERT_EQ(qlnsAtSecConnWriteWithConnInfo(c.ci, msg.data(), 3000, 0, &written), 0);
        EXPECT_EQ(ci_read_n(s.ci, 3000, &rc), msg);
    }
}

TEST_F(ConnInfoTest, NullCipherServiceTypeCarriesMacOnly)
{
    ASSERT_NO_FATAL_FAILURE(library_pair(QLNSAT_CONN_STATELESS, QLNSAT_SVC_NULL_CIPHER));
    Info c, s;
    ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &c.ci), 0);
    ASSERT_EQ(qlnsAtSecConnGetConnInfo(sconn_, STATELESS_SSL, &s.ci), 0);
    // The fixture has unset both variables, so the missing encryption comes from the service type
    // alone while the MAC stays on.
    EXPECT_EQ(c->encrypt, 0);
    EXPECT_EQ(c->mac, 1);
    int written = 0, rc = 0;
    ASSERT_EQ(qlnsAtSecConnWriteWithConnInfo(c.ci, "clear", 5, 0, &written), 0);
    EXPECT_EQ(ci_read_n(s.ci, 5, &rc), "clear");
}

}  // namespace
