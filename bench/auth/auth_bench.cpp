// Authentications per second: each iteration is one qlnsAtAuthenticate of the same user against
// the test broker in this process (a connection with the TLS handshake, the announcement, the
// token exchange, the public key and the issued chain, its checks and its store, which
// replaces the chain the previous iteration stored), then the credential is freed. One thread,
// and 4 threads authenticating the same user over one handle at once. The profile's first
// authentication, which makes the user's RSA key pair, runs once while the world is set up, so
// no timed iteration includes that one-off.
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "broker/handlers_auth.h"
#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "support/broker_bench_support.h"
#include "support/goal_summary.h"

namespace {

namespace tb = qlns::testbroker;

struct World {
    std::string tmp;
    qlns::testpki::Pki pki;
    std::unique_ptr<tb::Broker> broker;
    std::unique_ptr<tb::ProxyHandlers> proxy;
    std::unique_ptr<tb::AuthHandlers> auth;
    void *handle = nullptr;

    World()
    {
        signal(SIGPIPE, SIG_IGN);
        tmp = bench_support::make_profile_dirs("qlnsat_auth_bench");
        if (tmp.empty())
            return;
        broker = bench_support::make_broker(pki);
        tb::ProxyAnswers a;
        a.leaf_user = "alice";
        a.leaf_domain = "dom";
        a.leaf_domain_type = "unixpwd";
        proxy = std::make_unique<tb::ProxyHandlers>(*broker, pki, a);
        auth = std::make_unique<tb::AuthHandlers>(*broker, pki);
        broker->start();
        handle = bench_support::open_trusting_profile(tmp + "/data", pki);
        if (handle != nullptr && !authenticate_once()) {
            qlnsAtTerminate(handle);
            handle = nullptr;
        }
    }
    // One authentication of the benchmark's user against the broker.
    bool authenticate_once()
    {
        std::string host = "127.0.0.1";
        qlnsat_brokerinfo_t b{host.data(), broker->port()};
        char t[] = "unixpwd", d[] = "dom", n[] = "alice", pw[] = "secret";
        qlnsat_userinfo_t u{};
        u.domain.domaintype = t;
        u.domain.domainname = d;
        u.name = n;
        u.password = pw;
        qlnsat_credential_t cred = nullptr;
        if (qlnsAtAuthenticate(handle, &u, &b, &cred) != 0)
            return false;
        qlnsAtFree(cred);
        return true;
    }
    ~World()
    {
        if (handle != nullptr)
            qlnsAtTerminate(handle);
        broker.reset();
        bench_support::remove_profile_dirs(tmp);
    }
};

World &world()
{
    static World w;
    return w;
}

void BM_Authenticate(benchmark::State &state)
{
    World &w = world();
    if (w.handle == nullptr) {
        state.SkipWithError("no library handle");
        return;
    }
    for (auto _ : state) {
        if (!w.authenticate_once()) {
            state.SkipWithError("authentication failed");
            return;
        }
    }
    state.counters["authentications/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Authenticate)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);
BENCHMARK(BM_Authenticate)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0)->Threads(4);


// Authentications per second before the broker exchanges waited on the socket: 32/s, 31 ms of
// real time for 7.7 ms of CPU (one thread, loopback).
constexpr double kEarlierPerSecond = 32.0;

int main(int argc, char **argv)
{
    return bench_support::run_with_goals(
        argc, argv, "Authentication through the library", [](const bench_support::GoalReporter &r) {
            const bench_support::RunFigures *one =
                r.find("BM_Authenticate/min_time:2.000/process_time/real_time");
            double rate = r.counter("BM_Authenticate/min_time:2.000/process_time/real_time",
                                    "authentications/s");
            std::vector<bench_support::Goal> goals = {
                {"authentications/s, 1 thread, against 32/s earlier", rate, kEarlierPerSecond, 3.0,
                 false},
                {"1 thread: real ms / CPU ms (broker included)", one ? one->real_ns / 1e6 : 0,
                 one ? one->cpu_ns / 1e6 : 0, 1.3, true},
            };
            return goals;
        });
}
