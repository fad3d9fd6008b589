// The subtasks of a Tessarine's start and stop: one per member group, one per virtual
// machine whatever the number of its groups, the unprobed groups left out with "-ignore",
// and every member handed to the groups' planning. A start or stop that reaches the machine
// runs in a child with the tier script as a double bound over /opt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/TaskTesting.h"
#include "lib/common/TessarineTesting.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::RecordingTransport;
using script_doubles::Doubles;
using script_doubles::with_doubles_checked;

// app and db run on the machine vm-1 of the one-node cluster vmc; web on A; shop holds all
// three, other holds db too.
const char kModel[] = R"({
  "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}, {"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"},
               {"ClusterUUID": "4d25bb86-0000-4000-8000-8a32ce54d700", "Name": "A"}],
  "VirtualMachines": [{"Id": "vm-1", "Name": "dc:vm1", "Platform": "esx", "Type": "vmware"}],
  "Hosts": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "NodeName": "n1", "HostID": "h1", "VirtualMachineID": "vm-1"}],
  "ServiceGroups": [{"GroupName": "app", "ClusterName": "vmc", "VMStart": "true", "VMStop": "true"},
                    {"GroupName": "db", "ClusterName": "vmc", "VMStop": "true"},
                    {"GroupName": "web", "ClusterName": "A"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["vmc:app", "vmc:db", "A:web"], "ControllerCluster": "local"},
                 {"Name": "other", "ServiceGroupList": ["vmc:db"], "ControllerCluster": "local"}]})";

class TessarineSubtasks : public tessarine_testing::TessarineTaskFixture {
 protected:
  void SetUp() override {
    TessarineTaskFixture::SetUp();
    BusinessModelScope::snapshot(kModel);
    shop = Tessarine::find("shop");
    ASSERT_NE(shop, nullptr);
  }
  // A task of shop in progress, owned by shop.
  Task* running(const char* type) {
    Task* t = Task::create("Tessarine", "shop", type, nullptr, 0);
    EXPECT_TRUE(shop->add_task(t->get_task_id(), t));
    t->set_state(TASK_IN_PROGRESS);
    return t;
  }
  static std::vector<std::string> rows(const Task* t) {
    std::vector<std::string> out;
    for (const Subtask* s : t->get_subtasks()) {
      std::string row = std::string(s->get_object_type()) + " " + s->get_object_name() + " " +
                        s->get_object_id() + " " + s->get_type() + " " +
                        (s->get_platform() != nullptr ? s->get_platform() : "-");
      for (const char* flag : {"VMSGRefCount", "IgnoreUnknownTiers"}) {
        if (s->get_custom_flag(flag) != 0) row += std::string(" ") + flag + "=" + std::to_string(s->get_custom_flag(flag));
      }
      out.push_back(row);
    }
    return out;
  }
  static int sent_to(const char* uuid, const char* what = "") {
    int n = 0;
    for (const auto& s : RecordingTransport::sends()) n += s.uuid == uuid && s.text.find(what) != std::string::npos ? 1 : 0;
    return n;
  }
  // Whether the machine's tier script, which a start runs in the background, ran to its end
  // within the wait's limit: every run the doubles recorded has its count written, the last
  // thing a double does in their directory.
  static bool machine_script_ran(const Doubles& d) {
    return wait_until([&] {
      const std::string runs = d.recorded();
      const std::string counts = d.recorded_counts();
      size_t ended = 0;
      for (size_t at = runs.find("---\n"); at != std::string::npos; at = runs.find("---\n", at + 4)) ++ended;
      return runs.find("/bin/execTierCmd.pl\n") != std::string::npos &&
             static_cast<size_t>(std::count(counts.begin(), counts.end(), '\n')) == ended;
    });
  }
  // Why a machine whose tier script's program is missing did not start or stop.
  static std::string missing_program(const Doubles& d) {
    return "its tier script " + d.home +
           "/bin/execTierCmd.pl could not be run (/opt/QLNSfxqh/bin/perl: No such file or directory)";
  }
  Tessarine* shop = nullptr;
};

TEST_F(TessarineSubtasks, AStopGivesTheMachineOneSubtaskCountingItsGroups) {
  Task* t = running("Stop");
  ASSERT_TRUE(shop->create_subtasks(t, false));
  EXPECT_EQ(rows(t), (std::vector<std::string>{
                         "ServiceGroup vmc:app vmc:app offline HXC",
                         "VirtualMachine dc:vm1 vm-1 stop esx VMSGRefCount=2",
                         "ServiceGroup vmc:db vmc:db offline HXC",
                         "ServiceGroup A:web A:web offline HXC",
                     }));
}

