// Virtual machines over a small model: a one-node cluster "vmc" whose node is the machine
// "vm-1" ("dc:vm1"), two of its groups in the Tessarine "shop", tasks of that Tessarine with
// planned machine subtasks, and the tier script as a double bound over /opt.
#include "lib/common/VirtualMachine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/Host.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/TaskTesting.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::ProbeSeam;
using model_testing::RecordingTransport;
using task_testing::rec;

// The group values matter to later tests: app (4) counts as online, db (1) is offline already and
// web (8) is neither, so an OFFLINE report has two groups to change. Only app carries "VMStart"
// and "VMStop", which links it to the machine, and its "sg-7" must turn up in the tier script's
// options.
const char* kModel = R"({
  "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local", "ClusterAddresses": ["10.0.0.1"]},
               {"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc", "ClusterAddresses": ["10.0.0.9"]},
               {"ClusterUUID": "4d25bb86-0000-4000-8000-8a32ce54d700", "Name": "A", "ClusterAddresses": ["10.0.0.2"]}],
  "VirtualMachines": [{"Id": "vm-1", "Name": "dc:vm1", "Platform": "esx", "Type": "vmware",
                       "AdminURL": "https://vc"}],
  "Hosts": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "NodeName": "n1", "HostID": "h1", "VirtualMachineID": "vm-1",
             "IPAddresses": ["10.0.1.9"]}],
  "ServiceGroups": [{"GroupName": "app", "ClusterName": "vmc", "ID": "sg-7", "VMStart": "true",
                     "VMStop": "true", "State": 4},
                    {"GroupName": "db", "ClusterName": "vmc", "State": 1},
                    {"GroupName": "web", "ClusterName": "vmc", "State": 8}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["vmc:app", "vmc:db", "vmc:web"],
                  "ControllerCluster": "local"}]})";

// Takes over a new[] buffer: the text is copied and the buffer freed, so the pointer passed in
// must not be used again. Null becomes "(null)", which lets a test compare a missing answer as
// plain text.
std::string take(char* text) {
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

// Building a std::string from a null pointer is undefined, so texts that may be absent go through
// here before they are compared or joined.
std::string str(const char* s) { return s != nullptr ? s : "(null)"; }

// The parsed record is freed before the return, so the operation has to stand without it. The
// operation is the caller's; `run` gives it back through `destroy_and_delete`.
TZQOperation* op(const std::string& json) {
  bool bad = false;
  NVList* data = ObjectCache::extract_one_object(json.c_str(), &bad);
  TZQOperation* o = TZQOperation::create_from_JSON_data(data);
  delete data;
  return o;
}

// `is_cli` is the argument handed to `process_operation`, separate from the "CLIOperation" member
// in the text. The peer test relies on that: it passes true here while its JSON leaves the member
// out.
std::string run(const std::string& json, bool is_cli) {
  TZQOperation* o = op(json);
  std::string out = take(VirtualMachine::process_operation(o, is_cli));
  TZQOperation::destroy_and_delete(o);
  return out;
}

// An "-update" of machine records: (machine id, attribute, value) each.
std::string update_json(const std::string& objects, const char* source = nullptr, bool cli = true) {
  // `objects` is pasted in unquoted and unescaped, so it must already be a complete JSON array.
  // "SourceCluster" appears only for a given `source`, and "CLIOperation" only when `cli` is true.
  std::string j = R"({"OperationType": "-update", "ObjectType": "VirtualMachine")";
  if (cli) j += R"(, "CLIOperation": 1)";
  if (source != nullptr) j += std::string(R"(, "SourceCluster": ")") + source + "\"";
  return j + R"(, "Objects": )" + objects + "}";
}
// The state is written as a bare JSON number. That matters: a quoted "2" is not taken as a state,
// as the test of unusable records shows.
std::string state_record(const char* id, int state) {
  return std::string(R"({"ObjectName": ")") + id +
         R"(", "Attributes": [{"AttributeName": "VMState", "Value": )" + std::to_string(state) + "}]}";
}

