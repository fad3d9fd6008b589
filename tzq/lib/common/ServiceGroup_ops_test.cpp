// The service-group operations: the answers of online, offline and clear, the arguments they
// hand to the initiation, who may ask for them, and the acknowledgement of a peer's request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/common/ServiceGroup.h"
#include "lib/common/ServiceGroupTesting.h"
#include "lib/common/TZQOperation.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using sg_testing::GroupFixture;
using sg_testing::snap;

// T (controlled by c2) holds c3:web and local:app; c3:db is held by U (controlled by c3).
const char kGroups[] = R"([{"GroupName": "web", "ClusterName": "c3"}, {"GroupName": "db", "ClusterName": "c3"},
                           {"GroupName": "app", "ClusterName": "local"}])";
// The controllers decide who may ask for what: c2 may act on c3:web and local:app through T, but
// on c3:db only c3 may, through U. The accepted and refused peer requests below rest on this
// split.
const char kTessarines[] = R"([{"Name": "T", "ServiceGroupList": ["c3:web", "local:app"], "ControllerCluster": "c2"},
                               {"Name": "U", "ServiceGroupList": ["c3:db"], "ControllerCluster": "c3"}])";

// The three vectors run in step, one entry for each record of ErrorMessages, so index 0 in each
// speaks of the same record. An exit code still at -1 means the answer carried no 32-bit ExitCode,
// which the expected 0 and 1 cannot hide.
struct Answer {
  std::vector<s32> ids;
  std::vector<std::string> messages;
  std::vector<std::vector<std::string>> arguments;
  s32 exit_code = -1;
};

// Takes over `text` and frees it, so a caller must not touch the answer afterwards. Text that
// gives no object yields an Answer with empty vectors and exit code -1.
Answer read_answer(char* text) {
  Answer a;
  bool bad = false;
  std::unique_ptr<NVList> list(ObjectCache::extract_one_object(text, &bad));
  // Freed before the null check, so that the early return does not leak it.
  delete[] text;
  if (list == nullptr) return a;
  NVElem* code = list->inquire("ExitCode");
  if (code != nullptr && code->vtype() == VTYPE_S32) a.exit_code = code->gets32();
  NVElem* records = list->inquire("ErrorMessages");
  for (VElem* v = records != nullptr ? records->getvlist()->head() : nullptr; v != nullptr; v = v->next()) {
    NVList* r = v->getnvlist();
    a.ids.push_back(r->inquire("MessageId")->gets32());
    a.messages.emplace_back(r->inquire("Message")->getstr());
    std::vector<std::string> args;
    NVElem* list_of_args = r->inquire("Arguments");
    for (VElem* w = list_of_args != nullptr ? list_of_args->getvlist()->head() : nullptr; w != nullptr; w = w->next())
      args.emplace_back(w->getstr());
    // Pushed even when the record has no Arguments, as an empty list, which keeps this vector as
    // long as `ids`.
    a.arguments.push_back(args);
  }
  return a;
}

class GroupOps : public GroupFixture {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    // Each test starts from these groups and Tessarines. The log is emptied only after they are in
    // place, so that the counts in the tests cover just what the test itself caused.
    model_testing::BusinessModelScope::snapshot(snap(kGroups, kTessarines));
    log_.clear();
  }
  // The operation of `json` (members after the type), from a local tool or from `peer`.
  static std::unique_ptr<TZQOperation> operation(const std::string& type, const std::string& members,
                                                 const char* peer = nullptr) {
    // Exactly one of SourceCluster and CLIOperation is added. With peer "c2" the text ends in
    // "SourceCluster": "c2"}, and the controller check applies; without a peer it ends in
    // "CLIOperation": 1}, and that check is passed over.
    std::string json = R"({"OperationType": ")" + type + R"(", "ObjectType": "ServiceGroup")";
    if (!members.empty()) json += ", " + members;
    json += peer != nullptr ? std::string(R"(, "SourceCluster": ")") + peer + "\"" : R"(, "CLIOperation": 1)";
    json += "}";
    bool bad = false;
    std::unique_ptr<NVList> data(ObjectCache::extract_one_object(json.c_str(), &bad));
    return std::unique_ptr<TZQOperation>(TZQOperation::create_from_JSON_data(data.get()));
  }
  // Passes true, so the operation is carried out and not just acknowledged. The operation dies on
  // return; a test that needs it longer builds it with operation() itself.
  static Answer run(const std::string& type, const std::string& members, const char* peer = nullptr) {
    std::unique_ptr<TZQOperation> op = operation(type, members, peer);
    // An ASSERT cannot stand here, since it returns without a value and this function returns an
    // Answer.
    EXPECT_NE(op, nullptr);
    return read_answer(ServiceGroup::process_operation(op.get(), true));
  }
};