TEST_F(TessarineSubtasks, AStartStartsTheMachineOnlyForGroupsThatAskIt) {
  Task* t = running("Start");
  ASSERT_TRUE(shop->create_subtasks(t, false));
  EXPECT_EQ(rows(t), (std::vector<std::string>{
                         "ServiceGroup vmc:app vmc:app online HXC",
                         "VirtualMachine dc:vm1 vm-1 start esx",
                         "ServiceGroup vmc:db vmc:db online HXC",
                         "ServiceGroup A:web A:web online HXC",
                     }));
}

TEST_F(TessarineSubtasks, IgnoringUnprobedGroupsLeavesThemOutAndFlagsTheOthers) {
  ServiceGroup::find("vmc:app")->set_state(1);
  ServiceGroup::find("vmc:db")->set_state(1);
  Task* t = running("Start");
  ASSERT_TRUE(shop->create_subtasks(t, true));
  EXPECT_EQ(rows(t), (std::vector<std::string>{
                         "ServiceGroup vmc:app vmc:app online HXC IgnoreUnknownTiers=1",
                         "VirtualMachine dc:vm1 vm-1 start esx",
                         "ServiceGroup vmc:db vmc:db online HXC IgnoreUnknownTiers=1",
                     }));
  EXPECT_EQ(log_.texts(40281), std::vector<std::string>{"Ignoring unprobed service group 'A:web'"});
}

TEST_F(TessarineSubtasks, StartPlansEveryMemberAndCarriesTheSwitch) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles_checked(d, [&] {
    RecordingTransport transport;
    EXPECT_FALSE(shop->start_subtasks(nullptr));
    for (const char* g : {"vmc:app", "vmc:db", "A:web"}) ServiceGroup::find(g)->set_state(1);
    Task* t = running("Start");
    NVList options;
    options.append("-switch", static_cast<s32>(0));
    ASSERT_TRUE(shop->start_subtasks(&options));
    EXPECT_TRUE(machine_script_ran(d));
    ASSERT_NE(t->get_operation_options(), nullptr);
    NVElem* sw = t->get_operation_options()->inquire("-switch");
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->gets32(), 1);
    // Each group's subtask went to its group: planned (app waits for its machine) or
    // initiated, web's online sent to its cluster.
    for (const char* g : {"vmc:app", "vmc:db", "A:web"}) {
      Subtask* s = t->find_subtask("ServiceGroup", g);
      ASSERT_NE(s, nullptr) << g;
      EXPECT_NE(s->get_custom_flag("IntendedOperationsState"), 0) << g;
    }
    EXPECT_EQ(sent_to("4d25bb86-0000-4000-8000-8a32ce54d700"), 1);
  });
  EXPECT_RAN(status);
}

// Both groups of the machine cluster wait for the one start of its machine, whether or not
// they ask for it themselves: an online sent to the cluster while the machine is off would be
// lost. Once the machine runs and reports them, each goes online.
TEST_F(TessarineSubtasks, EveryGroupOfAMachineClusterWaitsForTheOneStartOfItsMachine) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles_checked(d, [&] {
    RecordingTransport transport;
    for (const char* g : {"vmc:app", "vmc:db", "A:web"}) ServiceGroup::find(g)->set_state(1);
    Task* t = running("Start");
    ASSERT_TRUE(shop->start_subtasks(nullptr));
    EXPECT_TRUE(machine_script_ran(d));
    EXPECT_EQ(sent_to("ee9c7fd7-0000-4000-8000-6e6bcfb95872", "\"-online\""), 0);
    EXPECT_EQ(sent_to("4d25bb86-0000-4000-8000-8a32ce54d700", "\"-online\""), 1);
    EXPECT_EQ(log_.count(50715), 1u);
    Subtask* machine = t->find_subtask("VirtualMachine", "vm-1");
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->get_state(), SUBTASK_INITIATED);
    for (const char* g : {"vmc:app", "vmc:db"}) {
      ServiceGroup* group = ServiceGroup::find(g);
      EXPECT_EQ(t->find_subtask("ServiceGroup", g)->get_custom_flag("IntendedOperationsState"), 12) << g;
      EXPECT_EQ(group->get_req_state_update_flag(), 1) << g;
    }

    VirtualMachine::find("vm-1")->change_state(VM_ONLINE);
    EXPECT_EQ(machine->get_state(), SUBTASK_COMPLETE);
    for (const char* g : {"vmc:app", "vmc:db"}) ServiceGroup::find(g)->change_state(1, 0);
    EXPECT_EQ(sent_to("ee9c7fd7-0000-4000-8000-6e6bcfb95872", "\"-online\""), 2);
    for (const char* g : {"vmc:app", "vmc:db"})
      EXPECT_EQ(t->find_subtask("ServiceGroup", g)->get_state(), SUBTASK_INITIATED) << g;
    // The machine was started once for the task.
    EXPECT_EQ(log_.count(50715), 1u);
    EXPECT_EQ(t->get_state(), TASK_IN_PROGRESS);
  });
  EXPECT_RAN(status);
}

