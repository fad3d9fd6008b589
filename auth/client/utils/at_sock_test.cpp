// Host connection across resolved addresses within one time-out window, socket options and the
// poll with a deadline. Connections stay on the loopback of a network of the test's own.
#include "client/utils/at_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_log_capture.h"
#include "client/utils/at_net_sandbox.h"

using at_test::NetSandbox;

namespace {

// Settings for one test: the value-initialised record leaves the fields not set here zero or null,
// and block picks the path under test, 1 for a blocking connect and 0 for a non-blocking connect
// followed by a poll.
qlnsat_sockopts_t options(int block, int timeout = 5)
{
    qlnsat_sockopts_t o{};
    o.connect_timeout = timeout;
    o.block_on_connect = block;
    o.protocol_timeout = 120;
    o.sleep_time = 10;
    o.reuse_addr = 1;
    return o;
}

// A listening socket on the loopback address of the family; -1 when it cannot be made.
int listen_on(int family, int port, int backlog = 8)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_storage ss {};
    socklen_t len;
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<unsigned short>(port));
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<unsigned short>(port));
        len = sizeof *a;
    }
    // A failure of either call closes the descriptor, so a caller that gets -1 has nothing to
    // clean up.
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The families of a name's addresses in the order getaddrinfo gives them.
std::vector<int> families_of(const char *host)
{
    std::vector<int> out;
    struct addrinfo hints {}, *list = nullptr;
    // Without a socket type getaddrinfo may list each address once per type (stream, datagram,
    // raw), and a name with two addresses would no longer give two entries.
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &list) == 0) {
        for (auto *ai = list; ai != nullptr; ai = ai->ai_next)
            out.push_back(ai->ai_family);
        freeaddrinfo(list);
    }
    return out;
}

bool log_has(const std::string &text)
{
    return at_test::log_text().find(text) != std::string::npos;
}

// The sandbox's host names: self.test has the IPv4 loopback only, dual.test has both loopbacks.
// The tests below depend on this difference, since a single-family name can be served by one
// listener while dual.test gives a second address to fall back to.
const NetSandbox kDual{"self.test", "", "127.0.0.1 self.test\n127.0.0.1 dual.test\n::1 dual.test\n",
                       std::nullopt};

// Which family comes first is the resolver's choice, so it is read at run time and the listener
// goes on whichever comes second. The body returns the text of the first check that failed, or an
// empty one.
TEST(AtSock, ConnectSkipsARefusedAddressAndTakesTheNext)
{
    for (int block : {1, 0}) {
        SCOPED_TRACE(block ? "blocking connect" : "non-blocking connect with poll");
        EXPECT_SANDBOX(kDual, [&]() -> std::string {
            std::vector<int> fams = families_of("dual.test");
            if (fams.size() != 2 || fams[0] == fams[1])
                return "dual.test does not resolve to two families";
            // Only the second address listens; the first refuses.
            int lfd = listen_on(fams[1], 2821);
            if (lfd < 0)
                return "cannot listen";
            at_test::clear_log();
            qlnsat_sockopts_t o = options(block);
            qlnsat_sockaddr_t addr;
            // Filled with a pattern so that the family and port checks below can only pass if the
            // call wrote those fields; memory that happened to be zero would hide an unwritten
            // port.
            std::memset(&addr, 0xAB, sizeof addr);
            int sock = -5;
            int rc = at_sockaddr_connect_hostname("dual.test", 2821, &o, &addr, &sock);
            std::string err;
            // Checks run in order and the first failure gives the text. The mode check compares
            // two truth values that have to differ: with block 1 the O_NONBLOCK flag must be
            // clear, so false == true sets no error; with block 0 it must be set, and true ==
            // false sets none either. The port is looked at only when the connected address is
            // IPv4.
            if (rc != 0 || sock < 0)
                err = "rc " + std::to_string(rc);
            else if (addr.family != fams[1] || addr.addr.ss_family != fams[1])
                err = "address record of the wrong family";
            else if (!(fcntl(sock, F_GETFD) & FD_CLOEXEC))
                err = "socket not close-on-exec";
            else if (((fcntl(sock, F_GETFL) & O_NONBLOCK) != 0) == (block != 0))
                err = "blocking mode not from the settings";
            else if (!log_has("connect host <dual.test:2821> failed; err "))
                err = "refused address not logged";
            else if (fams[1] == AF_INET &&
                     reinterpret_cast<sockaddr_in *>(&addr.addr)->sin_port != 0)
                err = "port left in the address record";
            // The connected socket belongs to the caller on success, so the test closes it whether
            // or not a later check failed.
            if (sock >= 0)
                close(sock);
            close(lfd);
            return err;
        });
    }
}

