// State reports of service groups: what a report stores, when it is a state change, who may
// report which groups, and the forwards to the controllers and standbys of the Tessarines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/ServiceGroupTesting.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace {

using sg_testing::GroupFixture;
using sg_testing::snap;

// local:app is held by T1 (controller c2, standby local) and T2 (controller local, standby
// c3) and T3 (controller c2 again); c2:db by T1 only.
const char kGroups[] = R"([{"GroupName": "app", "ClusterName": "local"}, {"GroupName": "db", "ClusterName": "c2"},
                           {"GroupName": "ClusterService", "ClusterName": "local"}])";
// The list value 1 stands for the controller and 2 for the standby. T1 and T2 name the local
// cluster in one role each, to prove that it is left out, and T3 names c2 once more, to prove that
// a target is not served twice. T3 has no list and so adds no standby.
const char kTessarines[] = R"([
  {"Name": "T1", "ServiceGroupList": ["local:app", "c2:db"], "ControllerCluster": "c2",
   "ControllerClusterList": [{"Name": "c2", "Value": 1}, {"Name": "local", "Value": 2}]},
  {"Name": "T2", "ServiceGroupList": ["local:app"], "ControllerCluster": "local",
   "ControllerClusterList": [{"Name": "local", "Value": 1}, {"Name": "c3", "Value": 2}]},
  {"Name": "T3", "ServiceGroupList": ["local:app"], "ControllerCluster": "c2"}])";

// The caller owns the result. The flag for bad input is dropped, so callers that care test the
// pointer for null.
std::unique_ptr<NVList> parse(const char* text) {
  bool bad = false;
  return std::unique_ptr<NVList>(ObjectCache::extract_one_object(text, &bad));
}

// The answer's one record: "MessageId Message ExitCode".
std::string answer_line(char* text) {
  // The parsed list is read after the text is freed, so it must hold its own copies of the
  // strings.
  std::unique_ptr<NVList> a = parse(text);
  delete[] text;
  if (a == nullptr) return "(no answer)";
  NVElem* records = a->inquire("ErrorMessages");
  NVElem* code = a->inquire("ExitCode");
  // An answer of another shape becomes a readable mismatch in the failing test instead of a null
  // dereference below.
  if (records == nullptr || records->getvlist()->count() != 1 || code == nullptr) return "(bad answer)";
  NVList* r = records->getvlist()->head()->getnvlist();
  return std::to_string(r->inquire("MessageId")->gets32()) + " " + r->inquire("Message")->getstr() + " " +
         std::to_string(code->gets32());
}

// An object {"ObjectName", "Attributes"} of a report.
std::string object(const std::string& name, const std::string& attributes) {
  // The attributes come as attr() texts joined with commas; the brackets of the array are added
  // here.
  return R"({"ObjectName": ")" + name + R"(", "Attributes": [)" + attributes + "]}";
}
// The value is raw JSON, so the caller chooses its type: 4 makes an integer and "\"4\"" a string.
// Several tests depend on this to show that a value of the wrong type is passed over.
std::string attr(const char* name, const std::string& json_value) {
  return std::string(R"({"AttributeName": ")") + name + R"(", "Value": )" + json_value + "}";
}

// The "Value" of an attribute record as text.
std::string str_of_value(NVList* record) {
  // Missing records and missing values give "(none)", which keeps them apart from a forwarded 0.
  // Lists give "(other)" and are checked by their type.
  NVElem* v = record != nullptr ? record->inquire("Value") : nullptr;
  if (v == nullptr) return "(none)";
  if (v->vtype() == VTYPE_S32) return std::to_string(v->gets32());
  if (v->vtype() == VTYPE_STR) return v->getstr();
  return "(other)";
}

// Each test starts with the three Tessarines above and drives ServiceGroup::update() through
// report(). The inherited peers_ and log_ then show what was sent to other clusters and what was
// logged.
class Updates : public GroupFixture {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    model_testing::BusinessModelScope::snapshot(snap(kGroups, kTessarines));
    app = group("local:app");
    db = group("c2:db");
    // Loading the model may log messages of its own; clearing them lets a test count just what its
    // reports cause.
    log_.clear();
  }
  // The jobs go before the base class takes the model down, so none of them is left to run for the
  // next test. The inner loop repeats because several tasks may share one name.
  void TearDown() override {
    // The standby role of the model starts the controller protocol's jobs.
    for (const char* job : {"HB_TO_STANDBY", "HB_FROM_CONTROLLER", "QUERY_TO_CONTROLLER_LIST"}) {
      while (TZQTaskScheduler::find_task(job) != nullptr) TZQTaskScheduler::remove_tasks(job);
    }
    GroupFixture::TearDown();
  }
  // Applies the report `objects` (a JSON array) as `sender` sends it; the answer line.
  std::string report(const std::string& objects, bool from_tool = true, const char* sender = "local") {
    // The list as the parser gives it: the entries need not pass the operation record's checks.
    std::unique_ptr<NVList> data = parse((R"({"Objects": )" + objects + "}").c_str());
    // The parsed data must outlive the call: while update() runs, its entries borrow the node list
    // and the texts straight from the report. With from_tool true the changes are forwarded; the
    // sender must match the cluster of a group for its entry to count.
    return answer_line(ServiceGroup::update(data->inquire("Objects")->getvlist(), from_tool, sender));
  }

  // Borrowed from the registry, not owned. A test that loads another snapshot looks its groups up
  // afresh.
  ServiceGroup* app = nullptr;
  ServiceGroup* db = nullptr;
};

