// The tier script's options as words, in their fixed order.
#include "lib/primitives/TierOperation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/VList.h"

namespace {

using Words = std::vector<std::string>;

// Runs the overload that returns a new vector, which itself calls the appending one, so both are
// exercised; the unique_ptr frees the vector after the copy is made.
Words opts(const TierOperation& op) {
  std::unique_ptr<Words> w(op.to_cmd_opts());
  return *w;
}

TEST(TierOperation, GivesTheOptionsInTheirFixedOrder) {
  VList list;
  // The ref of 1 marks the literal as borrowed, so the element does not take it over.
  list.append(const_cast<char*>("targetsys=-any"), 1);
  list.append(static_cast<s32>(7));  // not a text: skipped
  TierOperation op;
  op.tier_type = "HXC";
  op.obj_name = "web";
  op.obj_type = "group";
  op.action = "offline";
  op.source_cluster = "east";
  op.options = &list;
  op.task_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  op.subtask_id = 3;
  EXPECT_EQ(opts(op), (Words{"--tier-type", "HXC", "--object-name", "web", "--object-type", "group",
                             "--action", "offline", "--source-cluster", "east", "--task-id",
                             "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "--subtask-id", "3",
                             "--options", "targetsys=-any"}));
}

TEST(TierOperation, BuildsTheOptionsValueFromTheListAndTheIds) {
  VList empty;
  VList two;
  two.append(const_cast<char*>("a=1"), 1);
  two.append(const_cast<char*>("b=2"), 1);
  // Ids are left out as null in some rows and as "" in others, since both must count as not set.
  // The two rows with the empty list pin down the leading comma and the empty value word.
  struct Row {
    const char* name;
    VList* list;
    const char* vm;
    const char* sg;
    Words want;
  } rows[] = {
      {"ids only", nullptr, "V", "S", {"--options", "vmid=V,sgid=S"}},
      {"empty list and ids", &empty, "V", "S", {"--options", ",vmid=V,sgid=S"}},
      {"group id only", nullptr, nullptr, "S", {"--options", "sgid=S"}},
      {"machine id only", nullptr, "V", "", {"--options", "vmid=V"}},
      {"list and a group id", &two, "", "S", {"--options", "a=1,b=2,sgid=S"}},
      {"empty list alone", &empty, nullptr, nullptr, {"--options", ""}},
      {"nothing", nullptr, "", nullptr, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TierOperation op;
    op.options = r.list;
    op.vm_id = r.vm;
    op.sg_id = r.sg;
    EXPECT_EQ(opts(op), r.want);
  }
}

TEST(TierOperation, FlagsAndTheAttributeFollowTheNumber) {
  TierOperation op;
  op.action = "query";
  op.attribute = "ClusterName";
  op.subtask_id = 0;
  // A subtask id of 0 gives no words, and with `sync` false nothing stands between the action and
  // the attribute.
  EXPECT_EQ(opts(op), (Words{"--action", "query", "--attribute", "ClusterName"}));
  op.sync = true;
  op.subtask_id = 12;
  log_testing::LoggerScope scope("tier_test");
  FILE* sink = tmpfile();
  Log log;
  log.open("tier", sink, 0x12, nullptr);
  log.enable_debug("DBG_TPC");
  // The hook is global and `log` is a local, so the old pointer is kept and put back before `log`
  // goes out of scope.
  ILog* previous = _unified_log_function__;
  _unified_log_function__ = &log;
  // The debug tag is looked up during the call, so the words must be built while the hook points
  // at `log`.
  Words got = opts(op);
  _unified_log_function__ = previous;
  fclose(sink);
  EXPECT_EQ(got, (Words{"--action", "query", "--subtask-id", "12", "--sync", "--dbg", "--attribute",
                        "ClusterName"}));
}

}  // namespace