// The rows run as a local tool, so no controller check interferes. Names are counted before they
// are looked up: two existing groups give 50096, not 50056. "-onl" shows that a type must match
// whole, not by its beginning.
TEST_F(GroupOps, OneKnownGroupIsNeededAndTheAnswersSaySo) {
  struct Row {
    const char* type;
    const char* members;
    s32 id;
    std::vector<std::string> args;
    s32 exit_code;
  } rows[] = {
      {"-online", R"("ObjectNames": ["c3:nosuch"])", 50056, {"online", "c3:nosuch"}, 1},
      {"-offline", R"("ObjectNames": ["c3:web", "c3:db"])", 50096, {"offline"}, 1},
      {"-clear", "", 50096, {"clear"}, 1},
      {"-clear", R"("ObjectNames": ["nosuch"])", 50056, {"clear", "nosuch"}, 1},
      {"-online", R"("ObjectNames": ["c3:web"])", 50057, {"c3:web"}, 0},
      {"-offline", R"("ObjectNames": ["c3:web"])", 50058, {"c3:web"}, 0},
      {"-clear", R"("ObjectNames": ["c3:web"])", 50059, {"c3:web"}, 0},
      {"-frobnicate", "", 40228, {"-frobnicate"}, 1},
      {"-onl", R"("ObjectNames": ["c3:web"])", 40228, {"-onl"}, 1},
  };
  for (const Row& r : rows) {
    Answer a = run(r.type, r.members);
    // Must be an ASSERT, because the lines after it read index 0.
    ASSERT_EQ(a.ids.size(), 1u) << r.type << " " << r.members;
    EXPECT_EQ(a.ids[0], r.id) << r.type << " " << r.members;
    // The errors of the three operations carry the type less its dash, "online" for "-online",
    // while 40228 carries the type as it came, "-frobnicate".
    EXPECT_EQ(a.arguments[0], r.args) << r.type << " " << r.members;
    EXPECT_EQ(a.exit_code, r.exit_code) << r.type << " " << r.members;
  }
  Answer a = run("-online", R"("ObjectNames": ["c3:nosuch"])");
  EXPECT_EQ(a.messages[0], "Error invoking online operation. ServiceGroup c3:nosuch does not exist");
  a = run("-offline", R"("ObjectNames": ["c3:web", "c3:db"])");
  EXPECT_EQ(a.messages[0], "Error invoking offline operation. Service group name not in expected format");
  // Only the three good rows reached the group's cluster.
  std::vector<sg_testing::SentOp> sent = GroupFixture::sent();
  // The six bad rows and the two repeats above end before any initiation, so they add nothing
  // here. The good rows were sent in table order, which fixes the indexes.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type(), "-online");
  EXPECT_EQ(sent[1].type(), "-offline");
  EXPECT_EQ(sent[2].type(), "-clear");
  for (const sg_testing::SentOp& s : sent) {
    EXPECT_EQ(s.uuid, "532a7b8e-0000-4000-8000-0328a8d05a8e");
    EXPECT_EQ(s.first_name(), "c3:web");
  }
}

