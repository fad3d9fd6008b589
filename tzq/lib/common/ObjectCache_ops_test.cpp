// The object cache's operations between daemons, over the recording peer transport: dumps and
// snapshots, liveness, snapshot requests and intake, and the configuration script.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Tessarine.h"
#include "lib/config/AnswerStatus.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;
using model_testing::ProbeSeam;
using model_testing::RecordingTransport;

// X (controlled by local) holds local:g1 and A:g2; Y (controlled by A) holds B:g3; Z holds
// B:g4 only (in neither the local cluster's list nor A's).
const char* kModel = R"({
  "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local", "ClusterAddresses": ["10.0.0.1"]},
               {"ClusterUUID": "4d25bb86-0000-4000-8000-8a32ce54d700", "Name": "A", "ClusterAddresses": ["10.0.0.2"]},
               {"ClusterUUID": "313de455-0000-4000-8000-bb0828324817", "Name": "B", "ClusterAddresses": ["10.0.0.3"]}],
  "Hosts": [{"ClusterUUID": "4d25bb86-0000-4000-8000-8a32ce54d700", "NodeName": "a1", "IPAddresses": ["10.0.1.2"]},
            {"ClusterUUID": "313de455-0000-4000-8000-bb0828324817", "NodeName": "b1", "IPAddresses": ["10.0.1.3"]}],
  "ServiceGroups": [{"GroupName": "g2", "ClusterName": "A"},
                    {"GroupName": "g1", "ClusterName": "local", "ChildActionPassword": "pw1"},
                    {"GroupName": "g3", "ClusterName": "B"},
                    {"GroupName": "g4", "ClusterName": "B"}],
  "Tessarines": [{"Name": "X", "ServiceGroupList": ["local:g1", "A:g2"], "ControllerCluster": "local"},
                 {"Name": "Y", "ServiceGroupList": ["B:g3"], "ControllerCluster": "A"},
                 {"Name": "Z", "ServiceGroupList": ["B:g4"], "ControllerCluster": "B"}],
  "Dependencies": [{"ParentSG": "local:g1", "ChildSG": "A:g2"},
                   {"ParentSG": "B:g3", "ChildSG": "A:g2"},
                   {"ParentSG": "B:g4", "ChildSG": "B:g3"}]})";

// Y also holds A:g2 and a local group, so that it is in both clusters' lists.
const char* kLocalY = R"({"GroupName": "g5", "ClusterName": "local"})";

std::string model_text() {
  std::string m = kModel;
  m.replace(m.find(R"({"GroupName": "g3")"), 0, std::string(kLocalY) + ", ");
  m.replace(m.find(R"(["B:g3"])"), 8, R"(["B:g3", "A:g2", "local:g5"])");
  return m;
}

struct Fixture {
  ProbeSeam probe{""};
  BusinessModelScope model;
  RecordingTransport transport;
  Fixture() {
    ObjectCache::DaemonSteps steps;
    steps.refresh_discovery = [] {};
    ObjectCache::set_daemon_steps(steps);
  }
  ~Fixture() { ObjectCache::set_daemon_steps(ObjectCache::DaemonSteps()); }
};