// The texts are compared exactly: "DOWN" gives 0 while "down" counts as up and gives 1, and a
// scope other than "Global" gives 0.
TEST_F(Updates, TheGlobalGroupValuesAreStoredAsTheirTextsSay) {
  struct Row {
    const char* attribute;
    const char* value;
    // A pointer to the getter lets one loop check attributes that are read by different methods.
    s32 (ServiceGroup::*get)() const;
    s32 expected;
  } rows[] = {
      {"RemoteClusterState", "\"DOWN\"", &ServiceGroup::get_remote_clus_state, 0},
      {"RemoteClusterState", "\"UP\"", &ServiceGroup::get_remote_clus_state, 1},
      {"RemoteClusterState", "\"down\"", &ServiceGroup::get_remote_clus_state, 1},
      {"Sgscope", "\"Global\"", &ServiceGroup::get_sg_scope, 1},
      {"Sgscope", "\"Local\"", &ServiceGroup::get_sg_scope, 0},
      {"Lstate", "4", &ServiceGroup::get_local_clus_sg_state, 4},
      {"RemoteClusterSgState", "2", &ServiceGroup::get_remote_cluster_sg_state, 2},
      {"GlobalGroupAuthority", "1", &ServiceGroup::get_local_clus_sg_authority, 1},
      // A value of another type is ignored: the default stays.
      {"Lstate", "\"4\"", &ServiceGroup::get_local_clus_sg_state, 16},
      {"Sgscope", "1", &ServiceGroup::get_sg_scope, 16},
  };
  for (const Row& r : rows) {
    // Clears what earlier rows stored. Without this the last two rows, which expect the default
    // 16, would read the 4 and the 0 left by the valid rows before them.
    app->remove_attribute("Sgscope");
    app->remove_attribute("Lstate");
    EXPECT_EQ(report("[" + object("local:app", attr(r.attribute, r.value)) + "]"), "50066 Update Successful 0");
    EXPECT_EQ((app->*r.get)(), r.expected) << r.attribute << " " << r.value;
  }
  // Outside the table because its getter returns text and not a number.
  report("[" + object("local:app", attr("RemoteClusterName", "\"far\"")) + "]");
  EXPECT_STREQ(app->get_remote_cluster_name(), "far");
  // None of these is a state change: nothing was forwarded.
  EXPECT_TRUE(peers_.sends().empty());
}

