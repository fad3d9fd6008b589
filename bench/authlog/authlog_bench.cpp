// Lines per second into a file: the authentication library's kqrlog_msg (message composed
// through the format scanner, size check, one flushed write per line under the context lock)
// from one and from eight threads, against spdlog's thread-safe file sink writing the same line
// layout, once flushed after every line like ours and once left to its buffer. Rotation is out
// of the way (a size limit far above what a run writes). The files go to a temporary directory
// that is removed afterwards.

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "client/logging/at_log.h"
#include "support/goal_summary.h"

namespace {

std::string make_dir() {
  char tmpl[] = "/tmp/qlnsat_log_bench_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d != nullptr ? d : "/tmp";
}

void remove_dir(const std::string& dir) {
  nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

std::string g_dir;

void BM_KqrlogFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = make_dir();
    LOGINIT();
    const std::string file = g_dir + "/qlnsat.log";
    qlnsat_log_attrib_t attrs[3] = {};
    attrs[0].name = const_cast<char*>("LogFileName");
    attrs[0].type = QLNSAT_LOG_ATTR_TEXT;
    attrs[0].value.text = const_cast<char*>(file.c_str());
    attrs[1].name = const_cast<char*>("MaxLogFileSize");
    attrs[1].type = QLNSAT_LOG_ATTR_INT;
    attrs[1].value.number = 0x7FFFFFFF;
    attrs[2].name = const_cast<char*>("LogLevel");
    attrs[2].type = QLNSAT_LOG_ATTR_INT;
    attrs[2].value.number = 3;
    if (set_log_attribs(nullptr, nullptr, attrs, 3, nullptr, 0) != 0) state.SkipWithError("cannot open the log");
  }
  int i = 0;
  for (auto _ : state) {
    kqrlog_msg(3, "Connecting to %s:%d for domain %s, attempt %d", "broker.example.com", 2821, "corp", ++i);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    LOGFINI();
    remove_dir(g_dir);
  }
}

std::shared_ptr<spdlog::logger> g_logger;

void spdlog_lines(benchmark::State& state, bool flush_each) {
  if (state.thread_index() == 0) {
    g_dir = make_dir();
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_dir + "/bench.log", true);
    g_logger = std::make_shared<spdlog::logger>("bench", sink);
    // The same fields as the library's lines: time, numbers, pid, thread, tags and level.
    g_logger->set_pattern("%b %d %I:%M:%S %Y:50826,18,0,%P,%t,debug,KQR2,3: %v");
    if (flush_each) g_logger->flush_on(spdlog::level::info);
  }
  int i = 0;
  for (auto _ : state) {
    g_logger->info("Connecting to {}:{} for domain {}, attempt {}", "broker.example.com", 2821, "corp", ++i);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_logger->flush();
    g_logger.reset();
    remove_dir(g_dir);
  }
}

void BM_SpdlogFileFlushed(benchmark::State& state) { spdlog_lines(state, true); }
void BM_SpdlogFileBuffered(benchmark::State& state) { spdlog_lines(state, false); }

BENCHMARK(BM_KqrlogFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SpdlogFileFlushed)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SpdlogFileBuffered)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_goals(
      argc, argv, "The library's log against spdlog", [](const bench_support::GoalReporter& r) {
        auto rate = [&](const char* name) { return r.counter(name, "items_per_second"); };
        return std::vector<bench_support::Goal>{
            {"lines/s, 1 thread, against spdlog flushed", rate("BM_KqrlogFile/real_time/threads:1"),
             rate("BM_SpdlogFileFlushed/real_time/threads:1"), 1.0, false},
            {"lines/s, 8 threads, against spdlog flushed", rate("BM_KqrlogFile/real_time/threads:8"),
             rate("BM_SpdlogFileFlushed/real_time/threads:8"), 1.0, false},
        };
      });
}
