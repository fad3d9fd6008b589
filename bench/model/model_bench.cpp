// The business model in one run:
// - the cycle check of a new dependency in a diamond lattice of 30 levels (two groups a level,
//   each a parent of both groups of the next: 2^30 paths), the closing edge from the bottom to
//   the top, which the check must refuse after walking the lattice; goal under 1 ms;
// - `generate_snapshot` of a model whose snapshot is about 200 KB beside RapidJSON's writer
//   building the same document from the same live model (the same objects gathered by the same
//   look-ups, each written from its attribute list and run-time attributes); goal: at least as
//   many documents per second. RapidJSON writing its own DOM of the text (laid out in one pool,
//   in document order) is shown beside it;
// - the intake of a "tzqmain.json" of about 1 MB (10 clusters, 1,200 groups, 100 Tessarines,
//   1,000 dependencies): our reader's parse plus `consume_snapshot` into empty registries,
//   beside RapidJSON's DOM parse and our reader alone; goal: at most twice our reader's parse;
// - the memory a service group costs (model_memory.h); goal: at most 8 KB a group.
// Rates are taken from CPU time (the machine may be shared).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/NameCompare.h"
#include "lib/primitives/VList.h"
#include "support/goal_summary.h"
#include "support/model_setup.h"
#include "model/model_memory.h"

namespace {

// The setup runs once per process however often a benchmark is re-entered: Google Benchmark calls
// the same function again while it settles the iteration count. "c0" must stay the name
// `main_file` gives its first cluster, since the snapshots are asked for under that name.
void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  bench_support::setup_model("c0");
}

// An empty list stands for a snapshot that names nothing. It lives on this stack and is handed
// over twice, so `consume_snapshot` only borrows its argument; `take_in` relies on the same when
// it deletes its document afterwards.
void clear_model() {
  NVList empty;
  ObjectCache::consume_snapshot(&empty);
  ObjectCache::consume_snapshot(&empty);
}