TEST_F(GroupOps, TheControllersRequestHandsOnItsTaskContextOptionsAndTessarine) {
  // c2 controls T, which holds c3:web: the request goes on to c3 as the initiation makes it.
  Answer a = run("-online",
                 R"("ObjectNames": ["c3:web"], "TaskContext": {"TaskId": "t-1", "SubtaskId": 2},
                    "OperationOptions": ["-switch"])",
                 "c2");
  EXPECT_EQ(a.ids, std::vector<s32>{50057});
  // Only an offline takes the object context along, as the argument TZQName; the sent operation
  // shows it again as its object context, "T".
  a = run("-offline", R"("ObjectNames": ["c3:web"], "OperationOptions": ["-force"], "ObjectContext": "T")", "c2");
  EXPECT_EQ(a.ids, std::vector<s32>{50058});
  a = run("-offline", R"("ObjectNames": ["c3:web"], "ObjectContext": "")", "c2");
  std::vector<sg_testing::SentOp> sent = GroupFixture::sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].options(), std::vector<std::string>{"-switch"});
  EXPECT_EQ(sent[1].options(), std::vector<std::string>{"-force"});
  EXPECT_STREQ(sent[1].op->get_object_context(), "T");
  // An empty context is left out of the arguments, so the sent operation has none at all, not an
  // empty one.
  EXPECT_EQ(sent[2].op->get_object_context(), nullptr);
  EXPECT_TRUE(sent[2].options().empty());
}

// The group's cluster does nothing a cluster that does not control it asks, and says so: to the
// asker's task (its subtask is rejected there at once) and in the answer.
TEST_F(GroupOps, APeerThatControlsNoTessarineOfTheGroupIsRefusedToItsTask) {
  // c3:db exists and is the only name given, so the name checks pass and the controller check
  // alone turns c2 away. It comes before the split by type, hence one outcome for all three.
  for (const char* type : {"-online", "-offline", "-clear"}) {
    std::unique_ptr<TZQOperation> op =
        operation(type, R"("ObjectNames": ["c3:db"], "TaskContext": {"TaskId": "t-9", "SubtaskId": 3})", "c2");
    Answer a = read_answer(ServiceGroup::process_operation(op.get(), true));
    EXPECT_EQ(a.exit_code, 1) << type;
    ASSERT_EQ(a.messages.size(), 1u) << type;
    EXPECT_NE(a.messages[0].find("cluster c2 does not control its Tessarine"), std::string::npos) << a.messages[0];
  }
  std::vector<sg_testing::SentOp> sent = GroupFixture::sent();
  // One rejection for each type and nothing else: no initiation went out beside them.
  ASSERT_EQ(sent.size(), 3u);
  for (const sg_testing::SentOp& s : sent) {
    // Not the id expected for the c3:web requests, since a rejection goes back to the asking c2
    // and not on to the group's cluster.
    EXPECT_EQ(s.uuid, "270c1b08-0000-4000-8000-4f3f146eb578");
    EXPECT_EQ(s.type(), "-reject-subtasks");
    EXPECT_NE(s.op->get_object("t-9"), nullptr);
    NVList* object = s.op->get_object("t-9");
    ASSERT_NE(object, nullptr);
    std::string subtask, reason;
    NVElem* attrs = object->inquire("Attributes");
    ASSERT_NE(attrs, nullptr);
    // The attributes are records of name and value, picked by name so that their order does not
    // matter. One that is absent leaves its string empty, and the checks below fail.
    for (VElem* v = attrs->getvlist()->head(); v != nullptr; v = v->next()) {
      NVList* r = v->getnvlist();
      const std::string name = r->inquire("AttributeName")->getstr();
      NVElem* value = r->inquire("Value");
      if (name == "SubtaskId") subtask = std::to_string(value->gets32());
      if (name == "MsgStr") reason = value->getstr();
    }
    EXPECT_EQ(subtask, "3");
    EXPECT_NE(reason.find("Cluster local refused the"), std::string::npos) << reason;
  }
  EXPECT_EQ(log_.count(0), 3u);
  // Index 1 is the second type of the loop, "-offline".
  EXPECT_EQ(log_.texts(0)[1],
            "Refused the offline operation of service group c3:db from cluster c2, which controls no Tessarine "
            "that holds it");
  // Without a task there is nobody to tell but the asker's answer.
  clear_sent();
  // With no TaskContext the refusal still gives exit code 1, but no rejection is sent.
  std::unique_ptr<TZQOperation> op = operation("-online", R"("ObjectNames": ["c3:db"])", "c2");
  Answer a = read_answer(ServiceGroup::process_operation(op.get(), true));
  EXPECT_EQ(a.exit_code, 1);
  EXPECT_TRUE(GroupFixture::sent().empty());
}

