// Feeds arbitrary documents to the object model's readers: the one-object parse of
// "tzqmain.json", the operation record made of a received object, the daemon's and the tool's
// snapshot intake (clusters, hosts, service groups, Tessarines, dependencies) and the sweeps,
// and the object cache's operations. None may crash, hang or leak; a record written and read
// again must give the same text; after a snapshot every registered cluster is found under its
// own UUID, every group and Tessarine under its name, the three sides of membership agree,
// dependencies join held groups without a cycle and no counter is negative; a tool registers
// at most its local cluster, and two sweeps without a snapshot leave nothing behind (and no
// ping job that could still reach a cluster); and every line the access-list writer makes of
// the model is the principal of a registered cluster.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/Host.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"
#include "lib/security/TZQSecurity.h"
#include "support/FuzzSupport.h"
#include "support/HostFuzzSupport.h"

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

// Every machine is found under its id, and its host is a node of a registered cluster.
void check_vms() {
  VList* vms = VirtualMachine::get_vms();
  for (VElem* v = vms->head(); v != nullptr; v = v->next()) {
    VirtualMachine* vm = static_cast<VirtualMachine*>(v->getobject());
    check(VirtualMachine::find(vm->id()) == vm, "a machine is not found under its id");
    Host* host = vm->get_host();
    if (host == nullptr) continue;
    Cluster* c = host->get_cluster();
    check(c != nullptr && Cluster::find(c->get_uuid()) == c, "a machine's host belongs to no registered cluster");
    // The host names the machine as the registry finds it (ids are found without case).
    check(VirtualMachine::find(host->vmid()) == vm, "a machine's host is another machine's node");
  }
}

void check_business_model() {
  check_vms();
  VList* tzqs = Tessarine::get_tessarines();
  for (VElem* v = tzqs->head(); v != nullptr; v = v->next()) {
    Tessarine* t = static_cast<Tessarine*>(v->getobject());
    check(Tessarine::find(t->name()) == t, "a registered Tessarine is not found under its name");
    NVList* members = t->get_service_group_list();
    for (NVElem* m = members != nullptr ? members->head() : nullptr; m != nullptr; m = m->next()) {
      ServiceGroup* g = ServiceGroup::find(m->name());
      check(g != nullptr, "a Tessarine holds a group that is not registered");
      check(g->is_part_of(t), "a member group does not name its Tessarine");
    }
    VList* deps = t->get_dependencies();
    delete deps;
    NVList* unknown = t->get_unknown_clusters();
    delete unknown;
  }
  VList* groups = ServiceGroup::get_service_groups();
  for (VElem* v = groups->head(); v != nullptr; v = v->next()) {
    ServiceGroup* g = static_cast<ServiceGroup*>(v->getobject());
    check(ServiceGroup::find(g->name()) == g, "a registered group is not found under its name");
    check(Cluster::find_by_name(g->cluster_name()) != nullptr || !g->is_referenced(),
          "a held group's cluster is gone");
    check(g->get_non_offline_parents() >= 0 && g->get_non_online_children() >= 0 &&
              g->get_unprobed_parents() >= 0 && g->get_unprobed_children() >= 0,
          "a dependency counter went below 0");
    NVList* holders = g->get_attribute_keylist("BusinessServiceList");
    check((holders != nullptr ? holders->count() : 0) == g->get_tzq_ref_count(),
          "a group's count of Tessarines disagrees with its list");
  }
  VList* deps = Dependency::get_dependencies();
  for (VElem* v = deps->head(); v != nullptr; v = v->next()) {
    Dependency* d = static_cast<Dependency*>(v->getobject());
    check(Dependency::find(d->name()) == d, "a dependency is not found under its name");
    check(d->parent() != d->child(), "a dependency joins a group to itself");
    check(!d->child()->is_ancestor_of(d->parent()), "the dependencies form a cycle");
  }
}

// The access list written from the model: each line is "<UUID>@tzq_domain@cfg.qx:user" of a
// registered cluster, so no name of a snapshot adds a principal or a group of its own.
void check_access_list() {
  check(TZQSecurity::gen_new_acl(), "the access list was not written");
  char path[4096];
  TZQSecurity::acl_path(path, sizeof path);
  FILE* fp = fopen(path, "r");
  check(fp != nullptr, "the access list cannot be read");
  static const std::string kTail = "@tzq_domain@cfg.qx:user";
  char line[512];
  while (fgets(line, sizeof line, fp) != nullptr) {
    std::string text(line);
    check(!text.empty() && text.back() == '\n', "an access-list line without its end");
    text.pop_back();
    check(text.size() > kTail.size() && text.compare(text.size() - kTail.size(), kTail.size(), kTail) == 0,
          "an access-list line that is no cluster principal");
    const std::string uuid = text.substr(0, text.size() - kTail.size());
    check(HostConfig::is_uuid_text(uuid.c_str()) && Cluster::find(uuid.c_str()) != nullptr,
          "an access-list line names no registered cluster");
  }
  fclose(fp);
}