// A start of the machine that does not bring it up, reported either way or with a tier script
// that cannot be run at all: the groups that wait for it fail at once naming the machine, and
// so does the task; no online goes to the cluster whose machine is off, not even when its
// groups are reported afterwards.
TEST_F(TessarineSubtasks, AMachineThatDoesNotStartFailsItsWaitingGroupsAndTheTaskAtOnce) {
  struct Case {
    const char* name;
    // Null: the tier script's program is missing and nothing is reported.
    void (*report)(Task* t, Subtask* machine);
    const char* why;  // null: that of the missing program
  };
  const Case cases[] = {
      {"reported offline", [](Task*, Subtask*) { VirtualMachine::find("vm-1")->change_state(VM_OFFLINE); },
       "it is reported offline"},
      {"failed start command",
       [](Task* t, Subtask* machine) {
         const std::string json = std::string(R"({"Objects": [{"ObjectName": ")") + t->get_task_id() +
                                  R"(", "Attributes": [{"AttributeName": "SubtaskId", "Value": )" +
                                  std::to_string(machine->get_subtask_id()) +
                                  R"(}, {"AttributeName": "ErrStr", "Value": "no host for the machine"},
                                    {"AttributeName": "ExitCode", "Value": 3},
                                    {"AttributeName": "SourceCluster", "Value": "local"}]}]})";
         bool bad = false;
         std::unique_ptr<NVList> data(ObjectCache::extract_one_object(json.c_str(), &bad));
         ASSERT_NE(data, nullptr);
         NVElem* objects = data->inquire("Objects");
         ASSERT_NE(objects, nullptr);
         delete[] Task::update_subtasks(objects->getvlist(), "local", true);
       },
       "no host for the machine"},
      {"tier script cannot run", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doubles d;
    ASSERT_TRUE(d.dir.ok());
    if (c.report == nullptr) {
      ASSERT_EQ(unlink((d.dir / "opt/QLNSfxqh/bin/perl").c_str()), 0);
    }
    int status = with_doubles_checked(d, [&] {
      RecordingTransport transport;
      for (const char* g : {"vmc:app", "vmc:db", "A:web"}) ServiceGroup::find(g)->set_state(1);
      Task* t = running("Start");
      ASSERT_TRUE(shop->start_subtasks(nullptr));
      if (c.report != nullptr) {
        EXPECT_TRUE(machine_script_ran(d));
      } else {
        EXPECT_EQ(d.recorded().find("execTierCmd.pl"), std::string::npos);
      }
      Subtask* machine = t->find_subtask("VirtualMachine", "vm-1");
      ASSERT_NE(machine, nullptr);
      if (c.report != nullptr) {
        ASSERT_EQ(machine->get_state(), SUBTASK_INITIATED);
        c.report(t, machine);
      }
      const std::string text =
          std::string("The virtual machine 'dc:vm1' did not start: ") + (c.why != nullptr ? c.why : missing_program(d));
      EXPECT_EQ(t->get_state(), TASK_FAILED);
      EXPECT_STREQ(t->get_error_message(), text.c_str());
      EXPECT_EQ(machine->get_state(), SUBTASK_FAILED);
      EXPECT_STREQ(machine->get_msg_str(), text.c_str());
      for (const char* g : {"vmc:app", "vmc:db"}) {
        Subtask* s = t->find_subtask("ServiceGroup", g);
        ASSERT_NE(s, nullptr) << g;
        EXPECT_EQ(s->get_state(), SUBTASK_FAILED) << g;
        EXPECT_STREQ(s->get_msg_str(), text.c_str()) << g;
        const VList* kept = ServiceGroup::find(g)->get_subtasks();  // none before db's planning
        EXPECT_EQ(kept != nullptr ? kept->count() : 0, 0) << g;
      }
      EXPECT_EQ(VirtualMachine::find("vm-1")->get_planned_subtask(t->get_task_id()), nullptr);
      for (const char* g : {"vmc:app", "vmc:db"}) ServiceGroup::find(g)->change_state(1, 0);
      EXPECT_EQ(sent_to("ee9c7fd7-0000-4000-8000-6e6bcfb95872", "\"-online\""), 0);
    });
    EXPECT_RAN(status);
  }
}

