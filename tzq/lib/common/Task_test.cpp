// Tasks on the scheduler's test clock with recording doubles of the Tessarines, groups,
// machines and the controller protocol.
#include "lib/common/Task.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/Subtask.h"
#include "lib/common/TaskTesting.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using task_testing::attribute_names;
using task_testing::rec;

class TaskTest : public task_testing::TaskFixture {};

// A fresh task sits in its prechecks with a start time and no end time. The attribute list is
// compared as a whole, so a new attribute or another order of the first sets fails here.
TEST_F(TaskTest, ANewTaskWaitsForItsPrechecksWithItsAttributesInFirstSetOrder) {
  Task* t = owned_task("Start", 0, "nightly");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->get_state(), TASK_PRECHECKS_IN_PROGRESS);
  EXPECT_FALSE(t->is_finished());
  EXPECT_TRUE(HostConfig::is_uuid_text(t->get_task_id())) << t->get_task_id();
  EXPECT_STREQ(t->get_obj_type_str(), "Tessarine");
  EXPECT_NE(t->get_start_time(), nullptr);
  EXPECT_EQ(t->get_end_time(), nullptr);
  EXPECT_EQ(attribute_names(t),
            (std::vector<std::string>{"ObjectType", "ObjectName", "Type", "Tag", "TaskId", "State",
                                      "SubtasksTotal", "SubtasksCompleted", "StartTime"}));
  // Object type, object name and task type are each required: a null in one of the three makes
  // create return null. A null tag is accepted, as the next create shows.
  EXPECT_EQ(Task::create(nullptr, "shop", "Start", nullptr, 0), nullptr);
  EXPECT_EQ(Task::create("Tessarine", nullptr, "Start", nullptr, 0), nullptr);
  EXPECT_EQ(Task::create("Tessarine", "shop", nullptr, nullptr, 0), nullptr);
  // An object type outside the known kinds still gives a task, only without a kind text. The
  // fixture does not own this one, so a unique_ptr does.
  std::unique_ptr<Task> other(Task::create("Other", "x", "Stop", nullptr, 0));
  EXPECT_EQ(other->get_obj_type_str(), nullptr);
  EXPECT_EQ(other->get_tag(), nullptr);
}

TEST_F(TaskTest, WithoutAUuidFromTheToolTheTaskMakesARandomOneAndWarns) {
  // No host UUID tool here: the id is a version-4 UUID of the daemon's own, logged.
  Task* a = owned_task();
  Task* b = owned_task();
  ASSERT_TRUE(HostConfig::is_uuid_text(a->get_task_id()));
  // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
  // digit is the UUID version.
  EXPECT_EQ(a->get_task_id()[14], '4');
  EXPECT_NE(std::string(a->get_task_id()), b->get_task_id());
  // Two tasks were made and each one logged its own warning, hence 2.
  EXPECT_EQ(log_.count(0), 2u);
}

TEST_F(TaskTest, TheLastOfThreeSubtasksCompletesTheTaskOnce) {
  Task* t = owned_task();
  t->set_state(TASK_IN_PROGRESS);
  Subtask* s[3];
  for (int i = 0; i < 3; ++i) {
    std::string id = "c1:g" + std::to_string(i);
    s[i] = t->add_subtask("ServiceGroup", id.c_str(), id.c_str(), "online", "HXC");
  }
  EXPECT_EQ(t->get_subtasks_total(), 3);
  // completed() and ignore() both count towards the total and return whether this call ended the
  // task: 1 of 3 and 2 of 3 give false, 3 of 3 gives true.
  EXPECT_FALSE(s[0]->completed());
  EXPECT_FALSE(s[1]->ignore());
  EXPECT_EQ(t->get_state(), TASK_IN_PROGRESS);
  EXPECT_TRUE(rec().task_ends.empty());
  EXPECT_TRUE(s[2]->completed());
  EXPECT_EQ(t->get_state(), TASK_COMPLETE);
  EXPECT_EQ(t->get_subtasks_completed(), 3);
  // One message for the whole task, not one per subtask.
  EXPECT_EQ(t->get_progress_msgs(), std::vector<std::string>{"Done with the Tessarine Start"});
  EXPECT_EQ(log_.texts(40501),
            std::vector<std::string>{"Task " + std::string(t->get_task_id()) + " completed successfully"});
  EXPECT_NE(t->get_end_time(), nullptr);
  EXPECT_EQ(rec().task_ends, std::vector<std::string>{"shop"});
  // Counting past the total changes nothing, and a finished task does not complete again.
  EXPECT_FALSE(t->subtask_completed());
  EXPECT_EQ(t->get_subtasks_completed(), 3);
  EXPECT_EQ(rec().task_ends.size(), 1u);
  EXPECT_EQ(log_.count(40501), 1u);
}