// Sets up the registries of groups, Tessarines, dependencies and machines for each test and
// replaces one cluster link with a recorder, so a test can see which waiting tasks would have gone
// on without running them.
class VMTest : public task_testing::TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    ServiceGroup::init();
    Tessarine::init();
    Dependency::init();
    ASSERT_TRUE(VirtualMachine::init());
    // The links are read as a whole, changed in one member and written back, so the other links in
    // place at this point survive. This has to come after the init calls, or what they install
    // would not be in the copy.
    Cluster::Links links = Cluster::get_links();
    // Stands in for continuing a task: it notes the Tessarine and the cluster, for example "shop
    // vmc", and answers true as if a task had gone on. It captures nothing, hence the static
    // record it writes to.
    links.try_initiate_inprogress_task = [](BusinessObject* tzq, Cluster* c) {
      inprogress().push_back(str(tzq->get_attribute_str("Name")) + " " + str(c->name()));
      return true;
    };
    Cluster::set_links(links);
    inprogress().clear();
  }
  // Tasks go first, while the machines still exist, because a task tells its machine before it
  // deletes a planned subtask. The registries are then destroyed in the reverse order of their
  // creation.
  void TearDown() override {
    for (Task* t : rec().tasks) delete t;
    rec().tasks.clear();
    // Read afresh instead of restoring a copy saved in SetUp, so only the recorder is taken out
    // and the other links stay for the destroy calls below.
    Cluster::Links links = Cluster::get_links();
    links.try_initiate_inprogress_task = nullptr;
    Cluster::set_links(links);
    VirtualMachine::destroy();
    Dependency::destroy();
    Tessarine::destroy();
    ServiceGroup::destroy();
    TaskFixture::TearDown();
  }
  // The list outlives a single test because it is a function-local static, which is why SetUp
  // clears it.
  static std::vector<std::string>& inprogress() {
    static std::vector<std::string> calls;
    return calls;
  }

  // The model, with the machine "vm-1".
  VirtualMachine* model() {
    // The returned pointer is borrowed from the registry. A later snapshot that does not name
    // "vm-1" frees the machine and leaves the pointer dangling.
    BusinessModelScope::snapshot(kModel);
    return VirtualMachine::find("vm-1");
  }
  // A machine subtask of a new task, planned with that operation state.
  Subtask* planned(VirtualMachine* vm, const char* type, s32 op_state, s32 refs = 0) {
    // Each call makes a task of its own, so one machine can hold several planned subtasks at once
    // despite the limit of one per task. `op_state` is not derived from `type`, which lets a test
    // plan a start subtask with a stop state.
    Task* t = owned_task(strcmp(type, "start") == 0 ? "Start" : "Stop");
    t->set_state(TASK_IN_PROGRESS);
    Subtask* s = t->add_subtask("VirtualMachine", vm->name(), vm->id(), type, vm->plat());
    s->set_custom_flag("IntendedOperationsState", op_state);
    // The flag counts the task's groups that must go offline before the machine may stop. With 1
    // the next `initiate_stop` is the last one awaited; with 0 the flag is left unset.
    if (refs > 0) s->set_custom_flag("VMSGRefCount", refs);
    EXPECT_TRUE(vm->add_planned_subtask(s));
    return s;
  }
  // Borrowed from the task, so it is good only as long as the task lives.
  static const char* task_id(Subtask* s) { return s->get_task()->get_task_id(); }
  static std::vector<std::string> progress(Subtask* s) { return s->get_task()->get_progress_msgs(); }

  ProbeSeam probe_{""};
  // Keeps the messages meant for clusters, so a test can check the request for a state update that
  // goes with a start.
  RecordingTransport transport_;
};

// The tier-script runs among the recorded runs (the host UUID tool also runs for each task).
std::vector<std::string> tier_runs(const std::string& recorded) {
  // Cuts the record at each "---\n" and keeps the pieces that mention the tier script. The
  // separator is not part of a piece, so a comparison with a whole run has to add it again.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < recorded.size()) {
    // Text after the last separator belongs to a run that was not closed, and it is left out. The
    // step of 4 below is the length of "---\n".
    size_t end = recorded.find("---\n", at);
    if (end == std::string::npos) break;
    std::string run = recorded.substr(at, end - at);
    if (run.find("execTierCmd.pl") != std::string::npos) out.push_back(run);
    at = end + 4;
  }
  return out;
}

// A FIFO the doubles write to when $DONE names it: a background run has finished.
struct Done {
  // Must be made before the background run starts, because the child gets $DONE from the
  // environment it inherits. The FIFO is not removed at the end, so a second Done over the same
  // doubles uses the one that is already there.
  explicit Done(const script_doubles::Doubles& d) : path(d.dir / "done") {
    mkfifo(path.c_str(), 0600);
    setenv("DONE", path.c_str(), 1);
  }
  // Without this a later run would still find $DONE and try to write to a FIFO that nobody reads.
  ~Done() { unsetenv("DONE"); }
  // Reads the FIFO until the run has written its line, so it belongs after a start that succeeded;
  // with no run there is nobody to write.
  bool waited() const { return read_text(path) == "done\n"; }
  std::string path;
};

// Empty pieces do not count: "a::b" has the pieces "a" and "b" and gives "b", while "::b" has only
// one and so stays whole. The constructor and the static function must agree on every row.
TEST(VirtualMachineName, IsTheSecondPieceOrTheWholeName) {
  struct Row {
    const char* name;
    const char* vm_name;
  } rows[] = {{"a:b", "b"}, {"abc", "abc"}, {"x:y:z", "y"}, {"::b", "::b"}, {"a::b", "b"}, {"", ""}};
  for (const Row& r : rows) {
    // Built directly and not through `create`, so it is in no registry and the test needs no
    // fixture.
    VirtualMachine vm("id", r.name, "p", "t", nullptr);
    EXPECT_STREQ(vm.vm_name(), r.vm_name) << r.name;
    EXPECT_EQ(VirtualMachine::short_name(r.name), r.vm_name) << r.name;
  }
}

