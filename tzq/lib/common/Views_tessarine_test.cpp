// The display views of Tessarines read back as the tools read them: values, state and display
// with their controller entries, group states, the start plan with its reason table,
// dependencies, global clusters and virtual machines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/common/ViewsTesting.h"
#include "lib/common/VirtualMachine.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using views_testing::Answer;
using views_testing::Names;
using views_testing::Options;
using views_testing::members;
using views_testing::str;
using views_testing::texts;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

// "shop" (controlled here) holds local:web, local:db and A:app; "far" (controlled by A)
// holds A:app and A:cache; "bare" has no controller; web needs db.
const char* kModel = R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"},
                                      {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "A"}],
  "ServiceGroups": [{"GroupName": "web", "ClusterName": "local"},
                    {"GroupName": "db", "ClusterName": "local"},
                    {"GroupName": "app", "ClusterName": "A"},
                    {"GroupName": "cache", "ClusterName": "A"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["local:web", "local:db", "A:app"], "ControllerCluster": "local"},
                 {"Name": "far", "ServiceGroupList": ["A:app", "A:cache"], "ControllerCluster": "A"},
                 {"Name": "bare", "ServiceGroupList": ["local:db"]}],
  "Dependencies": [{"ParentSG": "local:web", "ChildSG": "local:db"}]})";

// An unknown object and an unknown attribute are treated differently: the object costs message
// 40242, the attribute is dropped without one. A call that names no objects, by a null pointer or
// by an empty list, gets message 40259 and exit code 1.
TEST(TessarineViews, ValueWithoutObjectsIsAnErrorWithExitCode) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  for (bool empty : {false, true}) {
    VList none;
    Answer a(Tessarine::get_value_JSON(empty ? &none : nullptr));
    ASSERT_TRUE(a.ok()) << a.text();
    EXPECT_EQ(a.message_ids(), Ints{40259});
    EXPECT_EQ(a.first_message(), "Object and attibute names are not specified");
    EXPECT_EQ(a.exit_code(), 1);
  }
  VList objects;
  for (const char* n : {"shop", "nope"}) {
    NVList* o = new NVList();
    o->append("ObjectName", text_dup(n), 0);
    NVList* attrs = new NVList(false, true);
    attrs->append("AvailabilityStatus", static_cast<s32>(0));
    attrs->append("Missing", static_cast<s32>(0));
    o->append("AttributeNames", attrs, 0);
    objects.append(o, 0);
  }
  Tessarine::find("shop")->set_state(tzq_online);
  Answer a(Tessarine::get_value_JSON(&objects));
  ASSERT_TRUE(a.ok()) << a.text();
  // Members are compared as whole vectors, so an added, missing or reordered member fails the
  // check. The same holds for the other member checks below.
  EXPECT_EQ(members(a.object()), (Strings{"Tessarines", "ErrorMessages", "ExitCode"}));
  ASSERT_EQ(a.count("Tessarines"), 1u);
  EXPECT_EQ(members(a.entry("Tessarines", 0)), (Strings{"Name", "AvailabilityStatus"}));
  EXPECT_EQ(a.entry("Tessarines", 0)->inquire("AvailabilityStatus")->gets32(), tzq_online);
  EXPECT_EQ(a.message_ids(), Ints{40242});
  // With one object found, the unknown one beside it leaves the exit code at 0.
  EXPECT_EQ(a.exit_code(), 0);
}