TEST_F(Updates, TheInfrastructureGroupsAreNotCountedOnline) {
  std::string json = R"({"Objects": [)" + object("vmc:ClusterService", attr("State", "4")) + "," +
                     object("vmc:app", attr("State", "4")) + "," + object("vmc:web", attr("State", "1")) + "," +
                     object("vmc:half", attr("State", "12")) + "," + object("vmc:odd", attr("State", "\"4\"")) +
                     R"(, "not an object", {"ObjectName": 7, "Attributes": []}]})";
  std::unique_ptr<NVList> data = parse(json.c_str());
  // Two entries count: app with 4, and half with 12, which is 8 + 4 and so has the online bit.
  // ClusterService is left out by name, web is offline, the state of odd is a string, and the last
  // two are no proper objects. The groups need not exist in the model, as just the report is read.
  EXPECT_EQ(ServiceGroup::get_online_sg_count(data->inquire("Objects")->getvlist()), 2);
  EXPECT_EQ(ServiceGroup::get_online_sg_count(nullptr), 0);
  struct Row {
    const char* name;
    bool infra;
  } rows[] = {{"c:ClusterService", true}, {"c:HXCAppMonHBSG", true}, {"c:HXCInfraSG", true},
              {"c:TZQHAService", true},   {"ClusterService", false}, {"c:clusterservice", false},
              {"c:app", false},           {"c:", false},             {nullptr, false}};
  // The name must have a cluster before the colon and match the built-in list in exact case. "c:"
  // gives false because the loop stops at the empty entry that ends the list before comparing with
  // it.
  for (const Row& r : rows) EXPECT_EQ(ServiceGroup::is_infra_group(r.name), r.infra) << (r.name ? r.name : "null");
}

// T1 gives c2 and drops local, T2 drops local and gives c3, and T3 gives c2 again, which the entry
// has already reached. That leaves two sends, in the order in which the targets were first met.
TEST_F(Updates, ALocalReportGoesOnceToEachControllerAndStandbyButNotToItself) {
  EXPECT_EQ(report("[" + object("local:app", attr("State", "4") + "," + attr("NewFault", "0")) + "]"),
            "50066 Update Successful 0");
  EXPECT_EQ(app->get_state(), SG_ONLINE);
  std::vector<sg_testing::SentOp> sent = GroupFixture::sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].uuid, "270c1b08-0000-4000-8000-4f3f146eb578");
  EXPECT_EQ(sent[1].uuid, "532a7b8e-0000-4000-8000-0328a8d05a8e");
  for (const sg_testing::SentOp& s : sent) {
    EXPECT_EQ(s.type(), "-update");
    EXPECT_STREQ(s.op->get_object_type(), "ServiceGroup");
    EXPECT_STREQ(s.op->get_source_cluster(), "local");
    // A forward must not pass for an operation of the local tool, since that is what makes
    // update() send changes on.
    EXPECT_FALSE(s.op->is_cli_operation());
    ASSERT_EQ(s.op->get_objects()->count(), 1);
    EXPECT_EQ(str_of_value(s.op->get_object_attribute("local:app", "State")), "4");
    EXPECT_EQ(str_of_value(s.op->get_object_attribute("local:app", "NewFault")), "0");
    // Not a global group: no global values.
    EXPECT_EQ(s.op->get_object_attribute("local:app", "Lstate"), nullptr);
  }
  // One message is logged per target, just before its send, in the same order as the sends.
  EXPECT_EQ(log_.texts(50054), (std::vector<std::string>{"Sending state update to cluster [270c1b08-0000-4000-8000-4f3f146eb578]",
                                                         "Sending state update to cluster [532a7b8e-0000-4000-8000-0328a8d05a8e]"}));
}

// A group named twice in one report reaches each target once, with what its first entry said;
// the group itself takes every entry in turn.
TEST_F(Updates, AGroupReportedTwiceInOneReportIsForwardedOnceWithItsFirstEntry) {
  // "LOCAL:APP" resolves to the same object as "local:app", and the record of forwarded groups is
  // kept by object, so a different spelling does not cause a second forward.
  EXPECT_EQ(report("[" + object("local:app", attr("State", "1") + "," + attr("NewFault", "0")) + "," +
                   object("LOCAL:APP", attr("State", "4") + "," + attr("NewFault", "0")) + "]"),
            "50066 Update Successful 0");
  // The second entry is applied here after the first, so the group ends online with 4 while the
  // forwards below carry the 1.
  EXPECT_EQ(app->get_state(), SG_ONLINE);
  std::vector<sg_testing::SentOp> sent = GroupFixture::sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const sg_testing::SentOp& s : sent) {
    ASSERT_EQ(s.op->get_objects()->count(), 1);
    EXPECT_EQ(str_of_value(s.op->get_object_attribute("local:app", "State")), "1");
  }
}