std::string take(char* text) {
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

TZQOperation* op(const std::string& json) {
  bool bad = false;
  NVList* data = ObjectCache::extract_one_object(json.c_str(), &bad);
  TZQOperation* o = TZQOperation::create_from_JSON_data(data);
  delete data;
  return o;
}

std::string run(const std::string& json, bool is_cli) {
  TZQOperation* o = op(json);
  std::string out = take(ObjectCache::process_operation(o, is_cli));
  TZQOperation::destroy_and_delete(o);
  return out;
}

TEST(ObjectCacheOps, DumpWithoutTessarinesIsAnEmptyObject) {
  Fixture f;
  LogRecorder log;
  const std::string dump = R"({"OperationType": "-dump", "ObjectType": "ObjectCache"})";
  EXPECT_EQ(run(dump, false), "{}");
  EXPECT_EQ(run(dump, true), "{}");
  EXPECT_EQ(log.count(40135), 2u);
}

TEST(ObjectCacheOps, DumpNamesUnknownTessarinesAndHidesThePassword) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  EXPECT_EQ(run(R"({"OperationType": "-dump", "ObjectType": "ObjectCache", "ObjectNames": ["X", "Q"]})", true),
            "Tessarine Q does not exist");
  std::string all = run(R"({"OperationType": "-dump", "ObjectType": "ObjectCache"})", false);
  EXPECT_EQ(all, run(R"({"OperationType": "-dump", "ObjectType": "ObjectCache"})", true));
  EXPECT_NE(all.find("\"local:g1\""), std::string::npos);
  EXPECT_EQ(all.find("ChildActionPassword"), std::string::npos);
  EXPECT_EQ(all.find("pw1"), std::string::npos);
  EXPECT_NE(all.find("RuntimeAttributes"), std::string::npos);
}

TEST(ObjectCacheOps, SnapshotForAClusterHoldsOnlyWhatItsTessarinesReach) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  std::string text = take(ObjectCache::generate_snapshot("A"));
  bool bad = false;
  NVList* doc = ObjectCache::extract_one_object(text.c_str(), &bad);
  ASSERT_NE(doc, nullptr) << text;
  EXPECT_STREQ(doc->inquire("OperationType")->getstr(), "-snapshot");
  EXPECT_STREQ(doc->inquire("TargetClusterName")->getstr(), "A");
  NVList* s = doc->inquire("Snapshot")->getnvlist();
  std::string order;
  for (NVElem* e = s->head(); e != nullptr; e = e->next()) order += std::string(e->name()) + " ";
  EXPECT_EQ(order, "Clusters ServiceGroups Tessarines Dependencies VirtualMachines Hosts ");
  auto names = [&](const char* section, const char* key) {
    std::string out;
    for (VElem* v = s->inquire(section)->getvlist()->head(); v != nullptr; v = v->next()) {
      NVElem* k = v->getnvlist()->inquire(key);
      out += std::string(k != nullptr ? k->getstr() : "?") + " ";
    }
    return out;
  };
  // A's list: X and Y (both hold A:g2).
  EXPECT_EQ(names("Tessarines", "Name"), "X Y ");
  EXPECT_EQ(names("ServiceGroups", "GroupName"), "g2 g3 g1 g5 ");  // sorted by full name
  EXPECT_EQ(names("Clusters", "Name"), "local A B ");
  EXPECT_EQ(names("Hosts", "NodeName"), "a1 b1 ");
  EXPECT_EQ(names("Dependencies", "Name"), "local:g1>A:g2 B:g3>A:g2 ");
  delete doc;
  EXPECT_EQ(ObjectCache::generate_snapshot("nowhere"), nullptr);
}

TEST(ObjectCacheOps, PingIsAnsweredOnlyToAKnownCluster) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  LogRecorder log;
  const std::string ping = R"({"OperationType": "-ping", "ObjectType": "ObjectCache", "SourceCluster": "%s"})";
  auto from = [&](const char* c) {
    std::string p = ping;
    return p.replace(p.find("%s"), 2, c);
  };
  EXPECT_NE(run(from("nobody"), false).find("\"-ack\""), std::string::npos);
  EXPECT_EQ(run(from("nobody"), true), "(null)");
  EXPECT_EQ(log.texts(40130), std::vector<std::string>{"Cluster 'nobody' not found"});
  EXPECT_TRUE(RecordingTransport::sends().empty());
  run(from("A"), true);
  ASSERT_EQ(RecordingTransport::sends().size(), 1u);
  EXPECT_EQ(RecordingTransport::sends()[0].uuid, "4d25bb86-0000-4000-8000-8a32ce54d700");
  EXPECT_NE(RecordingTransport::sends()[0].text.find("\"-alive\""), std::string::npos);
}

