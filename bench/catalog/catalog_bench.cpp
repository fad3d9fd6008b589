// Look-ups per second through the catalog front end, against catalogs written by the catalog
// writers into a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/i18n.h"
#include "tools/msgcatwriter/BmcFileWriter.h"
#include "tools/msgcatwriter/MsgcatmapWriter.h"

namespace {

constexpr u32 kMessages = 2000;

// A module of `catalogs` catalogs (categories 1, 2, ...) with kMessages texts each; ids leave
// a hole every 10 and a new range every 500 so lookups cross ranges.
class CatalogRoot {
 public:
  explicit CatalogRoot(u32 catalogs) {
    std::string templ = (std::filesystem::temp_directory_path() / "catbench.XXXXXX").string();
    if (!mkdtemp(templ.data())) abort();
    root_ = templ;
    const std::string dir = root_ + "/messages/en";
    std::filesystem::create_directories(dir);
    std::vector<MsgcatmapEntry> entries;
    for (u32 c = 1; c <= catalogs; ++c) {
      std::vector<BmcMessage> msgs;
      for (u32 i = 0; i < kMessages; ++i) {
        const u32 id = i + (i / 500) * 10;
        if (i % 10 == 9) continue;
        msgs.push_back({id, "Service group %s changed state on system %s (" +
                                std::to_string(c) + "/" + std::to_string(id) + ")."});
      }
      ids_.clear();
      for (const BmcMessage& m : msgs) ids_.push_back(m.id);
      BmcCatalogInfo info;
      info.language = "en";
      info.module = "VZT";
      info.category = c;
      const std::string name = "c" + std::to_string(c);
      if (bmc_write_catalog(dir + "/" + name + ".bmc", info, msgs, nullptr) != 0) abort();
      entries.push_back({name, "1.0", c, msgs.front().id, msgs.back().id});
    }
    if (!msgcatmap_write_index(dir + "/VZT.msgcatmap", "en", "VZT", entries, nullptr)) abort();
    if (i18nOpen(&h_, root_.c_str(), "VZT", "en") != 0) abort();
  }
  ~CatalogRoot() {
    i18nClose(&h_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  i18nHandle* handle() { return &h_; }
  const std::vector<u32>& ids() const { return ids_; }

 private:
  std::string root_;
  i18nHandle h_ = nullptr;
  std::vector<u32> ids_;
};

// Runs `lookup(handle, category, id)` over the catalogs in turn and the ids in a spread order.
template <typename Lookup>
void run(benchmark::State& state, u32 catalogs, Lookup lookup) {
  CatalogRoot root(catalogs);
  const std::vector<u32>& ids = root.ids();
  size_t i = 0;
  u32 c = 0;
  for (auto _ : state) {
    char* text = nullptr;
    size_t size = 0;
    if (lookup(root.handle(), c + 1, ids[i], &text, &size) != 0) abort();
    benchmark::DoNotOptimize(text);
    i = (i + 97) % ids.size();
    c = (c + 1) % catalogs;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SimpleLookup(benchmark::State& state) { run(state, 1, i18nGetSimpleMsg); }
BENCHMARK(BM_SimpleLookup);

void BM_SafeLookupWithArguments(benchmark::State& state) {
  run(state, 1, [](i18nHandle* h, u32 cat, u32 id, char** text, size_t* size) {
    return i18nGetSafeMsg(h, cat, id, text, size, "websg", "sysA");
  });
}
BENCHMARK(BM_SafeLookupWithArguments);

// With more catalogs in turn than file slots, look-ups keep reopening catalog files.
void BM_LookupAcrossCatalogs(benchmark::State& state) {
  run(state, static_cast<u32>(state.range(0)), i18nGetSimpleMsg);
}
BENCHMARK(BM_LookupAcrossCatalogs)->Arg(5)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