TEST_F(TaskTest, ASecondFailureAddsNothing) {
  Task* t = owned_task();
  t->set_state(TASK_IN_PROGRESS);
  Subtask* a = t->add_subtask("ServiceGroup", "c1:web", "c1:web", "online", "HXC");
  Subtask* b = t->add_subtask("ServiceGroup", "c1:db", "c1:db", "online", "HXC");
  // Both are activated first, so that the second is still running when the first one fails the
  // task.
  ASSERT_TRUE(a->activate());
  ASSERT_TRUE(b->activate());
  EXPECT_TRUE(a->failed());
  EXPECT_EQ(t->get_state(), TASK_FAILED);
  // The text is built from the subtask that failed first: its kind, its name and the operation it
  // was asked for.
  EXPECT_EQ(t->get_progress_msgs(),
            std::vector<std::string>{"Tessarine shop Start aborted because Service Group c1:web online failed"});
  EXPECT_EQ(log_.count(40505), 1u);
  // The return value speaks of the task, which has already ended, so it is false. The subtask
  // itself still moves to failed, while messages, log entries and the Tessarine's notice stay at
  // one.
  EXPECT_FALSE(b->failed());
  EXPECT_EQ(b->get_state(), SUBTASK_FAILED);
  EXPECT_EQ(t->get_progress_msgs().size(), 1u);
  EXPECT_EQ(log_.count(40505), 1u);
  EXPECT_EQ(rec().task_ends, std::vector<std::string>{"shop"});
}