TEST(ObjectCacheOps, SnapshotRequestWithoutSystemPostsOnceToTheAddress) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  LogRecorder log;
  EXPECT_NE(run(R"({"OperationType": "-request-snapshot", "ObjectType": "ObjectCache", "SourceCluster": "A"})", false)
                .find("\"-ack\""),
            std::string::npos);
  EXPECT_EQ(log.count(40131), 1u);
  EXPECT_TRUE(RecordingTransport::sends().empty());
  run(R"({"OperationType": "-request-snapshot", "ObjectType": "ObjectCache", "SourceCluster": "A"})", true);
  EXPECT_EQ(log.count(40107), 0u);
  EXPECT_EQ(log.texts(40110), std::vector<std::string>{"Sending snapshot to IP on cluster A."});
  EXPECT_EQ(log.count(40108), 1u);
  ASSERT_EQ(RecordingTransport::sends().size(), 1u);
  EXPECT_NE(RecordingTransport::sends()[0].text.find("\"-snapshot\""), std::string::npos);
  EXPECT_TRUE(Cluster::find_by_name("A")->get_first_snapshot());

  RecordingTransport::sends().clear();
  run(R"({"OperationType": "-request-snapshot", "ObjectType": "ObjectCache", "SourceCluster": "A",
          "SourceSystem": "a1"})", true);
  EXPECT_EQ(log.count(40107), 1u);
  EXPECT_EQ(RecordingTransport::sends().size(), 1u);
  run(R"({"OperationType": "-request-snapshot", "ObjectType": "ObjectCache", "SourceCluster": "Q"})", true);
  EXPECT_EQ(log.count(40134), 1u);
}

TEST(ObjectCacheOps, SnapshotFromANonControllerChangesNothing) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  LogRecorder log;
  const std::string peer = R"({"OperationType": "-snapshot", "ObjectType": "ObjectCache", "SourceCluster": "%s",
    "Snapshot": {"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}, {"ClusterUUID": "4d25bb86-0000-4000-8000-8a32ce54d700", "Name": "A"}],
                 "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local", "ChildRecoveryScript": "/tmp/x"}],
                 "Tessarines": [{"Name": "X", "ServiceGroupList": ["local:g1"], "ControllerCluster": "A"}]}})";
  auto from = [&](const char* c) {
    std::string p = peer;
    return p.replace(p.find("%s"), 2, c);
  };
  EXPECT_NE(run(from("B"), false).find("\"-ack\""), std::string::npos);
  EXPECT_EQ(log.count(40132), 1u);
  run(from("B"), true);
  EXPECT_EQ(log.count(40103), 0u);
  EXPECT_NE(Tessarine::find("Z"), nullptr);
  EXPECT_STREQ(Tessarine::find("X")->get_controller_cluster(), "local");

  // A controls Y, a Tessarine of the local cluster: its snapshot is taken in, without the
  // child actions.
  run(from("A"), true);
  EXPECT_EQ(log.count(40103), 1u);
  EXPECT_EQ(log.count(40104), 1u);
  EXPECT_EQ(Tessarine::find("Z"), nullptr);
  ASSERT_NE(Tessarine::find("X"), nullptr);
  EXPECT_STREQ(Tessarine::find("X")->get_controller_cluster(), "A");
  EXPECT_EQ(ServiceGroup::find("local:g1")->get_child_recovery_script(), nullptr);
  EXPECT_TRUE(ObjectCache::first_snapshot_received);
}

// The names the access list would be written from when the snapshot has been taken in.
std::string g_acl_names;
bool record_acl_names() {
  g_acl_names.clear();
  NVList* names = ObjectCache::get_clusuuid_list();
  for (NVElem* e = names->head(); e != nullptr; e = e->next()) g_acl_names += std::string(e->name()) + ",";
  delete names;
  return true;
}

