// Synchronous log lines per second to a file: an application message through the log
// statement (argument record, formatted line, flush after every line, as the tools and the
// daemon's writer thread write them) against spdlog's file sink writing the same line layout,
// once flushed after every line like ours and once left to its buffer. The files go to a
// temporary directory that is removed afterwards.

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <string>

#include "lib/primitives/Log.h"
#include "support/rate_summary.h"

namespace {

std::string make_dir() {
  char tmpl[] = "/tmp/tzq_log_bench_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d != nullptr ? d : "/tmp";
}

void remove_dir(const std::string& dir) {
  nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

void BM_LogFileLine(benchmark::State& state) {
  const std::string dir = make_dir();
  setenv("TZQ_LOG", dir.c_str(), 1);
  setenv("TZQ_ENABLE_LDF", "0", 1);
  Log::init("HXC", "Q-16", "bench_logger");
  {
    Log log;
    if (log.open("bench", nullptr, LOGF_NO_EVENT, nullptr) != 0) {
      state.SkipWithError("cannot open the log");
    }
    int i = 0;
    for (auto _ : state) {
      Log::log_app(&log, SEV_INFO, __func__, __FILE__, __LINE__, 25, 100,
                   "Service group %s came online on node %d", "payroll", ++i);
    }
    state.SetItemsProcessed(state.iterations());
  }
  Log::destroy();
  unsetenv("TZQ_LOG");
  unsetenv("TZQ_ENABLE_LDF");
  remove_dir(dir);
}

void spdlog_lines(benchmark::State& state, bool flush_each) {
  const std::string dir = make_dir();
  {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(dir + "/bench.log", true);
    spdlog::logger logger("bench", sink);
    logger.set_pattern("%Y-%m-%d %H:%M:%S HXC INFO Q-16-25-100 %v");  // our line, byte for byte
    if (flush_each) logger.flush_on(spdlog::level::info);
    int i = 0;
    for (auto _ : state) {
      logger.info("Service group {} came online on node {}", "payroll", ++i);
    }
    logger.flush();
    state.SetItemsProcessed(state.iterations());
  }
  remove_dir(dir);
}

void BM_SpdlogFileLineFlushed(benchmark::State& state) { spdlog_lines(state, true); }
void BM_SpdlogFileLineBuffered(benchmark::State& state) { spdlog_lines(state, false); }

BENCHMARK(BM_LogFileLine)->Repetitions(3);
BENCHMARK(BM_SpdlogFileLineFlushed)->Repetitions(3);
BENCHMARK(BM_SpdlogFileLineBuffered)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_summary(
      argc, argv,
      {{"text log line, flushed (vs spdlog flushed)", "BM_LogFileLine", "BM_SpdlogFileLineFlushed",
        1.0, ">= 1.0x"},
       {"text log line, flushed (vs spdlog buffered)", "BM_LogFileLine", "BM_SpdlogFileLineBuffered",
        0, nullptr}});
}
