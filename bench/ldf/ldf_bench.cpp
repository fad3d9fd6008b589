// Binary log records per second: written (each record and then the header that counts it
// written and flushed, rotating every 4 MiB, as a file log writes them) and read back by the
// viewer's reader, without a filter and with a severity filter that passes one record in
// five. The files go to a temporary directory that is removed afterwards.

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>

#include <string>

#include "lib/primitives/HashTable.h"
#include "lib/primitives/LdfReader.h"
#include "lib/primitives/LdfWriter.h"
#include "lib/primitives/VList.h"

namespace {

std::string make_dir() {
  char tmpl[] = "/tmp/tzq_ldf_bench_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d != nullptr ? d : "/tmp";
}

void remove_dir(const std::string& dir) {
  nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

struct Files {
  Files() : dir(make_dir()) {
    setenv("TZQ_LDF", dir.c_str(), 1);
    LdfWriter::init(nullptr);
    LdfReader::init(nullptr);
  }
  ~Files() {
    LdfReader::destroy();
    LdfWriter::destroy();
    unsetenv("TZQ_LDF");
    remove_dir(dir);
  }
  std::string dir;
};

s32 write_one(LdfWriter& w, int i) {
  return w.write(static_cast<u32>(i % 5), 1700000000 + i, 3, 25u << 16 | 30522u, "Group.cpp",
                 120, 0xFFFFFFFFu, "failover", "payroll", "node-7");
}

void BM_LdfWrite(benchmark::State& state) {
  Files files;
  LdfWriter w;
  if (w.open("bench", 0) != 0) state.SkipWithError("cannot open the binary log");
  int i = 0;
  for (auto _ : state) {
    if (write_one(w, i++) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void read_records(benchmark::State& state, s8 sev) {
  Files files;
  constexpr int kRecords = 50000;  // below 4 MiB: one file
  {
    LdfWriter w;
    if (w.open("bench", 0) != 0) state.SkipWithError("cannot open the binary log");
    for (int i = 0; i < kRecords; ++i) write_one(w, i);
  }
  LdfReader r;
  if (r.open(nullptr, "bench_A") != 0) state.SkipWithError("cannot open the file to read");
  int64_t returned = 0;
  for (auto _ : state) {
    ldf_msg_header_t h;
    ldf_dbg_info_t d;
    VList* args = nullptr;
    const s32 rc = r.get_next(-1, -1, sev, -1, nullptr, &h, &d, &args, 0);
    if (rc == 0) {
      ++returned;
      delete args;
    } else if (rc == 12) {
      r.rewind();
    } else {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(returned);
}

void BM_LdfRead(benchmark::State& state) { read_records(state, -1); }
void BM_LdfReadSeverityFilter(benchmark::State& state) { read_records(state, 1); }

BENCHMARK(BM_LdfWrite);
BENCHMARK(BM_LdfRead);
BENCHMARK(BM_LdfReadSeverityFilter);

}  // namespace

BENCHMARK_MAIN();
