// Helpers for the connection-information tests: stateless connections made with the library
// on socket pairs, against either the library itself or a plain OpenSSL peer written here from
// the OpenSSL API alone.
#ifndef CONNINFO_TEST_SUPPORT_H
#define CONNINFO_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>

#include "client/common/at_alloc.h"
#include "client/conninfo/conninfo.h"
#include "client/credmgr/at_cert.h"
#include "client/sslcomm/sslcomm_pair_test_support.h"
#include "client/sslcomm/sslcomm_test_support.h"
#include "client/sslcomm/sslconn.h"
#include "qlnsat_api.h"

namespace conninfo_test {

using qlns::testpki::Pki;
using qlns::testpki::TempDir;
using qlns::testpki::Type;
using sslcomm_test::Handle;
using sslcomm_test::SocketPair;

// A record freed with the library's allocator at the end of the scope.
struct Info {
    qlnsat_conn_info_t *ci = nullptr;
    ~Info() { at_free(ci); }
    qlnsat_conn_info_t *operator->() const { return ci; }
};

// The bytes of an at_alloc text.
inline std::string take_text(char *text, int len)
{
    std::string s = text != nullptr && len > 0 ? std::string(text, static_cast<size_t>(len - 1)) : "";
    at_free(text);
    return s;
}

// Releases a library connection without a close notification, as a process does that has
// handed the connection over.
inline void drop(sslconn_t **c)
{
    if (*c != nullptr)
        sslconn_delete(*c);
    *c = nullptr;
}

// A TLS 1.0 server of plain OpenSSL with the given credential; asks for the client's
// certificate and checks it against the root.
struct PlainPeer {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    PlainPeer(const qlns::testpki::Cert &leaf, const qlns::testpki::Cert &chain,
              const qlns::testpki::Cert &root, const char *ciphers = "AES128-SHA")
    {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_cipher_list(ctx, ciphers);
        SSL_CTX_use_certificate(ctx, leaf.get());
        SSL_CTX_add_extra_chain_cert(ctx, chain.up_ref());
        SSL_CTX_use_PrivateKey(ctx, leaf.key().get());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root.get());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_verify_depth(ctx, 5);
    }
    ~PlainPeer()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    int accept(int fd)
    {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_accept(ssl);
    }
    bool write_all(const std::string &s)
    {
        size_t done = 0;
        while (done < s.size()) {
            int n = SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done));
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    std::string read_n(size_t n)
    {
        std::string out;
        char buf[20000];
        while (out.size() < n) {
            int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
            if (r <= 0)
                break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
};

// Reads n bytes through a record, blocking socket.
inline std::string ci_read_n(qlnsat_conn_info_t *ci, size_t n, int *rc)
{
    std::string out;
    std::string buf(20000, '\0');
    *rc = 0;
    while (out.size() < n) {
        int got = 0;
        *rc = qlnsAtSecConnReadWithConnInfo(ci, &buf[0], static_cast<int>(buf.size()), 0, &got);
        if (*rc != 0)
            break;
        out.append(buf.data(), static_cast<size_t>(got));
    }
    return out;
}

inline std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return s;
}

class ConnInfoTest : public sslcomm_test::HandlePairTest {
protected:
    void SetUp() override
    {
        unsetenv("MAC_DISABLED");
        unsetenv("ENCRYPTION_DISABLED");
        HandlePairTest::SetUp();
    }
    void TearDown() override
    {
        drop(&sconn_);
        drop(&cconn_);
        unsetenv("MAC_DISABLED");
        unsetenv("ENCRYPTION_DISABLED");
        HandlePairTest::TearDown();
    }

    // A new socket pair for the next case; the connections on the old one are dropped.
    virtual void restart()
    {
        drop(&sconn_);
        drop(&cconn_);
        for (int &f : sp_.fd) {
            if (f >= 0)
                close(f);
            f = -1;
        }
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp_.fd), 0);
    }

    // Both ends made by the library with the stateless flag (or the given flags) on sp_.
    void library_pair(int flags = QLNSAT_CONN_STATELESS, unsigned type = 0)
    {
        qlnsat_credential_t speer = nullptr, cpeer = nullptr;
        int src = -1;
        std::thread t([&] {
            src = qlnsAtSecConnAcceptEx(sh_->get(), sp_.fd[0], const_cast<char *>(server_cred_.c_str()),
                                        type, flags, &sconn_, &speer);
        });
        int crc = qlnsAtSecConnConnectEx(ch_->get(), sp_.fd[1],
                                         const_cast<char *>(client_cred_.c_str()), type, "srv",
                                         flags, &cconn_, &cpeer);
        t.join();
        at_free(speer);
        at_free(cpeer);
        ASSERT_EQ(src, 0);
        ASSERT_EQ(crc, 0);
    }

    // The library as client of a plain OpenSSL server on sp_ (the server end is sp_.fd[0]).
    void plain_pair(PlainPeer *peer)
    {
        qlnsat_credential_t cpeer = nullptr;
        int prc = -1;
        std::thread t([&] { prc = peer->accept(sp_.fd[0]); });
        int crc = qlnsAtSecConnConnectEx(ch_->get(), sp_.fd[1],
                                         const_cast<char *>(client_cred_.c_str()), 0, "srv",
                                         QLNSAT_CONN_STATELESS, &cconn_, &cpeer);
        t.join();
        at_free(cpeer);
        // A peer left waiting by a failed test gives up instead of hanging the run.
        timeval tv{10, 0};
        setsockopt(sp_.fd[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(prc, 1);
        ASSERT_EQ(crc, 0);
    }

    SocketPair sp_;
    sslconn_t *sconn_ = nullptr, *cconn_ = nullptr;
};

}  // namespace conninfo_test

#endif  // CONNINFO_TEST_SUPPORT_H
