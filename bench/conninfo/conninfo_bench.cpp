// Bulk transfer over one stateless TLS 1.0 connection made by the library on a socket pair:
// 16 KiB writes through the TLS engine (SSL_write / SSL_read) against the same connection
// handed over to connection information: the client writes TLS 1.0 records itself (the server
// still reads with the engine), the server reads them itself (the client still writes with
// the engine), or both ends exchange ATPacket packets.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "client/common/at_alloc.h"
#include "client/conninfo/conninfo.h"
#include "client/credmgr/at_cert.h"
#include "client/sslcomm/sslcomm_test_support.h"
#include "qlnsat_api.h"

using namespace sslcomm_test;

namespace {

constexpr int kChunk = 16 * 1024;

enum Path { kEngine = 0, kStatelessWrite = 1, kStatelessRead = 2, kPackets = 3 };

using World = HandlePair;

World &world()
{
    static World *w = new World();
    return *w;
}

// One end's way of moving bytes: the engine or a record.
struct End {
    sslconn_t *conn = nullptr;
    qlnsat_conn_info_t *info = nullptr;
    bool write(const char *p, int n)
    {
        int done = 0;
        if (info != nullptr)
            return qlnsAtSecConnWriteWithConnInfo(info, p, n, 0, &done) == 0 && done == n;
        while (n > 0) {
            if (qlnsAtSecConnWriteEx(conn, p, n, &done) != 0)
                return false;
            p += done;
            n -= done;
        }
        return true;
    }
    int read(char *p, int n)
    {
        int got = 0;
        int rc = info != nullptr ? qlnsAtSecConnReadWithConnInfo(info, p, n, 0, &got)
                                 : qlnsAtSecConnReadEx(conn, p, n, 0, &got);
        return rc == 0 ? got : -1;
    }
};

void BM_Bulk(benchmark::State &state)
{
    World &w = world();
    Path path = static_cast<Path>(state.range(0));
    SocketPair sp;
    End s, c;
    qlnsat_credential_t sp_peer = nullptr, cp_peer = nullptr;
    int src = -1;
    std::thread t([&] {
        src = qlnsAtSecConnAcceptEx(w.sh->get(), sp.fd[0], const_cast<char *>(w.server_cred.c_str()), 0,
                                    QLNSAT_CONN_STATELESS, &s.conn, &sp_peer);
    });
    int crc = qlnsAtSecConnConnectEx(w.ch->get(), sp.fd[1], const_cast<char *>(w.client_cred.c_str()), 0,
                                     "srv", QLNSAT_CONN_STATELESS, &c.conn, &cp_peer);
    t.join();
    at_free(sp_peer);
    at_free(cp_peer);
    if (src != 0 || crc != 0) {
        state.SkipWithError("handshake failed");
        return;
    }
    // Some traffic through the engine first: the hand-over happens on a used connection.
    char warm[64] = "warm";
    if (!c.write(warm, sizeof warm) || s.read(warm, sizeof warm) != sizeof warm) {
        state.SkipWithError("warm-up failed");
        return;
    }
    int mode = path == kPackets ? STATELESS_SSL_WITH_XML_ENCRYPTION : STATELESS_SSL;
    if ((path == kStatelessWrite || path == kPackets) &&
        qlnsAtSecConnGetConnInfo(c.conn, mode, &c.info) != 0)
        state.SkipWithError("client hand-over failed");
    if ((path == kStatelessRead || path == kPackets) &&
        qlnsAtSecConnGetConnInfo(s.conn, mode, &s.info) != 0)
        state.SkipWithError("server hand-over failed");

    std::atomic<int64_t> target{INT64_MAX};
    std::thread reader([&] {
        std::vector<char> buf(kChunk);
        int64_t total = 0;
        while (total < target.load()) {
            int n = s.read(buf.data(), kChunk);
            if (n <= 0)
                break;
            total += n;
        }
    });
    std::vector<char> chunk(kChunk, 'x');
    bool ok = true;
    for (auto _ : state) {
        if (!c.write(chunk.data(), kChunk)) {
            state.SkipWithError("write failed");
            ok = false;
            break;
        }
    }
    int64_t sent = int64_t(state.iterations()) * kChunk;
    target = sent + kChunk;
    if (!ok || !c.write(chunk.data(), kChunk))  // lets a reader waiting for more see the end
        shutdown(sp.fd[1], SHUT_RDWR);
    reader.join();
    state.SetBytesProcessed(sent);
    at_free(c.info);
    at_free(s.info);
    qlnsAtSecConnCloseEx(&c.conn, 1);
    qlnsAtSecConnCloseEx(&s.conn, 1);
}

BENCHMARK(BM_Bulk)
    ->ArgName("path")
    ->Arg(kEngine)
    ->Arg(kStatelessWrite)
    ->Arg(kStatelessRead)
    ->Arg(kPackets)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