// The names are compared as a sequence, so their order counts too. "VMState" is not among them:
// the unknown state comes from the attribute being absent, not from a stored 1.
TEST_F(VMTest, ConstructionKeepsTheGivenFieldsAndAnUnknownState) {
  VirtualMachine* vm = model();
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(task_testing::attribute_names(vm),
            (std::vector<std::string>{"Id", "Name", "VMName", "Platform", "Type", "AdminURL", "OnlineSGCount"}));
  EXPECT_STREQ(vm->plat(), "esx");
  EXPECT_STREQ(vm->type(), "vmware");
  EXPECT_STREQ(vm->adminurl(), "https://vc");
  EXPECT_EQ(vm->get_state(), VM_UNKNOWN);
  EXPECT_EQ(vm->get_attribute("VMState"), nullptr);
  EXPECT_EQ(vm->get_status(), 1u);
  EXPECT_STREQ(vm->object_label(), "vm");
  // 5000 characters go into a field of 4096 bytes, one of which is the terminator, so 4095 remain.
  // The null platform leaves its attribute out instead of storing an empty text.
  std::string long_name(5000, 'n');
  VirtualMachine cut("i", long_name.c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(strlen(cut.name()), 4095u);
  EXPECT_EQ(cut.get_attribute("Platform"), nullptr);
}

TEST_F(VMTest, CreateOfAKnownIdChangesOnlyNameAndVMName) {
  // Starts as true so that the false below proves that `create` wrote it.
  bool exists = true;
  VirtualMachine* vm = VirtualMachine::create("vm-9", "dc:one", "esx", "vmware", "https://a", &exists);
  ASSERT_NE(vm, nullptr);
  EXPECT_FALSE(exists);
  vm->set_state(VM_ONLINE);
  vm->set_online_sg_count(3);
  // Taken after the state and the group count are set, so the comparison below also shows that a
  // second `create` leaves those two alone.
  char* before = vm->to_JSON();
  EXPECT_EQ(VirtualMachine::create("vm-9", "dc:two", "kvm", "other", "https://b", &exists), vm);
  EXPECT_TRUE(exists);
  EXPECT_STREQ(vm->name(), "dc:two");
  EXPECT_STREQ(vm->vm_name(), "two");
  EXPECT_STREQ(vm->get_attribute_str("Name"), "dc:two");
  // The expected text is the old one with both names swapped, so any other change would show. The
  // search for "one" includes its quotes so that it matches the whole "VMName" value and not a
  // part of a longer text.
  std::string expected = take(before);
  expected.replace(expected.find("dc:one"), 6, "dc:two");
  expected.replace(expected.find("\"one\""), 5, "\"two\"");
  EXPECT_EQ(take(vm->to_JSON()), expected);
  EXPECT_STREQ(vm->plat(), "esx");
  EXPECT_STREQ(vm->type(), "vmware");
  EXPECT_STREQ(vm->adminurl(), "https://a");
  // One row for each required argument, two null and two empty. The count of 1 afterwards shows
  // that a refused call registers nothing.
  const char* missing[][4] = {{nullptr, "n", "p", "t"}, {"i", "", "p", "t"}, {"i", "n", nullptr, "t"}, {"i", "n", "p", ""}};
  for (auto& m : missing) EXPECT_EQ(VirtualMachine::create(m[0], m[1], m[2], m[3], nullptr, &exists), nullptr);
  EXPECT_EQ(VirtualMachine::get_vms()->count(), 1);
}

// Records are taken with string members only; a machine no snapshot names goes with the
// sweep; the node that is the machine becomes its host and goes with its cluster's refresh.
TEST_F(VMTest, SnapshotRecordsMakeLinkAndSweepMachines) {
  // This pointer dies with the next snapshot, which does not name "vm-1"; from there on the test
  // goes by `find` alone.
  VirtualMachine* vm = model();
  ASSERT_NE(vm, nullptr);
  Cluster* vmc = Cluster::find("ee9c7fd7-0000-4000-8000-6e6bcfb95872");
  ASSERT_NE(vmc, nullptr);
  ASSERT_NE(vm->get_host(), nullptr);
  EXPECT_EQ(vm->get_host()->get_cluster(), vmc);
  EXPECT_EQ(vmc->get_vm(), vm);
  EXPECT_EQ(ServiceGroup::find("vmc:app")->get_vm(), vm);
  EXPECT_EQ(ServiceGroup::find("vmc:db")->get_vm(), nullptr);  // neither "VMStart" nor "VMStop"
  log_.clear();
  BusinessModelScope::snapshot(R"({
    "Clusters": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"}],
    "VirtualMachines": [{"Id": 7, "Name": "x", "Platform": "p", "Type": "t"},
                        {"Id": "vm-2", "Name": ["x"], "Platform": "p", "Type": "t"},
                        {"Id": "vm-3", "Platform": "p", "Type": "t"},
                        {"Id": "vm-4", "Name": "c:vm4", "Platform": "p", "Type": "t", "AdminURL": 5}]})");
  EXPECT_EQ(VirtualMachine::find("vm-1"), nullptr);
  EXPECT_EQ(VirtualMachine::find("vm-2"), nullptr);
  EXPECT_EQ(VirtualMachine::find("vm-3"), nullptr);
  VirtualMachine* vm4 = VirtualMachine::find("vm-4");
  ASSERT_NE(vm4, nullptr);
  EXPECT_EQ(vm4->get_attribute("AdminURL"), nullptr);
  EXPECT_EQ(vm4->get_host(), nullptr);
  // The three messages are for the numeric "Id", the list as "Name" and the numeric "AdminURL".
  // The record of "vm-3" just lacks its name, which is refused without a message. A bad "AdminURL"
  // is logged too but does not stop "vm-4" from being created, since that member is optional.
  EXPECT_EQ(log_.count(40137), 3u);
  EXPECT_EQ(VirtualMachine::get_vms()->count(), 1);
  // The host of a new node links to a machine that exists already.
  BusinessModelScope::snapshot(R"({
    "Clusters": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"}],
    "VirtualMachines": [{"Id": "vm-4", "Name": "c:vm4", "Platform": "p", "Type": "t"}],
    "Hosts": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "NodeName": "n4", "HostID": "h4", "VirtualMachineID": "vm-4"}]})");
  // `vm4` is still valid here: a record with a known id returns the existing machine and clears
  // its stale mark, so the sweep passes it by.
  ASSERT_NE(vm4->get_host(), nullptr);
  EXPECT_EQ(vm4->get_host()->get_cluster(), vmc);
  BusinessModelScope::snapshot(R"({
    "Clusters": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"}],
    "VirtualMachines": [{"Id": "vm-4", "Name": "c:vm4", "Platform": "p", "Type": "t"}]})");
  // The snapshot names the cluster but no hosts, so the node goes and takes its link with it,
  // while the machine stays because its own record is still there.
  EXPECT_EQ(vm4->get_host(), nullptr);
  vm4->change_state(VM_OFFLINE);  // touches no cluster
  EXPECT_EQ(vm4->get_state(), VM_OFFLINE);
}