// A controller's snapshot whose cluster UUID would write lines of its own into the access list:
// the record is skipped like any invalid one, the refusal names the sender, and the access list
// is made of the other clusters only.
TEST(ObjectCacheOps, AClusterUuidThatIsNoUuidIsRefusedNamingItsSender) {
  Fixture f;
  ObjectCache::DaemonSteps steps = ObjectCache::get_daemon_steps();
  steps.gen_new_acl = &record_acl_names;
  ObjectCache::set_daemon_steps(steps);
  BusinessModelScope::snapshot(model_text());
  LogRecorder log;
  run(R"({"OperationType": "-snapshot", "ObjectType": "ObjectCache", "SourceCluster": "A",
    "Snapshot": {"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"},
                              {"ClusterUUID": "4d25bb86-0000-4000-8000-8a32ce54d700", "Name": "A"},
                              {"ClusterUUID": "uA\nstaff:group\nx", "Name": "C"}],
                 "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "A"},
                                   {"GroupName": "g9", "ClusterName": "C"}],
                 "Tessarines": [{"Name": "X", "ServiceGroupList": ["local:g1", "A:g2", "C:g9"], "ControllerCluster": "A"}]}})",
      true);
  EXPECT_EQ(Cluster::find("uA\nstaff:group\nx"), nullptr);
  EXPECT_EQ(Cluster::find_by_name("C"), nullptr);
  ASSERT_EQ(log.count(40141), 1u);
  EXPECT_EQ(log.texts(40141)[0], "Skipping a record of [Clusters] with the invalid cluster UUID [uA\\x0astaff:group\\x0ax] from [A]");
  EXPECT_EQ(g_acl_names, "4d25bb86-0000-4000-8000-8a32ce54d700,");
}

// The current controller of Y sends a snapshot that holds nothing (or no cluster): it is
// refused and logged, the model stays whole, and a later good snapshot from it is taken in.
TEST(ObjectCacheOps, AnEmptySnapshotFromTheControllerIsRefusedAndTheModelKept) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  for (const char* empty : {R"({})", R"({"Clusters": []})",
                            R"({"Clusters": [], "Tessarines": [], "ServiceGroups": [], "Hosts": []})",
                            R"({"Tessarines": [{"Name": "X", "ServiceGroupList": [], "ControllerCluster": "A"}]})"}) {
    SCOPED_TRACE(empty);
    LogRecorder log;
    run(std::string(R"({"OperationType": "-snapshot", "ObjectType": "ObjectCache", "SourceCluster": "A", "Snapshot": )") +
            empty + "}",
        true);
    EXPECT_EQ(log.count(40103), 0u);
    EXPECT_EQ(log.texts(0), std::vector<std::string>{
                                "Ignored a snapshot from cluster 'A' that names no cluster; the model is kept."});
    for (const char* t : {"X", "Y", "Z"}) EXPECT_NE(Tessarine::find(t), nullptr) << t;
    EXPECT_NE(Cluster::find_by_name("B"), nullptr);
    EXPECT_NE(ServiceGroup::find("local:g1"), nullptr);
    EXPECT_STREQ(Tessarine::find("X")->get_controller_cluster(), "local");
  }
  LogRecorder log;
  run(R"({"OperationType": "-snapshot", "ObjectType": "ObjectCache", "SourceCluster": "A",
    "Snapshot": {"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"},
                              {"ClusterUUID": "4d25bb86-0000-4000-8000-8a32ce54d700", "Name": "A"}],
                 "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local"}],
                 "Tessarines": [{"Name": "X", "ServiceGroupList": ["local:g1"], "ControllerCluster": "A"}]}})",
      true);
  EXPECT_EQ(log.count(40104), 1u);
  EXPECT_EQ(Tessarine::find("Z"), nullptr);
  ASSERT_NE(Tessarine::find("X"), nullptr);
  EXPECT_STREQ(Tessarine::find("X")->get_controller_cluster(), "A");
}