TEST_F(TaskTest, ActiveSubtasksAreNumberedFromOne) {
  Task* t = owned_task();
  Subtask* a = t->add_subtask("ServiceGroup", "c1:a", "c1:a", "online", "HXC");
  Subtask* b = t->add_subtask("VirtualMachine", "vm1", "id-1", "start", "kvm");
  // Two subtasks are planned, yet none is active: the numbers are handed out by activation, not by
  // adding.
  EXPECT_EQ(t->get_first_active_subtask(), nullptr);
  EXPECT_EQ(t->get_active_subtask(1), nullptr);
  ASSERT_TRUE(a->activate());
  ASSERT_TRUE(b->activate());
  EXPECT_TRUE(a->activate());  // already active: nothing changes
  EXPECT_EQ(a->get_subtask_id(), 1);
  EXPECT_EQ(b->get_state(), SUBTASK_INITIATED);
  // With two active subtasks the valid numbers are 1 and 2. Zero, a negative number and 3, one
  // past the end, give null.
  struct Row {
    s32 number;
    Subtask* want;
  } rows[] = {{0, nullptr}, {-1, nullptr}, {1, a}, {2, b}, {3, nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    EXPECT_EQ(t->get_active_subtask(r.number), r.want);
  }
  EXPECT_EQ(t->get_first_active_subtask(), a);
  EXPECT_FALSE(t->activate_subtask(nullptr));
  std::unique_ptr<Task> other(Task::create("Tessarine", "x", "Stop", nullptr, 0));
  Subtask* c = t->add_subtask("ServiceGroup", "c1:c", "c1:c", "online", "HXC");
  EXPECT_FALSE(other->activate_subtask(c));  // not one of its planned subtasks
  // The refused activation leaves the subtask planned, so its own task can still start it.
  EXPECT_EQ(c->get_state(), SUBTASK_PLANNED);
  // The search goes by kind and id, not by name: this machine is named vm1 but is found as id-1.
  // Both parts must match, so the same id under another kind finds nothing.
  EXPECT_EQ(t->find_subtask("VirtualMachine", "id-1"), b);
  EXPECT_EQ(t->find_subtask("ServiceGroup", "id-1"), nullptr);
  EXPECT_EQ(t->find_subtask("ServiceGroup", "c1:a"), a);
}

// A machine's subtask is found the way a search of the active, then the planned subtasks
// finds it, however many group subtasks the task holds, through activation, removal and the
// end of the planned ones.
TEST_F(TaskTest, AMachineSubtaskIsFoundAsTheSearchOfBothListsFindsIt) {
  Task* t = owned_task();
  for (int i = 0; i < 50; ++i) {
    const std::string g = "c1:g" + std::to_string(i);
    t->add_subtask("ServiceGroup", g.c_str(), g.c_str(), "online", "HXC");
  }
  // m1 and m1_again share the id vm-1 on purpose: the lookups below show which of two twins wins
  // in each phase.
  Subtask* m1 = t->add_subtask("VirtualMachine", "vm1", "vm-1", "start", "kvm");
  Subtask* m2 = t->add_subtask("VirtualMachine", "vm2", "vm-2", "start", "kvm");
  Subtask* m1_again = t->add_subtask("VirtualMachine", "vm1", "vm-1", "start", "kvm");
  Subtask* m3 = t->add_subtask("VirtualMachine", "vm3", "vm-3", "start", "kvm");
  Subtask* g7 = t->find_subtask("ServiceGroup", "c1:g7");
  ASSERT_NE(g7, nullptr);
  struct Row {
    const char* type;
    const char* id;
    Subtask* want;
  };
  auto check = [&](const char* phase, std::vector<Row> rows) {
    for (const Row& r : rows) {
      EXPECT_EQ(t->find_subtask(r.type, r.id), r.want) << phase << ": " << r.type << " " << r.id;
    }
  };
  // While both twins are planned, the one added first wins. An id never matches across kinds, in
  // either direction.
  check("all planned", {{"VirtualMachine", "vm-1", m1},
                        {"VirtualMachine", "vm-2", m2},
                        {"VirtualMachine", "vm-9", nullptr},
                        {"VirtualMachine", "c1:g7", nullptr},
                        {"ServiceGroup", "vm-1", nullptr},
                        {"ServiceGroup", "c1:g7", g7}});
  // Active subtasks are searched before planned ones, so activating the later twin makes it hide
  // the earlier one.
  ASSERT_TRUE(m1_again->activate());
  check("the later twin active", {{"VirtualMachine", "vm-1", m1_again}});
  ASSERT_TRUE(m1->activate());
  // m1 became active second and stands behind m1_again, so the answer does not change.
  check("both twins active", {{"VirtualMachine", "vm-1", m1_again}});
  // m2 is still planned, which is what lets it be taken out. Its neighbour vm-3 must stay findable
  // afterwards.
  t->remove_subtask(m2);
  check("one removed", {{"VirtualMachine", "vm-2", nullptr}, {"VirtualMachine", "vm-3", m3}});
  // The end of the task deletes the planned subtasks; the active ones stay findable.
  ASSERT_TRUE(t->abort());
  // vm-3 and c1:g7 were never activated and went with the planned ones, so a lookup must give null
  // here and not a pointer to a deleted subtask.
  check("after the end", {{"VirtualMachine", "vm-1", m1_again},
                          {"VirtualMachine", "vm-3", nullptr},
                          {"ServiceGroup", "c1:g7", nullptr}});
}

TEST_F(TaskTest, TasksAreFoundByIdAndByTag) {
  // The tags of a and b differ only in case, which shows that the tag is compared exactly: the
  // search for "ops" leaves b out and returns a and c in order of creation.
  Task* a = owned_task("Start", 0, "ops");
  Task* b = owned_task("Stop", 0, "OPS");
  Task* c = owned_task("Stop", 0, "ops");
  EXPECT_EQ(Task::find_task(b->get_task_id(), "Tessarine"), b);
  // A null kind matches tasks of every kind, while a kind that differs from the task's own hides
  // it even when the id is right.
  EXPECT_EQ(Task::find_task(b->get_task_id(), nullptr), b);
  EXPECT_EQ(Task::find_task(b->get_task_id(), "ServiceGroup"), nullptr);
  EXPECT_EQ(Task::find_task(nullptr, "Tessarine"), nullptr);
  EXPECT_EQ(Task::find_task("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", nullptr), nullptr);
  VList ids;
  Task::find_by_tag("ops", &ids);
  std::vector<std::string> got;
  for (VElem* e = ids.head(); e != nullptr; e = e->next()) got.emplace_back(e->getstr());
  EXPECT_EQ(got, (std::vector<std::string>{a->get_task_id(), c->get_task_id()}));
  // A null tag adds nothing and does not clear the list, so the two ids of the search before
  // remain.
  Task::find_by_tag(nullptr, &ids);
  EXPECT_EQ(ids.count(), 2);
}

TEST_F(TaskTest, APlannedSubtaskLeftAtCompletionIsForgottenByItsGroupFirst) {
  Task* t = owned_task();
  t->set_state(TASK_IN_PROGRESS);
  Subtask* done = t->add_subtask("ServiceGroup", "c1:a", "c1:a", "online", "HXC");
  t->add_subtask("ServiceGroup", "c1:b", "c1:b", "online", "HXC");
  t->add_subtask("VirtualMachine", "vm", "vm-1", "start", "kvm");
  done->activate();
  // complete() is called directly, with none of the three subtasks counted, so two planned ones
  // are left over for it to clean up.
  ASSERT_TRUE(t->complete());
  // The double reads each subtask as it is told: a deleted one would show under the sanitizer.
  EXPECT_EQ(rec().object_ends,
            (std::vector<std::string>{"ServiceGroup c1:b 1", "VirtualMachine vm-1 1"}));
  EXPECT_TRUE(t->get_subtasks().empty());
  // The activated subtask is kept and its object is told nothing on completion. Failing and
  // aborting differ in this, as the next test shows.
  EXPECT_EQ(t->get_active_subtasks().size(), 1u);
  EXPECT_FALSE(t->complete());
}

TEST_F(TaskTest, FailingTellsEveryObjectAndAbortingLeavesTheTessarineAlone) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "fail");
    // The recorders and the log are shared by both passes and must be emptied, or the second pass
    // would also see the entries of the first.
    rec().object_ends.clear();
    rec().task_ends.clear();
    log_.clear();
    Task* t = owned_task();
    t->set_state(TASK_IN_PROGRESS);
    t->add_subtask("ServiceGroup", "c1:a", "c1:a", "online", "HXC")->activate();
    t->add_subtask("ServiceGroup", "c1:b", "c1:b", "online", "HXC");
    ASSERT_TRUE(abort ? t->abort() : t->fail());
    EXPECT_EQ(t->get_state(), abort ? TASK_ABORTED : TASK_FAILED);
    // Planned subtasks are told first, then the active ones. The record ends in 1 for the planned
    // subtask and in 16 for the one that had been activated.
    EXPECT_EQ(rec().object_ends,
              (std::vector<std::string>{"ServiceGroup c1:b 1", "ServiceGroup c1:a 16"}));
    EXPECT_TRUE(t->get_subtasks().empty());
    ASSERT_EQ(t->get_active_subtasks().size(), 1u);
    EXPECT_NE(t->get_end_time(), nullptr);
    // An aborted task's initiated subtask ends with it; a failed task's stays as it was.
    const Subtask* active = t->get_active_subtasks()[0];
    EXPECT_EQ(active->get_state(), abort ? SUBTASK_FAILED : SUBTASK_INITIATED);
    // EXPECT_STREQ takes null as equal only to null, so the failing pass checks that no message
    // was set at all.
    EXPECT_STREQ(active->get_msg_str(), abort ? "The task was aborted" : nullptr);
    const std::string id = t->get_task_id();
    if (abort) {
      // An abort does not report the end to the Tessarine, while a failure does.
      EXPECT_TRUE(rec().task_ends.empty());
      EXPECT_EQ(log_.texts(40503),
                std::vector<std::string>{"Task " + id + " aborted. Aborting all  uninitiated subtasks"});
    } else {
      EXPECT_EQ(rec().task_ends, std::vector<std::string>{"shop"});
      EXPECT_EQ(log_.texts(40505),
                std::vector<std::string>{"Task " + id + " failed. Aborting all uninitiated subtasks"});
    }
    // Once ended, by either way, the task refuses both calls, so a caller cannot turn a failed
    // task into an aborted one or the reverse.
    EXPECT_FALSE(t->abort());
    EXPECT_FALSE(t->fail());
  }
}

