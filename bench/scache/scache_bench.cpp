// Session resumption through library handles against plain OpenSSL, on socket pairs: each
// iteration is one mutual handshake and one byte each way (which carries the TLS 1.3 ticket),
// then the close. The library's cases run over two profiles (server and client) made in a
// temporary directory with credentials issued for their own keys; plain OpenSSL uses the same
// certificates, trust anchors and TLS versions, with its own client cache and tickets.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/credmgr/key_store.h"
#include "client/sslcomm/sslconn.h"
#include "client/sslcomm/sslscache.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "support/goal_summary.h"

namespace {

using qlns::testpki::Cert;
using qlns::testpki::Key;

// One end of the library's connections: the handle, the PEM chain given to each connect or accept,
// and the same certificate and key as objects, so that plain_ctx can set up plain OpenSSL with
// identical credentials.
struct Profile {
    void *h = nullptr;
    std::string cred;
    Cert leaf;
    Key key;
};

// Shared by all the benchmarks. Both profiles must be opened before the plain contexts are made,
// because plain_ctx reads the leaf and key that open fills in.
struct World {
    qlns::testpki::Pki pki;
    qlns::testpki::TempDir lhc, dir;
    Profile srv, cli;
    SSL_CTX *plain_server = nullptr, *plain_client = nullptr;
    SSL_SESSION *plain_session = nullptr;

    World()
    {
        // A write to a socket whose other end has been shut down would otherwise kill the process;
        // ignored, it comes back as an error.
        signal(SIGPIPE, SIG_IGN);
        for (const char *v : {"KQR_DATA_DIR", "KQR_HOME_DIR", "KQR_USE_LIBPATH", "KQR_LOG"})
            unsetenv(v);
        setenv("KQR_LHC_DIR", lhc.path().c_str(), 1);
        open(srv, "srv");
        open(cli, "cli");
        plain_server = plain_ctx(srv);
        plain_client = plain_ctx(cli);
        // OpenSSL never looks up client sessions by itself, so this mode alone resumes nothing:
        // plain_once keeps the session and offers it.
        SSL_CTX_set_session_cache_mode(plain_client, SSL_SESS_CACHE_CLIENT);
    }

    static void *open_dir(const std::string &d)
    {
        qlnsat_profile_t p{};
        // The profile field needs a mutable pointer; the copy lives only until this function
        // returns.
        std::string copy = d;
        p.kqr_data_dir = copy.data();
        void *h = nullptr;
        return qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) == 0 ? h : nullptr;
    }

    // Opens the directory twice: the first handle stores the trust points and hands out the key
    // pair, the second is the one the benchmarks use.
    void open(Profile &p, const std::string &name)
    {
        std::string d = dir.path() + "/" + name;
        mkdir(d.c_str(), 0700);
        p.h = open_dir(d);
        auto *ch = static_cast<at_client_handle_t *>(p.h);
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(ch);
        for (const Cert *c : {&pki.root(), &pki.broker()}) {
            std::string pem = c->pem();
            char *text = pem.data();
            cm->method->add_trustpoint(cm, &text, nullptr);
        }
        qlnsat_keystore_t *ks = cm->method->get_keystore(cm);
        EVP_PKEY *pub = nullptr, *priv = nullptr;
        ks->method->get_pubkey(ks, &pub);
        ks->method->get_privkey(ks, &priv);
        Key pubkey(pub);
        p.key = Key(priv);
        // The certificate is issued for the key store's own public key, so it matches the private
        // key that the profile holds.
        p.leaf = pki.credential(name, "dom", "unixpwd", qlns::testpki::Type::Credential, nullptr,
                                &pubkey);
        p.cred = qlns::testpki::chain_pem({&p.leaf, &pki.broker()});
        qlnsAtTerminate(p.h); // trust is read when a context is made
        // The pointers ch, cm and ks were obtained through the handle just closed and must not be
        // used from here on.
        p.h = open_dir(d);
    }

