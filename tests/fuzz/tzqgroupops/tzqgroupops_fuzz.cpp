// Feeds arbitrary documents to the readers of state reports and subtask results: the
// "Objects" of a document go to `ServiceGroup::update` from another peer, from the groups' own
// peer and from the local tool, and to `Task::update_subtasks` and `Task::reject_subtasks` from
// a peer that holds no subtask and from the local tool; the document as an operation record
// goes to both classes' `process_operation`, acknowledged on receipt and carried out (the task
// operations all, of the group operations the state report: the others start programs).
// None may crash, hang or leak. A sender changes only its own groups and subtasks; a report
// goes at most once to each controller or standby, never to this cluster, and only a local
// report goes anywhere; every answer is one JSON document with an "ExitCode".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ScheduledDiscovery.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"
#include "support/FuzzSupport.h"
#include "support/HostFuzzSupport.h"

using fuzz_support::check;

namespace {

// local:app is held by T1 (controller c2, standby c3) and T2 (controller local); c2:db by T1.
const char* kModel = R"({
  "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}, {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"},
               {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "c3"}],
  "ServiceGroups": [{"GroupName": "app", "ClusterName": "local", "State": 16},
                    {"GroupName": "db", "ClusterName": "c2", "State": 16}],
  "Tessarines": [{"Name": "T1", "ServiceGroupList": ["local:app", "c2:db"], "ControllerCluster": "c2",
                  "ControllerClusterList": [{"Name": "c2", "Value": 1}, {"Name": "c3", "Value": 2}]},
                 {"Name": "T2", "ServiceGroupList": ["local:app"], "ControllerCluster": "local"}]})";

struct Sent {
  std::string uuid, text;
};
std::vector<Sent> g_sent;
std::vector<Task*> g_tasks;

bool record_send(TZQMsgStruct* msg, const char* uuid, const char* /*address*/) {
  g_sent.push_back({uuid != nullptr ? uuid : "", msg->getnwmessage()});
  return true;
}

void take_model() {
  bool bad = false;
  NVList* s = ObjectCache::extract_one_object(kModel, &bad);
  ObjectCache::consume_snapshot(s);
  delete s;
  for (const char* name : {"local:app", "c2:db"}) {
    ServiceGroup* g = ServiceGroup::find(name);
    check(g != nullptr, "the model did not load");
    g->set_state(SG_UNKNOWN);
    g->set_req_state_update_flag(0);
    g->remove_attribute("FaultedNodeList");
  }
}

std::string text_of(const BusinessObject* o) {
  char* t = o->to_JSON();
  std::string out = t != nullptr ? t : "";
  delete[] t;
  return out;
}

std::string group_text(const char* name) { return text_of(ServiceGroup::find(name)); }

// Every subtask of every task, as text.
std::string subtasks_text() {
  std::string out;
  for (Task* t : g_tasks) {
    out += text_of(t) + "|";
    for (const std::string& m : t->get_progress_msgs()) out += m + "|";
    for (Subtask* s : t->get_active_subtasks()) out += text_of(s) + "|";
  }
  return out;
}

// The answer is one JSON document with an "ExitCode".
void check_answer(char* answer, const char* what) {
  check(answer != nullptr, what);
  bool bad = false;
  NVList* doc = ObjectCache::extract_one_object(answer, &bad);
  check(doc != nullptr, "an answer is not one JSON object");
  NVElem* code = doc->inquire("ExitCode");
  check(code != nullptr && code->vtype() == VTYPE_S32, "an answer has no exit code");
  delete doc;
  delete[] answer;
}

// The sends of a local report: "-update" operations, one per target, none to this cluster,
// naming local groups only.
void check_forwards() {
  std::set<std::string> targets;
  for (const Sent& s : g_sent) {
    check(s.uuid == "270c1b08-0000-4000-8000-4f3f146eb578" || s.uuid == "532a7b8e-0000-4000-8000-0328a8d05a8e", "a report went to this cluster or to no controller");
    check(targets.insert(s.uuid).second, "a report went twice to one target");
    bool bad = false;
    NVList* doc = ObjectCache::extract_one_object(s.text.c_str(), &bad);
    TZQOperation* op = doc != nullptr ? TZQOperation::create_from_JSON_data(doc) : nullptr;
    check(op != nullptr, "a forward is not an operation record");
    check(strcmp(op->get_operation_type(), "-update") == 0 && !op->is_cli_operation(),
          "a forward is not a peer's -update");
    VList* objects = op->get_objects();
    for (VElem* v = objects != nullptr ? objects->head() : nullptr; v != nullptr; v = v->next()) {
      NVElem* n = v->getnvlist()->inquire("ObjectName");
      check(n != nullptr && n->vtype() == VTYPE_STR && strcmp(n->getstr(), "local:app") == 0,
            "a forward carries another group than the local one");
    }
    TZQOperation::destroy_and_delete(op);
    delete doc;
  }
}