TEST_F(TaskTest, DeletingATaskTellsTheObjectsOfAllItsSubtasks) {
  Task* t = owned_task();
  t->add_subtask("ServiceGroup", "c1:a", "c1:a", "online", "HXC")->activate();
  t->add_subtask("VirtualMachine", "vm", "vm-1", "stop", "kvm");
  // The task never left its prechecks and was not ended before, so these notices come from the
  // deletion alone. Again the planned subtask comes before the active one.
  drop(t);
  EXPECT_EQ(rec().object_ends,
            (std::vector<std::string>{"VirtualMachine vm-1 1", "ServiceGroup c1:a 16"}));
}

TEST_F(TaskTest, RemovingASubtaskTakesOnlyPlannedOnes) {
  Task* t = owned_task();
  Subtask* a = t->add_subtask("ServiceGroup", "c1:a", "c1:a", "online", "HXC");
  Subtask* b = t->add_subtask("ServiceGroup", "c1:b", "c1:b", "online", "HXC");
  a->activate();
  // Removing an active subtask is ignored without an error: the total stays 2 and no object is
  // told.
  t->remove_subtask(a);
  EXPECT_EQ(t->get_subtasks_total(), 2);
  EXPECT_TRUE(rec().object_ends.empty());
  t->remove_subtask(b);
  EXPECT_EQ(t->get_subtasks_total(), 1);
  EXPECT_EQ(rec().object_ends, std::vector<std::string>{"ServiceGroup c1:b 1"});
  // The third argument is the id. Without it no subtask is made and the total does not move.
  EXPECT_EQ(t->add_subtask("ServiceGroup", "x", nullptr, "online", "HXC"), nullptr);
  EXPECT_EQ(t->get_subtasks_total(), 1);
}