    SSL_CTX *plain_ctx(const Profile &p)
    {
        SSL_CTX *ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.root().get());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.broker().get());
        SSL_CTX_use_certificate(ctx, p.leaf.get());
        // The add1 form takes its own reference, so pki still owns its certificate.
        SSL_CTX_add1_chain_cert(ctx, pki.broker().get());
        SSL_CTX_use_PrivateKey(ctx, p.key.get());
        // The second flag matters on the server only: it makes a client without a certificate
        // fail, which keeps the handshake mutual.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // One TLS 1.3 ticket for each full handshake, instead of OpenSSL's default of two.
        SSL_CTX_set_num_tickets(ctx, 1);
        static const unsigned char sid[] = "plain";
        // A server that verifies its peers refuses to resume sessions without an id context. The
        // length is 5, leaving out the terminating zero.
        SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
        return ctx;
    }

    // storage 0: cache off.
    void cache(int storage)
    {
        for (Profile *p : {&srv, &cli}) {
            qlnsat_scache_params_t params{nullptr, storage != 0 ? 1 : 0, -1,
                                          storage != 0 ? storage : 1};
            qlnsAtSessionCacheInit(p->h, &params, 0);
        }
    }
};

World &world()
{
    // Built on first use and never deleted, so its handles and contexts stay valid until the
    // process exits.
    static World *w = new World();
    return *w;
}

// One library connection; whether the client resumed (-1 on failure).
int library_once(World &w)
{
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        return -1;
    sslconn_t *sc = nullptr, *cc = nullptr;
    qlnsat_credential_t sp = nullptr, cp = nullptr;
    int src = -1;
    // The server needs its own thread, since each end of a handshake blocks waiting for the other.
    std::thread t([&] {
        src = qlnsAtSecConnAcceptEx(w.srv.h, fd[0], w.srv.cred.data(), 0, 0, &sc, &sp);
        if (src != 0) {
            // Wakes the client, which could otherwise wait forever in its handshake on a socket
            // that is still open.
            shutdown(fd[0], SHUT_RDWR);
            return;
        }
        int n = 0;
        char b;
        qlnsAtSecConnWriteEx(sc, "x", 1, &n);
        qlnsAtSecConnReadEx(sc, &b, 1, 0, &n);
    });
    int crc = qlnsAtSecConnConnectEx(w.cli.h, fd[1], w.cli.cred.data(), 0, "srv", 0, &cc, &cp);
    int reused = -1;
    if (crc == 0) {
        char b;
        int n = 0;
        // The TLS 1.3 ticket arrives after the handshake and is processed during this read;
        // without it the next connection would have nothing to resume.
        qlnsAtSecConnReadEx(cc, &b, 1, 0, &n);
        reused = SSL_session_reused(sslconn_getsslobject(cc));
        qlnsAtSecConnWriteEx(cc, "y", 1, &n);
    } else {
        shutdown(fd[1], SHUT_RDWR);
    }
    // src, sc and sp are written by the thread, so they may be read only after the join.
    t.join();
    at_free(sp);
    at_free(cp);
    if (sc != nullptr)
        qlnsAtSecConnCloseEx(&sc, 1);
    if (cc != nullptr)
        qlnsAtSecConnCloseEx(&cc, 1);
    close(fd[0]);
    close(fd[1]);
    return src == 0 ? reused : -1;
}

