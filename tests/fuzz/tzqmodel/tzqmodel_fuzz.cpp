// Feeds arbitrary documents to the object model's readers: the one-object parse of
// "tzqmain.json", the operation record made of a received object, the daemon's and the tool's
// snapshot intake and the sweeps. None may crash, hang or leak; a record written and read
// again must give the same text; after a snapshot every registered cluster is found under its
// own UUID, a tool registers at most its local cluster, and two sweeps without a snapshot leave
// no cluster behind (and no ping job that could still reach one).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/TZQOperation.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

bool no_send(TZQMsgStruct*, const char*, const char*) { return true; }
char* no_answer(const char*) { return nullptr; }

// Every registered cluster counts as a peer, so that the address steps run for all of them.
VList* all_clusters() {
  VList* out = new VList();
  VList* clusters = Cluster::get_clusters();
  for (VElem* v = clusters->head(); v != nullptr; v = v->next()) {
    out->append(text_dup(static_cast<Cluster*>(v->getobject())->get_uuid()), 0);
  }
  return out;
}

void check_registry() {
  VList* clusters = Cluster::get_clusters();
  for (VElem* v = clusters->head(); v != nullptr; v = v->next()) {
    Cluster* c = static_cast<Cluster*>(v->getobject());
    check(Cluster::find(c->get_uuid()) == c, "a registered cluster is not found under its UUID");
    check(c->name() == nullptr || BusinessObject::is_valid_object_name(c->name()),
          "a cluster holds a name it should have refused");
    check(strlen(c->get_bind_port()) < 8, "the bind port passed its size");
  }
}

void sweep_all() {
  NVList empty;
  ObjectCache::consume_snapshot(&empty);
  ObjectCache::consume_snapshot(&empty);
  check(Cluster::get_clusters()->count() == 0, "two sweeps left a cluster");
  // A ping job that outlived its cluster would read freed memory here.
  TZQTaskScheduler::schedule_tasks();
}

std::string written(TZQOperation* op) {
  char* text = op->to_JSON();
  std::string out = text != nullptr ? text : "";
  delete[] text;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string conf = fuzz_support::scratch().path();
  FILE* f = fopen((conf + "/tzq.conf").c_str(), "w");
  check(f != nullptr, "cannot write tzq.conf");
  fputs("TIER_TYPE=HXC\nPING_RETRY_INTERVALS=5,10\nPING_RETRY_FREQUENCY=2\n", f);
  fclose(f);
  setenv("TZQ_CONF", conf.c_str(), 1);
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig::instance()->set_local_cluster_name("c1");
  HashTable::init();
  check(Cluster::init(), "no cluster registry");
  Cluster::set_peer_send(&no_send);
  Cluster::set_connection_probe(&no_answer);
  ObjectCache::SnapshotClasses classes;
  classes.peer_clusters = &all_clusters;
  ObjectCache::set_snapshot_classes(classes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  NVList* doc = nullptr;
  if (ObjectCache::parse_json_buffer(text.c_str(), &doc, "fuzz") != 0) {
    check(doc == nullptr, "a failed parse handed out an object");
    return 0;
  }

  // The operation record: write, read, write gives the same text.
  NVList* copy = doc->deep_dup();
  TZQOperation* op = TZQOperation::create_from_JSON_data(copy);
  delete copy;
  if (op != nullptr) {
    check(op->get_operation_type() != nullptr && op->get_object_type() != nullptr,
          "a record without its types");
    op->get_operation_option();
    std::string first = written(op);
    if (!first.empty()) {
      bool bad = false;
      NVList* again = ObjectCache::extract_one_object(first.c_str(), &bad);
      check(again != nullptr, "a written record does not read back");
      TZQOperation* back = TZQOperation::create_from_JSON_data(again);
      check(back != nullptr, "a written record is refused when read back");
      back->get_operation_option();
      check(written(back) == first, "a record read back writes another text");
      TZQOperation::destroy_and_delete(back);
      delete again;
    }
    TZQOperation::destroy_and_delete(op);
  }

  // The snapshot as the daemon and as a tool take it in.
  NVElem* member = doc->inquire("Snapshot");
  NVList* snapshot = member != nullptr && member->vtype() == VTYPE_NVLIST ? member->getnvlist() : doc;
  NVList* for_tool = snapshot->deep_dup();
  ObjectCache::consume_snapshot(snapshot);
  check_registry();
  for (int i = 0; i < 3; ++i) TZQTaskScheduler::schedule_tasks();
  sweep_all();
  ObjectCache::consume_local_cluster_snapshot(for_tool);
  check(Cluster::get_clusters()->count() <= 1, "a tool registered more than its local cluster");
  check_registry();
  sweep_all();
  delete for_tool;
  delete doc;
  return 0;
}
