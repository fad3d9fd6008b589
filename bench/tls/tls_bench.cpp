// Secure connections against plain OpenSSL on socket pairs: full mutual handshakes per second
// and MB/s of 16 KiB writes. Both sides use the same RSA-2048 credentials from the test PKI,
// the same trust anchors, the same cipher list and the same TLS version floor.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "client/common/at_alloc.h"
#include "client/credmgr/at_cert.h"
#include "client/sslcomm/sslcomm_test_support.h"
#include "client/sslcomm/sslctxmgr.h"
#include "qlnsat_sslconn.h"
#include "support/goal_summary.h"

using namespace sslcomm_test;

namespace {

constexpr int kChunk = 16 * 1024;

struct World : HandlePair {
    SSL_CTX *plain_server = nullptr, *plain_client = nullptr;

    World()
    {
        plain_server = plain_ctx(server);
        plain_client = plain_ctx(client);
    }
    // What the library's context does, written directly against OpenSSL.
    SSL_CTX *plain_ctx(const qlns::testpki::Cert &own)
    {
        SSL_CTX *ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_TICKET);
        SSL_CTX_set_cipher_list(ctx, AT_DEFAULT_CIPHER_SUITE);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.root().get());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.broker().get());
        SSL_CTX_use_certificate(ctx, own.get());
        SSL_CTX_add1_chain_cert(ctx, pki.broker().get());
        SSL_CTX_use_PrivateKey(ctx, key.get());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        return ctx;
    }
};

World &world()
{
    static World *w = new World();
    return *w;
}

void BM_Handshake_Library(benchmark::State &state)
{
    World &w = world();
    for (auto _ : state) {
        SocketPair sp;
        sslconn_t *s = nullptr, *c = nullptr;
        qlnsat_credential_t sp_peer = nullptr, cp_peer = nullptr;
        int src = -1;
        std::thread t([&] {
            src = qlnsAtSecConnAcceptEx(w.sh->get(), sp.fd[0],
                                        const_cast<char *>(w.server_cred.c_str()), 0, 0, &s,
                                        &sp_peer);
        });
        int crc = qlnsAtSecConnConnectEx(w.ch->get(), sp.fd[1],
                                         const_cast<char *>(w.client_cred.c_str()), 0, "srv", 0,
                                         &c, &cp_peer);
        t.join();
        if (src != 0 || crc != 0) {
            state.SkipWithError("handshake failed");
            break;
        }
        qlnsAtSecConnCloseEx(&s, 1);
        qlnsAtSecConnCloseEx(&c, 1);
        at_free(sp_peer);
        at_free(cp_peer);
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Handshake_PlainOpenSSL(benchmark::State &state)
{
    World &w = world();
    for (auto _ : state) {
        SocketPair sp;
        SSL *s = SSL_new(w.plain_server), *c = SSL_new(w.plain_client);
        SSL_set_fd(s, sp.fd[0]);
        SSL_set_fd(c, sp.fd[1]);
        int src = -1;
        std::thread t([&] {
            src = SSL_accept(s);
            // As the library hands over the peer, take the peer's certificate as PEM.
            X509 *p = SSL_get1_peer_certificate(s);
            BIO *b = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(b, p);
            BIO_free(b);
            X509_free(p);
        });
        int crc = SSL_connect(c);
        X509 *p = SSL_get1_peer_certificate(c);
        BIO *b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, p);
        BIO_free(b);
        X509_free(p);
        t.join();
        if (src != 1 || crc != 1) {
            state.SkipWithError("handshake failed");
            break;
        }
        SSL_shutdown(s);
        SSL_shutdown(c);
        SSL_free(s);
        SSL_free(c);
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Bulk_Library(benchmark::State &state)
{
    World &w = world();
    SocketPair sp;
    sslconn_t *s = nullptr, *c = nullptr;
    qlnsat_credential_t sp_peer = nullptr, cp_peer = nullptr;
    std::thread t([&] {
        qlnsAtSecConnAcceptEx(w.sh->get(), sp.fd[0], const_cast<char *>(w.server_cred.c_str()), 0,
                              0, &s, &sp_peer);
    });
    qlnsAtSecConnConnectEx(w.ch->get(), sp.fd[1], const_cast<char *>(w.client_cred.c_str()), 0,
                           "srv", 0, &c, &cp_peer);
    t.join();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> buf(kChunk);
        int n = 0;
        while (qlnsAtSecConnReadEx(s, buf.data(), kChunk, 0, &n) == 0)
            ;
    });
    std::vector<char> chunk(kChunk, 'x');
    for (auto _ : state) {
        int n = 0;
        if (qlnsAtSecConnWriteEx(c, chunk.data(), kChunk, &n) != 0 || n != kChunk) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    qlnsAtSecConnUnidirClose(&c);
    shutdown(sp.fd[1], SHUT_RDWR);
    reader.join();
    stop = true;
    qlnsAtSecConnCloseEx(&s, 1);
    at_free(sp_peer);
    at_free(cp_peer);
}

void BM_Bulk_PlainOpenSSL(benchmark::State &state)
{
    World &w = world();
    SocketPair sp;
    SSL *s = SSL_new(w.plain_server), *c = SSL_new(w.plain_client);
    SSL_set_fd(s, sp.fd[0]);
    SSL_set_fd(c, sp.fd[1]);
    SSL_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::thread t([&] { SSL_accept(s); });
    SSL_connect(c);
    t.join();
    std::thread reader([&] {
        std::vector<char> buf(kChunk);
        while (SSL_read(s, buf.data(), kChunk) > 0)
            ;
    });
    std::vector<char> chunk(kChunk, 'x');
    for (auto _ : state) {
        if (SSL_write(c, chunk.data(), kChunk) != kChunk) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    SSL_shutdown(c);
    shutdown(sp.fd[1], SHUT_RDWR);
    reader.join();
    SSL_free(s);
    SSL_free(c);
}

}  // namespace

// Interleaved so that both sides see the same machine state.
BENCHMARK(BM_Handshake_Library)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Handshake_PlainOpenSSL)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Bulk_Library)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Bulk_PlainOpenSSL)->UseRealTime()->MinTime(2.0);

int main(int argc, char **argv)
{
    return bench_support::run_with_goals(
        argc, argv, "Secure connections against plain OpenSSL",
        [](const bench_support::GoalReporter &r) {
            std::vector<bench_support::Goal> goals = {
                {"full handshakes/s against plain OpenSSL",
                 r.counter("BM_Handshake_Library", "handshakes/s"),
                 r.counter("BM_Handshake_PlainOpenSSL", "handshakes/s"), 0.95, false},
                {"bulk MB/s against plain OpenSSL",
                 r.counter("BM_Bulk_Library", "bytes_per_second") / 1e6,
                 r.counter("BM_Bulk_PlainOpenSSL", "bytes_per_second") / 1e6, 0.95, false},
            };
            return goals;
        });
}
