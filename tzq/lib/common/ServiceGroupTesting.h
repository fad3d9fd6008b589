// Test support for the service group's state machine and its online, offline and clear: the
// built-in fault policies and the business model over a local cluster "local" and the peers
// "c2" (u2) and "c3" (u3), the task and subtask classes, a recording peer transport, the
// tasks a test makes, and readers of what was sent.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/PolicyTesting.h"
#include "lib/common/ScheduledDiscovery.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/common/Tessarine.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace sg_testing {

// A snapshot with the three clusters and the given groups, Tessarines and dependencies.
inline std::string snap(const std::string& groups, const std::string& tessarines,
                        const std::string& deps = "[]") {
  return std::string(R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"},
                                       {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "c2"},
                                       {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "c3"}],
    "ServiceGroups": )") + groups + R"(, "Tessarines": )" + tessarines +
         R"(, "Dependencies": )" + deps + "}";
}

// A peer operation as it was sent.
struct SentOp {
  std::string uuid;
  TZQOperation* op = nullptr;
  SentOp() = default;
  SentOp(const SentOp&) = delete;
  SentOp& operator=(const SentOp&) = delete;
  SentOp(SentOp&& o) noexcept : uuid(std::move(o.uuid)), op(o.op) { o.op = nullptr; }
  ~SentOp() { TZQOperation::destroy_and_delete(op); }

  std::string type() const { return op != nullptr ? op->get_operation_type() : ""; }
  std::string first_name() const {
    const char* n = op != nullptr ? op->get_first_object_name() : nullptr;
    return n != nullptr ? n : "";
  }
  // The words of "OperationOptions" in order.
  std::vector<std::string> options() const {
    std::vector<std::string> out;
    NVList* o = op != nullptr ? op->get_operation_option() : nullptr;
    for (NVElem* e = o != nullptr ? o->head() : nullptr; e != nullptr; e = e->next()) {
      out.emplace_back(e->name());
    }
    return out;
  }
};

class GroupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Task::init();
    Subtask::init();
    Task::Links tl;
    tl.collect_tasks = [](VList* out) {
      for (Task* t : tasks()) out->append(static_cast<BusinessObject*>(t), 1);
    };
    Task::set_links(tl);
    previous_refresh_ = ScheduledDiscovery::set_refresh([] {});
  }
  void TearDown() override {
    for (Task* t : tasks()) delete t;
    tasks().clear();
    while (TZQTaskScheduler::find_task("ScheduledDiscovery") != nullptr) {
      TZQTaskScheduler::remove_tasks("ScheduledDiscovery");
    }
    ScheduledDiscovery::set_refresh(previous_refresh_);
    Task::set_links({});
    Subtask::destroy();
    Task::destroy();
  }

  static std::vector<Task*>& tasks() {
    static std::vector<Task*> t;
    return t;
  }
  // A start or stop task of the Tessarine, in progress, kept until the test ends.
  static Task* task(const char* tessarine, const char* type = "Start") {
    Task* t = Task::create("Tessarine", tessarine, type, nullptr, 0);
    t->set_state(TASK_IN_PROGRESS);
    tasks().push_back(t);
    return t;
  }
  // The group's subtask in the task, as the start and stop make it.
  static Subtask* subtask_of(Task* t, ServiceGroup* g) {
    return t->add_subtask("ServiceGroup", g->group_name(), g->name(),
                          strcmp(t->get_type(), "Start") == 0 ? "Online" : "Offline", nullptr);
  }
  static ServiceGroup* group(const char* fq) { return ServiceGroup::find(fq); }
  static bool in_list(const ServiceGroup* g, const Subtask* s) {
    for (VElem* v = g->get_subtasks() != nullptr ? g->get_subtasks()->head() : nullptr; v != nullptr;
         v = v->next()) {
      if (v->getobject() == s) return true;
    }
    return false;
  }
  static bool has_progress(const Task* t, const std::string& text) {
    for (const std::string& m : t->get_progress_msgs()) {
      if (m == text) return true;
    }
    return false;
  }

  // The operations sent so far, read back from their texts.
  static std::vector<SentOp> sent() {
    std::vector<SentOp> out;
    for (const model_testing::Send& s : model_testing::RecordingTransport::sends()) {
      bool bad = false;
      NVList* data = ObjectCache::extract_one_object(s.text.c_str(), &bad);
      SentOp op;
      op.uuid = s.uuid;
      op.op = data != nullptr ? TZQOperation::create_from_JSON_data(data) : nullptr;
      delete data;
      out.push_back(std::move(op));
    }
    return out;
  }
  static void clear_sent() { model_testing::RecordingTransport::sends().clear(); }

  model_testing::LogRecorder log_;
  policy_testing::Policies policies_;
  model_testing::BusinessModelScope model_;
  model_testing::RecordingTransport peers_;

 private:
  ScheduledDiscovery::Refresh previous_refresh_ = nullptr;
};

// A FIFO the script doubles write to when $DONE names it; a test waits on it for each
// background run it expects.
struct Done {
  explicit Done(const script_doubles::Doubles& d) : path(d.dir / "done") {
    mkfifo(path.c_str(), 0600);
    setenv("DONE", path.c_str(), 1);
  }
  bool waited(int started) const { return started == 1 && read_text(path) == "done\n"; }
  std::string path;
};

// The record of one run of the tier script with these options.
inline std::string tier_run(const script_doubles::Doubles& d, const std::vector<std::string>& opts) {
  std::vector<std::string> words = {"/opt/QLNSfxqh/bin/perl", d.home + "/bin/execTierCmd.pl"};
  words.insert(words.end(), opts.begin(), opts.end());
  return script_doubles::lines(words);
}

}  // namespace sg_testing