TEST_F(Updates, APeersReportChangesItsGroupsAndIsNotSentOn) {
  // With from_tool false the change is applied and the forwarding step is skipped, although db is
  // held by T1.
  EXPECT_EQ(report("[" + object("c2:db", attr("State", "1")) + "]", false, "c2"), "50066 Update Successful 0");
  EXPECT_EQ(db->get_state(), SG_OFFLINE);
  EXPECT_TRUE(peers_.sends().empty());
  // Another cluster's group is not the sender's to report; neither is any group for a local
  // tool other than the local ones.
  EXPECT_EQ(report("[" + object("c2:db", attr("State", "4")) + "," + object("local:app", attr("State", "4")) + "]",
                   false, "c3"),
            "50066 Update Successful 0");
  EXPECT_EQ(report("[" + object("c2:db", attr("State", "4")) + "]"), "50066 Update Successful 0");
  // A report without a known sender matches no cluster, so its entries are refused like those of a
  // wrong one.
  EXPECT_EQ(report("[" + object("c2:db", attr("State", "4")) + "]", false, nullptr), "50066 Update Successful 0");
  EXPECT_EQ(db->get_state(), SG_OFFLINE);
  EXPECT_EQ(app->get_state(), SG_UNKNOWN);
  // One warning per refused entry: two from c3, one from the local tool and one without a sender.
  // The answers still say success, so the log is the place where a refusal shows.
  EXPECT_EQ(log_.count(0), 4u);
  EXPECT_TRUE(peers_.sends().empty());
}

TEST_F(Updates, OnlyFaultedNodesChangeNoStateUnlessAReportIsAwaited) {
  // Starts from a state other than the default, so that an unwanted change to 0 would be seen.
  app->set_state(SG_ONLINE);
  report("[" + object("local:app", attr("FaultedNodeList", R"(["n1", "n2"])")) + "]");
  ASSERT_NE(app->get_faulted_node_list(), nullptr);
  EXPECT_EQ(app->get_faulted_node_list()->count(), 2);
  EXPECT_EQ(app->get_state(), SG_ONLINE);
  EXPECT_TRUE(peers_.sends().empty());

  // With the flag set, a named attribute of any kind counts as a state change. The entry has no
  // State, so the new state keeps its starting value 0, and that is applied and forwarded.
  app->set_req_state_update_flag(1);
  report("[" + object("local:app", attr("FaultedNodeList", R"(["n3"])")) + "]");
  EXPECT_EQ(app->get_state(), 0);
  // Applying the report clears the flag, so later reports need a State again to count as a change.
  EXPECT_EQ(app->get_req_state_update_flag(), 0);
  std::vector<sg_testing::SentOp> sent = GroupFixture::sent();
  ASSERT_EQ(sent.size(), 2u);
  NVList* nodes = sent[0].op->get_object_attribute("local:app", "FaultedNodeList");
  ASSERT_NE(nodes, nullptr);
  EXPECT_EQ(nodes->inquire("Value")->vtype(), VTYPE_VLIST);
  // State and NewFault go into each forwarded object, even when the report did not name them.
  EXPECT_EQ(str_of_value(sent[0].op->get_object_attribute("local:app", "State")), "0");
}

TEST_F(Updates, AnEmptyReportSucceedsAndNoObjectsAreAnError) {
  EXPECT_EQ(report("[]"), "50066 Update Successful 0");
  // A missing list is an error with exit code 1, unlike the empty list above, which has nothing to
  // apply and succeeds.
  EXPECT_EQ(answer_line(ServiceGroup::update(nullptr, true)), "50065 No updates found 1");
  // Entries that are no objects, name no group or have no attribute list are passed over.
  EXPECT_EQ(report(R"([7, {"ObjectName": "local:nope", "Attributes": []}, {"ObjectName": "local:app"},
                       {"ObjectName": "local:app", "Attributes": {"State": 4}}])"),
            "50066 Update Successful 0");
  // The last entry did name a State of 4, but inside an object where a list of attribute records
  // is required, so nothing was applied.
  EXPECT_EQ(app->get_state(), SG_UNKNOWN);
}