// When this cluster is not the controller, an entry for the Tessarine is still given, and
// ControllerAttributes with ControllerClusters tell the caller which values to ask for and where.
TEST(TessarineViews, StateAndDisplaySendTheToolToOtherControllers) {
  {
    BusinessModelScope empty;
    // Both views are asked before the first text is parsed, as the braced list is evaluated ahead
    // of the loop body. With no Tessarines, null names give message 40241 and exit code 1.
    for (char* text : {Tessarine::get_state_JSON(nullptr), Tessarine::get_display_JSON(nullptr, nullptr)}) {
      Answer a(text);
      ASSERT_TRUE(a.ok()) << a.text();
      EXPECT_EQ(a.message_ids(), Ints{40241});
      EXPECT_EQ(a.exit_code(), 1);
    }
  }
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  // Three kinds of name: far is controlled by A, nope does not exist, shop is controlled here.
  // They yield two entries, one message and one controller entry.
  Names names({"far", "nope", "shop"});
  Answer a(Tessarine::get_state_JSON(&names.list));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(members(a.object()),
            (Strings{"Tessarines", "ErrorMessages", "ControllerAttributes", "ControllerClusters", "ExitCode"}));
  ASSERT_EQ(a.count("Tessarines"), 2u);
  EXPECT_EQ(members(a.entry("Tessarines", 0)), (Strings{"Name", "AvailabilityStatus"}));
  EXPECT_EQ(a.entry("Tessarines", 1)->inquire("AvailabilityStatus")->gets32(), tzq_unknown);
  EXPECT_EQ(a.message_ids(), Ints{40242});
  EXPECT_EQ(texts(a.object(), "ControllerAttributes"), Strings{"AvailabilityStatus"});
  ASSERT_EQ(a.count("ControllerClusters"), 1u);
  // shop needs no controller entry, as its controller is the local cluster; A is named with far
  // alone.
  EXPECT_EQ(str(a.entry("ControllerClusters", 0), "Name"), "A");
  EXPECT_EQ(texts(a.entry("ControllerClusters", 0), "ObjectNames"), Strings{"far"});

  Options all({"-all"});
  // Null names mean all Tessarines here, three in kModel. The -all option adds members to an entry
  // and leaves the number of entries as it is.
  Answer plain(Tessarine::get_display_JSON(nullptr, nullptr));
  Answer full(Tessarine::get_display_JSON(nullptr, &all.list));
  ASSERT_EQ(plain.count("Tessarines"), 3u);
  ASSERT_EQ(full.count("Tessarines"), 3u);
  EXPECT_FALSE(plain.entry("Tessarines", 0)->inquire("ControllerCluster") != nullptr);
  EXPECT_TRUE(full.entry("Tessarines", 0)->inquire("ControllerCluster") != nullptr);
  EXPECT_TRUE(full.entry("Tessarines", 0)->inquire("ServiceGroupIDList") != nullptr);
  EXPECT_EQ(full.count("ControllerClusters"), 1u);
}

// These three views work on exactly one name. Null, an empty list and two names are refused alike,
// and known names do not help: shop and far both exist, yet the pair is refused.
TEST(TessarineViews, OneNameViewsRefuseNoneOrSeveral) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  Names none({});
  Names two({"shop", "far"});
  // The cast gives the braced list one element type; a bare nullptr beside two NVList pointers
  // would not let the loop deduce it.
  for (NVList* wrong : {static_cast<NVList*>(nullptr), &none.list, &two.list}) {
    for (char* text : {Tessarine::get_grpstate_JSON(wrong, nullptr), Tessarine::get_showplan_JSON(wrong),
                       Tessarine::get_globalclus_JSON(wrong)}) {
      Answer a(text);
      ASSERT_TRUE(a.ok()) << a.text();
      EXPECT_EQ(a.message_ids(), Ints{30067});
      EXPECT_EQ(a.first_message(), "Invalid request. Incorrect parameters");
      EXPECT_EQ(a.exit_code(), 1);
    }
  }
}

// far is controlled by A, yet its groups are listed from the local model, and the controller
// entries name what to ask A for. A name that does not exist gives no group and exit code 1.
TEST(TessarineViews, GroupStatesListRegisteredMembersWithTheirControllers) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  Names unknown({"nope"});
  Answer u(Tessarine::get_grpstate_JSON(&unknown.list, nullptr));
  EXPECT_EQ(u.message_ids(), Ints{40242});
  EXPECT_EQ(u.count("ServiceGroups"), 0u);
  EXPECT_EQ(u.exit_code(), 1);

  Names remote({"far"});
  Answer a(Tessarine::get_grpstate_JSON(&remote.list, nullptr));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(members(a.object()),
            (Strings{"ServiceGroups", "ErrorMessages", "ControllerAttributes", "ControllerClusters", "ExitCode"}));
  ASSERT_EQ(a.count("ServiceGroups"), 2u);
  EXPECT_EQ(members(a.entry("ServiceGroups", 0)), (Strings{"Name", "State", "ClusterType"}));
  EXPECT_EQ(texts(a.object(), "ControllerAttributes"), (Strings{"State", "FaultedNodeList"}));
  // A:app is also held by shop, which this cluster controls: only A:cache goes to A.
  ASSERT_EQ(a.count("ControllerClusters"), 1u);
  EXPECT_EQ(texts(a.entry("ControllerClusters", 0), "ObjectNames"), Strings{"A:cache"});
  EXPECT_EQ(a.exit_code(), 0);
}

