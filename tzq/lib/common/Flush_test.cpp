// The flush of a Tessarine and of its member groups: refused without a controller, carried out
// on the controller (nothing in progress; a start stuck in its prechecks, after which a new
// start is accepted; a group waiting for subtasks of several tasks), and forwarded with its
// option words by any other daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Dependency.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/common/TaskTesting.h"
#include "lib/common/Tessarine.h"
#include "lib/common/TessarineTesting.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/ViewsTesting.h"
#include "lib/config/HXCErrorMsg.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::RecordingTransport;
using Strings = std::vector<std::string>;

// shop holds g1 (local), g2 (on a) and g3 (on b); mall holds g2; far, controlled here, holds
// the remote g2 and g3 (so that its start only posts to peers). `controllers` is shop's
// controller setting.
std::string model(const std::string& controllers) {
  // The controller setting is pasted in directly after a comma, so the argument has to be a
  // complete JSON member such as the one in kLocal, without a comma of its own.
  return R"({
  "Clusters": [{"ClusterUUID": "3e334e85-0000-4000-8000-9879af256d38", "Name": "local"}, {"ClusterUUID": "5269f4d7-0000-4000-8000-5f5bc75f0f94", "Name": "a"},
               {"ClusterUUID": "1c78b486-0000-4000-8000-fa89d4f71edb", "Name": "b"}],
  "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local"}, {"GroupName": "g2", "ClusterName": "a"},
                    {"GroupName": "g3", "ClusterName": "b"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["local:g1", "a:g2", "b:g3"], )" +
         controllers + R"(},
                 {"Name": "mall", "ServiceGroupList": ["a:g2"], "ControllerCluster": "local"},
                 {"Name": "far", "ServiceGroupList": ["a:g2", "b:g3"], "ControllerCluster": "local"}]})";
}

const char kLocal[] = R"("ControllerCluster": "local")";

class Flush : public tessarine_testing::TessarineTaskFixture {
 protected:
  void SetUp() override {
    TessarineTaskFixture::SetUp();
    // The note that nothing is in progress is written at trace level only, so has_debug() could
    // not find it without this.
    static_cast<Log*>(_unified_log_function__)->enable_debug("trace");
  }
  Tessarine* load(const std::string& json) {
    BusinessModelScope::snapshot(json);
    Tessarine* t = Tessarine::find("shop");
    EXPECT_NE(t, nullptr);
    // The lookups are used without a null check, so a model given to load() has to contain all
    // three groups. The returned Tessarine is "shop", even for tests that work on another one.
    for (const char* g : {"local:g1", "a:g2", "b:g3"}) ServiceGroup::find(g)->set_state(SG_OFFLINE);
    return t;
  }
  // The argument list the handler builds: "TZQName" first, then the request's options.
  static NVList* args(std::initializer_list<const char*> words) {
    NVList* l = new NVList();
    // The name is stored as a string value because a group's flush ignores "TZQName" of any other
    // type and then detaches no subtask. Options are told apart by their leading dash, not by
    // their value. The caller deletes the list.
    l->append("TZQName", const_cast<char*>("shop"), 1);
    for (const char* w : words) l->append(w, static_cast<s32>(0));
    return l;
  }
  static std::vector<s32> intended() {
    std::vector<s32> out;
    for (const char* g : {"local:g1", "a:g2", "b:g3"}) out.push_back(ServiceGroup::find(g)->get_intended_operations_state());
    return out;
  }
  RecordingTransport transport_;
};

TEST_F(Flush, WithoutAControllerNothingChanges) {
  Tessarine* t = load(model(kLocal));
  // The model is loaded with a controller and loses it afterwards. The flush has to give up before
  // it resets the operation or reaches a group, which the unchanged 1 and the missing 50067
  // confirm.
  t->remove_attribute("ControllerCluster");
  t->set_operation_in_progress(1);
  NVList* a = args({});
  EXPECT_FALSE(t->flush(a));
  EXPECT_EQ(log_.texts(40262), Strings{"Cannot flush tessarine 'shop'. Controller not set."});
  EXPECT_EQ(t->get_operation_in_progress(), 1);
  EXPECT_EQ(log_.count(50067), 0u);
  EXPECT_TRUE(transport_.sends().empty());
  delete a;
}