// A "tzqmain.json" of `clusters` clusters with two nodes each, `groups` groups spread over
// them, Tessarines of 12 groups each and, inside each Tessarine, a chain of dependencies.
std::string main_file(int clusters, int groups, int tessarines, int deps_per_tzq) {
  // Each record puts its separator in front of itself, blank for the first, so no list ends in a
  // comma, which JSON forbids. `clusters` and `tessarines` must be above zero, as both are used as
  // divisors.
  std::string s = R"({"TargetClusterName": "c0", "TargetClusterAddress": "10.0.0.1", "Snapshot": {)";
  s += R"("Clusters": [)";
  for (int c = 0; c < clusters; ++c) {
    char b[256];
    snprintf(b, sizeof b,
             R"(%s{"ClusterUUID": "6f1c2a3b-0000-4000-8000-%012d", "Name": "c%d", "ClusterType": "HXC", "TcpPort": 2410, "ClusterAddresses": ["10.%d.0.1"]})",
             c ? ", " : "", c, c, c);
    s += b;
  }
  s += R"(], "Hosts": [)";
  for (int c = 0; c < clusters; ++c) {
    for (int n = 0; n < 2; ++n) {
      char b[256];
      // The UUID is built from `c` exactly as in the cluster record above, which is what ties a
      // host to its cluster. Both numbers also become address octets, so `c` has to stay below
      // 256.
      snprintf(b, sizeof b,
               R"(%s{"ClusterUUID": "6f1c2a3b-0000-4000-8000-%012d", "NodeName": "c%d-node%d", "IPAddresses": ["10.%d.1.%d", "10.%d.2.%d"]})",
               c || n ? ", " : "", c, c, n, c, n, c, n);
      s += b;
    }
  }
  s += R"(], "ServiceGroups": [)";
  for (int g = 0; g < groups; ++g) {
    // A group record is several times longer than the others and would be cut off by `snprintf` in
    // 256 bytes. Groups go round the clusters, and the remote cluster is the next one: with 10
    // clusters, group 9 is on c9 and its remote is c0.
    char b[2048];
    snprintf(b, sizeof b,
             R"(%s{"GroupName": "service-group-%04d", "ClusterName": "c%d", "ID": "a8d3c1f2-%04d-4e6b-9c0d-1e2f3a4b5c6d", "State": 4, "NewFault": 0, "GlobalFlag": 1, "Sgscope": 1, "Lstate": 4, "RemoteClusterName": "c%d", "RemoteClusterState": 1, "RemoteClusterSgState": 1, "GlobalGroupAuthority": 0, "VMStart": "false", "VMStop": "false", "ChildAction": ["notify-operations", "restart-dependent-services", "page-the-on-call-engineer"], "ChildActionUser": "svcadmin", "ChildActionUserDomain": "EXAMPLE", "ChildRecoveryScript": "/opt/QLNStzq/scripts/business-services/recover-service-group-%04d.sh", "ChildFaultScript": "/opt/QLNStzq/scripts/business-services/fault-service-group-%04d.sh"})",
             g ? ", " : "", g, g % clusters, g, (g + 1) % clusters, g, g);
    s += b;
  }
  s += R"(], "Tessarines": [)";
  // Integer division: 1200 groups in 100 Tessarines give 12 each, 176 in 16 give 11. A remainder
  // would leave the last groups outside every Tessarine.
  const int per = groups / tessarines;
  for (int t = 0; t < tessarines; ++t) {
    char b[256];
    snprintf(b, sizeof b, R"(%s{"Name": "tessarine-%03d", "ID": "tzq-%03d", "Description": "Business service number %d of the bench", "ControllerCluster": "c%d", "ServiceGroupList": [)",
             t ? ", " : "", t, t, t, t % clusters);
    s += b;
    for (int i = 0; i < per; ++i) {
      int g = t * per + i;
      // The cluster prefix repeats the `g % clusters` of the group records; a different formula
      // here would name groups that do not exist. Reusing `b` is fine because the Tessarine's head
      // has already been appended to `s`.
      snprintf(b, sizeof b, R"(%s"c%d:service-group-%04d")", i ? ", " : "", g % clusters, g);
      s += b;
    }
    s += "]}";
  }
  s += R"(], "Dependencies": [)";
  bool first = true;
  for (int t = 0; t < tessarines; ++t) {
    // `i + 1 < per` keeps the child inside the same Tessarine. With 12 groups and 10 dependencies,
    // Tessarine 0 gets 0->1 up to 9->10, and group 11 stays unlinked. A parent's number is always
    // one below its child's, so the chains hold no cycle.
    for (int i = 0; i < deps_per_tzq && i + 1 < per; ++i) {
      int p = t * per + i;
      int c = p + 1;
      char b[256];
      snprintf(b, sizeof b, R"(%s{"ParentSG": "c%d:service-group-%04d", "ChildSG": "c%d:service-group-%04d", "FaultPolicy": "soft"})",
               first ? "" : ", ", p % clusters, p, c % clusters, c);
      first = false;
      s += b;
    }
  }
  s += "]}}";
  return s;
}

// Built on the first call and kept, so the benchmarks share one text and fetch it before their
// timed loops start.
const std::string& big_file() {
  static const std::string text = main_file(10, 1200, 100, 10);
  return text;
}

// Takes the "Snapshot" of a main file in.
void take_in(const std::string& text) {
  // The document is owned here, and the "Snapshot" list inside it is only lent to
  // `consume_snapshot`, hence the delete comes last. If the text cannot be read or has no such
  // member, the model is left as it was and nothing is reported.
  bool bad = false;
  NVList* doc = ObjectCache::extract_one_object(text.c_str(), &bad);
  NVElem* s = doc != nullptr ? doc->inquire("Snapshot") : nullptr;
  if (s != nullptr) ObjectCache::consume_snapshot(s->getnvlist());
  delete doc;
}

