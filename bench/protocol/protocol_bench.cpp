// Broker round trips per second through the protocol proxy: each iteration makes a proxy,
// connects (TCP, or TCP and the exchange's request and answer), runs the mutually verified TLS
// handshake, sends one empty quiesce request, reads its answer and finalizes the proxy, as
// every broker operation of the library does. The broker and the exchange are the test
// stand-ins in this process, on loopback.
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/protocol/at_client_proxy.h"
#include "exchange/test_exchange.h"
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
    std::unique_ptr<tb::ProxyHandlers> answers;
    std::unique_ptr<qlns::testexchange::Exchange> exchange;
    void *handle = nullptr;

    World()
    {
        signal(SIGPIPE, SIG_IGN);
        tmp = bench_support::make_profile_dirs("qlnsat_protocol_bench");
        if (tmp.empty())
            return;
        broker = bench_support::make_broker(pki);
        answers = std::make_unique<tb::ProxyHandlers>(*broker, pki);
        broker->start();
        exchange = std::make_unique<qlns::testexchange::Exchange>();
        exchange->register_service("svc", [this](int fd) { broker->serve(fd); });
        handle = bench_support::open_trusting_profile(tmp + "/data", pki);
    }
    ~World()
    {
        if (handle != nullptr)
            qlnsAtTerminate(handle);
        exchange.reset();
        broker.reset();
        bench_support::remove_profile_dirs(tmp);
    }
};

World &world()
{
    static World w;
    return w;
}

// One broker operation's worth of work; false when any step fails.
bool round_trip(at_client_handle_t *h, const qlnsat_brokerinfo_t *b)
{
    at_client_proxy_t *p = get_proxy_obj(h, b);
    if (p == nullptr)
        return false;
    char *out = nullptr;
    bool ok = p->method->set_brokerinfo(p, b) == 0 &&
              p->method->connect_to_server(p, h, AT_CONNECT_MODE_MUTUAL, nullptr) == 0 &&
              p->method->send_and_recv_packet(p, h, AT_PKT_SNAPSHOT, &out) == 0;
    at_free(out);
    p->method->finalize(p);
    at_err_clear();
    return ok;
}

void run(benchmark::State &state, const std::string &host, int port)
{
    World &w = world();
    if (w.handle == nullptr) {
        state.SkipWithError("no library handle");
        return;
    }
    auto *h = static_cast<at_client_handle_t *>(w.handle);
    qlnsat_brokerinfo_t b{const_cast<char *>(host.c_str()), port};
    for (auto _ : state) {
        if (!round_trip(h, &b)) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RoundTrip_Direct(benchmark::State &state)
{
    run(state, "127.0.0.1", world().broker ? world().broker->port() : 0);
}

void BM_RoundTrip_Exchange(benchmark::State &state)
{
    int xport = world().exchange ? world().exchange->port() : 0;
    run(state, "127.0.0.1!" + std::to_string(xport) + "!svc", 0);
}

}  // namespace

BENCHMARK(BM_RoundTrip_Direct)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);
BENCHMARK(BM_RoundTrip_Exchange)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);

// The broker runs in this process: its CPU time counts with the client's, and what real time
// exceeds the two together is time that nobody worked, waiting by the clock.
int main(int argc, char **argv)
{
    return bench_support::run_with_goals(
        argc, argv,
        "Broker round trips (connect, handshake, one request): real time "
        "against the process's CPU time",
        [](const bench_support::GoalReporter &r) {
            std::vector<bench_support::Goal> goals;
            for (const char *name : {"BM_RoundTrip_Direct", "BM_RoundTrip_Exchange"}) {
                const bench_support::RunFigures *f = r.find(name);
                goals.push_back({std::string(name + 3) + ": real ms / CPU ms",
                                 f ? f->real_ns / 1e6 : 0, f ? f->cpu_ns / 1e6 : 0, 1.3, true});
            }
            return goals;
        });
}
