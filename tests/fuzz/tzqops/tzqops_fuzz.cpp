// Feeds arbitrary operation records to the handler of "Tessarine" operations over a fixed
// model: the local cluster c1 controls "shop" (groups c2:web, c3:app and the global c2:db,
// whose remote cluster is c3) and c2 controls "far". Every record is asked the intake's two
// questions, acknowledged as a peer's and carried out as a tool's or a queued one. None may
// crash, hang or leak; every answer is one readable JSON document; a peer's start, stop,
// flush or state answer is only acknowledged (no task is made on arrival).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"
#include "support/FuzzSupport.h"
#include "support/HostFuzzSupport.h"

using fuzz_support::check;

namespace {

bool no_send(TZQMsgStruct*, const char*, const char*) { return true; }

const char kModel[] = R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"}, {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"},
                                        {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "c3"}],
  "ServiceGroups": [{"GroupName": "web", "ClusterName": "c2", "State": 1},
                    {"GroupName": "app", "ClusterName": "c3", "State": 1},
                    {"GroupName": "db", "ClusterName": "c2", "GlobalFlag": 1, "RemoteClusterName": "c3"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["c2:web", "c3:app", "c2:db"], "ControllerCluster": "c1"},
                 {"Name": "far", "ServiceGroupList": ["c3:app"], "ControllerCluster": "c2"}],
  "Dependencies": [{"ParentSG": "c2:web", "ChildSG": "c3:app"}]})";

// The answer's one document, checked readable.
void checked(char* answer) {
  if (answer == nullptr) return;
  NVList* doc = nullptr;
  check(ObjectCache::parse_json_buffer(answer, &doc, "answer") == 0 && doc != nullptr,
        "an answer that does not read back");
  delete doc;
  delete[] answer;
}

s32 task_count() {
  s32 n = 0;
  for (const char* name : {"shop", "far"}) {
    NVList* tasks = Tessarine::find(name)->get_tasks();
    n += tasks != nullptr ? tasks->count() : 0;
  }
  return n;
}

TZQOperation* read_operation(const std::string& text) {
  NVList* doc = nullptr;
  if (ObjectCache::parse_json_buffer(text.c_str(), &doc, "fuzz") != 0 || doc == nullptr) {
    delete doc;
    return nullptr;
  }
  TZQOperation* op = TZQOperation::create_from_JSON_data(doc);
  delete doc;
  return op;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::host_config("TIER_TYPE=HXC\nTASK_TIMEOUT=0\n", "c1");
  HashTable::init();
  check(Cluster::init() && ServiceGroup::init() && Tessarine::init() && Dependency::init(), "no registries");
  Task::init();
  Subtask::init();
  Cluster::set_peer_send(&no_send);
  ObjectCache::DaemonSteps steps;
  steps.refresh_discovery = [] {};
  ObjectCache::set_daemon_steps(steps);
  bool bad = false;
  NVList* model = ObjectCache::extract_one_object(kModel, &bad);
  check(model != nullptr, "the model does not read");
  ObjectCache::consume_snapshot(model);
  delete model;
  check(Tessarine::find("shop") != nullptr && Tessarine::find("far") != nullptr, "the model is incomplete");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Each record is carried out on its own copy, as the intake and the queue each have one.
  TZQOperation* op = read_operation(text);
  if (op == nullptr) return 0;
  for (const char* sender : {"e4774cdd-0000-4000-8000-a0793f86414e", "270c1b08-0000-4000-8000-4f3f146eb578", "532a7b8e-0000-4000-8000-0328a8d05a8e", "root", "unknown"}) {
    Tessarine::is_exist(op, true);
    Tessarine::is_exist(op, false);
    Tessarine::is_authorized(op, true, sender);
    Tessarine::is_authorized(op, false, sender);
  }
  const s32 before = task_count();
  const char* type = op->get_operation_type();
  const bool acknowledged = type != nullptr && (strcmp(type, "-start") == 0 || strcmp(type, "-stop") == 0 ||
                                                strcmp(type, "-flush") == 0 || strcmp(type, "-globalsgstate-ack") == 0);
  checked(Tessarine::process_operation(op, false));
  check(!acknowledged || task_count() == before, "a peer's operation did work on arrival");
  TZQOperation::destroy_and_delete(op);
  op = read_operation(text);
  checked(Tessarine::process_operation(op, true));
  TZQOperation::destroy_and_delete(op);
  // What a start or stop began is flushed and its task dropped, so that the next input finds
  // the model as it was.
  for (const char* name : {"shop", "far"}) {
    Tessarine* t = Tessarine::find(name);
    NVList options;
    options.append("TZQName", const_cast<char*>(name), 1);
    t->flush(&options);
    t->task_end(nullptr);
    NVList* tasks = t->get_tasks();
    while (tasks != nullptr && tasks->head() != nullptr) delete tasks->head();
  }
  while (TZQTaskScheduler::find_task("ScheduledDiscovery") != nullptr) TZQTaskScheduler::remove_tasks("ScheduledDiscovery");
  return 0;
}