// For far the answer holds just the pointer to A: no message, no groups and still exit code 0. A
// caller must look at ControllerClusters before it takes the empty group list for a plan.
TEST(TessarineViews, ShowplanOfAnotherControllersTessarineOnlyPointsThere) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  Names remote({"far"});
  Answer a(Tessarine::get_showplan_JSON(&remote.list));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(members(a.object()), (Strings{"ControllerClusters", "ErrorMessages", "ExitCode", "ServiceGroups"}));
  ASSERT_EQ(a.count("ControllerClusters"), 1u);
  EXPECT_EQ(str(a.entry("ControllerClusters", 0), "Name"), "A");
  EXPECT_EQ(texts(a.entry("ControllerClusters", 0), "ObjectNames"), Strings{"far"});
  EXPECT_EQ(a.count("ErrorMessages"), 0u);
  EXPECT_EQ(a.count("ServiceGroups"), 0u);
  EXPECT_EQ(a.exit_code(), 0);

  Names unknown({"nope"});
  // In contrast to the remote case, an unknown name is a failure, told by a message and exit code
  // 1.
  Answer u(Tessarine::get_showplan_JSON(&unknown.list));
  ASSERT_TRUE(u.ok()) << u.text();
  EXPECT_EQ(u.message_ids(), Ints{40242});
  EXPECT_EQ(u.first_message(), "Tessarine nope does not exist");
  EXPECT_EQ(u.count("ServiceGroups"), 0u);
  EXPECT_EQ(u.exit_code(), 1);
}

