// The configuration file store on a file of 200 values (10 sections of 20): one set, which
// rewrites and replaces the whole file (fsync of the file and of its directory included); one
// read while the file is unchanged, which costs the lock and one status call; and one read
// after another store changed the file, which reloads it. Items per second are operations per
// second. The file lives below TMPDIR (default /tmp), so the set's cost is that file system's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/atconfig/atconfig.h"
#include "client/common/at_error.h"

namespace {

constexpr int kSections = 10;
constexpr int kValuesPerSection = 20;

struct Str {
    at_string_t s{nullptr, 0};
    explicit Str(const std::string &t) { at_strinit(&s, t.c_str()); }
    ~Str() { at_strfini(&s); }
    at_string_t *get() { return &s; }
};

class ConfigFile {
  public:
    ConfigFile()
    {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/atconfig-bench-XXXXXX";
        dir_ = mkdtemp(templ.data());
        path_ = dir_ + "/QLNSatlocal.conf";
        std::ofstream out(path_);
        for (int s = 0; s < kSections; s++) {
            out << "[Security\\Authentication\\Section" << s << "]\n";
            for (int v = 0; v < kValuesPerSection; v++)
                out << "\"Value" << v << "\"=dword:" << std::hex << 0x1000 + v << std::dec << "\n";
        }
    }
    ~ConfigFile() { std::filesystem::remove_all(dir_); }
    const std::string &path() const { return path_; }

  private:
    std::string dir_, path_;
};

class Store {
  public:
    explicit Store(const std::string &path)
    {
        Str src(path), lock(path + ".lock");
        ok_ = atconfig_initialize(&c_, src.get(), lock.get(), ATCONFIG_TYPE_FILE) == 0;
    }
    ~Store() { atconfig_finalize(&c_); }
    bool ok() const { return ok_; }
    atconfig_t *get() { return &c_; }

  private:
    atconfig_t c_{};
    bool ok_ = false;
};

void BM_SetOneValue(benchmark::State &state)
{
    ConfigFile file;
    Store st(file.path());
    Str path("Security\\Authentication\\Section5"), name("Value7");
    int32_t n = 0;
    if (!st.ok())
        state.SkipWithError("store did not open");
    for (auto _ : state) {
        if (atconfig_set_integer_value_rec(st.get(), nullptr, path.get(), name.get(), n++) != 0) {
            state.SkipWithError("set failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadUnchanged(benchmark::State &state)
{
    ConfigFile file;
    Store st(file.path());
    Str path("Security\\Authentication\\Section5"), name("Value7");
    int32_t v = 0;
    if (!st.ok())
        state.SkipWithError("store did not open");
    atconfig_get_integer_value_rec(st.get(), nullptr, path.get(), name.get(), &v);  // first load
    for (auto _ : state) {
        if (atconfig_get_integer_value_rec(st.get(), nullptr, path.get(), name.get(), &v) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadAfterAnotherWriter(benchmark::State &state)
{
    ConfigFile file;
    Store reader(file.path()), writer(file.path());
    Str path("Security\\Authentication\\Section5"), name("Value7"), other("Value8");
    int32_t v = 0, n = 0;
    if (!reader.ok() || !writer.ok())
        state.SkipWithError("store did not open");
    for (auto _ : state) {
        state.PauseTiming();
        atconfig_set_integer_value_rec(writer.get(), nullptr, path.get(), other.get(), n++);
        state.ResumeTiming();
        if (atconfig_get_integer_value_rec(reader.get(), nullptr, path.get(), name.get(), &v) !=
            0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SetOneValue)->UseRealTime();
BENCHMARK(BM_ReadUnchanged)->UseRealTime();
BENCHMARK(BM_ReadAfterAnotherWriter)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