TEST(ObjectCacheOps, AcknowledgementsAndUnknownTypesAnswerNothing) {
  Fixture f;
  for (const char* type : {"-ack", "-snapshot-ack", "-whatever"}) {
    SCOPED_TRACE(type);
    std::string json = std::string(R"({"OperationType": ")") + type + R"(", "ObjectType": "ObjectCache"})";
    EXPECT_EQ(run(json, false), "(null)");
    EXPECT_EQ(run(json, true), "(null)");
  }
  EXPECT_EQ(ObjectCache::process_operation(nullptr, true), nullptr);
}

TEST(ObjectCacheOps, HeartbeatTakesEffectOnReceiptOnly) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  static int beats = 0;
  ObjectCache::DaemonSteps steps = ObjectCache::get_daemon_steps();
  steps.received_controller_heartbeat = [](Cluster*) { ++beats; };
  ObjectCache::set_daemon_steps(steps);
  const std::string hb = R"({"OperationType": "-controller-hb", "ObjectType": "ObjectCache", "SourceCluster": "A"})";
  EXPECT_NE(run(hb, false).find("\"-ack\""), std::string::npos);
  EXPECT_EQ(run(hb, true), "(null)");
  EXPECT_EQ(beats, 1);
}

TEST(ObjectCacheOps, PeerListsFollowTheRoles) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  NVList communicators;
  ObjectCache::get_communicator_clusters(&communicators, TZQ_ACTIVE_CONTROLLER);
  ASSERT_EQ(communicators.count(), 1);  // X is controlled here and has a group on A
  EXPECT_STREQ(communicators.head()->name(), "A");
  NVList controllers;
  ObjectCache::get_controller_clusters(&controllers, TZQ_ACTIVE_CONTROLLER);
  ASSERT_EQ(controllers.count(), 1);  // Y's controller
  EXPECT_STREQ(controllers.head()->name(), "A");
  NVList standbys;
  ObjectCache::get_standby_from_ctrlist(&standbys, false);
  EXPECT_EQ(standbys.count(), 0);

  EXPECT_EQ(ObjectCache::request_state_from_communicators(), 1);
  ASSERT_EQ(RecordingTransport::sends().size(), 1u);
  EXPECT_NE(RecordingTransport::sends()[0].text.find("\"-request-state-update\""), std::string::npos);
  EXPECT_TRUE(ObjectCache::notify_config_update("313de455-0000-4000-8000-bb0828324817"));
  EXPECT_TRUE(ObjectCache::request_snapshot("313de455-0000-4000-8000-bb0828324817"));
  EXPECT_EQ(RecordingTransport::sends().size(), 3u);
}

TEST(ObjectCacheOps, AllLocalTessarineHasNoCommunicators) {
  Fixture f;
  BusinessModelScope::snapshot(R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}],
    "ServiceGroups": [{"GroupName": "g", "ClusterName": "local"}],
    "Tessarines": [{"Name": "T", "ServiceGroupList": ["local:g"], "ControllerCluster": "local"}]})");
  NVList communicators;
  ObjectCache::get_communicator_clusters(&communicators, TZQ_ACTIVE_CONTROLLER);
  EXPECT_EQ(communicators.count(), 0);
  EXPECT_EQ(ObjectCache::request_state_from_communicators(), 0);
}

TEST(ObjectCacheOps, ConfigurationScriptRunsFromAnArgumentVector) {
  Fixture f;
  TempDir home;
  mkdir((home / "bin").c_str(), 0755);
  const std::string record = home / "record";
  write_text(home / "bin/tzqconf.pl",
             "#!/bin/sh\nprintf '%s|%s\\n' \"$0\" \"$#\" > " + record + "\nexit 3\n", 0755);
  setenv("TZQ_HOME", home.path().c_str(), 1);
  LogRecorder log;
  EXPECT_EQ(ObjectCache::get_latest_config(), 3);
  EXPECT_EQ(read_text(record), home / "bin/tzqconf.pl" + std::string("|0\n"));
  EXPECT_EQ(log.count(40101), 1u);
  if (geteuid() == 0) {
    // A script others may change is not run.
    chmod((home / "bin/tzqconf.pl").c_str(), 0777);
    unlink(record.c_str());
    EXPECT_EQ(ObjectCache::get_latest_config(), -1);
    EXPECT_EQ(access(record.c_str(), F_OK), -1);
  }
  unsetenv("TZQ_HOME");
}

}  // namespace