TEST_F(VMTest, PlannedSubtasksAreKeptByTaskAndForgottenAtTheirEnd) {
  VirtualMachine* vm = model();
  ASSERT_NE(vm, nullptr);
  Subtask* s = planned(vm, "start", VM_START_PLANNED);
  EXPECT_FALSE(vm->add_planned_subtask(s));
  EXPECT_FALSE(vm->add_planned_subtask(nullptr));
  // This one belongs to the same task and therefore has the same key as `s`. Ending it must not
  // drop the entry of `s`, so the machine has to compare the subtask itself and not just the task
  // id.
  Subtask* other = s->get_task()->add_subtask("VirtualMachine", vm->name(), vm->id(), "stop", vm->plat());
  EXPECT_FALSE(vm->add_planned_subtask(other));  // one per task
  EXPECT_EQ(vm->get_planned_subtask(task_id(s)), s);
  vm->subtask_end(other);  // not the one kept
  EXPECT_EQ(vm->get_planned_subtask(task_id(s)), s);
  NVList rt;
  EXPECT_EQ(vm->collect_rt_attrs(&rt), 0);
  EXPECT_EQ(rt.inquire("Status")->gets32(), 1);
  ASSERT_NE(rt.inquire("Subtasks"), nullptr);
  EXPECT_EQ(rt.inquire("Subtasks")->getnvlist()->count(), 1);
  // The dump carries them in their dump form, and a snapshot written for the machine's
  // cluster holds the machine.
  const std::string dump = take(vm->get_dump_JSON());
  EXPECT_NE(dump.find("\"RuntimeAttributes\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"ObjectType\" : \"VirtualMachine\""), std::string::npos) << dump;
  const std::string snapshot = take(ObjectCache::generate_snapshot("vmc"));
  EXPECT_NE(snapshot.find("\"Id\" : \"vm-1\""), std::string::npos) << snapshot;
  // The task tells the machine before it deletes the subtask.
  s->get_task()->remove_subtask(s);
  // `s` is freed by now, so the task id is read through `other`, which is still in the same task.
  EXPECT_EQ(vm->get_planned_subtask(task_id(other)), nullptr);
  Subtask* again = planned(vm, "stop", VM_STOP_PLANNED);
  Task* t = again->get_task();
  drop(t);
  // Deleting a whole task clears its entry as well. The list itself remains, empty, so
  // `get_subtasks` does not go back to null.
  EXPECT_EQ(vm->get_subtasks()->count(), 0);
}

TEST_F(VMTest, IgnoreEndsThePlannedSubtaskAsNoAction) {
  VirtualMachine* vm = model();
  Subtask* s = planned(vm, "stop", VM_STOP_PLANNED);
  EXPECT_FALSE(vm->ignore_operation("no-such-task", "r"));
  // The subtask stays with its task after the machine forgets it, so its state and text can still
  // be read. A second call finds no entry and answers false.
  EXPECT_TRUE(vm->ignore_operation(task_id(s), "because"));
  EXPECT_EQ(s->get_state(), SUBTASK_NO_ACTION);
  EXPECT_STREQ(s->get_command_str(), "No action taken on virtual machine. because");
  EXPECT_EQ(vm->get_planned_subtask(task_id(s)), nullptr);
  EXPECT_FALSE(vm->ignore_operation(task_id(s), "because"));
}

TEST_F(VMTest, StopWaitsForTheTasksOtherGroups) {
  VirtualMachine* vm = model();
  ServiceGroup* app = ServiceGroup::find("vmc:app");
  Subtask* s = planned(vm, "stop", VM_STOP_PLANNED, 3);
  log_.clear();
  // False here does not mean failure: the call only counts one group off, from 3 to 2, and leaves
  // the subtask planned, inactive and without any message until the last group is offline.
  EXPECT_FALSE(vm->initiate_stop(app, task_id(s)));
  EXPECT_EQ(s->get_custom_flag("VMSGRefCount"), 2);
  EXPECT_EQ(s->get_custom_flag("IntendedOperationsState"), VM_STOP_PLANNED);
  EXPECT_EQ(s->get_state(), SUBTASK_PLANNED);
  EXPECT_FALSE(s->is_active());
  EXPECT_TRUE(progress(s).empty());
  EXPECT_TRUE(log_.ids().empty());
  EXPECT_EQ(vm->get_planned_subtask(task_id(s)), s);
  EXPECT_FALSE(vm->initiate_stop(app, "no-such-task"));
}