// A row sets up local:db and the two other groups of shop, then checks the verdict for local:db
// and for the whole Tessarine. The rows also show precedence: online beats authority, authority
// beats what the remote cluster reports, and a faulted remote cluster beats the state of the group
// there.
TEST(TessarineViews, ShowplanGivesEachGroupItsReason) {
  // By the rows, remote_state 0 reads as a faulted remote cluster. With remote_state 1, a global
  // db that is neither online nor has authority reads remote_sg_state 0 as offline, 1 as online
  // and 3 as faulted, while 2 gives no reason. The field all_global is for web and app, and named
  // says whether db has a remote cluster name.
  struct Row {
    const char* name;
    s32 global, online, authority, remote_state, remote_sg_state;
    bool all_global, named;
    const char* global_word;
    const char* can;  // null: no "CanBeOnline" and no "Reason"
    const char* reason;
  } rows[] = {
      {"plain online", 0, 1, 0, 1, 0, false, true, "No", "Yes", "Already online."},
      {"plain offline", 0, 0, 0, 1, 0, false, true, "No", "Yes", "Non global service group"},
      {"authority online", 1, 1, 1, 1, 1, true, true, "Yes", "Yes", "Already online."},
      {"authority offline", 1, 0, 1, 1, 1, true, true, "Yes", "Yes", "Service group has authority."},
      {"remote cluster faulted", 1, 0, 0, 0, 1, true, true, "Yes", "Yes",
       "Remote cluster east faulted. -force option will be used to online the group."},
      {"offline remotely", 1, 0, 0, 1, 0, true, true, "Yes", "Yes", "Offline on remote cluster east."},
      {"faulted remotely", 1, 0, 0, 1, 3, true, true, "Yes", "Yes",
       "Faulted on remote cluster east. -force option will be used to online the group."},
      {"online remotely, all global", 1, 0, 0, 1, 1, true, true, "Yes", "No",
       "Online on remote cluster east. -switch option will be used to switch global service group."},
      {"online remotely beside a plain group", 1, 0, 0, 1, 1, false, true, "Yes", "No",
       "Online on remote cluster east. At least one service group in tessarine is not global."},
      {"another remote state", 1, 0, 0, 1, 2, true, true, "Yes", nullptr, nullptr},
      {"no remote cluster name", 1, 0, 0, 1, 1, true, false, "Yes", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new model for each row, so the flags, states and cluster name set for one row cannot
    // decide the next.
    BusinessModelScope model;
    BusinessModelScope::snapshot(kModel);
    ServiceGroup* db = ServiceGroup::find("local:db");
    ServiceGroup* web = ServiceGroup::find("local:web");
    ServiceGroup* app = ServiceGroup::find("A:app");
    db->set_global_flag(row.global);
    db->set_state(row.online ? SG_ONLINE : SG_OFFLINE);
    db->set_local_clus_sg_authority(row.authority);
    db->set_remote_clus_state(row.remote_state);
    db->set_remote_cluster_sg_state(row.remote_sg_state);
    if (row.named) {
      db->set_remote_cluster_name("east");
    } else {
      db->remove_attribute("RemoteClusterName");
    }
    // web and app must not refuse the start themselves. With all_global they are global with
    // authority, without it they are plain, and the rows above give Yes for both kinds, so a
    // refusal can only come from db.
    for (ServiceGroup* other : {web, app}) {
      other->set_global_flag(row.all_global ? 1 : 0);
      other->set_local_clus_sg_authority(1);
    }
    Names shop({"shop"});
    Answer a(Tessarine::get_showplan_JSON(&shop.list));
    ASSERT_TRUE(a.ok()) << a.text();
    ASSERT_EQ(a.count("ServiceGroups"), 3u);
    NVList* entry = a.entry("ServiceGroups", 1);
    EXPECT_EQ(str(entry, "Name"), "local:db");
    EXPECT_EQ(str(entry, "Global"), row.global_word);
    if (row.can == nullptr) {
      EXPECT_EQ(members(entry), (Strings{"Name", "Global"}));
    } else {
      EXPECT_EQ(members(entry), (Strings{"Name", "Global", "CanBeOnline", "Reason"}));
      EXPECT_EQ(str(entry, "CanBeOnline"), row.can);
      EXPECT_EQ(str(entry, "Reason"), row.reason);
    }
    // Only an explicit No stops the whole start. For example, the row "online remotely, all
    // global" has No and gives "cannot be started", while "another remote state" has no verdict at
    // all and still gives "can be started".
    const bool refused = row.can != nullptr && std::string(row.can) == "No";
    EXPECT_EQ(a.first_message(), refused ? "tessarine shop cannot be started." : "tessarine shop can be started.");
    // The message id and the exit code are the same for both outcomes, so a tool has to read the
    // text or the CanBeOnline of the groups to tell them apart.
    EXPECT_EQ(a.message_ids(), Ints{40234});
    EXPECT_EQ(a.exit_code(), 0);
  }
}

// The state of the Tessarine itself decides this message; no group is set online here. The
// ServiceGroups member is still written, and ControllerClusters is absent because shop is
// controlled here.
TEST(TessarineViews, ShowplanOfAnOnlineTessarineSaysSo) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  Tessarine::find("shop")->set_state(tzq_online);
  Names shop({"shop"});
  Answer a(Tessarine::get_showplan_JSON(&shop.list));
  EXPECT_EQ(a.first_message(), "tessarine shop already online.");
  EXPECT_EQ(members(a.object()), (Strings{"ErrorMessages", "ExitCode", "ServiceGroups"}));
}