// The ClusterService case: the one uncounted subtask is taken out, which leaves every other
// one counted. A task still in its prechecks has nothing planned yet and is not done.
TEST_F(TaskTest, RemovingTheLastUncountedSubtaskCompletesARunningTask) {
  Task* waiting = owned_task();
  // The removal leaves 0 counted of 0 planned, which is equal but must not complete the task: only
  // the state keeps it waiting.
  waiting->remove_subtask(waiting->add_subtask("ServiceGroup", "c1:x", "c1:x", "offline", "HXC"));
  EXPECT_EQ(waiting->get_subtasks_total(), 0);
  EXPECT_EQ(waiting->get_state(), TASK_PRECHECKS_IN_PROGRESS);
  EXPECT_FALSE(waiting->complete_if_counted());

  Task* t = owned_task("Stop");
  t->set_state(TASK_IN_PROGRESS);
  Subtask* done = t->add_subtask("ServiceGroup", "c1:a", "c1:a", "offline", "HXC");
  Subtask* kept = t->add_subtask("ServiceGroup", "c1:ClusterService", "c1:ClusterService", "offline", "HXC");
  // This counts 1 of 2. Taking out the other one makes it 1 of 1, so the removal itself has to
  // notice that the task is done.
  EXPECT_FALSE(done->completed());
  EXPECT_EQ(t->get_state(), TASK_IN_PROGRESS);
  t->remove_subtask(kept);
  EXPECT_EQ(t->get_state(), TASK_COMPLETE);
  EXPECT_EQ(t->get_subtasks_total(), 1);
  EXPECT_EQ(t->get_subtasks_completed(), 1);
  EXPECT_EQ(t->get_progress_msgs(), std::vector<std::string>{"Done with the Tessarine Stop"});
  EXPECT_EQ(rec().task_ends, std::vector<std::string>{"shop"});
  // The removal has already completed the task, so asking again returns false and logs no second
  // completion.
  EXPECT_FALSE(t->complete_if_counted());
  EXPECT_EQ(log_.count(40501), 1u);
}