TEST_F(VMTest, StopWithGroupsStillRunningEndsAsNoAction) {
  VirtualMachine* vm = model();
  // Two groups are still online on the machine, so even the last awaited group (a count of 1) must
  // not stop it. The subtask ends as NO ACTION and not as failed.
  vm->set_online_sg_count(2);
  Subtask* s = planned(vm, "stop", VM_STOP_PLANNED, 1);
  Task* t = s->get_task();
  EXPECT_FALSE(vm->initiate_stop(ServiceGroup::find("vmc:app"), task_id(s)));
  EXPECT_EQ(s->get_state(), SUBTASK_NO_ACTION);
  EXPECT_STREQ(s->get_command_str(),
               "No action taken on virtual machine. One or more service groups are running in the virtual machine");
  EXPECT_EQ(log_.texts(50706),
            std::vector<std::string>{"Virtual machine 'dc:vm1' will not be stopped as there are one or more service "
                                     "groups running in the virtual machine"});
  ASSERT_FALSE(t->get_progress_msgs().empty());
  // Progress messages use the short name "vm1", while the log has the full name "dc:vm1".
  EXPECT_EQ(t->get_progress_msgs()[0],
            "Skipping stop of virtual machine <b>vm1</b> as there are other service groups online or partial on it");
  EXPECT_EQ(vm->get_planned_subtask(t->get_task_id()), nullptr);
}