// Null, an empty list and a list of names mean three things to this view: all Tessarines, none,
// and those named. A Tessarine without dependencies is passed over in silence in the first case,
// but gets message 40236 when it is named.
TEST(TessarineViews, GroupDependenciesOfNamedAndOfAllTessarines) {
  {
    BusinessModelScope model;
    BusinessModelScope::snapshot(R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}],
      "ServiceGroups": [{"GroupName": "web", "ClusterName": "local"}],
      "Tessarines": [{"Name": "solo", "ServiceGroupList": ["local:web"], "ControllerCluster": "local"}]})");
    Answer a(Tessarine::get_dependency_JSON(nullptr));
    ASSERT_TRUE(a.ok()) << a.text();
    EXPECT_EQ(a.message_ids(), Ints{40231});
    EXPECT_EQ(a.first_message(), "No Service Group dependencies are configured");
    EXPECT_EQ(a.count("Tessarines"), 0u);
    EXPECT_EQ(a.exit_code(), 1);
  }
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  Answer all(Tessarine::get_dependency_JSON(nullptr));
  ASSERT_TRUE(all.ok()) << all.text();
  EXPECT_TRUE(all.message_ids().empty());  // Tessarines without any say nothing
  ASSERT_EQ(all.count("Tessarines"), 1u);
  NVList* shop = all.entry("Tessarines", 0);
  EXPECT_EQ(str(shop, "Name"), "shop");
  NVList* dep = shop->inquire("Dependencies")->getvlist()->head()->getnvlist();
  EXPECT_EQ(str(dep, "ParentSG"), "local:web");
  EXPECT_EQ(str(dep, "ChildSG"), "local:db");

  // nope gives 40242, and far, which exists but has no dependency among its groups, gives 40236;
  // the messages come in the order of the names.
  Names names({"nope", "far", "shop"});
  Answer named(Tessarine::get_dependency_JSON(&names.list));
  EXPECT_EQ(named.message_ids(), (Ints{40242, 40236}));
  EXPECT_EQ(named.count("Tessarines"), 1u);
  Names empty({});
  Answer none(Tessarine::get_dependency_JSON(&empty.list));
  EXPECT_EQ(none.count("Tessarines"), 0u);
  EXPECT_TRUE(none.message_ids().empty());
}

// An entry names the cluster of a global group and the group itself. With no global group the
// GLOBAL_CLUSTERS member is left out altogether and the exit code is 1, so a reader must test for
// the member first.
TEST(TessarineViews, GlobalClustersGiveOneEntryPerGlobalGroup) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  Names shop({"shop"});
  Answer before(Tessarine::get_globalclus_JSON(&shop.list));
  ASSERT_TRUE(before.ok()) << before.text();
  EXPECT_FALSE(before.has("GLOBAL_CLUSTERS"));
  EXPECT_EQ(before.exit_code(), 1);

  for (const char* g : {"local:web", "local:db", "A:app"}) ServiceGroup::find(g)->set_global_flag(1);
  // web goes back to 0 so that its flag has been set and holds 0; it must count as not global,
  // which leaves db and app.
  ServiceGroup::find("local:web")->set_global_flag(0);
  Answer a(Tessarine::get_globalclus_JSON(&shop.list));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(members(a.object()), (Strings{"GLOBAL_CLUSTERS", "ErrorMessages", "ExitCode"}));
  ASSERT_EQ(a.count("GLOBAL_CLUSTERS"), 2u);
  EXPECT_EQ(str(a.entry("GLOBAL_CLUSTERS", 0), "Name"), "local");
  EXPECT_EQ(texts(a.entry("GLOBAL_CLUSTERS", 0), "ObjectNames"), Strings{"local:db"});
  EXPECT_EQ(str(a.entry("GLOBAL_CLUSTERS", 1), "Name"), "A");
  EXPECT_EQ(texts(a.entry("GLOBAL_CLUSTERS", 1), "ObjectNames"), Strings{"A:app"});
  EXPECT_EQ(a.exit_code(), 0);

  Names unknown({"nope"});
  Answer u(Tessarine::get_globalclus_JSON(&unknown.list));
  EXPECT_EQ(u.message_ids(), Ints{40242});
  EXPECT_EQ(u.exit_code(), 1);
}

// Two reasons for an empty answer are kept apart: no Tessarines at all gives 40241, Tessarines
// without machines give 40273.
TEST(TessarineViews, VminfoWithoutTessarinesOrMachinesSaysWhy) {
  {
    BusinessModelScope empty;
    Answer a(Tessarine::vminfo_json(nullptr, nullptr));
    ASSERT_TRUE(a.ok()) << a.text();
    EXPECT_EQ(a.message_ids(), Ints{40241});
    EXPECT_EQ(a.exit_code(), 1);
  }
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  Names names({"nope", "shop"});
  Answer a(Tessarine::vminfo_json(&names.list, nullptr));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.message_ids(), (Ints{40242, 40273}));
  EXPECT_EQ(members(a.object()), (Strings{"Tessarines", "ErrorMessages", "ExitCode"}));
  EXPECT_EQ(a.exit_code(), 1);
}