TEST_F(TaskTest, ProgressMessagesAreCutAndCountsStayWithinTheTotal) {
  Task* t = owned_task();
  std::string long_text(5000, 'x');
  // A message keeps at most 4095 characters, so 5000 are cut to that. An empty message is stored,
  // while a null format adds none, which gives two messages in all.
  t->add_progress_message("%s", long_text.c_str());
  t->add_progress_message("%s", "");
  t->add_progress_message(nullptr);
  ASSERT_EQ(t->get_progress_msgs().size(), 2u);
  EXPECT_EQ(t->get_progress_msgs()[0], std::string(4095, 'x'));
  EXPECT_EQ(t->get_progress_msgs()[1], "");
  t->add_subtask("ServiceGroup", "c1:a", "c1:a", "online", "HXC");
  // One subtask is planned, so the count may be 0 or 1. Values outside that range are refused, not
  // clamped.
  EXPECT_FALSE(t->set_subtasks_completed(2));
  EXPECT_FALSE(t->set_subtasks_completed(-1));
  EXPECT_TRUE(t->set_subtasks_completed(1));
  EXPECT_FALSE(t->set_error_message(""));
  EXPECT_EQ(t->get_error_message(), nullptr);
  EXPECT_TRUE(t->add_pending_cluster("c2", false));
  // Adding the same cluster again succeeds but makes no second entry, so one removal is enough to
  // empty the list.
  EXPECT_TRUE(t->add_pending_cluster("c2", false));
  EXPECT_EQ(t->get_pending_cluster_list()->count(), 1);
  EXPECT_TRUE(t->remove_pending_cluster("c2"));
  // The list goes with its last entry, so callers get null and not an empty list.
  EXPECT_EQ(t->get_pending_cluster_list(), nullptr);
  EXPECT_EQ(t->get_custom_flag("IgnoreUnknownTiers"), 0);
}

// A group of the Tessarine on a cluster, for the cluster's links.
struct Group : BusinessObject {
  char* to_JSON() const override { return BusinessObject::to_JSON(); }
  char* get_dump_JSON() const override { return BusinessObject::get_dump_JSON(); }
  // Holds the last state given through change_group_state, which is how the test sees what the
  // task did to the group.
  s32 state = 0;
};
// The lambdas set as links capture nothing, so they reach the test's local objects through these
// two pointers.
Group* g_on_c2 = nullptr;
Group* shop_tessarine = nullptr;

