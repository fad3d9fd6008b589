// Feeds arbitrary documents to a virtual machine's "-update": as an operation record on
// receipt (acknowledged) and when carried out, from this host, from the machine's own cluster
// and from another peer, and as a bare list of records. None may crash, hang or leak; every
// answer is one of the two result records; a peer other than the machine's cluster changes
// nothing; the registry, the short names and the planned subtasks stay consistent, and a
// planned subtask is forgotten exactly when the reported state finished it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"
#include "support/FuzzSupport.h"
#include "support/HostFuzzSupport.h"

using fuzz_support::check;

namespace {

// "vm-1" is the only node of "vmc"; "vm-2" has no host.
const char* kModel = R"({
  "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}, {"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"},
               {"ClusterUUID": "4d25bb86-0000-4000-8000-8a32ce54d700", "Name": "A"}],
  "VirtualMachines": [{"Id": "vm-1", "Name": "dc:vm1", "Platform": "esx", "Type": "vmware"},
                      {"Id": "vm-2", "Name": "x:y:z", "Platform": "kvm", "Type": "qemu"}],
  "Hosts": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "NodeName": "n1", "HostID": "h1", "VirtualMachineID": "vm-1"}],
  "ServiceGroups": [{"GroupName": "app", "ClusterName": "vmc", "State": 4}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["vmc:app"], "ControllerCluster": "local"}]})";

bool no_send(TZQMsgStruct*, const char*, const char*) { return true; }

void take_model() {
  VirtualMachine::remove_all_vms();
  bool bad = false;
  NVList* s = ObjectCache::extract_one_object(kModel, &bad);
  ObjectCache::consume_snapshot(s);
  delete s;
}

std::string text_of(const BusinessObject* o) {
  char* t = o->to_JSON();
  std::string out = t != nullptr ? t : "";
  delete[] t;
  return out;
}

void check_answer(char* answer) {
  check(answer != nullptr, "an update gave no answer");
  check(strstr(answer, "50066") != nullptr || strstr(answer, "50065") != nullptr,
        "an update answered something else than its two records");
  delete[] answer;
}

void check_registry() {
  VList* vms = VirtualMachine::get_vms();
  for (VElem* v = vms->head(); v != nullptr; v = v->next()) {
    VirtualMachine* vm = static_cast<VirtualMachine*>(v->getobject());
    check(VirtualMachine::find(vm->id()) == vm, "a machine is not found under its id");
    check(vm->vm_name() != nullptr && VirtualMachine::short_name(vm->name()) == vm->vm_name(),
          "a machine's short name does not follow its name");
    NVList* planned = vm->get_subtasks();
    for (NVElem* e = planned != nullptr ? planned->head() : nullptr; e != nullptr; e = e->next()) {
      Subtask* s = static_cast<Subtask*>(e->getobject());
      check(strcmp(s->get_task()->get_task_id(), e->name()) == 0, "a planned subtask is kept under another task");
    }
  }
}

// Each pass: a start subtask initiated and a stop subtask initiated on "vm-1".
struct Planned {
  Task* start = Task::create("Tessarine", "shop", "Start", nullptr, 0);
  Task* stop = Task::create("Tessarine", "shop", "Stop", nullptr, 0);
  Subtask* on = nullptr;
  Subtask* off = nullptr;
  explicit Planned(VirtualMachine* vm) {
    on = add(start, vm, "start", VM_START_INITIATED);
    off = add(stop, vm, "stop", VM_STOP_INITIATED);
  }
  ~Planned() {
    delete start;
    delete stop;
  }
  static Subtask* add(Task* t, VirtualMachine* vm, const char* type, s32 state) {
    t->set_state(TASK_IN_PROGRESS);
    Subtask* s = t->add_subtask("VirtualMachine", vm->name(), vm->id(), type, vm->plat());
    s->set_custom_flag("IntendedOperationsState", state);
    s->activate();
    check(vm->add_planned_subtask(s), "a planned subtask was refused");
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::host_config("TIER_TYPE=HXC\n", "local");
  Cluster::set_peer_send(&no_send);
  Cluster::set_connection_probe([](const char*) -> char* { return nullptr; });
  HashTable::init();
  Cluster::init();
  ServiceGroup::init();
  Tessarine::init();
  VirtualMachine::init();
  Dependency::init();
  Task::init();
  Subtask::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  take_model();
  VirtualMachine* vm = VirtualMachine::find("vm-1");
  VirtualMachine* hostless = VirtualMachine::find("vm-2");
  check(vm != nullptr && hostless != nullptr && vm->get_host() != nullptr, "the model did not load");
  bool bad = false;
  NVList* doc = ObjectCache::extract_one_object(text.c_str(), &bad);
  if (doc != nullptr) {
    NVElem* objects = doc->inquire("Objects");
    if (objects != nullptr && objects->vtype() == VTYPE_VLIST) {
      {
        Planned p(vm);
        const std::string before = text_of(vm) + text_of(hostless);
        check_answer(VirtualMachine::update(objects->getvlist(), "A"));
        check(text_of(vm) + text_of(hostless) == before, "another peer's update changed a machine");
        check(vm->get_planned_subtask(p.start->get_task_id()) == p.on &&
                  vm->get_planned_subtask(p.stop->get_task_id()) == p.off,
              "another peer's update ended a subtask");
        check_answer(VirtualMachine::update(objects->getvlist(), "vmc"));
        check(text_of(hostless).find("VMState") == std::string::npos, "a hostless machine took a peer's state");
        check_registry();
        check_answer(VirtualMachine::update(objects->getvlist(), nullptr));
        for (auto [task, s] : {std::pair{p.start, p.on}, std::pair{p.stop, p.off}}) {
          // Finished: done, or failed (a machine reported off while its start runs).
          const bool finished = s->get_state() == SUBTASK_COMPLETE || s->get_state() == SUBTASK_FAILED;
          check((vm->get_planned_subtask(task->get_task_id()) == nullptr) == finished,
                "a finished subtask is still planned or a planned one was finished");
        }
        // A start ends when the machine is online, or earlier when it was reported off first.
        check(vm->get_state() != VM_ONLINE || p.on->get_state() == SUBTASK_COMPLETE ||
                  p.on->get_state() == SUBTASK_FAILED,
              "an online machine kept its initiated start");
        check_registry();
      }
      check(vm->get_subtasks() == nullptr || vm->get_subtasks()->count() == 0,
            "a deleted task's subtask is still planned");
    }
    TZQOperation* op = TZQOperation::create_from_JSON_data(doc);
    if (op != nullptr) {
      char* ack = VirtualMachine::process_operation(op, false);
      check(ack != nullptr && strstr(ack, "-ack") != nullptr, "a peer's operation was not acknowledged");
      delete[] ack;
      delete[] VirtualMachine::process_operation(op, true);
      check_registry();
      TZQOperation::destroy_and_delete(op);
    }
    delete doc;
  }
  TZQTaskScheduler::remove_tasks("ScheduledDiscovery");
  return 0;
}
