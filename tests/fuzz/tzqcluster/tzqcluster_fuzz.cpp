// Feeds arbitrary operation records to the "Cluster" operations of a daemon whose model holds
// the clusters A, B, C and D and the Tessarine "shop" (A preferred, B backup; D takes no
// part), as every source: the acknowledgement, the carrying out, and the protocol jobs it
// leaves. None may crash, hang or leak; the controller of "shop" stays a registered cluster of
// its list unless the local cluster took the role, and no answer names "shop" to D.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/schedtasks/TZQTaskScheduler.h"
#include "support/FuzzSupport.h"
#include "support/HostFuzzSupport.h"

using fuzz_support::check;

namespace {

// D's ClusterUUID is repeated as a literal in record_send, so the two must change together. The
// group lists refer to service groups as cluster:group, and each such pair must match an entry of
// ServiceGroups.
const char* kModel = R"({"Clusters": [{"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "A", "ClusterAddresses": ["10.77.0.1"]},
                        {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "B", "ClusterAddresses": ["10.77.0.2"]},
                        {"ClusterUUID": "d38af049-0000-4000-8000-e086eb7b5910", "Name": "C", "ClusterAddresses": ["10.77.0.3"]},
                        {"ClusterUUID": "3dfe3d7a-0000-4000-8000-171097592cb0", "Name": "D", "ClusterAddresses": ["10.77.0.4"]}],
  "ServiceGroups": [{"GroupName": "web", "ClusterName": "A"}, {"GroupName": "app", "ClusterName": "B"},
                    {"GroupName": "db", "ClusterName": "C"}, {"GroupName": "solo", "ClusterName": "D"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["A:web", "B:app", "C:db"],
                  "ControllerClusterList": [{"Name": "A", "value": 1}, {"Name": "B", "value": 2}]},
                 {"Name": "other", "ServiceGroupList": ["D:solo"], "ControllerCluster": "D"}]})";

// Set by record_send, cleared for each input and checked once after all the sources have run.
bool leaked_to_d = false;

// Takes the place of the real send to a peer and reports success each time, so the protocol goes
// on as if the message had arrived. Only a message to D holding both "-controller-response" and
// "shop" counts as a leak; a null uuid or text is passed over before any string search.
bool record_send(TZQMsgStruct* msg, const char* uuid, const char*) {
  const char* text = msg->getnwmessage();
  if (uuid != nullptr && strcmp(uuid, "3dfe3d7a-0000-4000-8000-171097592cb0") == 0 && text != nullptr && strstr(text, "-controller-response") != nullptr &&
      strstr(text, "shop") != nullptr) {
    leaked_to_d = true;
  }
  return true;
}

// The list still belongs to this function after consume_snapshot, hence the delete.
void take_model() {
  bool bad = false;
  NVList* s = ObjectCache::extract_one_object(kModel, &bad);
  ObjectCache::consume_snapshot(s);
  delete s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::host_config("TIER_TYPE=HXC\nCONTROLLER_NOTIFICATION_RETRY_INTERVAL=1\n", "C");
  HashTable::init();
  check(Cluster::init(), "no cluster registry");
  Cluster::set_peer_send(&record_send);
  check(ServiceGroup::init() && Tessarine::init(), "no business registries");
  ObjectCache::DaemonSteps steps;
  steps.refresh_discovery = [] {};
  ObjectCache::set_daemon_steps(steps);
  return 0;
}

// The model is taken anew and the local role computed for each input, before the input is parsed.
// The parser gets a C string, so bytes after the first NUL do not count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  take_model();
  Tessarine::compute_local_cluster_role();
  bool bad = false;
  NVList* doc = ObjectCache::extract_one_object(text.c_str(), &bad);
  if (doc == nullptr) return 0;
  leaked_to_d = false;
  // Z is in no part of the model and plays an unknown sender. The model is not reloaded between
  // sources, so what an operation from A changed is still there when B's turn comes.
  for (const char* source : {"A", "B", "C", "D", "Z"}) {
    // Each round builds its operation from a fresh copy, which keeps doc whole for the next
    // source.
    NVList* copy = doc->deep_dup();
    TZQOperation* op = TZQOperation::create_from_JSON_data(copy);
    delete copy;
    // Leaves the loop rather than the function, so that doc is still deleted below.
    if (op == nullptr) break;
    // Overrides whatever type and source the input named, so the record goes in as a "Cluster"
    // operation from the source of this round.
    op->set_object_type("Cluster");
    op->set_source_cluster(source);
    char* ack = Cluster::process_operation(op, false);
    check(ack != nullptr && strstr(ack, "\"-ack\"") != nullptr, "an operation was not acknowledged");
    delete[] ack;
    char* answer = Cluster::process_operation(op, true);
    check(answer == nullptr, "a carried-out operation answered");
    TZQOperation::destroy_and_delete(op);
    // Runs after the operation is destroyed, so a job left by it must not depend on that object.
    TZQTaskScheduler::schedule_tasks();
    Tessarine* shop = Tessarine::find("shop");
    check(shop != nullptr, "the Tessarine went");
    const char* controller = shop->get_controller_cluster();
    check(controller != nullptr && Cluster::find_by_name(controller) != nullptr, "the controller is not registered");
    // C is not in shop's ControllerClusterList but is accepted because it is the local cluster,
    // which may take the role itself; D never may.
    check(strcmp(controller, "A") == 0 || strcmp(controller, "B") == 0 || strcmp(controller, "C") == 0,
          "a cluster outside the list took the controller role");
  }
  check(!leaked_to_d, "a cluster without a part in the Tessarine learnt its controller");
  delete doc;
  return 0;
}