// One plain OpenSSL connection, offering the last session when resume is set.
int plain_once(World &w, bool resume)
{
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        return -1;
    SSL *s = SSL_new(w.plain_server), *c = SSL_new(w.plain_client);
    SSL_set_fd(s, fd[0]);
    SSL_set_fd(c, fd[1]);
    bool ok = true;
    std::thread t([&] {
        char b;
        if (SSL_accept(s) != 1 || SSL_write(s, "x", 1) != 1 || SSL_read(s, &b, 1) != 1)
            ok = false;
    });
    // The first resuming call has no saved session yet and does a full handshake.
    if (resume && w.plain_session != nullptr)
        SSL_set_session(c, w.plain_session);
    char b;
    int reused = -1;
    if (SSL_connect(c) == 1 && SSL_read(c, &b, 1) == 1) {
        reused = SSL_session_reused(c);
        SSL_write(c, "y", 1);
    } else {
        shutdown(fd[1], SHUT_RDWR);
    }
    t.join();
    if (resume) {
        // Replaces the saved session only after the read, so it includes the ticket just received.
        // get1 adds a reference, which keeps the session alive past SSL_free.
        SSL_SESSION_free(w.plain_session);
        w.plain_session = SSL_get1_session(c);
    }
    // OpenSSL treats a session as bad if its connection is freed without a shutdown, so the close
    // notice goes first.
    SSL_shutdown(c);
    SSL_free(c);
    SSL_free(s);
    close(fd[0]);
    close(fd[1]);
    return ok ? reused : -1;
}

// Any result other than want_reused ends the run: a full-handshake case that resumes (1 instead of
// 0) is an error too.
void run_library(benchmark::State &state, int storage, int want_reused)
{
    World &w = world();
    w.cache(storage);
    library_once(w); // a first session to resume
    for (auto _ : state) {
        int r = library_once(w);
        if (r != want_reused) {
            state.SkipWithError(r < 0 ? "handshake failed" : "unexpected resumption result");
            break;
        }
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LibraryFull(benchmark::State &state) { run_library(state, 0, 0); }
void BM_LibraryResumedMemory(benchmark::State &state) { run_library(state, 1, 1); }
void BM_LibraryResumedDisk(benchmark::State &state)
{
    run_library(state, AT_SCACHE_DISK | AT_SCACHE_FILES, 1);
}

void run_plain(benchmark::State &state, bool resume)
{
    World &w = world();
    // Outside the timed loop: with resume set it saves the first session, otherwise it only warms
    // up.
    plain_once(w, resume);
    for (auto _ : state) {
        int r = plain_once(w, resume);
        if (r != (resume ? 1 : 0)) {
            state.SkipWithError(r < 0 ? "handshake failed" : "unexpected resumption result");
            break;
        }
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainFull(benchmark::State &state) { run_plain(state, false); }
void BM_PlainResumed(benchmark::State &state) { run_plain(state, true); }

// Real time, because the server's half of the work runs in another thread, which the main thread's
// CPU time would miss.
BENCHMARK(BM_LibraryFull)->UseRealTime();
BENCHMARK(BM_LibraryResumedMemory)->UseRealTime();
BENCHMARK(BM_LibraryResumedDisk)->UseRealTime();
BENCHMARK(BM_PlainFull)->UseRealTime();
BENCHMARK(BM_PlainResumed)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    return bench_support::run_with_goals(
        argc, argv, "Session resumption, handshakes/s", [](const bench_support::GoalReporter &r) {
            // UseRealTime appends "/real_time" to the reported names, hence the trailing slash in
            // the names passed here.
            auto rate = [&](const char *name) {
                return r.counter(name, "handshakes/s");
            };
            double full = rate("BM_LibraryFull/"), memory = rate("BM_LibraryResumedMemory/"),
                   disk = rate("BM_LibraryResumedDisk/"), plain_full = rate("BM_PlainFull/"),
                   plain_resumed = rate("BM_PlainResumed/");
            // Each goal is a least ratio of the first rate to the second: 950 handshakes/s from
            // the files against 1000 from memory gives 0.95, above the 0.9 asked for.
            std::vector<bench_support::Goal> goals = {
                {"resumed from memory against plain OpenSSL resumed", memory, plain_resumed, 1.0, false},
                {"resumed from the files against from memory", disk, memory, 0.9, false},
                {"resumed from the files against a full handshake", disk, full, 1.0, false},
                {"full handshake against plain OpenSSL full", full, plain_full, 0.95, false},
            };
            return goals;
        });
}