// Start and stop through the tier script (a double): what it is asked, and how the reported
// state finishes the subtasks; an OFFLINE machine's stop needs no script at all.
TEST_F(VMTest, StartAndStopRunTheTierScriptAndReportedStatesFinishThem) {
  script_doubles::Doubles d;
  ASSERT_TRUE(d.dir.ok());
  // Each check has a number of its own, and the body returns 0 after the last one. A new check
  // needs an unused number to be told apart from the rest.
  int status = script_doubles::with_doubles(d, [&] {
    VirtualMachine* vm = model();
    CHECK_OR(2, vm != nullptr);
    ServiceGroup* app = ServiceGroup::find("vmc:app");
    Subtask* start = planned(vm, "start", VM_START_PLANNED);
    // A start subtask whose operation state says stop: `initiate_start` goes by the state flag and
    // refuses it. It can sit beside `start` because it belongs to another task.
    Subtask* wrong = planned(vm, "start", VM_STOP_PLANNED);
    CHECK_OR(3, !vm->initiate_start(app, task_id(wrong)));
    CHECK_OR(4, !vm->initiate_start(app, "no-such-task"));
    // Drops what was sent before, so that the single message expected below can only come from the
    // start.
    transport_.sends().clear();
    {
      // The inner block makes the FIFO before the start and unsets $DONE right after the wait, so
      // no later run is tied to this one.
      Done done(d);
      CHECK_OR(5, vm->initiate_start(app, task_id(start)));
      CHECK_OR(6, done.waited());
    }
    CHECK_OR(7, start->get_custom_flag("IntendedOperationsState") == VM_START_INITIATED);
    CHECK_OR(8, start->is_active() && start->get_state() == SUBTASK_INITIATED);
    CHECK_OR(9, progress(start) == std::vector<std::string>{
                    "Attempting to start virtual machine <b>vm1</b> for service group <b>app</b>"});
    CHECK_OR(10, log_.texts(50715) == std::vector<std::string>{"Initiating start of virtual machine 'dc:vm1' (id= 'vm-1')"});
    CHECK_OR(11, log_.texts(50710) == std::vector<std::string>{"Requesting cluster 'ee9c7fd7-0000-4000-8000-6e6bcfb95872' for state update"});
    CHECK_OR(12, transport_.sends().size() == 1 && transport_.sends()[0].uuid == "ee9c7fd7-0000-4000-8000-6e6bcfb95872" &&
                     transport_.sends()[0].text.find("-request-state-update") != std::string::npos);
    std::vector<std::string> runs = tier_runs(d.recorded());
    CHECK_OR(13, runs.size() == 1);
    // The whole argument list in order. "vmid" is the machine's id and "sgid" the "ID" of the
    // group app; the subtask id is 1 as the first subtask of its task. The closing "---" is added
    // below because `tier_runs` cut it off.
    const std::string want = script_doubles::lines(
        {"/opt/QLNSfxqh/bin/perl", d.home + "/bin/execTierCmd.pl", "--tier-type", "esx", "--object-name", "dc:vm1",
         "--object-type", "vmware", "--action", "online", "--source-cluster", "local", "--task-id", task_id(start),
         "--subtask-id", "1", "--options", "vmid=vm-1,sgid=sg-7"});
    CHECK_OR(14, runs[0] + "---\n" == want);
    // A report of another state leaves it (OFFLINE fails it); ONLINE finishes it.
    vm->change_state(VM_UNKNOWN);
    CHECK_OR(15, start->get_state() == SUBTASK_INITIATED);
    CHECK_OR(16, run(update_json("[" + state_record("vm-1", VM_ONLINE) + "]"), true).find("50066") != std::string::npos);
    CHECK_OR(17, start->get_state() == SUBTASK_COMPLETE);
    // Entry 0 is the attempt reported at the start, entry 1 the result. Checking the size first
    // guards the index and leaves room for further messages.
    CHECK_OR(18, progress(start).size() >= 2 &&
                     progress(start)[1] == "Virtual machine <b>vm1</b> started successfully");
    CHECK_OR(19, vm->get_planned_subtask(task_id(start)) == nullptr);
    // Exactly one message, although a state was applied twice: the earlier report of an unknown
    // state does not write it.
    CHECK_OR(20, log_.texts(50711) == std::vector<std::string>{"Marking the virtual machine dc:vm1 as online"});

    // Stop: initiated, then finished by OFFLINE.
    log_.clear();
    // The count of 1 makes app the last group awaited, so the first call goes straight to the
    // script.
    Subtask* stop = planned(vm, "stop", VM_STOP_PLANNED, 1);
    {
      Done done(d);
      CHECK_OR(21, vm->initiate_stop(app, task_id(stop)));
      CHECK_OR(22, done.waited());
    }
    CHECK_OR(23, stop->get_custom_flag("IntendedOperationsState") == VM_STOP_INITIATED);
    CHECK_OR(24, progress(stop) == std::vector<std::string>{
                     "Attempting to stop virtual machine <b>vm1</b> for service group <b>app</b>"});
    CHECK_OR(25, log_.texts(50714) == std::vector<std::string>{
                     "Initiating stop of virtual machine 'dc:vm1' (id= 'vm-1') as part of offline of service group 'vmc:app'"});
    runs = tier_runs(d.recorded());
    // The recorded runs add up over the test, so the stop is the second one, at index 1.
    CHECK_OR(26, runs.size() == 2 && runs[1].find("--action\noffline\n") != std::string::npos);
    vm->change_state(VM_OFFLINE);
    CHECK_OR(27, stop->get_state() == SUBTASK_COMPLETE);
    CHECK_OR(28, progress(stop).size() >= 2 && progress(stop)[1] == "Virtual machine <b>vm1</b> stoped successfully");
    CHECK_OR(29, log_.texts(50712) == std::vector<std::string>{"Marking the virtual machine dc:vm1 offline"});

    // Already OFFLINE: completed at once, no script.
    Subtask* again = planned(vm, "stop", VM_STOP_PLANNED, 1);
    // True although no script runs: the last report was OFFLINE, so the subtask is completed on
    // the spot. The number of runs below stays at 2 to prove it.
    CHECK_OR(30, vm->initiate_stop(app, task_id(again)));
    CHECK_OR(31, again->get_state() == SUBTASK_COMPLETE);
    CHECK_OR(32, str(again->get_command_str()) == "Virtual machine is already offline");
    CHECK_OR(33, vm->get_planned_subtask(task_id(again)) == nullptr);
    CHECK_OR(34, tier_runs(d.recorded()).size() == 2);

    // A status request asks the script with "query", without a task.
    {
      Done done(d);
      // A query carries no subtask, so the script gets no task id and its answer can only come
      // back as a state report.
      CHECK_OR(35, vm->initiate_status_request(app));
      CHECK_OR(36, done.waited());
    }
    runs = tier_runs(d.recorded());
    CHECK_OR(37, runs.size() == 3 && runs[2].find("--action\nquery\n") != std::string::npos &&
                     runs[2].find("--task-id") == std::string::npos);
    CHECK_OR(38, log_.texts(50716) == std::vector<std::string>{"Getting status of virtual machine 'dc:vm1' (id= 'vm-1')"});
    CHECK_OR(39, vm->initiate_operation(nullptr, app, nullptr) == 0);
    return 0;
  });
  EXPECT_RAN(status);
}