// Levels are pairs in `g`: level l holds g[2l] and g[2l + 1], so g0 and g1 are the top and g58 and
// g59 the bottom. From g0 to g59 alone there are 2^28 paths, one choice of two on each of the 28
// levels between, so a check that did not remember visited groups would not finish in any useful
// time.
void BM_CycleCheckInLattice(benchmark::State& state) {
  setup_once();
  clear_model();
  constexpr int kLevels = 30;
  Cluster* cl = Cluster::create("lattice-uuid", "lattice", nullptr);
  Tessarine* t = Tessarine::create("lattice", nullptr);
  std::vector<ServiceGroup*> g;
  for (int i = 0; i < 2 * kLevels; ++i) {
    ServiceGroup* s = ServiceGroup::create(("g" + std::to_string(i)).c_str(), cl, nullptr);
    t->add_service_group(s);
    g.push_back(s);
  }
  // The loop stops one level short because the last has nothing below it: 29 steps of four links
  // make 116 dependencies.
  for (int l = 0; l + 1 < kLevels; ++l) {
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) Dependency::link_service_groups(g[2 * l + a], g[2 * (l + 1) + b], nullptr);
    }
  }
  for (auto _ : state) {
    // g59 as parent of g0 closes a cycle, so null is the right answer. A refusal also adds no
    // edge, which lets every iteration measure the same lattice; an accepted one would change it,
    // and the run is marked as failed.
    Dependency* d = Dependency::link_service_groups(g.back(), g.front(), nullptr);
    benchmark::DoNotOptimize(d);
    if (d != nullptr) state.SkipWithError("the cycle was not refused");
  }
  // Read after the loop, this is the count of the last check only. It shows whether the walk stays
  // near the 60 groups or follows the paths.
  state.counters["visits"] = Dependency::last_cycle_check_visits();
  // Leave the lattice to the next sweep.
  Tessarine::remove(t);
  clear_model();
}

// A model whose snapshot for its local cluster is about 200 KB.
const std::string& snapshot_model() {
  // 176 / 16 gives Tessarines of 11 consecutive groups, and 11 consecutive numbers modulo 4 hit
  // every cluster, so each Tessarine has members on c0, the cluster the snapshot is made for.
  // Eight links each make 128 dependencies.
  static const std::string text = main_file(4, 176, 16, 8);
  return text;
}

// `generate_snapshot` returns an array the caller must free with delete[], so the text is copied
// out first. A null result becomes an empty string.
std::string snapshot_text() {
  char* text = ObjectCache::generate_snapshot("c0");
  std::string s = text != nullptr ? text : "";
  delete[] text;
  return s;
}

// Set by BM_GenerateSnapshot and printed by `main` after the runs; it stays 0 when a filter leaves
// that benchmark out.
size_t snapshot_size = 0;

// The peer of `generate_snapshot`: RapidJSON's writer over the live model, gathering the same
// objects with the same look-ups and writing each as the dump does (its attribute list without
// the hidden member and a "RuntimeAttributes" member, then its run-time attributes).
using PeerWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Declared early because lists and values write each other recursively. `objects` says whether a
// business object met as a value is written in full or as null. Whatever the type, exactly one
// JSON value comes out, which the writer needs after each key.
void peer_value(PeerWriter& w, const ValueElem* v, bool objects);

void peer_nvlist(PeerWriter& w, const NVList* l) {
  if (l == nullptr) {
    w.StartObject();
    w.EndObject();
    return;
  }
  // A key list carries names without values, so it becomes an array of strings and not an object.
  if (l->is_key_list()) {
    w.StartArray();
    for (const NVElem* e = l->head(); e != nullptr; e = e->next()) w.String(e->name());
    w.EndArray();
    return;
  }
  w.StartObject();
  for (const NVElem* e = l->head(); e != nullptr; e = e->next()) {
    w.Key(e->name());
    peer_value(w, e->value(), false);
  }
  w.EndObject();
}

