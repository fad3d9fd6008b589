// The port-exchange client against the test exchange: the request text, the one-byte answer of
// any value, a close or a late answer, time-outs that are and are not definite, a socket given
// by the caller, addresses, and the trace switch (read once per process, so checked in fresh
// processes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/broker_wire.h"
#include "broker/test_broker.h"
#include "client/utils/at_net_sandbox.h"
#include "exchange/test_exchange.h"
#include "pki/qlns_testpki.h"
#include "znx_c/znx_c.h"

namespace {

namespace tx = qlns::testexchange;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Closes the socket along with the record, so a test that stops early at an ASSERT leaves no
// descriptor behind.
struct HandleCloser {
    void operator()(znx_socket_rec_s *s) const { znxClose(s, 1); }
};
using Handle = std::unique_ptr<znx_socket_rec_s, HandleCloser>;

Handle alloc_handle()
{
    znx_socket_t s = nullptr;
    EXPECT_EQ(znxAllocSocket(&s), 0);
    return Handle(s);
}

znx_inet_addr_storage_t exchange_addr(int port, const char *service)
{
    // Filled entirely by znxSetAddrEx. The numeric address needs no name lookup.
    znx_inet_addr_storage_t a;
    EXPECT_EQ(znxSetAddrEx(&a, "127.0.0.1", static_cast<uint16_t>(port), service), 0);
    return a;
}

// A service that greets each connection it is handed and closes it.
void greeter(int fd)
{
    // MSG_NOSIGNAL because the client may already be gone, and SIGPIPE would end the process.
    send(fd, "hello", 5, MSG_NOSIGNAL);
    close(fd);
}

// Up to n bytes from the socket, fewer when it ends (or, should the bytes never come, after
// half a minute without any).
std::string recv_some(int fd, size_t n)
{
    std::string out;
    // A stream may deliver the bytes in pieces, so one recv is not enough. Callers ask for 16
    // bytes and expect "hello": the loop then ends only when the service closes, and any extra
    // byte would show in the result.
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        char buf[256];
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

int handle_of(znx_socket_t s)
{
    // -1 already means "no socket", so -2 marks a value that was not written.
    int fd = -2;
    EXPECT_EQ(znxGetSocketHandle(s, &fd), 0);
    return fd;
}

// GoogleTest builds the fixture anew for each test, so the list of requests starts empty and a
// changed behaviour does not reach the next test.
class ExchangeClient : public ::testing::Test {
protected:
    void SetUp() override { exchange_.register_service("svc", greeter); }
    tx::Exchange exchange_;
};

TEST_F(ExchangeClient, AsksForTheServiceAndTheConnectionThenBelongsToIt)
{
    Handle s = alloc_handle();
    // The mode is unknown until there is a socket; after the connect below it is 1, as a new
    // socket is blocking.
    EXPECT_EQ(znxGetSocketMode(s.get()), -1);
    znx_inet_addr_storage_t a = exchange_addr(exchange_.port(), "svc");
    ASSERT_EQ(znxConnectEx(s.get(), &a, 1, znx_timeout_t{5, 0}), 0);
    // Stops the test when no request was recorded, since the next line reads the first one.
    ASSERT_EQ(exchange_.requests().size(), 1u);
    EXPECT_EQ(exchange_.requests()[0], "ack=1\nextension=svc\n\n");
    EXPECT_EQ(znxGetSocketMode(s.get()), 1);
    // Exactly the one answer byte was taken: what follows is the service's.
    EXPECT_EQ(recv_some(handle_of(s.get()), 16), "hello");
}

TEST_F(ExchangeClient, AnyAnswerByteIsTheAcknowledgement)
{
    // The values include both ends of the byte range. A client that took 0 for a refusal would
    // fail on the first one.
    for (unsigned char byte : {0x00, 0x01, 0x30, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(byte));
        exchange_.set_behaviour(tx::Behaviour{tx::Answer::Byte, byte, 0});
        Handle s = alloc_handle();
        znx_inet_addr_storage_t a = exchange_addr(exchange_.port(), "svc");
        EXPECT_EQ(znxConnectEx(s.get(), &a, 1, znx_timeout_t{5, 0}), 0);
        EXPECT_EQ(recv_some(handle_of(s.get()), 16), "hello");
    }
}

TEST_F(ExchangeClient, NoAnswerWantedSendsTheDigitZeroAndReturnsAtOnce)
{
    // The exchange sends no answer, so a client that waited for one in spite of reply_expected 0
    // would run into its five-second limit and return -1.
    exchange_.set_behaviour(tx::Behaviour{tx::Answer::Silent, 0, 0});
    Handle s = alloc_handle();
    znx_inet_addr_storage_t a = exchange_addr(exchange_.port(), "svc");
    ASSERT_EQ(znxConnectEx(s.get(), &a, 0, znx_timeout_t{5, 0}), 0);
    EXPECT_EQ(recv_some(handle_of(s.get()), 16), "hello");  // handed over without an answer
    ASSERT_EQ(exchange_.requests().size(), 1u);
    EXPECT_EQ(exchange_.requests()[0], "ack=0\nextension=svc\n\n");
}

// How the exchange answers, the time-out given, and what the client reports.
TEST_F(ExchangeClient, FailuresOfTheExchangeEndWithTheirReason)
{
    // Each row pairs a behaviour of the exchange with a time-out. The minimum shows that the
    // client really waited, and lies a little below the time-out: {0, 300000} is 300 ms and must
    // take at least 250.
    struct Row {
        const char *name;
        tx::Behaviour behaviour;
        znx_timeout_t timeout;
        int expect_errno;
        int min_ms, max_ms;
    };
    // The upper bounds leave seconds for a loaded machine and still lie below what a client
    // that waited for the late answer (eight seconds) or for the five-second limit would take.
    const Row rows[] = {
        {"close instead of the answer", {tx::Answer::Close, 1, 0}, {5, 0}, ECONNRESET, 0, 4000},
        {"close, no limit", {tx::Answer::Close, 1, 0}, {0, 0}, ECONNRESET, 0, 4000},
        {"late answer", {tx::Answer::Late, 1, 8000}, {1, 0}, ETIME, 900, 5000},
        {"late answer, microseconds", {tx::Answer::Late, 1, 8000}, {0, 300000}, ETIME, 250, 5000},
        {"no answer", {tx::Answer::Silent, 1, 0}, {0, 400000}, ETIME, 350, 5000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        exchange_.set_behaviour(row.behaviour);
        Handle s = alloc_handle();
        znx_inet_addr_storage_t a = exchange_addr(exchange_.port(), "svc");
        // Cleared so that a reason left by an earlier row cannot pass for this one's.
        errno = 0;
        auto start = steady_clock::now();
        EXPECT_EQ(znxConnectEx(s.get(), &a, 1, row.timeout), -1);
        // Read directly after the call, before the clock and the handle are used, as later calls
        // may change errno.
        EXPECT_EQ(errno, row.expect_errno);
        auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
        EXPECT_GE(ms, row.min_ms);
        EXPECT_LE(ms, row.max_ms);
        // The socket stays with the handle for the caller to close.
        EXPECT_GE(handle_of(s.get()), 0);
    }
}

TEST_F(ExchangeClient, TimeoutsThatAreNotDefiniteWaitForALateAnswer)
{
    // None of these meets either form of a definite time-out: {0, 0} has no positive part, and in
    // {5, -1} the negative microseconds cancel the seconds as well.
    const znx_timeout_t rows[] = {{0, 0}, {-1, 0}, {0, -5}, {5, -1}, {-3, 200}};
    for (const znx_timeout_t &t : rows) {
        SCOPED_TRACE(std::to_string(t.tv_sec) + "," + std::to_string(t.tv_usec));
        // The answer comes after 300 ms. A client that took such a time-out as already expired
        // would return -1 at once, and the lower bound of 250 ms shows that it waited.
        exchange_.set_behaviour(tx::Behaviour{tx::Answer::Late, 7, 300});
        Handle s = alloc_handle();
        znx_inet_addr_storage_t a = exchange_addr(exchange_.port(), "svc");
        auto start = steady_clock::now();
        EXPECT_EQ(znxConnectEx(s.get(), &a, 1, t), 0);
        EXPECT_GE(steady_clock::now() - start, milliseconds(250));
    }
}

TEST_F(ExchangeClient, SocketGivenByTheCallerIsNotConnectedAgain)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(exchange_.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Set only after the connect, which could otherwise return before the connection stands.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    Handle s = alloc_handle();
    // The mode given matches the socket. znxConnectEx reads the real mode again before it waits
    // for the answer.
    ASSERT_EQ(znxSetSocketHandle(s.get(), fd, 0), 0);
    // The address names a port where nothing listens: only the given socket is used.
    znx_inet_addr_storage_t a = exchange_addr(1, "svc");
    ASSERT_EQ(znxConnectEx(s.get(), &a, 1, znx_timeout_t{5, 0}), 0);
    EXPECT_EQ(handle_of(s.get()), fd);
    EXPECT_EQ(exchange_.requests().size(), 1u);
    // Its non-blocking mode is recorded and given back after the blocking wait for the answer.
    EXPECT_EQ(znxGetSocketMode(s.get()), 0);
    // The flag is read from the socket itself, since the mode in the record alone would not show
    // that it was restored.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
}

TEST_F(ExchangeClient, ServiceIdFillingItsWholeFieldIsSentWhole)
{
    const std::string id(ZNX_SERVICE_ID_LEN, 'S');
    exchange_.register_service(id, greeter);
    // The empty id leaves the field zeroed. The next line fills it to its last byte, which a C
    // string passed to znxSetAddrEx could do too, but here the missing NUL is explicit.
    znx_inet_addr_storage_t a = exchange_addr(exchange_.port(), "");
    std::memcpy(a.service_id, id.data(), ZNX_SERVICE_ID_LEN);  // no NUL anywhere
    Handle s = alloc_handle();
    ASSERT_EQ(znxConnectEx(s.get(), &a, 1, znx_timeout_t{5, 0}), 0);
    ASSERT_EQ(exchange_.requests().size(), 1u);
    EXPECT_EQ(exchange_.requests()[0], "ack=1\nextension=" + id + "\n\n");
    // 18 characters of fixed text and 128 of the id.
    EXPECT_EQ(exchange_.requests()[0].size(), 146u);
}

TEST_F(ExchangeClient, IPv4FormReachesTheSameService)
{
    znx_inet_addr_storage_t storage = exchange_addr(exchange_.port(), "svc");
    znx_inet_addr_t a{};
    // An IPv4 address occupies the first 16 bytes of the general storage, so copying that many
    // gives the short form.
    std::memcpy(&a.addr, &storage.addr, sizeof a.addr);
    std::memcpy(a.service_id, storage.service_id, ZNX_SERVICE_ID_LEN);
    Handle s = alloc_handle();
    ASSERT_EQ(znxConnect(s.get(), &a, 1, znx_timeout_t{5, 0}), 0);
    EXPECT_EQ(recv_some(handle_of(s.get()), 16), "hello");
}

TEST(ExchangeClientArguments, MissingPiecesAreInvalid)
{
    Handle s = alloc_handle();
    // Port 1556 is not contacted: each call below is refused before a socket is opened.
    znx_inet_addr_storage_t a = exchange_addr(1556, "svc");
    znx_inet_addr_storage_t no_id = exchange_addr(1556, "");
    // All zero, so its service id is empty. znxConnect tests for the IPv4 loopback first, so
    // EINVAL here also needs a host that has one.
    znx_inet_addr_t a4{};
    errno = 0;
    EXPECT_EQ(znxConnectEx(nullptr, &a, 1, znx_timeout_t{1, 0}), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(znxConnectEx(s.get(), nullptr, 1, znx_timeout_t{1, 0}), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(znxConnectEx(s.get(), &no_id, 1, znx_timeout_t{1, 0}), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(znxConnect(s.get(), &a4, 1, znx_timeout_t{1, 0}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(handle_of(s.get()), -1);  // nothing was connected
    errno = 0;
    EXPECT_EQ(znxSetAddr(&a4, "127.0.0.1", 1556, "svc"), -1);
    EXPECT_EQ(errno, ENOSYS);
    // Closing a null handle is a success that does nothing.
    EXPECT_EQ(znxClose(nullptr, 1), 0);
}

TEST(ExchangeClientConnect, RefusedConnectionIsReported)
{
    // A port that was just free: nothing listens there.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Binding to port 0 makes the system choose a free port; getsockname then tells which, and
    // closing the socket leaves it without a listener.
    bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    getsockname(probe, reinterpret_cast<sockaddr *>(&sa), &len);
    close(probe);

    Handle s = alloc_handle();
    znx_inet_addr_storage_t a = exchange_addr(ntohs(sa.sin_port), "svc");
    errno = 0;
    // The time-out is definite, so the connect is non-blocking. The refusal may come from connect
    // itself or later through SO_ERROR, and both ways end in ECONNREFUSED.
    EXPECT_EQ(znxConnectEx(s.get(), &a, 1, znx_timeout_t{2, 0}), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(ExchangeClientConnect, ConnectThatRunsOutOfTimeSendsNothing)
{
    // A listener that accepts nothing with a full queue: further connects hang.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // The smallest queue, so that a few connections are enough to fill it.
    ASSERT_EQ(listen(lfd, 0), 0);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a connect to a full queue would otherwise hold up the test itself.
        // Their results do not matter; they only have to occupy the queue.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        fillers.push_back(c);
    }
    // The connections settle after connect has returned, so the state of the queue is checked
    // until it is full or the helper gives up.
    bool queue_full = at_test::eventually([&] { return at_test::accept_queue_full(lfd); });

    if (queue_full) {
        Handle s = alloc_handle();
        znx_inet_addr_storage_t a = exchange_addr(ntohs(sa.sin_port), "svc");
        errno = 0;
        auto start = steady_clock::now();
        // With 300 ms the wait for the connect reaches its deadline. connect_exchange then returns
        // -1, and znxConnectEx ends before it builds the request.
        EXPECT_EQ(znxConnectEx(s.get(), &a, 1, znx_timeout_t{0, 300000}), -1);
        EXPECT_EQ(errno, ETIME);
        // Not the kernel's own connect time-out of minutes.
        EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
        // The socket is back in blocking mode and still with the handle.
        int fd = handle_of(s.get());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }
    // Closed before the skip below, because GTEST_SKIP returns from the test.
    for (int c : fillers)
        close(c);
    close(lfd);
    if (!queue_full)
        GTEST_SKIP() << "connects to a full queue do not hang here";
}

TEST(ExchangeClientAddress, NumericAndNamedAddresses)
{
    // Used for each call in turn, so each one also has to replace what the one before it left.
    znx_inet_addr_storage_t a;
    ASSERT_EQ(znxSetAddrEx(&a, "127.0.0.1", 1556, "svc"), 0);
    EXPECT_EQ(a.addr.ss_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&a.addr)->sin_port), 1556);
    EXPECT_STREQ(a.service_id, "svc");

    ASSERT_EQ(znxSetAddrEx(&a, "::1", 2821, "other"), 0);
    EXPECT_EQ(a.addr.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6 *>(&a.addr)->sin6_port), 2821);
    EXPECT_STREQ(a.service_id, "other");  // the earlier, longer id is gone

    ASSERT_EQ(znxSetAddrEx(&a, nullptr, 1556, "svc"), 0);  // this host has the IPv4 loopback
    EXPECT_EQ(a.addr.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&a.addr)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // 200 characters are cut to the 128 of the field and no NUL remains, so the comparison has to
    // give the length explicitly.
    const std::string long_id(200, 'L');
    ASSERT_EQ(znxSetAddrEx(&a, "127.0.0.1", 1556, long_id.c_str()), 0);
    EXPECT_EQ(std::string(a.service_id, ZNX_SERVICE_ID_LEN), long_id.substr(0, ZNX_SERVICE_ID_LEN));
}

TEST(ExchangeClientAddress, NamesResolveWithTheirOwnFamily)
{
    at_test::NetSandbox box;
    // The names exist only in this hosts text, so the result does not depend on the machine's
    // resolver. Two of them have a single address each, one of either family.
    box.hosts = "127.0.0.1 localhost\n::1 v6only.test\n192.0.2.7 v4only.test\n";
    // The steps report by their return value: a text names the first check that failed, an empty
    // one means that all held.
    EXPECT_SANDBOX(box, [] {
        znx_inet_addr_storage_t a;
        if (znxSetAddrEx(&a, "v6only.test", 1556, "svc") != 0)
            return std::string("v6only.test did not resolve");
        if (a.addr.ss_family != AF_INET6 ||
            ntohs(reinterpret_cast<sockaddr_in6 *>(&a.addr)->sin6_port) != 1556)
            return std::string("v6only.test is not an IPv6 address with the port");
        if (znxSetAddrEx(&a, "v4only.test", 99, "svc") != 0 || a.addr.ss_family != AF_INET ||
            reinterpret_cast<sockaddr_in *>(&a.addr)->sin_addr.s_addr != inet_addr("192.0.2.7"))
            return std::string("v4only.test is not its IPv4 address");
        errno = 0;
        if (znxSetAddrEx(&a, "nowhere.test", 1556, "svc") != -1 || errno != ENETUNREACH)
            return std::string("an unknown name is not ENETUNREACH");
        return std::string();
    });
}

// Through the exchange to the test broker: after the answer byte, TLS and broker messages pass
// on the same socket as on a direct connection.
TEST(ExchangeClientBroker, BrokerAnswersOnTheHandedOverConnection)
{
    namespace tb = qlns::testbroker;
    qlns::testpki::Pki pki;
    tb::Broker broker(tb::Broker::Options{pki.broker_file(), pki.dir() + "/broker-key.pem"});
    // Registered before the broker starts, so the reply is in place when the first connection
    // arrives.
    broker.on(26, [](const tb::Packet &, tb::Session &) {
        tb::Reply r;
        r.packets.push_back(tb::Packet{26, 0, "{6a1c}"});
        return r;
    });
    broker.start();
    {
        tx::Exchange exchange;  // ends before the broker it hands connections to
        // The callback holds a reference to the broker, which therefore has to outlive the
        // exchange; the inner block sees to that.
        exchange.register_service("AT_BROKER", [&](int fd) { broker.serve(fd); });

        Handle s = alloc_handle();
        znx_inet_addr_storage_t a = exchange_addr(exchange.port(), "AT_BROKER");
        ASSERT_EQ(znxConnectEx(s.get(), &a, 1, znx_timeout_t{5, 0}), 0);
        int fd = handle_of(s.get());
        // znxConnectEx leaves the socket blocking, so without this limit a broker that stays
        // silent would hang the handshake or the read.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx, pki.root_file().c_str(), nullptr);
        // With peer verification on, the handshake succeeds only if the broker's certificate leads
        // to the test root loaded above.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL *ssl = SSL_new(ctx);
        // SSL_free does not close a descriptor set this way; the handle still owns it and closes
        // it at the end of the block.
        SSL_set_fd(ssl, fd);
        EXPECT_EQ(SSL_connect(ssl), 1);
        std::string request = tb::wire_packet(tb::Packet{26, 0, ""});
        size_t put = 0;
        EXPECT_EQ(SSL_write_ex(ssl, request.data(), request.size(), &put), 1);
        std::string answer(23, '\0');
        size_t done = 0;
        // A TLS read may return only part of the message, so it goes on until all 23 bytes are
        // there. After a failed read the rest stays NUL, and the comparison below fails.
        while (done < answer.size()) {
            size_t got = 0;
            if (SSL_read_ex(ssl, answer.data() + done, answer.size() - done, &got) != 1)
                break;
            done += got;
        }
        EXPECT_EQ(answer, tb::wire_packet(tb::Packet{26, 0, "{6a1c}"}));
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        // OpenSSL keeps its error queue per thread, so entries left here could be taken for errors
        // of a later test.
        ERR_clear_error();
        EXPECT_EQ(exchange.handed_over(), 1);
    }
    broker.stop();
}

// ---- Process-wide switches: each case runs in a freshly started copy of this program. ----

class ExchangeClientFresh : public ::testing::Test {
protected:
    // The "threadsafe" style starts the program again for the child. A plain fork would inherit
    // the trace level and the loopback result that earlier tests have already stored.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs the steps with ZNX_C_API_DEBUG set (null: unset) and standard output on the error
// output, where the death test looks.
[[noreturn]] void traced_steps(const char *value)
{
    if (value != nullptr)
        setenv("ZNX_C_API_DEBUG", value, 1);
    else
        unsetenv("ZNX_C_API_DEBUG");
    dup2(2, 1);
    znx_socket_t s = nullptr;
    // This call traces at level 4 and the loopback probe at level 1, so the steps tell the two
    // levels apart.
    znxAllocSocket(&s);
    is_v4_loopback_enabled();
    znxClose(s, 0);
    // _Exit does not flush the standard streams.
    std::fflush(stdout);
    std::_Exit(0);
}

TEST_F(ExchangeClientFresh, TraceLevelsAreCappedAtFour)
{
    using ::testing::AllOf;
    using ::testing::HasSubstr;
    using ::testing::Not;
    // "9" must show the lines of level 4 as well as those of level 1, while "1" must show only the
    // latter.
    EXPECT_EXIT(traced_steps("9"), ::testing::ExitedWithCode(0),
                AllOf(HasSubstr("ZNX C API -- znxAllocSocket\n"),
                      HasSubstr("ZNX C API -- IPv4 loopback is enabled\n"),
                      HasSubstr("ZNX C API -- znxClose\n")));
    EXPECT_EXIT(traced_steps("1"), ::testing::ExitedWithCode(0),
                AllOf(HasSubstr("ZNX C API -- IPv4 loopback is enabled\n"),
                      Not(HasSubstr("znxAllocSocket"))));
    // The cast is needed because a bare nullptr has a type of its own, and the list's element type
    // could not be deduced.
    for (const char *quiet : {"", "abc", "0", "-2", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(quiet != nullptr ? quiet : "(unset)");
        EXPECT_EXIT(traced_steps(quiet), ::testing::ExitedWithCode(0),
                    Not(HasSubstr("ZNX C API")));
    }
}

// Makes every bind fail as on a host without a usable IPv4 loopback.
bool refuse_bind()
{
    // The architecture is checked first, because system call numbers differ between architectures;
    // another one is let through. Then the call number is loaded: bind falls through to the
    // EADDRNOTAVAIL result, and any other number jumps over it to the allow.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bind, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EADDRNOTAVAIL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                              filter};
    // Without no-new-privileges an ordinary user may not install a filter. A filter cannot be
    // removed again, so this function is called only in child processes.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

[[noreturn]] void without_ipv4_loopback()
{
    // Has to come before the first use of the client, which stores the result of its loopback
    // probe for the whole process. Exit status 3 means the filter could not be installed.
    if (!refuse_bind())
        std::_Exit(3);
    znx_socket_t s = nullptr;
    znxAllocSocket(&s);
    znx_inet_addr_t a{};
    a.addr.sin_family = AF_INET;
    a.addr.sin_port = htons(1556);
    a.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Four bytes: the name and its NUL. The address is complete, so only the loopback check can
    // make the connect fail.
    std::memcpy(a.service_id, "svc", 4);
    // A value the system does not use as an error number, so finding it afterwards shows that
    // errno was left alone.
    errno = 4242;
    int rc = znxConnect(s, &a, 1, znx_timeout_t{1, 0});
    if (rc != -1 || errno != 4242)
        std::_Exit(1);
    int fd = -2;
    znxGetSocketHandle(s, &fd);
    if (fd != -1)
        std::_Exit(1);  // nothing was connected
    // The same stored probe result steers the default address. Status 2 sets this failure apart
    // from those of the connect, which give 1.
    znx_inet_addr_storage_t st;
    if (znxSetAddrEx(&st, nullptr, 1556, "svc") != 0 || st.addr.ss_family != AF_INET6)
        std::_Exit(2);  // the default address is the IPv6 loopback then
    znxClose(s, 1);
    std::_Exit(0);
}

TEST_F(ExchangeClientFresh, WithoutIPv4LoopbackTheIPv4FormFailsLeavingErrno)
{
    // Whether this system lets a process filter its own system calls.
    pid_t pid = fork();
    // Tried in a child because the filter would stay on the test program and break each later
    // bind. The child reports the outcome as its exit status.
    if (pid == 0)
        std::_Exit(refuse_bind() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal counts as "no filters" too, so the exit status is read only after
    // a normal end.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "no system-call filters here";
    EXPECT_EXIT(without_ipv4_loopback(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