// Machines: the local cluster runs on vm-L, the one-node cluster "vmc" on vm-1. "shop"
// holds the local group web (on vm-L), vmc:app (on vm-1) and vmc:db (no switch set, so no
// machine); "plain" holds only vmc:db.
const char* kMachines = R"({
  "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}, {"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"}],
  "VirtualMachines": [{"Id": "vm-L", "Name": "dc:here", "Platform": "kvm", "Type": "qemu"},
                      {"Id": "vm-1", "Name": "dc:vm1", "Platform": "esx", "Type": "vmware"}],
  "Hosts": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "NodeName": "n0", "HostID": "h0", "VirtualMachineID": "vm-L"},
            {"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "NodeName": "n1", "HostID": "h1", "VirtualMachineID": "vm-1"}],
  "ServiceGroups": [{"GroupName": "web", "ClusterName": "local", "ID": "sg-1", "VMStart": "true"},
                    {"GroupName": "app", "ClusterName": "vmc", "ID": "sg-7", "VMStart": "true", "VMStop": "true"},
                    {"GroupName": "db", "ClusterName": "vmc"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["local:web", "vmc:app", "vmc:db"], "ControllerCluster": "local"},
                 {"Name": "plain", "ServiceGroupList": ["vmc:db"], "ControllerCluster": "local"}]})";

// The base class scope is built first and taken down last, so the constructor and destructor
// bodies here both run while the business model exists.
class MachineModel : public BusinessModelScope {
 public:
  MachineModel() {
    // Must come before the snapshot: init() installs the reader for machine records and the links
    // to hosts, and the snapshot depends on both to create the machines and tie them to their
    // nodes.
    VirtualMachine::init();
    snapshot(kMachines);
    // Recorded states that the views must not trust for a local group.
    VirtualMachine::find("vm-L")->set_state(VM_OFFLINE);
    VirtualMachine::find("vm-1")->set_state(VM_OFFLINE);
  }
  // Runs before the base destructor, so the machines and their links go while the scope of the
  // model is still there.
  ~MachineModel() { VirtualMachine::destroy(); }
};

// web belongs to the cluster that answers, so its machine is given as VM_ONLINE although the
// record says VM_OFFLINE. app belongs to vmc and shows the recorded state.
TEST(TessarineViews, GroupStatesWithMachinesGiveALocalGroupsMachineAsUp) {
  MachineModel model;
  Names shop({"shop"});
  Options vmstate({"-vmstate"});
  Answer a(Tessarine::get_grpstate_JSON(&shop.list, &vmstate.list));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(texts(a.object(), "ControllerAttributes"), (Strings{"State", "FaultedNodeList", "VMState"}));
  ASSERT_EQ(a.count("ServiceGroups"), 3u);
  NVList* web = a.entry("ServiceGroups", 0);
  EXPECT_EQ(members(web), (Strings{"Name", "State", "ClusterType", "VMName", "VMState", "Platform"}));
  // The name in the model is dc:here; VMName is the piece after the colon.
  EXPECT_EQ(str(web, "VMName"), "here");
  EXPECT_EQ(web->inquire("VMState")->gets32(), VM_ONLINE);
  EXPECT_EQ(str(web, "Platform"), "kvm");
  NVList* app = a.entry("ServiceGroups", 1);
  EXPECT_EQ(app->inquire("VMState")->gets32(), VM_OFFLINE);
  EXPECT_EQ(str(app, "VMName"), "vm1");
  // db has no start or stop switch, hence no machine, and its machine values read as empty texts
  // and 0.
  NVList* db = a.entry("ServiceGroups", 2);
  EXPECT_EQ(str(db, "VMName"), "");
  EXPECT_EQ(db->inquire("VMState")->gets32(), 0);
  EXPECT_EQ(str(db, "Platform"), "");

  Answer without(Tessarine::get_grpstate_JSON(&shop.list, nullptr));
  EXPECT_EQ(members(without.entry("ServiceGroups", 0)), (Strings{"Name", "State", "ClusterType"}));
}