// A tier script that cannot be run (the script or its program missing, the program not
// executable, or a command the operator refuses) sends no report back: the start or stop fails at once, and its task with
// it, naming the machine, the script and the error, rather than waiting for the time-out.
TEST_F(VMTest, StartOrStopWhoseTierScriptCannotRunFailsAtOnceNamingTheScript) {
  struct Cause {
    const char* name;
    const char* perl_mode;  // "missing", "0644" or "0755"; "script" for the script missing
    bool long_name;         // a machine name that makes the command too long
    const char* error;
  } causes[] = {{"program missing", "missing", false, "No such file or directory"},
                {"program not executable", "0644", false, "Permission denied"},
                {"command refused", "0755", true, "Argument list too long"},
                {"script missing", "script", false, "No such file or directory"}};
  for (const char* type : {"start", "stop"}) {
    for (const Cause& c : causes) {
      SCOPED_TRACE(std::string(type) + ", " + c.name);
      // Made anew for each of the eight passes, because every pass but the refused command damages
      // the files.
      script_doubles::Doubles d;
      ASSERT_TRUE(d.dir.ok());
      const std::string perl = d.dir / "opt/QLNSfxqh/bin/perl";
      const std::string script = d.home + "/bin/execTierCmd.pl";
      const bool no_script = strcmp(c.perl_mode, "script") == 0;
      if (strcmp(c.perl_mode, "missing") == 0) {
        ASSERT_EQ(unlink(perl.c_str()), 0);
      } else if (no_script) {
        ASSERT_EQ(unlink(script.c_str()), 0);
      } else {
        // The mode is read as octal, so "0644" takes away the execute bits and "0755" leaves the
        // program runnable for the case where the length of the command is the cause.
        ASSERT_EQ(chmod(perl.c_str(), static_cast<mode_t>(strtol(c.perl_mode, nullptr, 8))), 0);
      }
      const bool start = strcmp(type, "start") == 0;
      // The body returns nothing, which gtest's ASSERT macros require of the function they stand
      // in.
      int status = script_doubles::with_doubles_checked(d, [&] {
        VirtualMachine* vm = model();
        ASSERT_NE(vm, nullptr);
        // The name has 7 + 4080 = 4087 characters, below the limit of 4095, so it is stored uncut
        // and makes the command too long. Its second piece is still "vm1", so the progress message
        // is the same for all causes.
        if (c.long_name) vm->set_name(("dc:vm1:" + std::string(4080, 'n')).c_str());  // "VMName" stays
        Subtask* s = start ? planned(vm, "start", VM_START_PLANNED) : planned(vm, "stop", VM_STOP_PLANNED, 1);
        Task* t = s->get_task();
        const std::string id = task_id(s);
        ServiceGroup* app = ServiceGroup::find("vmc:app");
        EXPECT_FALSE(start ? vm->initiate_start(app, id.c_str()) : vm->initiate_stop(app, id.c_str()));
        // The text names the tier script in every case, but the part in brackets names the file
        // that could not be used: the script itself when that is missing, otherwise the perl
        // program.
        const std::string text = std::string("The virtual machine '") + vm->name() + "' did not " + type +
                                 ": its tier script " + script + " could not be run (" +
                                 (no_script ? script : std::string("/opt/QLNSfxqh/bin/perl")) + ": " +
                                 c.error + ")";
        EXPECT_EQ(s->get_state(), SUBTASK_FAILED);
        EXPECT_EQ(str(s->get_msg_str()), text);
        // The failure passes from the subtask to its task within the same call, and both hold the
        // same text. The machine has dropped its entry by then, so a late report finds nothing to
        // finish.
        EXPECT_EQ(t->get_state(), TASK_FAILED);
        EXPECT_EQ(str(t->get_error_message()), text);
        EXPECT_EQ(vm->get_planned_subtask(id.c_str()), nullptr);
        const std::vector<std::string> msgs = progress(s);
        EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                            std::string("Virtual machine <b>vm1</b> did not ") + type),
                  msgs.end());
        // No double was reached, so the failure comes from the attempt to start the script and not
        // from a script that ran and reported an error.
        EXPECT_TRUE(tier_runs(d.recorded()).empty());
      });
      EXPECT_RAN(status);
    }
  }
}

TEST_F(VMTest, MessagesFromTheMachinesClusterMarkItOnline) {
  VirtualMachine* vm = model();
  // Called twice on purpose: the first call moves the machine from unknown to online and logs it,
  // the second finds the state unchanged.
  Cluster::find("ee9c7fd7-0000-4000-8000-6e6bcfb95872")->update_vm_cluster();
  EXPECT_EQ(vm->get_state(), VM_ONLINE);
  EXPECT_EQ(log_.count(50711), 1u);
  Cluster::find("ee9c7fd7-0000-4000-8000-6e6bcfb95872")->update_vm_cluster();
  EXPECT_EQ(log_.count(50711), 1u);  // no change, no message
}

// OFFLINE takes every group of the machine's cluster that is not offline offline, and then
// lets the cluster's waiting tasks go on.
TEST_F(VMTest, OfflineReportTakesTheClustersGroupsOfflineAndLetsWaitingTasksGoOn) {
  VirtualMachine* vm = model();
  ASSERT_NE(vm, nullptr);
  EXPECT_NE(run(update_json("[" + state_record("vm-1", VM_ONLINE) + "]"), true).find("50066"), std::string::npos);
  // An ONLINE report leaves the groups as they are and lets no waiting task go on; both belong to
  // OFFLINE.
  EXPECT_TRUE(inprogress().empty());
  EXPECT_EQ(log_.count(50713), 0u);
  EXPECT_EQ(ServiceGroup::find("vmc:app")->get_state(), SG_ONLINE);
  run(update_json("[" + state_record("vm-1", VM_OFFLINE) + "]"), true);
  EXPECT_EQ(vm->get_state(), VM_OFFLINE);
  for (const char* g : {"vmc:app", "vmc:db", "vmc:web"}) EXPECT_EQ(ServiceGroup::find(g)->get_state(), SG_OFFLINE) << g;
  // Only app and web are named. The group db was offline before, so it is passed over without a
  // message.
  EXPECT_EQ(log_.texts(50713),
            (std::vector<std::string>{"Marking the service group vmc:app offline, because virtual machine dc:vm1 is offline",
                                      "Marking the service group vmc:web offline, because virtual machine dc:vm1 is offline"}));
  // One entry although two groups changed: the waiting tasks are tried once for the Tessarine and
  // the cluster, not once per group.
  EXPECT_EQ(inprogress(), std::vector<std::string>{"shop vmc"});
  // Offline again: nothing left to take offline.
  log_.clear();
  vm->change_state(VM_OFFLINE);
  EXPECT_EQ(log_.count(50713), 0u);
  EXPECT_EQ(log_.count(50712), 0u);
}