TEST_F(Flush, OnTheControllerWithNothingInProgressEveryMemberIntendsNothing) {
  Tessarine* t = load(model(kLocal));
  // The groups start from a value other than 1, so the three 1s expected below can only come from
  // the flush.
  for (const char* g : {"local:g1", "a:g2", "b:g3"}) ServiceGroup::find(g)->set_intended_operations_state(12);
  NVList* a = args({"-force"});
  EXPECT_TRUE(t->flush(a));
  EXPECT_EQ(intended(), (std::vector<s32>{1, 1, 1}));
  // Having nothing in progress is no failure: it leaves a trace line, and the groups are flushed
  // all the same.
  EXPECT_TRUE(log_.has_debug("No operation is in progress on the tessarine 'shop'."));
  EXPECT_EQ(log_.texts(50067), (Strings{"Initiating flush of the service group 'local:g1'.",
                                        "Initiating flush of the service group 'a:g2'.",
                                        "Initiating flush of the service group 'b:g3'."}));
  EXPECT_TRUE(transport_.sends().empty());
  // A group refuses a null list before it logs or resets anything.
  EXPECT_FALSE(ServiceGroup::find("local:g1")->flush(nullptr));
  delete a;
}

TEST_F(Flush, AStartStuckInItsPrechecksIsAbortedAndANewStartIsAccepted) {
  load(model(kLocal));
  Tessarine* t = Tessarine::find("far");
  // A start waiting for the other clusters' answers, as the prechecks leave it.
  Task* task = Task::create("Tessarine", "far", "Start", nullptr, 0);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->get_state(), TASK_PRECHECKS_IN_PROGRESS);
  ASSERT_TRUE(t->add_task(task->get_task_id(), task));
  // The registered task and the non-zero operation value put "far" in the busy state that makes
  // the next start fail with 40289. The flush has to undo both, the task in progress and the
  // operation.
  t->set_operation_in_progress(2);
  NVList* a = new NVList();
  a->append("TZQName", const_cast<char*>("far"), 1);
  HXCErrorMsg refused;
  EXPECT_EQ(t->start(a, refused, nullptr), nullptr);  // busy until flushed
  EXPECT_EQ(refused.get_msg_id(), 40289);

  EXPECT_TRUE(t->flush(a));
  EXPECT_EQ(task->get_state(), TASK_ABORTED);
  ASSERT_FALSE(task->get_progress_msgs().empty());
  EXPECT_EQ(task->get_progress_msgs().back(), "Tessarine Start aborted");
  EXPECT_NE(task->get_end_time(), nullptr);
  EXPECT_EQ(t->get_in_progress_task(), nullptr);
  EXPECT_EQ(t->get_operation_in_progress(), 0);
  EXPECT_EQ(t->get_task(task->get_task_id()), task);  // kept, so its progress still shows

  HXCErrorMsg again;
  // The same argument list is accepted now, and a separate error object is passed so that nothing
  // from the refusal carries over.
  Task* next = t->start(a, again, nullptr);
  EXPECT_NE(next, nullptr) << (again.get_msg() != nullptr ? again.get_msg() : "");
  EXPECT_NE(next, task);

  // The new start is aborted in its turn; the first task gains nothing more.
  EXPECT_TRUE(t->flush(a));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->get_state(), TASK_ABORTED);
  EXPECT_EQ(next->get_progress_msgs().back(), "Tessarine Start aborted");
  // The first task is still registered with the Tessarine, so the second flush must pick the task
  // in progress and not just any it finds. A count of 2 would mean the old one had been aborted
  // again.
  EXPECT_EQ(std::count(task->get_progress_msgs().begin(), task->get_progress_msgs().end(), "Tessarine Start aborted"), 1);

  // A task in progress that has already ended is only forgotten: no abort, no message.
  Task* done = Task::create("Tessarine", "far", "Stop", nullptr, 0);
  ASSERT_TRUE(t->add_task(done->get_task_id(), done));
  done->set_state(TASK_COMPLETE);  // ended, but not yet told to its Tessarine
  // The count is taken after the state is set, so a message added by set_state() itself would not
  // be blamed on the flush.
  const size_t messages = done->get_progress_msgs().size();
  EXPECT_TRUE(t->flush(a));
  EXPECT_EQ(done->get_state(), TASK_COMPLETE);
  EXPECT_EQ(done->get_progress_msgs().size(), messages);
  EXPECT_EQ(t->get_in_progress_task(), nullptr);
  delete a;
}