// `objects` is passed down unchanged, so it also holds for lists nested in this one. A null list
// is written as [], not as null.
void peer_vlist(PeerWriter& w, const VList* l, bool objects) {
  w.StartArray();
  for (const VElem* e = l != nullptr ? l->head() : nullptr; e != nullptr; e = e->next()) {
    peer_value(w, e->value(), objects);
  }
  w.EndArray();
}

// Receives the run-time attributes one by one from `visit_rt_attrs` and writes each as a key and
// one value into the object `peer_object` has opened. It keeps only a reference, so the writer
// must outlive it.
struct PeerRt final : BusinessObject::RtAttrs {
  PeerWriter& w;
  explicit PeerRt(PeerWriter& writer) : w(writer) {}
  void add(const char* name, s32 value) override {
    w.Key(name);
    w.Int(value);
  }
  // A missing text is written as null here, whereas `peer_value` turns a null string into "".
  void add(const char* name, const char* text) override {
    w.Key(name);
    if (text != nullptr) {
      w.String(text);
    } else {
      w.Null();
    }
  }
  void add(const char* name, NVList* list) override {
    w.Key(name);
    peer_nvlist(w, list);
  }
  void add(const char* name, VList* list) override {
    w.Key(name);
    peer_vlist(w, list, false);
  }
};

void peer_object(PeerWriter& w, const BusinessObject* obj) {
  const NVList* attrs = obj->get_attributes();
  const char* hidden = obj->hidden_attribute();
  // Names are compared by the attribute list's own rule, so a member counts as hidden exactly when
  // the list itself would take the two names as equal.
  const bool cs = attrs->get_sensitive();
  auto same = [cs](const char* a, const char* b) { return (cs ? strcmp(a, b) : name_casecmp(a, b)) == 0; };
  // With nothing to hide the flag starts as true, which also keeps the null name away from
  // `strcmp`. Each flag lets one member be dropped; a later one of the same name would be written.
  bool hidden_seen = hidden == nullptr, old_rt_seen = false;
  w.StartObject();
  for (const NVElem* e = attrs->head(); e != nullptr; e = e->next()) {
    if (!hidden_seen && same(hidden, e->name())) {
      hidden_seen = true;
      continue;
    }
    if (!old_rt_seen && same("RuntimeAttributes", e->name())) {
      old_rt_seen = true;
      continue;
    }
    w.Key(e->name());
    peer_value(w, e->value(), false);
  }
  // A stored "RuntimeAttributes" member was dropped above, so the key appears once and holds the
  // values as they are now, even if there are none.
  w.Key("RuntimeAttributes");
  w.StartObject();
  PeerRt rt(w);
  obj->visit_rt_attrs(rt);
  w.EndObject();
  w.EndObject();
}

void peer_value(PeerWriter& w, const ValueElem* v, bool objects) {
  if (v == nullptr) {
    w.Null();
    return;
  }
  switch (v->vtype()) {
    // One-byte values are written as booleans, so 1 becomes true, while the wider integers stay
    // numbers.
    case VTYPE_S8: w.Bool(v->gets8() != 0); return;
    case VTYPE_S16: w.Int(v->gets16()); return;
    case VTYPE_S32: w.Int(v->gets32()); return;
    case VTYPE_STR: w.String(v->getstr() != nullptr ? v->getstr() : ""); return;
    case VTYPE_VLIST: peer_vlist(w, v->getvlist(), objects); return;
    case VTYPE_NVLIST: peer_nvlist(w, v->getnvlist()); return;
    case VTYPE_OBJECT:
      if (objects && v->getobject() != nullptr) {
        peer_object(w, v->getobject());
        return;
      }
      break;
    default: break;
  }
  // Types without a case of their own, and objects that are not to be written, end here; returning
  // without a value would leave a key with nothing after it.
  w.Null();
}