// The values of a report entry are gathered afresh for each object. Here g1 carries the full set
// and g2 just a State, so a value of g1 found in g2 would mean that one entry leaked into the
// next.
TEST_F(Updates, EachGlobalGroupForwardsTheValuesOfItsOwnEntry) {
  model_testing::BusinessModelScope::snapshot(
      snap(R"([{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "local"}])",
           R"([{"Name": "T", "ServiceGroupList": ["local:g1", "local:g2"], "ControllerCluster": "c2"}])"));
  // The flag is set by hand because the records have none; without it the forwards would leave out
  // the global values altogether.
  group("local:g1")->set_global_flag(1);
  group("local:g2")->set_global_flag(1);
  report("[" +
         object("local:g1", attr("State", "4") + "," + attr("Sgscope", "\"Global\"") + "," + attr("Lstate", "4") +
                                "," + attr("RemoteClusterName", "\"far\"") + "," +
                                attr("RemoteClusterState", "\"DOWN\"") + "," + attr("RemoteClusterSgState", "2") +
                                "," + attr("GlobalGroupAuthority", "1")) +
         "," + object("local:g2", attr("State", "1")) + "]");
  std::vector<sg_testing::SentOp> sent = GroupFixture::sent();
  // Both groups have the same single target, so they travel as two objects of one operation and
  // not as two sends.
  ASSERT_EQ(sent.size(), 1u);
  TZQOperation* op = sent[0].op;
  ASSERT_EQ(op->get_objects()->count(), 2);
  EXPECT_EQ(str_of_value(op->get_object_attribute("local:g1", "Sgscope")), "Global");
  EXPECT_EQ(str_of_value(op->get_object_attribute("local:g1", "RemoteClusterState")), "DOWN");
  EXPECT_EQ(str_of_value(op->get_object_attribute("local:g1", "RemoteClusterName")), "far");
  EXPECT_EQ(str_of_value(op->get_object_attribute("local:g1", "Lstate")), "4");
  EXPECT_EQ(str_of_value(op->get_object_attribute("local:g1", "GlobalGroupAuthority")), "1");
  // Texts that the entry did not carry are left out of the forward, while the three numbers below
  // are sent as 0 even though the report never named them.
  for (const char* absent : {"Sgscope", "RemoteClusterName", "RemoteClusterState"})
    EXPECT_EQ(op->get_object_attribute("local:g2", absent), nullptr) << absent;
  for (const char* zero : {"Lstate", "RemoteClusterSgState", "GlobalGroupAuthority"})
    EXPECT_EQ(str_of_value(op->get_object_attribute("local:g2", zero)), "0") << zero;
}

TEST_F(Updates, ARequestForStatesRefreshesTheDiscoveryAndIsAcknowledged) {
  script_doubles::Doubles d;
  ASSERT_TRUE(d.dir.ok());
  std::string fifo = d.dir / "done";
  // The named pipe ties the test to the end of the script. Opening it to write waits for a reader,
  // and the test reads it after the answer has come, so the operation must not wait for the script
  // to finish or both would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write_text(d.dir / "opt/QLNSfxqh/bin/fxqhcmd.pl",
             "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> " + d.record + "; done\necho done > " +
                 fifo + "\n",
             0755);
  // The codes tell the failures apart: 2 for a wrong acknowledgement and 3 for a wrong text from
  // the pipe.
  int status = script_doubles::with_doubles(d, [&] {
    std::unique_ptr<NVList> data = parse(R"({"OperationType": "-request-state-update", "ObjectType": "ServiceGroup",
                                             "SourceCluster": "c2"})");
    std::unique_ptr<TZQOperation> op(TZQOperation::create_from_JSON_data(data.get()));
    char* text = ServiceGroup::process_operation(op.get(), true);
    std::unique_ptr<NVList> ack = parse(text);
    delete[] text;
    CHECK_OR(2, ack != nullptr && ack->inquire("OperationType") != nullptr &&
                    strcmp(ack->inquire("OperationType")->getstr(), "-ack") == 0 &&
                    strcmp(ack->inquire("ObjectType")->getstr(), "ServiceGroup") == 0);
    return read_text(fifo) == "done\n" ? 0 : 3;  // blocks until the script ran
  });
  EXPECT_RAN(status);
  // The script records its own path and then its arguments, one to a line, so this checks the
  // command, the order of its options and that it ran once.
  EXPECT_EQ(d.recorded(), "/opt/QLNSfxqh/bin/fxqhcmd.pl\n--family\nHXC\n--refresh\n--wait\n");
}