TEST_F(Flush, AGroupLosesOnlyTheFirstWaitingSubtaskOfThatTessarine) {
  load(model(kLocal));
  ServiceGroup* g2 = ServiceGroup::find("a:g2");
  Task* first = owned_task("Start");
  Task* other = Task::create("Tessarine", "mall", "Start", nullptr, 0);
  task_testing::rec().tasks.push_back(other);
  Task* second = owned_task("Start");
  std::vector<Subtask*> subtasks;
  // The order matters: a task of "mall" sits between two of "shop". The search has to compare
  // owners, and it stops at the first match, so the second subtask of "shop" stays in the list.
  for (Task* task : {first, other, second}) {
    Subtask* s = task->add_subtask("ServiceGroup", "g2", "a:g2", "online", nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(g2->plan_online(nullptr, s), 0);
    subtasks.push_back(s);
  }
  ASSERT_EQ(g2->get_subtasks()->count(), 3);
  NVList* a = args({});
  // The group is flushed directly, without its Tessarine, so no task is aborted and only the
  // group's own list and intent change.
  EXPECT_TRUE(g2->flush(a));
  std::vector<Subtask*> left;
  for (VElem* v = g2->get_subtasks()->head(); v != nullptr; v = v->next()) {
    left.push_back(static_cast<Subtask*>(v->getobject()));
  }
  EXPECT_EQ(left, (std::vector<Subtask*>{subtasks[1], subtasks[2]}));
  EXPECT_EQ(g2->get_intended_operations_state(), 1);
  // The subtask itself stays its task's.
  EXPECT_EQ(first->find_subtask("ServiceGroup", "a:g2"), subtasks[0]);
  delete a;
}

TEST_F(Flush, AnotherDaemonForwardsTheOptionWordsToTheController) {
  Tessarine* t = load(model(R"("ControllerCluster": "a")"));
  t->set_operation_in_progress(1);
  NVList* a = args({"-force"});
  EXPECT_TRUE(t->flush(a));
  ASSERT_EQ(transport_.sends().size(), 1u);
  // This is the identifier the model gives to cluster "a", so the controller's name was resolved
  // through the registry before sending.
  EXPECT_EQ(transport_.sends()[0].uuid, "5269f4d7-0000-4000-8000-5f5bc75f0f94");
  bool bad = false;
  NVList* sent = ObjectCache::extract_one_object(transport_.sends()[0].text.c_str(), &bad);
  ASSERT_NE(sent, nullptr) << transport_.sends()[0].text;
  EXPECT_STREQ(sent->inquire("OperationType")->getstr(), "-flush");
  EXPECT_STREQ(sent->inquire("ObjectType")->getstr(), "Tessarine");
  Strings options;
  for (VElem* v = sent->inquire("OperationOptions")->getvlist()->head(); v != nullptr; v = v->next()) {
    options.emplace_back(v->getstr());
  }
  // "TZQName" is left out because it does not begin with a dash. The Tessarine's name travels in
  // "ObjectNames" instead.
  EXPECT_EQ(options, Strings{"-force"});
  EXPECT_EQ(transport_.sends()[0].text.find("TZQName"), std::string::npos);
  EXPECT_STREQ(sent->inquire("ObjectNames")->getvlist()->head()->getstr(), "shop");
  EXPECT_STREQ(sent->inquire("SourceCluster")->getstr(), "local");
  delete sent;
  // Nothing changes here.
  EXPECT_EQ(t->get_operation_in_progress(), 1);
  EXPECT_EQ(log_.count(50067), 0u);

  // A controller missing from the registry cannot be reached.
  t->set_attribute("ControllerCluster", text_dup("gone"), false);
  // "gone" is not among the model's clusters, so the dispatch fails and the flush answers false.
  // The send count below stays at the 1 from the first flush.
  EXPECT_FALSE(t->flush(a));
  EXPECT_EQ(log_.texts(40263),
            Strings{"Failed to forward the request to flush the tessarine 'shop' to the controller 'gone'."});
  EXPECT_EQ(transport_.sends().size(), 1u);
  delete a;
}

TEST_F(Flush, TheToolIsToldTheFlushWasInitiatedWhateverItCouldDo) {
  Tessarine* t = load(model(kLocal));
  // Without a controller the flush itself is bound to fail, which sets the answer to the tool
  // apart from the outcome of the work.
  t->remove_attribute("ControllerCluster");
  const char* text = R"({"OperationType": "-flush", "ObjectType": "Tessarine", "CLIOperation": 1,
                          "ObjectNames": ["shop"], "OperationOptions": ["-force"]})";
  bool bad = false;
  NVList* data = ObjectCache::extract_one_object(text, &bad);
  TZQOperation* op = TZQOperation::create_from_JSON_data(data);
  delete data;
  ASSERT_NE(op, nullptr);
  views_testing::Answer a(Tessarine::process_operation(op, true));
  TZQOperation::destroy_and_delete(op);
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.message_ids(), std::vector<int>{40261});
  EXPECT_EQ(a.first_message(), "Flush of tessarine shop initiated successfully");
  // Exit code 0 says only that the request was taken up. The failure shows in the log alone, where
  // the single 40262 also proves that the flush was really attempted.
  EXPECT_EQ(a.exit_code(), 0);
  EXPECT_EQ(log_.count(40262), 1u);
}

}  // namespace