TEST_F(VMTest, UpdateAnswersAndSkipsWhatItCannotUse) {
  VirtualMachine* vm = model();
  // With `is_cli` false the operation is only acknowledged; that it has no "Objects" makes no
  // difference.
  std::string ack = run(R"({"OperationType": "-update", "ObjectType": "VirtualMachine"})", false);
  EXPECT_NE(ack.find(R"("OperationType" : "-ack")"), std::string::npos) << ack;
  EXPECT_NE(ack.find(R"("ObjectType" : "VirtualMachine")"), std::string::npos) << ack;
  EXPECT_EQ(VirtualMachine::process_operation(nullptr, true), nullptr);
  EXPECT_EQ(run(R"({"OperationType": "-state", "ObjectType": "VirtualMachine"})", true), "(null)");

  std::string none = run(R"({"OperationType": "-update", "ObjectType": "VirtualMachine", "CLIOperation": 1})", true);
  EXPECT_NE(none.find("\"MessageId\": 50065"), std::string::npos) << none;
  EXPECT_NE(none.find("No updates found"), std::string::npos) << none;
  EXPECT_EQ(none.find("ExitCode"), std::string::npos) << none;

  // The state of the machine before all the unusable records; the comparison further down covers
  // both calls in between.
  char* before = vm->to_JSON();
  // Three things to skip: an id that no machine has, a state given as text and an attribute that
  // updates do not know. The answer is 50066 all the same, because it says that a list was there
  // and not that something changed.
  std::string unknown = run(update_json("[" + state_record("vm-x", VM_OFFLINE) + R"(,
      {"ObjectName": "vm-1", "Attributes": [{"AttributeName": "VMState", "Value": "2"},
                                            {"AttributeName": "Other", "Value": 2}]}])"),
                            true);
  EXPECT_NE(unknown.find("\"MessageId\": 50066"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("Update Successful"), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find("ExitCode"), std::string::npos) << unknown;
  // Records and attributes of other kinds, which no received operation holds, are passed over.
  bool bad = false;
  // Handed to `update` directly, since these shapes cannot arrive inside an operation. The list is
  // borrowed from `doc`, which is therefore freed only after the call.
  NVList* doc = ObjectCache::extract_one_object(R"({"Objects": [5, "t", {"ObjectName": 7},
      {"ObjectName": "vm-1", "Attributes": 3},
      {"ObjectName": "vm-1", "Attributes": [7, {"AttributeName": 2, "Value": 2}, {"Value": 4}]}]})", &bad);
  ASSERT_NE(doc, nullptr);
  EXPECT_NE(take(VirtualMachine::update(doc->inquire("Objects")->getvlist())).find("50066"), std::string::npos);
  delete doc;
  EXPECT_EQ(take(vm->to_JSON()), take(before));

  // Must come before the update, because the count is reported only as a debug message.
  _unified_log_function__->enable_debug("policy");
  run(update_json(R"([{"ObjectName": "vm-1", "Attributes": [{"AttributeName": "OnlineSGCount", "Value": 2}]}])"),
      true);
  EXPECT_EQ(vm->get_online_sg_count(), 2);
  EXPECT_EQ(vm->get_attribute("VMState"), nullptr);
  EXPECT_TRUE(log_.has_debug("Updating online service group count 2 for the virtual machine dc:vm1"));
}

// A peer speaks only for the machine its own cluster is; this host's tools and its own
// cluster speak for every machine.
TEST_F(VMTest, PeerUpdatesCountOnlyFromTheMachinesCluster) {
  VirtualMachine* vm = model();
  const std::string records = "[" + state_record("vm-1", VM_ONLINE) + "]";
  // Cluster A is known but is not the one the machine carries, so its report is dropped and the
  // state stays unknown.
  run(update_json(records, "A", false), true);
  EXPECT_EQ(vm->get_state(), VM_UNKNOWN);
  run(update_json(records, "vmc", false), true);
  EXPECT_EQ(vm->get_state(), VM_ONLINE);
  // "local" is not the machine's cluster either, but it is this host's own, so its report counts
  // like that of a tool.
  run(update_json("[" + state_record("vm-1", VM_OFFLINE) + "]", "local", false), true);
  EXPECT_EQ(vm->get_state(), VM_OFFLINE);
  run(update_json(records, nullptr, true), true);
  EXPECT_EQ(vm->get_state(), VM_ONLINE);
  // Without a host the machine has no cluster to speak for it.
  BusinessModelScope::snapshot(R"({
    "Clusters": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"}],
    "VirtualMachines": [{"Id": "vm-1", "Name": "dc:vm1", "Platform": "esx", "Type": "vmware"}]})");
  // The snapshot kept the machine and its ONLINE state but took its host away. With no host there
  // is no cluster to match, so "vmc", which was accepted before, is now refused.
  run(update_json("[" + state_record("vm-1", VM_OFFLINE) + "]", "vmc", false), true);
  EXPECT_EQ(vm->get_state(), VM_ONLINE);
}

}  // namespace
