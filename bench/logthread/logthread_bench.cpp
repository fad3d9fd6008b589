// Nanoseconds per logged message with eight producer threads: the log statement handing its
// message to the writer thread (which writes and flushes every line to a file) against
// spdlog's asynchronous logger with one worker writing the same lines to a file sink, also
// flushed after every line.
//
// Each iteration starts eight producers that log 2000 messages each, waits for them, then
// waits until the file holds every line. Two figures per run:
//   handoff_ns_per_msg  producers' wall time / messages: what a logging thread pays;
//   ns_per_msg          wall time until every line is in the file / messages (the manual
//                       time of the run, so items_per_second is the end-to-end rate).
// spdlog's queue is sized to hold a whole iteration, so neither side blocks its producers.
// The files go to a temporary directory that is removed afterwards.

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/primitives/Log.h"
#include "support/rate_summary.h"

namespace {

constexpr int kProducers = 8;
constexpr int kPerProducer = 2000;
constexpr long kMessages = static_cast<long>(kProducers) * kPerProducer;
// "t%d m%07d payroll online on node 12\n": every line has the same length.
constexpr off_t kLineLen = sizeof "t0 m0000000 payroll online on node 12\n" - 1;

using Clock = std::chrono::steady_clock;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tzq_logthread_bench_XXXXXX";
    const char* d = mkdtemp(tmpl);
    path = d != nullptr ? d : "/tmp";
  }
  ~TempDir() {
    nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  std::string path;
};

off_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void wait_for_size(const std::string& path, off_t size) {
  while (file_size(path) < size) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Runs the iterations: `log_one(t, m)` logs message m of producer t.
template <typename F>
void run(benchmark::State& state, const std::string& path, F log_one) {
  double handoff_ns = 0, total_ns = 0;
  for (auto _ : state) {
    const off_t start_size = file_size(path);
    const auto t0 = Clock::now();
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
      producers.emplace_back([t, &log_one] {
        for (int m = 0; m < kPerProducer; ++m) log_one(t, m);
      });
    }
    for (auto& p : producers) p.join();
    const auto t1 = Clock::now();
    wait_for_size(path, start_size + kMessages * kLineLen);
    const auto t2 = Clock::now();
    const double all = std::chrono::duration<double, std::nano>(t2 - t0).count();
    handoff_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    total_ns += all;
    state.SetIterationTime(all / 1e9);
  }
  const double n = static_cast<double>(state.iterations()) * kMessages;
  state.counters["handoff_ns_per_msg"] = handoff_ns / n;
  state.counters["ns_per_msg"] = total_ns / n;
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_WriterThread(benchmark::State& state) {
  // A stop is final for the process: one logger, started once, serves every run.
  static TempDir dir;
  static const std::string path = dir.path + "/writer.log";
  static Log* log = [] {
    setenv("TZQ_ENABLE_LDF", "0", 1);
    Log::init("HXC", "Q-16", "bench_logthread");
    Log* l = new Log;
    FILE* fp = fopen(path.c_str(), "w");
    const u32 bare = LOGF_NO_TIME | LOGF_NO_LEVEL | LOGF_NO_UMI | LOGF_NO_MNEMONIC | LOGF_NO_EVENT;
    if (fp == nullptr || l->open("bench", fp, bare, nullptr) != 0 || Log::start_logger() != 0) {
      delete l;
      return static_cast<Log*>(nullptr);
    }
    return l;
  }();
  if (log == nullptr) {
    state.SkipWithError("cannot open the log or start the writer");
    return;
  }
  run(state, path, [](int t, int m) {
    Log::log_app(log, SEV_INFO, __func__, __FILE__, __LINE__, 25, 100,
                 "t%d m%07d payroll online on node %d", t, m, 12);
  });
}

void BM_SpdlogAsync(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.path + "/spdlog.log";
  {
    auto pool = std::make_shared<spdlog::details::thread_pool>(2 * kMessages, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_pattern("%v");
    logger->flush_on(spdlog::level::info);
    run(state, path, [&logger](int t, int m) {
      logger->info("t{} m{:07d} payroll online on node {}", t, m, 12);
    });
  }
}

BENCHMARK(BM_WriterThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_SpdlogAsync)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_summary(
      argc, argv,
      // The writer sleeps 1 ms after every 1000 records of a batch, which alone holds it near
      // 0.62 of a writer that never sleeps.
      {{"log writer thread (vs spdlog async)", "BM_WriterThread", "BM_SpdlogAsync", 0.6,
        ">= 0.6x"}});
}