template <class T>
void peer_array(PeerWriter& w, const std::vector<T*>& objects) {
  w.StartArray();
  for (const T* o : objects) peer_object(w, o);
  w.EndArray();
}

// The snapshot for `cluster_name` in `buffer`, gathered as `generate_dump` gathers it.
bool peer_snapshot(const char* cluster_name, rapidjson::StringBuffer& buffer) {
  // An unknown cluster returns false with nothing written to the buffer.
  Cluster* target = Cluster::find_by_name(cluster_name);
  if (target == nullptr) return false;
  std::vector<Tessarine*> tessarines;
  std::vector<ServiceGroup*> groups;
  std::vector<Cluster*> clusters;
  std::vector<BusinessObject*> vms;
  // Remembers each cluster name already looked up, including those not found, which are kept with
  // a null cluster. With the model's four clusters, 176 groups cost at most four calls of
  // `find_by_name`. The names are borrowed from the groups, so the model must not change during
  // the walk.
  std::vector<std::pair<const char*, Cluster*>> named;
  NVList* tzqs = target->get_tzq_list();
  for (NVElem* e = tzqs != nullptr ? tzqs->head() : nullptr; e != nullptr; e = e->next()) {
    Tessarine* t = Tessarine::find(e->name());
    if (t == nullptr || std::find(tessarines.begin(), tessarines.end(), t) != tessarines.end()) continue;
    tessarines.push_back(t);
    NVList* members = t->get_service_group_list();
    for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
      ServiceGroup* g = ServiceGroup::find(m->name());
      if (g == nullptr) continue;
      // Added without a check for duplicates, unlike the other lists: a search for every group
      // would be the costliest one, and the sort below deals with repeats.
      groups.push_back(g);
      const char* cn = g->cluster_name();
      Cluster* c = nullptr;
      if (cn != nullptr) {
        auto known = std::find_if(named.begin(), named.end(), [cn](const auto& n) { return strcmp(n.first, cn) == 0; });
        if (known != named.end()) {
          c = known->second;
        } else {
          c = Cluster::find_by_name(cn);
          named.emplace_back(cn, c);
        }
      }
      if (c != nullptr && std::find(clusters.begin(), clusters.end(), c) == clusters.end()) clusters.push_back(c);
      BusinessObject* vm = g->get_vm();
      if (vm != nullptr && std::find(vms.begin(), vms.end(), vm) == vms.end()) vms.push_back(vm);
    }
  }
  // Sorting by name fixes the output order and puts the entries of a group that belongs to two
  // Tessarines side by side, where `std::unique` can drop one; it only removes neighbours.
  std::sort(groups.begin(), groups.end(),
            [](const ServiceGroup* a, const ServiceGroup* b) { return strcmp(a->name(), b->name()) < 0; });
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  // A second copy sorted by address, because `binary_search` needs its own order and `groups` must
  // keep the order by name.
  std::vector<const ServiceGroup*> held(groups.begin(), groups.end());
  std::sort(held.begin(), held.end());
  std::vector<Dependency*> deps;
  VList* all = Dependency::get_dependencies();
  for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next()) {
    Dependency* d = static_cast<Dependency*>(v->getobject());
    // A dependency is written only if both its ends are in the snapshot; otherwise the document
    // would refer to a group it does not contain.
    if (std::binary_search(held.begin(), held.end(), d->parent()) &&
        std::binary_search(held.begin(), held.end(), d->child())) {
      deps.push_back(d);
    }
  }
  VList hosts;
  for (Cluster* c : clusters) c->get_hosts_dump(&hosts);
  PeerWriter w(buffer);
  w.StartObject();
  w.Key("OperationType");
  w.String("-snapshot");
  w.Key("ObjectType");
  w.String("ObjectCache");
  // The source members are left out, not written as null, when the name is unknown.
  if (const char* local = HostConfig::instance()->get_local_cluster_name(); local != nullptr) {
    w.Key("SourceCluster");
    w.String(local);
  }
  if (const char* host = HostConfig::instance()->get_host_name(); host != nullptr) {
    w.Key("SourceSystem");
    w.String(host);
  }
  w.Key("TargetClusterName");
  w.String(target->name());
  w.Key("Snapshot");
  w.StartObject();
  w.Key("Clusters");
  peer_array(w, clusters);
  w.Key("ServiceGroups");
  peer_array(w, groups);
  w.Key("Tessarines");
  peer_array(w, tessarines);
  w.Key("Dependencies");
  peer_array(w, deps);
  w.Key("VirtualMachines");
  peer_array(w, vms);
  w.Key("Hosts");
  peer_vlist(w, &hosts, false);
  w.EndObject();
  w.EndObject();
  // True once the outermost object has been closed, so a missing `EndObject` or `EndArray` shows
  // up here.
  return w.IsComplete();
}

