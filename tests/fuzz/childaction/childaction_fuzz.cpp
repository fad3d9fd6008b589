// Feeds arbitrary operation records to the "-execute-child-action" handler over a fixed model:
// clusters "c1" (local, the controller of Tessarine "shop") and "c2", the groups "c1:web" and
// "c2:app" of "shop" with a soft dependency between them, the parent configured with a
// recovery script. None may crash, hang or leak; every answer is one readable JSON document;
// the action script is started only for a request answered with the success record of a
// recovery, and never for a request from a cluster that controls neither group's Tessarine.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/common/ChildAction.h"
#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/FaultPolicy.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "support/FuzzSupport.h"
#include "support/HostFuzzSupport.h"

using fuzz_support::check;

namespace {

int g_runs = 0;

int count_start(const child_action::Command& c) {
  check(!c.argv.empty() && c.argv.back() != "", "a command without its words");
  ++g_runs;
  return 1;
}

const char kModel[] = R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "c1"},
                                        {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"}],
  "ServiceGroups": [{"GroupName": "web", "ClusterName": "c1",
                     "ChildAction": ["ChildRecoveryAction"], "ChildActionUser": "svc",
                     "ChildRecoveryScript": "/x/y.sh"},
                    {"GroupName": "app", "ClusterName": "c2"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["c1:web", "c2:app"],
                  "ControllerCluster": "c1"}],
  "Dependencies": [{"ParentSG": "c1:web", "ChildSG": "c2:app", "FaultPolicy": "soft"}]})";

// The answer's one document, checked readable; its text ("" for none).
std::string checked(char* answer) {
  if (answer == nullptr) return "";
  std::string text(answer);
  delete[] answer;
  NVList* doc = nullptr;
  check(ObjectCache::parse_json_buffer(text.c_str(), &doc, "answer") == 0 && doc != nullptr,
        "an answer that does not read back");
  delete doc;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::host_config("TIER_TYPE=HXC\n", "c1");
  HashTable::init();
  check(Cluster::init() && ServiceGroup::init() && Tessarine::init() && Dependency::init() &&
            FaultPolicy::init(),
        "no registries");
  child_action::set_starter(&count_start);
  bool bad = false;
  NVList* model = ObjectCache::extract_one_object(kModel, &bad);
  check(model != nullptr, "the model does not read");
  ObjectCache::consume_snapshot(model);
  delete model;
  check(Dependency::get_dependency_type("c1:web", "c2:app") != nullptr, "the model is incomplete");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  NVList* doc = nullptr;
  if (ObjectCache::parse_json_buffer(text.c_str(), &doc, "fuzz") != 0 || doc == nullptr) {
    delete doc;
    return 0;
  }
  NVElem* objects = doc->inquire("Objects");
  VList* list = objects != nullptr && objects->vtype() == VTYPE_VLIST ? objects->getvlist() : nullptr;
  NVElem* type = doc->inquire("OperationType");
  const char* oper = type != nullptr && type->vtype() == VTYPE_STR ? type->getstr() : nullptr;

  g_runs = 0;
  std::string answer = checked(ServiceGroup::execute_child_action_script_local(list, oper));
  check(g_runs == 0 || answer.find("\"MessageId\": 50090") != std::string::npos,
        "a script started for a request not answered with success");
  check(g_runs == 0 || answer.find("'-recovery'") != std::string::npos,
        "a script started for a fault");
  g_runs = 0;
  checked(ServiceGroup::execute_child_action_request(list, oper, "c2"));
  check(g_runs == 0, "a script started for a cluster that controls no Tessarine of the groups");
  g_runs = 0;
  std::string from_controller = checked(ServiceGroup::execute_child_action_request(list, oper, "c1"));
  check(from_controller == answer, "the controller's request is answered otherwise");
  delete doc;
  return 0;
}
