// The operations on Tessarines: the intake's two questions, the sender to one cluster and the
// handler with its start, stop, flush and global-group state answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/TaskTesting.h"
#include "lib/common/TessarineTesting.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;
using model_testing::RecordingTransport;

// shop: g1 on local, g2 on a, db (global, remote cluster b) on local. c holds nothing.
const char kModel[] = R"({
  "Clusters": [{"ClusterUUID": "3e334e85-0000-4000-8000-9879af256d38", "Name": "local"}, {"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "a"},
               {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "b"}, {"ClusterUUID": "d38af049-0000-4000-8000-e086eb7b5910", "Name": "c"}],
  "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "a"},
                    {"GroupName": "db", "ClusterName": "local", "GlobalFlag": 1, "RemoteClusterName": "b"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["local:g1", "a:g2", "local:db"], "ControllerCluster": "local"}]})";

// Parses a JSON text into an operation that the caller must destroy. The parsed list is freed as
// soon as the operation has been made from it, and the parse flag is not looked at.
TZQOperation* op(const std::string& json) {
  bool bad = false;
  NVList* data = ObjectCache::extract_one_object(json.c_str(), &bad);
  TZQOperation* o = TZQOperation::create_from_JSON_data(data);
  delete data;
  return o;
}

// The names are given as raw JSON array text, so a test can send one, none or several. A tool's
// request carries "CLIOperation", a peer's carries "SourceCluster" with a.
std::string operation(const char* type, const char* names, bool cli) {
  return std::string(R"({"OperationType": ")") + type + R"(", "ObjectType": "Tessarine", "ObjectNames": )" +
         names + (cli ? R"(, "CLIOperation": 1})" : R"(, "SourceCluster": "a"})");
}

// The answer b would send: the Tessarine is named in the "TzqName" attribute rather than in
// "ObjectNames", and the state travels as "GSTATE". It holds no "CLIOperation", so whether it
// counts as a tool's depends on the flag the test passes beside it.
std::string gstate_ack(const char* tzq, int state) {
  return std::string(R"({"OperationType": "-globalsgstate-ack", "ObjectType": "Tessarine", "SourceCluster": "b",
    "Objects": [{"ObjectName": "GlobalSgState", "Attributes": [{"AttributeName": "GSTATE", "Value": )") +
         std::to_string(state) + R"(}, {"AttributeName": "TzqName", "Value": ")" + tzq + R"("}]}]})";
}

// Tests the two intake questions and the sender without running the handler. GoogleTest builds a
// new fixture for each test, so each one starts from a freshly loaded kModel.
class TessarineOps : public ::testing::Test {
 protected:
  void SetUp() override { BusinessModelScope::snapshot(kModel); }
  bool exists(const std::string& json, bool cli) {
    TZQOperation* o = op(json);
    bool r = Tessarine::is_exist(o, cli);
    TZQOperation::destroy_and_delete(o);
    return r;
  }
  // The id stands for the sender that the intake would report, and it is independent of the
  // "SourceCluster" written in the text.
  bool authorized(const std::string& json, bool cli, const char* id) {
    TZQOperation* o = op(json);
    bool r = Tessarine::is_authorized(o, cli, id);
    TZQOperation::destroy_and_delete(o);
    return r;
  }
  BusinessModelScope model_;
};

TEST_F(TessarineOps, OnlyAToolsStartOrStopMustNameARegisteredTessarine) {
  EXPECT_FALSE(exists(operation("-start", R"(["nope"])", true), true));
  EXPECT_FALSE(exists(operation("-stop", R"(["nope"])", true), true));
  // The other letter case still finds "shop", which is why the handler goes on with the registered
  // name after its lookup.
  EXPECT_TRUE(exists(operation("-start", R"(["SHOP"])", true), true));
  // The same missing name passes when it comes from a peer, because the question is asked of tools
  // alone.
  EXPECT_TRUE(exists(operation("-start", R"(["nope"])", false), false));
  EXPECT_TRUE(exists(operation("-flush", R"(["nope"])", true), true));
  EXPECT_TRUE(exists(operation("-display", R"(["nope"])", true), true));
  // Another count of names is refused by the handler itself.
  EXPECT_TRUE(exists(operation("-start", R"(["nope", "shop"])", true), true));
  EXPECT_TRUE(Tessarine::is_exist(nullptr, true));
}

// In kModel a holds g2 and local holds g1 and db, so both may act on shop. b is just the remote
// side of db and holds no member, so its stop is refused, as is that of c. "root" counts as local,
// and a null id is refused. A flush from c shows the split: refused from a peer, passed from a
// tool.
TEST_F(TessarineOps, StartStopAndPeerFlushNeedAClusterHoldingAMember) {
  struct Row {
    const char* type;
    bool cli;
    const char* id;
    bool allowed;
  } rows[] = {
      {"-start", true, "5269f4d7-0000-4000-8000-5f5bc75f0f94", true},   {"-start", true, "d38af049-0000-4000-8000-e086eb7b5910", false}, {"-stop", true, "1c78b486-0000-4000-8000-fa89d4f71edb", false},
      {"-stop", true, "3e334e85-0000-4000-8000-9879af256d38", true},    {"-start", true, "root", true}, {"-start", true, nullptr, false},
      {"-start", false, "d38af049-0000-4000-8000-e086eb7b5910", false}, {"-stop", false, "5269f4d7-0000-4000-8000-5f5bc75f0f94", true},  {"-flush", false, "d38af049-0000-4000-8000-e086eb7b5910", false},
      {"-flush", false, "5269f4d7-0000-4000-8000-5f5bc75f0f94", true},  {"-flush", true, "d38af049-0000-4000-8000-e086eb7b5910", true},  {"-display", true, "d38af049-0000-4000-8000-e086eb7b5910", true},
  };
  for (const Row& r : rows) {
    // The flag goes both into the text and into the call, so the two agree in every row.
    EXPECT_EQ(authorized(operation(r.type, R"(["shop"])", r.cli), r.cli, r.id), r.allowed)
        << r.type << " cli " << r.cli << " from " << (r.id != nullptr ? r.id : "(none)");
  }
  // a is allowed for shop, so the refusal here comes from the unknown name and not from the
  // sender.
  EXPECT_FALSE(authorized(operation("-start", R"(["nope"])", true), true, "5269f4d7-0000-4000-8000-5f5bc75f0f94"));
}

TEST_F(TessarineOps, AGlobalStateAnswerCountsOnlyFromTheRemoteClusterOfAGlobalMember) {
  EXPECT_TRUE(authorized(gstate_ack("shop", 0), false, "1c78b486-0000-4000-8000-fa89d4f71edb"));
  // a holds the member g2, which would be enough for a start, but it is not the remote cluster of
  // db and so may not answer for it.
  EXPECT_FALSE(authorized(gstate_ack("shop", 0), false, "5269f4d7-0000-4000-8000-5f5bc75f0f94"));
  // Passing true for the tool flag makes no difference: the sender of such an answer is checked in
  // both cases.
  EXPECT_FALSE(authorized(gstate_ack("shop", 0), true, "d38af049-0000-4000-8000-e086eb7b5910"));
  // Nothing to answer for: the handler only logs it.
  EXPECT_TRUE(authorized(gstate_ack("nope", 0), false, "d38af049-0000-4000-8000-e086eb7b5910"));
}

TEST_F(TessarineOps, DispatchToClusterSendsTheOperationWithItsSource) {
  RecordingTransport transport;
  Tessarine* t = Tessarine::find("shop");
  TZQOperation* o = TZQOperation::create("-flush", "Tessarine");
  // An unknown cluster and a null operation both fail before anything is posted, which the empty
  // list of sends confirms. The operation is unchanged by the first failure and can be used again
  // for the real send below.
  EXPECT_FALSE(t->dispatch_to_cluster(o, "nowhere", "shop"));
  EXPECT_FALSE(t->dispatch_to_cluster(nullptr, "a", "shop"));
  EXPECT_TRUE(RecordingTransport::sends().empty());
  ASSERT_TRUE(t->dispatch_to_cluster(o, "a", "shop"));
  ASSERT_EQ(RecordingTransport::sends().size(), 1u);
  // The operation is addressed by cluster name but posted to that cluster's UUID.
  EXPECT_EQ(RecordingTransport::sends()[0].uuid, "5269f4d7-0000-4000-8000-5f5bc75f0f94");
  // The posted text is parsed back, so the checks below see what the receiving cluster would read
  // and not the sender's own object.
  TZQOperation* sent = op(RecordingTransport::sends()[0].text);
  ASSERT_NE(sent, nullptr);
  EXPECT_STREQ(sent->get_operation_type(), "-flush");
  EXPECT_STREQ(sent->get_source_cluster(), "local");
  EXPECT_STREQ(sent->get_first_object_name(), "shop");
  // The operation was created without a source version, so a value other than -1 shows that the
  // sender filled it in and that it survived the trip through the text.
  EXPECT_NE(sent->get_source_major_min_version(), -1);
  TZQOperation::destroy_and_delete(sent);
  // The original still belongs to the test after the send, so it is destroyed here as well as the
  // parsed copy.
  TZQOperation::destroy_and_delete(o);
}

// The records of an answer ("ErrorMessages") and its "ExitCode" (-1 when absent).
struct Reply {
  std::vector<std::pair<int, std::string>> records;
  int exit_code = -1;
  std::string text;
  // Takes ownership of the answer: the text is copied first and the buffer then freed with
  // delete[]. A null answer becomes an empty text with no records and an exit code of -1.
  explicit Reply(char* answer) : text(answer != nullptr ? answer : "") {
    delete[] answer;
    bool bad = false;
    NVList* l = ObjectCache::extract_one_object(text.c_str(), &bad);
    if (l == nullptr) return;
    NVElem* code = l->inquire("ExitCode");
    // The type is checked first, so a code of another type reads as absent, -1, and not as a
    // number.
    if (code != nullptr && code->vtype() == VTYPE_S32) exit_code = code->gets32();
    NVElem* errs = l->inquire("ErrorMessages");
    // A missing "ErrorMessages", or one that is not a list, leaves the loop with nothing to walk
    // and the records empty.
    for (VElem* v = errs != nullptr && errs->vtype() == VTYPE_VLIST ? errs->getvlist()->head() : nullptr; v != nullptr;
         v = v->next()) {
      NVElem* id = v->getnvlist()->inquire("MessageId");
      NVElem* msg = v->getnvlist()->inquire("Message");
      records.emplace_back(id != nullptr ? id->gets32() : -1, msg != nullptr ? msg->getstr() : "");
    }
    delete l;
  }
  // Gives -1 unless there is exactly one record, so a test that expects an id also proves that no
  // second message was sent along.
  int id() const { return records.size() == 1 ? records[0].first : -1; }
  std::string message() const { return records.size() == 1 ? records[0].second : ""; }
};

// shop: g2 on a and g3 on b, controlled by `controller`; its groups are offline.
std::string remote_model(const char* controller, const char* extra = "") {
  // No member lies on local, and db is registered without being a member of shop. Just a has an
  // address, so it can be given the connect test while b cannot. A null controller leaves the
  // "ControllerCluster" key out altogether.
  return std::string(R"({
  "Clusters": [{"ClusterUUID": "3e334e85-0000-4000-8000-9879af256d38", "Name": "local"}, {"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "a", "ClusterAddresses": ["10.0.0.2"]},
               {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "b"}],
  "ServiceGroups": [{"GroupName": "g2", "ClusterName": "a"}, {"GroupName": "g3", "ClusterName": "b"},
                    {"GroupName": "db", "ClusterName": "a", "GlobalFlag": 1, "RemoteClusterName": "b"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["a:g2", "b:g3"])") +
         (controller != nullptr ? std::string(R"(, "ControllerCluster": ")") + controller + "\"" : "") + extra +
         "}]}";
}

// Runs whole requests through process_operation and judges them by the answer, the log, the tasks
// and the messages sent to other clusters.
class TessarineHandler : public tessarine_testing::TessarineTaskFixture {
 protected:
  // Loads the model and puts every member of shop into one state; the default 1 is offline.
  Tessarine* load(const std::string& json, s32 state = 1) {
    BusinessModelScope::snapshot(json);
    Tessarine* t = Tessarine::find("shop");
    EXPECT_NE(t, nullptr);
    NVList* members = t != nullptr ? t->get_service_group_list() : nullptr;
    for (NVElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
      ServiceGroup::find(e->name())->set_state(state);
    }
    // The state of shop is worked out again from the states just set. The log is cleared
    // afterwards, so that the counts in a test cover its own requests and not the loading.
    if (t != nullptr) t->report_state();
    log_.clear();
    return t;
  }
  // Here the flag argument chooses between tool and peer, whatever the text says. The default is
  // the tool, so even the answers built by gstate_ack reach global_state_answer.
  static char* handle(const std::string& json, bool cli = true) {
    TZQOperation* o = op(json);
    char* out = Tessarine::process_operation(o, cli);
    TZQOperation::destroy_and_delete(o);
    return out;
  }
  static std::string tool(const char* type, const char* options = nullptr, const char* names = R"(["shop"])") {
    std::string j = std::string(R"({"OperationType": ")") + type + R"(", "ObjectType": "Tessarine", "CLIOperation": 1, "ObjectNames": )" + names;
    // Without options the key is left out, which lets a test tell a request with no options from
    // one with an empty list.
    if (options != nullptr) j += std::string(R"(, "OperationOptions": )") + options;
    return j + "}";
  }
  RecordingTransport transport_;
  // Every cluster answers the connect test of a start or stop, unless a test says otherwise.
  std::unique_ptr<model_testing::ProbeSeam> probe_ = std::make_unique<model_testing::ProbeSeam>("10.0.0.2");
};

TEST_F(TessarineHandler, AnUnknownOperationAndAWrongNameCount) {
  load(remote_model("local"));
  Reply online(handle(tool("-online")));
  EXPECT_EQ(online.id(), 40228);
  EXPECT_EQ(online.message(), "Invalid request. Operation type -online not found");
  EXPECT_EQ(online.exit_code, 1);
  for (const char* type : {"-start", "-stop", "-flush"}) {
    // None and two are both wrong counts, and each gets the 30067 answer before a name is looked
    // up.
    for (const char* names : {"[]", R"(["shop", "other"])"}) {
      Reply r(handle(tool(type, nullptr, names)));
      EXPECT_EQ(r.id(), 30067) << type << " " << names;
      EXPECT_EQ(r.exit_code, 1) << type << " " << names;
    }
    Reply unknown(handle(tool(type, nullptr, R"(["nope"])")));
    EXPECT_EQ(unknown.id(), 40226) << type;
    // Adding 1 to the type skips its dash: "-start" becomes "start", the word the message uses.
    EXPECT_EQ(unknown.message(), std::string("Error invoking ") + (type + 1) + " operation. Tessarine nope does not exist");
    EXPECT_EQ(unknown.exit_code, 1);
  }
  EXPECT_EQ(Tessarine::process_operation(nullptr, true), nullptr);
}

TEST_F(TessarineHandler, PeerOperationsAreAcknowledgedAsServiceGroupsAndDoNothing) {
  Tessarine* t = load(remote_model("local"));
  for (const char* type : {"-start", "-stop", "-flush", "-globalsgstate-ack"}) {
    char* ack = handle(std::string(R"({"OperationType": ")") + type +
                           R"(", "ObjectType": "Tessarine", "SourceCluster": "a", "ObjectNames": ["shop"]})",
                       false);
    // An absent answer is parsed as an empty text, and the assertion that follows then names the
    // type that failed.
    TZQOperation* a = op(ack != nullptr ? ack : "");
    delete[] ack;
    ASSERT_NE(a, nullptr) << type;
    EXPECT_STREQ(a->get_operation_type(), "-ack");
    EXPECT_STREQ(a->get_object_type(), "ServiceGroup");
    TZQOperation::destroy_and_delete(a);
  }
  // A start from a peer gets its acknowledgement without leaving a task behind.
  EXPECT_EQ(t->get_tasks(), nullptr);
  // Four operations went in, yet just the global-state answer writes a log line. The exact list
  // also shows that the other three left none.
  EXPECT_EQ(log_.ids(), std::vector<u32>{40201});
}

// A cluster cut off a moment ago: its groups still show their last states, yet the first
// start (and stop) already finds that it does not take a connection, names it as unreachable
// with the exit-code bit the tool asks on, and starts nothing. A cluster whose address is not
// known yet is not judged.
TEST_F(TessarineHandler, TheFirstStartAfterACutNamesTheClusterThatDoesNotAnswerNow) {
  Tessarine* t = load(remote_model("local"));
  // The old seam must go before the new one is made. In a plain assignment the new one would be
  // built first and the old one destroyed after it, so the old destructor would run while the new
  // seam is in use.
  probe_.reset();
  probe_ = std::make_unique<model_testing::ProbeSeam>("");
  Reply start(handle(tool("-start")));
  // One question went out, to a's address. b has no address in the model, so it is not asked.
  EXPECT_EQ(model_testing::ProbeSeam::asked(), std::vector<std::string>{"10.0.0.2 "});
  EXPECT_EQ(start.id(), 40609);
  EXPECT_EQ(start.message(), "Failed to start Tessarine shop. Following cluster(s) are unreachable: a.");
  EXPECT_EQ(start.exit_code & 2, 2);
  EXPECT_EQ(t->get_tasks(), nullptr);
  // The failed test turned a's group to 16, while b's group kept its state because b was not
  // judged.
  EXPECT_EQ(ServiceGroup::find("a:g2")->get_state(), 16);
  EXPECT_NE(ServiceGroup::find("b:g3")->get_state(), 16);
  // With "-ignore" nobody is asked and the start goes on.
  model_testing::ProbeSeam::asked().clear();
  // Unlike the first start, this one succeeds although a still does not answer, because "-ignore"
  // skips the connect test and tells the start to go on without it.
  Reply ignored(handle(tool("-start", R"(["-ignore"])")));
  EXPECT_TRUE(model_testing::ProbeSeam::asked().empty());
  EXPECT_EQ(ignored.id(), 40288);
}

TEST_F(TessarineHandler, StartRefusalsReachTheToolWithTheirExitCodes) {
  Tessarine* t = load(remote_model("local"));
  t->set_attribute("Frozen", 1);
  Reply frozen(handle(tool("-start")));
  // The reason for the refusal is found in the log alone; the tool gets the general 40269. The
  // same holds for the disabled Tessarine below, with 40256.
  EXPECT_EQ(log_.count(40255), 1u);
  EXPECT_EQ(frozen.id(), 40269);
  EXPECT_EQ(frozen.message(), "Failed to start Tessarine shop.");
  EXPECT_EQ(frozen.exit_code, 1);
  t->set_attribute("Frozen", 0);
  // Frozen is taken back first, so the next refusal can come from this attribute alone.
  t->set_attribute("Enabled", 0);
  Reply disabled(handle(tool("-start")));
  EXPECT_EQ(log_.count(40256), 1u);
  EXPECT_EQ(disabled.id(), 40269);
  t->set_attribute("Enabled", 1);

  // Both groups are set to 16 by hand, so b is named as unreachable too, although it has no
  // address to be asked at.
  ServiceGroup::find("a:g2")->set_state(16);
  ServiceGroup::find("b:g3")->set_state(16);
  t->report_state();
  Reply unprobed(handle(tool("-start")));
  EXPECT_EQ(log_.count(40257), 1u);
  EXPECT_EQ(unprobed.id(), 40609);
  EXPECT_EQ(unprobed.message(), "Failed to start Tessarine shop. Following cluster(s) are unreachable: a,b.");
  // 3 is the failure bit 1 together with bit 2, on which the tool asks whether to go on without
  // the clusters.
  EXPECT_EQ(unprobed.exit_code, 3);
  EXPECT_EQ(t->get_tasks(), nullptr);

  Reply ignored(handle(tool("-start", R"(["-ignore"])")));
  EXPECT_EQ(log_.count(40280), 1u);
  EXPECT_EQ(ignored.id(), 40288);
  // Every group was unprobed and ignored: the task has no subtask and so is done at once.
  ASSERT_NE(t->get_tasks(), nullptr);
  ASSERT_EQ(t->get_tasks()->count(), 1);
  Task* task = static_cast<Task*>(t->get_tasks()->head()->getobject());
  EXPECT_EQ(task->get_subtasks_total(), 0);
  EXPECT_EQ(task->get_state(), TASK_COMPLETE);
  // A task that is already complete does not count as in progress, so it does not block the start
  // that follows.
  EXPECT_EQ(t->get_in_progress_task(), nullptr);

  // Probed now; a new start runs, and refuses the next ones while it does.
  ServiceGroup::find("a:g2")->set_state(1);
  ServiceGroup::find("b:g3")->set_state(1);
  // The states were changed behind the Tessarine's back, so it must work out its own state again
  // before the next start reads it.
  t->report_state();
  Reply started(handle(tool("-start")));
  EXPECT_EQ(started.id(), 40288);
  ASSERT_NE(t->get_in_progress_task(), nullptr);

  // The start above is still running, so this one is refused with a message that names the running
  // operation, 'online'.
  Reply busy(handle(tool("-start")));
  EXPECT_EQ(busy.id(), 40289);
  EXPECT_EQ(busy.message(),
            "Another 'online' operation is already in progress on the tessarine 'shop'. Flush previous operations "
            "before retrying this operation.");
  EXPECT_EQ(busy.exit_code, 1);
  // "-force" does not get a stop past a start in progress: both forms are refused, and both
  // messages name the start and not the stop.
  for (const char* options : {"[]", R"(["-force"])"}) {
    Reply stop(handle(tool("-stop", options)));
    EXPECT_EQ(stop.id(), 40289) << options;
    EXPECT_NE(stop.message().find("'online'"), std::string::npos);
  }
}

TEST_F(TessarineHandler, AStartAlreadyOnlineSucceedsWithoutATask) {
  Tessarine* t = load(remote_model("local"), 4);
  // Both groups are online, but in two different states, 4 and 6, and together they give shop the
  // state 36. The change comes after load(), so report_state has to run once more.
  ServiceGroup::find("b:g3")->set_state(6);
  t->report_state();
  ASSERT_EQ(t->get_state(), 36);
  Reply r(handle(tool("-start")));
  // The start leaves its own success message and returns no task. Here start_operation must keep
  // that message, since a null task on its own would be answered as the failure 40269.
  EXPECT_EQ(r.id(), 40271);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(t->get_tasks(), nullptr);
}

TEST_F(TessarineHandler, StartWithoutAControllerPairIsInProgressWithItsSubtasks) {
  Tessarine* t = load(remote_model("local"));
  Reply r(handle(tool("-start")));
  Task* task = static_cast<Task*>(t->get_in_progress_task());
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(r.id(), 40288);
  // The id in the message is that of the task now in progress, so the tool can follow the start by
  // it.
  EXPECT_EQ(r.message(), std::string("Start of tessarine shop initiated successfully with Task Id ") + task->get_task_id());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(task->get_state(), TASK_IN_PROGRESS);
  // There is one subtask for each member group, found under the group's full name with its
  // cluster.
  EXPECT_NE(task->find_subtask("ServiceGroup", "a:g2"), nullptr);
  EXPECT_NE(task->find_subtask("ServiceGroup", "b:g3"), nullptr);
  EXPECT_EQ(log_.texts(40244), std::vector<std::string>{"Starting tessarine 'shop'."});
}

TEST_F(TessarineHandler, StopAndFlushAnswerTheirSuccess) {
  Tessarine* t = load(remote_model("local"), 4);
  // Written out by hand because tool() adds no source cluster, and the 40296 log line appears just
  // when the operation has one. The groups start in state 4, online, so that there is something to
  // stop.
  Reply stop(handle(std::string(R"({"OperationType": "-stop", "ObjectType": "Tessarine", "CLIOperation": 1,
    "SourceCluster": "a", "ObjectNames": ["shop"], "OperationOptions": ["-force"]})")));
  Task* task = static_cast<Task*>(t->get_in_progress_task());
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(stop.id(), 40227);
  EXPECT_EQ(stop.message(), std::string("Stop of Tessarine shop initiated successfully with Task Id ") + task->get_task_id());
  EXPECT_EQ(log_.texts(40296), std::vector<std::string>{"Received Operation '-stop' from cluster 'a'"});
  EXPECT_EQ(log_.texts(40245), std::vector<std::string>{"Stopping tessarine 'shop'."});
  EXPECT_STREQ(task->get_type(), "Stop");
  // Sent while the stop is still running: a flush is what clears an operation in progress, so
  // afterwards neither the operation nor its task remains.
  Reply flush(handle(tool("-flush")));
  EXPECT_EQ(flush.id(), 40261);
  EXPECT_EQ(flush.message(), "Flush of tessarine shop initiated successfully");
  EXPECT_EQ(flush.exit_code, 0);
  EXPECT_EQ(t->get_operation_in_progress(), 0);
  EXPECT_EQ(t->get_in_progress_task(), nullptr);
  EXPECT_EQ(log_.count(40264), 1u);
}

TEST_F(TessarineHandler, ANonControllerSendsTheToolToTheController) {
  Tessarine* t = load(remote_model("a"));
  char* text = handle(tool("-start"));
  std::string answer = text != nullptr ? text : "";
  delete[] text;
  // The raw text is searched here because a redirect is no list of messages: it names the
  // controller and gives the address at which the tool should try again.
  EXPECT_NE(answer.find("ControllerClusters"), std::string::npos);
  EXPECT_NE(answer.find("10.0.0.2"), std::string::npos);
  EXPECT_EQ(log_.texts(40267), std::vector<std::string>{"Forward request to start tessarine 'shop' to controller 'a'."});
  // Turning the tool away must leave no task here, or the start would be under way on two
  // clusters.
  EXPECT_EQ(t->get_tasks(), nullptr);
  Reply stop(handle(tool("-stop")));
  EXPECT_EQ(log_.texts(40286), std::vector<std::string>{"Forward request to stop tessarine 'shop' to controller 'a'."});
  // A flush is no redirect: the daemon forwards it itself and answers success.
  Reply flush(handle(tool("-flush")));
  EXPECT_EQ(flush.id(), 40261);
  bool forwarded = false;
  // Other messages may have gone out as well, so the sends are searched for one that is addressed
  // to a and holds the flush.
  for (const auto& s : RecordingTransport::sends()) forwarded = forwarded || (s.uuid == "5269f4d7-0000-4000-8000-5f5bc75f0f94" && s.text.find("-flush") != std::string::npos);
  EXPECT_TRUE(forwarded);
}

TEST_F(TessarineHandler, WithoutAControllerNothingCanBeForwarded) {
  load(remote_model(nullptr));
  Reply start(handle(tool("-start")));
  // With no controller there is neither a local start nor an address to hand out. The log has the
  // cause, and the tool gets the plain failure with exit code 1.
  EXPECT_EQ(log_.count(40254), 1u);
  EXPECT_EQ(start.id(), 40269);
  EXPECT_EQ(start.exit_code, 1);
  // The stop takes the same path but has its own log and message ids, so both are checked.
  Reply stop(handle(tool("-stop")));
  EXPECT_EQ(log_.count(40287), 1u);
  EXPECT_EQ(stop.id(), 40270);
  EXPECT_EQ(stop.message(), "Failed to stop Tessarine shop.");
}

TEST_F(TessarineHandler, AnInvalidGlobalConfigurationRefusesStartAndStop) {
  Tessarine* t = load(remote_model("local"));
  // db on a is global toward b, and shop holds both halves.
  BusinessModelScope::snapshot(R"({"Clusters": [{"ClusterUUID": "3e334e85-0000-4000-8000-9879af256d38", "Name": "local"}, {"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "a"},
    {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "b"}],
    "ServiceGroups": [{"GroupName": "db", "ClusterName": "a", "GlobalFlag": 1, "RemoteClusterName": "b"},
                      {"GroupName": "db", "ClusterName": "b", "GlobalFlag": 1, "RemoteClusterName": "a"}],
    "Tessarines": [{"Name": "shop", "ServiceGroupList": ["a:db", "b:db"], "ControllerCluster": "local"}]})");
  // The second snapshot replaced the model, so the Tessarine is looked up again instead of using
  // the pointer from the first one.
  t = Tessarine::find("shop");
  ASSERT_NE(t, nullptr);
  for (const char* type : {"-start", "-stop"}) {
    Reply r(handle(tool(type)));
    // Start and stop share the configuration check, so both return its own message 40619
    // unchanged.
    EXPECT_EQ(r.id(), 40619) << type;
    EXPECT_EQ(r.exit_code, 1) << type;
  }
  EXPECT_EQ(t->get_tasks(), nullptr);
}

TEST_F(TessarineHandler, ARefusingGlobalStateAnswerStopsTheStartAndALaterConsentDoesNothing) {
  Tessarine* t = load(remote_model("local"));
  // State 1 is a refusal, since just 0 consents. It needs no start before it: the answer alone
  // sets the flag.
  Reply refused(handle(gstate_ack("shop", 1)));
  EXPECT_EQ(refused.id(), 40224);
  // These answers are built without an exit code, which Reply reads as -1.
  EXPECT_EQ(refused.exit_code, -1);
  EXPECT_EQ(log_.ids(), (std::vector<u32>{40201, 40202, 40265, 40266}));
  EXPECT_EQ(log_.texts(40266), std::vector<std::string>{"Tessarine shop cannot be started as global service group cannot be brought online"});
  log_.clear();
  // The consent is logged and then dropped because of the remembered refusal. The null answer
  // leaves nothing to free.
  EXPECT_EQ(handle(gstate_ack("shop", 0)), nullptr);
  EXPECT_EQ(log_.ids(), (std::vector<u32>{40201, 40202}));
  EXPECT_EQ(t->get_tasks(), nullptr);
}

TEST_F(TessarineHandler, AConsentingGlobalStateAnswerStartsTheTessarine) {
  Tessarine* t = load(remote_model("local"));
  // No refusal came before and shop has no global member still to wait for, so this single consent
  // starts it at once.
  Reply r(handle(gstate_ack("shop", 0)));
  EXPECT_EQ(r.id(), 40288);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(log_.texts(40253), std::vector<std::string>{"Forward request to start tessarine 'shop'. Global service group state '0'."});
  EXPECT_NE(t->get_in_progress_task(), nullptr);
}

TEST_F(TessarineHandler, AGlobalStateAnswerForAnUnknownTessarineOnlyLogs) {
  load(remote_model("local"));
  // The state is a refusal, yet no refusal is answered: the lookup comes before the state is
  // judged, and without a Tessarine there is nothing to refuse.
  EXPECT_EQ(handle(gstate_ack("nope", 1)), nullptr);
  EXPECT_EQ(log_.ids(), (std::vector<u32>{40201, 40202}));
  // The line break at the end belongs to the log format itself.
  EXPECT_EQ(log_.texts(40202), std::vector<std::string>{"Global service group state=1\n"});
}

}  // namespace