// The machine's stop runs once the last of the task's groups on it went offline; a tier script
// that cannot be run fails the stop and the task at once naming the machine, while the groups,
// which did go offline, stay complete.
TEST_F(TessarineSubtasks, AMachineStopWhoseTierScriptCannotRunFailsTheTaskAtOnce) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  ASSERT_EQ(unlink((d.dir / "opt/QLNSfxqh/bin/perl").c_str()), 0);
  int status = with_doubles_checked(d, [&] {
    RecordingTransport transport;
    for (const char* g : {"vmc:app", "vmc:db", "A:web"}) ServiceGroup::find(g)->set_state(4);
    Task* t = running("Stop");
    NVList options;
    options.append("-force");  // db is held by other too
    ASSERT_TRUE(shop->stop_subtasks(&options));
    Subtask* machine = t->find_subtask("VirtualMachine", "vm-1");
    ASSERT_NE(machine, nullptr);
    for (const char* g : {"vmc:app", "vmc:db"}) {
      EXPECT_EQ(machine->get_state(), SUBTASK_PLANNED) << g;  // the machine still runs a group
      ServiceGroup::find(g)->change_state(1, 0);
    }
    const std::string text = "The virtual machine 'dc:vm1' did not stop: " + missing_program(d);
    EXPECT_EQ(machine->get_state(), SUBTASK_FAILED);
    EXPECT_STREQ(machine->get_msg_str(), text.c_str());
    EXPECT_EQ(t->get_state(), TASK_FAILED);
    EXPECT_STREQ(t->get_error_message(), text.c_str());
    for (const char* g : {"vmc:app", "vmc:db"}) EXPECT_EQ(t->find_subtask("ServiceGroup", g)->get_state(), SUBTASK_COMPLETE) << g;
    EXPECT_EQ(VirtualMachine::find("vm-1")->get_planned_subtask(t->get_task_id()), nullptr);
  });
  EXPECT_RAN(status);
}

// A stop that the tier script reports as failed fails the task naming the machine, as a failed
// start does; the groups, which went offline, stay complete.
TEST_F(TessarineSubtasks, AMachineStopReportedFailedNamesTheMachineInTheTaskError) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles_checked(d, [&] {
    RecordingTransport transport;
    for (const char* g : {"vmc:app", "vmc:db", "A:web"}) ServiceGroup::find(g)->set_state(4);
    Task* t = running("Stop");
    NVList options;
    options.append("-force");
    ASSERT_TRUE(shop->stop_subtasks(&options));
    Subtask* machine = t->find_subtask("VirtualMachine", "vm-1");
    ASSERT_NE(machine, nullptr);
    for (const char* g : {"vmc:app", "vmc:db"}) ServiceGroup::find(g)->change_state(1, 0);
    EXPECT_TRUE(machine_script_ran(d));
    ASSERT_EQ(machine->get_state(), SUBTASK_INITIATED);
    const std::string json = std::string(R"({"Objects": [{"ObjectName": ")") + t->get_task_id() +
                             R"(", "Attributes": [{"AttributeName": "SubtaskId", "Value": )" +
                             std::to_string(machine->get_subtask_id()) +
                             R"(}, {"AttributeName": "ExitCode", "Value": 3},
                                {"AttributeName": "SourceCluster", "Value": "local"}]}]})";
    bool bad = false;
    std::unique_ptr<NVList> data(ObjectCache::extract_one_object(json.c_str(), &bad));
    ASSERT_NE(data, nullptr);
    NVElem* objects = data->inquire("Objects");
    ASSERT_NE(objects, nullptr);
    delete[] Task::update_subtasks(objects->getvlist(), "local", true);
    const std::string text = "The virtual machine 'dc:vm1' did not stop: its stop command exited with code 3";
    EXPECT_EQ(machine->get_state(), SUBTASK_FAILED);
    EXPECT_STREQ(machine->get_msg_str(), text.c_str());
    EXPECT_EQ(t->get_state(), TASK_FAILED);
    EXPECT_STREQ(t->get_error_message(), text.c_str());
    for (const char* g : {"vmc:app", "vmc:db"}) EXPECT_EQ(t->find_subtask("ServiceGroup", g)->get_state(), SUBTASK_COMPLETE) << g;
  });
  EXPECT_RAN(status);
}

TEST_F(TessarineSubtasks, AStopThatAGroupRefusesStopsPlanningWithTheTaskError) {
  RecordingTransport transport;
  for (const char* g : {"vmc:app", "vmc:db", "A:web"}) ServiceGroup::find(g)->set_state(4);
  Task* t = running("Stop");
  NVList options;
  // db is held by other too and the stop is not forced.
  EXPECT_FALSE(shop->stop_subtasks(&options));
  EXPECT_STREQ(t->get_error_message(), "Failed to schedule offline of Service Group");
  // app went offline first; web came after db and was never planned.
  EXPECT_EQ(sent_to("ee9c7fd7-0000-4000-8000-6e6bcfb95872"), 1);
  EXPECT_EQ(sent_to("4d25bb86-0000-4000-8000-8a32ce54d700"), 0);
}

}  // namespace