// The snapshot written in place is the text the per-object texts make, byte for byte, for a
// model with escapes, a hidden password, a stored "RuntimeAttributes" member, numbers of both
// signs and nested lists, for every cluster and for the dump.
TEST(ObjectCacheOps, SnapshotWrittenInPlaceEqualsTheObjectsOwnTexts) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  ServiceGroup* g1 = ServiceGroup::find("local:g1");
  ASSERT_NE(g1, nullptr);
  g1->set_attribute("Description", text_dup("quote \" back \\ tab \t nl \n \x01 caf\xc3\xa9 \xff"), false);
  g1->set_attribute("Priority", static_cast<s32>(-2147483647 - 1));
  g1->set_attribute("childactionPASSWORD", text_dup("pw2"), false);  // the same attribute
  Tessarine* x = Tessarine::find("X");
  ASSERT_NE(x, nullptr);
  NVList* stored = new NVList();
  stored->append("Old", static_cast<s32>(1));
  x->set_attribute("RuntimeAttributes", stored, false);
  VList* nested = new VList();
  nested->append(static_cast<s32>(7));
  nested->append(text_dup("seven"), 0);
  x->set_attribute("Extra", nested, false);
  int with_x = 0;
  for (const char* c : {"local", "A", "B"}) {
    const std::string reference = take(ObjectCache::generate_dump(c, nullptr, true));
    // The reference dump took the stored member out, as every dump does; put it back.
    NVList* again = new NVList();
    again->append("Old", static_cast<s32>(1));
    x->set_attribute("RuntimeAttributes", again, false);
    const std::string in_place = take(ObjectCache::generate_dump(c, nullptr));
    EXPECT_EQ(in_place, reference) << c;
    const bool holds_x = in_place.find("\"Name\" : \"X\"") != std::string::npos;
    EXPECT_EQ(x->get_attribute("RuntimeAttributes") == nullptr, holds_x) << c;
    EXPECT_EQ(in_place.find("pw"), std::string::npos) << c;
    EXPECT_EQ(in_place.find("\"Old\""), std::string::npos) << c;
    EXPECT_NE(in_place.find("\"RuntimeAttributes\""), std::string::npos) << c;
    with_x += holds_x ? 1 : 0;
  }
  EXPECT_EQ(with_x, 2);  // local and A
  const std::string text = take(ObjectCache::generate_snapshot("local"));
  EXPECT_NE(text.find(R"("Description" : "quote \" back \\ tab \t nl \n \u0001 caf)" "\xc3\xa9 \xc3\xbf\""),
            std::string::npos);
  EXPECT_NE(text.find("\"Priority\" : -2147483648"), std::string::npos);
  EXPECT_NE(text.find("\"Extra\" : [7, \"seven\"]"), std::string::npos);
  EXPECT_NE(g1->get_attribute("ChildActionPassword"), nullptr);  // left in the group
}