// The local cluster "vmc" is a virtual machine's one-node cluster.
TEST(UpdatesOnAMachine, TheOnlineCountGoesToTheMachineAndWithEveryForward) {
  model_testing::LogRecorder log;
  model_testing::BusinessModelScope model("", "vmc");
  model_testing::RecordingTransport peers;
  // The virtual machine registry has to exist before the snapshot fills it, and it is taken down
  // again by destroy() at the end of the test.
  VirtualMachine::init();
  model_testing::BusinessModelScope::snapshot(R"({
    "Clusters": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "Name": "vmc"}, {"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "ctl"}],
    "VirtualMachines": [{"Id": "vm-1", "Name": "dc:vm1", "Platform": "esx", "Type": "vmware"}],
    "Hosts": [{"ClusterUUID": "ee9c7fd7-0000-4000-8000-6e6bcfb95872", "NodeName": "n1", "HostID": "h1", "VirtualMachineID": "vm-1"}],
    "ServiceGroups": [{"GroupName": "app", "ClusterName": "vmc"}, {"GroupName": "ClusterService", "ClusterName": "vmc"}],
    "Tessarines": [{"Name": "shop", "ServiceGroupList": ["vmc:app"], "ControllerCluster": "ctl"}]})");
  // The host record ties the node of cluster vmc to this machine. If the local cluster had no
  // machine, update() would neither count the online groups nor wrap its forwards in a list.
  VirtualMachine* vm = VirtualMachine::find("vm-1");
  ASSERT_NE(vm, nullptr);
  std::string json = R"({"OperationType": "-update", "ObjectType": "ServiceGroup", "Objects": [)" +
                     object("vmc:ClusterService", attr("State", "4")) + "," + object("vmc:app", attr("State", "4")) +
                     "]}";
  std::unique_ptr<NVList> data = parse(json.c_str());
  std::unique_ptr<TZQOperation> op(TZQOperation::create_from_JSON_data(data.get()));
  // This form of update() names the local cluster, here vmc, as the sender, so both entries are
  // accepted.
  EXPECT_EQ(answer_line(ServiceGroup::update(op->get_objects(), true)), "50066 Update Successful 0");
  // Two groups were reported online, but ClusterService is an infrastructure group, which leaves a
  // count of 1.
  EXPECT_EQ(vm->get_online_sg_count(), 1);
  ASSERT_EQ(peers.sends().size(), 1u);
  EXPECT_EQ(peers.sends()[0].uuid, "e4774cdd-0000-4000-8000-a0793f86414e");
  std::unique_ptr<NVList> sent = parse(peers.sends()[0].text.c_str());
  std::unique_ptr<TZQOperation> list(TZQOperation::create_from_JSON_data(sent.get()));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->is_operation_list());
  EXPECT_STREQ(list->get_object_type(), "VirtualMachine");
  VList* ops = list->get_operation_list();
  // The count of the machine comes first and the group update second, and both reach the
  // controller in one message.
  ASSERT_EQ(ops->count(), 2);
  std::unique_ptr<TZQOperation> first(TZQOperation::create_from_JSON_data(ops->head()->getnvlist()));
  std::unique_ptr<TZQOperation> second(TZQOperation::create_from_JSON_data(ops->tail()->getnvlist()));
  EXPECT_STREQ(first->get_object_type(), "VirtualMachine");
  NVList* count = first->get_object_attribute("vm-1", "OnlineSGCount");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->inquire("Value")->gets32(), 1);
  EXPECT_STREQ(second->get_object_type(), "ServiceGroup");
  EXPECT_NE(second->get_object("vmc:app"), nullptr);
  // No Tessarine holds the infrastructure group: it stays here.
  EXPECT_EQ(second->get_object("vmc:ClusterService"), nullptr);
  VirtualMachine::destroy();
}

}  // namespace