// The second argument of process_operation decides: false returns the acknowledgement before the
// type is even read, true carries out the very same operation.
TEST_F(GroupOps, APeersRequestIsOnlyAcknowledgedUntilItIsCarriedOut) {
  std::unique_ptr<TZQOperation> op = operation("-online", R"("ObjectNames": ["c3:web"])", "c2");
  bool bad = false;
  char* text = ServiceGroup::process_operation(op.get(), false);
  std::unique_ptr<NVList> ack(ObjectCache::extract_one_object(text, &bad));
  delete[] text;
  ASSERT_NE(ack, nullptr);
  EXPECT_STREQ(ack->inquire("OperationType")->getstr(), "-ack");
  EXPECT_STREQ(ack->inquire("ObjectType")->getstr(), "ServiceGroup");
  EXPECT_TRUE(peers_.sends().empty());
  // The answer is not looked at, but it belongs to the caller and has to be freed.
  delete[] ServiceGroup::process_operation(op.get(), true);
  EXPECT_EQ(peers_.sends().size(), 1u);
  EXPECT_EQ(ServiceGroup::process_operation(nullptr, true), nullptr);
}

// The result is that of the member called, here 1 from initiate_clear; a null group gives 0
// without a call.
TEST_F(GroupOps, TheSingleGroupDispatchCallsTheMemberOnTheGroup) {
  ServiceGroup* web = group("c3:web");
  EXPECT_EQ(ServiceGroup::dispatch_single_group_operation(web, &ServiceGroup::initiate_clear, nullptr, nullptr), 1);
  EXPECT_EQ(GroupFixture::sent().at(0).type(), "-clear");
  EXPECT_EQ(ServiceGroup::dispatch_single_group_operation(nullptr, &ServiceGroup::initiate_clear, nullptr, nullptr),
            0);
}

// c3 reports state 4 for both groups. Its own c3:db takes it and reads back as SG_ONLINE;
// local:app belongs to another cluster, stays SG_UNKNOWN and costs one log line. The report as a
// whole is still answered with 50066.
TEST_F(GroupOps, APeersStateReportIsTakenForItsOwnGroupsOnly) {
  Answer a = run("-update",
                 R"("Objects": [{"ObjectName": "c3:db", "Attributes": [{"AttributeName": "State", "Value": 4}]},
                                {"ObjectName": "local:app", "Attributes": [{"AttributeName": "State", "Value": 4}]}])",
                 "c3");
  EXPECT_EQ(a.ids, std::vector<s32>{50066});
  EXPECT_EQ(group("c3:db")->get_state(), SG_ONLINE);
  EXPECT_EQ(group("local:app")->get_state(), SG_UNKNOWN);
  EXPECT_EQ(log_.count(0), 1u);
  // A report without Objects is an error, 50065, and not an empty success.
  a = run("-update", "", "c3");
  EXPECT_EQ(a.ids, std::vector<s32>{50065});
  EXPECT_EQ(a.exit_code, 1);
}

}  // namespace