// One object whose own text reaches the builder's ceiling gives null with its ERROR and the
// snapshot goes on; objects that fit alone but not together fail the whole snapshot with the
// snapshot's ERROR only. Both paths agree on text and messages.
// A model of `groups` groups of the local cluster, all in the Tessarine X that the local
// cluster controls.
std::string large_model(int groups) {
  std::string list, members;
  for (int i = 0; i < groups; ++i) {
    list += std::string(i != 0 ? ", " : "") + R"({"GroupName": "g)" + std::to_string(i) +
            R"(", "ClusterName": "local"})";
    members += std::string(i != 0 ? ", " : "") + "\"local:g" + std::to_string(i) + "\"";
  }
  return R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local", "ClusterAddresses": ["10.0.0.1"]}],
             "ServiceGroups": [)" + list + R"(],
             "Tessarines": [{"Name": "X", "ServiceGroupList": [)" + members +
         R"(], "ControllerCluster": "local"}]})";
}

// The number of entries of the array `member` of the object `path` leads to (an empty path:
// the object itself); -1 when the text is not JSON or has no such array.
long entries(const std::string& text, std::initializer_list<const char*> path, const char* member) {
  bool bad = false;
  NVList* doc = ObjectCache::extract_one_object(text.c_str(), &bad);
  NVList* at = doc;
  for (const char* step : path) {
    NVElem* e = at != nullptr ? at->inquire(step) : nullptr;
    at = e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr;
  }
  NVElem* e = at != nullptr ? at->inquire(member) : nullptr;
  const long n = e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist()->count() : -1;
  delete doc;
  return n;
}

// The dump, a view of every group and the snapshot for a peer of a model of 5000 groups pass
// the common ceiling of a text many times over: each is answered whole, as JSON.
TEST(ObjectCacheOps, AModelOfFiveThousandGroupsIsDumpedViewedAndSnapshottedWhole) {
  Fixture f;
  BusinessModelScope::snapshot(large_model(5000));
  answer_status::take_unbuilt();
  const std::string dump = run(R"({"OperationType": "-dump", "ObjectType": "ObjectCache"})", true);
  EXPECT_GT(dump.size(), 4 * HXCStrBuffer::kMaxBytes);
  EXPECT_EQ(entries(dump, {"Snapshot"}, "ServiceGroups"), 5000);
  EXPECT_EQ(entries(dump, {"Snapshot"}, "Tessarines"), 1);
  const std::string snapshot = take(ObjectCache::generate_snapshot("local"));
  EXPECT_EQ(entries(snapshot, {"Snapshot"}, "ServiceGroups"), 5000);
  const std::string state = take(ServiceGroup::get_state_JSON(nullptr));
  EXPECT_GT(state.size(), HXCStrBuffer::kMaxBytes);
  EXPECT_EQ(entries(state, {}, "ServiceGroups"), 5000);
  EXPECT_FALSE(answer_status::take_unbuilt());
}

// A peer's snapshot of such a model is taken in whole.
TEST(ObjectCacheOps, APeersSnapshotOfFiveThousandGroupsIsTakenIn) {
  std::string snapshot;
  {
    Fixture f;
    BusinessModelScope::snapshot(large_model(5000));
    snapshot = take(ObjectCache::generate_snapshot("local"));
  }
  Fixture f;
  BusinessModelScope::snapshot(large_model(1));
  run(snapshot, true);
  VList* groups = ServiceGroup::get_service_groups();
  EXPECT_EQ(groups != nullptr ? groups->count() : 0, 5000);
  EXPECT_NE(ServiceGroup::find("local:g4999"), nullptr);
}

// A dump past the answers' ceiling (lowered here to reach it) is an error record, marked as an
// answer that could not be built, never a cut text or no answer.
TEST(ObjectCacheOps, ADumpThatCannotBeBuiltIsAnErrorRecord) {
  Fixture f;
  BusinessModelScope::snapshot(large_model(600));
  HXCStrBuffer::set_answer_max_bytes(HXCStrBuffer::kMaxBytes);
  answer_status::take_unbuilt();
  LogRecorder log;
  const std::string dump = run(R"({"OperationType": "-dump", "ObjectType": "ObjectCache"})", true);
  HXCStrBuffer::set_answer_max_bytes(HXCStrBuffer::kAnswerMaxBytes);
  EXPECT_TRUE(answer_status::take_unbuilt());
  EXPECT_EQ(entries(dump, {}, "ErrorMessages"), 1) << dump;
  EXPECT_NE(dump.find("40129"), std::string::npos) << dump;
  EXPECT_NE(dump.find("JSON text of dump [local] exceeds the size limit"), std::string::npos) << dump;
  EXPECT_EQ(log.count(40129), 1u);
  // Under its own ceiling the same dump is whole.
  EXPECT_EQ(entries(run(R"({"OperationType": "-dump", "ObjectType": "ObjectCache"})", true),
                    {"Snapshot"}, "ServiceGroups"),
            600);
  EXPECT_FALSE(answer_status::take_unbuilt());
}

TEST(ObjectCacheOps, SnapshotKeepsTheCeilingRulePerObject) {
  Fixture f;
  BusinessModelScope::snapshot(model_text());
  ServiceGroup* g1 = ServiceGroup::find("local:g1");
  ServiceGroup* g2 = ServiceGroup::find("A:g2");
  ASSERT_NE(g1, nullptr);
  ASSERT_NE(g2, nullptr);
  g1->set_attribute("Blob", text_dup(std::string(HXCStrBuffer::kMaxBytes, 'x').c_str()), false);
  for (bool object_texts : {true, false}) {
    LogRecorder log;
    const std::string text = take(ObjectCache::generate_dump("local", nullptr, object_texts));
    EXPECT_NE(text.find("}, null, {"), std::string::npos) << object_texts;  // A:g2 B:g3 local:g1 local:g5
    EXPECT_LT(text.size(), 20000u);
    auto errors = log.texts(40129);
    ASSERT_EQ(errors.size(), 1u) << object_texts;
    EXPECT_NE(errors[0].find("[local:g1]"), std::string::npos) << errors[0];
  }
  const std::string half(HXCStrBuffer::kMaxBytes / 2, 'y');
  g1->set_attribute("Blob", text_dup(half.c_str()), false);
  g2->set_attribute("Blob", text_dup(half.c_str()), false);
  // Two halves pass the answers' ceiling when it is the common one.
  HXCStrBuffer::set_answer_max_bytes(HXCStrBuffer::kMaxBytes);
  for (bool object_texts : {true, false}) {
    LogRecorder log;
    EXPECT_EQ(ObjectCache::generate_dump("local", nullptr, object_texts), nullptr) << object_texts;
    auto errors = log.texts(40129);
    ASSERT_EQ(errors.size(), 1u) << object_texts;
    EXPECT_NE(errors[0].find("snapshot [local]"), std::string::npos) << errors[0];
  }
  HXCStrBuffer::set_answer_max_bytes(HXCStrBuffer::kAnswerMaxBytes);
  EXPECT_GT(take(ObjectCache::generate_dump("local", nullptr)).size(), HXCStrBuffer::kMaxBytes);
}

namespace {

std::string names_of(NVList* list) {
  std::string out;
  for (NVElem* e = list->head(); e != nullptr; e = e->next()) out += std::string(out.empty() ? "" : ",") + e->name();
  delete list;
  return out;
}

TEST(ObjectCacheOps, AccessListClustersAreThoseHostingGroupsOfLocalTessarinesEachOnce) {
  {
    Fixture f;
    EXPECT_EQ(names_of(ObjectCache::get_clusuuid_list()), "") << "no model yet";
    BusinessModelScope::snapshot(kModel);
    // X holds local:g1 and A:g2; Y and Z hold no local group.
    EXPECT_EQ(names_of(ObjectCache::get_clusuuid_list()), "4d25bb86-0000-4000-8000-8a32ce54d700");
  }
  {
    Fixture f;
    BusinessModelScope::snapshot(model_text());
    // Y now holds a local group too: B after A, and A (in both) once; never the local cluster.
    EXPECT_EQ(names_of(ObjectCache::get_clusuuid_list()), "4d25bb86-0000-4000-8000-8a32ce54d700,313de455-0000-4000-8000-bb0828324817");
  }
}

}  // namespace
