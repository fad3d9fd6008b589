// Subtasks within their tasks, with recording doubles of the groups and machines.
#include "lib/common/Subtask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/Task.h"
#include "lib/common/TaskTesting.h"
#include "lib/primitives/VList.h"

namespace {

using task_testing::attribute_names;
using task_testing::rec;

class SubtaskTest : public task_testing::TaskFixture {};

TEST_F(SubtaskTest, IsPlannedWithItsAttributesAndDisplayWord) {
  Task* t = owned_task();
  Subtask* g = t->add_subtask("ServiceGroup", "c1:web", "c1:web", "online", "HXC");
  Subtask* v = t->add_subtask("VirtualMachine", "vm1", "id-7", "start", nullptr);
  // An unknown object type is accepted; it only goes without a display word.
  Subtask* o = t->add_subtask("Other", "x", "x", "online", "HXC");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->get_state(), SUBTASK_PLANNED);
  EXPECT_FALSE(g->is_active());
  EXPECT_EQ(g->get_task(), t);
  // The order is that of the setting: the constructor's attributes first, then "State", which
  // `create` adds last.
  EXPECT_EQ(attribute_names(g), (std::vector<std::string>{"ObjectType", "ObjectName", "ObjectId",
                                                          "Type", "Platform", "State"}));
  EXPECT_EQ(v->get_platform(), nullptr);
  EXPECT_STREQ(g->get_obj_type_str(), "Service Group");
  EXPECT_STREQ(v->get_obj_type_str(), "Virtual Machine");
  EXPECT_EQ(o->get_obj_type_str(), nullptr);
  // Each row leaves out one of the four required texts, and the platform is given throughout, so
  // the missing text alone accounts for the null.
  const char* missing[][4] = {{nullptr, "n", "i", "t"}, {"ServiceGroup", nullptr, "i", "t"},
                              {"ServiceGroup", "n", nullptr, "t"}, {"ServiceGroup", "n", "i", nullptr}};
  for (auto& m : missing) EXPECT_EQ(Subtask::create(t, m[0], m[1], m[2], m[3], "HXC"), nullptr);
  EXPECT_EQ(Subtask::create(nullptr, "ServiceGroup", "n", "i", "t", "HXC"), nullptr);
  std::vector<std::string> hidden;
  for (VElem* e = Subtask::get_hidden_attributes()->head(); e != nullptr; e = e->next()) {
    hidden.emplace_back(e->getstr());
  }
  EXPECT_EQ(hidden, (std::vector<std::string>{"ObjectId", "CustomFlags"}));
}

TEST_F(SubtaskTest, EndingAPlannedSubtaskActivatesItFirst) {
  Task* t = owned_task();
  t->set_state(TASK_IN_PROGRESS);
  Subtask* a = t->add_subtask("ServiceGroup", "c1:a", "c1:a", "online", "HXC");
  Subtask* b = t->add_subtask("ServiceGroup", "c1:b", "c1:b", "online", "HXC");
  // With `a` active and this one still planned, the task has work left, which is why completing
  // `b` answers false.
  t->add_subtask("ServiceGroup", "c1:c", "c1:c", "online", "HXC");
  ASSERT_TRUE(a->activate());
  EXPECT_FALSE(b->completed());
  // `b` was never activated by hand: `completed` did it, and as the second subtask activated after
  // `a` it gets the number 2.
  EXPECT_EQ(b->get_subtask_id(), 2);
  EXPECT_EQ(b->get_state(), SUBTASK_COMPLETE);
  EXPECT_TRUE(b->is_active());
  EXPECT_EQ(t->get_subtasks_completed(), 1);
  EXPECT_EQ(t->get_active_subtask(2), b);
}