TEST(AtSock, NullHostIsThisHostAndPortZeroIs2821)
{
    EXPECT_SANDBOX(kDual, []() -> std::string {
        int lfd = listen_on(AF_INET, 2821);
        if (lfd < 0)
            return "cannot listen";
        at_test::clear_log();
        qlnsat_sockopts_t o = options(1);
        int sock = -1;
        // Both defaults are used at once, and the null address record shows that this output is
        // optional. The log line is what proves the name and port that were filled in.
        int rc = at_sockaddr_connect_hostname(nullptr, 0, &o, nullptr, &sock);
        std::string err;
        if (rc != 0 || sock < 0)
            err = "rc " + std::to_string(rc);
        else if (!log_has("Connecting to self.test:2821"))
            err = "log: " + at_test::log_text();
        if (sock >= 0)
            close(sock);
        close(lfd);
        return err;
    });
}

// Nothing listens on port 2999, so both addresses of dual.test refuse, while nosuch.test fails
// before any socket is tried. The two kinds of failure return different codes, which resolver_code
// tells apart.
TEST(AtSock, ConnectFailuresLeaveNoSocket)
{
    struct Row {
        const char *name;
        const char *host;
        int block;
        bool resolver_code;  // the result is getaddrinfo's code rather than an attempt's
    } rows[] = {
        {"name that does not resolve", "nosuch.test", 1, true},
        {"every address refuses, blocking", "dual.test", 1, false},
        {"every address refuses, non-blocking", "dual.test", 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_SANDBOX(kDual, [&]() -> std::string {
            at_test::clear_log();
            qlnsat_sockopts_t o = options(r.block);
            // Starts as a plausible descriptor number, so the check for -1 passes only if the
            // failing call overwrites it.
            int sock = 7;
            int rc = at_sockaddr_connect_hostname(r.host, 2999, &o, nullptr, &sock);
            if (sock != -1)
                return "socket handed out";
            if (r.resolver_code)
                return rc != 0 && log_has("getaddrinfo err ") ? "" : "rc " + std::to_string(rc);
            return rc == -1 ? "" : "rc " + std::to_string(rc);
        });
    }
}

TEST(AtSock, ConnectGivesUpWhenTheWindowCloses)
{
    // A listener that never accepts and whose queue is full drops new connection requests, so a
    // connect can only wait for its time-out.
    EXPECT_SANDBOX(kDual, []() -> std::string {
        // On Linux a backlog of 0 still lets one finished connection wait in the queue, so a
        // single filler is enough to fill it.
        int lfd = listen_on(AF_INET, 2822, 0);
        if (lfd < 0)
            return "cannot listen";
        std::vector<int> fillers;
        // The fillers are non-blocking, since all but the first may never finish their handshake
        // and a blocking connect would hang the test here. Their results are ignored for the same
        // reason: a connect still in progress reports an error too. They stay open until the
        // measured call is over, which keeps the queue full.
        for (int i = 0; i < 4; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            struct sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(2822);
            connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(fd);
        }
        // Until the first filler's handshake has ended in the queue, a new request would still
        // be answered.
        if (!at_test::eventually([&] { return at_test::accept_queue_full(lfd); })) {
            for (int fd : fillers)
                close(fd);
            close(lfd);
            return "the listener's queue never filled";
        }
        // Non-blocking with a window of one second, so the wait happens in the poll and has to end
        // with its time-out code.
        qlnsat_sockopts_t o = options(0, 1);
        int sock = -1;
        auto t0 = std::chrono::steady_clock::now();
        int rc = at_sockaddr_connect_hostname("self.test", 2822, &o, nullptr, &sock);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int fd : fillers)
            close(fd);
        close(lfd);
        // A connection here means that the queue had room after all, so the set-up failed to
        // produce the case and the return code would say nothing about the window.
        if (sock >= 0) {
            close(sock);
            return "connected to a listener that drops requests";
        }
        // 1 is the poll's time-out; -1 would mean that the attempt was refused or failed instead
        // of running out of time.
        if (rc != 1)
            return "rc " + std::to_string(rc);
        // The window is a second (two, counted in whole seconds); a connect left to the kernel
        // would wait minutes.
        return secs < 8.0 ? "" : "took " + std::to_string(secs) + " s";
    });
}

