// The catalog tools as whole programs: msgcatgen over a source of 60,000 messages, against
// iconv converting the same UTF-16 source to UTF-8 once (the least any compiler of it must do);
// msgcatmap over a folder of 255 catalogs, against head reading the same 64 header bytes of
// each. Sources and catalogs are made once in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/goal_summary.h"
#include "support/program_run.h"
#include "tools/msgcatwriter/BmcFileWriter.h"

namespace {

constexpr int kMessages = 60000;
constexpr int kCatalogs = 255;

// Owns the temporary folder that the benchmarks share. The constructor aborts if the folder or a
// catalog cannot be made, so a Work that exists has its paths filled in.
class Work {
 public:
  Work() {
    // mkdtemp replaces the X's in place, so the template must be a writable string; it then holds
    // the real folder name.
    std::string templ = (std::filesystem::temp_directory_path() / "msgcatbench.XXXXXX").string();
    if (!mkdtemp(templ.data())) abort();
    dir_ = templ;
    std::filesystem::create_directories(dir_ + "/cats");
    std::filesystem::create_directories(dir_ + "/home");
    // The source: UTF-16 with a mark, ids with a hole every 50 and a new range every 10,000.
    std::u16string text = u"\xFEFF#!module = BENCH\n#!language = en\n#!version = 1.0\n#!category = 5\n";
    for (int i = 0, id = 0; i < kMessages; ++i, ++id) {
      // Ids only rise, so none repeats: message 48 has id 48, message 49 skips to 50, and the last
      // one, 59999, gets 59999 + 1200 + 60 = 61259.
      if (i % 50 == 49) ++id;
      if (i % 10000 == 9999) id += 10;
      const std::string line = std::to_string(id) + " { \"Resource %s of group \\\"%s\\\" went " +
                               std::to_string(i) + " times offline\\n\" }\n";
      // The line is plain ASCII, so widening each char to one UTF-16 unit is a correct conversion.
      text.append(line.begin(), line.end());
    }
    std::ofstream(dir_ + "/big.smc", std::ios::binary)
        .write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
    for (int c = 0; c < kCatalogs; ++c) {
      BmcCatalogInfo info;
      info.language = "en";
      info.module = "BENCH";
      // Categories run from 255 down to 1, so each catalog has its own and none is 0.
      info.category = static_cast<u32>(kCatalogs - c);
      const std::string name = "c" + std::to_string(c);
      if (bmc_write_catalog(dir_ + "/cats/" + name + ".bmc", info, {{1, "a"}, {2, "b"}}, nullptr) != 0) abort();
      catalogs_.push_back(dir_ + "/cats/" + name + ".bmc");
    }
    setenv("HXC_HOME", (dir_ + "/home").c_str(), 1);
  }
  // Runs at program exit; the error code form keeps a failed removal from throwing out of the
  // destructor.
  ~Work() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& catalogs() const { return catalogs_; }

 private:
  std::string dir_;
  std::vector<std::string> catalogs_;
};

// Built on first use. The benchmarks call this while preparing arguments, before the timed loop,
// so making the files is not measured.
Work& work() {
  static Work w;
  return w;
}

// Each iteration is one complete program run, process start included; the first failure ends the
// benchmark with an error.
void run_or_fail(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    if (!bench_support::run_program(args)) {
      state.SkipWithError("the program failed");
      return;
    }
  }
}

void BM_Msgcatgen60000(benchmark::State& state) {
  run_or_fail(state, {MSGCATGEN_BIN, work().dir() + "/big.smc"});
}
// The work happens in another process, whose CPU time this thread's clock would miss, hence real
// time.
BENCHMARK(BM_Msgcatgen60000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IconvSameSource(benchmark::State& state) {
  run_or_fail(state, {"/usr/bin/iconv", "-f", "UTF-16LE", "-t", "UTF-8", work().dir() + "/big.smc"});
}
BENCHMARK(BM_IconvSameSource)->UseRealTime()->Unit(benchmark::kMillisecond);

// The directory change precedes the timing and outlasts this benchmark.
void BM_Msgcatmap255(benchmark::State& state) {
  // msgcatmap writes into its working directory.
  if (chdir(work().dir().c_str()) != 0) abort();
  run_or_fail(state, {MSGCATMAP_BIN, "-create", "en", "BENCH", "-path", work().dir() + "/cats"});
}
BENCHMARK(BM_Msgcatmap255)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HeadSameHeaders(benchmark::State& state) {
  std::vector<std::string> args{"/usr/bin/head", "-q", "-c", "64"};
  // One head process takes all 255 paths, reading at most 255 * 64 = 16320 bytes.
  for (const std::string& c : work().catalogs()) args.push_back(c);
  run_or_fail(state, args);
}
BENCHMARK(BM_HeadSameHeaders)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench_support::run_with_goals(
      argc, argv, "The catalog tools", [](const bench_support::GoalReporter& r) {
        return std::vector<bench_support::Goal>{
            r.goal("msgcatgen, 60,000 messages: time / iconv of the source", "BM_Msgcatgen60000",
                   "BM_IconvSameSource", bench_support::kRealTime, 10.0, true),
            r.goal("msgcatmap, 255 catalogs: time / head of their headers", "BM_Msgcatmap255",
                   "BM_HeadSameHeaders", bench_support::kRealTime, 10.0, true),
        };
      });
  std::error_code ec;
  // Leaves the work folder before the static Work is destroyed after main and deletes it.
  std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
  return rc;
}