// Naming VMState in the request is not enough: without -vmstate the entry holds the name alone.
TEST(TessarineViews, GroupValueGivesTheMachineStateOnlyWithTheOption) {
  MachineModel model;
  for (bool with : {false, true}) {
    VList objects;
    NVList* o = new NVList();
    o->append("ObjectName", text_dup("vmc:app"), 0);
    NVList* attrs = new NVList(false, true);
    attrs->append("VMState", static_cast<s32>(0));
    o->append("AttributeNames", attrs, 0);
    objects.append(o, 0);
    Options vmstate({"-vmstate"});
    Answer a(ServiceGroup::get_value_JSON(&objects, with ? &vmstate.list : nullptr));
    ASSERT_TRUE(a.ok()) << a.text();
    NVList* entry = a.entry("ServiceGroups", 0);
    EXPECT_EQ(members(entry), with ? (Strings{"Name", "VMState"}) : Strings{"Name"});
    if (with) {
      EXPECT_EQ(entry->inquire("VMState")->gets32(), VM_OFFLINE);
    }
  }
}

// One entry stands for one group with a machine, not for one Tessarine: shop gives two, for web
// and app, while vmc:db has no switches and so adds none, neither in shop nor in plain.
TEST(TessarineViews, VminfoListsTheMachinesOfRegisteredMembers) {
  MachineModel model;
  // A member that is not (or no longer) registered is passed over.
  Tessarine::find("shop")->get_service_group_list()->insert("vmc:gone", static_cast<s32>(0));
  // The option adds ID and VMId; the named call further down has the other six members without
  // them.
  Options details({"-details"});
  Answer a(Tessarine::vminfo_json(nullptr, &details.list));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_TRUE(a.message_ids().empty());  // "plain" has none, but the view is not empty
  ASSERT_EQ(a.count("Tessarines"), 2u);
  NVList* web = a.entry("Tessarines", 0);
  EXPECT_EQ(members(web), (Strings{"Name", "ServiceGroup", "ID", "VMName", "VMId", "VMType", "VMStart", "VMStop"}));
  EXPECT_EQ(str(web, "Name"), "shop");
  EXPECT_EQ(str(web, "ServiceGroup"), "local:web");
  EXPECT_EQ(str(web, "ID"), "sg-1");
  EXPECT_EQ(str(web, "VMId"), "vm-L");
  // VMType carries the Platform of the model, kvm, not its Type, qemu.
  EXPECT_EQ(str(web, "VMType"), "kvm");
  // The switches are texts in the model and numbers here: true becomes 1, and the VMStop that web
  // does not have becomes 0.
  EXPECT_EQ(web->inquire("VMStart")->gets32(), 1);
  EXPECT_EQ(web->inquire("VMStop")->gets32(), 0);
  NVList* app = a.entry("Tessarines", 1);
  EXPECT_EQ(str(app, "VMName"), "vm1");
  EXPECT_EQ(app->inquire("VMStop")->gets32(), 1);
  EXPECT_EQ(a.exit_code(), 0);

  Names shop({"shop"});
  Answer named(Tessarine::vminfo_json(&shop.list, nullptr));
  ASSERT_EQ(named.count("Tessarines"), 2u);
  EXPECT_TRUE(named.message_ids().empty());
  EXPECT_EQ(members(named.entry("Tessarines", 0)),
            (Strings{"Name", "ServiceGroup", "VMName", "VMType", "VMStart", "VMStop"}));
  // Asked for alone, plain leaves the view empty, so the silence of the first call turns into
  // message 40273 and exit code 1.
  Names plain({"plain"});
  Answer none(Tessarine::vminfo_json(&plain.list, nullptr));
  EXPECT_EQ(none.count("Tessarines"), 0u);
  EXPECT_EQ(none.message_ids(), Ints{40273});
  EXPECT_EQ(none.first_message(), "No VirtualMachines are configured for VM start stop");
  EXPECT_EQ(none.exit_code(), 1);
}

}  // namespace