TEST_F(SubtaskTest, ARejectionSaysWhyAndKeepsThePeersReason) {
  Task* t = owned_task("Stop");
  t->set_state(TASK_IN_PROGRESS);
  Subtask* a = t->add_subtask("VirtualMachine", "vm1", "id-1", "stop", "kvm");
  Subtask* b = t->add_subtask("ServiceGroup", "c1:b", "c1:b", "offline", "HXC");
  ASSERT_TRUE(b->activate());  // the failure deletes planned subtasks
  // `a` is still planned here; being activated on the way to its end spares it from the deletion,
  // so its state can be read below.
  EXPECT_TRUE(a->rejected(nullptr));
  EXPECT_EQ(a->get_state(), SUBTASK_REJECTED);
  EXPECT_EQ(a->get_msg_str(), nullptr);
  // The first three words describe the task, with "Stop" as its type; then come the subtask's
  // display word "Virtual Machine", its object name "vm1", its type "stop" and the text given by
  // `rejected`.
  EXPECT_EQ(t->get_progress_msgs(), std::vector<std::string>{
                                        "Tessarine shop Stop aborted because Virtual Machine vm1 stop was rejected"});
  // The task has failed by now: a later rejection records its reason and says nothing.
  EXPECT_FALSE(b->rejected("group is frozen"));
  EXPECT_EQ(b->get_state(), SUBTASK_REJECTED);
  // The reason is kept on the subtask although the call returned false, and it does not appear in
  // the progress messages.
  EXPECT_STREQ(b->get_msg_str(), "group is frozen");
  EXPECT_EQ(t->get_progress_msgs().size(), 1u);
}

TEST_F(SubtaskTest, ResultTextsAndCustomFlags) {
  Task* t = owned_task();
  Subtask* s = t->add_subtask("ServiceGroup", "c1:a", "c1:a", "online", "HXC");
  EXPECT_FALSE(s->set_command_str(""));
  EXPECT_FALSE(s->set_command_str(nullptr));
  // Both refusals happen before anything is stored, so the attribute is missing rather than empty.
  EXPECT_EQ(s->get_command_str(), nullptr);
  EXPECT_TRUE(s->set_command_str("xugrp -online a -any"));
  EXPECT_STREQ(s->get_command_str(), "xugrp -online a -any");
  // Unlike a command, an output text may be empty: a command that printed nothing differs from one
  // whose output was never recorded.
  EXPECT_TRUE(s->set_out_str(""));
  EXPECT_STREQ(s->get_out_str(), "");
  EXPECT_FALSE(s->set_err_str(nullptr));
  EXPECT_EQ(s->get_err_str(), nullptr);
  s->set_exit_code(3);
  EXPECT_EQ(s->get_exit_code(), 3);
  // No flag has been set yet, so the "CustomFlags" map itself does not exist; the first successful
  // `set_custom_flag` makes it.
  EXPECT_EQ(s->get_custom_flag("-force"), 0);
  EXPECT_EQ(s->get_custom_flag(nullptr), 0);
  EXPECT_FALSE(s->set_custom_flag(nullptr, 1));
  EXPECT_TRUE(s->set_custom_flag("VMSGRefCount", 1));
  EXPECT_TRUE(s->set_custom_flag("VMSGRefCount", 2));
  EXPECT_EQ(s->get_custom_flag("VMSGRefCount"), 2);
  // The second value replaced the first instead of adding another entry of the same name.
  EXPECT_EQ(s->get_attribute_keylist("CustomFlags")->count(), 1);
}

TEST_F(SubtaskTest, AMachineNoLongerKnownEndsWithoutATrace) {
  // An empty `Links` sets every pointer to null, replacing the recording doubles for all subtasks,
  // not just those of this task.
  Subtask::set_links({});  // no machine class: nothing to tell
  Task* t = owned_task();
  t->set_state(TASK_IN_PROGRESS);
  Subtask* v = t->add_subtask("VirtualMachine", "vm1", "id-1", "start", "kvm");
  t->add_subtask("VirtualMachine", "vm2", "id-2", "start", "kvm");
  // One failure is enough to fail the task, although vm2 has not been started.
  EXPECT_TRUE(v->failed());
  EXPECT_EQ(t->get_state(), TASK_FAILED);
  // With a null machine link `notify_subtask_end` makes no call, so the recorder has seen no end.
  EXPECT_TRUE(rec().object_ends.empty());
}

}  // namespace