// Whether a group record of a snapshot or dump text carries the password.
bool shows_password(const char* answer) {
  bool bad = false;
  NVList* doc = answer != nullptr ? ObjectCache::extract_one_object(answer, &bad) : nullptr;
  NVElem* s = doc != nullptr ? doc->inquire("Snapshot") : nullptr;
  NVElem* groups = s != nullptr && s->vtype() == VTYPE_NVLIST ? s->getnvlist()->inquire("ServiceGroups") : nullptr;
  bool shown = false;
  for (VElem* v = groups != nullptr && groups->vtype() == VTYPE_VLIST ? groups->getvlist()->head() : nullptr;
       v != nullptr; v = v->next()) {
    shown = shown || (v->vtype() == VTYPE_NVLIST && v->getnvlist()->inquire("ChildActionPassword") != nullptr);
  }
  delete doc;
  return shown;
}

// The object cache's operations on the model the snapshot made, in both modes.
void run_operations() {
  const char* ops[] = {
      R"({"OperationType": "-dump", "ObjectType": "ObjectCache"})",
      R"({"OperationType": "-ping", "ObjectType": "ObjectCache", "SourceCluster": "c2"})",
      R"({"OperationType": "-request-snapshot", "ObjectType": "ObjectCache", "SourceCluster": "c2"})",
  };
  for (const char* json : ops) {
    bool bad = false;
    NVList* data = ObjectCache::extract_one_object(json, &bad);
    TZQOperation* op = TZQOperation::create_from_JSON_data(data);
    delete data;
    for (bool cli : {false, true}) {
      char* answer = ObjectCache::process_operation(op, cli);
      check(!shows_password(answer), "an answer shows the child-action password");
      delete[] answer;
    }
    TZQOperation::destroy_and_delete(op);
  }
}

void sweep_all() {
  NVList empty;
  ObjectCache::consume_snapshot(&empty);
  ObjectCache::consume_snapshot(&empty);
  check(Cluster::get_clusters()->count() == 0, "two sweeps left a cluster");
  check(Tessarine::get_tessarines()->count() == 0, "two sweeps left a Tessarine");
  check(Dependency::get_dependencies()->count() == 0, "two sweeps left a dependency");
  check(VirtualMachine::get_vms()->count() == 0, "two sweeps left a virtual machine");
  // Groups no Tessarine holds stay until the next snapshot that names them; clear them here.
  while (ServiceGroup::get_service_groups()->head() != nullptr) {
    ServiceGroup* g = static_cast<ServiceGroup*>(ServiceGroup::get_service_groups()->head()->getobject());
    check(ServiceGroup::remove(g), "a group no Tessarine holds cannot be removed");
  }
  // A ping job that outlived its cluster would read freed memory here.
  TZQTaskScheduler::schedule_tasks();
  // The controller heartbeat jobs a snapshot scheduled run for the daemon's life; the next
  // input starts without them.
  for (const char* job : {"HB_TO_STANDBY", "HB_FROM_CONTROLLER", "QUERY_TO_CONTROLLER_LIST"})
    while (TZQTaskScheduler::find_task(job) != nullptr) TZQTaskScheduler::remove_tasks(job);
}

std::string written(TZQOperation* op) {
  char* text = op->to_JSON();
  std::string out = text != nullptr ? text : "";
  delete[] text;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::host_config("TIER_TYPE=HXC\nPING_RETRY_INTERVALS=5,10\nPING_RETRY_FREQUENCY=2\nCONFIGURATOR_IPS=cfg\n",
                            "c1");
  const std::string home = fuzz_support::scratch().path();
  fuzz_support::make_dirs(home + "/web/admin");
  setenv("TZQ_HOME", home.c_str(), 1);
  HashTable::init();
  check(Cluster::init(), "no cluster registry");
  Cluster::set_peer_send(&no_send);
  Cluster::set_connection_probe(&no_answer);
  check(ServiceGroup::init() && Tessarine::init() && Dependency::init(), "no business registries");
  check(VirtualMachine::init(), "no virtual-machine registry");
  ObjectCache::SnapshotClasses classes = ObjectCache::get_snapshot_classes();
  classes.peer_clusters = &all_clusters;
  ObjectCache::set_snapshot_classes(classes);
  ObjectCache::DaemonSteps steps;
  steps.refresh_discovery = [] {};
  ObjectCache::set_daemon_steps(steps);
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
  check_business_model();
  check_access_list();
  run_operations();
  check_registry();
  check_business_model();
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