TEST_F(TaskTest, ResettingPendingClustersMarksTheirGroupsUnknownAndQueriesThemWhenAsked) {
  Group group, tessarine;
  g_on_c2 = &group;
  shop_tessarine = &tessarine;
  Cluster::Links cl;
  cl.find_tessarine = [](const char* name) -> BusinessObject* {
    return std::string(name) == "shop" ? shop_tessarine : nullptr;
  };
  cl.collect_groups = [](BusinessObject*, const char* cluster, NVList* out) {
    if (std::string(cluster) == "c2") out->append("c2:g", static_cast<BusinessObject*>(g_on_c2), 1);
  };
  cl.change_group_state = [](BusinessObject* g, s32 state) { static_cast<Group*>(g)->state = state; };
  Cluster::set_links(cl);
  Cluster* c2 = Cluster::create("uuid-c2", "c2", nullptr);
  ASSERT_NE(c2, nullptr);
  Task* t = owned_task();
  // No cluster named "gone" was created. The reset has to pass over it and still reach c2.
  t->add_pending_cluster("gone", false);
  t->add_pending_cluster("c2", false);
  t->reset_pending_cluster_states(false);
  EXPECT_EQ(group.state, 16);
  EXPECT_TRUE(rec().queries.empty());
  // Set back to 0, so that the second reset is seen to mark the group again.
  group.state = 0;
  t->reset_pending_cluster_states(true);
  EXPECT_EQ(group.state, 16);
  EXPECT_EQ(rec().queries, std::vector<Cluster*>{c2});
  // Only tasks on a Tessarine can reset cluster states. For another object type the call logs an
  // error, and the count of queries stays at 1.
  std::unique_ptr<Task> other(Task::create("ServiceGroup", "c1:a", "online", nullptr, 0));
  other->add_pending_cluster("c2", false);
  other->reset_pending_cluster_states(true);
  EXPECT_EQ(rec().queries.size(), 1u);
  EXPECT_EQ(log_.texts(40504),
            std::vector<std::string>{"Unsupported object type 'ServiceGroup' for task '" +
                                     std::string(other->get_task_id()) +
                                     "'. Please contact Korvane support."});
  // The links lead to objects local to this test, so they are cleared before those go out of
  // scope.
  Cluster::set_links({});
}

TEST_F(TaskTest, TheHiddenAttributesAreTheViewsLeftOuts) {
  std::vector<std::string> names;
  for (VElem* e = Task::get_hidden_attributes()->head(); e != nullptr; e = e->next()) {
    names.emplace_back(e->getstr());
  }
  // The whole list is compared in order, so hiding another attribute means extending this one as
  // well.
  EXPECT_EQ(names, (std::vector<std::string>{"OperationOptions", "ProgressMessage", "CustomFlags",
                                             "IgnoreUnknownTiers", "MessageNo"}));
}

// The id comes from the host UUID tool (a double bound over /opt): taken when it is a UUID no
// other task holds.
TEST(TaskId, IsTheToolsUuidWhenItIsNewElseTheDaemonsOwn) {
  script_doubles::Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = script_doubles::with_doubles(d, [&] {
    model_testing::ModelScope scope;
    Task::Links links;
    // Static, because the lambda below captures nothing and can only name a local variable with
    // static storage.
    static std::vector<Task*> tasks;
    links.collect_tasks = [](VList* out) {
      for (Task* t : tasks) out->append(static_cast<BusinessObject*>(t), 1);
    };
    Task::set_links(links);
    const std::string fixed = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    // The tool's answer ends in a newline, and the id must come out without it.
    setenv("ANSWER", (fixed + "\n").c_str(), 1);
    Task* first = Task::create("Tessarine", "shop", "Start", nullptr, 0);
    CHECK_OR(2, first != nullptr && first->get_task_id() == fixed);
    CHECK_OR(3, first->get_state() == TASK_PRECHECKS_IN_PROGRESS);
    // From here on collect_tasks reports the first task, which is how the next create learns that
    // the id is taken.
    tasks.push_back(first);
    Task* second = Task::create("Tessarine", "shop", "Stop", nullptr, 0);  // the same answer
    CHECK_OR(4, HostConfig::is_uuid_text(second->get_task_id()) && second->get_task_id() != fixed);
    // An answer that is not a UUID is dropped whole, and the task falls back to an id of its own.
    setenv("ANSWER", "$(touch /tmp/x); not a uuid", 1);
    Task* third = Task::create("Tessarine", "shop", "Stop", nullptr, 0);
    CHECK_OR(5, HostConfig::is_uuid_text(third->get_task_id()));
    delete first;
    delete second;
    delete third;
    // The vector still holds pointers to the three deleted tasks, so the link that walks it is
    // taken away.
    Task::set_links({});
    return 0;
  });
  EXPECT_RAN(status);
  std::string run = script_doubles::lines({"/opt/QLNSfxqh/bin/hostuuid", "list", "--new"});
  // One run of the tool for each of the three creates: a duplicate or unusable answer is not asked
  // for again.
  EXPECT_EQ(d.recorded(), run + run + run);
}

}  // namespace