// A running start "task-1" of T2 with two active subtasks, on local:app and on c2:db.
void make_tasks() {
  Task* t = Task::create("Tessarine", "T2", "Start", "tag", 0);
  // A fixed id, so that the seeds reach the task.
  t->set_attribute("TaskId", const_cast<char*>("task-1"), true);
  t->set_state(TASK_IN_PROGRESS);
  t->set_subtasks_total(3);
  for (const char* g : {"local:app", "c2:db"}) t->add_subtask("ServiceGroup", g, g, "Online", nullptr)->activate();
  t->add_progress_message("%s", "started");
  g_tasks.push_back(t);
}

void drop_tasks() {
  for (Task* t : g_tasks) delete t;
  g_tasks.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::host_config("TIER_TYPE=HXC\n", "local");
  Cluster::set_peer_send(&record_send);
  Cluster::set_connection_probe([](const char*) -> char* { return nullptr; });
  ScheduledDiscovery::set_refresh([] {});
  HashTable::init();
  Cluster::init();
  ServiceGroup::init();
  Tessarine::init();
  Dependency::init();
  Task::init();
  Subtask::init();
  Task::Links links;
  links.collect_tasks = [](VList* out) {
    for (Task* t : g_tasks) out->append(static_cast<BusinessObject*>(t), 1);
  };
  Task::set_links(links);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  take_model();
  make_tasks();
  g_sent.clear();
  bool bad = false;
  NVList* doc = ObjectCache::extract_one_object(text.c_str(), &bad);
  if (doc != nullptr) {
    NVElem* objects = doc->inquire("Objects");
    if (objects != nullptr && objects->vtype() == VTYPE_VLIST) {
      VList* list = objects->getvlist();
      const std::string app = group_text("local:app");
      const std::string db = group_text("c2:db");
      const std::string tasks = subtasks_text();
      check_answer(ServiceGroup::update(list, false, "c3"), "a peer's report gave no answer");
      check(group_text("local:app") == app && group_text("c2:db") == db, "a peer changed another cluster's group");
      check_answer(ServiceGroup::update(list, false, "c2"), "a peer's report gave no answer");
      check(group_text("local:app") == app, "a peer changed another cluster's group");
      check(g_sent.empty(), "a peer's report was sent on");
      const std::string db_of_c2 = group_text("c2:db");
      check_answer(ServiceGroup::update(list, true), "a local report gave no answer");
      check(group_text("c2:db") == db_of_c2, "a local report changed another cluster's group");
      check_forwards();
      g_sent.clear();

      check_answer(Task::update_subtasks(list, "c3", false), "a peer's results gave no answer");
      check_answer(Task::reject_subtasks(list, "c3"), "a peer's rejections gave no answer");
      check(subtasks_text() == tasks, "a peer changed subtasks it does not hold");
      check(g_sent.empty(), "a peer's results were sent on");
      check_answer(Task::update_subtasks(list, "local", true), "a local tool's results gave no answer");
      // A result goes on only to a controller of a local group; a source that is none is told
      // that its result will not reach it.
      for (const Sent& s : g_sent)
        check(s.uuid == "270c1b08-0000-4000-8000-4f3f146eb578" || s.text.find("\"-reject-subtasks\"") != std::string::npos,
              "a result went to a cluster that controls no local group");
      check_answer(Task::update_subtasks(list, "c2", false), "a peer's results gave no answer");
      check_answer(Task::reject_subtasks(list, "c2"), "a peer's rejections gave no answer");
    }
    TZQOperation* op = TZQOperation::create_from_JSON_data(doc);
    if (op != nullptr) {
      for (auto handler : {&ServiceGroup::process_operation, &Task::process_operation}) {
        char* ack = handler(op, false);
        check(ack != nullptr && strstr(ack, "\"-ack\"") != nullptr, "a peer's operation was not acknowledged");
        delete[] ack;
      }
      if (strcmp(op->get_operation_type(), "-update") == 0)
        check_answer(ServiceGroup::process_operation(op, true), "a report gave no answer");
      check_answer(Task::process_operation(op, true), "a task operation gave no answer");
      TZQOperation::destroy_and_delete(op);
    }
    delete doc;
  }
  drop_tasks();
  TZQTaskScheduler::remove_tasks("ScheduledDiscovery");
  return 0;
}