// The builder's start, as `generate_dump` sizes its own.
size_t peer_capacity = 0;

void BM_GenerateSnapshot(benchmark::State& state) {
  setup_once();
  clear_model();
  take_in(snapshot_model());
  // One untimed snapshot gives the size for the byte rate. That holds for all iterations because
  // the model does not change in the loop.
  snapshot_size = snapshot_text().size();
  for (auto _ : state) {
    char* text = ObjectCache::generate_snapshot("c0");
    benchmark::DoNotOptimize(text);
    delete[] text;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(snapshot_size));
  clear_model();
}

void BM_WriteRapidJSON(benchmark::State& state) {
  setup_once();
  clear_model();
  take_in(snapshot_model());
  const std::string text = snapshot_text();
  {
    // The same document: both texts read back to equal values.
    rapidjson::StringBuffer buffer;
    rapidjson::Document ours, peer;
    ours.Parse(text.c_str(), text.size());
    // The order matters: `peer_snapshot` fills the buffer that is parsed further along in the same
    // condition. RapidJSON's equality ignores the order of members in an object but not of
    // elements in an array, so the peer's sorting and gathering order are checked too.
    if (!peer_snapshot("c0", buffer) || ours.HasParseError() ||
        peer.Parse(buffer.GetString(), buffer.GetSize()).HasParseError() || !(ours == peer)) {
      state.SkipWithError("the peer's snapshot is not the same document");
      clear_model();
      return;
    }
    // The extra byte is for the terminating null that `GetString` appends, so that the timed runs
    // never have to grow the buffer.
    peer_capacity = buffer.GetSize() + 1;
  }
  for (auto _ : state) {
    rapidjson::StringBuffer buffer(nullptr, peer_capacity);
    peer_snapshot("c0", buffer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  // Bytes are counted from our text, not from the peer's buffer, so both byte rates refer to the
  // same amount whatever white space either side writes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  clear_model();
}

void BM_WriteRapidJSONFromDOM(benchmark::State& state) {
  setup_once();
  clear_model();
  take_in(snapshot_model());
  const std::string text = snapshot_text();
  // The text is a copy, so the model can go before the DOM is built.
  clear_model();
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_IntakeMainFile(benchmark::State& state) {
  setup_once();
  clear_model();
  const std::string& text = big_file();
  for (auto _ : state) {
    take_in(text);
    // Emptying the registries is not part of the intake, but it has to happen each time: otherwise
    // the second iteration would update existing objects instead of creating them.
    state.PauseTiming();
    clear_model();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ReadMainFileOnly(benchmark::State& state) {
  const std::string& text = big_file();
  for (auto _ : state) {
    bool bad = false;
    NVList* doc = ObjectCache::extract_one_object(text.c_str(), &bad);
    benchmark::DoNotOptimize(doc);
    // Freeing the document is timed here as it is inside `take_in`, so the intake goal compares
    // like with like.
    delete doc;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ReadMainFileRapidJSON(benchmark::State& state) {
  const std::string& text = big_file();
  for (auto _ : state) {
    // Created inside the loop so that its memory is allocated and freed in every iteration, as
    // with our reader.
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    benchmark::DoNotOptimize(doc.IsObject());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_CycleCheckInLattice);
BENCHMARK(BM_GenerateSnapshot);
BENCHMARK(BM_WriteRapidJSON);
BENCHMARK(BM_WriteRapidJSONFromDOM);
BENCHMARK(BM_IntakeMainFile);
BENCHMARK(BM_ReadMainFileOnly);
BENCHMARK(BM_ReadMainFileRapidJSON);

}  // namespace

int main(int argc, char** argv) {
  // A result of zero or more is the exit code of a process started as a child for the memory
  // measurement, which must end before any benchmark is registered. A negative one means a normal
  // run.
  if (const int rc = model_memory::maybe_child(argc, argv); rc >= 0) return rc;
  const bool smoke = bench_support::smoke_run(argc, argv);
  model_memory::register_benchmarks(smoke);
  return bench_support::run_with_goals(
      argc, argv, "Business model: cycle check, snapshot writing, intake and memory per group",
      [smoke](const bench_support::GoalReporter& r) {
        const double cycle = r.cpu_ns("BM_CycleCheckInLattice");
        const double gen = r.cpu_ns("BM_GenerateSnapshot");
        const double rapid_write = r.cpu_ns("BM_WriteRapidJSON");
        const double rapid_dom = r.cpu_ns("BM_WriteRapidJSONFromDOM");
        const double intake = r.cpu_ns("BM_IntakeMainFile");
        const double read = r.cpu_ns("BM_ReadMainFileOnly");
        const double rapid_read = r.cpu_ns("BM_ReadMainFileRapidJSON");
        std::printf("\nsnapshot text: %zu bytes; tzqmain.json: %zu bytes\n", snapshot_size, big_file().size());
        std::printf("%-34s %14s\n", "case", "ms per run");
        std::printf("%-34s %14.4f\n", "cycle check, 30-level lattice", cycle / 1e6);
        std::printf("%-34s %14.4f\n", "generate_snapshot", gen / 1e6);
        std::printf("%-34s %14.4f\n", "RapidJSON writer, same model walk", rapid_write / 1e6);
        std::printf("%-34s %14.4f\n", "RapidJSON writer, from its DOM", rapid_dom / 1e6);
        std::printf("%-34s %14.4f\n", "intake of tzqmain.json", intake / 1e6);
        std::printf("%-34s %14.4f\n", "our reader alone", read / 1e6);
        std::printf("%-34s %14.4f\n", "RapidJSON DOM parse", rapid_read / 1e6);
        // Turns ns per run into runs per second: 2,000,000 ns give 500. A time of 0 gives a rate
        // of 0 and no division by zero.
        auto rate = [](double ns) { return ns > 0 ? 1e9 / ns : 0; };
        using bench_support::kCpuTime;
        // Each goal has a figure, its reference, the limit for their quotient, and true for "at
        // most" or false for "at least". A cycle check of 250,000 ns against 1e6 gives 0.25 and
        // meets 1.0; an intake of 30 ms against a parse of 20 ms gives 1.5 and meets 2.0.
        std::vector<bench_support::Goal> goals{
            {"cycle check time (ns) / 1 ms", cycle, 1e6, 1.0, true, r.spread("BM_CycleCheckInLattice", kCpuTime)},
            {"generate_snapshot per s / RapidJSON writer per s", rate(gen), rate(rapid_write), 1.0, false,
             r.spread("BM_GenerateSnapshot", kCpuTime), r.spread("BM_WriteRapidJSON", kCpuTime)},
            {"intake time / our reader's parse time", intake, read, 2.0, true, r.spread("BM_IntakeMainFile", kCpuTime),
             r.spread("BM_ReadMainFileOnly", kCpuTime)},
        };
        model_memory::add_goals(r, smoke, goals);
        return goals;
      });
}