// A connected socket pair gives full control over readiness: sv[0] becomes readable only when the
// test writes to sv[1].
TEST(AtSock, PollHonoursTheDeadline)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    time_t now = time(nullptr);

    // Both return at once; waiting out the five-second window would take five seconds.
    auto t0 = std::chrono::steady_clock::now();
    // The deadline is start plus timeout, here now - 10 + 5 = now - 5, which has already passed,
    // so the result is a time-out without waiting.
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLIN, now - 10, 5, 0), 1);
    // -1 is what time() returns when it fails; taken as a start it has to give a time-out, not an
    // endless or miscalculated wait.
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLIN, static_cast<time_t>(-1), 5, 0), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));

    // One unread byte makes sv[0] readable, and its empty send buffer makes it writable, so both
    // polls below are ready at once.
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLIN, time(nullptr), 5, 1), 0);
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLOUT, time(nullptr), 5, 0), 0);

    // Nothing more to read: the poll waits out the rest of its window. The window counts whole
    // seconds from the poll's own reading of the clock, which may already be a second on from
    // the start given: a two-second window leaves at least one.
    char c;
    // Takes the byte out again; left in place, it would make the next poll report ready instead of
    // waiting.
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLIN, time(nullptr), 2, 0), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

    // Closed before the last check on purpose. Nothing may open a descriptor between here and that
    // poll, or the number could be reused and name a live socket.
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(at_os_sock_poll(sv[0], POLLIN, time(nullptr), 1, 0), -1);  // closed descriptor
}

TEST(AtSock, SocketOptionsFollowTheSettings)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // 7 differs from the helper's usual 5, so the values read back below must have come from these
    // settings.
    qlnsat_sockopts_t o = options(0, 7);
    ASSERT_EQ(at_os_sock_set_sockopts(fd, &o), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // The kernel is asked for the values, so the test sees what was applied to the socket and not
    // just what the call returned.
    struct timeval tv {};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 7);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 7);
    int on = 0;
    len = sizeof on;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
    EXPECT_EQ(on, 1);

    // The socket was made non-blocking by the settings above, so this checks the change in the
    // opposite direction.
    EXPECT_EQ(at_os_sock_set_blocking_mode(fd, 1), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // From here on fd is only a number that names no open descriptor, which makes each call below
    // fail.
    close(fd);

    at_test::clear_log();
    EXPECT_EQ(at_os_sock_set_timeout(fd, 3), 0x605A);
    EXPECT_TRUE(log_has("Failed to set timeout on sock " + std::to_string(fd)));
    EXPECT_EQ(at_os_sock_set_blocking_mode(fd, 1), EBADF);
    // The result is the error number of the blocking mode and not the 0x605A of the time-outs,
    // which shows that the blocking mode is set first and that its failure ends the call.
    EXPECT_EQ(at_os_sock_set_sockopts(fd, &o), EBADF);
}

// Port, flow information and scope id all start non-zero and different (99, 5 and 3), so the
// checks can tell which of them are cleared and which is kept. The scope id matters because a
// link-local address such as fe80::1 is ambiguous without its interface.
TEST(AtSock, AddressRecordsCarryFamilyAndAddressWithoutPort)
{
    struct sockaddr_in6 in6 {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(99);
    in6.sin6_flowinfo = 5;
    in6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
    struct addrinfo ai {};
    ai.ai_family = AF_INET6;
    ai.ai_addr = reinterpret_cast<sockaddr *>(&in6);
    ai.ai_addrlen = sizeof in6;
    qlnsat_sockaddr_t rec;
    // The pattern makes a port or flow field that was skipped show up as 0x5555 or similar instead
    // of a chance zero.
    std::memset(&rec, 0x55, sizeof rec);
    ASSERT_EQ(at_sockaddr_conv_addr(&ai, &rec), 0);
    EXPECT_EQ(rec.family, AF_INET6);
    struct sockaddr_storage out;
    ASSERT_EQ(at_sockaddr_conv_s(&rec, &out), 0);
    auto *o6 = reinterpret_cast<sockaddr_in6 *>(&out);
    EXPECT_EQ(o6->sin6_family, AF_INET6);
    EXPECT_EQ(o6->sin6_port, 0);
    EXPECT_EQ(o6->sin6_flowinfo, 0u);
    EXPECT_EQ(o6->sin6_scope_id, 3u);
    EXPECT_EQ(std::memcmp(&o6->sin6_addr, &in6.sin6_addr, 16), 0);
    EXPECT_EQ(at_sockaddr_conv_addr(nullptr, &rec), 0x6002);
    EXPECT_EQ(at_sockaddr_conv_s(nullptr, &out), 0x6002);

    char buf[256];
    EXPECT_EQ(at_sockaddr_get_local_hostname(buf, sizeof buf), 0);
    // A null buffer is refused with -1 even though the size is positive.
    EXPECT_EQ(at_sockaddr_get_local_hostname(nullptr, 10), -1);
}

}  // namespace
