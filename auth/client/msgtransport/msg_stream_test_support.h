// Streams for the tests of the message transport: a plain socket, a TLS connection made with
// OpenSSL directly (as the secure connection will drive it: would-block results reported as
// EAGAIN, the peer's close as ECONNRESET), and a scripted stream whose every call result is
// chosen by the test.
#ifndef MSG_STREAM_TEST_SUPPORT_H
#define MSG_STREAM_TEST_SUPPORT_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "client/common/at_alloc.h"
#include "client/msgtransport/msg_transport.h"

namespace msg_test {

// A socket: reads and writes through recv and send; wait polls it.
inline int fd_read(void *conn, void *buf, int n)
{
    int fd = *static_cast<int *>(conn);
    ssize_t r = recv(fd, buf, static_cast<size_t>(n), 0);
    return static_cast<int>(r);
}
inline int fd_write(void *conn, const void *buf, int n)
{
    int fd = *static_cast<int *>(conn);
    return static_cast<int>(send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL));
}
inline int fd_wait(void *conn, int for_write, int timeout_ms)
{
    pollfd p{*static_cast<int *>(conn), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, timeout_ms) < 0 && errno != EINTR ? -1 : 0;
}
inline const at_msg_stream_ops_t kFdOps = {fd_read, fd_write, fd_wait};

// A TLS connection over a socket.
struct TlsConn {
    SSL *ssl = nullptr;
    int fd = -1;
    int want_write = 0;
};
inline int tls_result(TlsConn *c, int ret)
{
    int e = SSL_get_error(c->ssl, ret);
    int sys = errno;
    ERR_clear_error();
    switch (e) {
    case SSL_ERROR_WANT_READ:
        c->want_write = 0;
        errno = EAGAIN;
        break;
    case SSL_ERROR_WANT_WRITE:
        c->want_write = 1;
        errno = EAGAIN;
        break;
    case SSL_ERROR_SYSCALL:
        errno = sys != 0 ? sys : ECONNRESET;
        break;
    default:  // the peer's close, with or without its TLS close, and protocol failures
        errno = ECONNRESET;
        break;
    }
    return -1;
}
inline int tls_read(void *conn, void *buf, int n)
{
    auto *c = static_cast<TlsConn *>(conn);
    size_t got = 0;
    errno = 0;
    int r = SSL_read_ex(c->ssl, buf, static_cast<size_t>(n), &got);
    return r == 1 ? static_cast<int>(got) : tls_result(c, r);
}
inline int tls_write(void *conn, const void *buf, int n)
{
    auto *c = static_cast<TlsConn *>(conn);
    size_t put = 0;
    errno = 0;
    int r = SSL_write_ex(c->ssl, buf, static_cast<size_t>(n), &put);
    return r == 1 ? static_cast<int>(put) : tls_result(c, r);
}
inline int tls_wait(void *conn, int, int timeout_ms)
{
    auto *c = static_cast<TlsConn *>(conn);
    pollfd p{c->fd, static_cast<short>(c->want_write ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, timeout_ms) < 0 && errno != EINTR ? -1 : 0;
}
inline const at_msg_stream_ops_t kTlsOps = {tls_read, tls_write, tls_wait};

// Each call takes the next step: a positive step moves that many bytes (at most what was asked);
// a negative one fails with that errno (-EAGAIN, -EINTR, -EPIPE); 0 returns 0. With no step
// left the call fails with EPIPE. Written bytes are kept; read bytes come from `input`.
struct Script {
    std::deque<int> steps;
    std::string input;
    std::string written;
    int waits = 0;
    int next(int n)
    {
        if (steps.empty()) {
            errno = EPIPE;
            return -1;
        }
        int s = steps.front();
        steps.pop_front();
        if (s < 0) {
            errno = -s;
            return -1;
        }
        return s < n ? s : n;
    }
};
inline int script_read(void *conn, void *buf, int n)
{
    auto *s = static_cast<Script *>(conn);
    int r = s->next(n);
    if (r > 0) {
        r = r < static_cast<int>(s->input.size()) ? r : static_cast<int>(s->input.size());
        std::memcpy(buf, s->input.data(), static_cast<size_t>(r));
        s->input.erase(0, static_cast<size_t>(r));
    }
    return r;
}
inline int script_write(void *conn, const void *buf, int n)
{
    auto *s = static_cast<Script *>(conn);
    int r = s->next(n);
    if (r > 0)
        s->written.append(static_cast<const char *>(buf), static_cast<size_t>(r));
    return r;
}
inline int script_wait(void *conn, int, int)
{
    ++static_cast<Script *>(conn)->waits;
    return 0;
}
inline const at_msg_stream_ops_t kScriptOps = {script_read, script_write, script_wait};
inline const at_msg_stream_ops_t kScriptOpsNoWait = {script_read, script_write, nullptr};

struct PacketDeleter {
    void operator()(at_msgpacket_t *p) const
    {
        p->methods->finalize(p);
        at_free(p);
    }
};
using PacketPtr = std::unique_ptr<at_msgpacket_t, PacketDeleter>;

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Bytes from hexadecimal digits (blanks ignored).
inline std::string unhex(const std::string &text)
{
    std::string out;
    int half = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (half < 0) {
            half = v;
        } else {
            out.push_back(static_cast<char>(half * 16 + v));
            half = -1;
        }
    }
    return out;
}

}  // namespace msg_test

#endif  // MSG_STREAM_TEST_SUPPORT_H
